// Feeds arbitrary bytes to the packet reader that the listener runs, and checks that the
// stream parser reads the same packets from them.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <variant>

#include "net/packet.h"
#include "tests/support/packet_stream.h"

namespace {

struct EndOfInput {
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    qsizetype at = 0;
    auto recv_all = [&](quint64 n) {
        if (n > quint64(input.size() - at))
            throw EndOfInput{};
        QByteArray bytes = input.sliced(at, qsizetype(n)).toByteArray();
        at += qsizetype(n);
        return bytes;
    };

    QByteArrayView rest = input;
    while (true) {
        std::variant<Packet, DecodeError> read;
        try {
            read = read_packet(recv_all);
        } catch (const EndOfInput &) {
            check(std::holds_alternative<NeedMore>(parse_packet(rest)));
            break;
        }
        auto parsed = parse_packet(rest);
        if (auto *error = std::get_if<DecodeError>(&read)) {
            check(!error->description.isEmpty());
            // The stream parser refuses the same packet, or has to see its body first.
            check(!std::holds_alternative<Parsed>(parsed));
            break;
        }
        const Packet &packet = std::get<Packet>(read);
        check(std::holds_alternative<Parsed>(parsed));
        const Parsed &same = std::get<Parsed>(parsed);
        check(same.packet.type == packet.type && same.packet.payload == packet.payload);
        check(same.consumed == at - (input.size() - rest.size()));
        if (packet.is(DataPacketType::FILE_START)) {
            check(same.packet.file_start.filename == packet.file_start.filename);
            // What was decoded encodes back to a payload that decodes the same.
            const QByteArray again =
                encode_file_start(packet.file_start.filesize, packet.file_start.filename);
            auto round = decode_file_start(again);
            check(std::holds_alternative<FileStart>(round));
            check(std::get<FileStart>(round).filename == packet.file_start.filename);
            check(std::get<FileStart>(round).filesize == packet.file_start.filesize);
        }
        check(packet.payload.size() <= qsizetype(MAX_ACCEPTED_PAYLOAD));
        rest = rest.sliced(same.consumed);
    }
    return 0;
}
