#pragma once

#include <optional>

#include <QString>

// The last path component of a name the peer announced, with "/" and "\" both separators and a
// leading drive letter dropped; empty when nothing usable remains ("", ".", "..", a NUL).
std::optional<QString> reduce_to_file_name(const QString &announced);

// The first of name, stem_1.suffix, stem_2.suffix, ... under which `folder` holds no entry.
QString unique_file_name(const QString &folder, const QString &name);
