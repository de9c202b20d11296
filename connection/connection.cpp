#include "app/quillmoor.h"

#include "net/server_listener.h"
#include "net/socket_listener.h"

// Not built yet: the link-and-chat work fills these in.
void Quillmoor::start_server() {}
void Quillmoor::handle_incoming_connection(DirectSocketPtr) {}
void Quillmoor::connect_to_peer() {}
void Quillmoor::handle_connection_lost(const QString &) {}
