/*
 * Answers a label's tooltip and context menu requests with this machine's addresses, each joined
 * to the port given at construction. An event filter on the label catches both requests and
 * replies in the label's place. The tooltip, the menu and copy_entries() all take their list from
 * one helper, so they agree on the order.
 */
#include "ui/own_addresses.h"

#include <algorithm>

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QToolTip>

#include "net/local_address.h"

namespace {

// Loopback last: a peer on another computer can only use the others.
std::vector<InterfaceAddress> ordered_addresses()
{
    std::vector<InterfaceAddress> found = interface_addresses();
    // The partition is stable, so addresses keep their reported order within each group: lo, eth0,
    // wlan0 becomes eth0, wlan0, lo.
    std::stable_partition(found.begin(), found.end(),
                          [](const InterfaceAddress &entry) { return !entry.loopback; });
    return found;
}

} // namespace

OwnAddresses::OwnAddresses(QLabel *label, quint16 port)
    : QObject(label)
    , _label(label)
    , _port(port)
{
    label->setContextMenuPolicy(Qt::DefaultContextMenu);
    label->installEventFilter(this);
    // A screen reader gets the list too (as it was at start; the tooltip is read afresh).
    label->setAccessibleDescription(tooltip());
}

QString OwnAddresses::tooltip() const
{
    const std::vector<InterfaceAddress> found = ordered_addresses();
    if (found.empty())
        return QStringLiteral("This machine's addresses could not be read");
    QStringList lines{QStringLiteral("This machine's addresses (right-click to copy one):")};
    for (const InterfaceAddress &entry : found)
        lines << QStringLiteral("%1:%2 on %3")
                     .arg(entry.address, QString::number(_port), entry.interface_name);
    return lines.join(u'\n');
}

// Empty when no address could be read, where the menu itself shows a disabled entry instead.
QStringList OwnAddresses::copy_entries() const
{
    QStringList entries;
    for (const InterfaceAddress &entry : ordered_addresses())
        entries << QStringLiteral("Copy %1:%2").arg(entry.address, QString::number(_port));
    return entries;
}

bool OwnAddresses::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _label)
        return false;
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        QToolTip::showText(help->globalPos(), tooltip(), _label);
        // Returning true ends the event here, so the label doesn't go on to show a tooltip of its
        // own.
        return true;
    }
    if (event->type() != QEvent::ContextMenu)
        return false;
    const auto *asked = static_cast<QContextMenuEvent *>(event);
    QMenu menu(_label);
    menu.setObjectName(QStringLiteral("own_addresses_menu"));
    menu.setToolTipsVisible(true);
    for (const InterfaceAddress &entry : ordered_addresses()) {
        // The handler captures this text by value, so a click copies the address the entry showed,
        // even if the interfaces changed while the menu was open.
        const QString text = entry.address + u':' + QString::number(_port);
        QAction *copy = menu.addAction(QStringLiteral("Copy ") + text);
        copy->setToolTip(entry.interface_name);
        connect(copy, &QAction::triggered, this,
                [text] { QGuiApplication::clipboard()->setText(text); });
    }
    if (menu.isEmpty())
        menu.addAction(QStringLiteral("No address could be read"))->setEnabled(false);
    // Blocks until the menu closes, which keeps the menu on the stack and its actions alive while
    // a choice is handled.
    menu.exec(asked->globalPos());
    return true;
}
