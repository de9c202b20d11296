#include "app/quillmoor.h"

// Not built yet: the transfer work fills these in.
void Quillmoor::select_file() {}
void Quillmoor::send_file() {}
void Quillmoor::cleanup_transfer_thread(TransferId) {}
void Quillmoor::update_send_progress(TransferId, quint64, quint64) {}
void Quillmoor::send_complete(TransferId) {}
void Quillmoor::send_error(TransferId, const QString &) {}
void Quillmoor::handle_file_ack() {}
