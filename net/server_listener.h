#pragma once

#include <atomic>

#include <QThread>

#include "net/direct_socket.h"
#include "net/unique_fd.h"

// Accepts peers on every IPv4 interface for the window's whole life, in waits of at most one
// second so that a stop is seen promptly.
class ServerListener : public QThread
{
    Q_OBJECT

public:
    static constexpr int ACCEPT_WAIT_MS = 1000;

    explicit ServerListener(quint16 port, QObject *parent = nullptr);
    ~ServerListener() override;

    // Ends the wait for a peer at once.
    void stop();
    // The port actually bound (useful when constructed with 0); 0 until listening.
    quint16 listening_port() const { return _bound_port.load(); }

signals:
    void new_connection(DirectSocketPtr sock);
    // The port could not be taken; the thread ends and no connection will come in.
    void listen_failed(const QString &description);

protected:
    void run() override;

private:
    const quint16 port;
    std::atomic<bool> running{true};
    const UniqueFd _wake; // written by stop() to end the accept's wait
    // Touched by the listener thread only; empty while no listening socket exists.
    UniqueFd server_socket;
    std::atomic<quint16> _bound_port{0};
};
