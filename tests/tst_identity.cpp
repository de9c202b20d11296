/*
 * Tests the long-lived Ed25519 identity key in three layers: signing and PEM form, the key file on
 * disk, and the proof exchange between two peers on one link. The file tests call load_identity on
 * a folder inside a temporary directory and look at the reported source, the key and the file
 * modes. The link tests follow a fixed order: each side announces a HELLO, answers the peer's
 * HELLO with a signed proof, then checks the proof it receives. The keys of Alice, Bob and Mallory
 * are made once and shared by the tests, whereas the key folder is removed before each run.
 */
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QDir>
#include <QFile>
#include <QtTest>

#include "connection/identity.h"
#include "net/extensions.h"
#include "net/private_file.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

// addColumn and QFETCH pass their values through Qt's metatype system, which has to know these
// types.
Q_DECLARE_METATYPE(IdentitySource)
Q_DECLARE_METATYPE(ProofCheck)
Q_DECLARE_METATYPE(Hello)

namespace {

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type: 0100600 becomes 0600. A missing path gives 0, which equals none of the modes expected
// here.
mode_t mode_of(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// The mode is set by chmod after writing, because the mode a file gets on creation depends on the
// umask. False means that the open, the write or the chmod failed.
bool write_file(const QString &path, const QByteArray &bytes, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A file that cannot be opened reads as empty, the same as one with no contents.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A private key of another algorithm, in the same PEM form.
QByteArray x25519_pem()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied here
    // before BIO_free releases them.
    QByteArray pem(data, qsizetype(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// The HELLO a link would send: announce adds the identity extension, the public key and the link's
// nonce to what is already there.
Hello hello_of(const LinkIdentity &link)
{
    Hello hello;
    hello.extensions = {EXT_VERIFY.toByteArray()};
    link.announce(hello);
    return hello;
}

// What crosses the wire and back, so that every HELLO in these tests is one a peer could send.
Hello on_wire(const Hello &hello)
{
    // std::get throws if decoding gave anything but a Hello, so a HELLO that does not survive the
    // encoding ends the test.
    return std::get<Hello>(decode_hello(encode_hello(hello)));
}

} // namespace

class tst_Identity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void sign_and_verify_data();
    void sign_and_verify();
    void pem_data();
    void pem();
    void fingerprint();

    void first_start_then_loaded();
    void bad_key_file_data();
    void bad_key_file();
    void links_and_folders_in_its_place();
    void key_file_of_another_user();
    void the_secret_never_in_a_diagnostic();

    void exchange_verifies_both_sides();
    void proof_on_link_two_data();
    void proof_on_link_two();
    void reflection_gets_no_proof_data();
    void reflection_gets_no_proof();
    void only_the_first_wellformed_proof_counts();
    void peer_without_identity();

private:
    // Lies below the temporary directory and does not exist at first, so load_identity has to
    // create it or the test must do so itself.
    QString folder() const { return _dir.filePath(u"settings"_s); }

    QTemporaryDir _dir;
    // Empty until initTestCase, which Qt Test runs before any test or data function dereferences
    // them.
    std::optional<IdentityKey> _alice, _bob, _mallory;
    QByteArray _link_two_nonce;
};

void tst_Identity::initTestCase()
{
    _alice = IdentityKey::generate();
    _bob = IdentityKey::generate();
    _mallory = IdentityKey::generate();
    // Shared through the fixture because the rows of proof_on_link_two are signed for this nonce
    // in the data function, while the Alice who checks them is built later in the test function.
    _link_two_nonce = fresh_nonce();
}

void tst_Identity::init()
{
    // Runs before each data row too, so no row finds the key file of the one before. A folder that
    // is not there is no error.
    QDir(folder()).removeRecursively();
}

void tst_Identity::sign_and_verify_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("valid");

    const QByteArray message = "the transcript";
    const QByteArray signature = _alice->sign(message);
    QByteArray flipped = signature;
    // Changes the lowest bit of one byte, which leaves the length right, so the signature check
    // itself has to refuse it.
    flipped[10] = char(flipped[10] ^ 1);
    const QByteArray key = _alice->public_key();
    QTest::newRow("good") << key << message << signature << true;
    QTest::newRow("another message") << key << QByteArray("the transcripT") << signature << false;
    QTest::newRow("one bit of the signature") << key << message << flipped << false;
    QTest::newRow("another key") << _bob->public_key() << message << signature << false;
    // Signatures are 64 bytes and public keys 32, so these rows are one byte off: 63 and 65 for
    // the signature, 31 for the key. verify must return false for such sizes.
    QTest::newRow("short signature") << key << message << signature.first(63) << false;
    QTest::newRow("long signature") << key << message << signature + '\0' << false;
    QTest::newRow("short key") << key.first(31) << message << signature << false;
    QTest::newRow("no key") << QByteArray() << message << signature << false;
}

void tst_Identity::sign_and_verify()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    QFETCH(bool, valid);
    QCOMPARE(_alice->sign("the transcript").size(), ED25519_SIGNATURE_SIZE);
    QCOMPARE(IdentityKey::verify(key, message, signature), valid);
}

void tst_Identity::pem_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<bool>("loads");

    const QByteArray good = _alice->to_pem();
    QTest::newRow("round trip") << good << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("garbage") << QByteArray(300, 'x') << false;
    QTest::newRow("cut short") << good.first(good.size() / 2) << false;
    QTest::newRow("another algorithm") << x25519_pem() << false;
    QTest::newRow("a public key only")
        << QByteArray("-----BEGIN PUBLIC KEY-----\n"
                      "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                      "-----END PUBLIC KEY-----\n")
        << false;
    // Begins with a complete, loadable key. The newlines after it push the size past MAX_KEY_FILE,
    // and that alone is why it must be refused.
    QTest::newRow("too large") << good + QByteArray(MAX_KEY_FILE, '\n') << false;
}

void tst_Identity::pem()
{
    QFETCH(QByteArray, pem);
    QFETCH(bool, loads);
    const std::optional<IdentityKey> key = IdentityKey::from_pem(pem);
    QCOMPARE(key.has_value(), loads);
    if (loads) {
        // A loaded key must have both halves: the same public key as Alice, and a private part
        // whose signatures verify under hers.
        QCOMPARE(key->public_key(), _alice->public_key());
        QVERIFY(IdentityKey::verify(_alice->public_key(), "m", key->sign("m")));
    }
}

void tst_Identity::fingerprint()
{
    // SHA-256 of 32 zero bytes.
    const QByteArray zeros(32, '\0');
    // The id is the whole hash as 64 hex digits. The fingerprint is its first 16 digits in groups
    // of four.
    QCOMPARE(key_id(zeros), u"66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"_s);
    QCOMPARE(key_fingerprint(zeros), u"6668 7aad f862 bd77"_s);
}

void tst_Identity::first_start_then_loaded()
{
    // The folder of the program's own settings file, which the test environment put aside.
    const QString settings = settings_folder();
    // Makes sure that the real settings folder of whoever runs the tests is not the one in use.
    // cleanPath removes doubled or trailing slashes that would spoil the comparison of prefixes.
    QVERIFY(settings.startsWith(QDir::cleanPath(qEnvironmentVariable("XDG_CONFIG_HOME"))));
    QVERIFY(settings.endsWith(u"/Varnock Software"_s));

    const LoadedIdentity first = load_identity(folder());
    QCOMPARE(first.source, IdentitySource::CREATED);
    QCOMPARE(first.path, folder() + u"/Quillmoor_identity.pem"_s);
    QCOMPARE(mode_of(first.path), mode_t(0600));
    QCOMPARE(mode_of(folder()), mode_t(0700));
    // No file with the .new suffix may be left beside the key once it has been created.
    QVERIFY(!QFile::exists(first.path + u".new"_s));

    const LoadedIdentity again = load_identity(folder());
    QCOMPARE(again.source, IdentitySource::LOADED);
    // The source alone would not show that the file was read; the equal public key does.
    QCOMPARE(again.key.public_key(), first.key.public_key());

    // An existing folder that others may enter is narrowed; the key stays.
    QVERIFY(::chmod(QFile::encodeName(folder()).constData(), 0755) == 0);
    QCOMPARE(load_identity(folder()).source, IdentitySource::LOADED);
    QCOMPARE(mode_of(folder()), mode_t(0700));
}

void tst_Identity::bad_key_file_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("mode");
    QTest::addColumn<IdentitySource>("source");

    const QByteArray good = _alice->to_pem();
    QTest::newRow("garbage") << QByteArray("not a key\n") << 0600
                             << IdentitySource::REPLACED_CORRUPT;
    QTest::newRow("empty") << QByteArray() << 0600 << IdentitySource::REPLACED_CORRUPT;
    QTest::newRow("cut short") << good.first(40) << 0600 << IdentitySource::REPLACED_CORRUPT;
    QTest::newRow("another algorithm") << x25519_pem() << 0600 << IdentitySource::REPLACED_CORRUPT;
    QTest::newRow("too large") << QByteArray(MAX_KEY_FILE + 1, 'k') << 0600
                               << IdentitySource::REPLACED_CORRUPT;
    // From here on the contents are a good key, so the mode alone must cause the replacement. 0602
    // lets others write but not read, and still counts as exposed.
    QTest::newRow("readable by the group") << good << 0640 << IdentitySource::REPLACED_EXPOSED;
    QTest::newRow("readable by anyone") << good << 0644 << IdentitySource::REPLACED_EXPOSED;
    QTest::newRow("writable by anyone") << good << 0602 << IdentitySource::REPLACED_EXPOSED;
}

// Each bad file gives way to a new, private key; a key that others could read is never used.
void tst_Identity::bad_key_file()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, mode);
    QFETCH(IdentitySource, source);
    QVERIFY(QDir().mkpath(folder()));
    const QString path = key_file_path(folder());
    QVERIFY(write_file(path, contents, mode_t(mode)));

    const LoadedIdentity loaded = load_identity(folder());
    QCOMPARE(loaded.source, source);
    // Matters most for the exposed rows, where the file holds Alice's working key and
    // load_identity must not return it.
    QVERIFY(loaded.key.public_key() != _alice->public_key());
    QCOMPARE(mode_of(path), mode_t(0600));
    // The key handed back and the key on disk must be the same one, or the next start would come
    // up with another identity. The second load then finds nothing left to replace.
    QCOMPARE(IdentityKey::from_pem(read_file(path))->public_key(), loaded.key.public_key());
    QCOMPARE(load_identity(folder()).source, IdentitySource::LOADED);
}

void tst_Identity::links_and_folders_in_its_place()
{
    QVERIFY(QDir().mkpath(folder()));
    const QString path = key_file_path(folder());

    // A link to a good key elsewhere: someone else chose that key. The link goes, its target
    // stays as it was.
    const QString target = _dir.filePath(u"planted.pem"_s);
    const QByteArray planted = _alice->to_pem();
    // The target has good contents and mode 0600, so the link is the one thing wrong with it.
    QVERIFY(write_file(target, planted, 0600));
    QVERIFY(QFile::link(target, path));
    const LoadedIdentity linked = load_identity(folder());
    QCOMPARE(linked.source, IdentitySource::REPLACED_EXPOSED);
    QVERIFY(linked.key.public_key() != _alice->public_key());
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(read_file(target), planted);

    // A folder that cannot be replaced: a key for this run only, still a working one.
    QVERIFY(QFile::remove(path));
    // A directory now sits where the key file belongs, so the new key has nowhere to go.
    QVERIFY(QDir().mkpath(path));
    // Starts after the load through the link, so that load's diagnostic is not among the captured
    // lines.
    StdoutCapture capture;
    const LoadedIdentity unsaved = load_identity(folder());
    QCOMPARE(unsaved.source, IdentitySource::NOT_SAVED);
    // Holds an errno value, which is turned into text with strerror below.
    QVERIFY(unsaved.error != 0);
    QVERIFY(IdentityKey::verify(unsaved.key.public_key(), "m", unsaved.key.sign("m")));
    QVERIFY(QFileInfo(path).isDir());
    // Said in a diagnostic line, and in words for the user, which a kept key never gets.
    const QString error = QString::fromLocal8Bit(std::strerror(unsaved.error));
    QCOMPARE(capture.lines(),
             QStringList{u"Identity key could not be saved (%1), used for this run only: %2"_s.arg(
                 error, key_fingerprint(unsaved.key.public_key()))});
    QCOMPARE(unsaved_key_warning(unsaved),
             u"Identity key could not be saved to %1 (%2): it lasts for this run only, and peers "
             "that trust it by its key will not know the next one"_s.arg(path, error));
    // The key that took the link's place was saved, so there is nothing to warn about.
    QVERIFY(unsaved_key_warning(linked).isEmpty());
}

void tst_Identity::key_file_of_another_user()
{
    QVERIFY(QDir().mkpath(folder()));
    const QString path = key_file_path(folder());
    QVERIFY(write_file(path, _alice->to_pem(), 0600));
    // Contents and mode are good, so the foreign owner is the one reason to replace the file.
    // Giving a file away takes privileges, hence the skip for ordinary users.
    if (::lchown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
        QSKIP("changing a file's owner needs root");
    const LoadedIdentity loaded = load_identity(folder());
    QCOMPARE(loaded.source, IdentitySource::REPLACED_EXPOSED);
    QVERIFY(loaded.key.public_key() != _alice->public_key());
    // The replacement must belong to the user running the program, not to the owner of the old
    // file.
    QCOMPARE(QFileInfo(path).ownerId(), uint(::geteuid()));
}

void tst_Identity::the_secret_never_in_a_diagnostic()
{
    StdoutCapture capture;
    // Three loads take three paths in turn: created, loaded, and replaced after the file was
    // overwritten with junk. Each must print exactly one line.
    const LoadedIdentity created = load_identity(folder());
    const LoadedIdentity loaded = load_identity(folder());
    QVERIFY(write_file(created.path, "junk", 0600));
    const LoadedIdentity replaced = load_identity(folder());

    const QStringList lines = capture.lines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], u"Identity key created: "_s + key_fingerprint(created.key.public_key()));
    QCOMPARE(lines[1], u"Identity key loaded: "_s + key_fingerprint(created.key.public_key()));
    QVERIFY(lines[2].startsWith(u"Identity key file held no key"_s));
    // No line holds any line of either key file, nor the word a PEM secret opens with.
    for (const LoadedIdentity *identity : {&created, &replaced}) {
        const QByteArrayList pem = identity->key.to_pem().split('\n');
        for (const QString &line : lines) {
            QVERIFY(!line.contains(u"PRIVATE"_s));
            // The PEM text ends with a newline, so split yields an empty last piece. Every string
            // contains the empty one, so it has to be left out.
            for (const QByteArray &pem_line : pem)
                QVERIFY(pem_line.isEmpty() || !line.toLatin1().contains(pem_line));
        }
    }
}

void tst_Identity::exchange_verifies_both_sides()
{
    LinkIdentity alice(*_alice);
    LinkIdentity bob(*_bob);
    const Hello alice_hello = on_wire(hello_of(alice));
    const Hello bob_hello = on_wire(hello_of(bob));
    QVERIFY(alice_hello.speaks(EXT_IDENTITY) && alice_hello.speaks(EXT_VERIFY));
    QCOMPARE(alice_hello.public_key, _alice->public_key());
    QCOMPARE(alice_hello.nonce, alice.own_nonce());
    QVERIFY(alice.own_nonce() != bob.own_nonce());

    // Handling the peer's HELLO both stores its key and nonce and returns the own proof, so it
    // must come before on_peer_proof.
    const std::optional<QByteArray> from_alice = alice.on_peer_hello(bob_hello);
    const std::optional<QByteArray> from_bob = bob.on_peer_hello(alice_hello);
    QVERIFY(from_alice && from_bob);
    // One byte for the algorithm and 64 for the signature make 65, which is why the signature is
    // taken with sliced(1).
    QCOMPARE(from_alice->size(), 1 + ED25519_SIGNATURE_SIZE);
    QCOMPARE(quint8(from_alice->at(0)), KEY_ALGORITHM_ED25519);

    // The signature covers the documented bytes: context, 00, own key, own nonce, peer key,
    // peer nonce.
    const QByteArray transcript = "quillmoor identity proof v1" + QByteArray(1, '\0')
                                  + _alice->public_key() + alice.own_nonce() + _bob->public_key()
                                  + bob.own_nonce();
    QVERIFY(IdentityKey::verify(_alice->public_key(), transcript, from_alice->sliced(1)));

    // The HELLO only claims a key. Until a proof arrives, Bob must report no verified key.
    QVERIFY(!bob.verified() && bob.verified_key().isEmpty());
    QCOMPARE(bob.on_peer_proof(*from_alice), ProofCheck::VERIFIED);
    QCOMPARE(alice.on_peer_proof(*from_bob), ProofCheck::VERIFIED);
    QVERIFY(alice.verified() && bob.verified());
    QCOMPARE(alice.verified_key(), _bob->public_key());
    QCOMPARE(bob.verified_key(), _alice->public_key());
}

void tst_Identity::proof_on_link_two_data()
{
    QTest::addColumn<Hello>("hello");
    QTest::addColumn<QByteArray>("proof");
    QTest::addColumn<ProofCheck>("check");

    // Link one, Alice and Bob, captured whole.
    LinkIdentity alice_one(*_alice);
    LinkIdentity bob_one(*_bob);
    const Hello bob_hello_one = on_wire(hello_of(bob_one));
    const QByteArray bob_proof_one = *bob_one.on_peer_hello(on_wire(hello_of(alice_one)));
    // Link two: Alice's nonce is `_link_two_nonce`.
    Hello alice_two;
    // This object lives just long enough to write the HELLO. The Alice who checks the proofs is
    // built in the test function with the same key and nonce, so proofs made for this HELLO fit
    // her.
    LinkIdentity(*_alice, _link_two_nonce).announce(alice_two);

    LinkIdentity bob_two(*_bob);
    const Hello bob_hello_two = on_wire(hello_of(bob_two));
    QTest::newRow("Bob himself") << bob_hello_two << *bob_two.on_peer_hello(alice_two)
                                 << ProofCheck::VERIFIED;
    // Bob's key, nonce and signature belong together, but the signature covers Alice's nonce from
    // link one. Her new nonce changes the transcript, so it no longer verifies.
    QTest::newRow("Bob's announcement and proof replayed")
        << bob_hello_one << bob_proof_one << ProofCheck::BAD_SIGNATURE;

    // Mallory announces Bob's key with a fresh nonce of her own, and signs as best she can.
    Hello as_bob = bob_hello_one;
    as_bob.nonce = fresh_nonce();
    // The transcript is exactly the one Alice will check, so the signing key is the only thing
    // wrong.
    const QByteArray mallory_signs = encode_identity_proof(
        {KEY_ALGORITHM_ED25519,
         _mallory->sign(identity_transcript(_bob->public_key(), as_bob.nonce, _alice->public_key(),
                                            _link_two_nonce))});
    QTest::newRow("Bob's key, Mallory's signature")
        << as_bob << mallory_signs << ProofCheck::BAD_SIGNATURE;
    QTest::newRow("Bob's key, his proof from link one")
        << as_bob << bob_proof_one << ProofCheck::BAD_SIGNATURE;

    // Mallory's own key with her own valid proof is verified, as Mallory: the key is what counts.
    LinkIdentity mallory(*_mallory);
    QTest::newRow("Mallory as herself")
        << on_wire(hello_of(mallory)) << *mallory.on_peer_hello(alice_two) << ProofCheck::VERIFIED;
    // 64 of the 65 bytes: a wrong length is reported as malformed, before it can count as a bad
    // signature.
    QTest::newRow("wrong length") << bob_hello_two << bob_proof_one.first(64)
                                  << ProofCheck::MALFORMED;
    QByteArray other_algorithm = bob_proof_one;
    // Byte 0 names the algorithm. The length stays right, so the refusal rests on this byte.
    other_algorithm[0] = 2;
    QTest::newRow("another algorithm") << bob_hello_two << other_algorithm << ProofCheck::MALFORMED;
    Hello keyless = bob_hello_two;
    // Without an announced key there is nothing to check a signature against, so the proof is
    // unexpected, whatever it holds.
    keyless.public_key.clear();
    QTest::newRow("a HELLO without a key") << keyless << bob_proof_one << ProofCheck::UNEXPECTED;
}

void tst_Identity::proof_on_link_two()
{
    QFETCH(Hello, hello);
    QFETCH(QByteArray, proof);
    QFETCH(ProofCheck, check);
    LinkIdentity alice(*_alice, _link_two_nonce);
    // Alice answers in all rows, even for a HELLO without a key: her proof speaks for her own key
    // and says nothing about the peer's.
    QVERIFY(alice.on_peer_hello(hello));
    QCOMPARE(alice.on_peer_proof(proof), check);
    QCOMPARE(alice.verified(), check == ProofCheck::VERIFIED);
    // An announced key must not show up as verified when the check fails.
    QCOMPARE(alice.verified_key(), check == ProofCheck::VERIFIED ? hello.public_key : QByteArray());
}

void tst_Identity::reflection_gets_no_proof_data()
{
    QTest::addColumn<bool>("own_key");
    QTest::addColumn<bool>("own_nonce");
    // Her key or her nonce alone is enough to be refused. With neither, the HELLO would be that of
    // an ordinary peer.
    QTest::newRow("Alice's own HELLO sent back") << true << true;
    QTest::newRow("her key, another nonce") << true << false;
    QTest::newRow("another key, her nonce") << false << true;
}

// Were Alice to sign a transcript with her own key and nonce on both sides, that proof sent
// back would check out as the peer's.
void tst_Identity::reflection_gets_no_proof()
{
    QFETCH(bool, own_key);
    QFETCH(bool, own_nonce);
    LinkIdentity alice(*_alice);
    Hello echoed = hello_of(alice);
    if (!own_key)
        echoed.public_key = _mallory->public_key();
    if (!own_nonce)
        echoed.nonce = fresh_nonce();
    QVERIFY(!alice.on_peer_hello(on_wire(echoed)));
    // In the first row this signature would match what Alice heard. It must come out as unexpected
    // because the refused HELLO left her with no peer to check.
    const QByteArray any_proof = encode_identity_proof(
        {KEY_ALGORITHM_ED25519,
         _alice->sign(identity_transcript(_alice->public_key(), alice.own_nonce(),
                                          _alice->public_key(), alice.own_nonce()))});
    QCOMPARE(alice.on_peer_proof(any_proof), ProofCheck::UNEXPECTED);
    QVERIFY(!alice.verified());
}

void tst_Identity::only_the_first_wellformed_proof_counts()
{
    LinkIdentity alice(*_alice);
    LinkIdentity bob(*_bob);
    const Hello alice_hello = on_wire(hello_of(alice));
    QVERIFY(alice.on_peer_hello(on_wire(hello_of(bob))));
    const QByteArray good = *bob.on_peer_hello(alice_hello);
    // A later HELLO on the same link changes nothing, and is answered with nothing.
    QVERIFY(!alice.on_peer_hello(on_wire(hello_of(LinkIdentity(*_mallory)))));
    // Even the same HELLO from the same peer gets no second answer.
    QVERIFY(!bob.on_peer_hello(alice_hello));

    // A malformed payload counts as never received.
    QCOMPARE(alice.on_peer_proof(good.first(10)), ProofCheck::MALFORMED);
    QByteArray bad = good;
    // Byte 5 lies within the signature, after the algorithm byte, so the payload stays well formed
    // and only the signature is wrong.
    bad[5] = char(bad[5] ^ 0x40);
    QCOMPARE(alice.on_peer_proof(bad), ProofCheck::BAD_SIGNATURE);
    // The good one after a bad one does not undo it: a link proves once.
    QCOMPARE(alice.on_peer_proof(good), ProofCheck::UNEXPECTED);
    QVERIFY(!alice.verified());

    // Alice's key again, but on a new link with its own nonce and its one check unused.
    LinkIdentity carol(*_alice);
    QVERIFY(carol.on_peer_hello(on_wire(hello_of(bob))));
    QCOMPARE(carol.on_peer_proof(good.first(10)), ProofCheck::MALFORMED);
    // bob has already given his one answer, so a second object with his key signs. It must reuse
    // his nonce, since that is the one carol heard in his HELLO.
    const QByteArray for_carol =
        *LinkIdentity(*_bob, bob.own_nonce()).on_peer_hello(on_wire(hello_of(carol)));
    QCOMPARE(carol.on_peer_proof(for_carol), ProofCheck::VERIFIED);
}

void tst_Identity::peer_without_identity()
{
    LinkIdentity alice(*_alice);
    // Before any HELLO, and after one that does not name the extension.
    QCOMPARE(alice.on_peer_proof(QByteArray(65, '\1')), ProofCheck::UNEXPECTED);
    // Carries a key and a nonce but does not name the identity extension, so both must be ignored
    // and peer_key stays empty.
    Hello plain;
    plain.extensions = {EXT_VERIFY.toByteArray()};
    plain.public_key = _bob->public_key();
    plain.nonce = fresh_nonce();
    QVERIFY(!alice.on_peer_hello(on_wire(plain)));
    QCOMPARE(alice.on_peer_proof(QByteArray(65, '\1')), ProofCheck::UNEXPECTED);
    QVERIFY(alice.peer_key().isEmpty());

    // Named, but without a nonce: nothing to sign for.
    LinkIdentity other(*_alice);
    Hello no_nonce = plain;
    no_nonce.extensions.append(EXT_IDENTITY.toByteArray());
    no_nonce.nonce.clear();
    QVERIFY(!other.on_peer_hello(on_wire(no_nonce)));

    // A peer that names identity with a nonce but no key of its own still gets a proof,
    // over 32 zero bytes in its key's place.
    LinkIdentity third(*_alice);
    // Copied from no_nonce, so the identity extension is already named. The key goes and a nonce
    // comes back.
    Hello keyless = no_nonce;
    keyless.public_key.clear();
    keyless.nonce = fresh_nonce();
    const std::optional<QByteArray> proof = third.on_peer_hello(on_wire(keyless));
    QVERIFY(proof);
    // The empty peer key passed to identity_transcript has to give the same bytes that the link
    // signed for a peer without a key.
    QVERIFY(IdentityKey::verify(
        _alice->public_key(),
        identity_transcript(_alice->public_key(), third.own_nonce(), {}, keyless.nonce),
        proof->sliced(1)));
}

QUILLMOOR_TEST_MAIN(tst_Identity)

#include "tst_identity.moc"
