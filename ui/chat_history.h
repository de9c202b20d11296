#pragma once

#include <QString>

class QTextEdit;

// Escapes the five characters that rich text gives meaning to; every variable text of a chat
// line goes through this exactly once.
QString escape_html(const QString &text);

// The chat log's one operation: a finished chat line appended as a new paragraph.
class ChatHistory
{
public:
    explicit ChatHistory(QTextEdit *display)
        : display(display)
    {}
    void append(const QString &text) const;

    QTextEdit *display;
};
