/*
 * Shows the progress of one transfer at a time, as a bar redrawn in place on a terminal and as
 * plain lines elsewhere. begin() forgets the last file's phase and step, update() writes only when
 * the phase or the scaled step changes, and end() wipes the bar.
 */
#include "cli/progress_lines.h"

#include <algorithm>

#include "app/format.h"

namespace {

// Carriage return and "erase the line": the bar is drawn again from the left.
constexpr char CLEAR_LINE[] = "\r\x1b[2K";

QString phase_of(const QString &status)
{
    // The first word alone: the figures after it change with the bytes and would make each status
    // look like a new phase.
    return status.section(u' ', 0, 0);
}

qint64 share(quint64 done, quint64 total, qint64 parts)
{
    // An empty file counts as complete, which also avoids dividing by zero. Otherwise the share is
    // rounded down: 5 of 8 in 10 parts gives 6.
    if (total == 0)
        return parts;
    return qint64(std::min<double>(double(done) / double(total), 1.0) * double(parts));
}

} // namespace

ProgressLines::ProgressLines(Writer writer, bool terminal, int columns)
    : write(std::move(writer))
    , terminal(terminal)
    , columns(std::max(columns, 20))
{}

void ProgressLines::begin(const QString &file_name, quint64)
{
    end();
    name = file_name;
    phase.clear();
    shown_step.reset();
}

void ProgressLines::update(quint64 done, quint64 total, const QString &status)
{
    if (!status.isEmpty() && phase_of(status) != phase) {
        phase = phase_of(status);
        // A new phase shows its first step even if the old one stopped at the same number.
        shown_step.reset();
    }
    const QString what = phase.isEmpty() ? QStringLiteral("Transfer") : phase;
    if (!terminal) {
        const qint64 step = share(done, total, 10);
        if (shown_step && step <= *shown_step)
            return;
        shown_step = step;
        write(
            (QStringLiteral("%1: %2 %3% (%4 / %5)\n")
                 .arg(name, what.endsWith(u"...") ? what.chopped(3) : what,
                      QString::number(step * 10), format_file_size(done), format_file_size(total)))
                .toUtf8());
        return;
    }
    const qint64 step = share(done, total, 1000);
    if (shown_step && step == *shown_step)
        return;
    shown_step = step;
    const QString figures =
        QStringLiteral(" %1% %2 / %3")
            .arg(QString::number(step / 10), format_file_size(done), format_file_size(total));
    // The name gives way first: the bar and its figures stay on one line.
    const int width = std::clamp(columns / 3, 10, 40);
    const int filled = int(share(done, total, width));
    const QString gauge = u'[' + QString(filled, u'#') + QString(width - filled, u'-') + u']';
    QString label = name;
    // Leaves the last column free and one for the space. With 80 columns the gauge takes 28;
    // figures of 20 leave 30 for the name.
    const qsizetype room = columns - 1 - gauge.size() - figures.size() - 1;
    if (label.size() > room)
        label = room > 1 ? label.left(room - 1) + u'~' : QString();
    draw(label + u' ' + gauge + figures);
}

void ProgressLines::end()
{
    if (!bar.isEmpty())
        write(QByteArray(CLEAR_LINE));
    bar.clear();
}

void ProgressLines::line(const QString &text)
{
    // Copied first, since end() empties the bar.
    const QString shown = bar;
    end();
    write((text + u'\n').toUtf8());
    if (!shown.isEmpty())
        draw(shown);
}

void ProgressLines::draw(const QString &text)
{
    bar = text;
    write(QByteArray(CLEAR_LINE) + text.toUtf8());
}
