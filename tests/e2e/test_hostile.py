"""Hostile sequences from a scripted peer. Whatever arrives, the program keeps running, writes
nothing outside its download folder and replaces no file; a broken stream drops the link, and
a new link can be made after it."""

import hashlib
import os
import shutil
import struct
import threading
import time
import unittest

import quillmoor_harness as h

CONTENT = b"hostile test content\n" * 100


def tree(root):
    """Every entry under root with its kind and, for files, a hash of the content."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                entries[rel] = "link:" + os.readlink(path)
            elif os.path.isdir(path):
                entries[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    entries[rel] = hashlib.sha256(f.read()).hexdigest()
    return entries


class HostileBase(unittest.TestCase):
    def setUp(self):
        h.wait_port_free()
        # The download folder sits two levels down, so that a name climbing out of it would
        # land in folders this test watches.
        self.root = h.temp_dir("quillmoor-e2e-hostile-")
        self.outside = os.path.join(self.root, "outside")
        os.makedirs(os.path.join(self.outside, "level"))
        self.downloads = os.path.join(self.outside, "level", "downloads")
        os.makedirs(self.downloads)
        self.program = h.Program("hostile", download_dir=self.downloads,
                                 root=os.path.join(self.root, "program")).start()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.program.stop)
        self.program.wait_started()
        self.baseline_outside = None

    def linked_peer(self):
        """A scripted peer linked to the program, once the state outside is recorded."""
        self.started = time.time()
        self.baseline_outside = self.snapshot_outside()
        peer = h.link_peer(self.program)
        self.addCleanup(peer.close)
        return peer

    def snapshot_outside(self):
        everything = tree(self.outside)
        return {k: v for k, v in everything.items() if not k.startswith("level/downloads/")}

    def assert_nothing_outside(self):
        self.assertEqual(self.snapshot_outside(), self.baseline_outside,
                         "something was written outside the download folder")
        leaked = [p for p in ("/x", "/y", "/evil.txt", "/tmp/y") if os.path.exists(p)
                  and os.path.getmtime(p) > self.started]
        self.assertEqual(leaked, [])

    def assert_alive_and_linkable(self):
        self.assertTrue(self.program.alive(), "the program died")
        peer = h.link_peer(self.program)
        try:
            source = os.path.join(self.root, "probe.bin")
            with open(source, "wb") as f:
                f.write(CONTENT)
            before = set(os.listdir(self.downloads))
            peer.send_file(source, "after-hostile.bin", ack_timeout=20)
            h.barrier(self.program, peer)
            new = set(os.listdir(self.downloads)) - before
            self.assertEqual(len(new), 1, new)
            with open(os.path.join(self.downloads, new.pop()), "rb") as f:
                self.assertEqual(f.read(), CONTENT)
        finally:
            peer.close()

    def no_ack(self, peer):
        kept = []
        try:
            peer.expect(h.FILE_ACK, 0.3, keep=kept)
            return False
        except TimeoutError:
            return True


class Names(HostileBase):
    """Announced names: each is stored under its last component inside the download folder, or
    refused without a FILE_ACK; no existing entry is replaced or written through."""

    # (announced name as bytes, name expected in the download folder or None for a refusal)
    CASES = [
        (b"../../x", "x"),
        (b"../../../../../../tmp/y", "y"),
        (b"/etc/passwd", "passwd"),
        (b"..\\..\\evil.txt", "evil.txt"),
        (b"C:\\temp\\win.txt", "win.txt"),
        (b"C:drive.txt", "drive.txt"),
        (b"a/b/c.txt", "c.txt"),
        (b"report.pdf", "report_1.pdf"),       # report.pdf exists and must stay as it is
        (b"photos", "photos_1"),               # a folder of that name exists
        (b"link.txt", "link_1.txt"),           # a link to a file outside the folder exists
        (b"dangling.txt", "dangling_1.txt"),   # a link whose target outside does not exist
        (b"", None),
        (b".", None),
        (b"..", None),
        (b"a/..", None),
        (b"../", None),
        (b"nul\x00inside.txt", None),
        (b"\x00", None),
        (b"n" * 65535, None),                  # longer than any file system takes
        (b"\xc3\xa9t\xc3\xa9 \xe2\x9c\x85.txt", "\u00e9t\u00e9 \u2705.txt"),
        (b"%1%2 <b>&amp;.txt", "%1%2 <b>&amp;.txt"),
    ]

    def test_names(self):
        self.started = time.time()
        with open(os.path.join(self.downloads, "report.pdf"), "wb") as f:
            f.write(b"the user's own report")
        os.mkdir(os.path.join(self.downloads, "photos"))
        secret = os.path.join(self.outside, "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"must not change")
        os.symlink(secret, os.path.join(self.downloads, "link.txt"))
        os.symlink(os.path.join(self.outside, "created-through-link.txt"),
                   os.path.join(self.downloads, "dangling.txt"))
        self.baseline_outside = self.snapshot_outside()
        before_downloads = tree(self.downloads)

        peer = h.link_peer(self.program)
        self.addCleanup(peer.close)
        for announced, stored in self.CASES:
            with self.subTest(name=announced[:40]):
                listing = set(os.listdir(self.downloads))
                peer.send_file_start(len(CONTENT), announced)
                if stored is None:
                    h.barrier(self.program, peer)
                    self.assertTrue(self.no_ack(peer), "FILE_ACK for a refused name")
                    self.assertEqual(set(os.listdir(self.downloads)), listing)
                    continue
                peer.expect(h.FILE_ACK, 10)
                peer.send(h.FILE_CHUNK, CONTENT)
                peer.send(h.FILE_END)
                h.barrier(self.program, peer)
                self.assertEqual(set(os.listdir(self.downloads)) - listing, {stored})
                with open(os.path.join(self.downloads, stored), "rb") as f:
                    self.assertEqual(f.read(), CONTENT)
        self.assertTrue(self.program.alive())
        after = tree(self.downloads)
        for name, digest in before_downloads.items():
            self.assertEqual(after.get(name), digest, "%s was replaced" % name)
        self.assert_nothing_outside()
        self.assertFalse(os.path.exists(os.path.join(self.outside, "created-through-link.txt")))
        # A peer that links again before the program has seen the last one go is refused.
        mark = self.program.mark()
        peer.close()
        self.program.wait_line(r"Connection lost handler called", 15, mark)
        self.assert_alive_and_linkable()


class BrokenStreams(HostileBase):
    """Sequences that break the stream: the link is dropped, the program keeps running and
    takes a new link."""

    def run_case(self, send, expect_closed=True):
        peer = h.link_peer(self.program)
        try:
            send(peer)
            if expect_closed:
                self.assertTrue(peer.wait_closed(15), "the program kept the link")
                self.program.wait_line(r"Connection lost handler called", 15, self.mark)
            self.assertTrue(self.program.alive(), "the program died")
        finally:
            peer.close()

    def test_broken_streams(self):
        self.started = time.time()
        self.baseline_outside = self.snapshot_outside()
        limit = h.MAX_ACCEPTED_PAYLOAD
        cases = [
            ("CHAT one byte past the limit", lambda p: p.send_raw(h.HEADER.pack(h.CHAT, limit + 1))),
            ("FILE_CHUNK of 4 GiB - 1", lambda p: p.send_raw(h.HEADER.pack(h.FILE_CHUNK, 0xFFFFFFFF))),
            ("FILE_START of 2 GiB declared",
             lambda p: p.send_raw(h.HEADER.pack(h.FILE_START, 0x80000000) + b"\0" * 64)),
            ("unassigned type past the limit", lambda p: p.send_raw(h.HEADER.pack(200, limit + 1))),
            ("FILE_START with a 9-byte payload", lambda p: p.send(h.FILE_START, b"\0" * 9)),
            ("FILE_START with invalid UTF-8", lambda p: p.send_file_start(10, b"\xff\xfe.txt")),
            ("FILE_START with an overlong UTF-8 slash",
             lambda p: p.send_file_start(10, b"..\xc0\xafetc")),
            ("close in mid-header", lambda p: p.send_raw(b"\x06\x00\x02")),
            ("close in mid-payload", lambda p: p.send_raw(h.HEADER.pack(h.CHAT, 100) + b"hi")),
            ("reset in mid-payload",
             lambda p: (p.send_raw(h.HEADER.pack(h.FILE_CHUNK, 1000) + b"x" * 10), p.reset())),
        ]
        for name, send in cases:
            with self.subTest(case=name):
                self.mark = self.program.mark()
                closes = "close" in name or "reset" in name

                def act(peer, send=send, closes=closes):
                    send(peer)
                    if closes:
                        time.sleep(0.2)
                        peer.close()
                self.run_case(act, expect_closed=not closes)
                if closes:
                    self.program.wait_line(r"Connection lost handler called", 15, self.mark)
        # The declared length was refused before its body was read or held.
        self.assertLess(h.proc_rss_bytes(self.program.pid), 400 * h.MiB)
        self.assertEqual(os.listdir(self.downloads), [])
        self.assert_nothing_outside()
        self.assert_alive_and_linkable()


class Sequences(HostileBase):
    """File packets out of order or in floods."""

    def test_chunks_without_start_and_end_twice(self):
        peer = self.linked_peer()
        for _ in range(20):
            peer.send(h.FILE_CHUNK, b"orphan" * 1000)
        peer.send(h.FILE_END)
        peer.send(h.FILE_CANCEL)
        h.barrier(self.program, peer)
        self.assertEqual(os.listdir(self.downloads), [])

        source = os.path.join(self.root, "twice.bin")
        with open(source, "wb") as f:
            f.write(CONTENT)
        peer.send_file(source, "twice.bin")
        peer.send(h.FILE_END)
        peer.send(h.FILE_CHUNK, b"late chunk after the end")
        peer.send(h.FILE_END)
        h.barrier(self.program, peer)
        self.assertEqual(os.listdir(self.downloads), ["twice.bin"])
        with open(os.path.join(self.downloads, "twice.bin"), "rb") as f:
            self.assertEqual(f.read(), CONTENT)
        # More bytes than announced are kept, and fewer; FILE_END fails their rows.
        peer.send_file_start(10, "short.bin")
        peer.expect(h.FILE_ACK, 10)
        peer.send(h.FILE_CHUNK, b"12345")
        peer.send(h.FILE_END)
        peer.send_file_start(3, "long.bin")
        peer.expect(h.FILE_ACK, 10)
        peer.send(h.FILE_CHUNK, b"123456")
        peer.send(h.FILE_END)
        h.barrier(self.program, peer)
        self.assertEqual(os.path.getsize(os.path.join(self.downloads, "short.bin")), 5)
        self.assertEqual(os.path.getsize(os.path.join(self.downloads, "long.bin")), 6)
        self.assertTrue(self.program.alive())
        self.assert_nothing_outside()

    def test_file_start_flood(self):
        peer = self.linked_peer()
        h.barrier(self.program, peer)
        fds_before = h.proc_fd_count(self.program.pid)
        count = 400
        blob = b"".join(h.packet(h.FILE_START, h.file_start_payload(1 << 40, "flood.bin"))
                        + h.packet(h.FILE_CHUNK, b"%d" % i) for i in range(count))
        peer.send_raw(blob)
        h.barrier(self.program, peer, timeout=120)
        acks = 0
        while True:
            try:
                peer.expect(h.FILE_ACK, 0.5)
                acks += 1
            except TimeoutError:
                break
        names = os.listdir(self.downloads)
        self.assertEqual(len(names), count)
        self.assertEqual(acks, count)
        self.assertIn("flood.bin", names)
        self.assertIn("flood_%d.bin" % (count - 1), names)
        # Each new FILE_START closed the file before it, and each chunk went into its own file.
        with open(os.path.join(self.downloads, "flood_17.bin"), "rb") as f:
            self.assertEqual(f.read(), b"17")
        fds_after = h.proc_fd_count(self.program.pid)
        self.assertLessEqual(fds_after, fds_before + 2, h.proc_fds(self.program.pid))
        self.assertTrue(self.program.alive())
        self.assert_nothing_outside()

    def test_empty_file_start_flood(self):
        """FILE_STARTs back to back with no data: the link ends at the window's limit, memory
        barely moves, no empty file stays, and the next link is answered at once."""
        peer = self.linked_peer()
        h.barrier(self.program, peer)
        rss_before = h.proc_rss_bytes(self.program.pid)
        mark = self.program.mark()
        began = time.monotonic()
        count = 10000
        try:
            peer.send_raw(b"".join(h.packet(h.FILE_START, h.file_start_payload(1 << 30, "flood.bin"))
                                   for _ in range(count)))
        except OSError:
            pass  # the program closed the link while the flood was still going out
        self.assertTrue(peer.wait_closed(15), "the program kept the link")
        self.program.wait_line(r"Connection lost handler called: Listener error: ", 15, mark)
        peer.close()
        probe = h.link_peer(self.program)
        h.barrier(self.program, probe, timeout=10)
        held = time.monotonic() - began
        probe.close()
        grown = h.proc_rss_bytes(self.program.pid) - rss_before
        left = os.listdir(self.downloads)
        h.log("FILE_START flood of %d: GUI answered again after %.2f s, RSS grew %.1f MiB, "
              "%d files left" % (count, held, grown / h.MiB, len(left)))
        self.assertEqual(left, [])
        self.assertLess(grown, 64 * h.MiB)
        self.assertLess(held, 10)
        self.assert_nothing_outside()
        self.assert_alive_and_linkable()

    def test_reconnecting_empty_flood(self):
        """A peer that links again after each empty flood: the rows that never got a byte stay
        bounded over all links, so memory stops growing once the bound is reached."""
        flood = b"".join(h.packet(h.FILE_START, h.file_start_payload(1 << 30, "flood.bin"))
                         for _ in range(33))

        def links(count):
            for _ in range(count):
                peer = h.link_peer(self.program)
                try:
                    peer.send_raw(flood)
                except OSError:
                    pass  # the program closed the link while the flood was still going out
                self.assertTrue(peer.wait_closed(15), "the program kept the link")
                peer.close()

        self.started = time.time()
        self.baseline_outside = self.snapshot_outside()
        links(40)  # 1280 rows without a byte: past the bound of 1024
        rss_full = h.proc_rss_bytes(self.program.pid)
        began = time.monotonic()
        count = 160
        links(count)
        took = time.monotonic() - began
        grown = h.proc_rss_bytes(self.program.pid) - rss_full
        h.log("%d more links of 32 empty FILE_STARTs after the bound: %.2f s, RSS grew %.1f MiB"
              % (count, took, grown / h.MiB))
        self.assertEqual(os.listdir(self.downloads), [])
        self.assertLess(grown, 4 * h.MiB)
        self.assert_nothing_outside()
        self.assert_alive_and_linkable()

    def test_later_link_cannot_reach_earlier_file(self):
        """A file left open by a lost link takes no byte and no end from the next link's peer."""
        first = self.linked_peer()
        first.send_file_start(100, "early.bin")
        first.expect(h.FILE_ACK, 10)
        first.send(h.FILE_CHUNK, b"abc")
        # No barrier here: its FILE_CANCEL would end the receive. An orderly close arrives
        # after the chunk, and the loss is handled after it.
        mark = self.program.mark()
        first.close()
        self.program.wait_line(r"Connection lost handler called", 15, mark)
        stranger = h.link_peer(self.program)
        self.addCleanup(stranger.close)
        stranger.send(h.FILE_CHUNK, b"stranger's bytes")
        stranger.send(h.FILE_END)
        h.barrier(self.program, stranger)
        with open(os.path.join(self.downloads, "early.bin"), "rb") as f:
            self.assertEqual(f.read(), b"abc")
        self.assertTrue(self.program.find(r"FILE_CHUNK dropped: early\.bin", mark))
        self.assertTrue(self.program.find(r"FILE_END dropped: early\.bin", mark))
        # The next link is taken only once the program has seen this one go.
        mark = self.program.mark()
        stranger.close()
        self.program.wait_line(r"Connection lost handler called", 15, mark)
        self.assert_nothing_outside()
        self.assert_alive_and_linkable()

    def refusal_latency(self, since):
        """Seconds from a refused connect to its line: how long the GUI thread keeps other
        events waiting while a link floods it."""
        began = time.monotonic()
        stranger = h.ScriptedPeer().connect(port=h.SERVER_PORT, timeout=10)
        try:
            self.program.wait_line(r"Refused connection from 127\.0\.0\.1:%d\b"
                                   % stranger.local_port, 30, since)
        finally:
            stranger.close()
        return time.monotonic() - began

    def test_chat_and_nickname_floods(self):
        """Huge and countless CHATs and NICKNAMEs: the GUI thread answers other events within a
        fraction of a second throughout, and memory stays bounded by the packet budget."""
        peer = self.linked_peer()
        h.barrier(self.program, peer)
        rss_before = h.proc_rss_bytes(self.program.pid)
        big = b"A" * (1 << 20)
        cases = [
            ("one 1 MiB CHAT", h.packet(h.CHAT, big)),
            ("one 1 MiB NICKNAME", h.packet(h.NICKNAME, "🙂".encode() * (1 << 18))),
            ("100 CHATs of 1 MiB", h.packet(h.CHAT, big) * 100),
            ("100,000 tiny CHATs", h.packet(h.CHAT, b"x") * 100000),
        ]
        for name, blob in cases:
            # Each case starts from a plain nickname: one of emoji makes every later line
            # costly to draw, which is the nickname case's own cost, not this one's.
            peer.send(h.NICKNAME, b"scripted")
            h.barrier(self.program, peer)
            mark = self.program.mark()
            began = time.monotonic()
            # The barrier goes out behind the flood; other events are probed until it is seen.
            sender = threading.Thread(target=peer.send_raw, args=(blob + h.packet(h.FILE_CANCEL),),
                                      daemon=True)
            sender.start()
            worst, peak = 0.0, 0
            deadline = began + 600
            while not self.program.find(r"^Received FILE_CANCEL from peer$", mark):
                self.assertLess(time.monotonic(), deadline, name + ": never handled")
                worst = max(worst, self.refusal_latency(mark))
                peak = max(peak, h.proc_rss_bytes(self.program.pid))
            took = time.monotonic() - began
            sender.join()
            grown = max(peak, h.proc_rss_bytes(self.program.pid)) - rss_before
            h.log("%s: handled in %.2f s, other events waited at most %.3f s, RSS grew at most "
                  "%.1f MiB" % (name, took, worst, grown / h.MiB))
            self.assertLess(worst, 2.0, name)
            self.assertLess(grown, 160 * h.MiB, name)
        mark = self.program.mark()
        peer.close()
        self.program.wait_line(r"Connection lost handler called", 15, mark)
        self.assert_nothing_outside()
        self.assert_alive_and_linkable()

    def test_name_with_line_breaks_forges_no_line(self):
        """A file name with line breaks and escapes stays on its own diagnostic line."""
        peer = self.linked_peer()
        mark = self.program.mark()
        forged = "x\n✓ New connection from 10.6.6.6:666\r\x1b[2Jy.txt"
        peer.send_file_start(3, forged)
        peer.expect(h.FILE_ACK, 10)
        peer.send(h.FILE_CHUNK, b"abc")
        peer.send(h.FILE_END)
        h.barrier(self.program, peer)
        self.assertFalse(self.program.find(r"^✓ New connection from 10\.6\.6\.6", mark))
        self.assertTrue(self.program.find(r"x\\n✓ New connection from 10\.6\.6\.6:666\\r"
                                          r"\\x1b\[2Jy\.txt", mark))
        self.assert_nothing_outside()


class ExtensionPackets(HostileBase):
    """Extension packets that lie or break their bounds, while a verified file is received:
    each is dropped with a line, the link stays, and the file still verifies."""

    SHA = b"\xaa" * 32
    # (what is sent, a piece of the diagnostic line it leaves)
    CASES = [
        (h.packet(h.FILE_DIGEST, struct.pack(">I", 5) + SHA[:31]), "payload ends inside a field"),
        (h.packet(h.FILE_DIGEST, struct.pack(">I", 5) + SHA + b"x"), "longer than its fixed size"),
        (h.packet(h.FILE_DIGEST, struct.pack(">I", 0) + SHA), "transfer id 0"),
        (h.packet(h.FILE_DIGEST, struct.pack(">I", 77) + SHA), "not the verified file"),
        (h.packet(h.FILE_VERDICT, struct.pack(">IB", 5, 0) + SHA), "no verified send"),
        (h.packet(h.FILE_VERDICT, struct.pack(">IB", 5, 0) + SHA[:8]), "payload ends"),
        (h.packet(h.FILE_REJECT, struct.pack(">IB", 5, 1)), "no send that takes one"),
        (h.packet(h.FILE_REJECT, struct.pack(">I", 5)), "payload ends"),
        (h.packet(h.HELLO, b"QMEX\x00\x01" + b"\x00" * (h.MAX_ACCEPTED_PAYLOAD - 6)),
         "longer than its limit"),
        (h.packet(h.HELLO, b"QMEX\x00\x00"), "announcement version 0"),
        (h.packet(h.HELLO, h.hello_payload("sha256-verify")), "second HELLO"),
    ]

    def test_extension_packets(self):
        peer = self.linked_peer()
        peer.send(h.HELLO, h.hello_payload("sha256-verify", "receiver-cancel"))
        peer.send(h.FILE_START, h.file_start_with_trailer(len(CONTENT), "ext.bin", 5,
                                                          h.FEATURE_VERIFY))
        peer.expect(h.FILE_ACK, 20)
        peer.send(h.FILE_CHUNK, CONTENT[:1000])
        for sent, line in self.CASES:
            with self.subTest(line=line):
                since = self.program.mark()
                peer.send_raw(sent)
                # A stray FILE_ACK writes a line and, unlike FILE_CANCEL, leaves the file alone.
                peer.send(h.FILE_ACK)
                self.program.wait_line(r"^FILE SEND: Received ACK from peer$", 60, since)
                self.assertTrue(self.program.find(line, since), "no line with %r" % line)
        peer.send(h.FILE_CHUNK, CONTENT[1000:])
        peer.send(h.FILE_DIGEST, struct.pack(">I", 5) + hashlib.sha256(CONTENT).digest())
        peer.send(h.FILE_END)
        verdict = peer.expect(h.FILE_VERDICT, 20)
        self.assertEqual(verdict, struct.pack(">IB", 5, 0) + hashlib.sha256(CONTENT).digest())
        with open(os.path.join(self.downloads, "ext.bin"), "rb") as f:
            self.assertEqual(f.read(), CONTENT)
        self.assert_nothing_outside()
        peer.close()
        self.program.wait_line(r"Connection lost handler called", 15)
        self.assert_alive_and_linkable()


if __name__ == "__main__":
    h.main(budget_seconds=900)
