#include "app/quillmoor.h"

// Not built yet: the transfer work fills these in.
void Quillmoor::browse_download_folder() {}
void Quillmoor::handle_file_start(const QString &, quint64) {}
void Quillmoor::handle_file_chunk(const QByteArray &) {}
void Quillmoor::handle_file_end() {}
void Quillmoor::handle_file_cancel() {}
