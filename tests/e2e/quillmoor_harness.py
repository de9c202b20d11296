"""End-to-end harness for Quillmoor: real program processes, a scripted peer that speaks the
wire format byte for byte, and the bookkeeping that makes sure nothing is left running.

Standard library only. The desktop driver (Xvfb, a private session bus and AT-SPI) lives in
quillmoor_desktop.py, which needs python3-pyatspi.
"""

import atexit
import ctypes
import hashlib
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Wire format: 1 byte type, 4 bytes big-endian payload length, payload.
CHAT = 1
NICKNAME = 3
FILE_START = 5
FILE_CHUNK = 6
FILE_END = 7
FILE_CANCEL = 8
FILE_ACK = 9
TYPE_NAMES = {CHAT: "CHAT", NICKNAME: "NICKNAME", FILE_START: "FILE_START", FILE_CHUNK: "FILE_CHUNK",
              FILE_END: "FILE_END", FILE_CANCEL: "FILE_CANCEL", FILE_ACK: "FILE_ACK"}
HEADER = struct.Struct(">BI")
CHUNK_SIZE = 131072
MAX_ACCEPTED_PAYLOAD = 1 << 20
SERVER_PORT = 8000
# The sender's pauses (0.01 s per chunk, 0.15 s more per 50th) cap it at this rate.
PACED_CEILING = 50 * CHUNK_SIZE / 0.65

ORG_NAME = "Varnock Software"
APP_NAME = "Quillmoor"
LISTENING_LINE = "Server listening on port 8000"
SKIP_EXIT = 77
GiB = 1 << 30
MiB = 1 << 20


# Extension codes and their payloads (docs/protocol.md).
HELLO = 16
FILE_DIGEST = 18
FILE_VERDICT = 19
FILE_REJECT = 20
FEATURE_VERIFY = 1
FEATURE_RECEIVER_CANCEL = 4


def tlv(tag, value):
    return struct.pack(">HH", tag, len(value)) + value


def hello_payload(*names):
    return b"QMEX" + struct.pack(">H", 1) + b"".join(tlv(1, n.encode()) for n in names)


def file_start_with_trailer(size, name, transfer_id, features):
    return (file_start_payload(size, name) + b"QMEX" + tlv(1, struct.pack(">I", features))
            + tlv(2, struct.pack(">I", transfer_id)))


def packet(ptype, payload=b""):
    return HEADER.pack(ptype, len(payload)) + payload


def file_start_payload(size, name):
    raw = name if isinstance(name, bytes) else name.encode("utf-8")
    return struct.pack(">QH", size, len(raw)) + raw


def log(*parts):
    print("[e2e %s]" % time.strftime("%H:%M:%S"), *parts, flush=True)


class Skip(unittest.SkipTest):
    """A prerequisite is missing: the test is skipped, saying which."""


def under_ci():
    """True under continuous integration (CI=true), where every skip is a failure."""
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


_skipped_checks = []


def skip_check(what, reason):
    """Notes checks that a test leaves out while it goes on without them, for the summary."""
    log("%s: %s" % (what, reason))
    _skipped_checks.append("%s: %s" % (what, reason))


# ---------------------------------------------------------------------------------------------
# Processes: every one we start is in its own process group, dies with us (PR_SET_PDEATHSIG),
# and is killed at exit and whenever a test ends, however it ends.

_live = []
_live_lock = threading.Lock()
_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# Services that the session bus starts outlive their parent; as subreaper we get and reap them.
_libc.prctl(PR_SET_CHILD_SUBREAPER, 1)


def _child_setup():
    os.setpgid(0, 0)
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


_persistent = set()


def spawn(args, persistent=False, **kwargs):
    """Starts a process that dies with this one and is killed by kill_all(); a persistent one
    (the desktop's) only at exit."""
    process = subprocess.Popen(args, preexec_fn=_child_setup, **kwargs)
    with _live_lock:
        _live.append(process)
        if persistent:
            _persistent.add(process)
    return process


def kill_process(process, grace=0.0):
    if process.poll() is None and grace > 0:
        try:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(grace)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        pass
    with _live_lock:
        if process in _live:
            _live.remove(process)


def kill_all(everything=True):
    with _live_lock:
        processes = [p for p in _live if everything or p not in _persistent]
    for process in reversed(processes):
        # The desktop's processes get a moment to remove their sockets and locks.
        kill_process(process, grace=2 if process in _persistent else 0)
    _reap_orphans()


def _reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


atexit.register(kill_all)


def _on_signal(signum, _frame):
    # Kill first, then unwind, so that the tests' clean-ups remove their folders.
    kill_all()
    raise KeyboardInterrupt("signal %d" % signum)


for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


_temp_dirs = []


def temp_dir(prefix):
    """A temporary folder that is removed at exit even when a test's clean-ups never ran."""
    path = tempfile.mkdtemp(prefix=prefix)
    _temp_dirs.append(path)
    return path


def _remove_temp_dirs():
    kill_all()  # nothing may still write into them
    for path in _temp_dirs:
        shutil.rmtree(path, ignore_errors=True)


atexit.register(_remove_temp_dirs)


# ---------------------------------------------------------------------------------------------
# /proc figures of a process.

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def proc_fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def proc_fds(pid):
    result = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            result[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return result


def proc_thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def proc_status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            values[key] = rest.strip()
    return values


def proc_rss_bytes(pid):
    return int(proc_status(pid)["VmRSS"].split()[0]) * 1024


def proc_hwm_bytes(pid):
    return int(proc_status(pid)["VmHWM"].split()[0]) * 1024


def proc_cpu_seconds(pid):
    """User and system CPU time of the whole process, threads included."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return int(fields[11]) / CLOCK_TICKS, int(fields[12]) / CLOCK_TICKS


def proc_thread_cpu(pid):
    """CPU seconds (user + system) of each thread, keyed by thread id, with the thread's name."""
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        result[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
    return result


# ---------------------------------------------------------------------------------------------
# Files.

def sha256_of(path, limit=None):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        remaining = limit
        while True:
            block = f.read(8 * MiB if remaining is None else min(8 * MiB, remaining))
            if not block:
                break
            digest.update(block)
            if remaining is not None:
                remaining -= len(block)
                if remaining == 0:
                    break
    return digest.hexdigest()


def make_random_file(path, size, seed=1):
    """A file of pseudo-random bytes (reproducible from the seed)."""
    state = hashlib.sha256(b"quillmoor-%d" % seed).digest()
    with open(path, "wb") as f:
        written = 0
        block = os.urandom(4 * MiB)
        while written < size:
            # Vary every block so that a chunk written twice or out of order is seen.
            state = hashlib.sha256(state).digest()
            piece = (state * 2 + block[64:])[: min(4 * MiB, size - written)]
            f.write(piece)
            written += len(piece)
    return path


def make_sparse_file(path, size):
    """A file of `size` bytes that takes almost no disk: holes, with random islands at the
    start, at every GiB, across the 4 GiB line and at the end, so that order and offsets count."""
    with open(path, "wb") as f:
        f.truncate(size)
        islands = {0, max(0, size - 65536)}
        islands.update(range(GiB - 4096, size, GiB))
        if size > (1 << 32):
            islands.add((1 << 32) - 32768)
        for offset in sorted(islands):
            f.seek(offset)
            f.write(os.urandom(min(65536, size - offset)))
    return path


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def wait_file_larger(path, size, timeout, what="nothing received"):
    """Waits until the file at `path` holds more than `size` bytes: a transfer under way."""
    deadline = time.monotonic() + timeout
    while not (os.path.exists(path) and os.path.getsize(path) > size):
        if time.monotonic() > deadline:
            raise AssertionError("%s within %d s" % (what, timeout))
        time.sleep(0.02)


def iter_chunks(path, chunk_size=CHUNK_SIZE):
    with open(path, "rb", buffering=0) as f:
        buffer = bytearray(chunk_size)
        view = memoryview(buffer)
        while True:
            n = f.readinto(buffer)
            if not n:
                return
            yield view[:n]


# ---------------------------------------------------------------------------------------------
# Port 8000 and the scripted peer.

def port_is_free(port=SERVER_PORT):
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def desktop_or_none(what_is_lost):
    """The shared desktop for window checks, or None (logged) where it cannot be had."""
    if os.environ.get("QUILLMOOR_E2E_HEADLESS"):
        return None
    try:
        import quillmoor_desktop
        return quillmoor_desktop.Desktop.get()
    except Skip as skip:
        skip_check(what_is_lost, skip)
        return None


def wait_port_free(port=SERVER_PORT, timeout=120):
    deadline = time.monotonic() + timeout
    while not port_is_free(port):
        if time.monotonic() > deadline:
            raise Skip("port %d stayed taken by another process for %d s" % (port, timeout))
        time.sleep(0.5)


class PeerClosed(Exception):
    pass


class ScriptedPeer:
    """A peer that speaks the wire format byte for byte. A reader thread takes every packet the
    program sends: file packets are hashed as a receiver would (answering FILE_START with
    FILE_ACK when auto_ack is set), the others are queued for expect()."""

    def __init__(self, auto_ack=True, sink_dir=None):
        self.sock = None
        self.auto_ack = auto_ack
        self.sink_dir = sink_dir
        self.packets = queue.Queue()
        self.closed = threading.Event()
        self.close_reason = None
        self.rx_bytes = 0
        self.rx_name = None
        self.rx_digest = None
        self.rx_done = queue.Queue()  # (name, size announced, bytes, sha256, "end"/"cancel")
        self.rx_chunk_times = []
        self.track_chunk_times = False
        self._reader = None
        self._send_lock = threading.Lock()

    # Link.
    def connect(self, host="127.0.0.1", port=SERVER_PORT, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()
        return self

    @property
    def local_port(self):
        return self.sock.getsockname()[1]

    def close(self):
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        if self._reader:
            self._reader.join(5)

    def reset(self):
        """Closes with a TCP reset, as a process that dies with unread data would."""
        if self.sock is not None:
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Wakes the reader without sending anything, so that the close below is the
                # last use of the socket and goes out as a reset.
                self.sock.shutdown(socket.SHUT_RD)
            except OSError:
                pass
            if self._reader:
                self._reader.join(5)
            self.sock.close()
        if self._reader:
            self._reader.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Sending.
    def send_raw(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def send(self, ptype, payload=b""):
        if len(payload) > 65536:
            with self._send_lock:
                self.sock.sendall(HEADER.pack(ptype, len(payload)))
                self.sock.sendall(payload)
        else:
            self.send_raw(packet(ptype, bytes(payload)))

    def send_file_start(self, size, name):
        self.send(FILE_START, file_start_payload(size, name))

    def send_file(self, path, name=None, ack_timeout=30, pace=None, end=True, limit=None,
                  on_chunk=None):
        """Announces and streams a file, unpaced unless `pace` (seconds per chunk) is given.
        Returns the number of bytes sent."""
        size = os.path.getsize(path)
        self.send_file_start(size, name or os.path.basename(path))
        if ack_timeout is not None:
            self.expect(FILE_ACK, ack_timeout)
        sent = 0
        for count, chunk in enumerate(iter_chunks(path), 1):
            if limit is not None and sent >= limit:
                break
            with self._send_lock:
                self.sock.sendall(HEADER.pack(FILE_CHUNK, len(chunk)))
                self.sock.sendall(chunk)
            sent += len(chunk)
            if on_chunk:
                on_chunk(count, sent)
            if pace:
                time.sleep(pace)
        if end:
            self.send(FILE_END)
        return sent

    # Receiving.
    def _recv_exact(self, n):
        parts = []
        while n:
            part = self.sock.recv(min(n, 1 << 20))
            if not part:
                raise PeerClosed("closed by the program")
            parts.append(part)
            n -= len(part)
        return b"".join(parts)

    def _read_loop(self):
        sink = None
        announced = 0
        try:
            while True:
                ptype, length = HEADER.unpack(self._recv_exact(5))
                if ptype == FILE_CHUNK:
                    remaining = length
                    while remaining:
                        part = self.sock.recv(min(remaining, 1 << 20))
                        if not part:
                            raise PeerClosed("closed by the program")
                        remaining -= len(part)
                        if self.rx_digest is not None:
                            self.rx_digest.update(part)
                            if sink:
                                sink.write(part)
                        self.rx_bytes += len(part)
                    if self.track_chunk_times:
                        self.rx_chunk_times.append(time.monotonic())
                    continue
                payload = self._recv_exact(length)
                if ptype == FILE_START:
                    size, n = struct.unpack(">QH", payload[:10])
                    self.rx_name = payload[10:10 + n].decode("utf-8", "replace")
                    announced = size
                    self.rx_bytes = 0
                    self.rx_digest = hashlib.sha256()
                    if sink:
                        sink.close()
                    sink = open(os.path.join(self.sink_dir, "received.bin"), "wb") \
                        if self.sink_dir else None
                    if self.auto_ack:
                        self.send(FILE_ACK)
                elif ptype in (FILE_END, FILE_CANCEL) and self.rx_digest is not None:
                    if sink:
                        sink.close()
                        sink = None
                    self.rx_done.put((self.rx_name, announced, self.rx_bytes,
                                      self.rx_digest.hexdigest(),
                                      "end" if ptype == FILE_END else "cancel"))
                    self.rx_digest = None
                self.packets.put((time.monotonic(), ptype, payload))
        except (PeerClosed, OSError) as error:
            self.close_reason = str(error)
        finally:
            if sink:
                sink.close()
            self.closed.set()

    def expect(self, ptype, timeout=10, keep=None):
        """The payload of the next packet of `ptype`; packets of other types are dropped (or
        kept in the list `keep`)."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                _, got, payload = self.packets.get(timeout=max(0.01, min(remaining, 0.2)))
            except queue.Empty:
                if self.closed.is_set() and self.packets.empty():
                    raise PeerClosed("link closed while waiting for %s (%s)"
                                     % (TYPE_NAMES.get(ptype, ptype), self.close_reason))
                if remaining <= 0:
                    raise TimeoutError("no %s within %.0f s" % (TYPE_NAMES.get(ptype, ptype), timeout))
                continue
            if got == ptype:
                return payload
            if keep is not None:
                keep.append((got, payload))

    def wait_closed(self, timeout=10):
        return self.closed.wait(timeout)

    def wait_received(self, timeout):
        return self.rx_done.get(timeout=timeout)


# ---------------------------------------------------------------------------------------------
# The program as a real process.

def find_program():
    path = os.environ.get("QUILLMOOR_BINARY")
    if path and os.access(path, os.X_OK):
        return os.path.abspath(path)
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    for build in sorted(os.listdir(root), key=lambda b: (b != "build-e2e", b)):
        for candidate in (os.path.join(root, build, "bin", "quillmoor"),
                          os.path.join(root, build, "quillmoor")):
            if build.startswith("build") and os.access(candidate, os.X_OK):
                return candidate
    raise Skip("no built quillmoor program (set QUILLMOOR_BINARY)")


def write_settings(config_home, download_directory, nickname, dark_mode=True, extra=None):
    folder = os.path.join(config_home, ORG_NAME)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, APP_NAME + ".conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write("[General]\n")
        f.write("dark_mode=%s\n" % ("true" if dark_mode else "false"))
        f.write("download_directory=%s\n" % download_directory)
        f.write("local_nickname=%s\n" % nickname)
        for key, value in (extra or {}).items():
            f.write("%s=%s\n" % (key, value))
    return path


class Program:
    """One Quillmoor process with its own HOME, XDG_CONFIG_HOME, settings and download folder.
    Its stdout is taken line by line; it is killed, with its process group, when the context
    ends, when the harness exits or when this process dies."""

    def __init__(self, name="program", nickname=None, desktop=None, binary=None, download_dir=None,
                 dark_mode=True, env=None, root=None, keep_settings=False, settings=None):
        self.name = name
        self.nickname = nickname or "E2E-" + name
        self.desktop = desktop
        self.binary = binary or find_program()
        self._own_root = root is None
        self.root = root or temp_dir("quillmoor-e2e-%s-" % name)
        self.home = os.path.join(self.root, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.download_dir = download_dir or os.path.join(self.root, "downloads")
        self.dark_mode = dark_mode
        self.extra_env = env or {}
        self.keep_settings = keep_settings
        self.extra_settings = settings
        self.process = None
        self.lines = []
        self.stderr_lines = []
        self._cond = threading.Condition()
        self.settings_path = None
        self._reported = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        for folder in (self.home, self.config_home, self.download_dir):
            os.makedirs(folder, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        existing = os.path.join(self.config_home, ORG_NAME, APP_NAME + ".conf")
        if self.keep_settings and os.path.exists(existing):
            self.settings_path = existing  # as the last run left it
        else:
            self.settings_path = write_settings(self.config_home, self.download_dir,
                                                self.nickname, self.dark_mode,
                                                self.extra_settings)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "DISPLAY", "WAYLAND", "DBUS_SESSION", "DBUS_SYSTEM", "XDG_"))}
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.config_home,
                   XDG_RUNTIME_DIR=self.runtime_dir, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")
        # No system bus: the program announces itself on no real network through Avahi.
        env.setdefault("DBUS_SYSTEM_BUS_ADDRESS",
                       "unix:path=" + os.path.join(self.runtime_dir, "no-system-bus"))
        if self.desktop is not None:
            env.update(self.desktop.program_env())
        env.update(self.extra_env)
        self._reported = False
        try:
            self.process = spawn([self.binary], cwd=self.root, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        except OSError:
            if self._own_root:
                shutil.rmtree(self.root, ignore_errors=True)
            raise
        threading.Thread(target=self._pump, args=(self.process.stdout, self.lines, True),
                         daemon=True).start()
        threading.Thread(target=self._pump, args=(self.process.stderr, self.stderr_lines, False),
                         daemon=True).start()
        log("%s: started pid %d (%s)" % (self.name, self.process.pid, self.binary))
        return self

    def _pump(self, stream, into, notify):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                into.append((time.monotonic(), line))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process is None:
            return
        kill_process(self.process)
        if self._reported:
            return
        self._reported = True
        log("%s: stopped (exit %s)" % (self.name, self.process.returncode))
        time.sleep(0.1)  # let the pumps take the last lines
        noise = ("XDG_RUNTIME_DIR", "QStandardPaths")
        odd = [line for _, line in self.stderr_lines if not any(n in line for n in noise)]
        if odd:
            log("%s: standard error:\n  %s" % (self.name, "\n  ".join(odd[-30:])))
        reports = self.sanitizer_reports()
        if reports:
            raise AssertionError("%s: sanitizer or Qt fault reports on standard error:\n  %s"
                                 % (self.name, "\n  ".join(reports[:40])))

    FAULT_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:",
                   "QThread: Destroyed while thread", "ASSERT", "QObject::killTimer",
                   "QObject::startTimer", "Cannot create children for a parent",
                   "Cannot send events to objects owned by a different thread")

    def sanitizer_reports(self):
        with self._cond:
            return [line for _, line in self.stderr_lines
                    if any(mark in line for mark in self.FAULT_MARKS)]

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    # Output.
    def mark(self):
        with self._cond:
            return len(self.lines)

    def output(self, since=0):
        with self._cond:
            return [line for _, line in self.lines[since:]]

    def find(self, pattern, since=0):
        rx = re.compile(pattern)
        return [line for line in self.output(since) if rx.search(line)]

    def wait_line(self, pattern, timeout=30, since=0):
        """The first line from `since` on that matches the regular expression."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = since
            while True:
                while index < len(self.lines):
                    line = self.lines[index][1]
                    index += 1
                    if rx.search(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.process.poll() is not None and index >= len(self.lines)):
                    raise TimeoutError("%s: no line matching %r within %.0f s (alive=%s); last "
                                       "lines:\n  %s" % (self.name, pattern, timeout, self.alive(),
                                                         "\n  ".join(self.output()[-15:])))
                self._cond.wait(min(remaining, 0.5))

    def wait_started(self, timeout=90, expect_listening=True, attempts=5):
        """Waits past the splash for the listener's verdict. Where the machine's network is
        shared, another process may take port 8000 during the splash: then start again."""
        for attempt in range(attempts):
            line = self.wait_line(r"Server listening on port|Server error:", timeout)
            if not expect_listening or LISTENING_LINE in line:
                return line
            if "in use" not in line or attempt == attempts - 1:
                raise AssertionError("%s did not get port 8000: %s" % (self.name, line))
            log("%s: port 8000 was taken meanwhile; starting again" % self.name)
            self.stop()
            wait_port_free()
            self.lines.clear()
            self.start()

    def downloads(self):
        return sorted(os.listdir(self.download_dir))

    def stats(self):
        pid = self.pid
        user, system = proc_cpu_seconds(pid)
        return {"fds": proc_fd_count(pid), "threads": proc_thread_count(pid),
                "rss": proc_rss_bytes(pid), "hwm": proc_hwm_bytes(pid), "cpu": user + system}


def link_peer(program, nickname="scripted", timeout=15):
    """Connects a scripted peer to the program's port 8000 and makes sure that this program, not
    some other process, took it: the program's accept line names the peer's own port."""
    since = program.mark()
    peer = ScriptedPeer().connect(port=SERVER_PORT, timeout=timeout)
    program.wait_line(r"New connection from 127\.0\.0\.1:%d\b" % peer.local_port, timeout, since)
    got = peer.expect(NICKNAME, timeout)
    if got != program.nickname.encode():
        raise AssertionError("first packet NICKNAME %r, expected %r from the settings file"
                             % (got, program.nickname))
    peer.send(NICKNAME, nickname.encode())
    return peer


def barrier(program, peer, timeout=60):
    """Waits until the program's GUI thread has handled everything the peer sent before: a
    FILE_CANCEL outside a receive only writes its line, after the packets ahead of it."""
    since = program.mark()
    peer.send(FILE_CANCEL)
    program.wait_line(r"^Received FILE_CANCEL from peer$", timeout, since)


# ---------------------------------------------------------------------------------------------
# Running a test file: unittest, bounded in time; exit 77 when everything was skipped, 1 when
# anything was skipped under CI.

class _Watchdog(Exception):
    pass


CLONE_NEWNET = 0x40000000
SIOCSIFFLAGS = 0x8914
IFF_UP, IFF_LOOPBACK, IFF_RUNNING = 0x1, 0x8, 0x40


def isolate_network():
    """Moves this process, and so every process it starts, into a network namespace of its own
    with only loopback, so that port 8000 is ours alone whatever else runs on the machine. CTest
    starts each test in one already (tests/own_network.sh). Otherwise needs root; without it (or
    with QUILLMOOR_E2E_SHARED_NET=1) the machine's network is used and port 8000 is waited for.
    Must run before any thread is started."""
    if os.environ.get("QUILLMOOR_E2E_SHARED_NET") or threading.active_count() > 1:
        return False
    if os.environ.get("QUILLMOOR_OWN_NETWORK") and \
            [name for _, name in socket.if_nameindex()] == ["lo"]:
        log("running in the network namespace tests/own_network.sh made (loopback only)")
        return True
    if _libc.unshare(CLONE_NEWNET) != 0:
        log("network not isolated (unshare: %s); sharing port 8000 with the machine"
            % os.strerror(ctypes.get_errno()))
        return False
    import fcntl
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, SIOCSIFFLAGS,
                    struct.pack("16sH22s", b"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, b""))
    log("running in a network namespace of its own (loopback only)")
    return True


CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 0x40000


def isolate_mounts():
    """A mount namespace of our own, so that a file system mounted for a test vanishes with the
    test process whatever happens. False where the system refuses it."""
    if threading.active_count() > 1 or _libc.unshare(CLONE_NEWNS) != 0:
        return False
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return False
    return True


def mount_tmpfs(path, size_bytes):
    """Mounts a tmpfs of the given size at path; raises Skip when mounting is refused."""
    options = b"size=%d,mode=0755" % size_bytes
    if _libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, options) != 0:
        raise Skip("mounting a tmpfs was refused: %s" % os.strerror(ctypes.get_errno()))


def umount(path):
    _libc.umount2(path.encode(), 2)  # MNT_DETACH


_mounts_isolated = False


def main(budget_seconds, private_mounts=False):
    global _mounts_isolated
    isolate_network()
    if private_mounts:
        _mounts_isolated = isolate_mounts()
    def on_alarm(_signum, _frame):
        raise _Watchdog("test file exceeded its %d s budget" % budget_seconds)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(budget_seconds)
    module = sys.modules["__main__"]
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    if len(sys.argv) > 1:
        names = sys.argv[1:]
        suite = unittest.TestSuite(t for t in _flatten(suite)
                                   if any(n in t.id() for n in names))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(_KillBetween(suite))
    signal.alarm(0)
    kill_all()
    ran = result.testsRun - len(result.skipped)
    skips = ["%s: %s" % (test.id(), reason) for test, reason in result.skipped] + _skipped_checks
    # CTest marks a file whose output has a line that starts "SKIPPED " as skipped, even when
    # its other tests passed; under CI no line may start so, since a skip fails there.
    for skip in skips:
        print(("NOT SKIPPED UNDER CI, FAILED %s" if under_ci() else "SKIPPED %s") % skip,
              flush=True)
    if not result.wasSuccessful() or (under_ci() and skips):
        sys.exit(1)
    sys.exit(SKIP_EXIT if ran == 0 and result.testsRun > 0 else 0)


def _flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _flatten(item)
        else:
            yield item


class _KillBetween(unittest.TestSuite):
    """Runs the tests one by one and kills whatever a test left running before the next."""

    def __init__(self, suite):
        super().__init__(_flatten(suite))

    def run(self, result, debug=False):
        for test in self:
            test(result)
            kill_all(everything=False)
        return result


# ---------------------------------------------------------------------------------------------
# A relay between two programs: counts what crosses in each direction, packet by packet, and can
# cut the link as a lost route would, by itself once a direction has carried enough file bytes.

class _Direction:
    def __init__(self, encrypted=False):
        # An encrypted link cannot be parsed: only `total` counts, and stands for the file bytes.
        self.encrypted = encrypted
        self.total = 0            # every byte, headers included
        self.by_type = {}         # type code -> payload bytes
        self.packets = {}         # type code -> count
        self._pending = b""
        self._body_left = 0
        self._body_type = None

    def feed(self, data):
        self.total += len(data)
        if self.encrypted:
            return
        view = memoryview(data)
        while view:
            if self._body_left:
                take = min(self._body_left, len(view))
                self.by_type[self._body_type] = self.by_type.get(self._body_type, 0) + take
                self._body_left -= take
                view = view[take:]
                continue
            need = HEADER.size - len(self._pending)
            self._pending += bytes(view[:need])
            view = view[need:]
            if len(self._pending) == HEADER.size:
                self._body_type, self._body_left = HEADER.unpack(self._pending)
                self._pending = b""
                self.packets[self._body_type] = self.packets.get(self._body_type, 0) + 1
                self.by_type.setdefault(self._body_type, 0)

    def chunk_bytes(self):
        if self.encrypted:
            return self.total
        return self.by_type.get(FILE_CHUNK, 0)


class Relay:
    """Listens on 127.0.0.1:`port` and joins each connection to `target_port`. `up` and `down`
    count what the connecting side sent and what it got. With `cut_after_chunk_bytes`, the link
    is cut (reset both ways) once that many FILE_CHUNK payload bytes went up. On an `encrypted`
    link the relay reads nothing: every byte that went up counts as a file byte."""

    def __init__(self, port, target_port=SERVER_PORT, cut_after_chunk_bytes=None,
                 encrypted=False):
        self.port = port
        self.target_port = target_port
        self.cut_after = cut_after_chunk_bytes
        self.encrypted = encrypted
        self.up = _Direction(encrypted)
        self.down = _Direction(encrypted)
        self.cut_done = threading.Event()
        self._lock = threading.Lock()
        self._sockets = []
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", port))
        self._server.listen(4)
        self._closed = False
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def reset_counts(self, cut_after_chunk_bytes=None):
        with self._lock:
            self.up, self.down = _Direction(self.encrypted), _Direction(self.encrypted)
            self.cut_after = cut_after_chunk_bytes
            self.cut_done.clear()

    def _accept_loop(self):
        while not self._closed:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._sockets += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False),
                             daemon=True).start()

    def _pump(self, source, target, up):
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                with self._lock:
                    direction = self.up if up else self.down
                    limit = self.cut_after if up else None
                    if limit is not None:
                        # Forward only up to the limit, so the cut lands where it was asked.
                        before = direction.chunk_bytes()
                        direction.feed(data)
                        if direction.chunk_bytes() >= limit:
                            over = direction.chunk_bytes() - limit
                            data = data[:max(0, len(data) - over)]
                            target.sendall(data)
                            self.cut_after = None
                            break
                    else:
                        direction.feed(data)
                target.sendall(data)
        except OSError:
            pass
        # Whichever side ended the link, the other learns of it, as over a direct one.
        self.cut()

    def cut(self):
        """Resets every link through the relay, as a dropped route that is then noticed."""
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for s in sockets:
            # A blocked recv in the other pump holds the socket open past close(); shutdown
            # wakes it, so that the close really happens, as a reset.
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        if sockets:
            log("relay %d: link cut (%d file bytes had gone up)" % (self.port, self.up.chunk_bytes()))
        self.cut_done.set()

    def close(self):
        self._closed = True
        try:
            self._server.shutdown(socket.SHUT_RDWR)  # wakes the accept, which holds it open
        except OSError:
            pass
        self._server.close()
        self.cut()


def restart(program, timeout=90, expect_listening=True):
    """Kills the program (SIGKILL, as a crash) and starts it again with the same home, settings
    and download folder; returns once it is past the splash."""
    program.stop()
    program.keep_settings = True
    program.lines.clear()
    program.start()
    program.wait_started(timeout, expect_listening=expect_listening)
    return program


def _cli():
    """A scripted peer as a process of its own, so that a test can kill it like a real peer:
    quillmoor_harness.py send PATH NAME [--pace SECONDS] [--port PORT]"""
    import argparse
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    send = sub.add_parser("send")
    send.add_argument("path")
    send.add_argument("name")
    send.add_argument("--pace", type=float, default=None)
    send.add_argument("--port", type=int, default=SERVER_PORT)
    args = parser.parse_args()
    peer = ScriptedPeer().connect(port=args.port)
    peer.expect(NICKNAME, 15)
    peer.send(NICKNAME, b"doomed peer")
    print("linked %d" % peer.local_port, flush=True)
    peer.send_file(args.path, args.name, pace=args.pace)
    print("sent", flush=True)
    peer.close()


if __name__ == "__main__":
    _cli()
