#pragma once

#include <optional>

#include <QString>

// The last path component of a name the peer announced, with "/" and "\" both separators and a
// leading drive letter dropped; empty when nothing usable remains ("", ".", "..", a NUL).
std::optional<QString> reduce_to_file_name(const QString &announced);

// The name with "_{counter}" put between its stem and its suffix: report.pdf, 2 gives
// report_2.pdf. A leading run of dots belongs to the stem (.bashrc gives .bashrc_2).
QString numbered_file_name(const QString &name, quint64 counter);

// True if `path` names an entry of any kind. Links are not followed, so a dangling link counts.
bool entry_exists(const QString &path);

// The first of name, stem_1.suffix, stem_2.suffix, ... under which `folder` holds no entry.
QString unique_file_name(const QString &folder, const QString &name);

// A file newly made in `folder` under the first free name of the unique-name rule, open for
// writing. It is created exclusively and never through a link: a name that some other process
// takes between the test and the create moves on to the next candidate.
struct CreatedFile {
    int fd = -1;         // owned by the caller
    QString path;        // where it was made
    QString error;       // the system's description when fd is -1
    quint64 counter = 0; // of the name used; 0 for the name itself
};
// `exists` is the existence test; tests replace it to stand for a name taken after the test.
// Once the name itself is taken, the counters are tried from `first_counter` on: a caller that
// knows the lower ones are taken need not test each of them again.
CreatedFile create_unique_file(const QString &folder, const QString &name,
                               bool (*exists)(const QString &path) = entry_exists,
                               quint64 first_counter = 1);
