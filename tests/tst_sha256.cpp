/*
 * Checks the incremental SHA-256 and the hashing of a file's first bytes against published
 * vectors, the sha256sum tool and one-shot hashes of the same data. Its central rule is that a
 * hash fed with a file's prefix can go on with the remaining bytes and end at the digest of the
 * whole file. The file tests take their input from write_file, which makes the file on disk and
 * keeps the same bytes in memory for comparison.
 */
#include <QtTest>

#include "transfer/sha256.h"

class tst_Sha256 : public QObject
{
    Q_OBJECT

private slots:
    void known_vectors_data();
    void known_vectors();
    void pieces_and_running_digest();
    void matches_sha256sum();
    void prefix_then_rest_is_the_whole_file_data();
    void prefix_then_rest_is_the_whole_file();
    void prefix_stops_data();
    void prefix_stops();

private:
    // Makes sure that a file of `size` bytes exists and that _bytes holds at least as many.
    // Callers must call it before they take slices of _bytes.
    QString write_file(qsizetype size);
    QTemporaryDir _dir;
    // Grows to the largest size asked for and never shrinks. A byte depends only on its index, so
    // each file is a prefix of every longer one and a regrown buffer still matches the files
    // already written.
    QByteArray _bytes;
};

void tst_Sha256::known_vectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QByteArray()
                           << QStringLiteral("e3b0c44298fc1c149afbf4c8996fb924"
                                             "27ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << QStringLiteral("ba7816bf8f01cfea414140de5dae2223"
                                           "b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes fit into one 64-byte block, but the padding byte and the 8-byte length bring
    // them to 65, so a second block is needed.
    QTest::newRow("two blocks")
        << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
        << QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks, so the padding fills a block of its own.
    QTest::newRow("million a") << QByteArray(1000000, 'a')
                               << QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67"
                                                 "f1809a48a497200e046d39ccc7112cd0");
}

void tst_Sha256::known_vectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, digest);
    QCOMPARE(Sha256::hex(Sha256::of(input)), digest);
}

void tst_Sha256::pieces_and_running_digest()
{
    const QByteArray data = QByteArray(1000000, 'a');
    Sha256 hash;
    // Odd piece sizes cross the 64-byte block boundary everywhere.
    for (qsizetype at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 9973 + 1) {
        hash.update(data.sliced(at, std::min(step, data.size() - at)));
        if (at == 0)
            QCOMPARE(hash.digest_so_far(), Sha256::of("a"));
    }
    QCOMPARE(hash.bytes_hashed(), quint64(data.size()));
    QCOMPARE(hash.digest_so_far(), Sha256::of(data));
    // Reading the digest does not end the hash.
    hash.update("b");
    // A digest that had finished the hash, or left padding in its state, would give a different
    // value here.
    QCOMPARE(hash.digest_so_far(), Sha256::of(data + "b"));
}

QString tst_Sha256::write_file(qsizetype size)
{
    if (_bytes.size() < size) {
        _bytes.resize(size);
        for (qsizetype i = 0; i < size; ++i)
            _bytes[i] = char((i * 2654435761u) >> 13);
    }
    const QString path = _dir.filePath(QStringLiteral("f%1").arg(size));
    QFile file(path);
    // The directory lives as long as the test object, so a file made for one case is used again by
    // later cases of the same size.
    if (!file.exists()) {
        // QVERIFY contains a return without a value, which would not compile in a function
        // returning QString; the lambda gives it a void function to return from.
        [&] { QVERIFY(file.open(QIODevice::WriteOnly)); }();
        file.write(_bytes.first(size));
    }
    return path;
}

void tst_Sha256::matches_sha256sum()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sha256sum")).isEmpty())
        QSKIP("sha256sum is not installed");
    // Three full pieces and a shorter last one, so the reader has to cross piece borders and also
    // finish on a partial read.
    const qsizetype size = 3 * PrefixReader::PIECE_SIZE + 12345;
    const QString path = write_file(size);
    QProcess sum;
    sum.start(QStringLiteral("sha256sum"), {path});
    QVERIFY(sum.waitForFinished(60000));
    // The tool prints the digest, spaces and the file name; the text before the first space is the
    // digest.
    const QString expected = QString::fromLatin1(sum.readAllStandardOutput().split(' ').first());

    Sha256 hash;
    const std::atomic<bool> cancel{false};
    const PrefixHash whole = hash_file_prefix(path, quint64(size), hash, cancel);
    QCOMPARE(whole.read.status, PrefixRead::DONE);
    QCOMPARE(Sha256::hex(whole.digest), expected);
}

void tst_Sha256::prefix_then_rest_is_the_whole_file_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("prefix");
    const qsizetype piece = PrefixReader::PIECE_SIZE;
    QTest::newRow("nothing") << qsizetype(1000) << qsizetype(0);
    QTest::newRow("one byte") << qsizetype(1000) << qsizetype(1);
    QTest::newRow("all of it") << qsizetype(1000) << qsizetype(1000);
    // The two sizes around the piece border: a prefix that ends exactly with a piece, and one that
    // needs a second read for a single byte.
    QTest::newRow("one piece exactly") << piece + 7 << piece;
    QTest::newRow("a byte past a piece") << 2 * piece << piece + 1;
}

void tst_Sha256::prefix_then_rest_is_the_whole_file()
{
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, prefix);
    const QString path = write_file(size);
    Sha256 hash;
    const std::atomic<bool> cancel{false};
    QList<quint64> progress;
    // The callback gets the running total, not the size of each piece, so the values must never
    // fall and the last must equal the prefix.
    const PrefixHash head = hash_file_prefix(path, quint64(prefix), hash, cancel,
                                             [&](quint64 done) { progress.append(done); });
    QCOMPARE(head.read.status, PrefixRead::DONE);
    QCOMPARE(head.read.bytes_read, quint64(prefix));
    QCOMPARE(head.digest, Sha256::of(_bytes.first(prefix)));
    // A prefix of 0 may report no progress at all, which counts as 0.
    QCOMPARE(progress.isEmpty() ? 0 : progress.last(), quint64(prefix));
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    // The chunks after the prefix carry the same hash on to the whole file's digest.
    hash.update(_bytes.sliced(prefix, size - prefix));
    QCOMPARE(hash.digest_so_far(), Sha256::of(_bytes.first(size)));
}

void tst_Sha256::prefix_stops_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<int>("status");
    QTest::newRow("file shorter than the prefix")
        << QStringLiteral("short") << int(PrefixRead::SHORT_FILE);
    QTest::newRow("cancelled after the first piece")
        << QStringLiteral("cancel") << int(PrefixRead::CANCELLED);
    QTest::newRow("no such file") << QStringLiteral("missing") << int(PrefixRead::FAILED);
    QTest::newRow("a folder") << QStringLiteral("folder") << int(PrefixRead::FAILED);
}

void tst_Sha256::prefix_stops()
{
    QFETCH(QString, case_name);
    QFETCH(int, status);
    // Two full pieces and five bytes, so a cancel after the first piece leaves data unread.
    const qsizetype size = 2 * PrefixReader::PIECE_SIZE + 5;
    QString path = write_file(size);
    // The "short" case asks for one byte more than the file has: all of it is read, the end comes
    // too early, and bytes_read equals the real size.
    quint64 length = quint64(size);
    if (case_name == QLatin1String("short"))
        length += 1;
    else if (case_name == QLatin1String("missing"))
        path = _dir.filePath(QStringLiteral("none"));
    else if (case_name == QLatin1String("folder"))
        path = _dir.path();
    Sha256 hash;
    std::atomic<bool> cancel{false};
    int pieces = 0;
    const PrefixHash result = hash_file_prefix(path, length, hash, cancel, [&](quint64) {
        ++pieces;
        // Set from within the progress call, so the reader must look at the flag before its next
        // piece. One call and one piece's worth of bytes show that it did.
        if (case_name == QLatin1String("cancel"))
            cancel.store(true);
    });
    QCOMPARE(int(result.read.status), status);
    // A read that did not finish must not hand out a digest, since it would look like a valid hash
    // of the prefix.
    QVERIFY(result.digest.isEmpty());
    if (status == PrefixRead::CANCELLED) {
        QCOMPARE(pieces, 1);
        QCOMPARE(result.read.bytes_read, quint64(PrefixReader::PIECE_SIZE));
    }
    if (status == PrefixRead::SHORT_FILE)
        QCOMPARE(result.read.bytes_read, quint64(size));
    if (status == PrefixRead::FAILED)
        QVERIFY(!result.read.error.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Sha256)
#include "tst_sha256.moc"
