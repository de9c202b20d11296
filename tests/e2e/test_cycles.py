"""Many cycles on one program process: a hundred files received on one link, fifty links made
and lost, and (with a desktop) a hundred files sent through the window. The process's open
descriptors (/proc/PID/fd) and threads (/proc/PID/task) must not grow beyond a small slack."""

import os
import shutil
import socket
import struct
import time
import unittest

import quillmoor_harness as h

FD_SLACK = 3
THREAD_SLACK = 2


def resources(program):
    return h.proc_fd_count(program.pid), h.proc_thread_count(program.pid)


def quiesce(program, timeout=10):
    """The counts once they have held still for a second: the baseline."""
    deadline = time.monotonic() + timeout
    last = resources(program)
    steady_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = resources(program)
        if now != last:
            last, steady_since = now, time.monotonic()
        elif time.monotonic() - steady_since >= 1.0:
            break
    return last


def settle(program, expected, timeout=10):
    """Threads of ended links and workers finish shortly after their last report; give them a
    moment before counting."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = resources(program)
        if now[0] <= expected[0] + FD_SLACK and now[1] <= expected[1] + THREAD_SLACK:
            return now
        time.sleep(0.2)
    return resources(program)


def reset_at_once(program):
    """Connects to the program's port 8000 and resets the link at once, without reading; returns
    once the program has taken it."""
    since = program.mark()
    sock = socket.create_connection(("127.0.0.1", h.SERVER_PORT), timeout=10)
    port = sock.getsockname()[1]
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    program.wait_line(r"New connection from 127\.0\.0\.1:%d\b" % port, 10, since)


class Cycles(unittest.TestCase):
    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-cycles-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.sources = [h.make_random_file(os.path.join(self.scratch, "s%d" % i),
                                           (i * 37813) % 400000, seed=i) for i in range(10)]

    def start(self, desktop=None):
        h.wait_port_free()
        program = h.Program("cycles", desktop=desktop).start()
        self.addCleanup(program.cleanup)
        program.wait_started()
        return program

    def assert_no_growth(self, program, before, what):
        after = settle(program, before)
        h.log("%s: fds %d -> %d, threads %d -> %d" % (what, before[0], after[0], before[1], after[1]))
        self.assertLessEqual(after[0], before[0] + FD_SLACK,
                             "%s: descriptors grew: %r" % (what, h.proc_fds(program.pid)))
        self.assertLessEqual(after[1], before[1] + THREAD_SLACK, "%s: threads grew" % what)

    def test_hundred_receives_and_fifty_links(self):
        program = self.start()
        peer = h.link_peer(program)
        peer.send_file(self.sources[1], "warm-up.bin")
        h.barrier(program, peer)
        before = quiesce(program)
        for i in range(100):
            source = self.sources[i % len(self.sources)]
            peer.send_file(source, "cycle.bin")
            if i % 10 == 9:
                h.barrier(program, peer)
        h.barrier(program, peer)
        names = [n for n in program.downloads() if n.startswith("cycle")]
        self.assertEqual(len(names), 100)
        self.assertEqual(h.sha256_of(os.path.join(program.download_dir, "cycle_57.bin")),
                         h.sha256_of(self.sources[57 % len(self.sources)]))
        self.assert_no_growth(program, before, "100 receives on one link")
        peer.close()
        program.wait_line(r"Connection lost handler called", 10)

        # One link made and lost first, so that whatever a link sets up once is counted.
        since = program.mark()
        warm = h.link_peer(program)
        warm.close()
        program.wait_line(r"Connection lost handler called", 10, since)
        before = quiesce(program)
        for i in range(50):
            since = program.mark()
            if i % 5 == 4:
                # Reset before the program's first packets: their sends fail, and the link
                # must still end as a lost one.
                reset_at_once(program)
            else:
                peer = h.link_peer(program)
                if i % 10 == 0:
                    peer.send_file(self.sources[i % len(self.sources)], "link%d.bin" % i)
                    h.barrier(program, peer)
                if i % 2:
                    peer.reset()
                else:
                    peer.close()
            program.wait_line(r"Connection lost handler called", 10, since)
        self.assertTrue(program.alive())
        self.assert_no_growth(program, before, "50 links made and lost")

    def test_hundred_sends_through_the_window(self):
        try:
            import quillmoor_desktop
            desktop = quillmoor_desktop.Desktop.get()
        except h.Skip as skip:
            raise h.Skip("sending needs the window: %s" % skip)
        program = self.start(desktop)
        window = desktop.window(program)
        peer = h.link_peer(program)
        self.addCleanup(peer.close)
        window.choose_file(self.sources[3])
        button = window.button("🚀 Send File")
        expected = h.sha256_of(self.sources[3])
        size = os.path.getsize(self.sources[3])

        def send_once(index):
            window.wait_enabled(button, True, 15)
            window.click(button)
            name, announced, got, digest, how = peer.wait_received(30)
            self.assertEqual((announced, got, digest, how), (size, size, expected, "end"), index)

        send_once(0)
        window.wait_rows(lambda rows: rows[-1][3] == "✅ Complete", 15, "the first send complete")
        before = quiesce(program)
        for i in range(1, 101):
            send_once(i)
        rows = window.wait_rows(lambda rows: len(rows) == 101 and rows[-1][3] == "✅ Complete",
                                30, "101 sends complete")
        self.assertTrue(all(r[0] == "📤 Send" and r[3] == "✅ Complete" for r in rows))
        self.assert_no_growth(program, before, "100 sends through the window")


if __name__ == "__main__":
    h.main(budget_seconds=800)
