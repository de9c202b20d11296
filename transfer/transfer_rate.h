#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include <QString>

// The rate of one transfer, smoothed over a few seconds, from readings of its byte count taken
// by a timer. Readings that repeat the count add nothing: the sending side reports once per
// percent, so its count moves in steps that may lie seconds apart.
class RateMeter
{
public:
    using Clock = std::chrono::steady_clock;
    // Longer than a batch and its pause (0.65 s at the program's pacing) several times over,
    // so that the pauses move the rate by a few percent at most.
    static constexpr Clock::duration WINDOW = std::chrono::seconds(5);

    void add(Clock::time_point at, quint64 bytes_done);
    // Bytes per second, once two different counts have been read.
    std::optional<double> bytes_per_second() const;
    std::optional<std::chrono::seconds> time_left(quint64 total) const;

private:
    struct Reading {
        Clock::time_point at;
        quint64 bytes = 0;
    };
    std::deque<Reading> _changes; // the first reading and each one that moved the count
    Clock::time_point _latest{};  // the latest reading, moved or not
};

// "9.6 MB/s", with the units of format_file_size.
QString format_rate(double bytes_per_second);
// "1 h 23 min", "4 min 10 s", "12 s".
QString format_duration(std::chrono::seconds duration);
