/*
 * Builds the main window, joins it to the session and shows what the session reports. The
 * constructor loads settings and identity, configures the session, creates the widgets and their
 * helpers, connects the session's signals, and only then starts the server and discovery. From
 * there on, control mostly comes in through those signals: links, chat lines, transfers and offers
 * each reach a slot or lambda that updates a label, the chat log, the table or a helper. Answers
 * to offers go back through the session. Closing asks about files in flight, saves the settings
 * and closes the session.
 */
#include "app/quillmoor.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/constants.h"
#include "app/format.h"
#include "discovery/local_discovery.h"
#include "ui/peer_history.h"
#include "net/diagnostics.h"
#include "net/local_address.h"
#include "ui/received_row_menu.h"
#include "ui/screen_fit.h"
#include "ui/send_queue.h"
#include "ui/sent_row_menu.h"
#include "ui/notifier.h"
#include "ui/status_rate.h"
#include "ui/themes.h"

// The order matters: the session takes its settings before anything can link, init_ui creates the
// widgets that later lines use through pointers that are null until then, and the helpers exist
// before show_session connects signals that call them.
Quillmoor::Quillmoor()
    : QMainWindow()
    , settings(ORG_NAME, APP_NAME)
{
    setWindowTitle(APP_NAME + QStringLiteral(" - High-Speed File Transfer"));

    const QByteArray geometry = settings.value(GEOMETRY_KEY).toByteArray();
    QList<QRect> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    // A geometry saved on a screen that is gone would open the window out of sight.
    const std::optional<QRect> saved = saved_normal_geometry(geometry);
    // Only a rectangle that was read and lies on none of the screens is turned down here. Bytes
    // that yield no rectangle still go to restoreGeometry, and an empty value, as on a first
    // start, takes the default of 1400 x 900.
    if (!geometry.isEmpty() && (!saved || on_some_screen(*saved, screens)))
        restoreGeometry(geometry);
    else
        setGeometry(100, 100, 1400, 900);
    setMinimumSize(1000, 700);
    // A screen smaller than the window, or scaled so that it is, gets a window that fits it.
    const ScreenFit fit = fit_to_screens(QWidget::geometry(), minimumSize(), screens);
    // The smaller minimum goes in before the geometry, because Qt would enlarge a geometry below
    // the current minimum of 1000 x 700.
    setMinimumSize(fit.minimum);
    if (fit.geometry != QWidget::geometry())
        setGeometry(fit.geometry);

    is_dark_mode = settings.value(DARK_MODE_KEY, true).toBool();
    // Loaded once and used three times: the session gets the key, the chat log any warning that it
    // could not be saved, and discovery the public half.
    const LoadedIdentity identity = load_identity(settings_folder());
    _session = std::make_unique<Session>(settings, identity.key);
    _session->set_nickname(
        settings.value(LOCAL_NICKNAME_KEY, QStringLiteral("Anonymous")).toString());
    // This setting wins over the next one: an empty list already leaves out tls13, so
    // ENCRYPT_LINK_KEY is read only while extensions are on.
    if (!settings.value(EXTENSIONS_KEY, true).toBool()) {
        _session->set_extensions({});
    } else if (!settings.value(ENCRYPT_LINK_KEY, true).toBool()) {
        // A copy, so that removing one entry leaves SPOKEN_EXTENSIONS itself whole.
        QByteArrayList spoken = SPOKEN_EXTENSIONS;
        spoken.removeAll(EXT_TLS13.toByteArray());
        _session->set_extensions(spoken);
    }
    const QString default_downloads =
        QDir::toNativeSeparators(QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")));
    // The default path serves only while no folder is stored; the rule set below still gets the
    // default, so that it can be told from a folder the user picked.
    _session->set_download_directory(
        settings.value(DOWNLOAD_DIRECTORY_KEY, default_downloads).toString());
    // Start-up never makes the folder; the first file into the default one does.
    _session->set_missing_folder_rule(
        default_downloads,
        QStringLiteral("choose one with the Browse... button of the Download Folder"));

    local_ip = get_local_ip();
    notifier = std::make_unique<Notifier>(this);
    peer_history = std::make_unique<PeerHistory>(settings);
    _session->set_ask_before_receiving(settings.value(ASK_BEFORE_RECEIVING_KEY, false).toBool());
    _session->set_verify_written_file(settings.value(VERIFY_WRITTEN_FILE_KEY, false).toBool());
    _session->set_full_speed(settings.value(SEND_AT_FULL_SPEED_KEY, false).toBool());
    _session->set_require_encrypted(settings.value(REQUIRE_ENCRYPTED_LINKS_KEY, false).toBool());

    init_ui();
    // Has to wait for init_ui, since the chat log that shows the warning does not exist before it.
    if (const QString warning = unsaved_key_warning(identity); !warning.isEmpty())
        chat_history().append(QStringLiteral("<span style='color: red;'>--- ")
                              + escape_html(warning) + QStringLiteral(" ---</span>"));
    transfer_rates = std::make_unique<TransferRates>(*this);
    send_queue = std::make_unique<SendQueue>(*this);
    received_rows = std::make_unique<ReceivedRows>(*this);
    sent_rows = std::make_unique<SentRows>(*this);
    hide_finished_action->setChecked(settings.value(HIDE_FINISHED_ROWS_KEY, false).toBool());
    apply_theme();
    // Connected before start_server, so that a server failure reported while it starts already
    // reaches the status label.
    show_session();
    start_server();
    start_discovery(identity.key.public_key());
}

// Defaulted here and not in the header, which only forward-declares several of the types held by
// unique_ptr; deleting them needs their full definitions.
Quillmoor::~Quillmoor() = default;

QString Quillmoor::get_local_ip()
{
    // Without an address from the probe the window falls back to loopback, so the result is usable
    // text either way.
    return route_source_address(ROUTE_PROBE_ADDRESS).value_or(QStringLiteral("127.0.0.1"));
}

namespace {

// Leaving stops every file in flight: ask first, naming them, as other desktop programs do.
// True when nothing is in flight or the user chose to quit.
bool may_quit(QWidget *window, const Session &session, const std::map<TransferId, int> &rows)
{
    // A second close while the question is open waits for its answer.
    if (window->findChild<QMessageBox *>(QStringLiteral("quit_question")))
        return false;
    // Limits the names, not the count: with seven files in flight the box lists five and then "and
    // 2 more".
    constexpr int MAX_NAMED = 5;
    QStringList names;
    int in_flight = 0;
    // The map also holds rows whose transfer has ended, so each one is checked with the session.
    // The names come out in the order of the transfer ids, not of the table's rows.
    for (const auto &[id, row] : rows) {
        if (!session.in_flight(id))
            continue;
        // The counter goes on past the limit, because the remainder and the singular or plural
        // wording are taken from it.
        if (++in_flight <= MAX_NAMED)
            names << (session.is_sending(id) ? QStringLiteral("📤 ") : QStringLiteral("📥 "))
                         + shorten_text(session.transfer_name(id), 80);
    }
    if (in_flight == 0)
        return true;
    if (in_flight > MAX_NAMED)
        names << QStringLiteral("and %1 more").arg(in_flight - MAX_NAMED);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Quit Quillmoor?"),
                    (in_flight == 1 ? QStringLiteral("A file is still being sent or received:")
                                    : QStringLiteral("Files are still being sent or received:"))
                        + QStringLiteral("\n\n") + names.join(u'\n')
                        + (in_flight == 1 ? QStringLiteral("\n\nQuitting now stops it.")
                                          : QStringLiteral("\n\nQuitting now stops them.")),
                    QMessageBox::Yes | QMessageBox::No, window);
    // The findChild call above looks for this name; it finds the box because the window is its
    // parent.
    box.setObjectName(QStringLiteral("quit_question"));
    // File names can come from the peer, and plain text keeps markup in them from being rendered.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Quit"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Keep Running"));
    // Both Enter and Escape keep the program running, so quitting takes a deliberate choice.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // exec runs its own event loop, so transfers and other signals go on while the question is
    // open. That is also how a second close can arrive before this one is answered.
    return box.exec() == QMessageBox::Yes;
}

} // namespace

void Quillmoor::closeEvent(QCloseEvent *event)
{
    // An ignored event leaves the window open, with nothing saved or closed yet.
    if (!may_quit(this, *_session, transfer_rows)) {
        event->ignore();
        return;
    }
    print_line(QStringLiteral("🛑 Application closing, cleaning up..."));
    settings.setValue(GEOMETRY_KEY, saveGeometry());
    settings.setValue(DARK_MODE_KEY, is_dark_mode);
    // Nickname and folder are read back from the session, which holds their current values, and so
    // before it is closed.
    settings.setValue(LOCAL_NICKNAME_KEY, _session->local_nickname());
    settings.setValue(DOWNLOAD_DIRECTORY_KEY, _session->download_folder());
    // Writes the settings out now, so that keeping them does not depend on how the closing of the
    // session goes.
    settings.sync();
    _session->close();
    print_line(QStringLiteral("✓ Cleanup complete"));
    event->accept();
}

namespace {

// The escaped label of the peer's chat lines, worked out once per nickname instead of once per
// line. Keyed by the nickname's own buffer, which the cached copy keeps from being reused.
const QString &peer_label(const QString &nickname)
{
    // One entry for the whole program, without a lock, which suffices on the GUI thread. The
    // returned reference shows another label once a call with a different nickname replaces it.
    static QString source;
    static QString label;
    // Comparing pointer and size avoids comparing text. An equal nickname in another buffer only
    // costs working the label out again.
    if (source.constData() != nickname.constData() || source.size() != nickname.size()) {
        source = nickname;
        label = escape_html(shown_peer_text(nickname, SHOWN_NICKNAME_WEIGHT));
    }
    return label;
}

QString direction_text(TransferDirection direction)
{
    return direction == TransferDirection::SEND ? QStringLiteral("📤 Send")
                                                : QStringLiteral("📥 Receive");
}

// A refused newcomer is shown in the chat log, so that the user can connect out to it. A
// stranger's flood of attempts shows once a minute per address, never a line per attempt.
constexpr auto REFUSAL_REPEAT = std::chrono::minutes(1);

} // namespace

// Every signal of the session to what the window shows of it.
void Quillmoor::show_session()
{
    // Each connection names a receiver or context object, so Qt drops it when that object is
    // destroyed and no lambda runs on a window that is gone.
    Session *core = _session.get();
    connect(core, &Session::link_up, this, &Quillmoor::show_link_up);
    connect(core, &Session::link_lost, this, &Quillmoor::show_link_lost);
    connect(core, &Session::link_failed, this, [this](const QString &description) {
        status_label->setText(QStringLiteral("Status: ❌ Connection error: ") + description);
    });
    connect(core, &Session::connection_refused, this, &Quillmoor::show_refusal);
    // Without it the status would go on saying that this window waits for a connection.
    connect(core, &Session::server_failed, this, [this](const QString &description) {
        // While a link is up the status line describes that link, and a failed server does not
        // overwrite it.
        if (!_session->linked())
            status_label->setText(QStringLiteral("Status: ❌ Server error: %1 (not listening; you "
                                                 "can still connect out)")
                                      .arg(description));
    });

    // The label is built from the session's nickname rather than from the argument, as the message
    // lines do, so that they can share the one cached label.
    connect(core, &Session::peer_nickname_changed, this, [this](const QString &name) {
        peer_history->set_nickname(name);
        chat_history().append(QStringLiteral("<span style='color: orange;'>--- Peer: ")
                              + peer_label(_session->peer_nickname())
                              + QStringLiteral(" ---</span><br>"));
    });
    connect(core, &Session::own_nickname_sent, this, [this](const QString &name) {
        chat_history().append(QStringLiteral("<span style='color: orange;'>--- Your nickname: ")
                              + escape_html(name) + QStringLiteral(" ---</span><br>"));
    });
    connect(core, &Session::message_sent, this, [this](const QString &text) {
        chat_history().append(QStringLiteral("<span style='color: #4CAF50;'>")
                              + escape_html(_session->local_nickname()) + QStringLiteral(": ")
                              + escape_html(text) + QStringLiteral("</span>"));
    });
    // Escaping comes last, so that whatever shown_peer_text does to the text cannot split an
    // entity such as &amp;. Without it the peer could put markup into the log.
    connect(core, &Session::message_received, this, [this](const QString &text) {
        chat_history().append(QStringLiteral("<span style='color: #2196F3;'>")
                              + peer_label(_session->peer_nickname()) + QStringLiteral(": ")
                              + escape_html(shown_peer_text(text, SHOWN_MESSAGE_WEIGHT))
                              + QStringLiteral("</span>"));
        notifier->message_arrived(_session->peer_nickname(), text);
    });
    connect(core, &Session::message_undecodable, this, [this] {
        chat_history().append(
            QStringLiteral("<span style='color: red;'>--- Message decode error ---</span><br>"));
    });
    connect(core, &Session::notice, this, &Quillmoor::show_notice);

    connect(core, &Session::transfer_added, this,
            [this](TransferId id, TransferDirection direction, const QString &name, quint64 size) {
                add_transfer_to_table(id, direction_text(direction), name, size);
            });
    // An empty status turns into nullopt, the default that update_transfer_progress uses for a
    // call without a status text.
    connect(core, &Session::transfer_progress, this,
            [this](TransferId id, quint64 done, quint64 total, const QString &status) {
                update_transfer_progress(id, done, total,
                                         status.isEmpty() ? std::nullopt
                                                          : std::optional<QString>(status));
            });
    connect(core, &Session::transfer_ended, this,
            [this](TransferId id, bool success, const QString &message) {
                complete_transfer(id, success, message);
            });
    connect(core, &Session::transfer_removed, this, &Quillmoor::remove_row);
    connect(core, &Session::transfer_resumed, this,
            [this](TransferId id, quint64 offset) { transfer_rates->resumed(id, offset); });
    connect(core, &Session::transfer_tooltip, this, &Quillmoor::set_row_tooltip);
    connect(core, &Session::receiving_into, this,
            [this](TransferId id, const QString &path, const QString &announced) {
                received_rows->record(id, path, announced);
            });
    connect(core, &Session::send_begun, this,
            [this](TransferId id, const QString &path, quint64 size, std::optional<qint64> mtime) {
                sent_rows->record(id, path, size, mtime);
            });
    connect(core, &Session::send_finished, this, [this](TransferId, bool success) {
        // The report may come from an earlier link's worker while the current link sends.
        update_send_button();
        send_queue->send_ended(success);
    });
    // At full speed the next queued file goes as soon as the one before has sent its end.
    connect(core, &Session::send_released, this, [this](TransferId) {
        // The button is updated before the queue hears of it, because the queue may respond by
        // starting the next file. With send_released the queue is told of success before the
        // transfer's final verdict is in.
        update_send_button();
        send_queue->send_ended(true);
    });
    connect(core, &Session::offer_waiting, this, &Quillmoor::show_offer);
    // offer_prompt is a QPointer and turns null when the prompt is deleted, so a withdrawal that
    // comes after that does nothing.
    connect(core, &Session::offer_withdrawn, this, [this](TransferId) {
        if (offer_prompt)
            offer_prompt->withdraw();
    });
}

void Quillmoor::show_notice(NoticeTone tone, const QString &text)
{
    // Any tone other than WARNING and INFO is shown in green.
    const QString colour = tone == NoticeTone::WARNING ? QStringLiteral("red")
                           : tone == NoticeTone::INFO  ? QStringLiteral("orange")
                                                       : QStringLiteral("green");
    chat_history().append(QStringLiteral("<span style='color: %1;'>--- ").arg(colour)
                          + escape_html(text) + QStringLiteral(" ---</span><br>"));
}

void Quillmoor::show_refusal(const QString &ip, const QString &peer)
{
    // The steady clock keeps the one-minute spacing right when the system time is changed.
    const auto now = std::chrono::steady_clock::now();
    // Expired entries go first, which lets their address be shown again and keeps the map down to
    // addresses shown within the last minute.
    std::erase_if(refusals_shown,
                  [now](const auto &entry) { return now - entry.second >= REFUSAL_REPEAT; });
    // emplace leaves an existing entry as it is, so silent attempts do not extend the wait: after
    // a line at 0 s, attempts at 30 s and 59 s add nothing, and one at 60 s is shown.
    if (!refusals_shown.emplace(ip, now).second)
        return;
    show_notice(NoticeTone::INFO,
                QStringLiteral("Refused connection from %1: already linked to a peer").arg(peer));
}

void Quillmoor::show_link_up(const QString &ip, quint16 port, bool incoming)
{
    // For an outgoing link this slot touches neither the status text nor the peer history; the
    // buttons are set for both kinds.
    if (incoming) {
        status_label->setText(QStringLiteral("Status: 🟢 Peer connected"));
        if (!ip.isEmpty())
            peer_history->record(ip, port);
    }
    send_button->setEnabled(true);
    // A send of an earlier link cannot reach this one and so does not keep the button off.
    send_file_button->setEnabled(!selected_file_path.isEmpty() && !sending_on_current_link());
}

void Quillmoor::show_link_lost(const QString &reason)
{
    status_label->setText(QStringLiteral("Status: ⚠️ ") + reason);
    chat_history().append(QStringLiteral("<span style='color: red;'>--- ") + escape_html(reason)
                          + QStringLiteral(" ---</span><br>"));
    // Both buttons go off before the queue learns of the loss; show_link_up sets them again for
    // the next link.
    send_button->setEnabled(false);
    send_file_button->setEnabled(false);
    send_queue->link_lost();
}

void Quillmoor::show_offer(TransferId transfer_id, const ReceiveOffer &offer)
{
    // The prompt takes the lapse time as it is now, so a later set_offer_lapse affects only later
    // offers.
    auto *prompt = new ReceivePrompt(offer, this, offer_lapse);
    // Accepting, declining and lapsing each lead to their own answer. The id is captured by value,
    // so the answer goes to this offer even if another prompt has taken its place in offer_prompt.
    connect(prompt, &ReceivePrompt::accepted, this, [this, transfer_id](bool always) {
        _session->answer_offer(transfer_id, OfferAnswer::ACCEPTED, always);
    });
    // The notifier has to hear of it before the session does, since the answer can end the row at
    // once.
    connect(prompt, &ReceivePrompt::declined, this, [this, transfer_id] {
        // The user knows: the row's end is not told as a failure.
        notifier->declined_here(transfer_id);
        _session->answer_offer(transfer_id, OfferAnswer::DECLINED, false);
    });
    connect(prompt, &ReceivePrompt::lapsed, this, [this, transfer_id] {
        _session->answer_offer(transfer_id, OfferAnswer::LAPSED, false);
    });
    // The offer's notification answers through the prompt and goes when the prompt's offer does.
    connect(prompt, &ReceivePrompt::ended, notifier.get(), &Notifier::offer_ended);
    // Going through the prompt's own accept and reject gives a click on the notification the same
    // path as a click in the prompt. The prompt is the receiver, so both connections end with it.
    connect(notifier.get(), &Notifier::offer_accepted, prompt, &ReceivePrompt::accept);
    connect(notifier.get(), &Notifier::offer_declined, prompt, &ReceivePrompt::reject);
    prompt->always_box()->setStyleSheet(check_box_style_sheet());
    offer_prompt = prompt;
    notifier->file_offered(offer.nickname, offer.file_name, format_file_size(offer.size));
    // show returns at once, unlike exec, so chat and running transfers carry on while the offer
    // waits.
    prompt->show();
}

void Quillmoor::update_send_button()
{
    send_file_button->setEnabled(!sending_on_current_link());
}

bool Quillmoor::sending_on_current_link() const
{
    return _session->sending_on_current_link();
}
