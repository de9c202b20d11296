/*
 * Checks how escape_controls rewrites text for display: control characters, line separators and
 * lone surrogates become visible escapes, other text passes through unchanged. The data method
 * lists inputs with their expected results, and QtTest runs the test body once for each row.
 */
#include <QtTest>

#include "net/diagnostics.h"

class tst_Diagnostics : public QObject
{
    Q_OBJECT

private slots:
    void escape_controls_data();
    void escape_controls();
};

void tst_Diagnostics::escape_controls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << QStringLiteral("report.pdf") << QStringLiteral("report.pdf");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("non-ASCII and emoji") << QStringLiteral("été ✅ 👨‍👩‍👧.txt")
                                         << QStringLiteral("été ✅ 👨‍👩‍👧.txt");
    QTest::newRow("backslash and percent")
        << QStringLiteral("a\\n %1.txt") << QStringLiteral("a\\n %1.txt");
    QTest::newRow("forged line") << QStringLiteral("x\n✓ New connection from 10.6.6.6:666\r\n")
                                 << QStringLiteral("x\\n✓ New connection from 10.6.6.6:666\\r\\n");
    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a\\tb");
    QTest::newRow("terminal escape") << QStringLiteral("\x1b[2J\x1b]0;title\x07")
                                     << QStringLiteral("\\x1b[2J\\x1b]0;title\\x07");
    // The explicit length keeps all four characters, a, NUL, b and DEL; without it the text would
    // end at the NUL and the row would test only "a".
    QTest::newRow("NUL and DEL") << QString::fromUtf8("a\0b\x7f", 4)
                                 << QStringLiteral("a\\x00b\\x7f");
    QTest::newRow("C1 controls") << QStringLiteral("\u0085\u009b") << QStringLiteral("\\x85\\x9b");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029") << QStringLiteral("a\\u{2028}b\\u{2029}");
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QStringLiteral("\\u{d800}");
}

void tst_Diagnostics::escape_controls()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    // The leading :: reaches the free function; a plain name would find this test slot, which
    // takes no arguments.
    QCOMPARE(::escape_controls(text), escaped);
}

QTEST_APPLESS_MAIN(tst_Diagnostics)
#include "tst_diagnostics.moc"
