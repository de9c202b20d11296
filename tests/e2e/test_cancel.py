"""Cancelling from the window, with a real click on a row's Cancel button: a file being
received ends as "❌ Cancelled" and the peer is told with FILE_CANCEL; a file being sent ends
as "❌ Failed: Transfer cancelled" and the peer gets FILE_CANCEL in place of FILE_END. The
partial file stays, and the link stays usable."""

import os
import shutil
import threading
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d


class CancelFromWindow(unittest.TestCase):
    def setUp(self):
        self.desktop = d.Desktop.get()
        self.scratch = h.temp_dir("quillmoor-e2e-cancel-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        h.wait_port_free()
        self.program = h.Program("cancel", desktop=self.desktop).start()
        self.addCleanup(self.program.cleanup)
        self.program.wait_started()
        self.window = self.desktop.window(self.program)
        self.peer = h.link_peer(self.program)
        self.addCleanup(self.peer.close)

    def show_table(self):
        self.window.show_tab("File Transfer", self.window.table())

    def test_cancel_receive_then_send(self):
        source = h.make_random_file(os.path.join(self.scratch, "long.bin"), 40 * h.MiB, seed=21)
        sending = threading.Thread(target=self.peer.send_file, args=(source, "incoming.bin"),
                                   kwargs={"pace": 0.01}, daemon=True)
        sending.start()
        target = os.path.join(self.program.download_dir, "incoming.bin")
        h.wait_file_larger(target, h.MiB, 20)
        self.show_table()
        self.window.wait_rows(lambda rows: rows and rows[0][3].startswith("Receiving... "), 10,
                              "the receive row in progress")
        self.window.click_cancel(0)
        self.peer.expect(h.FILE_CANCEL, 10)
        rows = self.window.wait_rows(lambda rows: rows[0][3] == "❌ Cancelled", 10, "cancelled")
        size = os.path.getsize(target)
        # Once the peer has sent the rest and the window has handled all of it, nothing more
        # may have reached the file.
        sending.join(60)
        self.assertFalse(sending.is_alive(), "the peer did not finish sending")
        h.barrier(self.program, self.peer)
        self.assertEqual(os.path.getsize(target), size, "chunks after the cancel were written")
        with open(source, "rb") as f, open(target, "rb") as g:
            self.assertEqual(g.read(), f.read(size))
        self.assertEqual(self.window.rows()[0][3], "❌ Cancelled", "FILE_END changed the row")

        # Now the window sends, and the user cancels in mid-file.
        self.window.choose_file(source)
        button = self.window.button("🚀 Send File")
        self.window.wait_enabled(button, True, 10)
        self.window.click(button)
        deadline = time.monotonic() + 20
        while self.peer.rx_bytes < 2 * h.MiB:
            self.assertLess(time.monotonic(), deadline, "the send did not start")
            time.sleep(0.05)
        self.window.wait_rows(lambda rows: len(rows) == 2 and rows[1][3].startswith("Sending... "),
                              10, "the send row in progress")
        self.window.click_cancel(1)
        name, announced, got, digest, how = self.peer.wait_received(10)
        self.assertEqual((name, announced, how), ("long.bin", 40 * h.MiB, "cancel"))
        self.assertLess(got, 40 * h.MiB)
        rows = self.window.wait_rows(lambda rows: rows[1][3].startswith("❌ Failed"), 10,
                                     "the send row failed")
        self.assertEqual(rows[1][3], "❌ Failed: Transfer cancelled")
        # The link still carries a file.
        small = h.make_random_file(os.path.join(self.scratch, "small.bin"), 70000, seed=22)
        self.peer.send_file(small, "small.bin")
        h.barrier(self.program, self.peer)
        self.assertEqual(h.sha256_of(os.path.join(self.program.download_dir, "small.bin")),
                         h.sha256_of(small))


if __name__ == "__main__":
    h.main(budget_seconds=250)
