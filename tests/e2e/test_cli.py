"""quillmoor-cli as real processes: to and from another quillmoor-cli and the window (a file
moves verified, its SHA-256 on the file's line, the exit code says so; several files in one
send; a taken name gets a new one; chat both ways, plainly), against a scripted base-only peer
(the bytes and the pauses a base peer sees, and "not verified" from a base sender), its command
line (--help, usage errors) and Ctrl+C (the peer sees the cancel, the exit code fails)."""

import os
import pty
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

import quillmoor_harness as h

ALL_VERIFIED, FAILED, USAGE, NOT_VERIFIED, INTERRUPTED = 0, 1, 2, 3, 130
CLI_PORT = 9000  # for a receiving cli beside a window, which holds 8000
SHA_LINE = r"^%s %s(?: into (.+))?: verified, SHA-256 ([0-9a-f]{64})$"


def find_cli():
    path = os.environ.get("QUILLMOOR_CLI_BINARY")
    if path and os.access(path, os.X_OK):
        return path
    beside = os.path.join(os.path.dirname(h.find_program()), "quillmoor-cli")
    if os.access(beside, os.X_OK):
        return beside
    raise h.Skip("no built quillmoor-cli (set QUILLMOOR_CLI_BINARY)")


class Cli:
    """One quillmoor-cli process with a home of its own; standard output and error are taken
    line by line, standard input is a pipe for chat."""

    def __init__(self, test, name, args, home=None, terminal=False):
        self.name = name
        self.root = home or h.temp_dir("quillmoor-e2e-cli-%s-" % name)
        test.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(self.home, ".config"), exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "XDG_"))}
        # No system bus: a receiver announces itself on no real network through Avahi.
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   LC_ALL="C.UTF-8",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.root, "no-bus"))
        self.out, self.err = [], []
        self._cond = threading.Condition()
        # With `terminal`, standard error is a pseudo-terminal, read whole into `screen`.
        self.screen = bytearray()
        master, slave = pty.openpty() if terminal else (None, subprocess.PIPE)
        self.process = h.spawn([find_cli()] + args + ([] if terminal else ["--verbose"]),
                               cwd=self.root, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=slave)
        test.addCleanup(h.kill_process, self.process)
        self.pumps = [threading.Thread(target=self._pump, args=(self.process.stdout, self.out),
                                       daemon=True)]
        if terminal:
            os.close(slave)
            self.pumps.append(threading.Thread(target=self._pump_screen, args=(master,),
                                               daemon=True))
        else:
            self.pumps.append(threading.Thread(target=self._pump,
                                               args=(self.process.stderr, self.err), daemon=True))
        for pump in self.pumps:
            pump.start()

    def _pump_screen(self, master):
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO once the program has gone
                data = b""
            if not data:
                os.close(master)
                return
            with self._cond:
                self.screen += data
                self._cond.notify_all()

    def _pump(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self._cond:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=30, stream="err"):
        rx = re.compile(pattern)
        lines = self.err if stream == "err" else self.out
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in lines:
                    match = rx.search(line)
                    if match:
                        return match
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("%s: no %s line matching %r; last lines:\n  %s"
                                       % (self.name, stream, pattern, "\n  ".join(lines[-20:])))
                self._cond.wait(min(remaining, 0.5))

    def lines(self, pattern, stream="err"):
        rx = re.compile(pattern)
        with self._cond:
            return [line for line in (self.err if stream == "err" else self.out) if rx.search(line)]

    def say(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def exit_code(self, timeout=60):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still runs after %d s; last lines:\n  %s"
                                 % (self.name, timeout, "\n  ".join(self.err[-20:])))
        for pump in self.pumps:  # until they have taken the last lines
            pump.join(10)
        faults = [line for line in self.err if any(m in line for m in h.Program.FAULT_MARKS)]
        if faults:
            raise AssertionError("%s: fault reports:\n  %s" % (self.name, "\n  ".join(faults)))
        return code


def receiver(test, name="receiver", port=h.SERVER_PORT, into=None):
    args = ["receive", "--nickname", name]
    if into:
        args += ["--into", into]
    if port != h.SERVER_PORT:
        args += ["--port", str(port)]
    cli = Cli(test, name, args)
    cli.wait_line(r"^Listening on port %d, receiving into " % port)
    return cli


class RecordingPeer:
    """A base-only peer that a cli connects out to: it listens, answers NICKNAME with its own
    and a CHAT line, FILE_START with FILE_ACK, and records every packet with its arrival time."""

    def __init__(self, test, port=h.SERVER_PORT):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(1)
        test.addCleanup(self.server.close)
        self.packets = []  # (time, type, payload)
        self.closed = threading.Event()
        self.got = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.server.accept()
        reader = conn.makefile("rb")
        try:
            while True:
                header = reader.read(5)
                if len(header) < 5:
                    break
                ptype, length = h.HEADER.unpack(header)
                payload = reader.read(length)
                if len(payload) < length:
                    break
                with self.got:
                    self.packets.append((time.monotonic(), ptype, payload))
                    self.got.notify_all()
                if ptype == h.NICKNAME and len(self.types()) == 1:
                    conn.sendall(h.packet(h.NICKNAME, b"base peer")
                                 + h.packet(h.CHAT, b"<b>hello</b> cli"))
                elif ptype == h.FILE_START:
                    conn.sendall(h.packet(h.FILE_ACK))
        except OSError:
            pass
        finally:
            conn.close()
            self.closed.set()
            with self.got:
                self.got.notify_all()

    def types(self):
        return [ptype for _, ptype, _ in self.packets]

    def wait_chunks(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self.got:
            while self.types().count(h.FILE_CHUNK) < count:
                if time.monotonic() > deadline or self.closed.is_set():
                    raise AssertionError("only %d chunks came" % self.types().count(h.FILE_CHUNK))
                self.got.wait(0.5)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-cli-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        h.wait_port_free()

    def file(self, name, size, seed):
        return h.make_random_file(os.path.join(self.scratch, name), size, seed=seed)

    def assert_verified(self, cli, verb, name, digest):
        match = cli.wait_line(SHA_LINE % (verb, re.escape(name)), 5)
        self.assertEqual(match.group(2), digest)
        return match.group(1)


class CommandLine(CliTest):
    def test_help_and_usage_errors(self):
        help_run = Cli(self, "help", ["--help"])
        self.assertEqual(help_run.exit_code(10), ALL_VERIFIED)
        text = "\n".join(help_run.out)
        for code in ("0 ", "1 ", "2 ", "3 ", "130 "):
            self.assertRegex(text, r"(?m)^  %s" % code)
        self.assertIn("quillmoor-cli send FILE... --to HOST[:PORT]", text)
        for args, reason in ((["send", "--to", "127.0.0.1"], "at least one file"),
                             (["send", os.path.join(self.scratch, "none"), "--to", "127.0.0.1"],
                              "no such file"),
                             (["receive", "--port", "70000"], "not a port"),
                             (["fetch"], "unknown command")):
            with self.subTest(args=args):
                run = Cli(self, "usage", args)
                self.assertEqual(run.exit_code(10), USAGE)
                self.assertTrue(run.lines(reason), run.err)
                self.assertEqual(run.out, [])


class CliToCli(CliTest):
    def test_files_verified_name_clash_and_chat(self):
        into = os.path.join(self.scratch, "into")
        os.makedirs(into)
        with open(os.path.join(into, "small.txt"), "wb") as f:
            f.write(b"already here\n")
        rx = receiver(self, into=into)
        big = self.file("big.bin", 3 * h.MiB + 17, seed=61)
        small = self.file("small.txt", 1000, seed=62)
        empty = os.path.join(self.scratch, "empty")
        open(empty, "wb").close()
        tx = Cli(self, "sender", ["send", big, small, empty, "--to", "127.0.0.1",
                                  "--nickname", "Bob"])
        tx.say("hi <i>there</i>")
        self.assertEqual(tx.exit_code(120), ALL_VERIFIED)
        self.assertEqual(rx.exit_code(30), ALL_VERIFIED)
        for path in (big, small, empty):
            name, digest = os.path.basename(path), h.sha256_of(path)
            self.assert_verified(tx, "sent", name, digest)
            kept = self.assert_verified(rx, "received", name, digest)
            self.assertEqual(h.sha256_of(kept), digest)
        # One after another, in the order given.
        order = [m for line in tx.err for m in re.findall(r"^sent (\S+):", line)]
        self.assertEqual(order, ["big.bin", "small.txt", "empty"])
        # The taken name stays as it was; the file came under a new one.
        with open(os.path.join(into, "small.txt"), "rb") as f:
            self.assertEqual(f.read(), b"already here\n")
        self.assertNotEqual(os.path.basename(self.assert_verified(
            rx, "received", "small.txt", h.sha256_of(small))), "small.txt")
        self.assertEqual(len(os.listdir(into)), 4)
        # Standard output holds the chat alone, as plain text: no diagnostic line, no markup.
        self.assertEqual(rx.out, ["--- Peer: Bob ---", "Bob: hi <i>there</i>"])
        self.assertEqual(tx.out, ["--- Peer: receiver ---"])
        # Its own settings and partial records, never the window's.
        config = os.path.join(rx.home, ".config", h.ORG_NAME)
        self.assertFalse(os.path.exists(os.path.join(config, h.APP_NAME + ".conf")))

    def test_folder_between_two_clis(self):
        # A tree with what a copy trips on: an empty folder, an executable, a link, a name with
        # spaces and non-Latin letters, a 0-byte file, a file of several chunks.
        root = os.path.join(self.scratch, "Project")
        os.makedirs(os.path.join(root, "empty"))
        os.makedirs(os.path.join(root, "src", "deep"))
        self.file(os.path.join("Project", "src", "deep", "data.bin"), 2 * h.MiB + 3, seed=71)
        with open(os.path.join(root, "build.sh"), "wb") as f:
            f.write(b"#!/bin/sh\necho built\n")
        os.chmod(os.path.join(root, "build.sh"), 0o755)
        with open(os.path.join(root, "Ünï 名前.txt"), "wb") as f:
            f.write(b"words")
        open(os.path.join(root, "zero"), "wb").close()
        os.symlink("build.sh", os.path.join(root, "link"))
        into = os.path.join(self.scratch, "into")
        os.makedirs(into)
        rx = receiver(self, into=into)
        tx = Cli(self, "sender", ["send", root, "--to", "127.0.0.1"])
        self.assertEqual(tx.exit_code(120), ALL_VERIFIED)
        self.assertEqual(rx.exit_code(30), ALL_VERIFIED)
        tx.wait_line(r"^sent Project/ \(4 files\): verified", 5)
        rx.wait_line(r"^received Project/ \(4 files\) into .*: verified", 5)
        self.assertTrue(tx.lines(r"Not sent: Project/link: a link, not followed"), tx.err)

        def tree(top):
            seen = {}
            for folder, folders, files in os.walk(top):
                for name in folders + files:
                    path = os.path.join(folder, name)
                    info = os.lstat(path)
                    kind = "l" if stat.S_ISLNK(info.st_mode) else "d" if stat.S_ISDIR(info.st_mode) else "f"
                    seen[os.path.relpath(path, top)] = (
                        kind, info.st_size if kind == "f" else 0, stat.S_IMODE(info.st_mode),
                        h.sha256_of(path) if kind == "f" else None)
            return seen

        expected = tree(root)
        del expected["link"]
        self.assertEqual(tree(os.path.join(into, "Project")), expected)

    def test_bar_on_a_terminal(self):
        rx = receiver(self)
        source = self.file("shown.bin", 2 * h.MiB, seed=70)
        tx = Cli(self, "sender", ["send", source, "--to", "127.0.0.1"], terminal=True)
        self.assertEqual(tx.exit_code(60), ALL_VERIFIED)
        self.assertEqual(rx.exit_code(15), ALL_VERIFIED)
        screen = bytes(tx.screen)
        # Redrawn in place (carriage return, erase the line), never a line per report.
        redraws = screen.count(b"\r\x1b[2K")
        self.assertGreater(redraws, 5)
        self.assertIn(b"shown.bin [" + b"#" * 10, screen)
        self.assertNotIn(b"Sending 10%", screen)
        self.assertIn(b"\x1b[2Ksent shown.bin: verified, SHA-256 %s\r\n"
                      % h.sha256_of(source).encode(), screen)

    def test_interrupted_send_cancels_on_the_receiver(self):
        rx = receiver(self)
        source = self.file("long.bin", 40 * h.MiB, seed=63)
        tx = Cli(self, "sender", ["send", source, "--to", "127.0.0.1"])
        rx.wait_line(r"^long\.bin: Receiving 10%", 60)
        tx.process.send_signal(signal.SIGINT)
        self.assertEqual(tx.exit_code(15), INTERRUPTED)
        tx.wait_line(r"^failed long\.bin: Transfer cancelled$", 1)
        rx.wait_line(r"^--- Transfer cancelled by peer ---$", 10)
        self.assertEqual(rx.exit_code(15), FAILED)
        # What came stays resumable, recorded in the cli's own store, never the window's.
        config = os.path.join(rx.home, ".config", h.ORG_NAME)
        with open(os.path.join(config, "quillmoor-cli-partial-files.json")) as f:
            self.assertIn("long.bin", f.read())
        self.assertFalse(os.path.exists(os.path.join(config, h.APP_NAME + "-partial-files.json")))
        self.assertFalse(os.path.exists(os.path.join(config, h.APP_NAME + ".conf")))


class BasePeer(CliTest):
    def test_send_to_base_peer_sees_base_bytes_and_pauses(self):
        peer = RecordingPeer(self)
        first = self.file("first.bin", 60 * h.CHUNK_SIZE + 5, seed=64)
        second = self.file("second.bin", 100, seed=65)
        tx = Cli(self, "sender", ["send", first, second, "--to", "127.0.0.1", "--nickname", "Tx"])
        self.assertEqual(tx.exit_code(90), NOT_VERIFIED)
        self.assertTrue(peer.closed.wait(10))
        for path in (first, second):
            tx.wait_line(r"^sent %s: not verified, the peer speaks only the base protocol$"
                         % re.escape(os.path.basename(path)), 1)
        tx.wait_line(r"^base peer: <b>hello</b> cli$", 1, stream="out")
        packets = peer.packets
        self.assertEqual(packets[0][1:], (h.NICKNAME, b"Tx"))
        # The HELLO a base peer drops unread; then only the base packets, file after file.
        self.assertEqual(packets[1][1], h.HELLO)
        expected = []
        for path in (first, second):
            size = os.path.getsize(path)
            expected += [(h.FILE_START, h.file_start_payload(size, os.path.basename(path)))]
            expected += [(h.FILE_CHUNK, bytes(chunk)) for chunk in h.iter_chunks(path)]
            expected += [(h.FILE_END, b"")]
        seen = [(ptype, payload) for _, ptype, payload in packets[2:]]
        self.assertEqual([t for t, _ in seen], [t for t, _ in expected])
        self.assertEqual([i for i, (a, b) in enumerate(zip(seen, expected)) if a != b], [],
                         "packets whose payload differs from the file's")
        # The sender's pacing: 10 ms after each chunk, 150 ms more after the 50th, 200 ms before
        # FILE_END. Seen on arrival, one late chunk shortens the gap after it: hence the
        # median and the sum, and a margin on the long pauses.
        times = [t for t, ptype, _ in packets if ptype in (h.FILE_CHUNK, h.FILE_END)][:62]
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.assertGreaterEqual(sorted(gaps[:49])[24], 0.009)
        self.assertGreaterEqual(sum(gaps[:49]), 49 * 0.009)
        self.assertGreaterEqual(gaps[49], 0.14)
        self.assertGreaterEqual(gaps[60], 0.19)

    def test_receive_from_base_sender_is_not_verified(self):
        rx = receiver(self)
        source = self.file("plain.bin", 2 * h.MiB + 3, seed=66)
        peer = h.ScriptedPeer().connect()
        self.assertEqual(peer.expect(h.NICKNAME, 15), b"receiver")
        peer.send(h.NICKNAME, b"base sender")
        peer.send_file(source)
        line = rx.wait_line(r"^received plain\.bin into (.+): not verified, the peer speaks only "
                            r"the base protocol$", 30)
        self.assertEqual(h.sha256_of(line.group(1)), h.sha256_of(source))
        peer.close()
        self.assertEqual(rx.exit_code(15), NOT_VERIFIED)

    def test_interrupted_send_tells_base_peer(self):
        peer = RecordingPeer(self)
        source = self.file("cut.bin", 30 * h.MiB, seed=67)
        tx = Cli(self, "sender", ["send", source, "--to", "127.0.0.1"])
        peer.wait_chunks(5)
        tx.process.send_signal(signal.SIGINT)
        self.assertEqual(tx.exit_code(15), INTERRUPTED)
        self.assertTrue(peer.closed.wait(10))
        types = peer.types()
        self.assertEqual(types[-1], h.FILE_CANCEL)
        self.assertNotIn(h.FILE_END, types)


class WithWindow(CliTest):
    def test_cli_sends_to_window(self):
        window = h.Program("W", nickname="Wendy").start()
        self.addCleanup(window.cleanup)
        window.wait_started()
        with open(os.path.join(window.download_dir, "to_window.bin"), "wb") as f:
            f.write(b"taken")
        source = self.file("to_window.bin", 2 * h.MiB + 1, seed=68)
        second = self.file("second.txt", 5000, seed=71)
        tx = Cli(self, "sender", ["send", source, second, "--to", "127.0.0.1"])
        self.assertEqual(tx.exit_code(90), ALL_VERIFIED)
        for path in (source, second):
            digest = h.sha256_of(path)
            self.assert_verified(tx, "sent", os.path.basename(path), digest)
            window.wait_line(r"FILE RECEIVE: SHA-256 %s, sender's %s: verdict 0"
                             % (digest, digest), 10)
        self.assertEqual(h.sha256_of(os.path.join(window.download_dir, "second.txt")),
                         h.sha256_of(second))
        # The taken name stays; the file came under a new one.
        with open(os.path.join(window.download_dir, "to_window.bin"), "rb") as f:
            self.assertEqual(f.read(), b"taken")
        kept = [n for n in window.downloads() if n not in ("to_window.bin", "second.txt")]
        self.assertEqual(len(kept), 1)
        self.assertEqual(h.sha256_of(os.path.join(window.download_dir, kept[0])),
                         h.sha256_of(source))

    def test_window_sends_to_cli(self):
        import quillmoor_desktop as d
        from test_two_windows import send_through_window
        desktop = d.Desktop.get()
        window = h.Program("W", nickname="Wendy", desktop=desktop).start()
        self.addCleanup(window.cleanup)
        window.wait_started()
        rx = receiver(self, port=CLI_PORT)
        shown = desktop.window(window, x=0)
        shown.connect_to("127.0.0.1", CLI_PORT)
        shown.wait_status("Status: 🟢 Connected to 127.0.0.1:%d" % CLI_PORT, 30)
        window.wait_line(r"^Peer speaks: sha256-verify", 15)
        rx.wait_line(r"^--- Peer: Wendy ---$", 10, stream="out")
        rx.say("hello window")
        source = self.file("from_window.bin", 3 * h.MiB + 5, seed=69)
        digest = h.sha256_of(source)
        send_through_window(shown, source)
        rx.wait_line(r"^(received|failed) from_window\.bin", 60)
        kept = self.assert_verified(rx, "received", "from_window.bin", digest)
        self.assertEqual(h.sha256_of(kept), digest)
        shown.wait_rows(lambda rows: rows and rows[-1][3] == "✅ Complete", 15, "the row complete")
        self.assertIn("hello window", shown.chat_text())
        window.stop()  # the peer ends the link; the cli is done
        self.assertEqual(rx.exit_code(15), ALL_VERIFIED)


if __name__ == "__main__":
    h.main(380)
