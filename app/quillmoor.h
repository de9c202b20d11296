#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QString>

#include "app/thread_keeper.h"
#include "connection/identity.h"
#include "net/direct_socket.h"
#include "net/file_identity.h"
#include "net/file_system.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/resume.h"
#include "transfer/verification.h"
#include "transfer/transfer_table_view.h"
#include "ui/chat_history.h"
#include "ui/receive_prompt.h"

class QAction;
class QCloseEvent;
class QLabel;
class QLineEdit;
class Notifier;
class PeerHistory;
class ReceivedRows;
class SendQueue;
class SentRows;
class TransferRates;
class QPushButton;
class QTabWidget;
class QTextEdit;
class ServerListener;
class SocketListener;
class TrustStore;
class TrustedPeersDialog;

using TransferId = qint64;

enum class OfferAnswer { ACCEPTED, DECLINED, LAPSED };

// A FILE_START held back until the user answers its prompt: no file and no FILE_ACK yet.
struct PendingOffer {
    TransferId transfer_id = 0;
    quint64 link_generation = 0;
    QString address;         // the sender's IPv4 address, for trust by address
    QByteArray verified_key; // the key the sender proved on this link; empty for none
    QPointer<ReceivePrompt> prompt;
    // When its FILE_START was handled: the sender's wait began no later.
    std::chrono::steady_clock::time_point arrived;
};

// An accepted offer whose sender has not yet sent a byte: its FILE_ACK may have come too late.
struct AwaitedStart {
    TransferId transfer_id = 0;
    bool resume = false; // answered with RESUME_OFFER in place of FILE_ACK
};

// The one controller: holds the settings, every widget, the peer link and every worker thread.
// Its operations are defined in the folder of their concern: app/ (construction and close),
// ui/ (layout, themes), connection/ (link and chat), transfer/ (the transfer table, sending,
// receiving and cancelling). Everything here runs on the GUI thread.
class Quillmoor : public QMainWindow
{
    Q_OBJECT

public:
    // The address that the route probe of get_local_ip connects to; no packet is sent to it.
    static constexpr const char *ROUTE_PROBE_ADDRESS = "8.8.8.8";
    static constexpr quint16 SERVER_PORT = 8000;
    static constexpr std::chrono::milliseconds CONNECT_TIMEOUT = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds COMPLETION_JOIN = std::chrono::milliseconds(5000);
    static constexpr std::chrono::milliseconds LOST_LINK_JOIN = std::chrono::milliseconds(1000);
    static constexpr std::chrono::milliseconds CLOSE_JOIN = std::chrono::milliseconds(2000);
    // FILE_STARTs on one link that may leave the transfer before them without a byte or a
    // FILE_END; a real sender never comes near it, a flood ends its link there.
    static constexpr int MAX_EMPTY_TRANSFERS = 32;
    // Rows of received transfers that never got a byte, over all links: a peer that links
    // again and again cannot grow the table past it, as the oldest of them give way. Rows of
    // real transfers stay.
    static constexpr int MAX_IDLE_ROWS = 1024;
    // After the FILE_ACK of an accepted offer, how long the sender may take to start. One that
    // got the FILE_ACK in its wait starts at once; one that had stopped waiting never does.
    static constexpr std::chrono::milliseconds SENDER_START_WAIT = std::chrono::seconds(30);

    Quillmoor();
    ~Quillmoor() override;

    // app/
    QString get_local_ip();

    // ui/
    void init_ui();
    void apply_theme();
    void toggle_theme();
    void set_ask_before_receiving(bool ask);
    void show_trusted_peers();
    ChatHistory chat_history() const;

    // connection/
    void start_server();
    void handle_incoming_connection(DirectSocketPtr sock);
    void connect_to_peer();
    void set_nickname();
    void handle_incoming_nickname(const QByteArray &nickname_bytes);
    void send_message();
    void handle_incoming_message(const QByteArray &message_bytes);
    void handle_connection_lost(const QString &error_msg);
    void handle_hello(const Hello &hello);
    // The peer's identity on the link (connection/peer_identity.cpp).
    void answer_peer_identity(const Hello &hello);
    void handle_identity_proof(const QByteArray &payload);

    // transfer/
    void browse_download_folder();
    void add_transfer_to_table(TransferId transfer_id, const QString &direction,
                               const QString &filename, quint64 filesize);
    void cancel_transfer(TransferId transfer_id);
    void update_transfer_progress(TransferId transfer_id, quint64 bytes_done, quint64 bytes_total,
                                  const std::optional<QString> &status = std::nullopt);
    void complete_transfer(TransferId transfer_id, bool success, const QString &message = {});
    void select_file();
    void send_file();
    void cleanup_transfer_thread(TransferId transfer_id);
    void update_send_progress(TransferId transfer_id, quint64 bytes_sent, quint64 total);
    void send_complete(TransferId transfer_id);
    void send_error(TransferId transfer_id, const QString &error);
    // `payload` is the whole FILE_START payload; empty, or without a trailer, for a base one.
    void handle_file_start(const QString &filename, quint64 filesize,
                           const QByteArray &payload = {});
    void handle_file_chunk(const QByteArray &chunk);
    void handle_file_end();
    void handle_file_cancel();
    void handle_file_ack();
    bool sending_on_current_link() const;
    // Extension packets (transfer/verifying.cpp).
    void handle_file_digest(const FileDigest &digest);
    void handle_file_verdict(const FileVerdict &verdict);
    void handle_file_reject(const FileReject &reject);
    void handle_verify_progress(const VerifyProgress &progress);
    void handle_resume_offer(const QByteArray &payload);
    void handle_resume_accept(const QByteArray &payload);
    void handle_resume_refuse(const QByteArray &payload);
    // Toward a sender whose trailer takes FILE_REJECT, refuses the rest of the file being
    // received; false when that sender does not take one.
    bool reject_incoming(RejectReason reason);
    // The trailer a send to the current peer carries; empty toward a base peer.
    std::optional<FileStartTrailer> trailer_for_send();
    // A verified transfer's digests shown on its row and in the chat.
    void show_digest(TransferId transfer_id, const QByteArray &sha256);
    void show_digest_mismatch(TransferId transfer_id, const QByteArray &sent,
                              const QByteArray &received);
    // The part of a FILE_START after its row: the file is made and FILE_ACK goes out.
    void take_offered_file(TransferId transfer_id);
    // Asking before receiving (transfer/asking.cpp): true when the offer now waits for the user.
    bool hold_offer(TransferId transfer_id);
    void answer_offer(TransferId transfer_id, OfferAnswer answer, bool always);
    // The waiting offer goes without an answer; its row fails with `message` unless empty.
    void withdraw_offer(const QString &message);
    // Resume, receiver's side (transfer/resuming.cpp). offer_resume sends RESUME_OFFER in
    // place of FILE_ACK when a partial file matches the announcement.
    bool offer_resume(TransferId transfer_id, const QString &filename, quint64 filesize);
    void resume_check_done();
    void settle_resume();
    void abandon_resume();
    // A user's cancel during the resume check; false if no check runs for that row.
    bool cancel_resume_check(TransferId transfer_id);
    // Syncs the file being received and records how far it is; `last` when no more comes.
    void checkpoint_partial(bool last);
    void forget_partial();
    // With verify_written_file, the re-read of a received file after FILE_END
    // (transfer/verifying.cpp): its verdict waits for it; Cancel stops it.
    void start_written_check(TransferId transfer_id, const QString &name,
                             const QByteArray &sender_digest);
    void written_check_done(TransferId transfer_id);
    // A user's cancel during the re-read; false if none runs for that row.
    bool cancel_written_check(TransferId transfer_id);
    // A new file for the announced transfer, and FILE_ACK (transfer/receiving.cpp).
    void open_incoming_file(TransferId transfer_id);
    void send_file_ack();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // Tests reach the state through tests/support/window_access.h, and only there.
    friend struct WindowAccess;

    // Parts of this window that live in files of their own, and follow its state.
    friend class ReceivedRows;
    friend class SendQueue;
    friend class SentRows;
    friend class TransferRates;

    // Link set-up and tear-down, the receive state and the rows' extras: only these and the
    // operations above change the state below.
    template <class... Args>
    static void relay(Quillmoor &window, SocketListener *listener,
                      void (SocketListener::*signal)(Args...), void (Quillmoor::*handler)(Args...),
                      quint64 generation);
    static void set_up_link(Quillmoor &window);
    static void tear_down_link(Quillmoor &window);
    static QString link_peer(const Quillmoor &window);
    static void show_refusal(Quillmoor &window, const QString &ip, const QString &peer);
    static QString sender_address(const Quillmoor &window);
    static bool trusted(const Quillmoor &window, const PendingOffer &offer);
    static void remember_sender(Quillmoor &window, const PendingOffer &offer);
    static void await_start(Quillmoor &window, TransferId transfer_id);
    // The awaited start of an accepted offer did not come: in time, or before a new FILE_START
    // (`replaced`) took the receive state over.
    static void start_not_seen(Quillmoor &window, TransferId transfer_id, bool replaced);
    static void drop_unstarted_file(Quillmoor &window);
    // An accepted offer cancelled, by either side, before its sender's first byte.
    static void unstarted_ended(Quillmoor &window, TransferId transfer_id);
    static void end_receive(Quillmoor &window);
    static void fail_receive(Quillmoor &window, const QString &message);
    static bool on_receiving_link(Quillmoor &window, const char *packet);
    static quint64 first_free_counter(Quillmoor &window, const QString &name);
    static bool settle_previous_transfer(Quillmoor &window);
    static void keep_idle_row(Quillmoor &window, TransferId transfer_id);
    static std::optional<FileStartTrailer> trailer_of(const Quillmoor &window,
                                                      const QByteArray &payload);
    static void send_verdict(Quillmoor &window, quint32 wire_id, Verdict code,
                             const QByteArray &digest);
    static void fail_kept(Quillmoor &window, const QString &message);
    static void send_extension(Quillmoor &window, const QByteArray &payload,
                               ExtensionPacketType type, const char *what);
    static void save_store(Quillmoor &window);
    static FileTransferManager *resuming_sender(Quillmoor &window, quint32 wire_id);
    static bool resume_is_current(const Quillmoor &window, quint32 wire_id);
    static FileTransferManager *sender_for(Quillmoor &window, quint32 wire_id,
                                           TransferFeature feature);
    static void set_row_tooltip(Quillmoor &window, TransferId transfer_id, const QString &tip);
    static QString row_name(Quillmoor &window, TransferId transfer_id);
    // A row whose prefix is being checked for a resume, on either side.
    void show_verifying(TransferId transfer_id, quint64 done, quint64 total);

    // Declared first so that it outlives every thread object the fields below let go of.
    ThreadKeeper threads;

    // Window state, in the order the constructor sets it.
    QSettings settings;
    bool is_dark_mode = true;
    QString local_nickname;
    QString download_directory;
    QString peer_nickname;
    QString local_ip;
    quint16 server_port = SERVER_PORT;
    DirectSocketPtr current_peer_socket;
    RetiringPtr<ServerListener> server_listener;
    RetiringPtr<SocketListener> listener_thread;
    std::shared_ptr<FileTransferManager> transfer_manager;
    QString selected_file_path;
    bool receiving_file = false;
    std::unique_ptr<QFile> incoming_file;
    WriteBehind incoming_write_behind;
    QString incoming_filename;
    quint64 incoming_filesize = 0;
    quint64 incoming_bytes_received = 0;
    // The link the latest FILE_START came on and the file made for it: packets of another
    // link never reach that file, and its FILE_END checks that the path still names it.
    quint64 incoming_link_generation = 0;
    QString incoming_path;
    std::optional<FileIdentity> incoming_identity;
    bool incoming_data_seen = false;
    int empty_transfers_on_link = 0;
    // Rows of received transfers that a later FILE_START left without a byte, oldest first.
    std::deque<TransferId> idle_rows;
    // Per download path, the counter after the last numbered name this session made there.
    std::map<QString, quint64> next_name_counters;
    std::map<TransferId, int> transfer_rows;
    std::map<TransferId, std::shared_ptr<FileTransferManager>> transfer_managers;
    std::map<TransferId, quint64> transfer_sizes;
    TransferId next_transfer_id = 0;
    std::optional<TransferId> current_transfer_id;

    // Whether a FILE_START waits for the user's OK, the offer that waits, and the peers whose
    // files are taken without asking.
    bool ask_before_receiving = false;
    // This installation's key, loaded once, and what the current link knows of the peer's.
    std::optional<IdentityKey> identity_key;
    std::optional<LinkIdentity> link_identity;
    std::optional<PendingOffer> pending_offer;
    std::optional<AwaitedStart> awaited_start;
    std::unique_ptr<TrustStore> trust_store;
    QPointer<TrustedPeersDialog> trusted_peers_dialog;

    // Waits that tests shorten; the defaults are the program's.
    SendTiming send_timing;
    std::chrono::milliseconds offer_lapse = ReceivePrompt::LAPSE_AFTER;
    std::chrono::milliseconds sender_start_wait = SENDER_START_WAIT;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;

    // Counts links made, so that reports of an earlier link's listener are told apart.
    quint64 link_generation = 0;
    // The context of the listener's queued packets: not the window, whose menu bar filters
    // every event the window gets, a cost on each chunk.
    QObject link_inbox;

    // Extensions: what this side announces, the current link's peer's HELLO (none: base-only),
    // the numbers of this side's sends on the link, and the file being received.
    QByteArrayList own_extensions = SPOKEN_EXTENSIONS;
    std::optional<Hello> peer_hello;
    quint32 next_wire_transfer_id = 1;
    IncomingExtensions incoming_extensions;
    std::map<TransferId, QByteArray> transfer_digests;
    // Partial files that a resume can go on with; the resume check before FILE_ACK; the
    // record the checkpoints of the file being received update.
    PartialStore partial_store{PartialStore::default_path()};
    std::optional<IncomingResume> incoming_resume;
    std::optional<PartialRecord> incoming_record;
    quint64 next_checkpoint = 0;
    // Whether received verified files are read back from the disk, and the re-reads that run;
    // tests make their own checks.
    bool verify_written_file = false;
    std::map<TransferId, WrittenFileCheck> written_checks;
    std::function<std::unique_ptr<PrefixCheck>(const QString &path, quint64 length)>
        make_written_check = [](const QString &path, quint64 length) {
            return std::make_unique<PrefixCheck>(path, length, PrefixReader::Cache::FROM_DISK);
        };
    // When each address was last shown as refused, so that a flood of attempts shows once.
    std::map<QString, std::chrono::steady_clock::time_point> refusals_shown;

    // Signs of arrivals while the window is in the background, and the peers that linked.
    std::unique_ptr<Notifier> notifier;
    std::unique_ptr<PeerHistory> peer_history;

    // The speed of each transfer, the files waiting to be sent, and the received and sent
    // files' rows.
    std::unique_ptr<TransferRates> transfer_rates;
    std::unique_ptr<SendQueue> send_queue;
    std::unique_ptr<ReceivedRows> received_rows;
    std::unique_ptr<SentRows> sent_rows;

    // Widgets, created by init_ui and owned by the window through Qt's object tree.
    QAction *theme_action = nullptr;
    QAction *ask_action = nullptr;
    QAction *trusted_peers_action = nullptr;
    QLabel *local_ip_label = nullptr;
    QLineEdit *peer_ip_input = nullptr;
    QLineEdit *peer_port_input = nullptr;
    QPushButton *connect_button = nullptr;
    QLabel *status_label = nullptr;
    QTabWidget *tabs = nullptr;
    QLineEdit *nickname_input = nullptr;
    QPushButton *nickname_button = nullptr;
    QTextEdit *chat_display = nullptr;
    QLineEdit *chat_input = nullptr;
    QPushButton *send_button = nullptr;
    QLineEdit *download_path_input = nullptr;
    QLineEdit *file_path_input = nullptr;
    QPushButton *send_file_button = nullptr;
    TransferTableView *transfer_table = nullptr;
};
