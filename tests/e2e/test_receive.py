"""The program receives files from a scripted peer that sends fast, unpaced: empty, small,
several hundred MiB and past 4 GiB (from a sparse source). Each received file must have the
source's SHA-256; where a desktop is available, the rows must read "✅ Complete"."""

import os
import shutil
import unittest

import quillmoor_harness as h


class ReceiveFiles(unittest.TestCase):
    def setUp(self):
        h.wait_port_free()
        self.scratch = h.temp_dir("quillmoor-e2e-src-")
        self.desktop = h.desktop_or_none("rows not checked")
        self.program = h.Program("receiver", desktop=self.desktop).start()
        self.addCleanup(self.program.cleanup)
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.program.wait_started()
        self.window = self.desktop.window(self.program) if self.desktop else None
        self.peer = h.link_peer(self.program)
        self.addCleanup(self.peer.close)

    def receive(self, source, name, timeout):
        sent = self.peer.send_file(source, name)
        h.barrier(self.program, self.peer, timeout)
        self.assertEqual(sent, os.path.getsize(source))
        target = os.path.join(self.program.download_dir, name)
        self.assertTrue(os.path.exists(target), "not in the download folder: %s (has %r)"
                        % (name, self.program.downloads()))
        self.assertEqual(os.path.getsize(target), sent)
        self.assertEqual(h.sha256_of(target), h.sha256_of(source), name)
        return target

    def check_rows(self, expected):
        if not self.window:
            return
        rows = self.window.wait_rows(lambda rows: len(rows) >= len(expected)
                                     and all(r[3] == "✅ Complete" for r in rows), 30,
                                     "every row complete")
        for row, (name, size_text) in zip(rows, expected):
            self.assertEqual(row, ["📥 Receive", name, size_text, "✅ Complete"])

    def test_empty_and_small_files(self):
        files = [("empty.bin", 0, "0.00 B"), ("small.txt", 1000, "1000.00 B"),
                 ("two chunks.dat", 2 * h.CHUNK_SIZE, "256.00 KB"),
                 ("odd size é.bin", 3 * h.CHUNK_SIZE + 17, "384.02 KB")]
        for name, size, _ in files:
            source = h.make_random_file(os.path.join(self.scratch, "src-%d" % size), size, seed=size)
            self.receive(source, name, 30)
        self.check_rows([(name, text) for name, _, text in files])
        self.assertEqual(sorted(self.program.downloads()), sorted(name for name, _, _ in files))
        if self.window:
            chat = self.window.chat_text()
            for name, _, _ in files:
                self.assertIn("--- Received: %s ---" % name, chat)

    def test_several_hundred_mib(self):
        source = h.make_random_file(os.path.join(self.scratch, "big"), 300 * h.MiB + 12345, seed=7)
        self.receive(source, "three hundred.bin", 300)
        self.check_rows([("three hundred.bin", "300.01 MB")])

    def test_past_4_gib_from_sparse_source(self):
        size = (1 << 32) + 3 * h.MiB + 5
        if h.free_bytes(self.program.download_dir) < 10 * h.GiB:
            raise h.Skip("less than 10 GiB free for the received copy")
        source = h.make_sparse_file(os.path.join(self.scratch, "sparse"), size)
        try:
            target = self.receive(source, "past4g.img", 900)
            self.check_rows([("past4g.img", "4.00 GB")])
        finally:
            for name in self.program.downloads():
                os.unlink(os.path.join(self.program.download_dir, name))
        self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    h.main(budget_seconds=1500)
