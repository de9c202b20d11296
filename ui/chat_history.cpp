#include "ui/chat_history.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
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

namespace {

// Marks the note's paragraph, so that it is found again and never dropped itself.
constexpr int DROPPED_NOTE_STATE = 0x51d;

QString dropped_lines_note(int max_lines)
{
    return QStringLiteral("--- Older lines were dropped: the chat keeps at most its last %1 ---")
        .arg(max_lines);
}

} // namespace

void ChatHistory::append(const QString &text) const
{
    QTextDocument *document = display->document();
    // A read-only log needs no undo, whose history would keep every line ever shown.
    if (document->isUndoRedoEnabled())
        document->setUndoRedoEnabled(false);
    display->append(text);

    const QTextBlock first = document->firstBlock();
    const bool noted = first.userState() == DROPPED_NOTE_STATE;
    const int lines = document->blockCount() - (noted ? 1 : 0);
    if (lines <= max_lines)
        return;
    // A tenth goes at once: every removal at the top costs a pass over the whole layout
    // (12 ms at 10,000 lines), which one line at a time would pay for every line.
    const int dropped = lines - (max_lines - max_lines / 10);
    QTextCursor cursor(document);
    if (noted) {
        // The oldest lines after the note go with the paragraph breaks that end them.
        cursor.setPosition(first.next().position());
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, dropped);
        cursor.removeSelectedText();
        return;
    }
    // The first time, the oldest lines make way for the note.
    const QTextBlock last_dropped = document->findBlockByNumber(dropped - 1);
    cursor.setPosition(last_dropped.position() + last_dropped.length() - 1,
                       QTextCursor::KeepAnchor);
    cursor.insertHtml(QStringLiteral("<span style='color: orange;'>")
                      + escape_html(dropped_lines_note(max_lines)) + QStringLiteral("</span>"));
    document->firstBlock().setUserState(DROPPED_NOTE_STATE);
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
