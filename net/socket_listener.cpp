#include "net/socket_listener.h"

#include "app/format.h"
#include "net/diagnostics.h"
#include "net/packet.h"
#include "net/socket_error.h"

SocketListener::SocketListener(DirectSocketPtr sock, QObject *parent)
    : QThread(parent)
    , sock(std::move(sock))
{
    qRegisterMetaType<Packet>();
}

SocketListener::~SocketListener() = default;

// Every packet handed on waits for room first.
void SocketListener::_hold(qint64 bytes)
{
    _chunk_budget->acquire(bytes, [this] { return running && !sock->is_closed(); });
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
            if (packet.is(DataPacketType::FILE_START))
                print_line(QStringLiteral("FILE RECEIVE: Received FILE_START - filename=%1, "
                                          "filesize=%2 (%3)")
                               // One arg() call: a "%1" in the peer's file name must
                               // not be taken for a placeholder by a later arg().
                               .arg(escape_controls(packet.file_start.filename),
                                    QString::number(packet.file_start.filesize),
                                    format_file_size(packet.file_start.filesize)));
            _hold(held_bytes(packet));
            emit packet_received(packet);
            if (packet.is(DataPacketType::FILE_CHUNK))
                sock->wait_for_more(GATHER_BYTES, _gather_wait);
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
