"""Asking before receiving, in the real program with ask_before_receiving=true in its settings:
a base peer's file waits in the table as "Waiting for your OK..." and in the "Incoming file"
window. A real click on Accept lets the file in intact; Decline leaves no file and sends no
FILE_ACK; "Always accept from this peer" lets the next file from that address in unasked."""

import os
import shutil
import threading
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d


class AskBeforeReceiving(unittest.TestCase):
    def setUp(self):
        self.desktop = d.Desktop.get()
        self.scratch = h.temp_dir("quillmoor-e2e-ask-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        h.wait_port_free()
        self.program = h.Program("ask", desktop=self.desktop,
                                 settings={"ask_before_receiving": "true"}).start()
        self.addCleanup(self.program.cleanup)
        self.program.wait_started()
        self.window = self.desktop.window(self.program)
        self.peer = h.link_peer(self.program)
        self.addCleanup(self.peer.close)
        self.window.show_tab("File Transfer", self.window.table())

    def send_in_background(self, source, name):
        """The peer's send, which waits for FILE_ACK as a base sender does."""
        done = {}
        thread = threading.Thread(
            target=lambda: done.update(sent=self.peer.send_file(source, name, ack_timeout=60)),
            daemon=True)
        thread.start()
        return thread, done

    def prompt_button(self, name):
        prompt = self.window.dialog("Incoming file")
        return self.window.find("push button", name, under=prompt)

    def test_accept_decline_and_always(self):
        source = h.make_random_file(os.path.join(self.scratch, "a.bin"), 3 * h.CHUNK_SIZE + 5,
                                    seed=31)
        thread, done = self.send_in_background(source, "accepted.bin")
        self.window.wait_rows(lambda rows: len(rows) == 1
                              and rows[0][3] == "Waiting for your OK...", 20, "the waiting row")
        self.assertEqual(self.program.downloads(), [])
        self.window.click(self.prompt_button("Accept"))
        thread.join(60)
        self.assertFalse(thread.is_alive(), "no FILE_ACK after Accept")
        h.barrier(self.program, self.peer)
        self.window.wait_rows(lambda rows: rows[0][3] == "✅ Complete", 20, "accepted complete")
        target = os.path.join(self.program.download_dir, "accepted.bin")
        self.assertEqual(h.sha256_of(target), h.sha256_of(source))

        # Declined: no file and no FILE_ACK, as the program's own lines tell.
        since = self.program.mark()
        self.peer.send_file_start(1000, "declined.bin")
        self.window.wait_rows(lambda rows: len(rows) == 2
                              and rows[1][3] == "Waiting for your OK...", 20, "the second offer")
        self.window.click(self.prompt_button("Decline"))
        self.window.wait_rows(lambda rows: rows[1][3] == "❌ Failed: Declined", 20, "declined")
        h.barrier(self.program, self.peer)
        self.assertEqual(self.program.find(r"Sent ACK to peer", since), [])
        self.assertEqual(self.program.downloads(), ["accepted.bin"])

        # Trusted by address, the third file goes in without a prompt.
        self.peer.send_file_start(10, "trusted.bin")
        self.window.wait_rows(lambda rows: len(rows) == 3
                              and rows[2][3] == "Waiting for your OK...", 20, "the third offer")
        prompt = self.window.dialog("Incoming file")
        box = self.window.find("check box", under=prompt)
        self.assertIn("127.0.0.1", box.name)
        self.window.click(box)
        self.window.click(self.prompt_button("Accept"))
        self.peer.expect(h.FILE_ACK, 20)
        self.peer.send(h.FILE_CHUNK, b"0123456789")
        self.peer.send(h.FILE_END)
        small = h.make_random_file(os.path.join(self.scratch, "b.bin"), 70000, seed=32)
        thread, done = self.send_in_background(small, "unasked.bin")
        thread.join(30)
        self.assertFalse(thread.is_alive(), "the trusted peer's file waited for an answer")
        h.barrier(self.program, self.peer)
        rows = self.window.wait_rows(lambda rows: len(rows) == 4 and rows[3][3] == "✅ Complete",
                                     20, "the unasked file complete")
        self.assertEqual(rows[2][3], "✅ Complete")
        self.assertEqual(h.sha256_of(os.path.join(self.program.download_dir, "unasked.bin")),
                         h.sha256_of(small))


if __name__ == "__main__":
    h.main(300)
