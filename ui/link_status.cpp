/*
 * Shows in the status bar whether the current link is encrypted, and offers a dialog with the code
 * that both ends compare. The session's signals drive it: link_secured leads to show_security(),
 * while link_up and link_lost lead to clear(). Both store the state in _shown and then call
 * show_in_dialog(), so a dialog that is open follows the link. The dialog is built on the first
 * show_code() and reused afterwards.
 */
#include "ui/link_status.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QVBoxLayout>

#include "connection/identity.h"

namespace {

const QString NO_ENCRYPTED_LINK = QStringLiteral("No encrypted link: there is no code to compare.");

} // namespace

LinkStatus::LinkStatus(Session &session, QStatusBar &bar, QWidget &window)
    : QObject(&window)
    , _session(session)
    , _window(window)
    , _label(new QLabel(&bar))
    , _show_code(new QAction(QStringLiteral("Show Link &Code..."), &window))
{
    _label->setObjectName(QStringLiteral("link_status_label"));
    _label->setTextFormat(Qt::PlainText);
    _label->setContextMenuPolicy(Qt::CustomContextMenu);
    _label->hide();
    bar.addPermanentWidget(_label);
    _show_code->setObjectName(QStringLiteral("show_link_code_action"));
    _show_code->setToolTip(QStringLiteral("The code both screens show for an encrypted link"));
    _show_code->setEnabled(false);
    connect(_show_code, &QAction::triggered, this, &LinkStatus::show_code);
    // The position comes in the label's coordinates, and exec() needs those of the screen. The
    // menu is a temporary that lives until exec() returns.
    connect(_label, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { context_menu()->exec(_label->mapToGlobal(at)); });

    connect(&session, &Session::link_secured, this, &LinkStatus::show_security);
    // A new link starts out blank, so nothing of the previous one is shown until link_secured
    // reports on it.
    connect(&session, &Session::link_up, this, &LinkStatus::clear);
    connect(&session, &Session::link_lost, this, &LinkStatus::clear);
    // Picks up a link that was secured before this object was connected and whose signal it
    // missed.
    show_security(session.link_security());
}

std::unique_ptr<QMenu> LinkStatus::context_menu() const
{
    auto menu = std::make_unique<QMenu>(_label);
    // addAction() does not take ownership: the action belongs to the window and outlives the menu.
    menu->addAction(_show_code);
    return menu;
}

void LinkStatus::show_security(const LinkSecurity &security)
{
    // A refused plain link may tell of itself after it has gone.
    if (!_session.linked() || security.state == LinkSecurity::State::PENDING) {
        clear();
        return;
    }
    // Stored before show_in_dialog(), which reads _shown and not the argument.
    _shown = security;
    const QString doubt = _session.link_doubt();
    QString tip;
    if (security.state == LinkSecurity::State::ENCRYPTED) {
        _label->setText(QStringLiteral("🔒 Encrypted"));
        tip = QStringLiteral("Encrypted with TLS 1.3. The peer's key: %1\nLink code: %2 (the same "
                             "code on both screens proves that no one is in the middle)")
                  .arg(key_fingerprint(security.peer_key), security.code);
    } else {
        // Whatever is neither pending nor encrypted ends up here, with the session's reason in the
        // tooltip.
        _label->setText(QStringLiteral("⚠ Not encrypted"));
        tip = QStringLiteral("Not encrypted: %1.\nAnyone on the path can read and change what "
                             "crosses this link.")
                  .arg(security.reason);
    }
    if (!doubt.isEmpty())
        tip += QStringLiteral("\n\n⚠ ") + doubt;
    _label->setToolTip(tip);
    _label->show();
    _show_code->setEnabled(security.state == LinkSecurity::State::ENCRYPTED);
    show_in_dialog();
}

void LinkStatus::clear()
{
    // Reset first, so that an open dialog loses the old code and key in the call below.
    _shown = {};
    _label->hide();
    _label->clear();
    _label->setToolTip({});
    _show_code->setEnabled(false);
    show_in_dialog();
}

void LinkStatus::show_in_dialog()
{
    if (!_dialog)
        return;
    const bool encrypted = _shown.state == LinkSecurity::State::ENCRYPTED;
    // Non-breaking spaces hold the code together on one line. They go into a copy, since replace()
    // edits in place and _shown must keep the code as the session gave it.
    _dialog_code->setText(encrypted ? QString(_shown.code).replace(u' ', QChar(0xA0)) : QString());
    _dialog_code->setVisible(encrypted);
    _dialog_text->setText(code_text());
}

QString LinkStatus::code_text() const
{
    if (_shown.state != LinkSecurity::State::ENCRYPTED)
        return NO_ENCRYPTED_LINK;
    const QString nickname = _session.peer_nickname();
    // The three texts are filled in by one arg() call. In a chain of calls, a nickname containing
    // "%2" would itself be filled with the next text. The nickname is cut to its first 50 UTF-16
    // units.
    QString text =
        QStringLiteral("Read it to the person at the other end. The same code on both "
                       "screens proves that no one is in the middle of this link; a "
                       "different one means someone is.\n\nPeer: %1 (%2)\nIts key: %3")
            .arg(nickname.left(50), _session.link_peer(), key_fingerprint(_shown.peer_key));
    if (const QString doubt = _session.link_doubt(); !doubt.isEmpty())
        text += QStringLiteral("\n\n⚠ ") + doubt;
    return text;
}

void LinkStatus::show_code()
{
    if (!_dialog) {
        auto *dialog = new QDialog(&_window);
        dialog->setObjectName(QStringLiteral("link_code_dialog"));
        dialog->setWindowTitle(QStringLiteral("Link code"));
        auto *code = new QLabel(dialog);
        code->setObjectName(QStringLiteral("link_code"));
        code->setTextFormat(Qt::PlainText);
        code->setTextInteractionFlags(Qt::TextSelectableByMouse);
        code->setAlignment(Qt::AlignCenter);
        QFont large = code->font();
        // The size follows the label's own font: 10 points become 22.
        large.setPointSizeF(large.pointSizeF() * 2.2);
        large.setBold(true);
        code->setFont(large);
        auto *text = new QLabel(dialog);
        text->setObjectName(QStringLiteral("link_code_text"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
        // The Close button has the reject role, so this is the signal it emits. reject() only
        // hides the dialog, which leaves it ready for the next show_code().
        connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        auto *layout = new QVBoxLayout(dialog);
        layout->addWidget(code);
        layout->addWidget(text);
        layout->addWidget(buttons);
        dialog->resize(460, 220);
        // The three pointers are set together, because show_in_dialog() tests only _dialog before
        // it uses the two labels.
        _dialog = dialog;
        _dialog_text = text;
        _dialog_code = code;
    }
    show_in_dialog();
    // show() does not block, so the dialog can stay open while the link changes; raising and
    // activating it brings forward one that is already open behind the window.
    _dialog->show();
    _dialog->raise();
    _dialog->activateWindow();
}
