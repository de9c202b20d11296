/*
 * Turns what the user does in the window into calls on the session, and shows the outcome in the
 * status line, a dialog or a field. Connecting and sending a message report failure by exception,
 * which is caught here and put in the status line; starting a file reports it in a returned value
 * instead. Choosing a file or folder to send only stores the path and sets the button; send_file()
 * later acts on the stored path and tells the send queue how it went. Settings are applied to the
 * session first and then saved.
 */
#include "app/quillmoor.h"

#include <QFileDialog>
#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/constants.h"
#include "app/format.h"
#include "discovery/local_discovery.h"
#include "ui/peer_history.h"
#include "connection/trust_store.h"
#include "net/socket_error.h"
#include "ui/send_queue.h"
#include "ui/trusted_peers_dialog.h"

namespace {

// The port as typed: a whole decimal number, shown without leading zeros. Its range is
// checked only once the attempt has begun, so any number of digits is taken here.
struct PortText {
    // Keeps the minus of a negative number: "-007" is shown as "-7" and has no port.
    QString shown;
    std::optional<quint16> port; // empty when outside 0 to 65535
};

// Takes one optional sign and then digits, and returns nothing for other text. "+0080" gives "80"
// and port 80, "-0" gives "0" and port 0, and "70000" gives its text with an empty port.
std::optional<PortText> parse_port(const QString &text)
{
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-'))
        negative = text[at++] == u'-';
    if (at == text.size())
        return std::nullopt;
    for (qsizetype i = at; i < text.size(); ++i) {
        // Compared with the ASCII digits alone, since QChar::isDigit() would also accept digits of
        // other scripts.
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    // Stops at the last character, so "000" leaves "0" and not an empty string.
    while (at < text.size() - 1 && text[at] == u'0')
        ++at;
    const QString digits = text.mid(at);
    PortText parsed;
    const bool zero = digits == u"0";
    parsed.shown = (negative && !zero) ? u'-' + digits : digits;
    // The length is tested before the conversion: five digits make at most 99999, which fits
    // toUInt(), while a longer number never gets there.
    if ((!negative || zero) && digits.size() <= 5 && digits.toUInt() <= 65535)
        parsed.port = quint16(digits.toUInt());
    return parsed;
}

// What the file field shows for a chosen file.
QString chosen_file_text(const QString &path)
{
    if (QFileInfo(path).isDir())
        return QStringLiteral("%1/ (folder)").arg(QFileInfo(path).fileName());
    QString size_str;
    try {
        size_str = format_file_size(file_size_of(path));
    } catch (const Failure &error) {
        // Gone or unreadable since the dialog listed it: say why; a send then reports it too.
        size_str = error.description();
    }
    return QStringLiteral("%1 (%2)").arg(QFileInfo(path).fileName(), size_str);
}

} // namespace

void Quillmoor::start_server()
{
    QString error;
    if (!_session->start_server(SERVER_PORT, &error))
        status_label->setText(QStringLiteral("Status: ❌ Server error: ") + error);
}

void Quillmoor::handle_incoming_connection(DirectSocketPtr sock)
{
    _session->handle_incoming_connection(std::move(sock));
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
        _session->connect_to_peer(peer_ip, *port->port);
        // Reached only if the connect did not throw, so a failed attempt is not recorded in the
        // history.
        status_label->setText(QStringLiteral("Status: 🟢 Connected to ") + target);
        peer_history->record(peer_ip, *port->port);
    } catch (const std::exception &error) {
        QString text = QStringLiteral("Status: ❌ Connection failed: ") + describe(error);
        // The standing link is untouched by the failed attempt and still carries the chat.
        if (_session->linked())
            text += QStringLiteral(" · 🟢 still linked to ") + _session->link_peer();
        status_label->setText(text);
    }
}

void Quillmoor::set_nickname()
{
    const QString nickname = nickname_input->text().trimmed();
    // A name the session turns down is neither saved nor announced.
    if (_session->set_nickname(nickname)) {
        settings.setValue(LOCAL_NICKNAME_KEY, nickname);
        // Peers on this network see the new name.
        discovery->update_announcement();
    }
}

void Quillmoor::send_message()
{
    if (!send_button->isEnabled())
        return;
    const QString message = chat_input->text();
    // Trimming only tests for a blank message; the text is sent with its spaces as typed.
    if (message.trimmed().isEmpty())
        return;
    try {
        // The field is cleared only after the send returns, so a message that failed stays there
        // to be sent again.
        _session->send_message(message);
        chat_input->clear();
    } catch (const std::exception &error) {
        status_label->setText(QStringLiteral("Status: ❌ Send error: ") + describe(error));
    }
}

void Quillmoor::browse_download_folder()
{
    const QString folder = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Select Download Folder"), _session->download_folder());
    if (folder.isEmpty())
        return;
    choose_download_folder(folder);
}

void Quillmoor::choose_download_folder(const QString &folder)
{
    _session->set_download_directory(folder);
    download_path_input->setText(folder);
    settings.setValue(DOWNLOAD_DIRECTORY_KEY, folder);
}

void Quillmoor::select_file()
{
    const QStringList paths = QFileDialog::getOpenFileNames(this, QStringLiteral("Select File"));
    if (paths.isEmpty())
        return;
    // Several files, or a folder typed into the dialog, go to the queue, which refuses folders.
    if (paths.size() > 1 || QFileInfo(paths.front()).isDir()) {
        send_queue->add(paths);
        return;
    }
    choose_file(paths.front());
}

void Quillmoor::select_folder()
{
    const QString path = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Folder"));
    if (!path.isEmpty())
        choose_file(path);
}

void Quillmoor::choose_file(const QString &path)
{
    offer_file(path);
    // One file in flight per link: the button waits for the running send to end.
    send_file_button->setEnabled(_session->linked() && !sending_on_current_link());
}

// Stores the choice and shows it without touching the send button, which choose_file() sets
// afterwards.
void Quillmoor::offer_file(const QString &path)
{
    selected_file_path = path;
    file_path_input->setText(chosen_file_text(path));
}

void Quillmoor::send_file()
{
    // Whether the path is a folder is asked again at the time of sending, as it may have changed
    // since it was chosen.
    const SendStart started = QFileInfo(selected_file_path).isDir()
                                  ? _session->send_folder(selected_file_path)
                                  : _session->send_file(selected_file_path);
    // Without an id the method ends here: no dialog, and neither the button nor the queue is
    // touched.
    if (!started.transfer_id)
        return;
    if (!started.error.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("Failed to start transfer: %1").arg(started.error));
        send_file_button->setEnabled(true);
        send_queue->send_not_started(selected_file_path);
        return;
    }
    send_file_button->setEnabled(false);
    send_queue->send_started(selected_file_path);
}

void Quillmoor::cancel_transfer(TransferId transfer_id)
{
    _session->cancel_transfer(transfer_id);
    show_cancelled(transfer_id);
}

void Quillmoor::set_ask_before_receiving(bool ask)
{
    _session->set_ask_before_receiving(ask);
    settings.setValue(ASK_BEFORE_RECEIVING_KEY, ask);
    // The comparison brings the menu item into step when the call came from elsewhere, and the
    // value is applied and saved even while there is no menu item.
    if (ask_action && ask_action->isChecked() != ask)
        ask_action->setChecked(ask);
}

void Quillmoor::set_require_encrypted(bool require)
{
    _session->set_require_encrypted(require);
    settings.setValue(REQUIRE_ENCRYPTED_LINKS_KEY, require);
    if (require_encrypted_action && require_encrypted_action->isChecked() != require)
        require_encrypted_action->setChecked(require);
}

TrustedPeersDialog *Quillmoor::open_trusted_peers() const
{
    return trusted_peers_dialog;
}

void Quillmoor::show_trusted_peers()
{
    if (!trusted_peers_dialog) {
        trusted_peers_dialog = new TrustedPeersDialog(_session->trust(), this);
        // The current link's peer and code, as they settle.
        trusted_peers_dialog->show_current_link(_session->link_security());
        // The signals carry only later changes, so the present link had to be shown once above.
        // The dialog is the context object of both connections, which end when it is destroyed.
        connect(_session.get(), &Session::link_secured, trusted_peers_dialog,
                &TrustedPeersDialog::show_current_link);
        connect(_session.get(), &Session::link_lost, trusted_peers_dialog,
                [dialog = trusted_peers_dialog] { dialog->show_current_link({}); });
    }
    // show() does nothing to a dialog that is already open, so raise() and activateWindow() bring
    // it forward.
    trusted_peers_dialog->show();
    trusted_peers_dialog->raise();
    trusted_peers_dialog->activateWindow();
}
