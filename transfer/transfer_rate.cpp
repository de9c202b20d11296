#include "transfer/transfer_rate.h"

#include <algorithm>
#include <array>
#include <cmath>

void RateMeter::add(Clock::time_point at, quint64 bytes_done)
{
    _latest = at;
    if (!_changes.empty() && _changes.back().bytes == bytes_done)
        return;
    _changes.push_back({at, bytes_done});
    // Keep one reading at least a window old: the rate is measured from it.
    while (_changes.size() > 2 && _changes[1].at <= at - WINDOW)
        _changes.pop_front();
}

std::optional<double> RateMeter::bytes_per_second() const
{
    if (_changes.size() < 2)
        return std::nullopt;
    const Reading &first = _changes.front();
    const Reading &last = _changes.back();
    if (last.at <= first.at || last.bytes < first.bytes)
        return std::nullopt;
    // The slope fitted to every reading in the window: a count read only at ticks, or moved in
    // steps, puts each reading off by up to a step, and the fit evens that out.
    const auto seconds = [&](Clock::time_point at) {
        return std::chrono::duration<double>(at - first.at).count();
    };
    double mean_t = 0;
    double mean_b = 0;
    for (const Reading &reading : _changes) {
        mean_t += seconds(reading.at);
        mean_b += double(reading.bytes - first.bytes);
    }
    mean_t /= double(_changes.size());
    mean_b /= double(_changes.size());
    double covariance = 0;
    double variance = 0;
    for (const Reading &reading : _changes) {
        const double dt = seconds(reading.at) - mean_t;
        covariance += dt * (double(reading.bytes - first.bytes) - mean_b);
        variance += dt * dt;
    }
    double rate = covariance / variance;
    // A count that stops moving for longer than its usual step lowers the rate from then on,
    // so that a stalled transfer does not go on showing its last speed.
    const Clock::duration step = (last.at - first.at) / qint64(_changes.size() - 1);
    if (_latest - step > last.at)
        rate = std::min(rate, double(last.bytes - first.bytes) / seconds(_latest - step));
    return std::max(rate, 0.0);
}

std::optional<std::chrono::seconds> RateMeter::time_left(quint64 total) const
{
    const std::optional<double> rate = bytes_per_second();
    if (!rate || *rate <= 0)
        return std::nullopt;
    const quint64 done = _changes.back().bytes;
    const double left = done >= total ? 0.0 : double(total - done) / *rate;
    return std::chrono::seconds(qint64(std::llround(std::min(left, 1e9))));
}

QString format_rate(double bytes_per_second)
{
    static constexpr std::array<const char *, 5> units = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
    double value = std::max(bytes_per_second, 0.0);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal where it tells something; "512 KB/s" rather than "512.0 KB/s".
    const int decimals = value < 100.0 ? 1 : 0;
    return QString::number(value, 'f', decimals) + u' ' + QLatin1StringView(units[unit]);
}

QString format_duration(std::chrono::seconds duration)
{
    const qint64 total = std::max<qint64>(duration.count(), 0);
    const qint64 hours = total / 3600;
    const qint64 minutes = total % 3600 / 60;
    const qint64 seconds = total % 60;
    if (hours > 0)
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes);
    if (minutes > 0)
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(seconds);
    return QStringLiteral("%1 s").arg(seconds);
}
