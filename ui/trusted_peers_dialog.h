#pragma once

#include <QDialog>
#include <QByteArray>
#include <QPointer>

class QLabel;
class QPushButton;
class QTableWidget;
class TrustStore;
struct LinkSecurity;

// The peers the user trusts, one row each, with a Remove button. Non-modal: it follows the
// store while open, and a store that goes first leaves it empty instead of dangling.
class TrustedPeersDialog : public QDialog
{
    Q_OBJECT

public:
    enum Column { LABEL_COLUMN, KIND_COLUMN, IDENTITY_COLUMN, ADDED_COLUMN, COLUMN_COUNT };

    explicit TrustedPeersDialog(TrustStore &store, QWidget *parent = nullptr);

    QTableWidget *table() const { return _table; }
    QPushButton *remove_button() const { return _remove; }

    // The current link's peer and comparison code above the table, its row in bold; nothing
    // unless the link is encrypted.
    void show_current_link(const LinkSecurity &security);
    QLabel *current_link_label() const { return _current; }

private:
    void refill();
    void remove_selected();

    QPointer<TrustStore> _store;
    QTableWidget *_table;
    QPushButton *_remove;
    QLabel *_current;
    QByteArray _current_key;
};
