#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "connection/session.h"

class QAction;
class QDialog;
class QLabel;
class QMenu;
class QStatusBar;
class QWidget;

// What protects the current link, in the status bar: "🔒 Encrypted" with the peer's key and the
// comparison code in its tooltip, or "⚠ Not encrypted" with the reason; nothing without a link
// or while it settles. The code shows on demand through show_code_action (the View menu and the
// label's context menu), in a dialog of its own.
class LinkStatus : public QObject
{
    Q_OBJECT

public:
    LinkStatus(Session &session, QStatusBar &bar, QWidget &window);

    QLabel *label() const { return _label; }
    QAction *show_code_action() const { return _show_code; }
    // The label's context menu, as a right click opens it.
    std::unique_ptr<QMenu> context_menu() const;
    // The code dialog for the current link, opened or brought up; none before the first.
    void show_code();
    QDialog *code_dialog() const { return _dialog; }
    // The code dialog's text for the current link, below the code itself ("link_code").
    QString code_text() const;

private:
    void show_security(const LinkSecurity &security);
    void clear();
    void show_in_dialog();

    Session &_session;
    QWidget &_window;
    QLabel *_label;
    QAction *_show_code;
    QPointer<QDialog> _dialog;
    QPointer<QLabel> _dialog_code;
    QPointer<QLabel> _dialog_text;
    LinkSecurity _shown;
};
