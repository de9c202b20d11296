/*
 * Receives packets from one connection on a thread of its own. If an offer is set, _settle() first
 * decides between a plain and an encrypted link, and then run() loops over _read_one() and
 * _hand_on(). Errors travel as exceptions up to run(), which turns them into connection_lost,
 * except for a requested stop, which ends quietly.
 */
#include "net/socket_listener.h"

#include "app/format.h"
#include "net/diagnostics.h"
#include "net/packet.h"
#include "net/socket_error.h"
#include "net/tls_upgrade.h"

SocketListener::SocketListener(DirectSocketPtr sock, QObject *parent)
    : QThread(parent)
    , sock(std::move(sock))
{
    // Signals that cross threads are queued, which needs their argument types registered.
    qRegisterMetaType<Packet>();
    qRegisterMetaType<LinkSettlement>();
}

SocketListener::~SocketListener() = default;

// Every packet handed on waits for room first.
void SocketListener::_hold(qint64 bytes)
{
    _chunk_budget->acquire(bytes, [this] { return running && !sock->is_closed(); });
}

void SocketListener::stop()
{
    // Cleared before the receive is ended, so that the loops find the flag already down when
    // control returns to them.
    running = false;
    sock->stop_receiving();
}

Packet SocketListener::_read_one()
{
    // The declared length is checked before any of the body is read or held.
    auto decoded = read_packet([this](quint64 n) {
        // Called twice for an accepted packet, first for the 5 header bytes and then for the body.
        // Only large reads use a spare buffer.
        if (n < quint64(ChunkBudget::SPARE_MIN_CAPACITY))
            return sock->recv_all(n);
        QByteArray payload = _chunk_budget->take_spare();
        sock->recv_all_into(payload, n);
        return payload;
    });
    // Ends the connection: after a refused header the body is still unread, so the next bytes
    // would not be a header.
    if (auto *error = std::get_if<DecodeError>(&decoded))
        throw Failure(error->description);
    return std::move(std::get<Packet>(decoded));
}

void SocketListener::_hand_on(const Packet &packet)
{
    if (packet.is(DataPacketType::FILE_START))
        print_line(QStringLiteral("FILE RECEIVE: Received FILE_START - filename=%1, "
                                  "filesize=%2 (%3)")
                       // One arg() call: a "%1" in the peer's file name must
                       // not be taken for a placeholder by a later arg().
                       .arg(escape_controls(packet.file_start.filename),
                            QString::number(packet.file_start.filesize),
                            format_file_size(packet.file_start.filesize)));
    // Waiting here also pauses reading, as the same thread does both, so a slow consumer holds
    // back the intake.
    _hold(held_bytes(packet));
    emit packet_received(packet);
}

// Reads packets until the rule gives a verdict or its deadline passes. A normal end emits
// link_settled once; a failure leaves by exception, and a stop seen by the loop returns without a
// signal.
void SocketListener::_settle()
{
    using Clock = UpgradeRule::Clock;
    UpgradeRule rule(_offer->waits, Clock::now());
    while (running) {
        // Nothing readable by the deadline means the peer is treated as one without the upgrade.
        if (!sock->wait_readable(rule.deadline())) {
            sock->release_plain();
            _settled = true;
            emit link_settled(LinkSettlement::plain(BASE_PEER_REASON));
            return;
        }
        const Packet packet = _read_one();
        switch (rule.on_packet(packet, Clock::now())) {
        // Packets that arrive before the verdict are still delivered, and the next turn asks the
        // rule for its deadline again.
        case UpgradeRule::Verdict::HOLD:
            _hand_on(packet);
            continue;
        case UpgradeRule::Verdict::PLAIN:
            sock->release_plain();
            _settled = true;
            // Emitted before the packet that decided it, so receivers learn the state of the link
            // first.
            emit link_settled(LinkSettlement::plain(BASE_PEER_REASON));
            _hand_on(packet);
            return;
        case UpgradeRule::Verdict::UPGRADE:
            // Leaves only the switch; the upgrade goes on below, inside the same turn of the loop.
            break;
        }
        // The HELLO as it came, header and all, for the digest both sides must agree on.
        const QByteArray peer_hello =
            encode_header(DataPacketType(packet.type), quint64(packet.payload.size()))
            + packet.payload;
        // Both sides put the client's HELLO first. If each began with its own, the digests would
        // differ even for untouched HELLOs.
        const bool client = _offer->role == TlsChannel::Role::CLIENT;
        const QByteArray digest = client ? hello_digest(_offer->own_hello, peer_hello)
                                         : hello_digest(peer_hello, _offer->own_hello);
        const auto digest_type = DataPacketType(quint8(ExtensionPacketType::HELLO_DIGEST));
        // The handshake gets its full wait from this moment, whatever time the HELLO took to
        // arrive.
        sock->start_tls(_offer->make_channel(),
                        encode_header(digest_type, quint64(digest.size())) + digest,
                        Clock::now() + _offer->waits.handshake, _offer->own_key);
        _hand_on(packet);
        // The peer's digest packet is used up here and is not handed on.
        const Packet first = _read_one();
        if (first.type != quint8(digest_type)) {
            const QString reason =
                QStringLiteral("the peer's first packet inside TLS is not its HELLO digest");
            print_line(QStringLiteral("⚠ Encrypted link failed: %1").arg(reason));
            throw TlsFailure(reason);
        }
        // Had either HELLO been altered on its way, the two sides would have hashed different
        // bytes. This must pass before the link is reported as encrypted.
        if (first.payload != digest) {
            const QString reason =
                QStringLiteral("the HELLOs differ between the two sides (changed on the way)");
            print_line(QStringLiteral("⚠ Encrypted link failed: %1").arg(reason));
            throw TlsFailure(reason);
        }
        const DirectSocket::TlsSummary summary = sock->tls_verified();
        // run() reads this flag: a later TLS failure then reports only the lost connection, not a
        // failed upgrade as well.
        _settled = true;
        LinkSettlement encrypted;
        encrypted.encrypted = true;
        encrypted.peer_key = summary.peer_key;
        encrypted.code = summary.code;
        encrypted.version = summary.version;
        encrypted.cipher_suite = summary.cipher_suite;
        emit link_settled(encrypted);
        return;
    }
}

void SocketListener::run()
{
    print_line(QStringLiteral("Listener thread started, waiting for data..."));
    try {
        // If a stop ended the settling, the loop below is not entered.
        if (_offer)
            _settle();
        while (running) {
            const Packet packet = _read_one();
            _hand_on(packet);
            // Only file chunks are followed by this wait; after other packets the next read starts
            // at once.
            if (packet.is(DataPacketType::FILE_CHUNK))
                sock->wait_for_more(GATHER_BYTES, _gather_wait);
        }
    } catch (const ReceiveStopped &) {
        // Told to stop: nothing was lost, and nobody is told so.
    } catch (const TlsFailure &error) {
        // Its line is out already, from whichever thread found it.
        if (_offer && !_settled)
            emit link_settled(LinkSettlement::plain(
                QStringLiteral("the upgrade failed: %1").arg(error.reason())));
        emit connection_lost(error.description());
    } catch (const SocketError &error) {
        // SocketError derives from Failure, so its handler must stand before the one for Failure
        // to be reached.
        const QString kind = socket_error_kind_name(error.kind());
        print_line(QStringLiteral("⚠ Listener: Connection lost: %1 - Peer disconnected").arg(kind));
        emit connection_lost(QStringLiteral("Connection lost: %1").arg(kind));
    } catch (const Failure &error) {
        // Packets that _read_one() could not decode end up here.
        print_line(QStringLiteral("✗ Listener error: %1").arg(error.description()));
        emit connection_lost(QStringLiteral("Listener error: %1").arg(error.description()));
    } catch (const std::exception &error) {
        const QString description = QString::fromLocal8Bit(error.what());
        print_line(QStringLiteral("✗ Listener error: %1").arg(description));
        emit connection_lost(QStringLiteral("Listener error: %1").arg(description));
    }
    print_line(QStringLiteral("Listener thread stopped"));
}
