#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include <QObject>
#include <QString>
#include <QTimer>

#include "transfer/transfer_rate.h"

class QLabel;

// A finished transfer's speed: only the bytes that moved (`bytes_done` less those
// `already_there`, as after a resume) over the time they moved. Under 10 s the time has a
// decimal ("over 0.4 s"); under 0.1 s no rate is told, as it would be noise.
QString average_text(quint64 bytes_done, quint64 already_there, std::chrono::nanoseconds took);
class Quillmoor;

using TransferId = qint64;

// The speed and time left of each running transfer, in its row's tooltip and, for the
// transfers in flight, in the window's status bar. The per-chunk path only stores a count
// (record); a timer reads the counts a few times a second and updates what is shown.
class TransferRates : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds TICK{250};
    // How long the link may move no byte of a transfer in flight before its rate gives way
    // to "stalled": well above the pacing's longest pause and a slow link's round trip.
    static constexpr std::chrono::milliseconds STALL_AFTER{5000};
    using Clock = RateMeter::Clock;

    explicit TransferRates(Quillmoor &window);

    void started(TransferId id, const QString &name, quint64 size);
    // Called for every chunk: nothing but a store.
    void record(TransferId id, quint64 bytes_done)
    {
        if (const auto found = _counts.find(id); found != _counts.end())
            found->second = bytes_done;
    }
    // A resume: the first `offset` bytes were already there, and the rest moves from now on.
    void resumed(TransferId id, quint64 offset);
    void finished(TransferId id, bool success);
    // The row is gone: nothing of the transfer is kept or shown.
    void forget(TransferId id);

    // What the row's tooltip says about the speed: empty for a row without a transfer.
    QString rate_text(TransferId id) const;
    // The whole tooltip of the transfer's row.
    QString tooltip(TransferId id) const;
    QString status_text() const;
    void tick();

    // Tests feed their own times, and a shorter stall.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    std::chrono::milliseconds stall_after = STALL_AFTER;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Transfer {
        QString name;
        quint64 size = 0;
        Clock::time_point started;
        RateMeter meter;
        bool running = true;
        // The link's own count, acknowledged bytes of a send or received bytes, and since when
        // it has not moved.
        quint64 link_bytes = 0;
        Clock::time_point link_moved;
        Clock::duration still{};
        // Bytes there before it began (a resume's), not counted in the average; `started`
        // moves on while no byte beyond them has come, as while an offer waits for its OK.
        quint64 already_there = 0;
        // Once ended: the bytes moved and the time it took.
        quint64 moved = 0;
        Clock::duration took{};
        bool success = false;
    };
    bool _in_flight(TransferId id) const;
    void _follow_link(TransferId id, Transfer &transfer, Clock::time_point now) const;
    void _end(TransferId id, Transfer &transfer, bool success);
    QString _running_text(const Transfer &transfer) const;
    std::optional<TransferId> _row_id(int row) const;

    Quillmoor &_window;
    QLabel *_label;
    QTimer _timer;
    std::map<TransferId, quint64> _counts;
    std::map<TransferId, Transfer> _transfers;
    std::optional<TransferId> _last_ended;
};
