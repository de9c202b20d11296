#pragma once

#include <optional>
#include <variant>

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

// Packet type codes; 0, 2, 4 and 10 to 255 are unassigned.
enum class DataPacketType : quint8 {
    CHAT = 1,
    NICKNAME = 3,
    FILE_START = 5,
    FILE_CHUNK = 6,
    FILE_END = 7,
    FILE_CANCEL = 8,
    FILE_ACK = 9,
};

// Every wire fact in one place.
inline constexpr qsizetype HEADER_SIZE = 5;                // type byte + big-endian u32 length
inline constexpr quint64 MAX_PAYLOAD_LENGTH = 0xFFFFFFFFu; // what the length field can carry
inline constexpr qsizetype FILE_START_FIXED_SIZE = 10;     // u64 size + u16 name length
inline constexpr quint64 MAX_FILE_NAME_BYTES = 0xFFFFu;
inline constexpr qint64 CHUNK_SIZE = 131072;
// The largest payload a receiver takes; a full FILE_START name and a full chunk fit with room.
inline constexpr quint32 MAX_ACCEPTED_PAYLOAD = 1u << 20;
// The unassigned codes that the extensions (net/extensions.h) use; their payloads are kept.
inline constexpr quint8 FIRST_EXTENSION_CODE = 16;
inline constexpr quint8 LAST_EXTENSION_CODE = 27;

struct PacketHeader {
    quint8 type = 0;
    quint32 length = 0;
};

struct FileStart {
    QString filename;
    quint64 filesize = 0;
};

// A decoded packet. `type` is the raw code, so that unassigned codes survive to be dropped.
struct Packet {
    quint8 type = 0;
    QByteArray payload; // as received, for every type but the empty ones and unassigned codes
    FileStart file_start;

    bool is(DataPacketType t) const { return type == quint8(t); }
};

Q_DECLARE_METATYPE(Packet)

struct DecodeError {
    QString description;
};

// Encoding throws FramingError and produces nothing for what the wire cannot carry.
QByteArray encode_header(DataPacketType type, quint64 payload_length);
QByteArray encode_file_start(quint64 filesize, const QString &filename);

// Decoding is pure and never throws.
PacketHeader decode_header(QByteArrayView header); // exactly HEADER_SIZE bytes
std::optional<DecodeError> check_header(const PacketHeader &header);
std::variant<FileStart, DecodeError> decode_file_start(QByteArrayView payload);
std::variant<Packet, DecodeError> decode_packet(quint8 type, QByteArray payload);

// UTF-8 without replacement: any invalid sequence, encoded surrogate or overlong form fails.
// A byte-order mark is kept as a character.
std::optional<QString> decode_utf8_strict(QByteArrayView bytes);

// Reads one packet through `recv_all(n)`, which yields exactly n bytes or throws: the header,
// its length checked against the limit before any of the body is asked for, then the body.
// The packet listener runs this on the socket; the fuzzer on a byte buffer.
template <class RecvAll>
std::variant<Packet, DecodeError> read_packet(RecvAll &&recv_all)
{
    const PacketHeader header = decode_header(recv_all(quint64(HEADER_SIZE)));
    if (auto error = check_header(header))
        return *error;
    return decode_packet(header.type, recv_all(quint64(header.length)));
}
