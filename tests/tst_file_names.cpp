/*
 * Tests how a name announced by a peer becomes a new file on disk. One part reduces the announced
 * text to a bare file name or refuses it; the other creates a file under that name, or under a
 * numbered variant when the name is taken. The file tests work in temporary folders and use the
 * returned descriptor and path together, then read back the entries that were there before. This
 * shows both that the chosen name is right and that nothing existing was overwritten.
 */
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "support/test_data.h"
#include "transfer/file_names.h"

class tst_FileNames : public QObject
{
    Q_OBJECT

private slots:
    void reduce_data();
    void reduce();
    void unique_name_data();
    void unique_name();
    void taken_by_anything_data();
    void taken_by_anything();
    void name_taken_after_the_test_moves_on();
    void missing_folder_is_reported();
};

// The last component counts, with both slash and backslash as separators, and then a drive prefix
// is dropped. The dot names must be refused after that step: "C:.." turns into ".." only once "C:"
// is gone.
void tst_FileNames::reduce_data()
{
    QTest::addColumn<QString>("announced");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("reduced");
    QTest::newRow("plain") << QStringLiteral("x.txt") << true << QStringLiteral("x.txt");
    QTest::newRow("parent") << QStringLiteral("../x.txt") << true << QStringLiteral("x.txt");
    QTest::newRow("nested") << QStringLiteral("a/b/c.txt") << true << QStringLiteral("c.txt");
    QTest::newRow("windows path") << QStringLiteral("C:\\temp\\x.txt") << true
                                  << QStringLiteral("x.txt");
    QTest::newRow("drive relative") << QStringLiteral("C:x.txt") << true << QStringLiteral("x.txt");
    QTest::newRow("mixed separators")
        << QStringLiteral("a\\b/..\\y.bin") << true << QStringLiteral("y.bin");
    // Only a single letter before the colon is a drive, so "ab:c" stays whole.
    QTest::newRow("two letters and a colon")
        << QStringLiteral("ab:c") << true << QStringLiteral("ab:c");
    // The prefix is removed once: "x:y:z" gives "y:z", although "y:" looks like a drive again.
    QTest::newRow("colon later") << QStringLiteral("x:y:z") << true << QStringLiteral("y:z");
    QTest::newRow("dotfile") << QStringLiteral(".bashrc") << true << QStringLiteral(".bashrc");
    QTest::newRow("empty") << QString() << false << QString();
    QTest::newRow("dot") << QStringLiteral(".") << false << QString();
    QTest::newRow("dot dot") << QStringLiteral("..") << false << QString();
    QTest::newRow("a/..") << QStringLiteral("a/..") << false << QString();
    QTest::newRow("trailing slash") << QStringLiteral("dir/") << false << QString();
    QTest::newRow("drive only") << QStringLiteral("C:") << false << QString();
    QTest::newRow("drive and dot dot") << QStringLiteral("C:..") << false << QString();
    // System calls end a path at the first NUL, so this name would reach the disk as "x" while the
    // program shows something longer.
    QTest::newRow("NUL") << QStringLiteral("x") + QChar(u'\0') + QStringLiteral(".txt") << false
                         << QString();
}

void tst_FileNames::reduce()
{
    QFETCH(QString, announced);
    QFETCH(bool, usable);
    QFETCH(QString, reduced);
    const std::optional<QString> name = reduce_to_file_name(announced);
    QCOMPARE(name.has_value(), usable);
    // For a refused name there is no value to read, and the third column is only filler.
    if (usable)
        QCOMPARE(*name, reduced);
}

void tst_FileNames::unique_name_data()
{
    QTest::addColumn<QString>("announced");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<quint64>("first_counter");
    // Most rows start counting at 1, so the hint is a default argument and only the rows about
    // hints spell it out.
    const auto row = [](const char *tag, const char *announced, QStringList existing,
                        const char *expected, quint64 first_counter = 1) {
        QTest::newRow(tag) << QString::fromUtf8(announced) << existing
                           << QString::fromUtf8(expected) << first_counter;
    };
    row("free", "report.pdf", {}, "report.pdf");
    row("taken", "report.pdf", {QStringLiteral("report.pdf")}, "report_1.pdf");
    row("first two taken", "report.pdf",
        {QStringLiteral("report.pdf"), QStringLiteral("report_1.pdf")}, "report_2.pdf");
    row("gap", "report.pdf", {QStringLiteral("report.pdf"), QStringLiteral("report_2.pdf")},
        "report_1.pdf");
    // The counter goes before the last dot, so only the final suffix stays behind it.
    row("double suffix", "archive.tar.gz", {QStringLiteral("archive.tar.gz")}, "archive.tar_1.gz");
    // A leading dot does not begin a suffix, so the counter goes to the end. In ".tar.gz" the
    // second dot does begin one, which gives ".tar_1.gz".
    row("dotfile", ".bashrc", {QStringLiteral(".bashrc")}, ".bashrc_1");
    row("dotfile with suffix", ".tar.gz", {QStringLiteral(".tar.gz")}, ".tar_1.gz");
    row("trailing dot", "file.", {QStringLiteral("file.")}, "file_1.");
    // Only dots stand before the last dot, so there is no stem to number and the whole name is
    // kept in front of the counter.
    row("leading dots only", "..abc", {QStringLiteral("..abc")}, "..abc_1");
    row("no suffix", "README", {QStringLiteral("README")}, "README_1");
    row("space in suffix", "notes.final copy", {QStringLiteral("notes.final copy")},
        "notes_1.final copy");
    // A "%" in a name must not be read as a placeholder of a text template.
    row("percent signs", "a%2%1.txt", {QStringLiteral("a%2%1.txt")}, "a%2%1_1.txt");

    // A caller's hint never passes over a free name among the first UNIQUE_NAME_FULL_SEARCH,
    // and past them it is taken, or the first free name after it.
    const auto run = [](quint64 last, quint64 freed = 0) {
        QStringList names{QStringLiteral("u.txt")};
        for (quint64 counter = 1; counter <= last; ++counter) {
            if (counter != freed)
                names << QStringLiteral("u_%1.txt").arg(counter);
        }
        return names;
    };
    row("freed before the hint", "u.txt", run(2, 1), "u_1.txt", 3);
    // The literal 100 here and 103 below fit a UNIQUE_NAME_FULL_SEARCH of 100, so a change of that
    // constant means changing these rows.
    row("freed last of the full search", "u.txt", run(UNIQUE_NAME_FULL_SEARCH + 1, 100),
        "u_100.txt", 500);
    row("hint past the full search", "u.txt", run(UNIQUE_NAME_FULL_SEARCH), "u_500.txt", 500);
    // Names up to 102 are taken. The hint of 50 lies within the full search, which finds nothing
    // free up to 100, and the count then passes 101 and 102.
    row("hint within the full search", "u.txt", run(UNIQUE_NAME_FULL_SEARCH + 2), "u_103.txt", 50);
}

void tst_FileNames::unique_name()
{
    QFETCH(QString, announced);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    QFETCH(quint64, first_counter);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The old content includes the file's own name, so the check at the end would notice both an
    // overwritten file and two that were swapped.
    for (const QString &name : existing)
        QVERIFY(!write_file(folder.filePath(name), "old " + name.toUtf8()).isEmpty());

    const CreatedFile created =
        create_unique_file(folder.path(), announced, entry_exists, first_counter);
    QVERIFY2(created.fd, qPrintable(created.error));
    QCOMPARE(created.path, folder.filePath(expected));
    // Writing through the descriptor and reading back by path proves that both refer to the same
    // file. The cast is there because QCOMPARE wants equal types.
    QCOMPARE(::write(created.fd.get(), "new", 3), ssize_t(3));
    QCOMPARE(read_file(folder.filePath(expected)), QByteArray("new"));
    for (const QString &name : existing)
        QCOMPARE(read_file(folder.filePath(name)), "old " + name.toUtf8());
}

void tst_FileNames::taken_by_anything_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("announced");
    QTest::addColumn<QString>("expected");
    QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("photos")
                            << QStringLiteral("photos_1");
    // A test that follows links calls a dangling one absent. The name must count as taken all the
    // same, since opening it for creation could make the link's target.
    QTest::newRow("dangling link")
        << QStringLiteral("dangling") << QStringLiteral("x.txt") << QStringLiteral("x_1.txt");
    QTest::newRow("link to a file")
        << QStringLiteral("link") << QStringLiteral("x.txt") << QStringLiteral("x_1.txt");
}

void tst_FileNames::taken_by_anything()
{
    QFETCH(QString, kind);
    QFETCH(QString, announced);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString entry = folder.filePath(announced);
    // The target lies in a second folder, so a write that followed the link would land outside the
    // receiving one.
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    if (kind == u"folder") {
        QVERIFY(QDir(folder.path()).mkdir(announced));
    } else {
        // For a dangling link the target is left out, and the link is made all the same.
        if (kind == u"link")
            QVERIFY(!write_file(target, "precious").isEmpty());
        QVERIFY(QFile::link(target, entry));
    }

    const CreatedFile created = create_unique_file(folder.path(), announced);
    QVERIFY2(created.fd, qPrintable(created.error));
    QCOMPARE(created.path, folder.filePath(expected));
    QCOMPARE(::write(created.fd.get(), "new", 3), ssize_t(3));

    // Nothing was written through the link, and a dangling one still points at nothing.
    if (kind == u"link")
        QCOMPARE(read_file(target), QByteArray("precious"));
    if (kind == u"dangling")
        QVERIFY(!QFile::exists(target));
    QCOMPARE(read_file(folder.filePath(expected)), QByteArray("new"));
}

// Checking and creating are two steps, and another program can take the name in between. Creation
// itself must therefore refuse an existing entry and move to the next counter: "x.txt", "x_1.txt"
// and the link "x_2.txt" all fail, which leaves "x_3.txt".
void tst_FileNames::name_taken_after_the_test_moves_on()
{
    // The existence test sees nothing, as if each entry had appeared just after it was made.
    QTemporaryDir folder;
    QVERIFY(!write_file(folder.filePath(QStringLiteral("x.txt")), "first").isEmpty());
    QVERIFY(!write_file(folder.filePath(QStringLiteral("x_1.txt")), "second").isEmpty());
    QVERIFY(QFile::link(folder.filePath(QStringLiteral("nowhere")),
                        folder.filePath(QStringLiteral("x_2.txt"))));
    const CreatedFile created = create_unique_file(folder.path(), QStringLiteral("x.txt"),
                                                   [](const QString &) { return false; });
    QVERIFY2(created.fd, qPrintable(created.error));
    QCOMPARE(created.path, folder.filePath(QStringLiteral("x_3.txt")));
    QCOMPARE(read_file(folder.filePath(QStringLiteral("x.txt"))), QByteArray("first"));
    QCOMPARE(read_file(folder.filePath(QStringLiteral("x_1.txt"))), QByteArray("second"));
    QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("nowhere"))));
}

// An error other than a taken name must end the search, because no counter would help in a folder
// that does not exist. The caller gets an empty descriptor and the system's text for ENOENT.
void tst_FileNames::missing_folder_is_reported()
{
    QTemporaryDir folder;
    const CreatedFile created =
        create_unique_file(folder.filePath(QStringLiteral("missing")), QStringLiteral("x.txt"));
    QVERIFY(!created.fd);
    QCOMPARE(created.error, QStringLiteral("No such file or directory"));
}

QTEST_APPLESS_MAIN(tst_FileNames)
#include "tst_file_names.moc"
