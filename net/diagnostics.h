#pragma once

class QString;

#include <cstdio>

// One diagnostic line on standard output, flushed at once; safe from any thread.
void print_line(const QString &line);
// Where print_line writes from now on: `stream`, or nowhere for nullptr. For a program whose
// standard output carries something else (the command-line program's chat); set it before any
// thread starts.
void divert_diagnostics(std::FILE *stream);

// Text from the peer made fit for a diagnostic line: control characters and line or paragraph
// separators are written as escapes (\n, \r, \t, \xNN, \u{NNNN}), so that the text can neither
// break the line nor drive the terminal. Printable text, whatever its script, stays as it is.
QString escape_controls(const QString &text);
