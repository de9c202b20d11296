"""Several files through the real window: three chosen at once in the toolkit's file dialog go
to a scripted peer one after another, in order and intact, and during the paced send of the
first the status bar shows a rate within 10 % of the pacing's ceiling.

With QUILLMOOR_SCREENSHOT=path the window is also photographed while the queue is sent."""

import os
import re
import shutil
import subprocess
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d

RATE = re.compile(r"^(.+): ([0-9.]+) (B|KB|MB|GB)/s, .+ left$")
UNITS = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}


def rate_shown(window):
    """The file and rate of the status bar's text, or None."""
    for label in window.find_all("label"):
        match = RATE.match(label.name or "")
        if match:
            return match.group(1), float(match.group(2)) * UNITS[match.group(3)]
    return None


def screenshot(desktop, program, path):
    ids = subprocess.run(["xdotool", "search", "--all", "--pid", str(program.pid), "--name",
                          d.WINDOW_TITLE], capture_output=True, text=True, timeout=10,
                         env=dict(os.environ, DISPLAY=desktop.display)).stdout.split()
    if ids:
        subprocess.run(["import", "-window", ids[-1], path], timeout=30,
                       env=dict(os.environ, DISPLAY=desktop.display), check=True)
        h.log("screenshot in %s" % path)


class Queue(unittest.TestCase):
    def test_three_files_chosen_at_once(self):
        desktop = d.Desktop.get()
        h.wait_port_free()
        scratch = h.temp_dir("quillmoor-e2e-queue-")
        self.addCleanup(shutil.rmtree, scratch, True)
        program = h.Program("sender", desktop=desktop).start()
        self.addCleanup(program.cleanup)
        program.wait_started()
        window = desktop.window(program, x=0)
        peer = h.link_peer(program)
        self.addCleanup(peer.close)

        # The first long enough for the rate's window to fill: about 8 s at the ceiling.
        files = [("first part.iso", 80 * h.MiB + 7), ("second.bin", 3 * h.MiB), ("third.txt", 1234)]
        sources = [h.make_random_file(os.path.join(scratch, name), size, seed=i + 1)
                   for i, (name, size) in enumerate(files)]
        window.choose_file(" ".join('"%s"' % path for path in sources))

        shown = None
        deadline = time.monotonic() + 60
        while shown is None and time.monotonic() < deadline:
            if peer.rx_name == files[0][0] and peer.rx_bytes > 60 * h.MiB:
                shown = rate_shown(window)
                if shown and os.environ.get("QUILLMOOR_SCREENSHOT"):
                    screenshot(desktop, program, os.environ["QUILLMOOR_SCREENSHOT"])
            time.sleep(0.2)
        self.assertIsNotNone(shown, "no rate in the status bar during the first file")
        self.assertEqual(shown[0], files[0][0])
        self.assertLess(abs(shown[1] - h.PACED_CEILING), 0.1 * h.PACED_CEILING, shown)
        self.assertTrue(any((label.name or "").startswith("📋 2 files queued")
                            for label in window.find_all("label")), "the queue is not shown")

        for (name, size), source in zip(files, sources):
            got = peer.wait_received(60)
            self.assertEqual(got, (name, size, size, h.sha256_of(source), "end"))
        rows = window.wait_rows(lambda rows: len(rows) == 3
                                and all(r[3] == "✅ Complete" for r in rows), 30, "three rows complete")
        self.assertEqual([r[1] for r in rows], [name for name, _ in files])
        self.assertTrue(program.alive())


if __name__ == "__main__":
    h.main(budget_seconds=300)
