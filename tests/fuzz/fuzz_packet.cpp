// Feeds arbitrary bytes to the packet reader that the listener runs, and checks that the
// stream parser reads the same packets from them. Each packet's payload also goes through the
// extension decoders for its code, and what they accept must encode back to the same.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <variant>

#include <QtEndian>

#include "net/extensions.h"
#include "net/packet.h"
#include "tests/support/packet_stream.h"
#include "transfer/folder_packets.h"

namespace {

// Thrown by recv_all to leave read_packet when the input runs short, as a connection that ends
// would.
struct EndOfInput {
};

// abort makes the fuzzer keep the input as a crash, and unlike assert it still works when NDEBUG
// is defined.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Unwraps what a decoder returned: the value, or nothing for a refusal, which must come with a
// description.
template <class T>
std::optional<T> accepted(Decoded<T> decoded)
{
    if (auto *error = std::get_if<ExtensionError>(&decoded)) {
        check(!describe(*error).isEmpty());
        return std::nullopt;
    }
    return std::get<T>(std::move(decoded));
}

// Offsets are checked against a size and an offer the fuzzer takes from the payload itself,
// so that both sides of each bound are reached.
void fuzz_extensions(quint8 type, QByteArrayView payload)
{
    // Reads the 64-bit field at byte 4, hence the 12 bytes needed, and shifts it by -1, 0 or +1
    // according to the payload's length: 12 bytes give one less than the field, 13 the field
    // itself, 14 one more. The arithmetic is unsigned, so a field of 0 less one wraps to the
    // largest value.
    const quint64 context = payload.size() >= 12 ? qFromBigEndian<quint64>(payload.data() + 4)
                                                       + quint64(payload.size() % 3) - 1
                                                 : 0;
    // Called for every packet, whatever its code; a code without a case here is simply not checked
    // further.
    switch (ExtensionPacketType(type)) {
    case ExtensionPacketType::HELLO:
        if (auto hello = accepted(decode_hello(payload))) {
            check(payload.size() <= MAX_HELLO_PAYLOAD);
            check(hello->extensions.size() <= MAX_EXTENSION_NAMES);
            // Compared field by field after a second decode, so the encoding may differ from the
            // payload, unlike in the byte comparisons below.
            auto again = decode_hello(encode_hello(*hello));
            check(std::holds_alternative<Hello>(again));
            check(std::get<Hello>(again).extensions == hello->extensions);
            check(std::get<Hello>(again).nonce == hello->nonce);
            check(std::get<Hello>(again).public_key == hello->public_key);
        }
        break;
    case ExtensionPacketType::IDENTITY_PROOF:
        // Comparing bytes is stricter than comparing values: a decoder that ignored a stray byte
        // would fail here.
        if (auto proof = accepted(decode_identity_proof(payload)))
            check(encode_identity_proof(*proof) == payload);
        break;
    case ExtensionPacketType::FILE_DIGEST:
        if (auto digest = accepted(decode_file_digest(payload)))
            check(encode_file_digest(*digest) == payload);
        break;
    case ExtensionPacketType::FILE_VERDICT:
        if (auto verdict = accepted(decode_file_verdict(payload)))
            check(encode_file_verdict(*verdict) == payload);
        break;
    case ExtensionPacketType::FILE_REJECT:
        if (auto reject = accepted(decode_file_reject(payload)))
            check(encode_file_reject(*reject) == payload);
        break;
    case ExtensionPacketType::RESUME_OFFER:
        if (auto offer = accepted(decode_resume_offer(payload, context))) {
            // An offer may name any offset from 1 up to the context; when the context is 0, no
            // offer may be accepted.
            check(offer->offset != 0 && offer->offset <= context);
            check(encode_resume_offer(*offer) == payload);
        }
        break;
    case ExtensionPacketType::RESUME_ACCEPT:
        if (auto accept = accepted(decode_resume_accept(payload, context))) {
            // An accept must repeat the offer exactly, so an offset one off in either direction
            // has to be refused.
            check(accept->offset == context);
            check(encode_resume_accept(*accept) == payload);
        }
        break;
    case ExtensionPacketType::VERIFY_PROGRESS:
        if (auto progress = accepted(decode_verify_progress(payload))) {
            // Equal values are allowed, as when the work is complete.
            check(progress->done <= progress->total);
            check(encode_verify_progress(*progress) == payload);
        }
        break;
    case ExtensionPacketType::RESUME_REFUSE:
        if (auto refuse = accepted(decode_resume_refuse(payload)))
            check(encode_resume_refuse(*refuse) == payload);
        break;
    case ExtensionPacketType::HELLO_DIGEST:
        // No decoder: the listener compares the whole payload with its own digest.
        break;
    // The folder packets: a refusal must say why, and nothing may read past the payload.
    case ExtensionPacketType::FOLDER_MANIFEST:
        // The decoded value is dropped here and in the cases below; only a refusal is checked,
        // inside accepted().
        accepted(decode_folder_manifest_part(payload));
        break;
    case ExtensionPacketType::FOLDER_OFFER:
        accepted(decode_folder_offer(payload));
        break;
    case ExtensionPacketType::FOLDER_ANSWER:
        accepted(decode_folder_answer(payload));
        break;
    case ExtensionPacketType::FOLDER_DATA:
        accepted(decode_folder_data(payload));
        break;
    case ExtensionPacketType::FOLDER_FILE_END:
        accepted(decode_folder_file_end(payload));
        break;
    case ExtensionPacketType::FOLDER_END:
        accepted(decode_folder_end(payload));
        break;
    case ExtensionPacketType::FOLDER_SUMMARY:
        accepted(decode_folder_summary(payload));
        break;
    case ExtensionPacketType::FOLDER_CANCEL:
        accepted(decode_folder_cancel(payload));
        break;
    }
}

// `start` has to come from the same payload, because its size and name are used to rebuild the
// packet around the trailer.
void fuzz_file_start_trailer(QByteArrayView payload, const FileStart &start)
{
    const auto trailer = accepted(decode_file_start_trailer(payload));
    // Two layers: the outer optional is empty when the trailer was refused, the inner one when
    // there was none. Neither leaves anything to compare.
    if (!trailer || !trailer->has_value())
        return;
    const FileStartTrailer &found = **trailer;
    check(found.transfer_id != 0 && found.source_tag.size() <= MAX_SOURCE_TAG_BYTES);
    auto again = decode_file_start_trailer(
        encode_file_start_with_trailer(start.filesize, start.filename, found));
    check(std::holds_alternative<std::optional<FileStartTrailer>>(again));
    const auto &same = std::get<std::optional<FileStartTrailer>>(again);
    check(same && same->transfer_id == found.transfer_id && same->features == found.features
          && same->source_tag == found.source_tag);
}

} // namespace

// libFuzzer calls this many times in one process, so all state is local and one input cannot
// affect the next. Two readers go through the same bytes: read_packet pulls them through recv_all,
// which moves `at`, while parse_packet looks at `rest`, which moves only once both agree on a
// packet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    qsizetype at = 0;
    QByteArray last_body; // the payload of the packet just read, as the wire carried it
    // `at` never passes the end, so the subtraction cannot go negative. The length is compared
    // unsigned and before the narrowing cast, so a huge one ends the input instead of turning
    // negative.
    auto recv_all = [&](quint64 n) {
        if (n > quint64(input.size() - at))
            throw EndOfInput{};
        QByteArray bytes = input.sliced(at, qsizetype(n)).toByteArray();
        at += qsizetype(n);
        // Overwritten on each call, so after read_packet returns it holds the bytes of its last
        // read.
        last_body = bytes;
        return bytes;
    };

    QByteArrayView rest = input;
    while (true) {
        std::variant<Packet, DecodeError> read;
        try {
            read = read_packet(recv_all);
        } catch (const EndOfInput &) {
            // When the reader runs out of bytes, the parser must ask for more, not refuse or
            // return a packet. Input made of whole packets ends here too, with `rest` empty.
            check(std::holds_alternative<NeedMore>(parse_packet(rest)));
            break;
        }
        auto parsed = parse_packet(rest);
        if (auto *error = std::get_if<DecodeError>(&read)) {
            check(!error->description.isEmpty());
            // The stream parser refuses the same packet, or has to see its body first.
            check(!std::holds_alternative<Parsed>(parsed));
            // A refused packet gives no consumed length to step over, so the comparison stops at
            // the first one.
            break;
        }
        const Packet &packet = std::get<Packet>(read);
        check(std::holds_alternative<Parsed>(parsed));
        const Parsed &same = std::get<Parsed>(parsed);
        check(same.packet.type == packet.type && same.packet.payload == packet.payload);
        // The right side is what the reader took for this packet. With 100 bytes of input, 80 in
        // `rest` and `at` at 35, the packet began at 20 and took 15.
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
            // Nothing has been read since the packet, so last_body still belongs to it.
            fuzz_file_start_trailer(last_body, packet.file_start);
        }
        fuzz_extensions(packet.type, last_body);
        check(packet.payload.size() <= qsizetype(MAX_ACCEPTED_PAYLOAD));
        // The check on `consumed` makes this the same position as `at`, so both readers start the
        // next packet together.
        rest = rest.sliced(same.consumed);
    }
    return 0;
}
