#include "app/quillmoor.h"

// Not built yet: the link-and-chat work fills these in.
void Quillmoor::set_nickname() {}
void Quillmoor::handle_incoming_nickname(const QByteArray &) {}
void Quillmoor::send_message() {}
void Quillmoor::handle_incoming_message(const QByteArray &) {}
