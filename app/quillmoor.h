#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QString>

#include "connection/session.h"
#include "discovery/peer_directory.h"
#include "ui/transfer_table_view.h"
#include "ui/chat_history.h"
#include "ui/receive_prompt.h"

class QAction;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QMenu;
class Notifier;
class PeerHistory;
class ReceivedRows;
class SendQueue;
class SentRows;
class TransferRates;
class QPushButton;
class QTabWidget;
class QTextEdit;
class TrustedPeersDialog;
class LinkStatus;
class LocalDiscovery;
class PeersMenu;

// The window: holds the settings and every widget, drives the session and shows what it tells.
// Everything here runs on the GUI thread.
class Quillmoor : public QMainWindow
{
    Q_OBJECT

public:
    // The address that the route probe of get_local_ip connects to; no packet is sent to it.
    static constexpr const char *ROUTE_PROBE_ADDRESS = "8.8.8.8";
    static constexpr quint16 SERVER_PORT = Session::SERVER_PORT;

    Quillmoor();
    ~Quillmoor() override;

    Session &session() { return *_session; }
    const Session &session() const { return *_session; }

    // app/
    QString get_local_ip();

    // ui/
    void init_ui();
    void apply_theme();
    void toggle_theme();
    void set_ask_before_receiving(bool ask);
    void show_trusted_peers();
    // Ends every link that does not upgrade to encryption; kept in the settings.
    void set_require_encrypted(bool require);
    ChatHistory chat_history() const;

    // What the user asks for.
    void start_server();
    void handle_incoming_connection(DirectSocketPtr sock);
    void connect_to_peer();
    void set_nickname();
    void send_message();
    void browse_download_folder();
    void select_file();
    // Folders: "Send Folder..." picks one, which 🚀 Send File then sends whole.
    void select_folder();
    void send_file();
    void cancel_transfer(TransferId transfer_id);
    bool sending_on_current_link() const;
    // Hides the rows that have ended, or shows them all again; kept in the settings.
    void set_hide_finished_rows(bool hide);

    // The transfer table.
    void add_transfer_to_table(TransferId transfer_id, const QString &direction,
                               const QString &filename, quint64 filesize);
    void update_transfer_progress(TransferId transfer_id, quint64 bytes_done, quint64 bytes_total,
                                  const std::optional<QString> &status = std::nullopt);
    void complete_transfer(TransferId transfer_id, bool success, const QString &message = {});

    // What tests and observers may ask, and the waits they may shorten.
    // The table of transfers, the row that shows a transfer, and the transfer a row shows.
    TransferTableView *table() const { return transfer_table; }
    std::optional<int> row_of(TransferId transfer_id) const;
    std::optional<TransferId> id_at(int row) const;
    // The file 🚀 Send File sends. choose_file does what picking one file in the dialog does;
    // offer_file only makes it the chosen one and shows it, as the send queue does.
    void choose_file(const QString &path);
    void offer_file(const QString &path);
    const QString &chosen_file() const { return selected_file_path; }
    // The folder received files go to, as picking it in the dialog sets it.
    void choose_download_folder(const QString &folder);
    bool dark_mode() const { return is_dark_mode; }
    // How long a prompt for an offered file waits for an answer; tests shorten it.
    void set_offer_lapse(std::chrono::milliseconds lapse) { offer_lapse = lapse; }
    // The prompt for the offer now waiting, if any.
    ReceivePrompt *open_offer_prompt() const { return offer_prompt; }
    // The window's parts that live in files of their own.
    SendQueue &files_to_send() const { return *send_queue; }
    SentRows &sent_files() const { return *sent_rows; }
    ReceivedRows &received_files() const { return *received_rows; }
    TransferRates &rates() const { return *transfer_rates; }
    PeerHistory &peers_linked() const { return *peer_history; }
    // How many ended rows are out of sight now, and the table's menu for a point of it.
    int hidden_row_count() const { return hidden_rows; }
    std::unique_ptr<QMenu> table_menu_at(const QPoint &at);
    // What protects the link, in the status bar, and its code dialog; the open Trusted Peers.
    LinkStatus &link_status_view() const { return *link_status; }
    TrustedPeersDialog *open_trusted_peers() const;
    // Peers on this network: what is announced and found, and the menu that shows it.
    LocalDiscovery &local_discovery() const { return *discovery; }
    PeersMenu &peers_menu() const { return *found_peers_menu; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void show_session();
    void show_notice(NoticeTone tone, const QString &text);
    void show_refusal(const QString &ip, const QString &peer);
    void show_link_up(const QString &ip, quint16 port, bool incoming);
    void show_link_lost(const QString &reason);
    void show_offer(TransferId transfer_id, const ReceiveOffer &offer);
    void show_cancelled(TransferId transfer_id);
    void remove_row(TransferId transfer_id);
    void set_row_tooltip(TransferId transfer_id, const QString &tip);
    void update_send_button();
    void hide_if_finished(int row);
    void show_hidden_count();

    // Window state, in the order the constructor sets it.
    QSettings settings;
    bool is_dark_mode = true;
    QString local_ip;
    std::unique_ptr<Session> _session;
    QString selected_file_path;
    std::map<TransferId, int> transfer_rows;
    QPointer<ReceivePrompt> offer_prompt;
    QPointer<TrustedPeersDialog> trusted_peers_dialog;
    // How long a prompt waits for an answer; tests shorten it.
    std::chrono::milliseconds offer_lapse = ReceivePrompt::LAPSE_AFTER;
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
    QAction *send_file_action = nullptr;
    QAction *send_folder_action = nullptr;
    QAction *theme_action = nullptr;
    QAction *ask_action = nullptr;
    QAction *trusted_peers_action = nullptr;
    QAction *hide_finished_action = nullptr;
    // The link's encryption: the setting that requires it, and what the status bar shows.
    QAction *require_encrypted_action = nullptr;
    LinkStatus *link_status = nullptr;
    QLabel *hidden_rows_label = nullptr;
    int hidden_rows = 0;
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

    // Peers on this network (app/window_discovery.cpp): announced on the system bus once the
    // server listens; choosing one fills Peer IP and Port and connects.
    void start_discovery(const QByteArray &own_public_key);
    void connect_to_found_peer(const FoundPeer &peer);
    std::unique_ptr<LocalDiscovery> discovery;
    PeersMenu *found_peers_menu = nullptr;
};
