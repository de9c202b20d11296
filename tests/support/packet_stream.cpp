/*
 * Builds whole packets and parses one from the front of a byte stream, which stays untouched:
 * after Parsed the caller skips `consumed` bytes itself.
 */
#include "packet_stream.h"

QByteArray encode_packet(DataPacketType type, QByteArrayView payload)
{
    QByteArray packet = encode_header(type, quint64(payload.size()));
    packet.append(payload);
    return packet;
}

std::variant<NeedMore, Parsed, DecodeError> parse_packet(QByteArrayView stream)
{
    if (stream.size() < HEADER_SIZE)
        return NeedMore{};
    const PacketHeader header = decode_header(stream.first(HEADER_SIZE));
    // Checked before the length is used, so a bad header gives its error at once instead of
    // NeedMore for a payload that may never come.
    if (auto error = check_header(header))
        return *error;
    const qsizetype total = HEADER_SIZE + qsizetype(header.length);
    if (stream.size() < total)
        return NeedMore{};
    auto decoded =
        decode_packet(header.type, stream.sliced(HEADER_SIZE, header.length).toByteArray());
    if (auto *error = std::get_if<DecodeError>(&decoded))
        return *error;
    return Parsed{std::get<Packet>(std::move(decoded)), total};
}
