#include <QtTest>

#include "cli/progress_lines.h"

// Progress on standard error: plain lines bounded in number off a terminal, one bar redrawn in
// place on one, and whole lines that never land inside the bar.
class tst_ProgressLines : public QObject
{
    Q_OBJECT

private slots:
    void plain_lines_data();
    void plain_lines();
    void bar_redraws_in_place();
};

namespace {

constexpr quint64 SIZE = 1000 * 1000;

struct Recorder {
    QByteArrayList writes;
    ProgressLines::Writer writer()
    {
        return [this](const QByteArray &bytes) { writes << bytes; };
    }
    QByteArray all() const { return writes.join(); }
};

} // namespace

void tst_ProgressLines::plain_lines_data()
{
    QTest::addColumn<int>("updates");
    QTest::addColumn<QStringList>("phases");
    QTest::addColumn<int>("lines");
    // Every tenth once, however many reports; each phase counts its own.
    QTest::newRow("one phase, many reports")
        << 5000 << QStringList{QStringLiteral("Sending...")} << 11;
    QTest::newRow("few reports") << 3 << QStringList{QStringLiteral("Receiving...")} << 3;
    QTest::newRow("a resume's check, then the rest")
        << 1000 << QStringList{QStringLiteral("Verifying"), QStringLiteral("Sending...")} << 22;
}

void tst_ProgressLines::plain_lines()
{
    QFETCH(int, updates);
    QFETCH(QStringList, phases);
    QFETCH(int, lines);
    Recorder recorder;
    ProgressLines progress(recorder.writer(), false);
    progress.begin(QStringLiteral("f.bin"), SIZE);
    for (const QString &phase : phases)
        for (int i = 1; i <= updates; ++i)
            progress.update(SIZE * quint64(i) / quint64(updates), SIZE,
                            phase + QStringLiteral(" x"));
    const QByteArray text = recorder.all();
    QCOMPARE(text.count('\n'), lines);
    QVERIFY(!text.contains('\r'));
    QVERIFY(text.endsWith(
        QStringLiteral("f.bin: %1 100% (976.56 KB / 976.56 KB)\n")
            .arg(phases.back().endsWith(u"...") ? phases.back().chopped(3) : phases.back())
            .toUtf8()));
}

void tst_ProgressLines::bar_redraws_in_place()
{
    Recorder recorder;
    const int columns = 60;
    ProgressLines progress(recorder.writer(), true, columns);
    progress.begin(QStringLiteral("a name far too long to fit beside the bar on one line.bin"),
                   SIZE);
    for (quint64 done = 0; done <= SIZE; done += SIZE / 4000)
        progress.update(done, SIZE, QStringLiteral("Sending... x"));
    // At most one redraw per thousandth, each from the left, never a new line.
    QVERIFY(recorder.writes.size() <= 1001);
    for (const QByteArray &write : std::as_const(recorder.writes)) {
        QVERIFY(write.startsWith("\r\x1b[2K"));
        QVERIFY(!write.contains('\n'));
        QVERIFY2(QString::fromUtf8(write.mid(5)).size() < columns, write.constData());
    }
    QVERIFY(recorder.writes.back().contains("[##########"));
    QVERIFY(recorder.writes.back().contains(" 100% "));

    // A whole line clears the bar, stands on its own, and the bar comes back below it.
    const QByteArray bar = recorder.writes.back();
    recorder.writes.clear();
    progress.line(QStringLiteral("--- Transfer cancelled by peer ---"));
    QCOMPARE(recorder.writes,
             (QByteArrayList{"\r\x1b[2K", "--- Transfer cancelled by peer ---\n", bar}));
    recorder.writes.clear();
    progress.end();
    QCOMPARE(recorder.writes, QByteArrayList{"\r\x1b[2K"});
    progress.line(QStringLiteral("sent"));
    QCOMPARE(recorder.writes.back(), QByteArray("sent\n"));
}

QTEST_APPLESS_MAIN(tst_ProgressLines)
#include "tst_progress_lines.moc"
