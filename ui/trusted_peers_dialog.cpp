/*
 * Lists the peers held by the trust store in a read-only table and lets the user remove the
 * selected ones. The constructor, the store's changed signal and show_current_link() all end in
 * refill(), which throws the rows away and builds them again from the store's list. Removal works
 * on the store and not on the table, so the rows follow through that signal. Each row remembers
 * its peer's index in the list, a number that holds only until the next refill. The current link's
 * key is kept as a member so that its bold row survives a refill.
 */
#include "ui/trusted_peers_dialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "connection/identity.h"
#include "connection/session.h"
#include "connection/trust_store.h"

namespace {

constexpr int PEER_ROLE = Qt::UserRole + 1; // the row's index into the store's list

// The flags leave out editing and dragging. The item has no owner until the caller hands it to the
// table with setItem().
QTableWidgetItem *cell(const QString &text, const QString &tooltip = {})
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    if (!tooltip.isEmpty())
        item->setToolTip(tooltip);
    return item;
}

} // namespace

TrustedPeersDialog::TrustedPeersDialog(TrustStore &store, QWidget *parent)
    : QDialog(parent)
    , _store(&store)
    , _table(new QTableWidget(0, COLUMN_COUNT, this))
    , _remove(new QPushButton(QStringLiteral("Remove"), this))
    , _current(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Trusted peers"));
    setModal(false);
    auto *note =
        new QLabel(QStringLiteral("Files from these peers are accepted without asking."), this);
    note->setWordWrap(true);
    _table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Trusted by"),
                                       QStringLiteral("Key fingerprint or address"),
                                       QStringLiteral("Added")});
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->verticalHeader()->hide();
    _table->horizontalHeader()->setStretchLastSection(true);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // A button with ActionRole makes the box emit neither accepted nor rejected, so a click on
    // Remove leaves the dialog open.
    buttons->addButton(_remove, QDialogButtonBox::ActionRole);
    _remove->setEnabled(false);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(note);
    _current->setObjectName(QStringLiteral("current_link_label"));
    _current->setTextFormat(Qt::PlainText);
    _current->setWordWrap(true);
    _current->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _current->hide();
    layout->addWidget(_current);
    layout->addWidget(_table);
    layout->addWidget(buttons);
    resize(560, 320);

    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_remove, &QPushButton::clicked, this, &TrustedPeersDialog::remove_selected);
    connect(_table, &QTableWidget::itemSelectionChanged, this,
            [this] { _remove->setEnabled(!_table->selectedItems().isEmpty()); });
    connect(&store, &TrustStore::changed, this, &TrustedPeersDialog::refill);
    refill();
}

void TrustedPeersDialog::refill()
{
    // Dropping to zero rows deletes the old items, and also leaves the table empty when the store
    // is gone.
    _table->setRowCount(0);
    if (!_store)
        return;
    const std::vector<TrustedPeer> &peers = _store->list();
    _table->setRowCount(int(peers.size()));
    for (int row = 0; row < int(peers.size()); ++row) {
        const TrustedPeer &peer = peers[size_t(row)];
        const bool by_key = peer.kind == TrustedPeer::Kind::KEY;
        QString identity = peer.value;
        QString tooltip;
        if (by_key) {
            // A key peer's value is the key in hex, so it is decoded before the fingerprint and
            // the id are computed. An address is shown as it is.
            const QByteArray key = QByteArray::fromHex(peer.value.toLatin1());
            identity = key_fingerprint(key);
            tooltip = QStringLiteral("SHA-256 of the key: ") + key_id(key);
        }
        auto *label = cell(peer.label);
        // Only the label cell carries the index, so remove_selected() has to read it from this
        // column.
        label->setData(PEER_ROLE, row);
        _table->setItem(row, LABEL_COLUMN, label);
        _table->setItem(row, KIND_COLUMN,
                        by_key ? cell(QStringLiteral("Key"),
                                      QStringLiteral("Its program proved that it holds this key"))
                               : cell(QStringLiteral("Address"),
                                      QStringLiteral("Anyone at this address is trusted")));
        _table->setItem(row, IDENTITY_COLUMN, cell(identity, tooltip));
        _table->setItem(row, ADDED_COLUMN,
                        cell(peer.added.isValid() ? QLocale().toString(peer.added.toLocalTime(),
                                                                       QLocale::ShortFormat)
                                                  : QString()));
        // toHex() writes lower-case digits and the comparison is case-sensitive. Without an
        // encrypted link the key is empty, and no peer with a non-empty value matches.
        if (by_key && peer.value == QString::fromLatin1(_current_key.toHex()))
            for (int column = 0; column < COLUMN_COUNT; ++column) {
                // The item's font can be read here because all four cells of the row were set
                // above.
                QFont font = _table->item(row, column)->font();
                font.setBold(true);
                _table->item(row, column)->setFont(font);
            }
    }
    _table->resizeColumnsToContents();
    _remove->setEnabled(false);
}

void TrustedPeersDialog::remove_selected()
{
    if (!_store)
        return;
    // Copies first: each removal refills the table and changes the store's list.
    std::vector<TrustedPeer> chosen;
    const std::vector<TrustedPeer> &peers = _store->list();
    // Gives one index per fully selected row, in the column that holds PEER_ROLE.
    for (const QModelIndex &index : _table->selectionModel()->selectedRows(LABEL_COLUMN)) {
        const int at = index.data(PEER_ROLE).toInt();
        if (at >= 0 && at < int(peers.size()))
            chosen.push_back(peers[size_t(at)]);
    }
    for (const TrustedPeer &peer : chosen)
        _store->remove(peer);
}

void TrustedPeersDialog::show_current_link(const LinkSecurity &security)
{
    const bool encrypted = security.state == LinkSecurity::State::ENCRYPTED;
    // Clearing the key when the link is not encrypted lets the refill below draw the old row
    // without bold.
    _current_key = encrypted ? security.peer_key : QByteArray();
    _current->setVisible(encrypted);
    // Both values go into one arg() call, so neither is searched for place markers. Non-breaking
    // spaces keep word wrap from splitting the link code.
    _current->setText(encrypted ? QStringLiteral("The current link is encrypted; its peer's key is "
                                                 "%1. Link code: %2 (the same code on both "
                                                 "screens proves that no one is in the middle).")
                                      .arg(key_fingerprint(security.peer_key),
                                           QString(security.code).replace(u' ', QChar(0xA0)))
                                : QString());
    refill();
}
