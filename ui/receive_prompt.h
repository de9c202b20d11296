#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QDialog>
#include <QString>

#include "transfer/offer.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

// Asks whether to accept one offered file, without blocking the window: the owner calls show(),
// never exec() or open(). Exactly one of accepted, declined and lapsed is emitted, then the
// prompt closes and deletes itself; the owner holds it by QPointer.
class ReceivePrompt : public QDialog
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds SENDER_WAIT = OFFER_SENDER_WAIT;
    static constexpr std::chrono::milliseconds ANSWER_MARGIN = OFFER_ANSWER_MARGIN;
    static constexpr std::chrono::milliseconds LAPSE_AFTER = OFFER_LAPSE_AFTER;

    explicit ReceivePrompt(const ReceiveOffer &offer, QWidget *parent = nullptr,
                           std::chrono::milliseconds lapse_after = LAPSE_AFTER);

    bool by_address_only() const { return _offer.verified_key.isEmpty(); }
    std::chrono::milliseconds lapse_after() const { return _lapse_after; }
    const ReceiveOffer &offer() const { return _offer; }
    // The offer went away (the sender cancelled, the link dropped): closes with no signal.
    void withdraw();

    QPushButton *accept_button() const { return _accept; }
    QPushButton *decline_button() const { return _decline; }
    QCheckBox *always_box() const { return _always; }

    // The countdown beside the lapse note: "Lapses in 1:19", read from `clock` at every tick.
    // Tests drive a clock of their own with a short tick; the lapse itself keeps its timer.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds TICK = std::chrono::seconds(1);
    void set_countdown_clock(Clock clock, std::chrono::milliseconds tick = TICK);
    QLabel *countdown_label() const { return _countdown; }

signals:
    // `always`: the user ticked "Always accept from this peer".
    void accepted(bool always);
    void declined();
    void lapsed();
    // The offer has its answer, or went away: sent once, before any of the signals above.
    void ended();

public slots:
    // Escape and the title bar's close button come here: a decline.
    void reject() override;
    // What "Accept" does, with the check box as it stands.
    void accept() override;

private:
    // Marks the offer answered; false when it already was.
    bool answer();
    void show_time_left();

    ReceiveOffer _offer;
    std::chrono::milliseconds _lapse_after;
    QLabel *_text;
    QCheckBox *_always;
    QPushButton *_accept;
    QPushButton *_decline;
    QTimer *_lapse;
    bool _answered = false;

    Clock _clock;
    std::chrono::steady_clock::time_point _shown_at;
    QLabel *_countdown;
    QTimer *_tick;
};
