#include "app/quillmoor.h"

// Not built yet: the transfer work fills these in.
void Quillmoor::add_transfer_to_table(TransferId, const QString &, const QString &, quint64) {}
void Quillmoor::update_transfer_progress(TransferId, quint64, quint64, const std::optional<QString> &) {}
void Quillmoor::complete_transfer(TransferId, bool, const QString &) {}
