// The chat log's memory and append time over a long run of peer lines, as the window shows
// them (a visible QTextEdit, events handled between lines), with the log's bound and, to
// compare, a plain QTextEdit::append. Prints figures; fails nothing.
//
//   ninja chat_log_bench && QT_QPA_PLATFORM=offscreen build/bench/chat_log_bench [LINES]

#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextEdit>

#include "ui/chat_history.h"

namespace {

double rss_mib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return -1;
}

void run(const char *label, bool bounded, int lines)
{
    QTextEdit display;
    display.setReadOnly(true);
    display.resize(800, 500);
    display.show();
    QApplication::processEvents();
    const ChatHistory history(&display);
    const double before = rss_mib();
    QElapsedTimer timer;
    timer.start();
    qint64 last_ns = 0;
    const int last_from = lines - lines / 10;
    for (int i = 0; i < lines; ++i) {
        if (i == last_from)
            last_ns = timer.nsecsElapsed();
        const QString line = QStringLiteral("<span style='color: #2196F3;'>Peer: ")
                             + escape_html(QStringLiteral("line %1 of the run, some words").arg(i))
                             + QStringLiteral("</span>");
        if (bounded)
            history.append(line);
        else
            display.append(line);
        if (i % 100 == 99)
            QApplication::processEvents();
    }
    QApplication::processEvents();
    const qint64 total_ns = timer.nsecsElapsed();
    const double after = rss_mib();
    std::printf("%-22s %d lines: RSS %.1f -> %.1f MiB (+%.1f MiB, %.0f B a line), "
                "%d paragraphs kept; append %.1f us a line, %.1f us in the last tenth\n",
                label, lines, before, after, after - before, (after - before) * 1048576 / lines,
                display.document()->blockCount(), double(total_ns) / lines / 1000,
                double(total_ns - last_ns) / (lines - last_from) / 1000);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int lines = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    // Each run in its own window; the bounded run first, so the plain run's growth cannot hide
    // it in memory the allocator kept.
    run("ChatHistory (bounded)", true, lines);
    run("QTextEdit::append", false, lines);
    return 0;
}
