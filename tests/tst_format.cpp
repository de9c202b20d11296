/*
 * Checks the text format_file_size gives for byte counts, from zero to the largest 64-bit value,
 * and for negative signed counts. Qt Test calls file_size_data first, then runs file_size once per
 * row it added. The signed cases have their own slot because the table's column is unsigned.
 */
#include <limits>

#include <QtTest>

#include "app/format.h"

class tst_Format : public QObject
{
    Q_OBJECT

private slots:
    void file_size_data();
    void file_size();
    void negative_signed_counts();
};

void tst_Format::file_size_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    const quint64 KiB = 1024;
    QTest::newRow("zero") << quint64(0) << QStringLiteral("0.00 B");
    QTest::newRow("1023") << quint64(1023) << QStringLiteral("1023.00 B");
    QTest::newRow("1024") << KiB << QStringLiteral("1.00 KB");
    // 1152 / 1024 is exactly 1.125, halfway between two results, so the even digit wins: 1.12. In
    // the next row 1.375 goes up to 1.38.
    QTest::newRow("tie to even") << quint64(1152) << QStringLiteral("1.12 KB");
    QTest::newRow("tie to even upward") << quint64(1408) << QStringLiteral("1.38 KB");
    QTest::newRow("1536") << quint64(1536) << QStringLiteral("1.50 KB");
    QTest::newRow("chunk") << quint64(131072) << QStringLiteral("128.00 KB");
    // The unit is settled before rounding: 1048575 / 1024 = 1023.999 stays in KB although it
    // prints as 1024.00.
    QTest::newRow("just under a MB") << quint64(1048575) << QStringLiteral("1024.00 KB");
    QTest::newRow("1 MB") << KiB * KiB << QStringLiteral("1.00 MB");
    QTest::newRow("1 GB") << KiB * KiB * KiB << QStringLiteral("1.00 GB");
    QTest::newRow("1 TB") << KiB * KiB * KiB * KiB << QStringLiteral("1.00 TB");
    QTest::newRow("1 PB") << KiB * KiB * KiB * KiB * KiB << QStringLiteral("1.00 PB");
    QTest::newRow("no unit above PB")
        << KiB * KiB * KiB * KiB * KiB * KiB << QStringLiteral("1024.00 PB");
    QTest::newRow("largest count")
        << std::numeric_limits<quint64>::max() << QStringLiteral("16384.00 PB");
}

void tst_Format::file_size()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(format_file_size(bytes), text);
}

void tst_Format::negative_signed_counts()
{
    // Taken as quint64, -1 would be the largest count and read 16384.00 PB.
    QCOMPARE(format_file_size(qint64(-1)), QStringLiteral("0 B"));
    QCOMPARE(format_file_size(std::numeric_limits<qint64>::min()), QStringLiteral("0 B"));
    QCOMPARE(format_file_size(-5), QStringLiteral("0 B"));
    QCOMPARE(format_file_size(qint64(1536)), QStringLiteral("1.50 KB"));
}

QTEST_APPLESS_MAIN(tst_Format)
#include "tst_format.moc"
