/*
 * Takes a packet of the current link to the Session handler for its type. `route` looks the type
 * up in a fixed table of plain functions with one signature, many of them made by templates from a
 * handler and, where needed, a decoder. Some entries decode the payload and drop a malformed one
 * with a printed line, others pass the bytes on or ignore them.
 */
#include "connection/session.h"

#include <map>

#include "net/diagnostics.h"
#include "net/socket_error.h"

namespace {

using Route = void (*)(Session &, const Packet &);

// Names the dropped packet and why; its payload is the peer's and is not shown.
void drop_line(quint8 type, ExtensionError error)
{
    print_line(QStringLiteral("⚠ Dropped extension packet %1: %2")
                   .arg(QString::number(type), describe(error)));
}

// An extension packet decoded within its bounds, or dropped with a line: a malformed payload
// counts as never sent.
template <auto decode, auto handle>
void decoded(Session &session, const Packet &packet)
{
    // A decoder must return a variant with its value first, since whatever is not an
    // ExtensionError is taken by index 0. For a malformed HELLO the handler is not called, so
    // peer_hello stays unset and a later well-formed HELLO still counts.
    auto value = decode(packet.payload);
    if (auto *error = std::get_if<ExtensionError>(&value)) {
        drop_line(packet.type, *error);
        return;
    }
    (session.*handle)(std::get<0>(value));
}

// The payload as it came: its bounds depend on the transfer it answers, which its handler knows.
template <auto handle>
void whole(Session &session, const Packet &packet)
{
    (session.*handle)(packet.payload);
}

// For packets whose type says it all: payload bytes that come along are ignored.
template <auto handle>
void empty(Session &session, const Packet &)
{
    (session.*handle)();
}

void file_start(Session &session, const Packet &packet)
{
    // The name and size come ready in `file_start`; the payload goes along because the handler may
    // find a trailer in it.
    session.handle_file_start(packet.file_start.filename, packet.file_start.filesize,
                              packet.payload);
}

// Checked against this link's nonces by its handler; the bytes go as they came.
void identity_proof(Session &session, const Packet &packet)
{
    // Decoded only to test its form: the result ends with the if, and the handler gets the raw
    // payload, which link_identity then checks.
    if (auto checked = decode_identity_proof(packet.payload);
        auto *error = std::get_if<ExtensionError>(&checked)) {
        drop_line(packet.type, *error);
        return;
    }
    session.handle_identity_proof(packet.payload);
}

// Both enums share the one quint8 key space of the table, so their values must not overlap: a
// std::map keeps one entry per key, and one of two types with the same number would lose its
// handler.
constexpr quint8 code(DataPacketType type)
{
    return quint8(type);
}
constexpr quint8 code(ExtensionPacketType type)
{
    return quint8(type);
}

// Every packet type this side handles, and its handler.
const std::map<quint8, Route> ROUTES{
    {code(DataPacketType::CHAT), whole<&Session::handle_incoming_message>},
    {code(DataPacketType::NICKNAME), whole<&Session::handle_incoming_nickname>},
    {code(DataPacketType::FILE_START), file_start},
    {code(DataPacketType::FILE_CHUNK), whole<&Session::handle_file_chunk>},
    {code(DataPacketType::FILE_END), empty<&Session::handle_file_end>},
    {code(DataPacketType::FILE_CANCEL), empty<&Session::handle_file_cancel>},
    {code(DataPacketType::FILE_ACK), empty<&Session::handle_file_ack>},
    {code(ExtensionPacketType::HELLO), decoded<decode_hello, &Session::handle_hello>},
    {code(ExtensionPacketType::FILE_DIGEST),
     decoded<decode_file_digest, &Session::handle_file_digest>},
    {code(ExtensionPacketType::FILE_VERDICT),
     decoded<decode_file_verdict, &Session::handle_file_verdict>},
    {code(ExtensionPacketType::FILE_REJECT),
     decoded<decode_file_reject, &Session::handle_file_reject>},
    {code(ExtensionPacketType::VERIFY_PROGRESS),
     decoded<decode_verify_progress, &Session::handle_verify_progress>},
    {code(ExtensionPacketType::IDENTITY_PROOF), identity_proof},
    {code(ExtensionPacketType::RESUME_OFFER), whole<&Session::handle_resume_offer>},
    {code(ExtensionPacketType::RESUME_ACCEPT), whole<&Session::handle_resume_accept>},
    {code(ExtensionPacketType::RESUME_REFUSE), whole<&Session::handle_resume_refuse>},
    // Folders.
    {code(ExtensionPacketType::FOLDER_MANIFEST),
     decoded<decode_folder_manifest_part, &Session::handle_folder_manifest>},
    {code(ExtensionPacketType::FOLDER_OFFER),
     decoded<decode_folder_offer, &Session::handle_folder_offer>},
    {code(ExtensionPacketType::FOLDER_ANSWER),
     decoded<decode_folder_answer, &Session::handle_folder_answer>},
    {code(ExtensionPacketType::FOLDER_DATA),
     decoded<decode_folder_data, &Session::handle_folder_data>},
    {code(ExtensionPacketType::FOLDER_FILE_END),
     decoded<decode_folder_file_end, &Session::handle_folder_file_end>},
    {code(ExtensionPacketType::FOLDER_END),
     decoded<decode_folder_end, &Session::handle_folder_end>},
    {code(ExtensionPacketType::FOLDER_SUMMARY),
     decoded<decode_folder_summary, &Session::handle_folder_summary>},
    {code(ExtensionPacketType::FOLDER_CANCEL),
     decoded<decode_folder_cancel, &Session::handle_folder_cancel>},
};

} // namespace

void Session::route(const Packet &packet)
{
    // The caller has already checked the link's generation, and gives the payload back to the
    // listener's budget once this returns, so `packet` is only lent to the handler.
    if (const auto found = ROUTES.find(packet.type); found != ROUTES.end())
        found->second(*this, packet);
}
