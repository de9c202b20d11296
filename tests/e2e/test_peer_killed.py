"""The peer process is killed in mid-transfer, in each direction: the survivor keeps running,
the partial file stays, and a new link can be made."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

import quillmoor_harness as h


class PeerKilled(unittest.TestCase):
    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-kill-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_sending_peer_process_killed(self):
        """The program receives from a scripted peer process that is killed with SIGKILL."""
        desktop = h.desktop_or_none("window checks not made")
        h.wait_port_free()
        program = h.Program("receiver", desktop=desktop).start()
        self.addCleanup(program.cleanup)
        program.wait_started()
        window = desktop.window(program) if desktop else None
        source = h.make_random_file(os.path.join(self.scratch, "source.bin"), 64 * h.MiB, seed=3)
        since = program.mark()
        # Paced so that it is surely in mid-file when it dies.
        peer = h.spawn([sys.executable, os.path.join(os.path.dirname(__file__),
                                                     "quillmoor_harness.py"),
                        "send", source, "partial.bin", "--pace", "0.002"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        target = os.path.join(program.download_dir, "partial.bin")
        h.wait_file_larger(target, 4 * h.MiB, 60, "4 MiB not received")
        os.kill(peer.pid, signal.SIGKILL)
        peer.wait(10)
        # The chunks read before the loss are written before its handler runs.
        program.wait_line(r"Connection lost handler called", 20, since)
        size = os.path.getsize(target)
        self.assertTrue(program.alive())
        self.assertGreater(size, 4 * h.MiB)
        self.assertLess(size, 64 * h.MiB)
        # The partial file holds exactly the first bytes of the source.
        with open(source, "rb") as f:
            prefix = f.read(size)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), prefix)
        if window:
            window.wait_status("Status: ⚠️ Connection lost", 10)
            rows = window.rows()
            self.assertEqual(len(rows), 1)
            self.assertTrue(rows[0][3].startswith("Receiving... "), rows)
        # A new link: the next file arrives whole, beside the partial one.
        fresh = h.link_peer(program)
        self.addCleanup(fresh.close)
        small = h.make_random_file(os.path.join(self.scratch, "small.bin"), 300000, seed=4)
        fresh.send_file(small, "partial.bin")
        h.barrier(program, fresh)
        self.assertEqual(h.sha256_of(os.path.join(program.download_dir, "partial_1.bin")),
                         h.sha256_of(small))
        self.assertEqual(os.path.getsize(target), size, "the partial file changed")
        if window:
            rows = window.wait_rows(lambda rows: len(rows) == 2 and rows[1][3] == "✅ Complete", 20,
                                    "the new row complete")
            self.assertTrue(rows[0][3].startswith("Receiving... "), rows)

    def test_receiving_program_killed(self):
        """Program A sends to program B through their windows; B is killed in mid-file."""
        import quillmoor_desktop as d
        from test_two_windows import send_through_window, start_pair
        a, b, window_a, window_b = start_pair(self)
        source = h.make_random_file(os.path.join(self.scratch, "long.bin"), 200 * h.MiB, seed=5)
        send_through_window(window_a, source)
        target = os.path.join(b.download_dir, "long.bin")
        h.wait_file_larger(target, 8 * h.MiB, 60, "8 MiB not at B")
        since = a.mark()
        b.stop()
        a.wait_line(r"Connection lost handler called", 20, since)
        rows = window_a.wait_rows(lambda rows: rows and rows[-1][3].startswith("❌ Failed: "), 30,
                                  "the send row failed")
        self.assertRegex(rows[-1][3], r"^❌ Failed: Connection lost at \d+ bytes$")
        window_a.wait_status("Status: ⚠️ ", 5)
        self.assertTrue(a.alive())
        partial = os.path.getsize(target)
        self.assertGreater(partial, 8 * h.MiB)
        self.assertLess(partial, 200 * h.MiB)
        with open(source, "rb") as f, open(target, "rb") as g:
            self.assertEqual(g.read(), f.read(partial))
        # A new program links to the survivor through its window, and a file goes across.
        desktop = d.Desktop.get()
        c = h.Program("C", nickname="Carol", desktop=desktop).start()
        self.addCleanup(c.cleanup)
        c.wait_started(expect_listening=False)
        window_c = desktop.window(c, x=1700)
        window_c.connect_to("127.0.0.1", h.SERVER_PORT)
        window_c.wait_status("Status: 🟢 Connected to 127.0.0.1:8000", 30)
        window_a.wait_status("Status: 🟢 Peer connected", 15)
        small = h.make_random_file(os.path.join(self.scratch, "after.bin"), 500000, seed=6)
        send_through_window(window_a, small)
        window_c.wait_rows(lambda rows: rows and rows[-1][3] == "✅ Complete", 30,
                           "the file at C")
        self.assertEqual(h.sha256_of(os.path.join(c.download_dir, "after.bin")), h.sha256_of(small))


if __name__ == "__main__":
    h.main(budget_seconds=550)
