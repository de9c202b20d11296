#include "net/socket_listener.h"

#include "app/format.h"
#include "net/diagnostics.h"
#include "net/packet.h"
#include "net/socket_error.h"

SocketListener::SocketListener(DirectSocketPtr sock, QObject *parent)
    : QThread(parent)
    , sock(std::move(sock))
{}

SocketListener::~SocketListener() = default;

namespace {

// Names the dropped packet and why; its payload is the peer's and is not shown.
void drop_line(ExtensionPacketType type, ExtensionError error)
{
    print_line(QStringLiteral("⚠ Dropped extension packet %1: %2")
                   .arg(QString::number(quint8(type)), describe(error)));
}

} // namespace

// Every packet handed to the window waits for room first; dropped ones are not.
void SocketListener::_hold(qint64 bytes)
{
    _chunk_budget->acquire(bytes, [this] { return running && !sock->is_closed(); });
}

void SocketListener::_relay_extension(const Packet &packet)
{
    const auto type = ExtensionPacketType(packet.type);
    // Decodes, and on success holds room and emits; a malformed payload counts as never sent.
    const auto relay = [&](auto decoded, auto emit_it) {
        if (auto *error = std::get_if<ExtensionError>(&decoded)) {
            drop_line(type, *error);
            return;
        }
        auto &value = std::get<0>(decoded);
        _hold(held_bytes(value));
        emit_it(value);
    };
    switch (type) {
    case ExtensionPacketType::HELLO:
        relay(decode_hello(packet.payload), [this](const Hello &v) { emit hello_received(v); });
        break;
    case ExtensionPacketType::FILE_DIGEST:
        relay(decode_file_digest(packet.payload),
              [this](const FileDigest &v) { emit file_digest_received(v); });
        break;
    case ExtensionPacketType::FILE_VERDICT:
        relay(decode_file_verdict(packet.payload),
              [this](const FileVerdict &v) { emit file_verdict_received(v); });
        break;
    case ExtensionPacketType::FILE_REJECT:
        relay(decode_file_reject(packet.payload),
              [this](const FileReject &v) { emit file_reject_received(v); });
        break;
    case ExtensionPacketType::VERIFY_PROGRESS:
        relay(decode_verify_progress(packet.payload),
              [this](const VerifyProgress &v) { emit verify_progress_received(v); });
        break;
    case ExtensionPacketType::RESUME_OFFER:
        _hold(held_bytes(packet.payload));
        emit resume_offer_received(packet.payload);
        break;
    case ExtensionPacketType::RESUME_ACCEPT:
        _hold(held_bytes(packet.payload));
        emit resume_accept_received(packet.payload);
        break;
    case ExtensionPacketType::RESUME_REFUSE:
        _hold(held_bytes(packet.payload));
        emit resume_refuse_received(packet.payload);
        break;
    case ExtensionPacketType::IDENTITY_PROOF:
        // Checked against this link's nonces by the window; the bytes go as they came.
        if (auto decoded = decode_identity_proof(packet.payload);
            auto *error = std::get_if<ExtensionError>(&decoded)) {
            drop_line(type, *error);
        } else {
            _hold(held_bytes(packet.payload));
            emit identity_proof_received(packet.payload);
        }
        break;
    }
}

void SocketListener::stop()
{
    running = false;
}

void SocketListener::run()
{
    print_line(QStringLiteral("Listener thread started, waiting for data..."));
    try {
        while (running) {
            // The declared length is checked before any of the body is read or held.
            auto decoded = read_packet([this](quint64 n) {
                if (n < quint64(ChunkBudget::SPARE_MIN_CAPACITY))
                    return sock->recv_all(n);
                QByteArray payload = _chunk_budget->take_spare();
                sock->recv_all_into(payload, n);
                return payload;
            });
            if (auto *error = std::get_if<DecodeError>(&decoded))
                throw Failure(error->description);
            Packet &packet = std::get<Packet>(decoded);
            const auto hold = [this](qint64 bytes) { _hold(bytes); };
            switch (DataPacketType(packet.type)) {
            case DataPacketType::CHAT:
                hold(held_bytes(packet.payload));
                emit new_message(packet.payload);
                break;
            case DataPacketType::NICKNAME:
                hold(held_bytes(packet.payload));
                emit peer_nickname_received(packet.payload);
                break;
            case DataPacketType::FILE_START:
                print_line(QStringLiteral("FILE RECEIVE: Received FILE_START - filename=%1, "
                                          "filesize=%2 (%3)")
                               // One arg() call: a "%1" in the peer's file name must
                               // not be taken for a placeholder by a later arg().
                               .arg(escape_controls(packet.file_start.filename),
                                    QString::number(packet.file_start.filesize),
                                    format_file_size(packet.file_start.filesize)));
                hold(held_bytes(packet.file_start.filename, packet.file_start.filesize,
                                packet.payload));
                emit file_start_received(packet.file_start.filename, packet.file_start.filesize,
                                         packet.payload);
                break;
            case DataPacketType::FILE_CHUNK:
                hold(held_bytes(packet.payload));
                emit file_chunk_received(packet.payload);
                sock->wait_for_more(GATHER_BYTES, _gather_wait);
                break;
            case DataPacketType::FILE_END:
                hold(held_bytes());
                emit file_end_received();
                break;
            case DataPacketType::FILE_CANCEL:
                hold(held_bytes());
                emit file_cancel_received();
                break;
            case DataPacketType::FILE_ACK:
                hold(held_bytes());
                emit file_ack_received();
                break;
            default:
                // An unassigned type is read and dropped without a word.
                _relay_extension(packet);
                break;
            }
        }
    } catch (const SocketError &error) {
        const QString kind = socket_error_kind_name(error.kind());
        print_line(QStringLiteral("⚠ Listener: Connection lost: %1 - Peer disconnected").arg(kind));
        emit connection_lost(QStringLiteral("Connection lost: %1").arg(kind));
    } catch (const Failure &error) {
        print_line(QStringLiteral("✗ Listener error: %1").arg(error.description()));
        emit connection_lost(QStringLiteral("Listener error: %1").arg(error.description()));
    } catch (const std::exception &error) {
        const QString description = QString::fromLocal8Bit(error.what());
        print_line(QStringLiteral("✗ Listener error: %1").arg(description));
        emit connection_lost(QStringLiteral("Listener error: %1").arg(description));
    }
    print_line(QStringLiteral("Listener thread stopped"));
}
