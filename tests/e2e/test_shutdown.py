"""Closing the window as a user does (File > Exit): the shutdown is bounded also while a link
stands and a send waits for its acknowledgement, the process exits cleanly, and the settings
are written to $XDG_CONFIG_HOME/Varnock Software/Quillmoor.conf and read at the next start."""

import os
import shutil
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d


class Shutdown(unittest.TestCase):
    def setUp(self):
        self.desktop = d.Desktop.get()
        self.scratch = h.temp_dir("quillmoor-e2e-close-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def exit_through_menu(self, window):
        window.click(window.find("menu item", "File"))
        exit_item = window.find("menu item", "Exit", timeout=5)
        deadline = time.monotonic() + 5
        while not window.on_screen(exit_item) and time.monotonic() < deadline:
            time.sleep(0.1)
        window.click(exit_item)

    def test_exit_while_linked_and_waiting_for_ack(self):
        h.wait_port_free()
        program = h.Program("closing", nickname="Before", desktop=self.desktop,
                            root=os.path.join(self.scratch, "program")).start()
        self.addCleanup(program.cleanup)
        program.wait_started()
        window = self.desktop.window(program)
        peer = h.ScriptedPeer(auto_ack=False)
        peer.connect()
        self.addCleanup(peer.close)
        self.assertEqual(peer.expect(h.NICKNAME, 15), b"Before")

        # A nickname set in the window goes to the peer and into the settings.
        edits = [e for e in window.find_all("text") if window.text_of(e) == "Before"]
        self.assertEqual(len(edits), 1, "the nickname field shows the saved nickname")
        window.type_into(edits[0], "After")
        window.click(window.button("Set Nickname"))
        self.assertEqual(peer.expect(h.NICKNAME, 10), b"After")

        # A send that the peer never acknowledges.
        source = h.make_random_file(os.path.join(self.scratch, "unacked.bin"), 1000)
        window.choose_file(source)
        send = window.button("🚀 Send File")
        window.wait_enabled(send, True, 10)
        window.click(send)
        peer.expect(h.FILE_START, 10)

        since = program.mark()
        self.exit_through_menu(window)
        # A file in flight: the window asks first and names it; Quit runs the usual close.
        question = window.dialog("Quit Quillmoor?")
        self.assertTrue(any("unacked.bin" in (window.text_of(label) or "")
                            for label in window.find_all("label", under=question)),
                        "the question names the file")
        started = time.monotonic()
        window.click(window.find("push button", "Quit", under=question))
        program.process.wait(20)
        took = time.monotonic() - started
        self.assertEqual(program.process.returncode, 0, program.output(since))
        lines = program.output(since)
        for expected in ("🛑 Application closing, cleaning up...",
                         "Cleaning up 1 transfer threads...", "FILE SEND: Cancel requested",
                         "⚠ Warning: Thread 0 did not finish cleanly",
                         "Stopping listener thread...", "Stopping server listener...",
                         "Closing peer socket...", "✓ Cleanup complete"):
            self.assertIn(expected, lines)
        self.assertLess(took, 12, "shutdown took %.1f s" % took)
        self.assertTrue(peer.wait_closed(5), "the link was not closed")
        self.assertEqual(program.sanitizer_reports(), [])

        with open(program.settings_path, encoding="utf-8") as f:
            saved = f.read()
        self.assertIn("local_nickname=After", saved)
        self.assertIn("geometry=@ByteArray(", saved)
        self.assertIn("download_directory=%s" % program.download_dir, saved)
        self.assertIn("dark_mode=true", saved)

        # The next start reads them: the first packet on a link is the saved nickname.
        again = h.Program("closing-again", root=program.root, keep_settings=True).start()
        self.addCleanup(again.stop)
        again.wait_started()
        peer2 = h.ScriptedPeer().connect()
        self.addCleanup(peer2.close)
        self.assertEqual(peer2.expect(h.NICKNAME, 15), b"After")


if __name__ == "__main__":
    h.main(budget_seconds=250)
