/*
 * Carries the nicknames and chat lines of both sides over the current peer link and into the chat
 * history. Outgoing text is posted to the socket first and shown only if posting did not throw.
 * Incoming bytes must pass strict UTF-8 decoding before anything is stored or shown, and peer text
 * is escaped because the history takes HTML. The nickname methods store the names that the message
 * methods later put before each line.
 */
#include "app/quillmoor.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/constants.h"
#include "connection/peer_history.h"
#include "net/packet.h"
#include "net/socket_error.h"
#include "ui/notifier.h"

namespace {

constexpr qsizetype MAX_NICKNAME_CODE_POINTS = 50;

// The escaped label of the peer's chat lines, worked out once per nickname instead of once per
// line. Keyed by the nickname's own buffer, which the cached copy keeps from being reused.
const QString &peer_label(const QString &nickname)
{
    static QString source;
    static QString label;
    // Equal pointers mean equal text because QString is implicitly shared: changing the caller's
    // string detaches it from source and gives it a new buffer.
    if (source.constData() != nickname.constData() || source.size() != nickname.size()) {
        source = nickname;
        label = escape_html(shown_peer_text(nickname, SHOWN_NICKNAME_WEIGHT));
    }
    // The reference is to the static cache, so a call with another nickname changes the text
    // behind it.
    return label;
}

} // namespace

void Quillmoor::set_nickname()
{
    const QString nickname = nickname_input->text().trimmed();
    // Counted in code points, so a character outside the BMP counts once.
    if (nickname.isEmpty() || nickname.toUcs4().size() > MAX_NICKNAME_CODE_POINTS)
        return;
    // Stored before the link check, because set_up_link posts local_nickname on every new link.
    local_nickname = nickname;
    settings.setValue(LOCAL_NICKNAME_KEY, nickname);
    if (!current_peer_socket)
        return;
    try {
        current_peer_socket->post_data(nickname.toUtf8(), DataPacketType::NICKNAME);
        chat_history().append(QStringLiteral("<span style='color: orange;'>--- Your nickname: ")
                              + escape_html(nickname) + QStringLiteral(" ---</span><br>"));
    } catch (const std::exception &) {
        // The nickname is in use and saved; the peer learns it with the next link.
    }
}

void Quillmoor::handle_incoming_nickname(const QByteArray &nickname_bytes)
{
    // An undecodable or blank name is dropped without a trace, and the former peer_nickname stays
    // in use.
    const std::optional<QString> decoded = decode_utf8_strict(nickname_bytes);
    if (!decoded)
        return;
    const QString name = decoded->trimmed();
    if (name.isEmpty())
        return;
    peer_nickname = name;
    peer_history->set_nickname(name);
    chat_history().append(QStringLiteral("<span style='color: orange;'>--- Peer: ")
                          + peer_label(peer_nickname) + QStringLiteral(" ---</span><br>"));
}

void Quillmoor::send_message()
{
    // The button stands for the link: set_up_link enables it and handle_connection_lost disables
    // it.
    if (!send_button->isEnabled())
        return;
    const QString message = chat_input->text();
    // Trimming only tests for blank input; the message goes out with its outer spaces intact.
    if (message.trimmed().isEmpty())
        return;
    try {
        if (!current_peer_socket)
            throw Failure(QStringLiteral("Not connected to a peer"));
        current_peer_socket->post_data(message.toUtf8(), DataPacketType::CHAT);
        chat_history().append(QStringLiteral("<span style='color: #4CAF50;'>")
                              + escape_html(local_nickname) + QStringLiteral(": ")
                              + escape_html(message) + QStringLiteral("</span>"));
        // Reached only after a successful post, so a message that failed to send stays in the
        // field for another try.
        chat_input->clear();
    } catch (const std::exception &error) {
        status_label->setText(QStringLiteral("Status: ❌ Send error: ") + describe(error));
    }
}

void Quillmoor::handle_incoming_message(const QByteArray &message_bytes)
{
    const std::optional<QString> text = decode_utf8_strict(message_bytes);
    if (!text) {
        chat_history().append(
            QStringLiteral("<span style='color: red;'>--- Message decode error ---</span><br>"));
        return;
    }
    chat_history().append(QStringLiteral("<span style='color: #2196F3;'>")
                          + peer_label(peer_nickname) + QStringLiteral(": ")
                          + escape_html(shown_peer_text(*text, SHOWN_MESSAGE_WEIGHT))
                          + QStringLiteral("</span>"));
    notifier->message_arrived(peer_nickname, *text);
}
