/*
 * Checks where resource_path() points: into share/quillmoor beside the program's bin when that is
 * a folder, otherwise into the current directory. Each test builds a temporary prefix, passes its
 * bin to set_program_folder() and compares the returned paths. That setting outlives a test, so
 * cleanup() resets it.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "app/resources.h"

class tst_Resources : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void installed_folder_beside_the_program();
    void current_directory_without_an_installed_folder_data();
    void current_directory_without_an_installed_folder();
};

void tst_Resources::cleanup()
{
    // Qt Test runs this after every data row too, even when a check has failed.
    set_program_folder({});
}

void tst_Resources::installed_folder_beside_the_program()
{
    QTemporaryDir prefix;
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/quillmoor")));
    set_program_folder(prefix.filePath(QStringLiteral("bin")));

    // canonicalPath() resolves symbolic links and is empty for a missing folder, so mkpath() must
    // come first.
    const QString share = QDir(prefix.filePath(QStringLiteral("share/quillmoor"))).canonicalPath();
    // Neither file is created: the folder's presence alone decides the result.
    QCOMPARE(resource_path(QStringLiteral("splash.png")), share + QStringLiteral("/splash.png"));
    QCOMPARE(resource_path(QStringLiteral("icons/a.png")), share + QStringLiteral("/icons/a.png"));
}

void tst_Resources::current_directory_without_an_installed_folder_data()
{
    QTest::addColumn<QString>("layout"); // what stands at <prefix>/share/quillmoor
    QTest::newRow("nothing") << QString();
    QTest::newRow("a file, not a folder") << QStringLiteral("file");
}

void tst_Resources::current_directory_without_an_installed_folder()
{
    QFETCH(QString, layout);
    QTemporaryDir prefix, working;
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
    if (layout == QStringLiteral("file")) {
        // Opening a file for writing does not create its parent folder.
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share")));
        QFile file(prefix.filePath(QStringLiteral("share/quillmoor")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    set_program_folder(prefix.filePath(QStringLiteral("bin")));

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(working.path()));
    const QString path = resource_path(QStringLiteral("splash.png"));
    // Taken at the time of the call, not remembered from an earlier one.
    QVERIFY(QDir::setCurrent(prefix.path()));
    const QString after_change = resource_path(QStringLiteral("splash.png"));
    // Restored before the comparisons, because a failing QCOMPARE returns from the function at
    // once.
    QDir::setCurrent(previous);

    QCOMPARE(path, QDir(working.path()).absoluteFilePath(QStringLiteral("splash.png")));
    QVERIFY(QDir::isAbsolutePath(path));
    QCOMPARE(after_change, QDir(prefix.path()).absoluteFilePath(QStringLiteral("splash.png")));
}

QTEST_GUILESS_MAIN(tst_Resources)
#include "tst_resources.moc"
