"""The encrypted link between real program processes, attacked from the path (tls_relay.py).
Two clis through a recording relay: a capture of the link holds neither the chat marker nor the
file's bytes, the file is verified, and once cut it resumes inside TLS with only the rest
crossing. Receiver A, the program (offscreen) with ask_before_receiving on and sender B's key
trusted, and B, a cli with a key made for it: a relay that terminates TLS with its own key,
strips `tls13` from a HELLO or edits a HELLO byte, injects a FILE_START or changes a byte
inside TLS gets no file taken unasked, and each side says why. Hostile bytes where the
handshake belongs (garbage, half a ClientHello, an alert, a record cut short) end the link with
a diagnostic line and nothing taken."""

import hashlib
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import unittest

import quillmoor_harness as h
import tls_relay as r
from test_cli import Cli, find_cli, receiver

RELAY_PORT = 8001
RECEIVER_PORT = 9000
FILE_SIZE = 6 * h.MiB
ENCRYPTED = r"^🔒 Encrypted link: TLSv1\.3 \S+, peer key (.+)$"
FAILED = r"^⚠ Encrypted link failed: (.+)"
NOT_ENCRYPTED = r"^Link not encrypted: (.+)"
TRUSTED = r"^FILE RECEIVE: Sender is trusted, taking the file$"
ASKED = r"^FILE RECEIVE: Waiting for the user's OK$"


def qt_string(text):
    raw = text.encode("utf-16-be")
    return struct.pack(">I", len(raw)) + raw


def trusted_keys_setting(keys_and_labels):
    """The `trusted_peers` value as QSettings writes a list of maps into its INI file: the
    QVariant in QDataStream's Qt 4.0 form (no null flag), every byte escaped."""
    QVARIANTMAP, QVARIANTLIST, QSTRING = 8, 9, 10
    data = struct.pack(">II", QVARIANTLIST, len(keys_and_labels))
    for key_hex, label in keys_and_labels:
        fields = {"kind": "key", "value": key_hex, "label": label}
        data += struct.pack(">II", QVARIANTMAP, len(fields))
        for name, value in sorted(fields.items()):
            data += qt_string(name) + struct.pack(">I", QSTRING) + qt_string(value)
    return "@Variant(%s)" % "".join("\\x%02x" % b for b in data)


def make_identity(home):
    """A key for the cli in `home`, where it looks for one; returns the public key in hex."""
    folder = os.path.join(home, ".config", h.ORG_NAME)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, h.APP_NAME + "_identity.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path], check=True)
    os.chmod(path, 0o600)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         check=True, stdout=subprocess.PIPE).stdout
    return der[-32:].hex()


class Attacked(unittest.TestCase):
    """A (the program, trusting B's key, asking everyone else) and B (the cli) with its key."""

    def setUp(self):
        h.wait_port_free()
        self.scratch = h.temp_dir("quillmoor-e2e-tls-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.b_root = os.path.join(self.scratch, "b")
        self.b_key = make_identity(os.path.join(self.b_root, "home"))
        self.fresh_a()
        self.source = h.make_random_file(os.path.join(self.scratch, "secret.bin"), FILE_SIZE,
                                         seed=21)

    def fresh_a(self):
        """A, started anew: one link per program, so no case waits for the last one's to go."""
        if getattr(self, "a", None) is not None:
            self.a.cleanup()
            h.wait_port_free()
        self.a = h.Program("A", nickname="Alice", settings={
            "ask_before_receiving": "true",
            "trusted_peers": trusted_keys_setting([(self.b_key, "Bob")])}).start()
        self.addCleanup(self.a.cleanup)
        self.a.wait_started()

    def send_b(self, port=RELAY_PORT):
        return Cli(self, "B", ["send", self.source, "--to", "127.0.0.1:%d" % port, "--nickname",
                               "Bob"], home=self.b_root)

    def received(self):
        return os.path.join(self.a.download_dir, "secret.bin")


class Straight(unittest.TestCase):
    """Two clis, B sending to a receiving one through the relay, which records and cuts."""

    def test_capture_holds_nothing_and_a_cut_file_resumes_inside_tls(self):
        scratch = h.temp_dir("quillmoor-e2e-tls-capture-")
        self.addCleanup(shutil.rmtree, scratch, True)
        source = h.make_random_file(os.path.join(scratch, "secret.bin"), FILE_SIZE, seed=22)
        with open(source, "rb") as f:
            content = f.read()
        pieces = [content[at:at + 32] for at in (0, FILE_SIZE // 2, FILE_SIZE - 32)]
        marker = "marker-%s" % os.urandom(8).hex()
        cut = FILE_SIZE // 2
        relay = r.TlsRelay(RELAY_PORT, target_port=RECEIVER_PORT, cut_after_up=cut)
        self.addCleanup(relay.close)
        rx = receiver(self, port=RECEIVER_PORT)
        send = ["send", source, "--to", "127.0.0.1:%d" % RELAY_PORT, "--nickname", "Bob"]
        tx = Cli(self, "sender", send)
        tx.say(marker)
        rx_key = tx.wait_line(ENCRYPTED, 30).group(1)
        tx_key = rx.wait_line(ENCRYPTED, 30).group(1)
        self.assertNotEqual(rx_key, tx_key)
        rx.wait_line(r"^Bob: %s$" % marker, 30, stream="out")
        self.assertTrue(relay.cut_done.wait(60), "the relay never cut the link")
        self.assertNotEqual(tx.exit_code(60), 0)
        self.assertNotEqual(rx.exit_code(30), 0)
        first = relay.everything()

        # Sent again to the receiver started again: it offers what it kept, only the rest
        # crosses, and the whole is verified.
        relay.cut_after_up = None
        rx = Cli(self, "receiver", ["receive", "--nickname", "receiver", "--port",
                                    str(RECEIVER_PORT)], home=rx.root)
        rx.wait_line(r"^Listening on port %d" % RECEIVER_PORT)
        tx = Cli(self, "sender", send, home=tx.root)
        self.assertEqual(tx.exit_code(120), 0)
        self.assertEqual(rx.exit_code(30), 0)
        tx.wait_line(r"^FILE SEND: Resuming at [1-9]\d* bytes", 1)
        self.assertEqual(tx.wait_line(ENCRYPTED, 1).group(1), rx_key)
        # Resumed into the partial file it kept, where it receives.
        rx.wait_line(r"^received secret\.bin: verified, SHA-256 %s$" % h.sha256_of(source), 1)
        self.assertEqual(h.sha256_of(os.path.join(rx.root, "secret.bin")), h.sha256_of(source))
        self.assertLess(relay.up_after_hello(), FILE_SIZE - cut // 2)
        capture = first + relay.everything()
        self.assertGreater(len(capture), FILE_SIZE)
        self.assertNotIn(marker.encode(), capture)
        for piece in pieces:
            self.assertNotIn(piece, capture)


class InTheMiddle(Attacked):
    def attempt(self, **acts):
        """B sends through a relay that acts; returns the relay, B, and A's mark before."""
        relay = r.TlsRelay(RELAY_PORT, **acts)
        self.addCleanup(relay.close)
        since = self.a.mark()
        return relay, self.send_b(), since

    def assert_not_taken(self, since, asked=True):
        """No file whole at A; unless the link was a true one, not even taken unasked."""
        if asked:
            self.assertEqual(self.a.find(TRUSTED, since), [])
        self.assertEqual(self.a.find(r"^FILE RECEIVE: SHA-256", since), [])
        got = self.received()
        if os.path.exists(got):  # a partial file kept for a resume, never a whole one
            self.assertLess(os.path.getsize(got), FILE_SIZE)

    def test_relay_with_its_own_key(self):
        relay, b, since = self.attempt(own_key=r.make_key(self.scratch))
        # Each side sees one key, the relay's: the same on both, so neither is the other's,
        # and A, which trusts B's key, asks.
        seen_by_b = b.wait_line(ENCRYPTED, 30).group(1)
        seen_by_a = re.search(ENCRYPTED, self.a.wait_line(ENCRYPTED, 30, since)).group(1)
        self.assertEqual(seen_by_a, seen_by_b)
        self.a.wait_line(ASKED, 30, since)
        self.assertIn(h.FILE_START, [ptype for ptype, _ in relay.up.inner])
        self.assert_not_taken(since)

    def test_strip_or_edit_a_hello(self):
        def edit_first_other_name(payload):
            at = 6  # past "QMEX" and the version: the first TLV
            while at + 4 <= len(payload):
                _, length = struct.unpack(">HH", payload[at:at + 4])
                if payload[at + 4:at + 4 + length] != r.TLS13 and length:
                    return payload[:at + 4] + bytes([payload[at + 4] ^ 1]) + payload[at + 5:]
                at += 4 + length
            raise AssertionError("no other extension name in %r" % payload)

        # (what the relay does to the HELLOs, what B then says, what A says)
        cases = {
            # A's HELLO reaches B without tls13: B stays plain, A's handshake gets B's packets.
            "strip toward B": (lambda up, p: p if up else r.strip_name(p), NOT_ENCRYPTED, FAILED),
            # B's reaches A without it: A stays plain while B starts TLS; the link ends.
            "strip toward A": (lambda up, p: r.strip_name(p) if up else p, FAILED, NOT_ENCRYPTED),
            # Both plain: B's key is proven by nothing, so A asks although it trusts that key.
            "strip both": (lambda up, p: r.strip_name(p), NOT_ENCRYPTED, ASKED),
            # Another extension's name changed: both upgrade, and the digests differ.
            "edit a byte": (lambda up, p: edit_first_other_name(p) if up else p, FAILED, FAILED),
        }
        for name, (edit, b_says, a_says) in cases.items():
            with self.subTest(name):
                if name != "strip toward B":
                    self.fresh_a()
                relay, b, since = self.attempt(edit_hello=edit)
                b.wait_line(b_says, 30)
                self.a.wait_line(a_says, 30, since)
                self.assertEqual(b.lines(ENCRYPTED), [])
                self.assertEqual(self.a.find(ENCRYPTED, since), [])
                self.assert_not_taken(since)
                h.kill_process(b.process)
                relay.close()

    def test_inject_or_change_bytes_inside_tls(self):
        at = 256 * 1024  # past the handshake, while the file streams
        start = h.packet(h.FILE_START, h.file_start_payload(10, "injected.bin"))

        def inject(up, offset, data):
            if up and offset <= at < offset + len(data):
                return data[:at - offset] + start + data[at - offset:]
            return data

        def flip(up, offset, data):
            if up and offset <= at < offset + len(data):
                data = bytearray(data)
                data[at - offset] ^= 0x40
            return bytes(data)

        for name, act in (("inject a FILE_START", inject), ("change a byte", flip)):
            with self.subTest(name):
                if name != "inject a FILE_START":
                    self.fresh_a()
                relay, b, since = self.attempt(act=act)
                # The true link: A took B's file unasked, until the bytes changed in flight.
                self.a.wait_line(TRUSTED, 30, since)
                self.a.wait_line(r"Connection lost|Encrypted link failed|receive error", 60,
                                 since)
                self.assertNotEqual(b.exit_code(60), 0)
                self.assert_not_taken(since, asked=False)
                self.assertNotIn("injected.bin", self.a.downloads())
                relay.close()


class HostileHandshake(unittest.TestCase):
    """A scripted peer that announces tls13 to the program, then sends what no TLS client
    would. A fresh program for each row, so that no row waits for the last one's link to go."""

    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-tls-hostile-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.cert = r.make_key(self.scratch)

    def start_program(self):
        h.wait_port_free()
        program = h.Program("hostile-tls").start()
        self.addCleanup(program.cleanup)
        program.wait_started()
        return program

    def linked(self):
        """A raw socket past the HELLOs: the program now expects a ClientHello."""
        sock = socket.create_connection(("127.0.0.1", h.SERVER_PORT), timeout=20)
        self.addCleanup(sock.close)
        self.assertEqual(r.read_packet(sock)[0], h.NICKNAME)
        ptype, hello = r.read_packet(sock)
        self.assertEqual(ptype, h.HELLO)
        self.assertIn(r.TLS13, r.hello_names(hello))
        sock.sendall(h.packet(h.NICKNAME, b"mallory") + h.packet(h.HELLO, hello))
        return sock

    def client(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.load_cert_chain(*self.cert)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        return context.wrap_bio(incoming, outgoing), incoming, outgoing

    def client_hello(self):
        tls, _, outgoing = self.client()
        with self.assertRaises(ssl.SSLWantReadError):
            tls.do_handshake()
        return outgoing.read()

    def handshake(self, sock):
        """A real handshake with the program; the TLS object, whose next record is ours."""
        tls, incoming, outgoing = self.client()
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                data = sock.recv(65536)
                if not data:
                    raise AssertionError("the program closed during the handshake")
                incoming.write(data)
        sock.sendall(outgoing.read())
        return tls, outgoing

    def test_hostile_bytes_end_the_link(self):
        plain_file = (h.packet(h.FILE_START, h.file_start_payload(5, "taken.bin"))
                      + h.packet(h.FILE_CHUNK, b"12345") + h.packet(h.FILE_END))
        alert = b"\x15\x03\x03\x00\x02\x02\x28"  # fatal handshake_failure

        def garbage(sock):
            sock.sendall(b"\x16\x03\x01" + os.urandom(300) + plain_file)

        def half_client_hello(sock):
            hello = self.client_hello()
            sock.sendall(hello[:len(hello) // 2])  # and then nothing: the program's bound ends it

        def alert_instead(sock):
            sock.sendall(alert + plain_file)

        def closed_mid_record(sock):
            tls, outgoing = self.handshake(sock)
            tls.write(h.packet(h.CHAT, b"never whole"))
            record = outgoing.read()
            sock.sendall(record[:len(record) // 2])
            sock.shutdown(socket.SHUT_WR)

        rows = (("garbage", garbage, 15), ("half a ClientHello", half_client_hello, 25),
                ("an alert", alert_instead, 15), ("closed mid-record", closed_mid_record, 15))
        for name, act, within in rows:
            with self.subTest(name):
                program = self.start_program()
                sock = self.linked()
                act(sock)
                program.wait_line(FAILED, within)
                sock.settimeout(within)  # the link ends: the program closes it
                try:
                    while sock.recv(65536):
                        pass
                except ConnectionResetError:
                    pass
                self.assertEqual(program.find(r"^FILE RECEIVE|never whole"), [])
                self.assertEqual(program.downloads(), [])
                program.cleanup()


class CompatiblePeer(HostileHandshake):
    """A scripted peer that upgrades as docs/protocol.md says, with a key of its own: the
    program proves that key in the handshake and reports it, whether the peer's Finished and
    its HELLO_DIGEST come in two writes or, as a busy peer's may, in one."""

    def test_upgrade_reports_the_peer_key(self):
        with open(self.cert[1], "rb") as f:
            der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=f.read(),
                                 check=True, stdout=subprocess.PIPE).stdout
        fingerprint = hashlib.sha256(der[-32:]).hexdigest()[:16]
        fingerprint = " ".join(fingerprint[i:i + 4] for i in range(0, 16, 4))
        for together in (False, True):
            with self.subTest(finished_and_digest_in_one_write=together):
                program = self.start_program()
                since = program.mark()
                sock = socket.create_connection(("127.0.0.1", h.SERVER_PORT), timeout=20)
                self.addCleanup(sock.close)
                own = [r.read_packet(sock) for _ in range(2)]
                server_hello = h.packet(*own[1])
                client_hello = h.packet(h.HELLO, own[1][1])
                sock.sendall(h.packet(h.NICKNAME, b"compatible") + client_hello)
                tls, incoming, outgoing = self.client()
                while True:
                    try:
                        tls.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        sock.sendall(outgoing.read())
                        incoming.write(sock.recv(65536))
                finished = outgoing.read()
                tls.write(h.packet(r.HELLO_DIGEST, hello_digest(client_hello, server_hello)))
                if together:
                    sock.sendall(finished + outgoing.read())
                else:
                    sock.sendall(finished)
                    program.wait_line(r"^Peer speaks: ", 15, since)
                    sock.sendall(outgoing.read())
                line = program.wait_line(r"^🔒 Encrypted link: |" + FAILED, 15, since)
                self.assertEqual(line, "🔒 Encrypted link: TLSv1.3 TLS_AES_256_GCM_SHA384, "
                                 "peer key " + fingerprint)
                program.cleanup()


def hello_digest(client_hello, server_hello):
    """SHA-256 over the context and both HELLO packets (header included), each after its
    length as 4 bytes big-endian."""
    digest = hashlib.sha256()
    for field in (b"quillmoor hello digest v1", client_hello, server_hello):
        digest.update(struct.pack(">I", len(field)) + field)
    return digest.digest()


if __name__ == "__main__":
    find_cli()
    h.main(600)
