"""Resume between two real program processes: receiver A listens on port 8000, sender B links
to it through a relay that counts what crosses and can cut the link. A file cut short goes on
where it stopped when it is sent again: only the missing bytes cross, the SHA-256 is checked,
and the partial file becomes the whole one. A receiver killed and started again resumes from its
last checkpoint. A partial file changed on disk meanwhile is left alone, and the file starts
over into a new name. Sending again is choosing the file again, or the failed row's "Send Again"."""

import os
import re
import shutil
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d

RELAY_PORT = 8001


class Resume(unittest.TestCase):
    def setUp(self):
        self.desktop = d.Desktop.get()
        self.scratch = h.temp_dir("quillmoor-e2e-resume-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        h.wait_port_free()
        self.a = h.Program("A", nickname="Alice", desktop=self.desktop).start()
        self.addCleanup(self.a.cleanup)
        self.a.wait_started()
        self.b = h.Program("B", nickname="Bob", desktop=self.desktop).start()
        self.addCleanup(self.b.cleanup)
        self.b.wait_started(expect_listening=False)
        # Resume needs the key the handshake proves: the link is encrypted, and the relay counts
        # bytes without reading them.
        self.relay = h.Relay(RELAY_PORT, encrypted=True)
        self.addCleanup(self.relay.close)
        self.window_a = self.desktop.window(self.a, x=0)
        self.window_b = self.desktop.window(self.b, x=1700)
        self.link()

    def link(self):
        """B links to A through the relay, and has A's HELLO before it sends anything."""
        since = self.b.mark()
        self.window_b.connect_to("127.0.0.1", RELAY_PORT)
        self.window_b.wait_status("Status: 🟢 Connected to 127.0.0.1:%d" % RELAY_PORT, 30)
        self.b.wait_line(r"^Peer speaks: .*\bresume\b", 15, since)

    def send(self, path):
        self.window_b.choose_file(path)
        button = self.window_b.button("🚀 Send File")
        self.window_b.wait_enabled(button, True, 15)
        self.window_b.click(button)

    def wait_both_complete(self, size, rows_before):
        timeout = 60 + size / h.PACED_CEILING * 2
        for window, before in ((self.window_b, rows_before[0]), (self.window_a, rows_before[1])):
            window.wait_rows(lambda rows: len(rows) > before and rows[-1][3] == "✅ Complete",
                             timeout, "the last row complete")

    def assertFileBytes(self, went_up, file_bytes):
        """What went up on the encrypted link is the file's bytes and little more: TLS's and the
        packets' own framing, the FILE_START and the checks, never a second copy."""
        self.assertGreaterEqual(went_up, file_bytes)
        self.assertLessEqual(went_up, file_bytes * 1.01 + 64 * 1024)

    def row_counts(self):
        return len(self.window_b.rows()), len(self.window_a.rows())

    def cut_at(self, source, cut_bytes):
        """Sends `source` and cuts the link once `cut_bytes` of it went across; returns the
        offset A recorded for its partial file."""
        self.relay.reset_counts(cut_after_chunk_bytes=cut_bytes)
        since_a = self.a.mark()
        self.send(source)
        self.assertTrue(self.relay.cut_done.wait(60 + cut_bytes / h.PACED_CEILING * 2),
                        "the relay never cut the link")
        line = self.a.wait_line(r"^RESUME: Checkpoint of .* at \d+ bytes$", 30, since_a)
        self.window_b.wait_rows(lambda rows: rows[-1][3].startswith("❌ Failed"), 30,
                                "the cut send failed")
        self.link()
        return int(re.search(r"at (\d+) bytes$", line).group(1))

    def test_link_cut_at_half_then_resumed(self):
        self.cut_at_half_then_resume(self.send)

    def test_link_cut_at_half_then_resumed_from_the_row(self):
        """The same, sent again from the failed row's context menu, opened by the Menu key."""
        def send_again(source):
            since = self.b.mark()
            self.window_b.open_row_menu(len(self.window_b.rows()) - 1, by_key=True)
            self.desktop.key(d.KEY_DOWN)
            self.desktop.key(d.KEY_RETURN)
            self.b.wait_line(r"^Sending again the file of transfer 0: %s$" % re.escape(source),
                             10, since)
        self.cut_at_half_then_resume(send_again)
        # The failed row stays as it was, above the new one.
        rows = self.window_b.rows()
        self.assertEqual(len(rows), 2)
        self.assertTrue(rows[0][3].startswith("❌ Failed"), rows)

    def cut_at_half_then_resume(self, resend):
        size = 40 * h.MiB + 12345
        source = h.make_random_file(os.path.join(self.scratch, "half.bin"), size, seed=41)
        offset = self.cut_at(source, size // 2)
        # What reached A before the cut, less at most the chunk that was cut through.
        self.assertGreater(offset, size // 2 - 2 * h.CHUNK_SIZE)
        self.assertLessEqual(offset, size // 2)
        self.assertEqual(self.a.downloads(), ["half.bin"])

        self.relay.reset_counts()
        before = self.row_counts()
        since_a, since_b = self.a.mark(), self.b.mark()
        resend(source)
        self.wait_both_complete(size - offset, before)
        self.b.wait_line(r"^FILE SEND: Resuming at %d bytes" % offset, 5, since_b)
        self.a.wait_line(r"^RESUME: Resuming .* at %d bytes$" % offset, 5, since_a)
        # Only the missing bytes crossed; the partial file became the whole one.
        self.assertFileBytes(self.relay.up.chunk_bytes(), size - offset)
        self.assertEqual(self.a.downloads(), ["half.bin"])
        digest = h.sha256_of(source)
        self.assertEqual(h.sha256_of(os.path.join(self.a.download_dir, "half.bin")), digest)
        self.a.wait_line(r"^FILE RECEIVE: SHA-256 %s, sender's %s: verdict 0$" % (digest, digest),
                         5, since_a)
        # The resume's packets go inside TLS: each side's line shows its part, once.
        self.assertEqual(len(self.a.find(r"^RESUME: Sent RESUME_OFFER$", since_a)), 1)
        self.assertEqual(len(self.b.find(r"^FILE SEND: Prefix matches; sent RESUME_ACCEPT$",
                                         since_b)), 1)
        log_line = "up %d bytes in all, %d of them file bytes, for %d missing of %d" % (
            self.relay.up.total, self.relay.up.chunk_bytes(), size - offset, size)
        h.log("resumed transfer: " + log_line)

    def test_receiver_killed_and_restarted(self):
        size = 80 * h.MiB + 777
        source = h.make_random_file(os.path.join(self.scratch, "killed.bin"), size, seed=42)
        since_a = self.a.mark()
        self.send(source)
        line = self.a.wait_line(r"^RESUME: Checkpoint of .* at \d+ bytes$", 60, since_a)
        offset = int(re.search(r"at (\d+) bytes$", line).group(1))
        self.assertEqual(offset, 64 * h.MiB)
        # Killed at once: more bytes than the checkpoint may be on disk by now.
        h.restart(self.a)
        self.window_a = self.desktop.window(self.a, x=0)
        self.window_b.wait_rows(lambda rows: rows[-1][3].startswith("❌ Failed"), 30,
                                "the send to the killed receiver failed")
        self.link()

        self.relay.reset_counts()
        before = self.row_counts()
        since_a = self.a.mark()
        self.send(source)
        self.wait_both_complete(size - offset, before)
        self.a.wait_line(r"^RESUME: Resuming .* at %d bytes$" % offset, 5, since_a)
        self.assertFileBytes(self.relay.up.chunk_bytes(), size - offset)
        self.assertEqual(self.a.downloads(), ["killed.bin"])
        self.assertEqual(h.sha256_of(os.path.join(self.a.download_dir, "killed.bin")),
                         h.sha256_of(source))

    def test_changed_partial_starts_over_into_a_new_name(self):
        # With its time kept, only A's re-read of the prefix sees the change; with a new time,
        # its record no longer matches and no offer is made at all.
        for keep_time in (True, False):
            with self.subTest(keep_time=keep_time):
                name = "changed-%s.bin" % ("same-time" if keep_time else "new-time")
                size = 20 * h.MiB + 99
                source = h.make_random_file(os.path.join(self.scratch, name), size,
                                            seed=43 + keep_time)
                offset = self.cut_at(source, size // 2)
                partial = os.path.join(self.a.download_dir, name)
                st = os.stat(partial)
                with open(partial, "r+b") as f:
                    f.seek(1000)
                    byte = f.read(1)
                    f.seek(1000)
                    f.write(bytes([byte[0] ^ 0xFF]))
                if keep_time:
                    os.utime(partial, ns=(st.st_atime_ns, st.st_mtime_ns))
                changed = h.sha256_of(partial)

                self.relay.reset_counts()
                before = self.row_counts()
                since_a = self.a.mark()
                self.send(source)
                self.wait_both_complete(size, before)
                if keep_time:
                    self.a.wait_line(r"^RESUME: Own prefix of %d bytes no longer matches" % offset,
                                     5, since_a)
                    self.assertEqual(len(self.a.find(r"^RESUME: Sent RESUME_REFUSE 3$", since_a)),
                                     1)
                else:
                    self.assertEqual(self.a.find(r"^RESUME: Sent RESUME_OFFER$", since_a), [])
                self.assertFileBytes(self.relay.up.chunk_bytes(), size)
                # The partial file is untouched; the whole file is under a new name.
                self.assertEqual(h.sha256_of(partial), changed)
                self.assertEqual(os.path.getsize(partial), offset)
                new = [n for n in self.a.downloads() if n.startswith(name[:-4]) and n != name]
                self.assertEqual(len(new), 1, self.a.downloads())
                self.assertEqual(h.sha256_of(os.path.join(self.a.download_dir, new[0])),
                                 h.sha256_of(source))


if __name__ == "__main__":
    h.main(budget_seconds=900)
