/*
 * Keeps what a session signals in plain containers, and links a session to a scripted peer over
 * loopback for tests. link() or link_through_server() comes first: each reads the session's
 * opening NICKNAME and HELLO, so that a test's next read starts behind them. After that a test
 * drives the peer, waits with barrier() or wait_end(), and reads the results from the recorder.
 * upgrade() is for a link made by link(), because its digest covers the HELLO bytes stored there.
 */
#include "linked_session.h"

#include "net/tls_upgrade.h"
#include "peer_link.h"
#include "test_environment.h"

SessionRecorder::SessionRecorder(Session &session)
{
    connect(&session, &Session::transfer_added, this,
            [this](TransferId id, TransferDirection direction, const QString &name, quint64 size) {
                // The lookup makes the record if there is none, here and in the handlers below, so
                // a progress or end signal for an unknown id is kept too, and counted by count().
                Transfer &t = transfers[id];
                t.direction = direction;
                t.name = name;
                t.size = size;
            });
    connect(&session, &Session::transfer_progress, this,
            [this](TransferId id, quint64 done, quint64, const QString &status) {
                Transfer &t = transfers[id];
                t.done = done;
                // Progress without a text leaves the earlier text in place.
                if (!status.isEmpty())
                    t.status = status;
            });
    connect(&session, &Session::transfer_ended, this,
            [this](TransferId id, bool success, const QString &message) {
                Transfer &t = transfers[id];
                // Counted, not just flagged, so that a test can tell a second end from the first.
                ++t.ends;
                t.success = success;
                t.message = message;
            });
    connect(&session, &Session::transfer_removed, this,
            [this](TransferId id) { transfers[id].removed = true; });
    connect(&session, &Session::transfer_tooltip, this,
            [this](TransferId id, const QString &text) { transfers[id].tooltip = text; });
    connect(&session, &Session::notice, this,
            [this](NoticeTone tone, const QString &text) { notices.emplace_back(tone, text); });
    connect(&session, &Session::link_up, this,
            [this](const QString &ip, quint16 port, bool incoming) {
                ++links_up;
                ups.push_back({ip, port, incoming});
            });
    connect(&session, &Session::link_failed, this,
            [this](const QString &description) { links_failed.append(description); });
    connect(&session, &Session::server_failed, this,
            [this](const QString &description) { server_failures.append(description); });
    connect(&session, &Session::link_lost, this,
            [this](const QString &reason) { links_lost.append(reason); });
    connect(&session, &Session::connection_refused, this,
            [this](const QString &ip, const QString &peer) { refused.emplace_back(ip, peer); });
    connect(&session, &Session::message_received, this,
            [this](const QString &text) { messages.append(text); });
    // A withdrawn offer stays in this map; its id is added to offers_withdrawn besides.
    connect(&session, &Session::offer_waiting, this,
            [this](TransferId id, const ReceiveOffer &offer) { offers_waiting[id] = offer; });
    connect(&session, &Session::offer_withdrawn, this,
            [this](TransferId id) { offers_withdrawn.push_back(id); });
    connect(&session, &Session::send_finished, this,
            [this](TransferId id, bool success) { sends_finished.emplace_back(id, success); });
}

QStringList SessionRecorder::notice_texts() const
{
    QStringList texts;
    for (const auto &[tone, text] : notices)
        texts.append(text);
    return texts;
}

const SessionRecorder::Transfer &SessionRecorder::at(TransferId id) const
{
    // A static record, so that the returned reference outlives the call. find() leaves the map as
    // it is, where operator[] would add a record and raise count().
    static const Transfer none;
    const auto found = transfers.find(id);
    return found == transfers.end() ? none : found->second;
}

LinkedSession::LinkedSession()
    : settings(std::make_unique<QSettings>(store.filePath(QStringLiteral("settings.ini")),
                                           QSettings::IniFormat))
{
    IdentityKey key = IdentityKey::generate();
    // Taken while the key is still here: the session's constructor gets it by move.
    public_key = key.public_key();
    session = std::make_unique<Session>(*settings, std::move(key));
    // The scripted peer is a base peer, taken for one at once: the session's packets go out as
    // they are handed over, with no hold for an upgrade that cannot come.
    session->set_link_waits(BASE_PEER_WAITS);
    recorder = std::make_unique<SessionRecorder>(*session);
    session->set_download_directory(downloads.path());
}

bool LinkedSession::link()
{
    sock = direct_socket_to(peer);
    if (!sock)
        return false;
    session->handle_incoming_connection(sock);
    const auto nickname = peer.read_packet();
    const auto hello = peer.read_packet();
    // Put back together from type and payload, since the digest is made over the HELLO with its
    // header.
    if (hello)
        session_hello = wire_packet(hello->type, hello->payload);
    return session->linked() && nickname && nickname->is(DataPacketType::NICKNAME) && hello
           && hello->type == quint8(ExtensionPacketType::HELLO);
}

bool LinkedSession::link_through_server()
{
    if (!session->listening_port() && !session->start_server(0))
        return false;
    if (!wait_until([&] { return session->listening_port() != 0; }))
        return false;
    if (!peer.connect_to(session->listening_port()))
        return false;
    const auto nickname = peer.read_packet();
    const auto hello = peer.read_packet();
    // The session gets this connection through its own server, so linked() is waited for, while
    // link() checks it once after handing the socket over.
    return wait_until([&] { return session->linked(); }) && nickname
           && nickname->is(DataPacketType::NICKNAME) && hello
           && hello->type == quint8(ExtensionPacketType::HELLO);
}

bool LinkedSession::barrier()
{
    // A new name each time, "Barrier 1", then "Barrier 2", so that the name left by an earlier
    // call cannot end this wait too soon.
    const QString name = QStringLiteral("Barrier %1").arg(++barriers);
    return peer.send_packet(DataPacketType::NICKNAME, name.toUtf8())
           && wait_until([&] { return session->peer_nickname() == name; });
}

bool LinkedSession::wait_end(TransferId id, int ms)
{
    // An id not yet told of reads as the empty record with ends at 0, so this also waits for a
    // transfer still to come.
    return wait_until([&] { return recorder->at(id).ends > 0; }, ms);
}

bool LinkedSession::upgrade(const IdentityKey &key, QByteArrayList extensions,
                            std::optional<QByteArray> digest)
{
    return upgrade_as_copy(*session, peer, session_hello, key, extensions, digest);
}

bool upgrade_as_copy(Session &session, ScriptedPeer &peer, const QByteArray &session_hello,
                     const IdentityKey &key, QByteArrayList extensions,
                     std::optional<QByteArray> digest)
{
    Hello hello;
    hello.extensions = extensions << EXT_TLS13.toByteArray();
    hello.software = QStringLiteral("Scripted copy");
    LinkIdentity identity(key);
    // announce() gets the HELLO before it is encoded, so that what it adds is both sent and
    // covered by the digest.
    identity.announce(hello);
    const QByteArray peer_hello =
        wire_packet(quint8(ExtensionPacketType::HELLO), encode_hello(hello));
    // The session's digest is compared with this same value, so the order of the two HELLOs
    // matters: the peer's first, then the session's.
    const QByteArray right = hello_digest(peer_hello, session_hello);
    const quint8 digest_type = quint8(ExtensionPacketType::HELLO_DIGEST);
    // The HELLO goes out in the clear. The digest has to follow start_tls(), after which
    // send_packet() carries it inside TLS.
    if (!peer.send_raw(peer_hello) || !peer.start_tls(TlsChannel::Role::CLIENT, key)
        || !peer.send_packet(digest_type, digest.value_or(right)))
        return false;
    // With a digest from the caller, even a correct one, the session's answer stays unread and its
    // state unchecked.
    if (digest)
        return true;
    const auto theirs = peer.read_packet();
    return theirs && theirs->type == digest_type && theirs->payload == right && wait_until([&] {
               return session.link_security().state == LinkSecurity::State::ENCRYPTED;
           });
}
