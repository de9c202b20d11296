#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

// The progress of the transfer in flight, for standard error: on a terminal one bar that
// redraws in place, otherwise plain lines at each tenth, at most eleven per phase (sending,
// receiving, verifying a prefix). Whole lines (a file's result, a notice) go between.
class ProgressLines
{
public:
    using Writer = std::function<void(const QByteArray &)>;

    ProgressLines(Writer writer, bool terminal, int columns = 80);

    void begin(const QString &name, quint64 size);
    // `status` is the session's ("Sending... 1.00 MB / 2.00 MB"); empty: the phase goes on.
    void update(quint64 done, quint64 total, const QString &status);
    // Ends the bar, so that the next line starts at the left.
    void end();
    void line(const QString &text);

private:
    void draw(const QString &text);

    Writer write;
    bool terminal;
    int columns;
    QString name;
    QString phase;
    std::optional<qint64> shown_step; // the tenth (plain) or the thousandth (bar) last shown
    QString bar;                      // what the terminal shows now; empty when nothing
};
