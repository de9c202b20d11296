#include "app/quillmoor.h"

#include <QCloseEvent>
#include <QDir>

#include "app/constants.h"
#include "connection/peer_history.h"
#include "connection/trust_store.h"
#include "net/diagnostics.h"
#include "net/local_address.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "transfer/received_row_menu.h"
#include "transfer/send_queue.h"
#include "transfer/sent_row_menu.h"
#include "ui/notifier.h"
#include "ui/status_rate.h"

Quillmoor::Quillmoor()
    : QMainWindow()
    , settings(ORG_NAME, APP_NAME)
{
    setWindowTitle(APP_NAME + QStringLiteral(" - High-Speed File Transfer"));

    const QByteArray geometry = settings.value(GEOMETRY_KEY).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
    else
        setGeometry(100, 100, 1400, 900);
    setMinimumSize(1000, 700);

    is_dark_mode = settings.value(DARK_MODE_KEY, true).toBool();
    local_nickname = settings.value(LOCAL_NICKNAME_KEY, QStringLiteral("Anonymous")).toString();
    if (!settings.value(EXTENSIONS_KEY, true).toBool())
        own_extensions.clear();
    partial_store.load();
    download_directory =
        settings
            .value(DOWNLOAD_DIRECTORY_KEY,
                   QDir::toNativeSeparators(
                       QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"))))
            .toString();

    peer_nickname = QStringLiteral("Peer");
    local_ip = get_local_ip();
    server_port = SERVER_PORT;
    notifier = std::make_unique<Notifier>(this);
    peer_history = std::make_unique<PeerHistory>(settings);
    ask_before_receiving = settings.value(ASK_BEFORE_RECEIVING_KEY, false).toBool();
    verify_written_file = settings.value(VERIFY_WRITTEN_FILE_KEY, false).toBool();
    trust_store = std::make_unique<TrustStore>(settings);
    const LoadedIdentity identity = load_identity(settings_folder());
    identity_key = identity.key;

    init_ui();
    if (const QString warning = unsaved_key_warning(identity); !warning.isEmpty())
        chat_history().append(QStringLiteral("<span style='color: red;'>--- ")
                              + escape_html(warning) + QStringLiteral(" ---</span>"));
    transfer_rates = std::make_unique<TransferRates>(*this);
    send_queue = std::make_unique<SendQueue>(*this);
    received_rows = std::make_unique<ReceivedRows>(*this);
    sent_rows = std::make_unique<SentRows>(*this);
    apply_theme();
    start_server();
}

Quillmoor::~Quillmoor()
{
    // closeEvent has normally run; whatever still runs is woken so the keeper's bounded wait
    // ends quickly (a worker waiting for FILE_ACK would otherwise sit out its full wait).
    for (auto &[id, worker] : transfer_managers)
        worker->abandon();
    for (auto &[id, check] : written_checks)
        check.check->cancel();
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
    return route_source_address(ROUTE_PROBE_ADDRESS).value_or(QStringLiteral("127.0.0.1"));
}

void Quillmoor::closeEvent(QCloseEvent *event)
{
    print_line(QStringLiteral("🛑 Application closing, cleaning up..."));
    // Saves the partial file's record and closes the file: chunks the listener queued before
    // it stopped are handled after this and must not grow the file past what was recorded.
    end_receive(*this);
    abandon_resume();
    // A re-read stops before its next piece; the keeper waits for it, bounded.
    for (auto &[id, check] : written_checks)
        check.check->cancel();

    settings.setValue(GEOMETRY_KEY, saveGeometry());
    settings.setValue(DARK_MODE_KEY, is_dark_mode);
    settings.setValue(LOCAL_NICKNAME_KEY, local_nickname);
    settings.setValue(DOWNLOAD_DIRECTORY_KEY, download_directory);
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
