#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "net/file_system.h"

// The last path component of a name the peer announced, with "/" and "\" both separators and a
// leading drive letter dropped; empty when nothing usable remains ("", ".", "..", a NUL).
std::optional<QString> reduce_to_file_name(const QString &announced);

// The name with "_{counter}" put between its stem and its suffix: report.pdf, 2 gives
// report_2.pdf. A leading run of dots belongs to the stem (.bashrc gives .bashrc_2).
QString numbered_file_name(const QString &name, quint64 counter);

// A file newly made in `folder` under the first free name of the unique-name rule, open for
// writing. It is created exclusively and never through a link: a name that some other process
// takes between the test and the create moves on to the next candidate.
struct CreatedFile {
    UniqueFd fd;
    QString path;        // where it was made
    QString error;       // the system's description when fd is empty
    quint64 counter = 0; // of the name used; 0 for the name itself
};
// How many numbered names are always tried in order before a caller's hint may skip ahead. A
// name freed among these is found again; a hint only saves time for longer runs of one name.
inline constexpr quint64 UNIQUE_NAME_FULL_SEARCH = 100;

// The unique-name rule's search, for any kind of entry: `taken` tests a candidate name, `make`
// tries to create it and returns 0 or the errno value. EEXIST (a name taken after the test) moves
// on to the next candidate, EINTR tries the same one again, and any other error ends the search.
// `first_counter` is the hint that create_unique_file describes.
struct UniqueName {
    QString name;        // the candidate made, or the one whose make failed
    quint64 counter = 0; // of that name; 0 for the name itself
    int error = 0;       // errno value of the failed make, or 0
};
UniqueName make_unique_entry(const QString &name,
                             const std::function<bool(const QString &candidate)> &taken,
                             const std::function<int(const QString &candidate)> &make,
                             quint64 first_counter = 1);

// `exists` is the existence test; tests replace it to stand for a name taken after the test.
// Once the name itself and counters 1 to UNIQUE_NAME_FULL_SEARCH are taken, the search goes on
// from `first_counter` if that is later: a caller that knows the ones between are taken need not
// test each of them again.
CreatedFile create_unique_file(const QString &folder, const QString &name,
                               bool (*exists)(const QString &path) = entry_exists,
                               quint64 first_counter = 1);
