#pragma once

#include <QString>

class QTextEdit;

// Escapes the five characters that rich text gives meaning to; every variable text of a chat
// line goes through this exactly once.
QString escape_html(const QString &text);

// How many chat lines the log keeps, far more than a person scrolls back through; a peer that
// sends without end must not grow the window's memory without end.
inline constexpr int MAX_CHAT_LINES = 10000;

// The chat log's one operation: a finished chat line appended as a new paragraph. Past
// `max_lines` lines the oldest go, down to nine tenths of the bound, and one note at the top
// says that older lines were dropped.
class ChatHistory
{
public:
    explicit ChatHistory(QTextEdit *display, int max_lines = MAX_CHAT_LINES)
        : display(display)
        , max_lines(max_lines)
    {}
    void append(const QString &text) const;

    QTextEdit *display;
    int max_lines;
};

// How much of a peer's text a chat line shows. Laying out a line costs the window time that
// grows with its length and, far more, with its emoji and combining marks, so those weigh more;
// each of these budgets is laid out in well under 100 ms.
inline constexpr qsizetype SHOWN_MESSAGE_WEIGHT = 2000;
// Every nickname that the nickname field takes (50 code points) is shown whole.
inline constexpr qsizetype SHOWN_NICKNAME_WEIGHT = 50 * 16;

// A peer's text as a chat line shows it: whole when its weight is within `budget`, else as
// many of its first code points as fit, followed by the length of the whole text.
QString shown_peer_text(const QString &text, qsizetype budget);
