#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include "app/thread_keeper.h"
#include "connection/identity.h"
#include "net/direct_socket.h"
#include "net/file_identity.h"
#include "net/file_system.h"
#include "net/tls_settle.h"
#include "transfer/file_names.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/folder_packets.h"
#include "transfer/incoming_transfer.h"
#include "transfer/offer.h"
#include "transfer/partial_store.h"
#include "transfer/resume.h"
#include "transfer/verification.h"

class ChunkBudget;
class FolderResumeStore;
class FolderSender;
struct FolderFinish;
struct FolderReceive;
struct FolderSendEnd;
class LinkCertificate;
class QSettings;
class ServerListener;
class SocketListener;
class TrustStore;

enum class TransferDirection { SEND, RECEIVE };

// The colour a line of the chat log is shown in, by what it tells.
enum class NoticeTone { WARNING, INFO, SUCCESS };

// What protects the current link, once it is settled.
struct LinkSecurity {
    enum class State {
        PENDING,   // the announcements are not both in, or the handshake runs
        ENCRYPTED, // TLS 1.3 with both keys proved by the handshake and the HELLOs checked
        PLAIN,     // the link did not upgrade; `reason` says why
    };
    State state = State::PENDING;
    // For a plain link, for a person: "the peer speaks only the base protocol", "encryption is
    // off here", or "the upgrade failed: ..." (a failed upgrade also ends the link).
    QString reason;
    // ENCRYPTED only: the peer's raw 32-byte Ed25519 key that the handshake proved, and the
    // comparison code both screens show ("0123 4567").
    QByteArray peer_key;
    QString code;
};

// The result of asking for a send.
struct SendStart {
    std::optional<TransferId> transfer_id; // none when nothing started
    QString error;                         // why a started row failed at once
};

// The program without its window: the server, the one peer link and what crosses it (the
// announcement, the peer's identity, chat, nicknames), and every transfer. It shows nothing:
// what happens is told through its signals, which the window and the command-line program turn
// into what a person sees. Everything here runs on the thread that made it.
class Session : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 SERVER_PORT = 8000;
    static constexpr std::chrono::milliseconds CONNECT_TIMEOUT = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds COMPLETION_JOIN = std::chrono::milliseconds(5000);
    static constexpr std::chrono::milliseconds LOST_LINK_JOIN = std::chrono::milliseconds(1000);
    static constexpr std::chrono::milliseconds CLOSE_JOIN = std::chrono::milliseconds(2000);
    // FILE_STARTs on one link that may leave the transfer before them without a byte or a
    // FILE_END; a real sender never comes near it, a flood ends its link there.
    static constexpr int MAX_EMPTY_TRANSFERS = 32;
    // Received transfers that never got a byte, over all links: a peer that links again and
    // again cannot grow the list past it, as the oldest of them give way. Real transfers stay.
    static constexpr int MAX_IDLE_ROWS = 1024;
    // After the FILE_ACK of an accepted offer, how long the sender may take to start. One that
    // got the FILE_ACK in its wait starts at once; one that had stopped waiting never does.
    static constexpr std::chrono::milliseconds SENDER_START_WAIT = std::chrono::seconds(30);

    // `settings` holds the trusted peers; `identity` is this installation's key, if any; the
    // records of partial files that a resume can go on with are kept at `partial_store_path`.
    Session(QSettings &settings, std::optional<IdentityKey> identity,
            const QString &partial_store_path = PartialStore::default_path(),
            QObject *parent = nullptr);
    ~Session() override;

    // The server on `port` (0: one the system picks). False, with the reason, when it could
    // not be made; a later failure to listen comes as server_failed.
    bool start_server(quint16 port, QString *error = nullptr);
    quint16 listening_port() const;

    // A connection the server accepted; turned away while a link stands.
    void handle_incoming_connection(DirectSocketPtr sock);
    // Connects out and makes the link, replacing a standing one; throws Failure, leaving a
    // standing link as it was.
    void connect_to_peer(const QString &ip, quint16 port);
    bool linked() const;
    // The standing link's peer as "ip:port", or "the peer".
    QString link_peer() const;

    // False for a name that is empty or longer than 50 code points.
    bool set_nickname(const QString &nickname);
    const QString &local_nickname() const { return _local_nickname; }
    const QString &peer_nickname() const { return _peer_nickname; }
    // Throws Failure when the message cannot go.
    void send_message(const QString &message);

    void set_download_directory(const QString &folder) { download_directory = folder; }
    const QString &download_folder() const { return download_directory; }
    // The first file on a fresh account: when a file arrives and the download folder is
    // missing, the default one (`default_folder`) is made, owner-only; a folder the user chose
    // is never made, and the file fails with a message that ends with `how_to_choose`.
    void set_missing_folder_rule(const QString &default_folder, const QString &how_to_choose)
    {
        default_download_directory = default_folder;
        choose_folder_hint = how_to_choose;
    }
    // Empty when the download folder is there (made now if it is the default one), else the
    // message that the received file fails with.
    QString ready_download_folder();

private:
    QString default_download_directory;
    QString choose_folder_hint = QStringLiteral("choose another download folder");

public:
    void set_ask_before_receiving(bool ask) { ask_before_receiving = ask; }
    bool asks_before_receiving() const { return ask_before_receiving; }
    void set_verify_written_file(bool verify) { verify_written_file = verify; }
    void set_extensions(const QByteArrayList &extensions) { own_extensions = extensions; }
    TrustStore &trust() { return *trust_store; }
    PartialStore &partials() { return partial_store; }

    // Starts a send of `path` on the current link; none while one runs there.
    SendStart send_file(const QString &path);
    bool sending_on_current_link() const;
    // Whether a send of `id` is running, on any link.
    bool is_sending(TransferId id) const;
    // Whether the transfer still takes or gives bytes on a standing link.
    bool in_flight(TransferId id) const;
    // The socket a transfer in flight moves on, for its counts.
    DirectSocketPtr link_of(TransferId id) const;
    // Whether a send to the current peer may go on from where an earlier one stopped.
    bool peer_takes_resume() const;
    // The announced name of a transfer.
    QString transfer_name(TransferId id) const;
    bool known(TransferId id) const { return transfers.count(id) > 0; }

    void cancel_transfer(TransferId transfer_id);
    void answer_offer(TransferId transfer_id, OfferAnswer answer, bool always);

    // Stops the receive, the checks, every worker, the listener and the server, bounded.
    void close();

    // Received packets.
    void handle_incoming_nickname(const QByteArray &nickname_bytes);
    void handle_incoming_message(const QByteArray &message_bytes);
    void handle_connection_lost(const QString &error_msg);
    void handle_hello(const Hello &hello);
    void handle_identity_proof(const QByteArray &payload);
    // `payload` is the whole FILE_START payload; empty, or without a trailer, for a base one.
    void handle_file_start(const QString &filename, quint64 filesize,
                           const QByteArray &payload = {});
    void handle_file_chunk(const QByteArray &chunk);
    void handle_file_end();
    void handle_file_cancel();
    void handle_file_ack();
    void handle_file_digest(const FileDigest &digest);
    void handle_file_verdict(const FileVerdict &verdict);
    void handle_file_reject(const FileReject &reject);
    void handle_verify_progress(const VerifyProgress &progress);
    void handle_resume_offer(const QByteArray &payload);
    void handle_resume_accept(const QByteArray &payload);
    void handle_resume_refuse(const QByteArray &payload);

    // What tests and observers may ask, and the waits they may shorten.
    // (connection/session_queries.cpp)

    // Whether a received file takes bytes now, and how many the latest one has had.
    bool receiving() const;
    quint64 bytes_received() const;
    // Whether the latest received file is still open for writing.
    bool receive_file_open() const;
    // Whether an offer waits for the user's answer; whether an accepted one waits for its
    // sender's first packet; whether a partial file is being checked for a resume.
    bool has_waiting_offer() const;
    bool awaiting_start() const;
    bool checking_resume() const;
    // Whether a transfer has not yet ended, in either direction.
    bool running(TransferId id) const;
    // Puts this side's key and the current link's nonce into `hello`, as its own HELLO on the
    // link carried them; nothing without a key or with the extensions off.
    void announce_link_identity(Hello &hello) const;
    // The key the peer's HELLO announced on the current link, and the one it proved; empty
    // when none.
    QByteArray peer_announced_key() const;
    QByteArray peer_proven_key() const;

    // How a received file is made in the download folder: a test stands in a full disk.
    using ReceivedFileMaker =
        std::function<CreatedFile(const QString &folder, const QString &name, quint64 first)>;
    void set_received_file_maker(ReceivedFileMaker maker);
    // How long an accepted offer waits for its sender's first packet.
    void set_sender_start_wait(std::chrono::milliseconds wait);
    // How long connect_to_peer waits for an answer.
    void set_connect_timeout(std::chrono::milliseconds timeout);
    // Whether the peer link's listener thread has not yet finished: close() ends it at once.
    bool link_listener_running() const;
    // What the current link's listener has read and not yet seen handled; none without a link.
    std::shared_ptr<const ChunkBudget> inbound_budget() const;
    // Whether the read-back of a received file runs for `id`.
    bool reading_back(TransferId id) const;
    // How a read-back of a received file is made: a test holds it at a gate.
    using WrittenCheckFactory =
        std::function<std::unique_ptr<PrefixCheck>(const QString &path, quint64 length)>;
    void set_written_check_factory(WrittenCheckFactory factory);

    // Asked by the window's tests; in connection/session_window_queries.cpp.
    // The pacing and the acknowledgement waits each send takes from its start.
    SendTiming send_waits() const;
    void set_send_waits(const SendTiming &waits);
    // The HELLO the peer on the current link announced itself with, once it came.
    std::optional<Hello> peer_announcement() const;
    // In connection/session_queries_trim2.cpp. Makes the waiting offer seem to have come `by`
    // earlier, as if the user had let it wait that long; nothing without one.
    void age_waiting_offer(std::chrono::milliseconds by);

    // What protects the current link; PENDING without one.
    LinkSecurity link_security() const;
    // How long a link that offers the upgrade holds its writes for the peer's HELLO, and how
    // long its handshake may take; for the links made after the call.
    void set_link_waits(const LinkWaits &waits) { link_waits = waits; }

    // What this side makes of how the link settled (connection/link_policy.cpp).
    // With it on, a link that settles plain is ended at once and nothing from it is taken.
    void set_require_encrypted(bool require) { require_encrypted = require; }
    bool requires_encrypted() const { return require_encrypted; }
    // Whether the current link's files may be taken by trust (key or address) and its partial
    // files resumed; false on a plain link from a peer known to encrypt, and on a link whose
    // key changed. And why not, for a person; empty when nothing speaks against the link.
    bool link_trustworthy() const;
    QString link_doubt() const;

signals:
    // Once per link: ENCRYPTED before any packet inside TLS is handled, PLAIN once the link is
    // known not to upgrade.
    void link_secured(const LinkSecurity &security);

    // The link: made (`incoming` when the peer connected to us; `port` is where it listens),
    // lost, or a newcomer turned away.
    void link_up(const QString &ip, quint16 port, bool incoming);
    void link_lost(const QString &reason);
    void link_failed(const QString &description);
    void connection_refused(const QString &ip, const QString &peer);
    void server_failed(const QString &description);

    void peer_nickname_changed(const QString &nickname);
    void own_nickname_sent(const QString &nickname);
    void message_received(const QString &text);
    void message_undecodable();
    void message_sent(const QString &text);
    // A line for the chat log, told as "--- text ---".
    void notice(NoticeTone tone, const QString &text);

    void transfer_added(TransferId id, TransferDirection direction, const QString &filename,
                        quint64 filesize);
    // `status` empty: the row keeps its text.
    void transfer_progress(TransferId id, quint64 bytes_done, quint64 bytes_total,
                           const QString &status);
    void transfer_ended(TransferId id, bool success, const QString &message);
    // The transfer and its row are dropped; it never got a byte.
    void transfer_removed(TransferId id);
    // A resume: the first `offset` bytes were there already, the rest moves from now on.
    void transfer_resumed(TransferId id, quint64 offset);
    void transfer_tooltip(TransferId id, const QString &text);
    // A received file's place on disk, once made.
    void receiving_into(TransferId id, const QString &path, const QString &announced);
    // A send began; `mtime_ns` of the file as it was read.
    void send_begun(TransferId id, const QString &path, quint64 size,
                    std::optional<qint64> mtime_ns);
    // A send's end: after its transfer_ended and notices.
    void send_finished(TransferId id, bool success);

    // An offer waits for the user's answer, given back through answer_offer.
    void offer_waiting(TransferId id, const ReceiveOffer &offer);
    void offer_withdrawn(TransferId id);

    // Added for the command-line program, which waits for the peer's announcement before its
    // first send: the peer's HELLO, once per link, after the session has taken it.
    void hello_received(const QByteArrayList &extensions);

public:
    // Added for the command-line program: the SHA-256 of a verified transfer's file, once its
    // side knows it (a sender's as it went out, a receiver's once the digests matched). None
    // for a base transfer; a sender's failed transfer may hold its own digest.
    std::optional<QByteArray> transfer_digest(TransferId id) const
    {
        const auto found = transfers.find(id);
        if (found == transfers.end() || found->second.digest.isEmpty())
            return std::nullopt;
        return found->second.digest;
    }

    // Full speed (transfer/sending.cpp). With it on here and named in the peer's HELLO, a send
    // leaves out the fixed pauses, and once its FILE_END went the link takes the next file
    // while it waits for its verdict (send_released). Off by default; any other peer is paced.
    void set_full_speed(bool on) { full_speed = on; }
    bool full_speed_chosen() const { return full_speed; }
    // Whether sends on the current link go at full speed.
    bool sends_at_full_speed() const;
signals:
    // A send at full speed has sent all it sends; the link may take the next file now.
    void send_released(TransferId id);

private:
    bool full_speed = false;
    // Verified files of a sender at full speed that wait, their bytes all in, for one sync of
    // the download folder before their verdicts go and their rows say complete.
    struct HeldForSync {
        TransferId id = 0;
        quint32 wire_id = 0;
        quint64 link_generation = 0;
        QString name;
        QString path;
        FileIdentity identity;
        QByteArray digest;
    };
    std::deque<HeldForSync> held_for_sync;
    // The batch being synced on a thread of its own, so that no wait for the disk stops this
    // thread, and what the sync said per folder.
    std::deque<HeldForSync> syncing;
    std::shared_ptr<std::vector<int>> sync_results; // errno per file of the batch
    std::shared_ptr<QThread> sync_thread;
    // The context of the timed sync, armed by the first file held after a sync.
    QObject sync_context;
    bool sync_armed = false;
    void hold_for_sync(HeldForSync held);
    void start_sync();
    void finish_sync();
    // Before the link's end or the session's: every held file synced and ended here, bounded.
    void sync_held_files();
    void end_held(const std::deque<HeldForSync> &batch, const std::vector<int> &results);
    // At full speed a checkpoint's sync runs on a thread of its own too, one at a time; the
    // record moves on once it is done (transfer/resuming.cpp).
    std::shared_ptr<QThread> checkpoint_thread;
    bool checkpoint_behind();

private:
    // The link policy (connection/link_policy.cpp): taken once per link as it settles, before
    // any packet of the settled link is handled.
    void apply_link_policy(const LinkSecurity &security);
    void refuse_plain_link(const LinkSecurity &security);
    // A plain link can settle before its HELLO is handled: the key it claims is checked then.
    void doubt_plain_link();
    bool require_encrypted = false;
    quint64 settled_generation = 0; // the link the policy was last taken for
    struct Doubt {
        quint64 generation = 0;
        QString text;
    };
    std::optional<Doubt> doubt; // of the link it names; a later link has none until told
    QMetaObject::Connection link_policy_hook =
        connect(this, &Session::link_secured, this, &Session::apply_link_policy);
    QMetaObject::Connection plain_hello_hook =
        connect(this, &Session::hello_received, this, [this] {
            if (settled_generation == link_generation && link_trustworthy()
                && link_security().state == LinkSecurity::State::PLAIN)
                doubt_plain_link();
        });

    // Hands a packet of the current link to the handler of its type (connection/packet_routes.cpp):
    // a new packet type is one decoder and one line there. A type with no handler is dropped
    // without a word.
    void route(const Packet &packet);
    // `accepted`: the peer connected to this side, which is then the TLS server.
    void set_up_link(bool accepted);
    void tear_down_link();
    // The listener (or, offering none, the set-up) found what protects the link.
    void handle_link_settled(const LinkSettlement &settlement);

    // The receive side: the latest FILE_START's transfer, `incoming`, and what it does.
    QString sender_address() const;
    bool trusted(const PendingOffer &offer) const;
    void remember_sender(const PendingOffer &offer);
    void await_start(TransferId transfer_id);
    // The awaited start of an accepted offer did not come: in time, or before a new FILE_START
    // (`replaced`) took the receive state over.
    void start_not_seen(TransferId transfer_id, bool replaced);
    void drop_unstarted_file();
    // An accepted offer cancelled, by either side, before its sender's first byte.
    void unstarted_ended(TransferId transfer_id);
    // Ends the receive state without completing any row: later chunks and FILE_END are dropped.
    void end_receive();
    // A failure that ends the transfer being received: the row shows it, and the receive state
    // goes idle so that nothing that follows can reach the file or overwrite the row.
    void fail_receive(const QString &message);
    // True if the file being received started on the current link. A sender never carries a
    // file over to a new link, so a file packet on any other link is a stranger's.
    bool on_receiving_link(const char *packet) const;
    // Where the search for a free numbered name may go on once the first hundred are taken:
    // after the last one made this session under the same name, unless that one is gone.
    quint64 first_free_counter(const QString &name);
    // What a FILE_START does to the transfer before it: an announced file that got neither a
    // chunk nor its FILE_END counts against the link it came on, and its empty file, still
    // ours, goes. False once the link has had too many; the link is then ended.
    bool settle_previous_transfer();
    // Keeps a row that never got a byte among the idle ones; past their bound, the oldest goes.
    void keep_idle_row(TransferId transfer_id);
    // The trailer of a FILE_START, read only from a peer that announced extensions; a
    // malformed one makes a base transfer.
    std::optional<FileStartTrailer> trailer_of(const QByteArray &payload) const;
    // Tells a verifying sender what came of its file; a lost link tells it by itself.
    void send_verdict(quint32 wire_id, Verdict code, const QByteArray &digest);
    // A verified file that cannot be kept: the sender hears so instead of waiting for a verdict.
    void fail_kept(const QString &message);
    void send_extension(const QByteArray &payload, ExtensionPacketType type, const char *what);
    void save_store();
    FileTransferManager *resuming_sender(quint32 wire_id);
    // The sending worker of the current link that gave its FILE_START this id and `feature`.
    FileTransferManager *sender_for(quint32 wire_id, TransferFeature feature);
    bool resume_is_current(quint32 wire_id) const;

    // The read-back of a received file while it runs, or none.
    const WrittenFileCheck *read_back_of(TransferId transfer_id) const;
    // The size a running transfer announced, or `otherwise` once it has ended.
    quint64 size_while_running(TransferId transfer_id, quint64 otherwise) const;
    void answer_peer_identity(const Hello &hello);
    void add_transfer(TransferId transfer_id, TransferDirection direction, const QString &filename,
                      quint64 filesize);
    void update_transfer_progress(TransferId transfer_id, quint64 bytes_done, quint64 bytes_total,
                                  const QString &status = {});
    void complete_transfer(TransferId transfer_id, bool success, const QString &message = {});
    void cleanup_transfer_thread(TransferId transfer_id);
    void update_send_progress(TransferId transfer_id, quint64 bytes_sent, quint64 total);
    void send_complete(TransferId transfer_id);
    void send_error(TransferId transfer_id, const QString &error);
    void show_digest(TransferId transfer_id, const QByteArray &sha256);
    void show_digest_mismatch(TransferId transfer_id, const QByteArray &sent,
                              const QByteArray &received);
    // A row whose prefix is being checked for a resume, on either side.
    void show_verifying(TransferId transfer_id, quint64 done, quint64 total);
    // Toward a sender whose trailer takes FILE_REJECT, refuses the rest of the file being
    // received; false when that sender does not take one.
    bool reject_incoming(RejectReason reason);
    // The pacing and waits a send to the current peer starts with.
    SendTiming timing_for_send() const;
    // The trailer a send to the current peer carries; empty toward a base peer.
    std::optional<FileStartTrailer> trailer_for_send();
    // The part of a FILE_START after its row: the file is made and FILE_ACK goes out.
    void take_offered_file();
    // True when the offer now waits for the user.
    bool hold_offer();
    // The waiting offer goes without an answer; its row fails with `message` unless empty.
    void withdraw_offer(const QString &message);
    // Resume, receiver's side. offer_resume sends RESUME_OFFER in place of FILE_ACK when a
    // partial file matches the announcement.
    bool offer_resume();
    void resume_check_done();
    void settle_resume();
    // The resume check stops; with abandon_resume the transfer ends with it.
    void stop_resume_check();
    void abandon_resume();
    // A user's cancel during the resume check; false if no check runs for that row.
    bool cancel_resume_check(TransferId transfer_id);
    // Syncs the file being received and records how far it is; `last` when no more comes.
    void checkpoint_partial(bool last);
    void forget_partial();
    // With verify_written_file, the re-read of a received file after FILE_END: its verdict
    // waits for it; Cancel stops it.
    void start_written_check(TransferId transfer_id, const QString &name,
                             const QByteArray &sender_digest);
    void written_check_done(TransferId transfer_id);
    // A user's cancel during the re-read; false if none runs for that row.
    bool cancel_written_check(TransferId transfer_id);
    // A new file for the announced transfer, and FILE_ACK.
    void open_incoming_file();
    void send_file_ack();

    // Declared first so that it outlives every thread object the fields below let go of.
    ThreadKeeper threads;

    QString _local_nickname = QStringLiteral("Anonymous");
    QString download_directory;
    QString _peer_nickname = QStringLiteral("Peer");
    quint16 server_port = SERVER_PORT;
    DirectSocketPtr current_peer_socket;
    RetiringPtr<ServerListener> server_listener;
    RetiringPtr<SocketListener> listener_thread;
    std::shared_ptr<FileTransferManager> transfer_manager;
    // The latest FILE_START's transfer; none before the first.
    std::unique_ptr<IncomingTransfer> incoming;
    int empty_transfers_on_link = 0;
    // Received transfers that a later FILE_START left without a byte, oldest first.
    std::deque<TransferId> idle_rows;
    // Per download path, the counter after the last numbered name this session made there.
    std::map<QString, quint64> next_name_counters;
    // Every transfer that has a row, in either direction: what it announced, whether it still
    // runs, a send's worker until it is cleaned up, and a verified send's digest.
    struct Transfer {
        TransferDirection direction = TransferDirection::SEND;
        QString name;
        quint64 size = 0;
        bool running = true;
        std::shared_ptr<FileTransferManager> sender;
        QByteArray digest;
        // A received verified file's read-back from the disk, while it runs.
        std::optional<WrittenFileCheck> read_back;
    };
    std::map<TransferId, Transfer> transfers;
    TransferId next_transfer_id = 0;

    // Whether a FILE_START waits for the user's OK, and the peers whose files are taken
    // without asking.
    bool ask_before_receiving = false;
    // This installation's key, loaded once, and what the current link knows of the peer's.
    std::optional<IdentityKey> identity_key;
    std::optional<LinkIdentity> link_identity;
    std::unique_ptr<TrustStore> trust_store;

    // Waits that tests shorten; the defaults are the program's.
    SendTiming send_timing;
    std::chrono::milliseconds sender_start_wait = SENDER_START_WAIT;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;

    // The encrypted link: this installation's certificate, made at the first link that offers
    // the upgrade; what protects the current link; the waits of the upgrade.
    std::shared_ptr<const LinkCertificate> link_certificate;
    LinkSecurity link_security_state;
    LinkWaits link_waits;

    // Counts links made, so that reports of an earlier link's listener are told apart.
    quint64 link_generation = 0;
    // The context of the listener's queued packets.
    QObject link_inbox;

    // Extensions: what this side announces, the current link's peer's HELLO (none: base-only),
    // the numbers of this side's sends on the link, and the file being received.
    QByteArrayList own_extensions = SPOKEN_EXTENSIONS;
    std::optional<Hello> peer_hello;
    quint32 next_wire_transfer_id = 1;
    // Partial files that a resume can go on with.
    PartialStore partial_store;
    // Whether received verified files are read back from the disk, and how; tests make their
    // own checks.
    bool verify_written_file = false;
    WrittenCheckFactory make_written_check = [](const QString &path, quint64 length) {
        return std::make_unique<PrefixCheck>(path, length, PrefixReader::Cache::FROM_DISK);
    };
    ReceivedFileMaker make_received_file = [](const QString &folder, const QString &name,
                                              quint64 first) {
        return create_unique_file(folder, name, entry_exists, first);
    };

    // Folders (transfer/folder_sending.cpp, transfer/folder_receive.cpp): whole folders between
    // two copies of this program, one sent and one received at a time on a link.
public:
    // Starts a send of the folder at `path` on the current link, walked first; toward a peer
    // that does not take folders the row fails at once, saying why.
    SendStart send_folder(const QString &path);
    bool peer_takes_folders() const;
    // Whether a folder is being received, and whether its offer waits for the user.
    bool receiving_folder() const;
    bool folder_offer_waiting() const;
    void handle_folder_manifest(const FolderManifestPart &part);
    void handle_folder_offer(const FolderOffer &offer);
    void handle_folder_answer(const FolderAnswer &answer);
    void handle_folder_data(const FolderData &data);
    void handle_folder_file_end(const FolderFileEnd &end);
    void handle_folder_end(const FolderEnd &end);
    void handle_folder_summary(const FolderSummary &summary);
    void handle_folder_cancel(const FolderCancel &cancel);

private:
    bool folder_sending_on_current_link() const;
    // The hooks of answer_offer, cancel_transfer, the lost link and close(): false, or nothing
    // done, when `id` is no folder's.
    bool answer_folder_offer(TransferId id, OfferAnswer answer, bool always);
    bool cancel_folder(TransferId id);
    void folders_link_lost();
    void stop_folders();
    void folder_send_ended(TransferId id, const FolderSendEnd &end);
    void send_folder_packet(const QByteArray &payload, ExtensionPacketType type);
    // The offer refused before anything was made: a row that says why, the sender told.
    void refuse_folder(quint32 folder_id, const QString &name, FolderAnswerCode code,
                       const QString &why);
    void accept_folder();
    // The sender broke the manifest's promise: the folder ends, the sender is told.
    void folder_broken(const QString &why);
    // The folder packet belongs to the folder being received on this link.
    bool folder_packet_ok(quint32 folder_id, const char *packet) const;
    // Makes `entry` the file being written; false once the folder has ended.
    bool take_folder_entry(quint32 entry);
    void settle_folder_file(const QString &failure);
    void end_received_folder(bool success, const QString &message, const QString &tooltip);
    void folder_finished(quint32 folder_id, const FolderFinish &job);
    void report_folder_progress(bool force);

    // A folder cut short goes on from its last checkpoint (transfer/folder_resume.h).
    bool resume_folder();
    void checkpoint_folder(bool final);
    void forget_folder_resume();

    std::unique_ptr<FolderReceive> folder_in;
    // The thread that syncs a received folder's tree, while it runs.
    std::shared_ptr<QThread> folder_finisher;
    std::map<TransferId, std::shared_ptr<FolderSender>> folder_senders;
    quint32 next_folder_id = 1;
    std::unique_ptr<FolderResumeStore> folder_resumes;
    quint64 folder_checkpoint_bytes = FOLDER_CHECKPOINT_BYTES;

public:
    // How many bytes of a folder arrive between checkpoints (one sync of the tree each); tests
    // make it small.
    static constexpr quint64 FOLDER_CHECKPOINT_BYTES = quint64(64) << 20;
    void set_folder_checkpoint_bytes(quint64 bytes) { folder_checkpoint_bytes = bytes; }
};
