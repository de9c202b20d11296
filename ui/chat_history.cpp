#include "ui/chat_history.h"

#include <QTextEdit>

QString escape_html(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            escaped += QStringLiteral("&amp;");
            break;
        case u'<':
            escaped += QStringLiteral("&lt;");
            break;
        case u'>':
            escaped += QStringLiteral("&gt;");
            break;
        case u'"':
            escaped += QStringLiteral("&quot;");
            break;
        case u'\'':
            escaped += QStringLiteral("&#39;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

void ChatHistory::append(const QString &text) const
{
    display->append(text);
}

namespace {

qsizetype weight_of(char32_t code_point)
{
    if (code_point > 0xFFFF)
        return 16; // emoji, mostly
    switch (QChar::category(code_point)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format: // the zero-width joiner of emoji sequences among them
        return 16;
    default:
        return 1;
    }
}

} // namespace

QString shown_peer_text(const QString &text, qsizetype budget)
{
    qsizetype weight = 0;
    qsizetype at = 0;
    while (at < text.size()) {
        const bool pair =
            text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate();
        const char32_t code_point =
            pair ? QChar::surrogateToUcs4(text[at], text[at + 1]) : text[at].unicode();
        weight += weight_of(code_point);
        if (weight > budget)
            break;
        at += pair ? 2 : 1;
    }
    if (at == text.size())
        return text;
    qsizetype code_points = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(i > 0 && text[i].isLowSurrogate() && text[i - 1].isHighSurrogate()))
            ++code_points;
    }
    return text.first(at) + QStringLiteral("… [shortened, %1 characters in all]").arg(code_points);
}
