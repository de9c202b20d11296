// Two sessions in one process on an encrypted link, each sending a large file to the other at the
// program's own pacing, while both chat every 10 ms: every line arrives once and in order, both
// files arrive whole, and ThreadSanitizer (its own build) finds nothing in the link's threads.
// The size each way is QUILLMOOR_LOAD_MIB (the plain build's test asks for 1024; the sanitizer's
// a little, to stay well under a minute).

#include <QCryptographicHash>
#include <QFile>
#include <QTimer>
#include <QtTest>

#include "support/linked_session.h"
#include "support/test_environment.h"

namespace {

// A sparse file of `size` bytes with its own offset written every MiB, so that a chunk out of
// place or from the other file shows in the digest.
QString write_stamped(const QString &path, qint64 size, char side)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return {};
    for (qint64 at = 0; at + 16 <= size; at += 1 << 20) {
        file.seek(at);
        const QByteArray stamp = QByteArray(1, side) + QByteArray::number(at).rightJustified(15);
        file.write(stamp);
    }
    return path;
}

QByteArray digest_of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

qint64 load_bytes()
{
    bool ok = false;
    const qint64 mib = qEnvironmentVariableIntValue("QUILLMOOR_LOAD_MIB", &ok);
    return (ok && mib > 0 ? mib : 16) << 20;
}

} // namespace

class tst_TlsLoad : public QObject
{
    Q_OBJECT

private slots:
    void chat_during_transfers_both_ways();
};

void tst_TlsLoad::chat_during_transfers_both_ways()
{
    const qint64 size = load_bytes();
    LinkedSession a;
    LinkedSession b;
    a.link_to_a_copy();
    b.link_to_a_copy();
    QVERIFY(a.session->start_server(0));
    QVERIFY(wait_until([&] { return a.session->listening_port() != 0; }));
    b.session->connect_to_peer(QStringLiteral("127.0.0.1"), a.session->listening_port());
    QVERIFY(wait_until([&] {
        return a.session->link_security().state != LinkSecurity::State::PENDING
               && b.session->link_security().state != LinkSecurity::State::PENDING;
    }));
    QCOMPARE(a.session->link_security().state, LinkSecurity::State::ENCRYPTED);
    QCOMPARE(b.session->link_security().state, LinkSecurity::State::ENCRYPTED);

    const QString from_a = write_stamped(a.store.filePath(QStringLiteral("from_a.bin")), size, 'a');
    const QString from_b = write_stamped(b.store.filePath(QStringLiteral("from_b.bin")), size, 'b');
    QVERIFY(!from_a.isEmpty() && !from_b.isEmpty());

    QStringList said_by_a, said_by_b;
    QTimer chat;
    chat.setInterval(10);
    connect(&chat, &QTimer::timeout, this, [&] {
        said_by_a << QStringLiteral("a %1").arg(said_by_a.size());
        a.session->send_message(said_by_a.back());
        said_by_b << QStringLiteral("b %1").arg(said_by_b.size());
        b.session->send_message(said_by_b.back());
    });
    chat.start();
    QVERIFY(a.session->send_file(from_a).error.isEmpty());
    QVERIFY(b.session->send_file(from_b).error.isEmpty());
    // One transfer each way: A's send and B's receive are transfer 0 on their sides, B's send
    // and A's receive transfer 1, whichever began first.
    // The pacing moves about 10 MB/s; twice that time, and a minute more.
    const int ms = int(60000 + size / (1 << 20) * 200);
    QVERIFY(wait_until([&] { return a.count() == 2 && b.count() == 2; }, ms));
    for (TransferId id : {TransferId(0), TransferId(1)}) {
        QVERIFY(a.wait_end(id, ms));
        QVERIFY(b.wait_end(id, ms));
        QCOMPARE(a.recorder->end(id), QStringLiteral("Complete"));
        QCOMPARE(b.recorder->end(id), QStringLiteral("Complete"));
    }
    chat.stop();
    // The chat ran all the while the files moved: a line per 10 ms for seconds.
    QVERIFY2(said_by_a.size() >= 100, qPrintable(QString::number(said_by_a.size())));
    QVERIFY(wait_until([&] {
        return b.recorder->messages.size() >= said_by_a.size()
               && a.recorder->messages.size() >= said_by_b.size();
    }));
    QCOMPARE(b.recorder->messages, said_by_a);
    QCOMPARE(a.recorder->messages, said_by_b);

    const QString got_by_b = b.downloads.filePath(QStringLiteral("from_a.bin"));
    const QString got_by_a = a.downloads.filePath(QStringLiteral("from_b.bin"));
    QCOMPARE(QFileInfo(got_by_b).size(), size);
    QCOMPARE(digest_of(got_by_b), digest_of(from_a));
    QCOMPARE(digest_of(got_by_a), digest_of(from_b));
    // Gigabytes of zeros: gone before the next test, not at exit.
    QFile::remove(got_by_a);
    QFile::remove(got_by_b);
}

QUILLMOOR_CORE_TEST_MAIN(tst_TlsLoad)
#include "tls_load.moc"
