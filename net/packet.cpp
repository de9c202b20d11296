/*
 * Translates packet headers and FILE_START payloads between values and big-endian wire bytes.
 * Encoding throws when a length does not fit its field, while decoding returns a DecodeError for
 * input it refuses. On the receiving side a header is decoded and checked first, then
 * decode_packet sorts the body by type and passes a FILE_START on to decode_file_start. The
 * functions share no state.
 */
#include "net/packet.h"

#include <QStringDecoder>
#include <QtEndian>

#include "net/socket_error.h"

QByteArray encode_header(DataPacketType type, quint64 payload_length)
{
    // Must come before the cast to quint32 below, which would turn 4294967296 into a length of 0.
    if (payload_length > MAX_PAYLOAD_LENGTH)
        throw FramingError(QStringLiteral("Payload of %1 bytes exceeds the 4294967295-byte limit")
                               .arg(payload_length));
    QByteArray header(HEADER_SIZE, Qt::Uninitialized);
    header[0] = char(quint8(type));
    qToBigEndian(quint32(payload_length), header.data() + 1);
    return header;
}

QByteArray encode_file_start(quint64 filesize, const QString &filename)
{
    const QByteArray name = filename.toUtf8();
    // The limit counts UTF-8 bytes, not characters: "é" takes two. Past it, the quint16 cast would
    // wrap 65536 to 0.
    if (quint64(name.size()) > MAX_FILE_NAME_BYTES)
        throw FramingError(
            QStringLiteral("File name of %1 bytes exceeds the 65535-byte limit").arg(name.size()));
    // Bytes 0 to 7 hold the file size and 8 to 9 the name length, so "a.txt" makes a 15-byte
    // payload.
    QByteArray payload(FILE_START_FIXED_SIZE, Qt::Uninitialized);
    qToBigEndian(filesize, payload.data());
    qToBigEndian(quint16(name.size()), payload.data() + 8);
    payload.append(name);
    return payload;
}

PacketHeader decode_header(QByteArrayView header)
{
    Q_ASSERT(header.size() >= HEADER_SIZE);
    // The bytes 01 00 00 01 02 give type 1 and length 258.
    return {quint8(header[0]), qFromBigEndian<quint32>(header.data() + 1)};
}

std::optional<DecodeError> check_header(const PacketHeader &header)
{
    // A length of exactly 1048576 still passes; 1048577 is refused.
    if (header.length > MAX_ACCEPTED_PAYLOAD)
        return DecodeError{
            QStringLiteral("Packet of type %1 declares %2 bytes, above the limit of %3")
                .arg(header.type)
                .arg(header.length)
                .arg(MAX_ACCEPTED_PAYLOAD)};
    return std::nullopt;
}

std::optional<QString> decode_utf8_strict(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of state kept for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless
                                                     | QStringDecoder::Flag::ConvertInitialBom);
    // The conversion to QString is what runs the decoder, so hasError() means something only after
    // it.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::variant<FileStart, DecodeError> decode_file_start(QByteArrayView payload)
{
    if (payload.size() < FILE_START_FIXED_SIZE)
        return DecodeError{QStringLiteral("FILE_START payload of %1 bytes is shorter than 10")
                               .arg(payload.size())};
    FileStart start;
    start.filesize = qFromBigEndian<quint64>(payload.data());
    // With 20 declared and 15 payload bytes, the name is the 5 bytes present. A cut inside a
    // multi-byte character then fails the UTF-8 check.
    const qsizetype declared = qFromBigEndian<quint16>(payload.data() + 8);
    // A name cut short by the payload's end is taken as far as it goes.
    const QByteArrayView name = payload.sliced(
        FILE_START_FIXED_SIZE, std::min(declared, payload.size() - FILE_START_FIXED_SIZE));
    std::optional<QString> decoded = decode_utf8_strict(name);
    if (!decoded)
        return DecodeError{QStringLiteral("File name is not valid UTF-8")};
    start.filename = std::move(*decoded);
    return start;
}

std::variant<Packet, DecodeError> decode_packet(quint8 type, QByteArray payload)
{
    Packet packet;
    packet.type = type;
    switch (DataPacketType(type)) {
    case DataPacketType::CHAT:
    case DataPacketType::NICKNAME:
    case DataPacketType::FILE_CHUNK:
        packet.payload = std::move(payload);
        break;
    case DataPacketType::FILE_START: {
        // Only views the payload, which is why the payload can be moved into the packet
        // afterwards.
        auto start = decode_file_start(payload);
        if (auto *error = std::get_if<DecodeError>(&start))
            return *error;
        packet.file_start = std::get<FileStart>(std::move(start));
        // Kept whole: the extensions' trailer follows the name.
        packet.payload = std::move(payload);
        break;
    }
    default:
        // Empty types are dropped here; the listener reads the extension codes' payloads.
        if (type >= FIRST_EXTENSION_CODE && type <= LAST_EXTENSION_CODE)
            packet.payload = std::move(payload);
        break;
    }
    return packet;
}
