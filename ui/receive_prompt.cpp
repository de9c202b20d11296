/*
 * Shows one offered file and settles it once, whichever comes first: a button, the closing of the
 * window, the lapse timer or a withdrawal. Each way out goes through answer(), which stops both
 * timers, emits ended and turns later callers away; the signal for the outcome follows it. The
 * lapse has a timer of its own, while the countdown label is worked out from a clock that can be
 * replaced, so changing that clock does not move the lapse.
 */
#include "ui/receive_prompt.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/format.h"
#include "connection/identity.h"
#include "ui/notifier.h"

// The initializers depend on the order of the fields in the class: _clock must come before
// _shown_at, which calls it, and _countdown before _tick, which it owns.
ReceivePrompt::ReceivePrompt(const ReceiveOffer &offer, QWidget *parent,
                             std::chrono::milliseconds lapse_after)
    : QDialog(parent)
    , _offer(offer)
    , _lapse_after(lapse_after)
    , _text(new QLabel(this))
    , _always(new QCheckBox(this))
    , _accept(new QPushButton(QStringLiteral("Accept"), this))
    , _decline(new QPushButton(QStringLiteral("Decline"), this))
    , _lapse(new QTimer(this))
    , _clock([] { return std::chrono::steady_clock::now(); })
    , _shown_at(_clock())
    , _countdown(new QLabel(this))
    , _tick(new QTimer(_countdown))
{
    setWindowTitle(QStringLiteral("Incoming file"));
    setModal(false);
    setWindowModality(Qt::NonModal);
    setAttribute(Qt::WA_DeleteOnClose);

    // Everything from the peer is plain text, bounded, on lines of its own.
    const QString nickname = Notifier::shorten(offer.nickname, Notifier::MAX_NICKNAME);
    const QString who =
        nickname.isEmpty() ? offer.address : QStringLiteral("%1 (%2)").arg(nickname, offer.address);
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // One arg() call with all three texts replaces the places in a single pass, so a "%2" inside a
    // nickname stays as it is.
    _text->setText(QStringLiteral("%1 wants to send you a file:\n%2\n%3")
                       .arg(who, Notifier::shorten(offer.file_name, Notifier::MAX_NAME),
                            format_file_size(offer.size)));

    auto *note = new QLabel(this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    if (by_address_only()) {
        _always->setText(QStringLiteral("Always accept from this peer (by its address %1 only)")
                             .arg(offer.address));
        note->setText(QStringLiteral("This peer's program cannot prove who it is, so trust can "
                                     "only be by address: anyone at %1 would be trusted.")
                          .arg(offer.address));
    } else {
        _always->setText(QStringLiteral("Always accept from this peer"));
        note->setText(QStringLiteral("Its program proved its key: %1")
                          .arg(key_fingerprint(offer.verified_key)));
    }
    // Rounded up, so that 1500 ms is told as 2 s and a lapse under one second is not told as 0 s.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(lapse_after).count();
    auto *lapse_note =
        new QLabel(QStringLiteral("Unanswered, the offer lapses after %1 s.").arg(seconds), this);
    lapse_note->setTextFormat(Qt::PlainText);
    _countdown->setObjectName(QStringLiteral("lapse_countdown"));
    _countdown->setTextFormat(Qt::PlainText);
    _countdown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *lapse_row = new QHBoxLayout;
    lapse_row->addWidget(lapse_note, 1);
    lapse_row->addWidget(_countdown);

    // How the link settled: the code to read to the sender, and what speaks against the link.
    auto *link_note = new QLabel(this);
    link_note->setObjectName(QStringLiteral("link_note"));
    link_note->setTextFormat(Qt::PlainText);
    link_note->setWordWrap(true);
    link_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QStringList link_lines;
    // No-break spaces keep the code in one piece when the label wraps its text.
    if (!offer.link_code.isEmpty())
        link_lines << QStringLiteral("Link code: %1. The same code on the sender's screen proves "
                                     "that no one is in the middle.")
                          .arg(QString(offer.link_code).replace(u' ', QChar(0xA0)));
    if (!offer.doubt.isEmpty())
        link_lines << QStringLiteral("⚠ ") + offer.doubt;
    link_note->setText(link_lines.join(u'\n'));
    link_note->setVisible(!link_lines.isEmpty());
    if (!offer.may_trust) {
        _always->setEnabled(false);
        _always->setToolTip(QStringLiteral("This link cannot be trusted"));
    }

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(_accept, QDialogButtonBox::AcceptRole);
    buttons->addButton(_decline, QDialogButtonBox::RejectRole);
    // Enter must not take a file by accident.
    _accept->setAutoDefault(false);
    _decline->setDefault(true);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_text);
    layout->addWidget(_always);
    layout->addWidget(note);
    layout->addWidget(link_note);
    layout->addLayout(lapse_row);
    layout->addWidget(buttons);

    connect(_accept, &QPushButton::clicked, this, &ReceivePrompt::accept);
    connect(_decline, &QPushButton::clicked, this, &ReceivePrompt::reject);
    // The lapse counts from construction, not from show().
    _lapse->setSingleShot(true);
    _lapse->setInterval(lapse_after);
    connect(_lapse, &QTimer::timeout, this, [this] {
        if (!answer())
            return;
        emit lapsed();
        close();
    });
    _lapse->start();

    // The label's own tick, apart from the lapse: never early, so that a tick does not show
    // the second that is still running.
    _tick->setTimerType(Qt::PreciseTimer);
    _tick->setInterval(TICK);
    connect(_tick, &QTimer::timeout, this, &ReceivePrompt::show_time_left);
    _tick->start();
    // Fills the label now; the first tick comes only after a whole interval.
    show_time_left();
}

void ReceivePrompt::set_countdown_clock(Clock clock, std::chrono::milliseconds tick)
{
    // Carries the time already shown over to the new clock, whose zero may be elsewhere. With 3 s
    // gone and a new clock that reads 100 s, _shown_at becomes 97 s and the label does not jump.
    const auto shown_for = _clock() - _shown_at;
    _clock = std::move(clock);
    _shown_at = _clock() - shown_for;
    _tick->setInterval(tick);
    show_time_left();
}

void ReceivePrompt::show_time_left()
{
    using namespace std::chrono;
    const auto left =
        std::max(_lapse_after - duration_cast<milliseconds>(_clock() - _shown_at), milliseconds(0));
    // Rounded, so that a tick a little late or early still shows its own second.
    const auto seconds = duration_cast<std::chrono::seconds>(left + milliseconds(500)).count();
    // 79040 ms and 78960 ms left both give 79 and show 1:19. The padding to two digits makes 65 s
    // read 1:05.
    _countdown->setText(QStringLiteral("Lapses in %1:%2")
                            .arg(seconds / 60)
                            .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

void ReceivePrompt::accept()
{
    if (!answer())
        return;
    // On a visible dialog, close() comes back through reject(), where answer() is now false, so
    // declined is not emitted. QDialog's own rejected signal still fires then, even after an
    // accept, so it is no sign of a decline.
    emit accepted(_always->isChecked());
    close();
}

void ReceivePrompt::withdraw()
{
    // The result does not matter: an offer already answered just closes. Marking it here keeps the
    // reject() that close() leads to from emitting declined; ended is still emitted if nothing had
    // answered before.
    answer();
    close();
}

void ReceivePrompt::reject()
{
    if (answer())
        emit declined();
    QDialog::reject();
}

bool ReceivePrompt::answer()
{
    // The flag is set before ended is emitted, so a slot that calls back into the prompt cannot
    // answer it a second time.
    if (std::exchange(_answered, true))
        return false;
    _lapse->stop();
    _tick->stop();
    emit ended();
    return true;
}
