#include "app/quillmoor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QDir>

#include "app/constants.h"
#include "connection/peer_history.h"
#include "net/diagnostics.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "ui/notifier.h"

Quillmoor::Quillmoor()
    : QMainWindow()
    , settings(ORG_NAME, APP_NAME)
{
    setWindowTitle(APP_NAME + QStringLiteral(" - High-Speed File Transfer"));

    const QByteArray geometry = settings.value(QStringLiteral("geometry")).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
    else
        setGeometry(100, 100, 1400, 900);
    setMinimumSize(1000, 700);

    is_dark_mode = settings.value(QStringLiteral("dark_mode"), true).toBool();
    local_nickname =
        settings.value(QStringLiteral("local_nickname"), QStringLiteral("Anonymous")).toString();
    download_directory =
        settings
            .value(QStringLiteral("download_directory"),
                   QDir::toNativeSeparators(
                       QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"))))
            .toString();

    peer_nickname = QStringLiteral("Peer");
    local_ip = get_local_ip();
    server_port = SERVER_PORT;
    notifier = std::make_unique<Notifier>(this);
    peer_history = std::make_unique<PeerHistory>(settings);

    init_ui();
    apply_theme();
    start_server();
}

Quillmoor::~Quillmoor()
{
    // closeEvent has normally run; whatever still runs is woken so the keeper's bounded wait
    // ends quickly (a worker waiting for FILE_ACK would otherwise sit out its full wait).
    for (auto &[id, worker] : transfer_managers)
        worker->abandon();
    if (transfer_manager)
        transfer_manager->abandon();
    if (listener_thread)
        listener_thread->stop();
    if (server_listener)
        server_listener->stop();
    if (current_peer_socket)
        current_peer_socket->close();
}

QString Quillmoor::get_local_ip()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("127.0.0.1");
    QString result = QStringLiteral("127.0.0.1");
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(80);
    // Connecting a UDP socket only picks a route and so a source address; nothing is sent.
    if (::inet_pton(AF_INET, ROUTE_PROBE_ADDRESS, &probe.sin_addr) == 1
        && ::connect(fd, reinterpret_cast<sockaddr *>(&probe), sizeof probe) == 0) {
        sockaddr_in own{};
        socklen_t size = sizeof own;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &size) == 0
            && ::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text))
            result = QString::fromLatin1(text);
    }
    ::close(fd);
    return result;
}

void Quillmoor::closeEvent(QCloseEvent *event)
{
    print_line(QStringLiteral("🛑 Application closing, cleaning up..."));

    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("dark_mode"), is_dark_mode);
    settings.setValue(QStringLiteral("local_nickname"), local_nickname);
    settings.setValue(QStringLiteral("download_directory"), download_directory);
    settings.sync();

    print_line(QStringLiteral("Cleaning up %1 transfer threads...").arg(transfer_managers.size()));
    for (auto &[transfer_id, worker] : transfer_managers) {
        worker->cancel();
        if (!worker->wait(CLOSE_JOIN.count()))
            print_line(
                QStringLiteral("⚠ Warning: Thread %1 did not finish cleanly").arg(transfer_id));
    }

    if (listener_thread) {
        print_line(QStringLiteral("Stopping listener thread..."));
        listener_thread->stop();
        listener_thread->wait(CLOSE_JOIN.count());
    }
    if (server_listener) {
        print_line(QStringLiteral("Stopping server listener..."));
        server_listener->stop();
        server_listener->wait(CLOSE_JOIN.count());
    }
    if (current_peer_socket) {
        print_line(QStringLiteral("Closing peer socket..."));
        current_peer_socket->close();
    }
    print_line(QStringLiteral("✓ Cleanup complete"));
    event->accept();
}
