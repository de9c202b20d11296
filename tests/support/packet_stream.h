#pragma once

#include <variant>

#include <QByteArray>
#include <QByteArrayView>

#include "net/packet.h"

// Whole packets as bytes, and packets read back from the front of a byte stream: what tests and
// the fuzzer compare the program's framing with.

// Throws FramingError for a payload the length field cannot carry.
QByteArray encode_packet(DataPacketType type, QByteArrayView payload);

struct NeedMore {
};
struct Parsed {
    Packet packet;
    qsizetype consumed = 0;
};
std::variant<NeedMore, Parsed, DecodeError> parse_packet(QByteArrayView stream);
