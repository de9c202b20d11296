"""Two program processes on one desktop, driven through their windows as a user does: one
connects out to the other's port 8000, each sends the other a file picked in the toolkit's
file dialog, and both sides show "✅ Complete" rows and hold identical bytes."""

import os
import shutil
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d


def start_pair(test):
    """Program A listens on 8000; program B, started second, cannot bind and connects out to A
    through its window. Returns (a, b, window_a, window_b)."""
    desktop = d.Desktop.get()
    h.wait_port_free()
    a = h.Program("A", nickname="Alice", desktop=desktop).start()
    test.addCleanup(a.cleanup)
    a.wait_started()
    b = h.Program("B", nickname="Bob", desktop=desktop).start()
    test.addCleanup(b.cleanup)
    line = b.wait_started(expect_listening=False)
    test.assertIn("Server error:", line)
    window_a = desktop.window(a, x=0)
    window_b = desktop.window(b, x=1700)
    since = a.mark()
    window_b.connect_to("127.0.0.1", h.SERVER_PORT)
    window_b.wait_status("Status: 🟢 Connected to 127.0.0.1:8000", 30)
    a.wait_line(r"Accepted connection from 127\.0\.0\.1:", 15, since)
    window_a.wait_status("Status: 🟢 Peer connected", 15)
    return a, b, window_a, window_b


def send_through_window(sender_window, path):
    sender_window.choose_file(path)
    field = sender_window.find("text", description="No file selected")
    name = os.path.basename(path)
    shown = sender_window.text_of(field)
    if not shown.startswith(name + " ("):
        raise AssertionError("file field shows %r after choosing %s" % (shown, path))
    button = sender_window.button("🚀 Send File")
    sender_window.wait_enabled(button, True, 10)
    sender_window.click(button)


class TwoWindows(unittest.TestCase):
    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-pair-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_link_and_files_both_ways(self):
        a, b, window_a, window_b = start_pair(self)
        # The nicknames from the settings files went across.
        for window, other in ((window_a, "Bob"), (window_b, "Alice")):
            deadline = time.monotonic() + 10
            while other not in window.chat_text() and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertIn(other, window.chat_text())

        moves = [(a, window_a, b, window_b, "from A to B.bin", 12 * h.MiB + 4321),
                 (b, window_b, a, window_a, "from B to A.dat", 3 * h.MiB + 1)]
        for sender, sender_window, receiver, receiver_window, name, size in moves:
            with self.subTest(direction=name):
                source = h.make_random_file(os.path.join(self.scratch, name), size, seed=size)
                sent_rows = len(sender_window.rows())
                received_rows = len(receiver_window.rows())
                send_through_window(sender_window, source)
                timeout = 30 + size / h.PACED_CEILING * 2
                sender_window.wait_rows(
                    lambda rows: len(rows) > sent_rows and rows[-1][3] == "✅ Complete",
                    timeout, "the send row complete")
                receiver_window.wait_rows(
                    lambda rows: len(rows) > received_rows and rows[-1][3] == "✅ Complete",
                    timeout, "the receive row complete")
                self.assertEqual(sender_window.rows()[-1][:2], ["📤 Send", name])
                self.assertEqual(receiver_window.rows()[-1][:2], ["📥 Receive", name])
                target = os.path.join(receiver.download_dir, name)
                self.assertEqual(h.sha256_of(target), h.sha256_of(source))
                self.assertIn("--- File sent ---", sender_window.chat_text())
                self.assertIn("--- Received: %s ---" % name, receiver_window.chat_text())
        self.assertTrue(a.alive() and b.alive())


if __name__ == "__main__":
    h.main(budget_seconds=400)
