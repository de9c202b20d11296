#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLabel;

// The machine's other addresses beside the "Your IP" line: its tooltip lists every IPv4
// address of the interfaces that are up, with their names, and its context menu copies one
// as "ADDRESS:PORT". Both are read afresh each time, since interfaces come and go.
class OwnAddresses : public QObject
{
    Q_OBJECT

public:
    OwnAddresses(QLabel *label, quint16 port);

    QString tooltip() const;
    // The context menu's entries, "Copy ADDRESS:PORT", other interfaces before loopback.
    QStringList copy_entries() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLabel *_label;
    quint16 _port;
};
