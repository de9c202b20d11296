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
            // Every packet handed to the window waits for room first; unassigned ones are not.
            const auto hold = [this](qint64 bytes) {
                _chunk_budget->acquire(bytes, [this] { return running && !sock->is_closed(); });
            };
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
                               .arg(packet.file_start.filename,
                                    QString::number(packet.file_start.filesize),
                                    format_file_size(packet.file_start.filesize)));
                hold(held_bytes(packet.file_start.filename, packet.file_start.filesize));
                emit file_start_received(packet.file_start.filename, packet.file_start.filesize);
                break;
            case DataPacketType::FILE_CHUNK:
                hold(held_bytes(packet.payload));
                emit file_chunk_received(packet.payload);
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
                break; // an unassigned type: read and dropped without a word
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
