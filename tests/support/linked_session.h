#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include "connection/session.h"
#include "scripted_peer.h"

// Waits with which a session takes a silent peer for a base one at once, and never holds.
inline constexpr LinkWaits BASE_PEER_WAITS{std::chrono::milliseconds(0),
                                           std::chrono::milliseconds(0), LinkWaits::HANDSHAKE_WAIT};

// What a session told through its signals, kept for a test to read back.
class SessionRecorder : public QObject
{
    Q_OBJECT

public:
    struct Transfer {
        TransferDirection direction = TransferDirection::RECEIVE;
        QString name;
        quint64 size = 0;
        quint64 done = 0; // the last progress report's bytes
        QString status;   // the last progress report that carried a text
        int ends = 0;     // how often transfer_ended came
        bool success = false;
        QString message; // of the last transfer_ended
        bool removed = false;
        QString tooltip;
        // "Complete" or "Failed: message" once ended, as a row tells it; empty while it runs.
        QString end() const
        {
            if (ends == 0)
                return {};
            if (success)
                return QStringLiteral("Complete");
            return message.isEmpty() ? QStringLiteral("Failed")
                                     : QStringLiteral("Failed: ") + message;
        }
    };

    explicit SessionRecorder(Session &session);

    std::map<TransferId, Transfer> transfers;
    std::vector<std::pair<NoticeTone, QString>> notices;
    QStringList notice_texts() const;
    QString last_notice() const { return notices.empty() ? QString() : notices.back().second; }
    struct LinkUp {
        QString ip;
        quint16 port = 0;
        bool incoming = false;
    };
    int links_up = 0;
    std::vector<LinkUp> ups;
    QStringList links_failed;
    QStringList server_failures;
    QStringList links_lost;
    // Newcomers turned away while a link stood: their "ip" and "ip:port".
    std::vector<std::pair<QString, QString>> refused;
    QStringList messages;
    std::map<TransferId, ReceiveOffer> offers_waiting;
    std::vector<TransferId> offers_withdrawn;
    std::vector<std::pair<TransferId, bool>> sends_finished;

    // The transfer's record; an empty one if it never came.
    const Transfer &at(TransferId id) const;
    // The transfer's end as a row tells it; empty while it runs or if it never came.
    QString end(TransferId id) const { return at(id).end(); }
    QString status(TransferId id) const { return at(id).status; }
};

// A session linked to a scripted peer through its own link set-up, on a loopback socket, with
// a download folder and a store of trusted peers of its own. The peer has read the session's
// NICKNAME and its HELLO, which a base peer drops.
struct LinkedSession {
    LinkedSession();

    // For a session linked to another session, not to the scripted peer: the program's own
    // waits, so that the two upgrade as two copies of the program do.
    void link_to_a_copy() { session->set_link_waits({}); }

    // Links through handle_incoming_connection, as the server hands over an accepted socket.
    bool link();
    // Links through the session's own server on a port the system picks.
    bool link_through_server();

    // After link() of a session told link_to_a_copy(): the peer answers as a copy of the
    // program with `key` does, with a HELLO naming `extensions`, identity and tls13, the
    // handshake as the TLS client and its HELLO_DIGEST (`digest` in place of the right one,
    // for a forged one). True once the session's own digest came and checked out and the
    // session calls the link encrypted; with a forged digest, once the handshake is done.
    bool upgrade(const IdentityKey &key, QByteArrayList extensions = {},
                 std::optional<QByteArray> digest = std::nullopt);
    // The session's HELLO as link() read it, header included.
    QByteArray session_hello;

    // Proves that the session has handled everything the peer sent so far: packets are handled
    // in order, and a NICKNAME is taken at once.
    bool barrier();
    // Waits until the transfer has ended, as the session tells it.
    bool wait_end(TransferId id, int ms = 5000);
    // The number of transfers the session has told of.
    TransferId count() const { return TransferId(recorder->transfers.size()); }

    // The session's own key, made for it: every session stands for another installation.
    QByteArray public_key;
    QTemporaryDir downloads;
    QTemporaryDir store; // the settings file with the trusted peers
    ScriptedPeer peer;
    DirectSocketPtr sock;
    int barriers = 0;
    std::unique_ptr<QSettings> settings;
    // Last but the recorder, so that it goes first: its link closes before the peer does.
    std::unique_ptr<Session> session;
    std::unique_ptr<SessionRecorder> recorder;
};

// What LinkedSession::upgrade does, for any session and scripted peer; `session_hello` is the
// session's HELLO on this link as the peer read it, header included.
bool upgrade_as_copy(Session &session, ScriptedPeer &peer, const QByteArray &session_hello,
                     const IdentityKey &key, QByteArrayList extensions = {},
                     std::optional<QByteArray> digest = std::nullopt);

// Like QUILLMOOR_TEST_MAIN, for a test without a window: no GUI application, no platform.
#define QUILLMOOR_CORE_TEST_MAIN(TestObject)                                                       \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TestEnvironment environment;                                                               \
        QCoreApplication app(argc, argv);                                                          \
        QCoreApplication::setApplicationName(QStringLiteral("Quillmoor"));                         \
        QCoreApplication::setOrganizationName(QStringLiteral("Varnock Software"));                 \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
