#pragma once

#include <chrono>

#include <QByteArray>
#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

// What a sender offers, as the prompt shows it.
struct ReceiveOffer {
    QString nickname;
    QString address;
    QString file_name;
    quint64 size = 0;
    // The key its program proved on this link. Empty for a base-only peer, or one whose proof
    // failed: such a peer can be trusted only by its address.
    QByteArray verified_key;
};

// Asks whether to accept one offered file, without blocking the window: the owner calls show(),
// never exec() or open(). Exactly one of accepted, declined and lapsed is emitted, then the
// prompt closes and deletes itself; the owner holds it by QPointer.
class ReceivePrompt : public QDialog
{
    Q_OBJECT

public:
    // The sender gives up after its own 90 s wait for FILE_ACK, which began before the offer
    // arrived. The prompt lapses earlier, so that a FILE_ACK sent at its last moment still
    // finds the sender waiting, and a sender of this program hears of the lapse.
    static constexpr std::chrono::milliseconds SENDER_WAIT = std::chrono::seconds(90);
    static constexpr std::chrono::milliseconds ANSWER_MARGIN = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds LAPSE_AFTER = SENDER_WAIT - ANSWER_MARGIN;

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

signals:
    // `always`: the user ticked "Always accept from this peer".
    void accepted(bool always);
    void declined();
    void lapsed();

public slots:
    // Escape and the title bar's close button come here: a decline.
    void reject() override;

private:
    // Marks the offer answered; false when it already was.
    bool answer();

    ReceiveOffer _offer;
    std::chrono::milliseconds _lapse_after;
    QLabel *_text;
    QCheckBox *_always;
    QPushButton *_accept;
    QPushButton *_decline;
    QTimer *_lapse;
    bool _answered = false;
};
