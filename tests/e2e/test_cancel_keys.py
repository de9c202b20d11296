"""Cancelling without a mouse: a screen reader finds each row's painted Cancel button through
AT-SPI, as a push button named "Cancel", and presses it; the Delete key cancels the selected
row; the row's context menu, opened with the Menu key, has "Cancel". Each ends the receive as a
click on the button does ("❌ Cancelled", FILE_CANCEL to the peer). A finished row, pressed the
same ways, stays as it ended."""

import os
import shutil
import threading
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d

KEY_DELETE = 0xFFFF
KEY_UP = 0xFF52


class CancelWithoutMouse(unittest.TestCase):
    def setUp(self):
        self.desktop = d.Desktop.get()
        self.scratch = h.temp_dir("quillmoor-e2e-cancel-keys-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        h.wait_port_free()
        self.program = h.Program("cancel-keys", desktop=self.desktop).start()
        self.addCleanup(self.program.cleanup)
        self.program.wait_started()
        self.window = self.desktop.window(self.program)
        self.peer = h.link_peer(self.program)
        self.addCleanup(self.peer.close)
        self.source = h.make_random_file(os.path.join(self.scratch, "long.bin"), 40 * h.MiB,
                                         seed=31)

    def button(self, row):
        return self.window.table().queryTable().getAccessibleAt(row, 5)

    def receiving(self, row, name):
        """Starts a paced file from the peer, 16 s long; returns its sending thread once the row
        runs."""
        sending = threading.Thread(target=self.peer.send_file, args=(self.source, name),
                                   kwargs={"pace": 0.05}, daemon=True)
        sending.start()
        h.wait_file_larger(os.path.join(self.program.download_dir, name), h.MiB, 20)
        self.window.wait_rows(lambda rows: len(rows) > row
                              and rows[row][3].startswith("Receiving... "), 10,
                              "row %d receiving" % row)
        return sending

    def cancelled(self, row, sending):
        self.peer.expect(h.FILE_CANCEL, 10)
        self.window.wait_rows(lambda rows: rows[row][3] == "❌ Cancelled", 10,
                              "row %d cancelled" % row)
        sending.join(60)
        self.assertFalse(sending.is_alive(), "the peer did not finish sending")
        h.barrier(self.program, self.peer)

    def test_reader_delete_key_and_menu(self):
        small = h.make_random_file(os.path.join(self.scratch, "small.bin"), 70000, seed=32)
        self.peer.send_file(small, "small.bin")
        h.barrier(self.program, self.peer)
        self.window.show_tab("File Transfer", self.window.table())
        self.window.wait_rows(lambda rows: rows[0][3] == "✅ Complete", 10, "complete")

        # A screen reader: the finished row's button is there but disabled; the running one
        # presses.
        sending = self.receiving(1, "reader.bin")
        for row, enabled in ((0, False), (1, True)):
            button = self.button(row)
            self.assertEqual((d.role(button), button.name), ("push button", "Cancel"))
            self.assertEqual(self.window.is_enabled(button), enabled)
            action = button.queryAction()
            self.assertEqual([action.getName(i) for i in range(action.nActions)], ["Press"])
            action.doAction(0)
        self.cancelled(1, sending)

        # The Delete key: on the finished row first, then on the running one.
        sending = self.receiving(2, "delete.bin")
        for row in (0, 2):
            cell = self.window.table().queryTable().getAccessibleAt(row, 1)
            self.window.click(cell)
            self.desktop.key(KEY_DELETE)
        self.cancelled(2, sending)

        # The Menu key on the current row; "Cancel" is the row's last entry, before the table's
        # own "Hide Finished Rows".
        sending = self.receiving(3, "menu.bin")
        self.window.open_row_menu(3, by_key=True)
        self.desktop.key(KEY_UP)
        self.desktop.key(KEY_UP)
        self.desktop.key(d.KEY_RETURN)
        self.cancelled(3, sending)

        rows = self.window.rows()
        self.assertEqual([r[3] for r in rows],
                         ["✅ Complete", "❌ Cancelled", "❌ Cancelled", "❌ Cancelled"])
        self.assertEqual(h.sha256_of(os.path.join(self.program.download_dir, "small.bin")),
                         h.sha256_of(small))


if __name__ == "__main__":
    h.main(budget_seconds=250)
