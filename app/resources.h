#pragma once

#include <QString>

// The full path of a file shipped with the program.
QString resource_path(const QString &relative_path);
