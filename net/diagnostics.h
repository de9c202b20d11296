#pragma once

class QString;

// One diagnostic line on standard output, flushed at once; safe from any thread.
void print_line(const QString &line);

// Text from the peer made fit for a diagnostic line: control characters and line or paragraph
// separators are written as escapes (\n, \r, \t, \xNN, \u{NNNN}), so that the text can neither
// break the line nor drive the terminal. Printable text, whatever its script, stays as it is.
QString escape_controls(const QString &text);
