/*
 * Gives tests a flat view of a window and its session: building one binds references to the live
 * objects, so reads see later changes and writes reach the program. A few members are plain copies
 * taken at that moment, and two references fall back to shared empty objects when there is no
 * incoming transfer. The overloads at the end take a window by reference, raw pointer or
 * unique_ptr and build a new view on each call. Take a fresh view once a transfer has started or
 * ended instead of keeping an old one.
 */
#pragma once

#include <memory>

#include "app/quillmoor.h"

// Stand-ins for the latest received transfer's state while there is none.
inline std::unique_ptr<QFile> &no_file()
{
    // A reference member has to bind to something, so this one object lives until the process ends
    // and is shared between views. A value stored through it would still be there for the next
    // view.
    static std::unique_ptr<QFile> none;
    return none;
}
inline std::optional<PendingOffer> &no_offer()
{
    static std::optional<PendingOffer> none;
    return none;
}

// The one way in for tests: references to the window's private state, by its own names.
struct WindowAccess {
    // The window must have a session, and both must outlive the view's references into them. What
    // incoming_file and pending_offer refer to is settled here for good: a view built before an
    // offer arrives keeps the empty object afterwards.
    explicit WindowAccess(Quillmoor &w)
        : window(w)
        , threads(w._session->threads)
        , settings(w.settings)
        , local_nickname(w._session->_local_nickname)
        , download_directory(w._session->download_directory)
        , peer_nickname(w._session->_peer_nickname)
        , current_peer_socket(w._session->current_peer_socket)
        , server_listener(w._session->server_listener)
        , listener_thread(w._session->listener_thread)
        , transfer_manager(w._session->transfer_manager)
        , selected_file_path(w.selected_file_path)
        , receiving_file(w._session->incoming && w._session->incoming->receiving())
        , incoming_file(w._session->incoming ? w._session->incoming->file : no_file())
        , incoming_bytes_received(w._session->incoming ? w._session->incoming->bytes_received : 0)
        , transfer_rows(w.transfer_rows)
        , transfer_managers(senders_of(*w._session))
        , transfer_sizes(sizes_of(*w._session))
        , next_transfer_id(w._session->next_transfer_id)
        , ask_before_receiving(w._session->ask_before_receiving)
        , pending_offer(w._session->incoming ? w._session->incoming->offer : no_offer())
        , offer_prompt(w.offer_prompt)
        , trust_store(w._session->trust_store)
        , trusted_peers_dialog(w.trusted_peers_dialog)
        , send_timing(w._session->send_timing)
        , offer_lapse(w.offer_lapse)
        , connect_timeout(w._session->connect_timeout)
        , peer_hello(w._session->peer_hello)
        , transfer_rates(w.transfer_rates)
        , ask_action(w.ask_action)
        , trusted_peers_action(w.trusted_peers_action)
        , peer_ip_input(w.peer_ip_input)
        , peer_port_input(w.peer_port_input)
        , status_label(w.status_label)
        , nickname_input(w.nickname_input)
        , chat_display(w.chat_display)
        , chat_input(w.chat_input)
        , send_button(w.send_button)
        , file_path_input(w.file_path_input)
        , send_file_button(w.send_file_button)
        , transfer_table(w.transfer_table)
    {}

    // The running sends and the sizes of the running transfers, as copies.
    static std::map<TransferId, std::shared_ptr<FileTransferManager>> senders_of(const Session &s)
    {
        // Say transfer 0 has a sender but is not running, and transfer 1 runs without a sender:
        // this map holds only 0, while the one from sizes_of holds only 1.
        std::map<TransferId, std::shared_ptr<FileTransferManager>> senders;
        for (const auto &[id, transfer] : s.transfers)
            if (transfer.sender)
                senders[id] = transfer.sender;
        return senders;
    }
    static std::map<TransferId, quint64> sizes_of(const Session &s)
    {
        std::map<TransferId, quint64> sizes;
        for (const auto &[id, transfer] : s.transfers)
            if (transfer.running)
                sizes[id] = transfer.size;
        return sizes;
    }

    Quillmoor &window;
    ThreadKeeper &threads;
    QSettings &settings;
    QString &local_nickname;
    QString &download_directory;
    QString &peer_nickname;
    DirectSocketPtr &current_peer_socket;
    RetiringPtr<ServerListener> &server_listener;
    RetiringPtr<SocketListener> &listener_thread;
    std::shared_ptr<FileTransferManager> &transfer_manager;
    QString &selected_file_path;
    bool receiving_file;
    std::unique_ptr<QFile> &incoming_file;
    quint64 incoming_bytes_received;
    std::map<TransferId, int> &transfer_rows;
    // These copies share ownership, so a sender stays alive as long as the view does, even if the
    // session drops it.
    std::map<TransferId, std::shared_ptr<FileTransferManager>> transfer_managers;
    std::map<TransferId, quint64> transfer_sizes;
    TransferId &next_transfer_id;
    bool &ask_before_receiving;
    std::optional<PendingOffer> &pending_offer;
    QPointer<ReceivePrompt> &offer_prompt;
    std::unique_ptr<TrustStore> &trust_store;
    QPointer<TrustedPeersDialog> &trusted_peers_dialog;
    SendTiming &send_timing;
    std::chrono::milliseconds &offer_lapse;
    std::chrono::milliseconds &connect_timeout;
    std::optional<Hello> &peer_hello;
    std::unique_ptr<TransferRates> &transfer_rates;
    // Refers to the window's pointer itself, so an action assigned later is seen here too.
    QAction *&ask_action;
    QAction *&trusted_peers_action;
    QLineEdit *&peer_ip_input;
    QLineEdit *&peer_port_input;
    QLabel *&status_label;
    QLineEdit *&nickname_input;
    QTextEdit *&chat_display;
    QLineEdit *&chat_input;
    QPushButton *&send_button;
    QLineEdit *&file_path_input;
    QPushButton *&send_file_button;
    TransferTableView *&transfer_table;
};

inline WindowAccess inside(Quillmoor &window)
{
    return WindowAccess(window);
}
inline WindowAccess inside(const Quillmoor &window)
{
    // There is no read-only view, so constness is dropped and writes through the result still
    // change the window.
    return WindowAccess(const_cast<Quillmoor &>(window));
}
inline WindowAccess inside(Quillmoor *window)
{
    return WindowAccess(*window);
}
inline WindowAccess inside(const std::unique_ptr<Quillmoor> &window)
{
    return WindowAccess(*window);
}
