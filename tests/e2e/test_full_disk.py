"""A download folder on a full file system (a small tmpfs): the row fails with the system's
reason, nothing is reported complete, the program keeps running and the link stays usable."""

import os
import shutil
import unittest

import quillmoor_harness as h


class FullDisk(unittest.TestCase):
    def setUp(self):
        if not h._mounts_isolated:
            raise h.Skip("no private mount namespace (needs root): a tmpfs is not mounted")
        self.scratch = h.temp_dir("quillmoor-e2e-full-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.small = os.path.join(self.scratch, "small-fs")
        os.mkdir(self.small)
        h.mount_tmpfs(self.small, 4 * h.MiB)
        self.addCleanup(h.umount, self.small)
        try:
            import quillmoor_desktop
            self.desktop = quillmoor_desktop.Desktop.get()
        except h.Skip as skip:
            raise h.Skip("the rows cannot be read without a desktop: %s" % skip)
        h.wait_port_free()
        self.program = h.Program("full", desktop=self.desktop, download_dir=self.small).start()
        self.addCleanup(self.program.cleanup)
        self.program.wait_started()
        self.window = self.desktop.window(self.program)
        self.peer = h.link_peer(self.program)
        self.addCleanup(self.peer.close)

    def test_full_file_system(self):
        source = h.make_random_file(os.path.join(self.scratch, "big.bin"), 10 * h.MiB, seed=9)
        # Larger than the file system: the write that does not fit fails the row.
        self.peer.send_file(source, "too big.bin")
        h.barrier(self.program, self.peer)
        # The folder is now full: a small file fails at its first chunk.
        tiny = h.make_random_file(os.path.join(self.scratch, "tiny.bin"), 200000, seed=10)
        self.peer.send_file(tiny, "tiny.bin")
        h.barrier(self.program, self.peer)
        rows = self.window.wait_rows(lambda rows: len(rows) == 2 and all(
            r[3].startswith("❌ Failed") for r in rows), 20, "both rows failed")
        for row in rows:
            self.assertIn("No space left on device", row[3])
        self.assertNotIn("--- Received:", self.window.chat_text())
        self.assertLess(os.path.getsize(os.path.join(self.small, "too big.bin")), 10 * h.MiB)
        self.assertTrue(self.program.alive())
        # With room again, the same link takes a file whole.
        os.unlink(os.path.join(self.small, "too big.bin"))
        self.peer.send_file(tiny, "tiny.bin")
        h.barrier(self.program, self.peer)
        rows = self.window.wait_rows(lambda rows: len(rows) == 3 and rows[2][3] == "✅ Complete",
                                     20, "the third row complete")
        self.assertEqual(h.sha256_of(os.path.join(self.small, "tiny_1.bin")), h.sha256_of(tiny))


if __name__ == "__main__":
    h.main(budget_seconds=250, private_mounts=True)
