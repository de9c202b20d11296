#pragma once

class QString;

// One diagnostic line on standard output, flushed at once; safe from any thread.
void print_line(const QString &line);
