#include "connection/session.h"

#include "connection/link_certificate.h"
#include "connection/trust_store.h"
#include "net/connect.h"
#include "net/diagnostics.h"
#include "net/packet.h"
#include "net/server_listener.h"
#include "net/socket_error.h"
#include "net/chunk_budget.h"
#include "net/socket_listener.h"
#include "net/tls_channel.h"

namespace {

constexpr qsizetype MAX_NICKNAME_CODE_POINTS = 50;

} // namespace

Session::Session(QSettings &settings, std::optional<IdentityKey> identity,
                 const QString &partial_store_path, QObject *parent)
    : QObject(parent)
    , trust_store(std::make_unique<TrustStore>(settings))
    , partial_store(partial_store_path)
{
    identity_key = std::move(identity);
    partial_store.load();
}

Session::~Session()
{
    // close() has normally run; whatever still runs is woken so the keeper's bounded wait
    // ends quickly (a worker waiting for FILE_ACK would otherwise sit out its full wait).
    for (auto &[id, transfer] : transfers)
        if (transfer.sender)
            transfer.sender->abandon();
    for (auto &[id, transfer] : transfers)
        if (transfer.read_back)
            transfer.read_back->check->cancel();
    if (transfer_manager)
        transfer_manager->abandon();
    if (listener_thread)
        listener_thread->stop();
    if (server_listener)
        server_listener->stop();
    if (current_peer_socket)
        current_peer_socket->close();
}

void Session::close()
{
    // Saves the partial file's record and closes the file: chunks the listener queued before
    // it stopped are handled after this and must not grow the file past what was recorded.
    end_receive();
    abandon_resume();
    // A re-read stops before its next piece; the keeper waits for it, bounded.
    for (auto &[id, transfer] : transfers)
        if (transfer.read_back)
            transfer.read_back->check->cancel();

    const auto running = std::count_if(transfers.begin(), transfers.end(),
                                       [](const auto &entry) { return bool(entry.second.sender); });
    print_line(QStringLiteral("Cleaning up %1 transfer threads...").arg(running));
    for (auto &[transfer_id, transfer] : transfers) {
        const std::shared_ptr<FileTransferManager> &worker = transfer.sender;
        if (!worker)
            continue;
        worker->cancel();
        if (!worker->wait(CLOSE_JOIN.count()))
            print_line(
                QStringLiteral("⚠ Warning: Thread %1 did not finish cleanly").arg(transfer_id));
    }

    if (listener_thread) {
        print_line(QStringLiteral("Stopping listener thread..."));
        listener_thread->stop();
        listener_thread->wait(CLOSE_JOIN.count());
    }
    if (server_listener) {
        print_line(QStringLiteral("Stopping server listener..."));
        server_listener->stop();
        server_listener->wait(CLOSE_JOIN.count());
    }
    if (current_peer_socket) {
        print_line(QStringLiteral("Closing peer socket..."));
        current_peer_socket->close();
    }
}

void Session::set_up_link(bool accepted)
{
    const quint64 generation = ++link_generation;
    peer_hello.reset();
    link_security_state = {};
    next_wire_transfer_id = 1;
    // Right after the NICKNAME and before any FILE_START: a base peer drops it unread.
    Hello hello;
    hello.extensions = own_extensions;
    // The handshake proves this side by its key: without one there is nothing to offer.
    if (!identity_key)
        hello.extensions.removeAll(EXT_TLS13.toByteArray());
    hello.software = QStringLiteral("Quillmoor " QUILLMOOR_VERSION);
    link_identity.reset();
    if (identity_key && !own_extensions.isEmpty()) {
        link_identity.emplace(*identity_key);
        link_identity->announce(hello);
    }
    const bool offers_tls = hello.extensions.contains(EXT_TLS13.toByteArray());
    const QByteArray hello_payload = encode_hello(hello);
    try {
        current_peer_socket->post_data(_local_nickname.toUtf8(), DataPacketType::NICKNAME);
        current_peer_socket->post_data(hello_payload, wire_type(ExtensionPacketType::HELLO));
    } catch (const Failure &) {
        // A peer that went at once: the failed send has ended the link, and the listener
        // started below reports the loss, so the link is never left up without one.
    }
    // A copy of this program upgrades right after the HELLOs: nothing more goes in the clear
    // until the peer's first packets show which it is.
    if (offers_tls)
        current_peer_socket->hold_writes();

    listener_thread = threads.unique(new SocketListener(current_peer_socket));
    SocketListener *listener = listener_thread.get();
    // A packet of an earlier link's listener can neither feed nor tear down the current one;
    // each gives its room in the listener's budget back once handled, also when it was stale.
    QObject::connect(
        listener, &SocketListener::packet_received, &link_inbox,
        [this, generation, budget = listener->chunk_budget()](const Packet &packet) {
            if (link_generation == generation)
                route(packet);
            budget->release(held_bytes(packet));
            budget->give_back(packet.payload);
        },
        Qt::QueuedConnection);
    // The loss is not counted in the budget: it comes once, after the last packet.
    QObject::connect(
        listener, &SocketListener::connection_lost, &link_inbox,
        [this, generation](const QString &reason) {
            if (link_generation == generation)
                handle_connection_lost(reason);
        },
        Qt::QueuedConnection);
    QObject::connect(
        listener, &SocketListener::link_settled, &link_inbox,
        [this, generation](const LinkSettlement &settlement) {
            if (link_generation == generation)
                handle_link_settled(settlement);
        },
        Qt::QueuedConnection);
    if (offers_tls) {
        if (!link_certificate)
            link_certificate =
                std::make_shared<const LinkCertificate>(LinkCertificate::make(*identity_key));
        TlsOffer offer;
        offer.role = accepted ? TlsChannel::Role::SERVER : TlsChannel::Role::CLIENT;
        offer.make_channel = [certificate = link_certificate, role = offer.role] {
            return std::make_unique<TlsChannel>(role, *certificate);
        };
        offer.own_hello =
            encode_header(wire_type(ExtensionPacketType::HELLO), quint64(hello_payload.size()))
            + hello_payload;
        offer.own_key = identity_key->public_key();
        offer.waits = link_waits;
        listener->set_upgrade(std::move(offer));
    } else {
        // After link_up, as the listener's settlement would come.
        QMetaObject::invokeMethod(
            &link_inbox,
            [this, generation] {
                if (link_generation == generation)
                    handle_link_settled(
                        LinkSettlement::plain(QStringLiteral("encryption is off here")));
            },
            Qt::QueuedConnection);
    }
    listener->start();
}

void Session::handle_link_settled(const LinkSettlement &settlement)
{
    if (link_security_state.state != LinkSecurity::State::PENDING)
        return;
    LinkSecurity security;
    if (settlement.encrypted) {
        security.state = LinkSecurity::State::ENCRYPTED;
        security.peer_key = settlement.peer_key;
        security.code = settlement.code;
        print_line(QStringLiteral("🔒 Encrypted link: %1 %2, peer key %3")
                       .arg(settlement.version, settlement.cipher_suite,
                            key_fingerprint(settlement.peer_key)));
    } else {
        security.state = LinkSecurity::State::PLAIN;
        security.reason = settlement.reason;
        // A failed upgrade has had its own line, and the link ends with it.
        if (!settlement.reason.startsWith(QStringLiteral("the upgrade failed")))
            print_line(QStringLiteral("Link not encrypted: %1").arg(settlement.reason));
    }
    link_security_state = security;
    emit link_secured(security);
}

// Closes the link's socket and stops its listener; a listener still inside a receive is
// handed to the keeper, which deletes it once its thread has ended.
void Session::tear_down_link()
{
    link_security_state = {};
    if (current_peer_socket) {
        current_peer_socket->close();
        current_peer_socket.reset();
    }
    if (listener_thread) {
        listener_thread->stop();
        listener_thread->wait(LOST_LINK_JOIN.count());
        listener_thread.reset();
    }
}

bool Session::linked() const
{
    return bool(current_peer_socket);
}

QString Session::link_peer() const
{
    const std::optional<PeerAddress> address =
        current_peer_socket ? current_peer_socket->peer_address() : std::nullopt;
    return address ? address->ip + u':' + QString::number(address->port)
                   : QStringLiteral("the peer");
}

bool Session::start_server(quint16 port, QString *error)
{
    server_port = port;
    try {
        server_listener = threads.unique(new ServerListener(server_port));
        connect(server_listener.get(), &ServerListener::new_connection, this,
                &Session::handle_incoming_connection, Qt::QueuedConnection);
        connect(server_listener.get(), &ServerListener::listen_failed, this,
                &Session::server_failed, Qt::QueuedConnection);
        server_listener->start();
        return true;
    } catch (const std::exception &failure) {
        if (error)
            *error = describe(failure);
        return false;
    }
}

quint16 Session::listening_port() const
{
    return server_listener ? server_listener->listening_port() : 0;
}

void Session::handle_incoming_connection(DirectSocketPtr sock)
{
    if (!sock)
        return;
    const std::optional<PeerAddress> address = sock->peer_address();
    const QString peer = address ? address->ip + u':' + QString::number(address->port)
                                 : QStringLiteral("an unknown address");
    // One link at a time: a standing link is kept, and the newcomer is turned away.
    if (current_peer_socket && listener_thread) {
        print_line(
            QStringLiteral("⚠ Refused connection from %1: already linked to a peer").arg(peer));
        sock->close();
        emit connection_refused(address ? address->ip : QString(), peer);
        return;
    }
    try {
        current_peer_socket = std::move(sock);
        if (address)
            print_line(QStringLiteral("📥 Accepted connection from ") + peer);
        set_up_link(true);
        // The peer came from a passing port; it listens, as every instance does, on ours.
        emit link_up(address ? address->ip : QString(), SERVER_PORT, true);
    } catch (const std::exception &error) {
        emit link_failed(describe(error));
    }
}

void Session::connect_to_peer(const QString &ip, quint16 port)
{
    auto sock = std::make_shared<DirectSocket>(connect_ipv4(ip, port, connect_timeout));
    if (current_peer_socket && listener_thread) {
        print_line(QStringLiteral("⚠ Replacing the current peer link with ") + ip + u':'
                   + QString::number(port));
        tear_down_link();
        withdraw_offer(QStringLiteral("Connection replaced"));
    }
    current_peer_socket = std::move(sock);
    set_up_link(false);
    emit link_up(ip, port, false);
}

void Session::handle_hello(const Hello &hello)
{
    // Once per link: a later one would change what transfers already in flight promised.
    if (peer_hello) {
        print_line(QStringLiteral("⚠ Dropped a second HELLO from the peer"));
        return;
    }
    print_line(QStringLiteral("Peer speaks: %1 (%2)")
                   .arg(escape_controls(QString::fromLatin1(hello.extensions.join(", "))),
                        escape_controls(hello.software)));
    peer_hello = hello;
    answer_peer_identity(hello);
    emit hello_received(hello.extensions);
}

void Session::handle_connection_lost(const QString &error_msg)
{
    print_line(QStringLiteral("⚠️ Connection lost handler called: ") + error_msg);
    // The file being received keeps what came; a resume check for this link is over.
    checkpoint_partial(true);
    if (incoming && incoming->resume) {
        const TransferId resumed = incoming->resume->transfer_id;
        abandon_resume();
        complete_transfer(resumed, false, QStringLiteral("Connection lost"));
    }
    emit link_lost(error_msg);
    tear_down_link();
    withdraw_offer(QStringLiteral("Connection lost"));
}

bool Session::set_nickname(const QString &nickname)
{
    // Counted in code points, so a character outside the BMP counts once.
    if (nickname.isEmpty() || nickname.toUcs4().size() > MAX_NICKNAME_CODE_POINTS)
        return false;
    _local_nickname = nickname;
    if (!current_peer_socket)
        return true;
    try {
        current_peer_socket->post_data(nickname.toUtf8(), DataPacketType::NICKNAME);
        emit own_nickname_sent(nickname);
    } catch (const std::exception &) {
        // The nickname is in use; the peer learns it with the next link.
    }
    return true;
}

void Session::handle_incoming_nickname(const QByteArray &nickname_bytes)
{
    const std::optional<QString> decoded = decode_utf8_strict(nickname_bytes);
    if (!decoded)
        return;
    const QString name = decoded->trimmed();
    if (name.isEmpty())
        return;
    _peer_nickname = name;
    emit peer_nickname_changed(name);
}

void Session::send_message(const QString &message)
{
    if (!current_peer_socket)
        throw Failure(QStringLiteral("Not connected to a peer"));
    current_peer_socket->post_data(message.toUtf8(), DataPacketType::CHAT);
    emit message_sent(message);
}

void Session::handle_incoming_message(const QByteArray &message_bytes)
{
    const std::optional<QString> text = decode_utf8_strict(message_bytes);
    if (!text) {
        emit message_undecodable();
        return;
    }
    emit message_received(*text);
}

void Session::answer_peer_identity(const Hello &hello)
{
    if (!link_identity)
        return;
    const std::optional<QByteArray> proof = link_identity->on_peer_hello(hello);
    if (!proof)
        return;
    try {
        if (current_peer_socket)
            current_peer_socket->post_data(*proof, wire_type(ExtensionPacketType::IDENTITY_PROOF));
    } catch (const Failure &error) {
        print_line(QStringLiteral("⚠ Identity proof not sent: %1").arg(error.description()));
    }
}

void Session::handle_identity_proof(const QByteArray &payload)
{
    if (!link_identity) {
        print_line(QStringLiteral("⚠ IDENTITY_PROOF dropped: identity was not announced"));
        return;
    }
    switch (link_identity->on_peer_proof(payload)) {
    case ProofCheck::VERIFIED:
        print_line(QStringLiteral("Peer proved its key %1")
                       .arg(key_fingerprint(link_identity->verified_key())));
        return;
    case ProofCheck::BAD_SIGNATURE:
        print_line(QStringLiteral("⚠ Peer's identity proof does not check out: not trusted"));
        return;
    case ProofCheck::MALFORMED:
        print_line(QStringLiteral("⚠ IDENTITY_PROOF dropped: malformed"));
        return;
    case ProofCheck::UNEXPECTED:
        print_line(QStringLiteral("⚠ IDENTITY_PROOF dropped: no HELLO before it, or one more"));
        return;
    }
}
