"""Two program processes that both speak the extensions, driven through their windows: a file
is verified end to end and its SHA-256 shown as sha256sum prints it; a byte that arrives
corrupted fails both rows with "Checksum mismatch" and keeps the file; a file that shrinks
while it is sent fails both rows; the receiving user's Cancel ends the sender's row at once. With verify_written_file on the receiver, a byte changed
on its disk after it was written fails both rows too, and a clean file is read back (both rows
show "Verifying") before both complete."""

import os
import shutil
import socket
import struct
import threading
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d
from test_two_windows import send_through_window


class CorruptingRelay:
    """Forwards a link both ways between the connecting program and the listening one, and
    flips one byte in the payload of the n-th FILE_CHUNK that goes towards the listener: what
    reaches the receiver's disk then differs from what the sender read, by one byte."""

    def __init__(self, corrupt_chunk):
        self.corrupt_chunk = corrupt_chunk
        self.corrupted = threading.Event()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.sockets = [self.server]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        inbound, _ = self.server.accept()
        outbound = socket.create_connection(("127.0.0.1", h.SERVER_PORT), timeout=10)
        outbound.settimeout(None)
        self.sockets += [inbound, outbound]
        threading.Thread(target=self._pipe, args=(outbound, inbound), daemon=True).start()
        self._packets(inbound, outbound)

    @staticmethod
    def _pipe(source, target):
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        finally:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _packets(self, source, target):
        def exact(n):
            parts = []
            while n:
                part = source.recv(min(n, 1 << 20))
                if not part:
                    raise EOFError
                parts.append(part)
                n -= len(part)
            return b"".join(parts)

        chunks = 0
        try:
            while True:
                header = exact(5)
                ptype, length = struct.unpack(">BI", header)
                payload = bytearray(exact(length))
                if ptype == h.FILE_CHUNK:
                    chunks += 1
                    if chunks == self.corrupt_chunk:
                        payload[len(payload) // 2] ^= 0x01
                        self.corrupted.set()
                target.sendall(header + bytes(payload))
        except (EOFError, OSError):
            pass
        finally:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        for sock in self.sockets:
            try:
                sock.close()
            except OSError:
                pass


class HoldingRelay(CorruptingRelay):
    """Forwards a link both ways, and holds what goes back towards the connecting program for
    `hold` seconds once the first packet of type `ptype` has gone that way."""

    def __init__(self, ptype, hold):
        self.ptype = ptype
        self.hold = hold
        self.held = threading.Event()
        super().__init__(corrupt_chunk=0)

    def _accept(self):
        inbound, _ = self.server.accept()
        outbound = socket.create_connection(("127.0.0.1", h.SERVER_PORT), timeout=10)
        outbound.settimeout(None)
        self.sockets += [inbound, outbound]
        threading.Thread(target=self._pipe, args=(inbound, outbound), daemon=True).start()
        self._back(outbound, inbound)

    def _back(self, source, target):
        reader = source.makefile("rb")
        try:
            while True:
                header = reader.read(5)
                if len(header) < 5:
                    break
                ptype, length = struct.unpack(">BI", header)
                payload = reader.read(length)
                target.sendall(header + payload)
                if ptype == self.ptype and not self.held.is_set():
                    self.held.set()
                    time.sleep(self.hold)
        except OSError:
            pass
        finally:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass


# A side that offers no encryption: the link stays plain, for a relay that reads it.
PLAIN = {"encrypt_link": "false"}


def start_pair(test, port=h.SERVER_PORT, receiver_settings=None):
    """A listens on 8000; B connects out to `port` (8000, or a relay in front of it)."""
    desktop = d.Desktop.get()
    h.wait_port_free()
    a = h.Program("A", nickname="Alice", desktop=desktop, settings=receiver_settings).start()
    test.addCleanup(a.cleanup)
    a.wait_started()
    b = h.Program("B", nickname="Bob", desktop=desktop).start()
    test.addCleanup(b.cleanup)
    b.wait_started(expect_listening=False)
    window_a = desktop.window(a, x=0)
    window_b = desktop.window(b, x=1700)
    window_b.connect_to("127.0.0.1", port)
    window_b.wait_status("Status: 🟢 Connected to 127.0.0.1:%d" % port, 30)
    window_a.wait_status("Status: 🟢 Peer connected", 15)
    # Each has the other's HELLO before any file goes.
    a.wait_line(r"^Peer speaks: sha256-verify, receiver-cancel", 15)
    b.wait_line(r"^Peer speaks: sha256-verify, receiver-cancel", 15)
    return a, b, window_a, window_b


def last_row(window):
    rows = window.rows()
    return rows[-1] if rows else None


class Verified(unittest.TestCase):
    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-verified-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_verified_transfer_shows_sha256sum(self):
        a, b, window_a, window_b = start_pair(self)
        source = h.make_random_file(os.path.join(self.scratch, "checked.bin"), 6 * h.MiB + 99,
                                    seed=31)
        digest = h.sha256_of(source)
        send_through_window(window_b, source)
        timeout = 30 + os.path.getsize(source) / h.PACED_CEILING * 2
        for window in (window_b, window_a):
            window.wait_rows(lambda rows: rows and rows[-1][3] == "✅ Complete", timeout,
                             "the row complete")
        self.assertEqual(h.sha256_of(os.path.join(a.download_dir, "checked.bin")), digest)
        self.assertIn("--- File sent ---", window_b.chat_text())
        self.assertIn("--- Received: checked.bin ---", window_a.chat_text())
        for window in (window_a, window_b):
            self.assertIn("--- SHA-256 %s ---" % digest, window.chat_text())
        self.assertTrue(a.find(r"FILE RECEIVE: SHA-256 %s, sender's %s: verdict 0" % (digest, digest)))

    def test_corrupted_byte_fails_both_rows(self):
        relay = CorruptingRelay(corrupt_chunk=20)
        self.addCleanup(relay.close)
        # The relay must read the link: A offers no encryption, so the link stays plain.
        a, b, window_a, window_b = start_pair(self, relay.port, receiver_settings=PLAIN)
        source = h.make_random_file(os.path.join(self.scratch, "bent.bin"), 5 * h.MiB, seed=32)
        send_through_window(window_b, source)
        timeout = 30 + os.path.getsize(source) / h.PACED_CEILING * 2
        for window in (window_b, window_a):
            window.wait_rows(lambda rows: rows and rows[-1][3].startswith("❌"), timeout,
                             "the row failed")
            self.assertEqual(last_row(window)[3], "❌ Failed: Checksum mismatch")
        self.assertTrue(relay.corrupted.is_set())
        kept = os.path.join(a.download_dir, "bent.bin")
        self.assertEqual(os.path.getsize(kept), os.path.getsize(source), "the file was not kept")
        self.assertNotEqual(h.sha256_of(kept), h.sha256_of(source))
        for window in (window_a, window_b):
            self.assertIn("--- Checksum mismatch: bent.bin ---", window.chat_text())
            self.assertNotIn("SHA-256", window.chat_text())
        self.assertNotIn("--- Received: bent.bin ---", window_a.chat_text())
        self.assertNotIn("--- File sent ---", window_b.chat_text())

    def test_file_shrunk_while_sent_fails_both_rows(self):
        a, b, window_a, window_b = start_pair(self)
        source = h.make_random_file(os.path.join(self.scratch, "shrinking.bin"), 40 * h.MiB,
                                    seed=34)
        send_through_window(window_b, source)
        target = os.path.join(a.download_dir, "shrinking.bin")
        h.wait_file_larger(target, 8 * h.MiB, 30)
        os.truncate(source, 4 * h.MiB)
        for window in (window_b, window_a):
            window.show_tab("File Transfer", window.table())
            window.wait_rows(lambda rows: rows and rows[-1][3].startswith("❌"), 30,
                             "the row failed")
        self.assertEqual(last_row(window_b)[3], "❌ Failed: File shrank while being sent")
        self.assertEqual(last_row(window_a)[3], "❌ Failed: Cancelled by sender")
        self.assertTrue(b.find(r"FILE SEND: File shrank while being sent: \d+ of 41943040 bytes"))
        self.assertFalse(a.find(r"FILE RECEIVE: SHA-256"), "a digest or FILE_END reached A")
        self.assertNotIn("--- Received: shrinking.bin ---", window_a.chat_text())
        self.assertNotIn("--- File sent ---", window_b.chat_text())

    def test_receiver_cancel_ends_the_send(self):
        a, b, window_a, window_b = start_pair(self)
        # Long enough that the click surely comes in mid-file on a slow machine too.
        size = 128 * h.MiB
        source = h.make_random_file(os.path.join(self.scratch, "long.bin"), size, seed=33)
        send_through_window(window_b, source)
        target = os.path.join(a.download_dir, "long.bin")
        h.wait_file_larger(target, 4 * h.MiB, 30)
        window_a.show_tab("File Transfer", window_a.table())
        window_a.wait_rows(lambda rows: rows and rows[-1][3].startswith("Receiving... "), 10,
                           "the receive row in progress")
        since = b.mark()
        clicked = time.monotonic()
        window_a.click_cancel(len(window_a.rows()) - 1)
        came = b.wait_line(r"FILE SEND: Receiver's rejection came at \d+ bytes sent", 30, since)
        line = b.wait_line(r"FILE SEND: Rejected by receiver at \d+ bytes", 10, since)
        stopped = time.monotonic() - clicked
        at_rejection = int(came.rsplit(" at ", 1)[1].split()[0])
        sent = int(line.rsplit(" at ", 1)[1].split()[0])
        window_b.show_tab("File Transfer", window_b.table())
        window_b.wait_rows(lambda rows: rows and rows[-1][3].startswith("❌"), 10,
                           "the send row failed")
        self.assertEqual(last_row(window_b)[3], "❌ Failed: Cancelled by receiver")
        self.assertIn("--- File not sent: Cancelled by receiver ---", window_b.chat_text())
        self.assertEqual(last_row(window_a)[3], "❌ Cancelled")
        # The rejection met the send in mid-file, and the send ended within the chunk it was in,
        # by the sender's own count, however fast the machine.
        self.assertLess(at_rejection, size, "the file had gone whole before the cancel")
        self.assertGreaterEqual(sent, at_rejection)
        self.assertLessEqual(sent - at_rejection, h.CHUNK_SIZE)
        kept = os.path.getsize(target)
        h.log("rejection came at %d bytes sent, stopped at %d, %d on the receiver's disk, "
              "%.2f s after the click" % (at_rejection, sent, kept, stopped))
        self.assertTrue(a.alive() and b.alive())


class ReadBack(unittest.TestCase):
    """The receiver reads a verified file back from its disk before its verdict."""

    SETTINGS = {"verify_written_file": "true"}

    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-readback-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_byte_changed_on_disk_fails_both_rows(self):
        a, b, window_a, window_b = start_pair(self, receiver_settings=self.SETTINGS)
        size = 24 * h.MiB
        source = h.make_random_file(os.path.join(self.scratch, "rotten.bin"), size, seed=34)
        send_through_window(window_b, source)
        target = os.path.join(a.download_dir, "rotten.bin")
        h.wait_file_larger(target, 2 * h.MiB, 30)
        # Written already, and the transfer still runs: only a read of the disk can see it.
        fd = os.open(target, os.O_RDWR)
        try:
            byte = os.pread(fd, 1, h.MiB)
            os.pwrite(fd, bytes([byte[0] ^ 0x01]), h.MiB)
        finally:
            os.close(fd)
        self.assertLess(os.path.getsize(target), size, "the transfer ended before the change")
        timeout = 30 + size / h.PACED_CEILING * 2
        for window in (window_b, window_a):
            window.wait_rows(lambda rows: rows and rows[-1][3].startswith("❌"), timeout,
                             "the row failed")
            self.assertEqual(last_row(window)[3], "❌ Failed: Checksum mismatch")
        digest = h.sha256_of(source)
        # The bytes matched as they came; the disk's copy did not.
        self.assertTrue(a.find(r"FILE RECEIVE: SHA-256 %s as received matches the sender's" % digest))
        changed = h.sha256_of(target)
        self.assertNotEqual(changed, digest)
        self.assertTrue(a.find(r"FILE RECEIVE: SHA-256 %s read back from the disk, sender's %s: "
                               r"verdict 1" % (changed, digest)))
        self.assertEqual(os.path.getsize(target), size, "the file was not kept")
        for window in (window_a, window_b):
            self.assertIn("--- Checksum mismatch: rotten.bin ---", window.chat_text())
        self.assertNotIn("--- Received: rotten.bin ---", window_a.chat_text())
        self.assertNotIn("--- File sent ---", window_b.chat_text())

    def test_clean_file_is_read_back_then_complete(self):
        # The sender's row shows the receiver's read-back while the relay holds its report.
        relay = HoldingRelay(ptype=24, hold=4.0)
        self.addCleanup(relay.close)
        a, b, window_a, window_b = start_pair(self, relay.port,
                                              receiver_settings=dict(self.SETTINGS, **PLAIN))
        source = h.make_random_file(os.path.join(self.scratch, "sound.bin"), 6 * h.MiB + 5,
                                    seed=35)
        digest = h.sha256_of(source)
        send_through_window(window_b, source)
        timeout = 30 + os.path.getsize(source) / h.PACED_CEILING * 2
        self.assertTrue(relay.held.wait(timeout), "no VERIFY_PROGRESS came back")
        window_b.wait_rows(lambda rows: rows and rows[-1][3].startswith("Verifying "), 3,
                           "the send row verifying")
        for window in (window_b, window_a):
            window.wait_rows(lambda rows: rows and rows[-1][3] == "✅ Complete", 30,
                             "the row complete")
        self.assertTrue(a.find(r"FILE RECEIVE: SHA-256 %s as received matches the sender's; "
                               r"reading %d bytes back from the disk" % (digest, os.path.getsize(source))))
        self.assertTrue(a.find(r"FILE RECEIVE: SHA-256 %s read back from the disk, sender's %s: "
                               r"verdict 0" % (digest, digest)))
        self.assertTrue(b.find(r"FILE SEND: The receiver is re-reading the file from its disk"))
        self.assertEqual(h.sha256_of(os.path.join(a.download_dir, "sound.bin")), digest)
        for window in (window_a, window_b):
            self.assertIn("--- SHA-256 %s ---" % digest, window.chat_text())


if __name__ == "__main__":
    h.main(budget_seconds=500)
