/*
 * Drives TlsChannel, a TLS engine that works on bytes in memory, against itself, against a peer
 * made of plain OpenSSL calls, and against broken input. Encrypted bytes leave an end through
 * take_outgoing(), enter the other through feed() and come out as plaintext from read(). Wire
 * repeats that between two ends until nothing moves; one test does the same by hand over a socket
 * pair. The keys and certificates are made once in initTestCase() and shared by the tests after
 * it. The last tests hold hello_digest() and comparison_code() to fixed results.
 */
#include <memory>
#include <optional>

#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QRegularExpression>
#include <QtTest>

#include "connection/identity.h"
#include "connection/link_certificate.h"
#include "net/tls_channel.h"
#include "net/tls_upgrade.h"
#include "net/unique_fd.h"

using namespace Qt::StringLiterals;
using State = TlsChannel::State;
using Role = TlsChannel::Role;

namespace {

// The deleters let unique_ptr own OpenSSL's C objects, so they are freed even when a failed
// QVERIFY or QCOMPARE returns from the middle of a test.
struct FreeKey {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
struct FreeX509 {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, FreeX509>;
struct FreeContext {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct FreeSsl {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// A certificate for `key` signed by `signer`, in the test's own OpenSSL calls, so that the
// engine meets what a foreign peer could present.
Certificate certificate_for(EVP_PKEY *key, EVP_PKEY *signer)
{
    Certificate certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    // The name belongs to the certificate and is edited in place, then copied in as the issuer.
    // Subject and issuer therefore agree whoever signs, and a certificate signed by another key
    // differs from a self-signed one in its signature alone.
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("quillmoor"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    // Valid from an hour ago to an hour ahead, so neither date can be the cause of a refusal.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key);
    // Ed25519 does its own hashing and X509_sign() wants no digest for it; the RSA and P-256 keys
    // need one named. Signing comes last because the signature covers the fields set above.
    const bool pure = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519;
    X509_sign(certificate.get(), signer, pure ? nullptr : EVP_sha256());
    return certificate;
}

Key key_of(const QByteArray &type)
{
    // EVP_PKEY_Q_keygen() is variadic and reads the RSA size as a size_t, so a plain int there
    // would have the wrong type. A type other than the two named falls through to Ed25519.
    if (type == "RSA")
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    if (type == "P-256")
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

// A peer built from OpenSSL alone, over memory buffers like the engine: one that may present
// no certificate, another key type, or speak only TLS 1.2. It checks nothing of the engine.
class ForeignPeer
{
public:
    ForeignPeer(Role role, EVP_PKEY *key, X509 *certificate, int max_version, X509 *chain = nullptr)
        : _context(SSL_CTX_new(TLS_method()))
    {
        // A limit of TLS1_2_VERSION gives a peer that can't agree on TLS 1.3 with the engine.
        SSL_CTX_set_max_proto_version(_context.get(), max_version);
        // A null certificate leaves the key out as well, and the peer then has nothing to present
        // when asked.
        if (certificate) {
            SSL_CTX_use_certificate(_context.get(), certificate);
            SSL_CTX_use_PrivateKey(_context.get(), key);
        }
        // add1 takes a reference of its own, so the caller keeps and frees the extra certificate
        // as before.
        if (chain)
            SSL_CTX_add1_chain_cert(_context.get(), chain);
        SSL_CTX_set_verify(_context.get(), SSL_VERIFY_NONE, nullptr);
        // A server has to ask before a client sends its certificate. The callback returns 1 for
        // whatever arrives, so a refusal in these tests comes from the engine's side.
        if (role == Role::SERVER) // ask for the engine's certificate, as ours does
            SSL_CTX_set_verify(_context.get(), SSL_VERIFY_PEER,
                               [](int, X509_STORE_CTX *) { return 1; });
        _ssl.reset(SSL_new(_context.get()));
        _input = BIO_new(BIO_s_mem());
        _output = BIO_new(BIO_s_mem());
        // An empty buffer now reads as "nothing yet" rather than as the end of the stream, so the
        // handshake can pause between two feeds.
        BIO_set_mem_eof_return(_input, -1);
        // SSL_set_bio() takes over both buffers. `_input` and `_output` are borrowed from here on
        // and are freed together with `_ssl`.
        SSL_set_bio(_ssl.get(), _input, _output);
        if (role == Role::CLIENT)
            SSL_set_connect_state(_ssl.get());
        else
            SSL_set_accept_state(_ssl.get());
        // A client writes its ClientHello here; a server finds no input and waits. Neither can
        // finish yet, so the result is not looked at.
        SSL_do_handshake(_ssl.get());
    }

    qsizetype feed(QByteArrayView wire)
    {
        // A memory buffer grows as needed, so the input is taken whole and its full size returned.
        // Once the handshake is over the bytes just wait here for read() to decrypt them.
        BIO_write(_input, wire.data(), int(wire.size()));
        if (!SSL_is_init_finished(_ssl.get()))
            SSL_do_handshake(_ssl.get());
        return wire.size();
    }
    QByteArray take_outgoing()
    {
        // Sized to exactly what is pending, so one read empties the buffer; with nothing pending
        // the result is empty.
        QByteArray bytes(qsizetype(BIO_ctrl_pending(_output)), Qt::Uninitialized);
        BIO_read(_output, bytes.data(), int(bytes.size()));
        return bytes;
    }
    bool finished() const { return SSL_is_init_finished(_ssl.get()); }
    // Whether the server gave a session ticket to come back with.
    bool can_resume() const { return SSL_SESSION_is_resumable(SSL_get_session(_ssl.get())); }
    QByteArray read()
    {
        char buffer[4096];
        // Nothing to read, an error and a closed link all give an empty array, which is what ends
        // the loop in Wire::drain(). SSL_read() also handles messages that come after the
        // handshake, such as session tickets, on its way to the data.
        const int got = SSL_read(_ssl.get(), buffer, sizeof buffer);
        return got > 0 ? QByteArray(buffer, got) : QByteArray();
    }

private:
    std::unique_ptr<SSL_CTX, FreeContext> _context;
    std::unique_ptr<SSL, FreeSsl> _ssl;
    BIO *_input = nullptr;
    BIO *_output = nullptr;
};

// Two ends joined in memory: what one sends the other is fed, as far as it takes it, and
// each end's plaintext is read out into `a_read` and `b_read`.
template <class A, class B>
class Wire
{
public:
    // Holds references, so both ends must outlive the Wire. The TLS state lives in the ends, which
    // is why a temporary Wire is enough to run a handshake.
    Wire(A &a, B &b)
        : _a(a)
        , _b(b)
    {}

    // Moves bytes until nothing moves any more.
    void run()
    {
        // The limit stops two ends that would go on answering each other for ever. run() may be
        // called again after more writes.
        for (int round = 0; round < 1'000'000 && step(); ++round) {
        }
    }

    QByteArray a_read, b_read;
    qsizetype largest_read = 0; // the most plaintext one end gave at once after one feed

private:
    template <class From, class To>
    bool deliver(From &from, To &to, QByteArray &in_flight)
    {
        // What the receiver did not take stays at the front for the next round, ahead of newer
        // bytes: of 100 bytes with 60 taken, the last 40 are offered again first.
        in_flight += from.take_outgoing();
        const qsizetype taken = in_flight.isEmpty() ? 0 : to.feed(in_flight);
        in_flight.remove(0, taken);
        return taken > 0;
    }

    template <class End>
    bool drain(End &end, QByteArray &into)
    {
        // Counts all the pieces of one drain together, so `largest_read` is the plaintext that was
        // waiting after a feed, not the size of one read().
        const qsizetype before = into.size();
        for (QByteArray piece = end.read(); !piece.isEmpty(); piece = end.read())
            into += piece;
        largest_read = std::max(largest_read, into.size() - before);
        return into.size() > before;
    }

    bool step()
    {
        // `|=` rather than `||`, so all four moves run in each step. Each end is drained right
        // after it was fed, which frees its room for plaintext before the next feed.
        bool moved = deliver(_a, _b, _a_to_b);
        moved |= drain(_b, b_read);
        moved |= deliver(_b, _a, _b_to_a);
        moved |= drain(_a, a_read);
        return moved;
    }

    A &_a;
    B &_b;
    QByteArray _a_to_b, _b_to_a;
};

QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // i * 31 alone repeats every 256 bytes, so a lost or swapped block could go unseen. The shift
    // adds 1 every 8192 bytes: byte 0 is `seed`, byte 8192 is seed + 1.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 31 + (i >> 13));
    return bytes;
}

// Writes `total` bytes in pieces of the sizes given, over and over; returns what was written.
QByteArray write_in_pieces(TlsChannel &channel, qsizetype total, QList<qsizetype> sizes, char seed)
{
    QByteArray written;
    // A refused write ends it early with a shorter result. A size of 0 in the list makes an empty
    // write and the loop goes on, but a list of zeros alone would never reach `total`.
    for (qsizetype i = 0; written.size() < total; ++i) {
        // The last piece is cut to fit. The handshake test's sizes add up to 1,213,423, so for 5
        // MiB four full rounds leave 389,188 bytes, and in the fifth the largest piece shrinks to
        // 224,346. The seed moves on with each piece, so swapped pieces show.
        const QByteArray piece =
            pattern(std::min(sizes[i % sizes.size()], total - written.size()), char(seed + i));
        if (!channel.write(piece))
            return written;
        written += piece;
    }
    return written;
}

// The first five strike during the handshake. The four from FLIPPED_BYTE on need an established
// link, which hostile_input() sets up for them.
enum class Hostile {
    GARBAGE_HELLO,
    HTTP_HELLO,
    HALF_HELLO,
    HALF_HELLO_THEN_EOF,
    ALERT_FOR_SERVER_HELLO,
    FLIPPED_BYTE,
    TRUNCATED_RECORD,
    EOF_WITHOUT_CLOSE_NOTIFY,
    CLOSE_NOTIFY,
};

} // namespace

// Lets the enums travel through the test data columns, which store their values as QVariant.
Q_DECLARE_METATYPE(Hostile)
Q_DECLARE_METATYPE(TlsChannel::State)
Q_DECLARE_METATYPE(TlsChannel::Role)

class tst_TlsChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void certificate_carries_the_identity_key();
    void handshake_and_plaintext_both_ways();
    void over_a_socket_pair();
    void relay_in_the_middle_shows();
    void no_session_to_resume();
    void refused_peers_data();
    void refused_peers();
    void hostile_input_data();
    void hostile_input();

    void hello_digest_data();
    void hello_digest();
    void comparison_code_data();
    void comparison_code();

private:
    // Empty until initTestCase() fills them. Each certificate is made from the key of the same
    // name; the relay's pair belongs to neither end.
    std::optional<IdentityKey> _client_key, _server_key, _relay_key;
    std::optional<LinkCertificate> _client, _server, _relay;
};

void tst_TlsChannel::initTestCase()
{
    _client_key = IdentityKey::generate();
    _server_key = IdentityKey::generate();
    _relay_key = IdentityKey::generate();
    _client = LinkCertificate::make(*_client_key);
    _server = LinkCertificate::make(*_server_key);
    _relay = LinkCertificate::make(*_relay_key);
}

void tst_TlsChannel::certificate_carries_the_identity_key()
{
    const QByteArray der = _client->to_der();
    // d2i_X509() moves the pointer it is given, hence one separate from `der`. Parsing the bytes
    // again checks the encoded certificate rather than the object it came from.
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    const Certificate parsed(d2i_X509(nullptr, &bytes, long(der.size())));
    QVERIFY(parsed);
    EVP_PKEY *key = X509_get0_pubkey(parsed.get());
    QCOMPARE(EVP_PKEY_get_id(key), EVP_PKEY_ED25519);
    QByteArray raw(32, Qt::Uninitialized);
    // Goes in as the room available and comes out as the length written; a raw Ed25519 public key
    // is 32 bytes.
    size_t length = 32;
    QVERIFY(
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &length));
    QCOMPARE(raw, _client_key->public_key());
    // Self-signed takes both: the signature verifies with the certificate's own key, and its
    // issuer name matches its subject.
    QCOMPARE(X509_verify(parsed.get(), key), 1);
    QCOMPARE(X509_check_issued(parsed.get(), parsed.get()), X509_V_OK);
    char name[64];
    X509_NAME_oneline(X509_get_subject_name(parsed.get()), name, sizeof name);
    QCOMPARE(QByteArray(name), "/CN=quillmoor");
    // The end of 9999, and valid now.
    QCOMPARE(X509_cmp_time(X509_get0_notBefore(parsed.get()), nullptr), -1);
    // A null start means now. 365 * 7000 is 2,555,000 days, nearly 7,000 years, while 9999 is more
    // than 7,900 years off, so the bound leaves centuries to spare.
    int days = 0, seconds = 0;
    QVERIFY(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(parsed.get())));
    QVERIFY(days > 365 * 7000);

    // Made fresh each time: the same key, another serial.
    const LinkCertificate again = LinkCertificate::make(*_client_key);
    QVERIFY(ASN1_INTEGER_cmp(X509_get0_serialNumber(again.openssl_certificate()),
                             X509_get0_serialNumber(_client->openssl_certificate()))
            != 0);
    QCOMPARE(again.key().public_key(), _client_key->public_key());
}

void tst_TlsChannel::handshake_and_plaintext_both_ways()
{
    TlsChannel client(Role::CLIENT, *_client);
    TlsChannel server(Role::SERVER, *_server);
    QCOMPARE(server.state(), State::HANDSHAKING);
    QCOMPARE(server.reason(), u"handshake not finished"_s);
    QVERIFY(client.outgoing_size() > 0); // the ClientHello, at once
    // A refused write must leave nothing behind: `b_read` is compared with `up` byte for byte
    // later, so a stray "early" would show there.
    QVERIFY(!client.write("early"));
    QVERIFY(client.peer_public_key().isEmpty());

    Wire wire(client, server);
    wire.run();
    QCOMPARE(client.state(), State::ESTABLISHED);
    QCOMPARE(server.state(), State::ESTABLISHED);
    QCOMPARE(client.reason(), QString());
    QCOMPARE(client.peer_public_key(), _server_key->public_key());
    QCOMPARE(server.peer_public_key(), _client_key->public_key());
    QCOMPARE(client.version(), u"TLSv1.3"_s);
    QCOMPARE(server.version(), u"TLSv1.3"_s);
    QCOMPARE(client.cipher_suite(), u"TLS_AES_256_GCM_SHA384"_s);

    // Both ends derive the same bytes from the same label and context without sending them;
    // changing the context alone gives others.
    const QByteArray exported = client.export_keying_material("EXPORTER-test", "ctx", 32);
    QCOMPARE(exported.size(), 32);
    QCOMPARE(server.export_keying_material("EXPORTER-test", "ctx", 32), exported);
    QVERIFY(server.export_keying_material("EXPORTER-test", "other", 32) != exported);
    // Each end passes its own public key and has the other's from the handshake, yet both must
    // arrive at the same code.
    const QString code = ::comparison_code(client, _client_key->public_key());
    QVERIFY(QRegularExpression(u"^\\d{4} \\d{4}$"_s).match(code).hasMatch());
    QCOMPARE(::comparison_code(server, _server_key->public_key()), code);

    // An empty write sends nothing; what follows still arrives whole.
    QVERIFY(client.write({}));
    QCOMPARE(client.outgoing_size(), 0);
    // 16384 is the most plaintext a TLS record holds, so 16385 spills one byte into a second
    // record. 131072 fills eight exactly, 1048581 is 1 MiB and 5 bytes, and 0 puts empty writes in
    // between.
    const QList<qsizetype> sizes{1, 1000, 16384, 16385, 131072, 1048581, 0};
    const QByteArray up = write_in_pieces(client, 5 << 20, sizes, 'a');
    const QByteArray down = write_in_pieces(server, 3 << 20, sizes, 'q');
    QCOMPARE(up.size(), 5 << 20);
    QCOMPARE(down.size(), 3 << 20);
    // Each write is in records at once, all of it.
    QVERIFY(client.outgoing_size() > up.size());
    wire.run();
    QVERIFY(wire.b_read == up);
    QVERIFY(wire.a_read == down);
    // The two bounds work together. The first shows that the engine stops taking input before too
    // much plaintext piles up; the second shows that it really took large amounts at once, without
    // which the first would prove little.
    QVERIFY(wire.largest_read <= TlsChannel::MAX_UNREAD_PLAINTEXT);
    QVERIFY(wire.largest_read > TlsChannel::MAX_BUFFERED_INPUT / 2);

    // Writing is refused from this call on, before the peer has heard of it. Once the close has
    // been carried over, the server refuses to write too.
    client.close();
    QVERIFY(!client.write("late"));
    wire.run();
    QCOMPARE(server.state(), State::CLOSED);
    QVERIFY(!server.write("reply"));
}

void tst_TlsChannel::over_a_socket_pair()
{
    int fds[2];
    // Non-blocking, because one thread plays both ends: a send or receive that blocked would keep
    // the other end from ever making room.
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    struct End {
        UniqueFd fd;
        TlsChannel channel;
        QByteArray unsent, unfed, read;
        bool eof = false;
    };
    End ends[2] = {{UniqueFd(fds[0]), TlsChannel(Role::CLIENT, *_client), {}, {}, {}},
                   {UniqueFd(fds[1]), TlsChannel(Role::SERVER, *_server), {}, {}, {}}};
    const auto turn = [](End &end) {
        bool moved = false;
        // The kernel may take only part of this, so the remainder stays in `unsent` and newer
        // output is appended behind it.
        end.unsent += end.channel.take_outgoing();
        if (!end.unsent.isEmpty()) {
            const ssize_t sent = ::send(end.fd.get(), end.unsent.constData(),
                                        size_t(end.unsent.size()), MSG_NOSIGNAL);
            // A full socket buffer gives -1 and counts as no movement; the bytes are offered again
            // on the next turn.
            if (sent > 0) {
                end.unsent.remove(0, sent);
                moved = true;
            }
        }
        // Reading stops while 64 KiB or more wait to be fed, so a slow channel holds back the
        // sender through the socket. `unfed` can reach 65535 + 65536 = 131071 bytes at most.
        if (end.unfed.size() < 65536 && !end.eof) {
            char buffer[65536];
            const ssize_t got = ::recv(end.fd.get(), buffer, sizeof buffer, 0);
            if (got > 0)
                end.unfed.append(buffer, got);
            if (got == 0) {
                // Remembered so that recv() isn't called again: it would return 0 each time, count
                // as movement below and keep the loop from ever waiting.
                end.eof = true;
                end.channel.end_of_input();
            }
            moved |= got >= 0;
        }
        const qsizetype fed = end.unfed.isEmpty() ? 0 : end.channel.feed(end.unfed);
        end.unfed.remove(0, fed);
        for (QByteArray piece = end.channel.read(); !piece.isEmpty(); piece = end.channel.read()) {
            end.read += piece;
            moved = true;
        }
        // Input taken counts even without plaintext, since handshake records give none.
        return moved || fed > 0;
    };
    const auto run_until = [&](auto done) {
        while (!done()) {
            // `|` and not `||`, so the second end gets its turn even when the first one moved
            // something.
            const bool moved = turn(ends[0]) | turn(ends[1]);
            if (moved)
                continue;
            // Reached when neither end moved. Five seconds without anything to read give false, so
            // a stall shows up as a failed QVERIFY.
            pollfd waits[2] = {{ends[0].fd.get(), POLLIN, 0}, {ends[1].fd.get(), POLLIN, 0}};
            if (::poll(waits, 2, 5000) <= 0)
                return false;
        }
        return true;
    };

    QVERIFY(run_until([&] {
        return ends[0].channel.state() == State::ESTABLISHED
               && ends[1].channel.state() == State::ESTABLISHED;
    }));
    const QByteArray up = write_in_pieces(ends[0].channel, 4 << 20, {131072, 7}, 'u');
    const QByteArray down = write_in_pieces(ends[1].channel, 4 << 20, {1048581}, 'd');
    // Waits by size only; the contents are compared afterwards, and a byte too many fails there.
    QVERIFY(run_until(
        [&] { return ends[1].read.size() >= up.size() && ends[0].read.size() >= down.size(); }));
    QVERIFY(ends[1].read == up);
    QVERIFY(ends[0].read == down);

    // close_notify, then the end of the stream: closed, not failed.
    ends[0].channel.close();
    // Both queues must be empty before the shutdown: a close_notify still held in either would be
    // lost, and the other end would see the stream break off instead of close.
    QVERIFY(
        run_until([&] { return ends[0].unsent.isEmpty() && !ends[0].channel.outgoing_size(); }));
    ::shutdown(ends[0].fd.get(), SHUT_WR);
    QVERIFY(run_until([&] { return ends[1].eof; }));
    QCOMPARE(ends[1].channel.state(), State::CLOSED);
    QVERIFY(ends[1].channel.reason().contains(u"close_notify"_s));
}

void tst_TlsChannel::relay_in_the_middle_shows()
{
    // A relay with a key of its own ends one handshake with each side.
    TlsChannel alice(Role::CLIENT, *_client);
    TlsChannel relay_as_server(Role::SERVER, *_relay);
    TlsChannel relay_as_client(Role::CLIENT, *_relay);
    TlsChannel bob(Role::SERVER, *_server);
    // Both handshakes succeed, as the state checks below confirm: the engine accepts a self-signed
    // Ed25519 certificate whoever holds the key. What gives the relay away is the peer key and the
    // code.
    Wire(alice, relay_as_server).run();
    Wire(relay_as_client, bob).run();
    QCOMPARE(alice.state(), State::ESTABLISHED);
    QCOMPARE(bob.state(), State::ESTABLISHED);
    QCOMPARE(alice.peer_public_key(), _relay_key->public_key());
    QCOMPARE(bob.peer_public_key(), _relay_key->public_key());

    const QString alice_code = ::comparison_code(alice, _client_key->public_key());
    const QString bob_code = ::comparison_code(bob, _server_key->public_key());
    // Alice and the relay share one handshake and so one code. Bob's comes from another handshake
    // with other keys, and that difference is what the two people would notice.
    QCOMPARE(::comparison_code(relay_as_server, _relay_key->public_key()), alice_code);
    QVERIFY(alice_code != bob_code);
}

void tst_TlsChannel::no_session_to_resume()
{
    const Key key = key_of("ED25519"_ba);
    const Certificate certificate = certificate_for(key.get(), key.get());
    // The peer is the client here, because it is the server that hands out tickets.
    ForeignPeer foreign(Role::CLIENT, key.get(), certificate.get(), TLS1_3_VERSION);
    TlsChannel ours(Role::SERVER, *_server);
    Wire wire(foreign, ours);
    wire.run();
    QCOMPARE(ours.state(), State::ESTABLISHED);
    // A ticket comes after the handshake; this one reaches the client behind it, so the ticket
    // would have been read by then.
    QVERIFY(ours.write("after the handshake"));
    wire.run();
    QCOMPARE(wire.a_read, "after the handshake");
    // The read behind `a_read` is also where the client would have stored a ticket, so this check
    // has to come after it.
    QVERIFY(!foreign.can_resume());
}

void tst_TlsChannel::refused_peers_data()
{
    // The role is the foreign peer's; the engine under test takes the opposite one.
    QTest::addColumn<Role>("foreign_role");
    QTest::addColumn<QByteArray>("key_type"); // empty: no certificate
    QTest::addColumn<bool>("self_signed");
    QTest::addColumn<int>("max_version");
    QTest::addColumn<bool>("chain"); // another certificate sent behind the peer's own
    QTest::addColumn<QString>("reason");

    const int v13 = TLS1_3_VERSION;
    QTest::newRow("client without certificate") << Role::CLIENT << QByteArray() << true << v13
                                                << false << u"peer did not return a certificate"_s;
    QTest::newRow("client with RSA key") << Role::CLIENT << "RSA"_ba << true << v13 << false
                                         << u"the peer's certificate key is not Ed25519"_s;
    QTest::newRow("server with RSA key") << Role::SERVER << "RSA"_ba << true << v13 << false
                                         << u"the peer's certificate key is not Ed25519"_s;
    QTest::newRow("client with P-256 key") << Role::CLIENT << "P-256"_ba << true << v13 << false
                                           << u"the peer's certificate key is not Ed25519"_s;
    QTest::newRow("server with P-256 key") << Role::SERVER << "P-256"_ba << true << v13 << false
                                           << u"the peer's certificate key is not Ed25519"_s;
    // Issuer and subject still match in this one, so only checking the signature against the
    // certificate's own key can tell.
    QTest::newRow("server with Ed25519 key signed by another")
        << Role::SERVER << "ED25519"_ba << false << v13 << false
        << u"the peer's certificate is not self-signed"_s;
    // Both certificates would pass on their own; it is their number that is refused.
    QTest::newRow("server with a chain behind its certificate")
        << Role::SERVER << "ED25519"_ba << true << v13 << true
        << u"the peer sent a certificate chain, not one self-signed certificate"_s;
    QTest::newRow("TLS 1.2 client") << Role::CLIENT << "ED25519"_ba << true << int(TLS1_2_VERSION)
                                    << false << u"unsupported protocol"_s;
    // The reasons differ by who notices first. As server, the engine sees the old version itself;
    // as client, it hears of it through the alert of a server that can't do TLS 1.3.
    QTest::newRow("TLS 1.2 server") << Role::SERVER << "ED25519"_ba << true << int(TLS1_2_VERSION)
                                    << false << u"peer sent an alert: protocol version"_s;
}

void tst_TlsChannel::refused_peers()
{
    QFETCH(Role, foreign_role);
    QFETCH(QByteArray, key_type);
    QFETCH(bool, self_signed);
    QFETCH(int, max_version);
    QFETCH(bool, chain);
    QFETCH(QString, reason);

    // The key is made even for a peer without a certificate, which then leaves it unused.
    const Key key = key_of(key_type.isEmpty() ? "ED25519"_ba : key_type);
    const Key other = key_of("ED25519");
    const Certificate certificate =
        key_type.isEmpty() ? nullptr
                           : certificate_for(key.get(), self_signed ? key.get() : other.get());
    // Self-signed with the second key. Without a chain it stays null, and ForeignPeer adds
    // nothing.
    const Certificate extra = chain ? certificate_for(other.get(), other.get()) : nullptr;
    ForeignPeer foreign(foreign_role, key.get(), certificate.get(), max_version, extra.get());
    TlsChannel ours(foreign_role == Role::CLIENT ? Role::SERVER : Role::CLIENT,
                    foreign_role == Role::CLIENT ? *_server : *_client);
    Wire(ours, foreign).run();

    QCOMPARE(ours.state(), State::FAILED);
    QCOMPARE(ours.reason(), reason);
    // Empty also in the rows where a certificate did arrive: a caller can't pick up the key of a
    // peer that was refused.
    QVERIFY(ours.peer_public_key().isEmpty());
    QVERIFY(!ours.write("anything"));
    // Refused within the handshake: a foreign server never sees it finish. (A TLS 1.3 client
    // has finished once it sent its Finished, before the server has checked it.)
    if (foreign_role == Role::SERVER)
        QVERIFY(!foreign.finished());
}

void tst_TlsChannel::hostile_input_data()
{
    // `victim` is the role of the engine under test. The state column keeps an orderly close
    // (CLOSED) apart from a stream that merely stops (FAILED).
    QTest::addColumn<Role>("victim");
    QTest::addColumn<Hostile>("input");
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("reason");

    QTest::newRow("garbage for the ClientHello")
        << Role::SERVER << Hostile::GARBAGE_HELLO << State::FAILED << u"wrong version number"_s;
    QTest::newRow("HTTP for the ClientHello")
        << Role::SERVER << Hostile::HTTP_HELLO << State::FAILED << u"http request"_s;
    // The engine waits as long as it is left to: the link's bounded wait ends such a link.
    QTest::newRow("handshake stops half way")
        << Role::SERVER << Hostile::HALF_HELLO << State::HANDSHAKING << u"handshake not finished"_s;
    QTest::newRow("stream ends half way through the handshake")
        << Role::SERVER << Hostile::HALF_HELLO_THEN_EOF << State::FAILED
        << u"unexpected eof while reading"_s;
    QTest::newRow("alert for the ServerHello")
        << Role::CLIENT << Hostile::ALERT_FOR_SERVER_HELLO << State::FAILED
        << u"peer sent an alert: handshake failure"_s;
    QTest::newRow("a byte flipped in a record")
        << Role::SERVER << Hostile::FLIPPED_BYTE << State::FAILED
        << u"decryption failed or bad record mac"_s;
    QTest::newRow("stream ends inside a record")
        << Role::SERVER << Hostile::TRUNCATED_RECORD << State::FAILED
        << u"unexpected eof while reading"_s;
    QTest::newRow("stream ends without close_notify")
        << Role::SERVER << Hostile::EOF_WITHOUT_CLOSE_NOTIFY << State::FAILED
        << u"unexpected eof while reading"_s;
    QTest::newRow("close_notify") << Role::SERVER << Hostile::CLOSE_NOTIFY << State::CLOSED
                                  << u"the peer closed the encrypted link (close_notify)"_s;
}

void tst_TlsChannel::hostile_input()
{
    QFETCH(Role, victim);
    QFETCH(Hostile, input);
    QFETCH(State, state);
    QFETCH(QString, reason);

    TlsChannel ours(victim, victim == Role::SERVER ? *_server : *_client);
    TlsChannel honest(victim == Role::SERVER ? Role::CLIENT : Role::SERVER,
                      victim == Role::SERVER ? *_client : *_server);
    QByteArray wire, rest;
    bool ends = false;
    switch (input) {
    case Hostile::GARBAGE_HELLO:
        wire = QByteArray::fromHex("16fe"
                                   "ffff"
                                   "ffff")
               + pattern(300, 'g');
        break;
    case Hostile::HTTP_HELLO:
        wire = "GET / HTTP/1.1\r\nHost: quillmoor\r\n\r\n";
        break;
    case Hostile::HALF_HELLO_THEN_EOF:
        // Set before falling through, so both cases feed the same half and differ only in whether
        // the stream then ends.
        ends = true;
        [[fallthrough]];
    case Hostile::HALF_HELLO:
        wire = honest.take_outgoing();
        // Taken before the cut, or the second half would be gone. Of 301 bytes the first 150 go in
        // now and 151 stay in `rest`.
        rest = wire.mid(wire.size() / 2);
        wire.truncate(wire.size() / 2);
        break;
    case Hostile::ALERT_FOR_SERVER_HELLO:
        (void)ours.take_outgoing();
        wire = QByteArray::fromHex("15030300020228"); // fatal handshake_failure, in the clear
        break;
    case Hostile::FLIPPED_BYTE:
    case Hostile::TRUNCATED_RECORD:
    case Hostile::EOF_WITHOUT_CLOSE_NOTIFY:
    case Hostile::CLOSE_NOTIFY: {
        // Runs until nothing is left to move, so take_outgoing() below returns only what the
        // honest end produces after the handshake.
        Wire(honest, ours).run();
        QCOMPARE(ours.state(), State::ESTABLISHED);
        if (input == Hostile::CLOSE_NOTIFY)
            honest.close();
        else if (input != Hostile::EOF_WITHOUT_CLOSE_NOTIFY)
            QVERIFY(honest.write("a packet the engine must not hand on"));
        // Empty for EOF_WITHOUT_CLOSE_NOTIFY, where nothing was written: end_of_input() alone
        // makes the difference there.
        wire = honest.take_outgoing();
        // The third byte from the end lies in the record's 16-byte authentication tag. The header
        // and length stay intact, so the record is read whole and fails only when it is checked.
        if (input == Hostile::FLIPPED_BYTE)
            wire[wire.size() - 3] = char(wire[wire.size() - 3] ^ 0x40);
        // One byte short, the record can't be checked, so the engine waits for more until the end
        // of input turns the wait into a failure.
        if (input == Hostile::TRUNCATED_RECORD)
            wire.chop(1);
        // Leaves TRUNCATED_RECORD and EOF_WITHOUT_CLOSE_NOTIFY. The other two must reach their
        // state from the bytes alone.
        ends = input != Hostile::FLIPPED_BYTE && input != Hostile::CLOSE_NOTIFY;
        break;
    }
    }

    // Taken whole: the state below is the engine's answer to all of it.
    QCOMPARE(ours.feed(wire), wire.size());
    if (ends)
        ours.end_of_input();
    // Nothing from a damaged or incomplete record may come out as plaintext.
    QCOMPARE(ours.read(), QByteArray());
    QCOMPARE(ours.state(), state);
    QCOMPARE(ours.reason(), reason);
    QVERIFY(!ours.write("anything"));
    if (input == Hostile::HALF_HELLO) {
        // Still waiting, not broken: the rest of the ClientHello moves the handshake on.
        QCOMPARE(ours.outgoing_size(), 0);
        // The two halves join up inside the engine, and its answer to the complete ClientHello
        // appears as outgoing bytes.
        QCOMPARE(ours.feed(rest), rest.size());
        QVERIFY(ours.outgoing_size() > 0);
    }
}

void tst_TlsChannel::hello_digest_data()
{
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("digest");

    // The digests are written out rather than computed, so a change in how they are built shows
    // here even if both ends still agreed with each other. Empty input has a digest too.
    QTest::newRow("empty") << QByteArray() << QByteArray()
                           << QByteArray::fromHex("4ce242a36399bf594c5e999edda56081"
                                                  "d83a05e9a1d1455b07c51fb5f0b35fc7");
    QTest::newRow("two HELLOs") << QByteArray::fromHex("1000000004") + "QMEX"
                                << QByteArray::fromHex("1000000000")
                                << QByteArray::fromHex("3e7bc73d743697ce3769a1326dd2f72c"
                                                       "2e007403cbece3ec4bf83674606683e2");
    // Each HELLO's length is in the digest: a byte moved from one to the other shows.
    QTest::newRow("a, bc") << "a"_ba
                           << "bc"_ba
                           << QByteArray::fromHex("7e79754270c490eeef1ed5fc20126adc"
                                                  "03777769b5c4f4c48adbae522036dc5a");
    QTest::newRow("ab, c") << "ab"_ba
                           << "c"_ba
                           << QByteArray::fromHex("09feb6cb197878068ea4579bcb32dbe4"
                                                  "2e33c68487b86edc5b20cc02ee8df9f6");
}

void tst_TlsChannel::hello_digest()
{
    QFETCH(QByteArray, client);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, digest);
    // The `::` is needed: inside the class the plain name means this test method.
    QCOMPARE(::hello_digest(client, server), digest);
    // Skipped when both are the same, as in the empty row, where swapping them changes nothing.
    if (client != server)
        QVERIFY(::hello_digest(server, client) != digest);
}

void tst_TlsChannel::comparison_code_data()
{
    QTest::addColumn<QByteArray>("exporter");
    QTest::addColumn<QByteArray>("client_key");
    QTest::addColumn<QByteArray>("server_key");
    QTest::addColumn<QString>("code");

    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray() << u"5868 1804"_s;
    // Bytes 0 to 31 in order, with keys of 32 ones and 32 twos. The code must keep its zeros:
    // printed as a plain number, 07020580 would come out as 7020580, a digit short.
    QByteArray exporter(32, Qt::Uninitialized);
    for (int i = 0; i < exporter.size(); ++i)
        exporter[i] = char(i);
    QTest::newRow("keys, a leading zero")
        << exporter << QByteArray(32, 1) << QByteArray(32, 2) << u"0702 0580"_s;
}

void tst_TlsChannel::comparison_code()
{
    QFETCH(QByteArray, exporter);
    QFETCH(QByteArray, client_key);
    QFETCH(QByteArray, server_key);
    QFETCH(QString, code);
    // This overload takes the exported bytes and both keys directly, so the result is fixed and
    // needs no handshake, whose secrets differ from run to run.
    QCOMPARE(::comparison_code(exporter, client_key, server_key), code);
    // The order of the keys is part of the code.
    if (client_key != server_key)
        QVERIFY(::comparison_code(exporter, server_key, client_key) != code);
}

// No window is involved, so a main without the GUI is enough and the test runs without a display.
QTEST_GUILESS_MAIN(tst_TlsChannel)
#include "tst_tls_channel.moc"
