/*
 * Prints diagnostic lines to standard output or to a stream set in its place, and makes control
 * characters in text visible. The stream choice sits in two atomics that any thread may read while
 * printing. Escaping is a separate step that print_line does not take itself.
 */
#include "net/diagnostics.h"

#include <atomic>
#include <cstdio>

#include <QByteArray>
#include <QString>

namespace {

// Standard output until diverted; stdout is no constant, so a flag tells which.
std::atomic<bool> diverted{false};
std::atomic<std::FILE *> diverted_to{nullptr};

} // namespace

void divert_diagnostics(std::FILE *stream)
{
    // The stream is stored before the flag, so a thread that sees the flag also finds the stream.
    diverted_to = stream;
    diverted = true;
}

void print_line(const QString &line)
{
    // Diverting to a null stream silences the output.
    std::FILE *const stream = diverted ? diverted_to.load() : stdout;
    if (!stream)
        return;
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    // One fwrite per line: stdio locks the stream per call, so lines of two threads never mix.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString escape_controls(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t code =
            text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()
                ? QChar::surrogateToUcs4(text[i], text[i + 1])
                : text[i].unicode();
        // A character above 0xFFFF takes two UTF-16 units, which are copied and stepped over
        // together.
        const qsizetype units = code > 0xFFFF ? 2 : 1;
        const QChar::Category category = QChar::category(code);
        if (code == u'\n') {
            escaped += u"\\n";
        } else if (code == u'\r') {
            escaped += u"\\r";
        } else if (code == u'\t') {
            escaped += u"\\t";
        } else if (code < 0x100 && category == QChar::Other_Control) {
            // Escape, 0x1b, becomes \x1b; 0x7f to 0x9f are covered too.
            escaped += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QChar(u'0'));
        } else if (category == QChar::Separator_Line || category == QChar::Separator_Paragraph
                   || QChar::isSurrogate(code)) {
            escaped += QStringLiteral("\\u{%1}").arg(uint(code), 4, 16, QChar(u'0'));
        } else {
            escaped += QStringView(text).mid(i, units);
        }
        i += units - 1;
    }
    return escaped;
}
