#include "transfer/file_names.h"

// Not built yet: the transfer work fills these in.
std::optional<QString> reduce_to_file_name(const QString &) { return std::nullopt; }
QString unique_file_name(const QString &, const QString &name) { return name; }
