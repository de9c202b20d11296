#include "app/quillmoor.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "connection/peer_history.h"
#include "net/connect.h"
#include "net/diagnostics.h"
#include "net/server_listener.h"
#include "net/socket_error.h"
#include "net/socket_listener.h"
#include "transfer/send_queue.h"

namespace {

// The port as typed: a whole decimal number, shown without leading zeros. Its range is
// checked only once the attempt has begun, so any number of digits is taken here.
struct PortText {
    QString shown;
    std::optional<quint16> port; // empty when outside 0 to 65535
};

std::optional<PortText> parse_port(const QString &text)
{
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-'))
        negative = text[at++] == u'-';
    if (at == text.size())
        return std::nullopt;
    for (qsizetype i = at; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    while (at < text.size() - 1 && text[at] == u'0')
        ++at;
    const QString digits = text.mid(at);
    PortText parsed;
    const bool zero = digits == u"0";
    parsed.shown = (negative && !zero) ? u'-' + digits : digits;
    if ((!negative || zero) && digits.size() <= 5 && digits.toUInt() <= 65535)
        parsed.port = quint16(digits.toUInt());
    return parsed;
}

// Forwards one listener signal to its handler, unless a later link has been made since: an
// earlier link's listener can then neither feed nor tear down the current one. Each packet
// gives its room in the listener's budget back once handled, also when it was stale.
} // namespace

template <class... Args>
void Quillmoor::relay(Quillmoor &window, SocketListener *listener,
                      void (SocketListener::*signal)(Args...), void (Quillmoor::*handler)(Args...),
                      quint64 generation)
{
    QObject::connect(
        listener, signal, &window.link_inbox,
        [&window, handler, generation, budget = listener->chunk_budget()](Args... args) {
            if (window.link_generation == generation)
                (window.*handler)(args...);
            budget->release(held_bytes(args...));
            (budget->give_back(args), ...);
        },
        Qt::QueuedConnection);
}

void Quillmoor::set_up_link(Quillmoor &window)
{
    const quint64 generation = ++window.link_generation;
    window.peer_hello.reset();
    window.next_wire_transfer_id = 1;
    // Right after the NICKNAME and before any FILE_START: a base peer drops it unread.
    Hello hello;
    hello.extensions = window.own_extensions;
    hello.software = QStringLiteral("Quillmoor " QUILLMOOR_VERSION);
    window.link_identity.reset();
    if (window.identity_key && !window.own_extensions.isEmpty()) {
        window.link_identity.emplace(*window.identity_key);
        window.link_identity->announce(hello);
    }
    try {
        window.current_peer_socket->post_data(window.local_nickname.toUtf8(),
                                              DataPacketType::NICKNAME);
        window.current_peer_socket->post_data(encode_hello(hello),
                                              wire_type(ExtensionPacketType::HELLO));
    } catch (const Failure &) {
        // A peer that went at once: the failed send has ended the link, and the listener
        // started below reports the loss, so the link is never left up without one.
    }
    window.send_button->setEnabled(true);
    // A send of an earlier link cannot reach this one and so does not keep the button off.
    window.send_file_button->setEnabled(!window.selected_file_path.isEmpty()
                                        && !window.sending_on_current_link());

    window.listener_thread = window.threads.unique(new SocketListener(window.current_peer_socket));
    SocketListener *listener = window.listener_thread.get();
    relay(window, listener, &SocketListener::new_message, &Quillmoor::handle_incoming_message,
          generation);
    relay(window, listener, &SocketListener::peer_nickname_received,
          &Quillmoor::handle_incoming_nickname, generation);
    relay(window, listener, &SocketListener::file_start_received, &Quillmoor::handle_file_start,
          generation);
    relay(window, listener, &SocketListener::file_chunk_received, &Quillmoor::handle_file_chunk,
          generation);
    relay(window, listener, &SocketListener::file_end_received, &Quillmoor::handle_file_end,
          generation);
    relay(window, listener, &SocketListener::file_cancel_received, &Quillmoor::handle_file_cancel,
          generation);
    relay(window, listener, &SocketListener::file_ack_received, &Quillmoor::handle_file_ack,
          generation);
    relay(window, listener, &SocketListener::hello_received, &Quillmoor::handle_hello, generation);
    relay(window, listener, &SocketListener::file_digest_received, &Quillmoor::handle_file_digest,
          generation);
    relay(window, listener, &SocketListener::file_verdict_received, &Quillmoor::handle_file_verdict,
          generation);
    relay(window, listener, &SocketListener::file_reject_received, &Quillmoor::handle_file_reject,
          generation);
    relay(window, listener, &SocketListener::verify_progress_received,
          &Quillmoor::handle_verify_progress, generation);
    relay(window, listener, &SocketListener::identity_proof_received,
          &Quillmoor::handle_identity_proof, generation);
    relay(window, listener, &SocketListener::resume_offer_received, &Quillmoor::handle_resume_offer,
          generation);
    relay(window, listener, &SocketListener::resume_accept_received,
          &Quillmoor::handle_resume_accept, generation);
    relay(window, listener, &SocketListener::resume_refuse_received,
          &Quillmoor::handle_resume_refuse, generation);
    // The loss is not counted in the budget: it comes once, after the last packet.
    QObject::connect(
        listener, &SocketListener::connection_lost, &window.link_inbox,
        [&window, generation](const QString &reason) {
            if (window.link_generation == generation)
                window.handle_connection_lost(reason);
        },
        Qt::QueuedConnection);
    listener->start();
}

namespace {

// Closes the link's socket and stops its listener; a listener still inside a receive is
// handed to the keeper, which deletes it once its thread has ended.
} // namespace

void Quillmoor::tear_down_link(Quillmoor &window)
{
    if (window.current_peer_socket) {
        window.current_peer_socket->close();
        window.current_peer_socket.reset();
    }
    if (window.listener_thread) {
        window.listener_thread->stop();
        window.listener_thread->wait(Quillmoor::LOST_LINK_JOIN.count());
        window.listener_thread.reset();
    }
}

namespace {

// Who the standing link is with, as far as the socket can tell.
} // namespace

QString Quillmoor::link_peer(const Quillmoor &window)
{
    const std::optional<PeerAddress> address = window.current_peer_socket->peer_address();
    return address ? address->ip + u':' + QString::number(address->port)
                   : QStringLiteral("the peer");
}

namespace {

// A refused newcomer is shown in the chat log, so that the user can connect out to it. A
// stranger's flood of attempts shows once a minute per address, never a line per attempt.
constexpr auto REFUSAL_REPEAT = std::chrono::minutes(1);

} // namespace

void Quillmoor::show_refusal(Quillmoor &window, const QString &ip, const QString &peer)
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(window.refusals_shown,
                  [now](const auto &entry) { return now - entry.second >= REFUSAL_REPEAT; });
    if (!window.refusals_shown.emplace(ip, now).second)
        return;
    window.chat_history().append(QStringLiteral("<span style='color: orange;'>--- Refused "
                                                "connection from %1: already linked to a peer "
                                                "---</span><br>")
                                     .arg(escape_html(peer)));
}

void Quillmoor::start_server()
{
    try {
        server_listener = threads.unique(new ServerListener(server_port));
        connect(server_listener.get(), &ServerListener::new_connection, this,
                &Quillmoor::handle_incoming_connection, Qt::QueuedConnection);
        // Without it the status would go on saying that this window waits for a connection.
        connect(
            server_listener.get(), &ServerListener::listen_failed, this,
            [this](const QString &description) {
                if (!current_peer_socket)
                    status_label->setText(
                        QStringLiteral("Status: ❌ Server error: %1 (not listening; you can "
                                       "still connect out)")
                            .arg(description));
            },
            Qt::QueuedConnection);
        server_listener->start();
    } catch (const std::exception &error) {
        status_label->setText(QStringLiteral("Status: ❌ Server error: ") + describe(error));
    }
}

void Quillmoor::handle_incoming_connection(DirectSocketPtr sock)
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
        show_refusal(*this, address ? address->ip : QString(), peer);
        return;
    }
    try {
        current_peer_socket = std::move(sock);
        if (address)
            print_line(QStringLiteral("📥 Accepted connection from ") + peer);
        status_label->setText(QStringLiteral("Status: 🟢 Peer connected"));
        set_up_link(*this);
        // The peer came from a passing port; it listens, as every instance does, on ours.
        if (address)
            peer_history->record(address->ip, SERVER_PORT);
    } catch (const std::exception &error) {
        status_label->setText(QStringLiteral("Status: ❌ Connection error: ") + describe(error));
    }
}

void Quillmoor::connect_to_peer()
{
    const QString peer_ip = peer_ip_input->text().trimmed();
    const QString port_text = peer_port_input->text().trimmed();
    if (peer_ip.isEmpty() || port_text.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Error"),
                             QStringLiteral("Enter peer IP and port"));
        return;
    }

    try {
        const std::optional<PortText> port = parse_port(port_text);
        if (!port)
            throw Failure(QStringLiteral("Port \"%1\" is not a whole number").arg(port_text));
        const QString target = peer_ip + u':' + port->shown;
        status_label->setText(QStringLiteral("Status: Connecting to ") + target
                              + QStringLiteral("..."));
        // The connect below holds the GUI thread; paint the text now so it is seen meanwhile.
        status_label->repaint();
        if (!port->port)
            throw Failure(QStringLiteral("Port %1 is outside 0 to 65535").arg(port->shown));

        auto sock =
            std::make_shared<DirectSocket>(connect_ipv4(peer_ip, *port->port, connect_timeout));

        if (current_peer_socket && listener_thread) {
            print_line(QStringLiteral("⚠ Replacing the current peer link with ") + target);
            tear_down_link(*this);
            withdraw_offer(QStringLiteral("Connection replaced"));
        }
        current_peer_socket = std::move(sock);
        status_label->setText(QStringLiteral("Status: 🟢 Connected to ") + target);
        set_up_link(*this);
        peer_history->record(peer_ip, *port->port);
    } catch (const std::exception &error) {
        QString text = QStringLiteral("Status: ❌ Connection failed: ") + describe(error);
        // The standing link is untouched by the failed attempt and still carries the chat.
        if (current_peer_socket && listener_thread)
            text += QStringLiteral(" · 🟢 still linked to ") + link_peer(*this);
        status_label->setText(text);
    }
}

void Quillmoor::handle_hello(const Hello &hello)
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
}

void Quillmoor::handle_connection_lost(const QString &error_msg)
{
    print_line(QStringLiteral("⚠️ Connection lost handler called: ") + error_msg);
    // The file being received keeps what came; a resume check for this link is over.
    checkpoint_partial(true);
    if (incoming_resume) {
        const TransferId resumed = incoming_resume->transfer_id;
        abandon_resume();
        complete_transfer(resumed, false, QStringLiteral("Connection lost"));
    }
    status_label->setText(QStringLiteral("Status: ⚠️ ") + error_msg);
    chat_history().append(QStringLiteral("<span style='color: red;'>--- ") + escape_html(error_msg)
                          + QStringLiteral(" ---</span><br>"));
    send_button->setEnabled(false);
    send_file_button->setEnabled(false);
    send_queue->link_lost();
    tear_down_link(*this);
    withdraw_offer(QStringLiteral("Connection lost"));
}
