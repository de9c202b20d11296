#pragma once

#include <QString>

// The full path of a file shipped with the program. An installed program keeps its files in
// <prefix>/share/quillmoor beside <prefix>/bin/quillmoor; without that folder they are looked
// for in the current working directory.
QString resource_path(const QString &relative_path);

// The folder that holds the executable, from which the installed resource folder is found.
// Tests point it elsewhere; an empty text restores the executable's own folder.
void set_program_folder(const QString &folder);
