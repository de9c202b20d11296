#pragma once

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/direct_socket.h"
#include "scripted_peer.h"

// A DirectSocket whose other end is `peer`: the peer listens on loopback and accepts it.
// Empty if the connection could not be made.
inline DirectSocketPtr direct_socket_to(ScriptedPeer &peer)
{
    const quint16 port = peer.listen();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || !peer.accept()) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<DirectSocket>(UniqueFd(fd));
}

// The bytes of a FILE_START packet, written out field by field.
inline QByteArray file_start_bytes(quint64 size, const QByteArray &name)
{
    QByteArray payload;
    for (int shift = 56; shift >= 0; shift -= 8)
        payload.append(char((size >> shift) & 0xFF));
    payload.append(char((name.size() >> 8) & 0xFF));
    payload.append(char(name.size() & 0xFF));
    return wire_packet(5, payload + name);
}
