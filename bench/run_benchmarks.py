#!/usr/bin/env python3
"""Quillmoor benchmarks on real program processes over loopback. Each prints its figures and
their ratio to the target. Not a test: nothing here fails a build.

    bench/run_benchmarks.py [--binary PATH] [--quick] [--json FILE] [NAME ...]

NAME is any of: throughput, throughput_offscreen, row_memory, small_files, tiny_files, chat,
unpaced_rss, big_rss, segmented (default: all); --baseline BINARY has tiny_files measure that
binary too, in turn. --quick uses smaller files (figures then say so). Needs Xvfb,
a session bus daemon, AT-SPI and pyatspi for the benchmarks that drive a window (see
tests/e2e/quillmoor_desktop.py); run as root it installs them with apt-get.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import quillmoor_harness as h  # noqa: E402

CEILING = h.PACED_CEILING  # 10,082,461 B/s
RESULTS = {}


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "python": platform.python_version()}


def report(name, figures):
    RESULTS[name] = figures
    print("\n== %s ==" % name, flush=True)
    for key, value in figures.items():
        if isinstance(value, float):
            value = "%.4g" % value
        print("  %-44s %s" % (key, value), flush=True)


def mib(n):
    return n / h.MiB


def thread_schedstat(pid):
    """Seconds each thread ran, waited to run (on a busy machine) and spent in the kernel, keyed
    by thread id."""
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ran, waited = f.read().split()[:2]
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except (OSError, ValueError):
            continue
        system = int(text[text.rindex(")") + 2:].split()[12]) / h.CLOCK_TICKS
        result[int(tid)] = (int(ran) / 1e9, int(waited) / 1e9, system)
    return result


class Sampler(threading.Thread):
    """Samples the receiver's file size and each process's RSS and CPU time."""

    def __init__(self, programs, target, interval=0.25, display=None):
        super().__init__(daemon=True)
        self.programs = programs
        self.display = display
        self.target = target
        self.interval = interval
        self.samples = []  # (t, file bytes, {name: (rss, cpu)})
        self.stop_event = threading.Event()

    def run(self):
        while not self.stop_event.is_set():
            t = time.monotonic()
            try:
                size = os.path.getsize(self.target) if os.path.exists(self.target) else 0
                per = {p.name: (h.proc_rss_bytes(p.pid), sum(h.proc_cpu_seconds(p.pid)),
                                h.proc_thread_cpu(p.pid), thread_schedstat(p.pid))
                       for p in self.programs if p.alive()}
                if self.display and per:
                    per["X server"] = (0, self.display.cpu_seconds(), {})
            except (OSError, KeyError):
                per = {}
                size = 0
            self.samples.append((t, size, per))
            self.stop_event.wait(self.interval)

    def stop(self):
        self.stop_event.set()
        self.join(5)

    def moving(self, total, low=0.02, high=0.98):
        """The samples while the file moves, between two fractions of its size."""
        return [s for s in self.samples if low * total <= s[1] <= high * total and s[2]]


def line_time(program, pattern, since=0):
    rx = __import__("re").compile(pattern)
    with program._cond:
        for t, line in program.lines[since:]:
            if rx.search(line):
                return t
    return None


def start_pair(desktop, tag):
    """A receiving program (offscreen: no accessibility bridge, as on most desktops) listening on
    port 8000, and a sending program whose window (xcb, AT-SPI) connects out to it."""
    h.wait_port_free()
    receiver = h.Program("receiver-" + tag)
    sender = h.Program("sender-" + tag, desktop=desktop)
    try:
        receiver.start()
        receiver.wait_started()
        sender.start()
        sender.wait_started(expect_listening=False)
        window = desktop.window(sender)
        since = receiver.mark()
        window.connect_to("127.0.0.1", h.SERVER_PORT)
        window.wait_status("Status: 🟢 Connected to 127.0.0.1:8000", 30)
        receiver.wait_line(r"Accepted connection", 15, since)
    except BaseException:
        receiver.cleanup()
        sender.cleanup()
        raise
    return receiver, sender, window


class OwnDisplay:
    """An Xvfb of its own for a receiving program that runs without the accessibility bridge (as
    on most desktops), so that this X server's CPU is that program's painting alone."""

    def __init__(self):
        import quillmoor_desktop as d
        self.xvfb = None
        self.display = d.Desktop._start_xvfb(self)

    def env(self):
        return {"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb"}

    def cpu_seconds(self):
        return sum(h.proc_cpu_seconds(self.xvfb.pid))

    def close(self):
        h.kill_process(self.xvfb)


_OFFSETS = {}


def window_offsets(desktop):
    """Where the two tabs and the chat line lie in the window, learnt once from a window with the
    accessibility bridge: the window's geometry is fixed, so they are the same in every window."""
    if not _OFFSETS:
        import quillmoor_desktop as d
        probe = h.Program("tab-probe", desktop=desktop)
        probe.start()
        try:
            probe.wait_started(expect_listening=False)
            window = desktop.window(probe)
            fx, fy, _, _ = window.frame.queryComponent().getExtents(d.pyatspi.DESKTOP_COORDS)
            # The Chat page is in front at start, so its line is on screen.
            for key, widget in (("File Transfer", window.find("page tab", "File Transfer")),
                                ("Chat", window.find("page tab", "Chat")),
                                ("chat line", window.find("text", description="Type message..."))):
                x, y, w, h_ = widget.queryComponent().getExtents(d.pyatspi.DESKTOP_COORDS)
                _OFFSETS[key] = (x - fx + w // 2, y - fy + h_ // 2)
        finally:
            probe.cleanup()
    return _OFFSETS


def main_window_id(program, display):
    """The X window of a program's main window on `display`: the visible one with its title and
    at least the window's minimum size, 1000 x 700, since the splash screen (800 x 600) has the
    same title while it is up."""
    import subprocess
    from quillmoor_desktop import WINDOW_TITLE
    env = dict(os.environ, DISPLAY=display.display)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid),
                                "--name", "^%s$" % WINDOW_TITLE], env=env, capture_output=True,
                               text=True)
        for wid in found.stdout.split():
            shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env,
                                   capture_output=True, text=True).stdout
            size = dict(line.split("=", 1) for line in shape.split() if "=" in line)
            if int(size.get("WIDTH", 0)) >= 1000 and int(size.get("HEIGHT", 0)) >= 700:
                return wid
        time.sleep(0.2)
    raise AssertionError("no window of %s on %s" % (program.name, display.display))


class DisplayInput:
    """Real input into a window on an Xvfb without the accessibility bridge: clicks and typing
    through xdotool, and the Return key through XTest from this process, so that the time taken
    just before it is sent is not blurred by starting a tool."""

    def __init__(self, program, display):
        import ctypes
        import subprocess
        self.subprocess = subprocess
        self.env = dict(os.environ, DISPLAY=display.display)
        self.wid = main_window_id(program, display)
        self.x11 = _x11_that_survives_errors()
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in (self.x11.XFlush, self.x11.XCloseDisplay):
            f.argtypes = [ctypes.c_void_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.display.encode())
        if not self.dpy:
            raise AssertionError("cannot open %s" % display.display)
        self.return_key = self.x11.XKeysymToKeycode(self.dpy, 0xFF0D)

    def click(self, offset):
        self.subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(offset[0]),
                             str(offset[1]), "click", "1"], env=self.env, check=True)

    def type(self, text):
        self.subprocess.run(["xdotool", "type", "--delay", "5", text], env=self.env, check=True)

    def press_return(self):
        """Sends the Return key; the time just before it went to the X server."""
        pressed = time.monotonic()
        self.xtst.XTestFakeKeyEvent(self.dpy, self.return_key, 1, 0)
        self.x11.XFlush(self.dpy)
        self.xtst.XTestFakeKeyEvent(self.dpy, self.return_key, 0, 0)
        self.x11.XFlush(self.dpy)
        return pressed

    def page_pixels(self, offsets):
        """The pixels of a band across the window between the tab bar and the chat line: the
        Chat page's log there, the File Transfer page's table, nothing that blinks. None when the
        window cannot be read yet."""
        import ctypes
        top = offsets["File Transfer"][1] + 40
        bottom = offsets["chat line"][1] - 40
        image = self.x11.XGetImage(self.dpy, int(self.wid), 10, top, 600, max(bottom - top, 1),
                                   0xFFFFFFFF, 2)
        if not image:
            return None
        size = image.contents.bytes_per_line * image.contents.height
        pixels = ctypes.string_at(image.contents.data, size)
        self.x11.XFree(image.contents.data)
        self.x11.XFree(ctypes.cast(image, ctypes.c_void_p))
        return pixels

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class _XImage(__import__("ctypes").Structure):
    import ctypes as _c
    _fields_ = [("width", _c.c_int), ("height", _c.c_int), ("xoffset", _c.c_int),
                ("format", _c.c_int), ("data", _c.c_void_p), ("byte_order", _c.c_int),
                ("bitmap_unit", _c.c_int), ("bitmap_bit_order", _c.c_int),
                ("bitmap_pad", _c.c_int), ("depth", _c.c_int), ("bytes_per_line", _c.c_int)]


_X_ERROR_HANDLER = None


def _x11_that_survives_errors():
    """libX11 with an error handler that does not end the process: Xlib's own exits, and a
    GetImage of a window that is not yet viewable fails with BadMatch."""
    import ctypes
    global _X_ERROR_HANDLER
    x11 = ctypes.CDLL("libX11.so.6")
    if _X_ERROR_HANDLER is None:
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        _X_ERROR_HANDLER = handler_type(lambda display, event: 0)
        x11.XSetErrorHandler.argtypes = [handler_type]
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        x11.XSetErrorHandler(_X_ERROR_HANDLER)
    x11.XGetImage.restype = ctypes.POINTER(_XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    return x11


def show_file_transfer_tab(program, display, offsets):
    """Clicks the "File Transfer" tab of a window that has no accessibility bridge, until the page
    under the tab bar has changed: a click that comes before the window takes input is lost."""
    view = DisplayInput(program, display)
    try:
        deadline = time.monotonic() + 30
        before = view.page_pixels(offsets)
        while before is None and time.monotonic() < deadline:
            time.sleep(0.2)
            before = view.page_pixels(offsets)
        if before is None:
            raise AssertionError("the window of %s cannot be read" % program.name)
        for _ in range(5):
            view.click(offsets["File Transfer"])
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                time.sleep(0.1)
                if view.page_pixels(offsets) not in (None, before):
                    time.sleep(0.3)
                    return
        raise AssertionError("the File Transfer tab of %s did not come to the front"
                             % program.name)
    finally:
        view.close()


def start_receiver_on_display(desktop, display, tag, settings=None):
    """A receiving program listening on port 8000, on `display` (its own Xvfb, no accessibility
    bridge) with its File Transfer tab in front; None as `display`: offscreen, Chat tab in front."""
    h.wait_port_free()
    receiver = h.Program("receiver-" + tag, env=display.env() if display else None,
                         settings=settings)
    receiver.start()
    try:
        receiver.wait_started()
        if display:
            show_file_transfer_tab(receiver, display, window_offsets(desktop))
    except BaseException:
        receiver.cleanup()
        raise
    return receiver


def start_sender(desktop, receiver, tag, settings=None):
    sender = h.Program("sender-" + tag, desktop=desktop, settings=settings)
    try:
        sender.start()
        sender.wait_started(expect_listening=False)
        window = desktop.window(sender)
        since = receiver.mark()
        window.connect_to("127.0.0.1", h.SERVER_PORT)
        window.wait_status("Status: 🟢 Connected to 127.0.0.1:8000", 30)
        receiver.wait_line(r"Accepted connection", 15, since)
    except BaseException:
        sender.cleanup()
        raise
    return sender, window


def idle_cpu(programs, seconds=5):
    before = {p.name: sum(h.proc_cpu_seconds(p.pid)) for p in programs}
    time.sleep(seconds)
    return {p.name: (sum(h.proc_cpu_seconds(p.pid)) - before[p.name]) / seconds * 100
            for p in programs}


def cached_source(scratch, name, size, seed):
    """A real data file, written before the timed part and read once, so that it sits in the
    page cache and the send measures the program, not the disk or a sparse file's holes."""
    path = h.make_random_file(os.path.join(scratch, name), size, seed=seed)
    digest = h.sha256_of(path)
    return path, digest


class PinnedFile:
    """Holds a file's pages in the page cache (mmap and mlock) while a send reads it: on a machine
    whose page cache is full of other files the kernel drops part of a large source before the
    send reads it, and the sender then waits for the disk."""

    def __init__(self, path):
        import ctypes
        import mmap
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        for name in ("mlock", "munlock", "munmap"):
            getattr(libc, name).argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._libc = libc
        self.size = os.path.getsize(path)
        fd = os.open(path, os.O_RDONLY)
        try:
            self._address = libc.mmap(None, self.size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        finally:
            os.close(fd)
        if self._address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap of %s" % path)
        self.pinned = libc.mlock(self._address, self.size) == 0

    def close(self):
        if self.pinned:
            self._libc.munlock(self._address, self.size)
        self._libc.munmap(self._address, self.size)


def paced_window_transfer(desktop, scratch, size, tag, on_display, settings=None,
                          sender_settings=None):
    """Sends one cached file window to window, paced. The receiver runs on an Xvfb of its own
    with its File Transfer tab in front (`on_display`), or offscreen with its Chat tab in front.
    `settings` go to both programs, `sender_settings` to the sender alone."""
    display = OwnDisplay() if on_display else None
    name = "bench-%s.bin" % tag
    source, source_digest = cached_source(scratch, name, size, seed=size)
    pin = PinnedFile(source)
    try:
        receiver = start_receiver_on_display(desktop, display, tag, settings)
    except BaseException:
        pin.close()
        raise
    try:
        sender, window = start_sender(desktop, receiver, tag,
                                      dict(settings or {}, **(sender_settings or {})) or None)
    except BaseException:
        pin.close()
        receiver.cleanup()
        raise
    try:
        idle = idle_cpu([receiver, sender])
        target = os.path.join(receiver.download_dir, name)
        sampler = Sampler([receiver, sender], target, display=display)
        sampler.start()
        since = sender.mark()
        window.choose_file(source)
        button = window.button("🚀 Send File")
        window.wait_enabled(button, True, 10)
        window.click(button)
        sender.wait_line(r"^FILE SEND: Complete - (%d bytes sent|receiver's SHA-256 matches)$" % size,
                         size / CEILING * 1.5 + 120, since)
        deadline = time.monotonic() + 60
        while os.path.getsize(target) < size and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1)
        sampler.stop()
        peaks = {p.name: h.proc_hwm_bytes(p.pid) for p in (receiver, sender)}
        started = line_time(sender, r"^FILE SEND: Acknowledgment received", since)
        finished = line_time(sender, r"^FILE SEND: Complete", since)
        same = h.sha256_of(target) == source_digest
        sampler.source_pinned = pin.pinned
        return receiver, sender, sampler, idle, peaks, started, finished, same, target, source, \
            display
    except BaseException:
        receiver.cleanup()
        sender.cleanup()
        if display:
            display.close()
        raise
    finally:
        pin.close()


def cpu_figures(sampler, total, targets):
    """CPU of each program (and of the receiver's X server, when sampled) while the file moves,
    as a share of one core, with its ratio to the target in `targets`: a percent, None for none,
    or (percent, "GUI thread + listener") for a target on those two threads alone."""
    moving = sampler.moving(total)
    first, last = moving[0], moving[-1]
    moved = last[1] - first[1]
    wall = last[0] - first[0]
    figures = {}
    for name, target in targets.items():
        if name not in first[2] or name not in last[2]:
            continue
        target, counted = target if isinstance(target, tuple) else (target, None)
        cpu = last[2][name][1] - first[2][name][1]
        figures["%s CPU s per GiB" % name] = cpu / (moved / h.GiB)
        percent = cpu / wall * 100
        if target is None:
            figures["%s CPU %% of one core" % name] = percent
            continue
        # Where it goes, thread by thread (the main thread carries the program's name).
        threads_first, threads_last = first[2][name][2], last[2][name][2]
        spent = {tid: seconds - threads_first.get(tid, (thread, 0.0))[1]
                 for tid, (thread, seconds) in threads_last.items()}
        if counted:
            pid = next(p.pid for p in sampler.programs if p.name == name)
            both = sum(seconds for tid, seconds in spent.items()
                       if tid == pid or threads_last[tid][0] == "SocketListener")
            figures["%s CPU %% of one core, all threads" % name] = percent
            percent = both / wall * 100
            figures["%s CPU %% of one core, %s (target <= %g)" % (name, counted, target)] = percent
            kernel = last[2][name][3].get(pid, (0, 0, 0))[2] - first[2][name][3].get(pid, (0, 0, 0))[2]
            figures["%s GUI thread in the kernel %% of one core" % name] = kernel / wall * 100
        else:
            figures["%s CPU %% of one core (target <= %g)" % (name, target)] = percent
        figures["%s CPU ratio to target" % name] = percent / target
        for tid, seconds in sorted(spent.items()):
            if seconds > 0.005 * wall:
                figures["%s thread %s (%d) %% of one core" % (name, threads_last[tid][0], tid)] = \
                    seconds / wall * 100
    return figures, moved / wall


def send_phases(sender, since, size, started, finished, sampler=None):
    """Where the end-to-end time goes on the sender: its rate between its 5 % and 95 % lines (the
    chunk loop alone), the last chunk to FILE_END (the end pause, the digest), and FILE_END to
    "Complete" (the receiver's sync and verdict)."""
    rx = __import__("re").compile(r"^FILE SEND: (\d+)/%d \((\d+)%%\)$" % size)
    marks = {}
    with sender._cond:
        for t, line in sender.lines[since:]:
            m = rx.match(line)
            if m and int(m.group(2)) in (5, 95, 100):
                marks[int(m.group(2))] = (t, int(m.group(1)))
    end_sent = line_time(sender, r"^FILE SEND: (\d+ bytes sent, SHA-256|Complete)", since)
    figures = {}
    if 5 in marks and 95 in marks:
        (t5, b5), (t95, b95) = marks[5], marks[95]
        figures["sender rate 5..95 %% / ceiling"] = (b95 - b5) / (t95 - t5) / CEILING
    if 5 in marks and 95 in marks and sampler:
        figures.update(pacing_budget(sampler, sender.name, marks[5], marks[95]))
    if 5 in marks:
        figures["ACK to 5 %% line s"] = marks[5][0] - started
    if 100 in marks and end_sent:
        figures["last chunk to FILE_END s"] = end_sent - marks[100][0]
    if end_sent:
        figures["FILE_END to Complete s"] = finished - end_sent
    return figures


def pacing_budget(sampler, name, first, last):
    """Per chunk of the sender's chunk loop between two of its progress lines: the wall time
    beyond the pauses asked for, split into the sending thread's run time, its wait for a CPU,
    and the rest (blocked in a send or a read)."""
    def nearest(t):
        return min((s for s in sampler.samples if name in s[2]), key=lambda s: abs(s[0] - t))
    a, b = nearest(first[0]), nearest(last[0])
    chunks = (b[1] - a[1]) / h.CHUNK_SIZE if b[1] > a[1] else (last[1] - first[1]) / h.CHUNK_SIZE
    wall = b[0] - a[0]
    paused = chunks * (0.65 / 50)
    before, after = a[2][name][3], b[2][name][3]
    # The sending worker is the thread that ran most between the two samples.
    tid = max(after, key=lambda t: after[t][0] - before.get(t, (0, 0, 0))[0])
    ran = after[tid][0] - before.get(tid, (0, 0, 0))[0]
    waited = after[tid][1] - before.get(tid, (0, 0, 0))[1]
    ms = 1000 / chunks
    return {"chunk period ms (ceiling 13.0)": wall * ms,
            "beyond pauses ms per chunk": (wall - paused) * ms,
            "  sending thread ran ms per chunk": ran * ms,
            "  sending thread waited for a CPU ms per chunk": waited * ms,
            "  rest (blocked, sleep overshoot) ms per chunk": (wall - paused - ran - waited) * ms}


def cpu_targets(receiver, sender):
    return {receiver.name: (2.5, "GUI thread + listener"), "X server": None, sender.name: 2.0}


def bench_throughput(desktop, scratch, quick, on_display=True):
    size = (256 if quick else 1024) * h.MiB
    tag = "1g" if on_display else "1g-offscreen"
    # The sender speaks the base protocol alone (told by its settings to announce nothing), as
    # a peer without the extensions: the verified transfer between two copies is verify_cpu's.
    receiver, sender, sampler, idle, peaks, started, finished, same, target, source, display = \
        paced_window_transfer(desktop, scratch, size, tag, on_display,
                              sender_settings={"extensions": "false"})
    try:
        end_to_end = size / (finished - started)
        cpu, steady = cpu_figures(sampler, size, cpu_targets(receiver, sender))
        figures = {"file bytes": size, "identical (SHA-256)": same,
                   "source held in the page cache (mlock)": sampler.source_pinned,
                   "base transfer (no digest)": not receiver.find(r"FILE RECEIVE: SHA-256"),
                   "end-to-end B/s (ACK to FILE_END sent)": end_to_end,
                   "ratio to ceiling 10,082,461 B/s (target >= 0.98)": end_to_end / CEILING,
                   "ratio to target": end_to_end / CEILING / 0.98,
                   "steady B/s (receiver file growth, 2..98 %)": steady,
                   "steady ratio to ceiling": steady / CEILING}
        figures.update(send_phases(sender, 0, size, started, finished, sampler))
        figures.update(cpu)
        for name, percent in idle.items():
            figures["%s idle CPU %% before the transfer" % name] = percent
        where = "receiver on Xvfb, File Transfer tab in front" if on_display else \
            "receiver offscreen, Chat tab in front"
        report("throughput (%s, paced, window to window, base-only sender, %s)"
               % ("256 MiB quick" if quick else "1 GiB", where), figures)
    finally:
        for path in (target, source):
            if os.path.exists(path):
                os.unlink(path)
        receiver.cleanup()
        sender.cleanup()
        if display:
            display.close()


def bench_verify_cpu(desktop, scratch, quick):
    """The digest's cost: the same paced window-to-window transfer, verified (both programs
    announce sha256-verify) and base (both told by their settings to announce nothing)."""
    size = (256 if quick else 1024) * h.MiB
    runs = {}
    for kind, settings in (("base", {"extensions": "false"}), ("verified", None)):
        tag = "verify-%s" % kind
        receiver, sender, sampler, _idle, _peaks, started, finished, same, target, source, \
            display = paced_window_transfer(desktop, scratch, size, tag, True, settings)
        try:
            verified = bool(receiver.find(r"FILE RECEIVE: SHA-256 .* verdict 0"))
            cpu, _steady = cpu_figures(sampler, size, {receiver.name: None, sender.name: None})
            runs[kind] = {"receiver": cpu["%s CPU %% of one core" % receiver.name],
                          "sender": cpu["%s CPU %% of one core" % sender.name],
                          "receiver s/GiB": cpu["%s CPU s per GiB" % receiver.name],
                          "sender s/GiB": cpu["%s CPU s per GiB" % sender.name],
                          "rate": size / (finished - started), "same": same,
                          "verified": verified}
        finally:
            for path in (target, source):
                if os.path.exists(path):
                    os.unlink(path)
            receiver.cleanup()
            sender.cleanup()
            if display:
                display.close()
    figures = {"file bytes": size}
    for kind, run in runs.items():
        for key, value in run.items():
            figures["%s %s" % (kind, key)] = value
    for side in ("receiver", "sender"):
        extra = runs["verified"][side] - runs["base"][side]
        figures["%s digest CPU %% of one core (verified - base; target < 1)" % side] = extra
        figures["%s digest CPU ratio to target" % side] = extra / 1.0
    report("digest CPU (%s, paced, window to window, receiver on Xvfb)"
           % ("256 MiB quick" if quick else "1 GiB"), figures)


def bench_segmented(desktop, scratch, quick):
    """The packet listener when each chunk comes in pieces of one Ethernet segment spread over most
    of the chunk's 13 ms, as over a real link at the pacing rate, rather than whole as over
    loopback: a scripted peer sends them to an offscreen receiver."""
    chunks = 300 if quick else 1000
    program = h.Program("receiver-segmented")
    program.start()
    try:
        program.wait_started()
        peer = h.link_peer(program)
        try:
            peer.send_file_start(chunks * h.CHUNK_SIZE, "segmented.bin")
            peer.expect(h.FILE_ACK, 30)
            data = h.packet(h.FILE_CHUNK, os.urandom(h.CHUNK_SIZE))
            before = h.proc_thread_cpu(program.pid)
            started = time.monotonic()
            for _ in range(chunks):
                begun = time.monotonic()
                for at in range(0, len(data), 1448):
                    peer.sock.sendall(data[at:at + 1448])
                    due = begun + (at + 1448) / len(data) * 0.009
                    while time.monotonic() < due:
                        pass
                time.sleep(0.004)
            wall = time.monotonic() - started
            after = h.proc_thread_cpu(program.pid)
        finally:
            peer.close()
    finally:
        program.cleanup()
    figures = {"chunks": chunks, "pieces per chunk": -(-len(data) // 1448)}
    for tid, (thread, seconds) in sorted(after.items()):
        spent = seconds - before.get(tid, (thread, 0.0))[1]
        if tid == program.pid or thread == "SocketListener":
            name = "GUI thread" if tid == program.pid else "listener"
            figures["%s CPU us per chunk" % name] = spent / chunks * 1e6
            figures["%s CPU %% of one core" % name] = spent / wall * 100
    report("segmented (%d chunks, each in 1448-byte pieces over 9 ms, receiver offscreen)" % chunks,
           figures)


def rss_growth(samples, name, total, first_mark=h.GiB):
    """RSS when the first GiB has moved, and at the end of the last GiB."""
    at_first = next((s[2][name][0] for s in samples if s[1] >= first_mark and name in s[2]), None)
    at_last = [s[2][name][0] for s in samples if s[1] >= total - 1 and name in s[2]]
    at_last = at_last[0] if at_last else [s[2][name][0] for s in samples if name in s[2]][-1]
    return at_first, at_last


def bench_big_rss(desktop, scratch, quick):
    # Verified between two copies, then from a sender that speaks the base protocol alone.
    for verified in (True, False):
        big_rss_once(desktop, scratch, quick, verified)


def big_rss_once(desktop, scratch, quick, verified):
    size = (1 << 32) + 7 * h.MiB + 3 if not quick else 1536 * h.MiB
    if h.free_bytes(scratch) < 2 * size + 4 * h.GiB:
        report("big_rss", {"skipped": "not enough free disk for %d bytes" % size})
        return
    receiver, sender, sampler, idle, peaks, started, finished, same, target, source, display = \
        paced_window_transfer(desktop, scratch, size, "4g" if verified else "4g-base",
                              on_display=True,
                              sender_settings=None if verified else {"extensions": "false"})
    try:
        figures = {"file bytes": size, "identical (SHA-256)": same,
                   "source held in the page cache (mlock)": sampler.source_pinned,
                   "verified (SHA-256 both sides)": bool(
                       receiver.find(r"FILE RECEIVE: SHA-256")),
                   "end-to-end B/s": size / (finished - started),
                   "ratio to ceiling (target >= 0.98)": size / (finished - started) / CEILING,
                   "ratio to target": size / (finished - started) / CEILING / 0.98}
        for program in (receiver, sender):
            first, last = rss_growth(sampler.samples, program.name, size)
            peak_sampled = max(s[2][program.name][0] for s in sampler.samples if program.name in s[2])
            figures["%s peak RSS MiB (VmHWM)" % program.name] = mib(peaks[program.name])
            figures["%s peak RSS MiB sampled while moving" % program.name] = mib(peak_sampled)
            figures["%s RSS MiB after first GiB" % program.name] = mib(first)
            figures["%s RSS MiB after last GiB" % program.name] = mib(last)
            figures["%s RSS growth MiB (target < 10)" % program.name] = mib(last - first)
            figures["%s growth ratio to target" % program.name] = mib(last - first) / 10
        cpu, steady = cpu_figures(sampler, size, cpu_targets(receiver, sender))
        figures["steady B/s (receiver file growth, 2..98 %)"] = steady
        figures["steady ratio to ceiling"] = steady / CEILING
        figures.update(send_phases(sender, 0, size, started, finished, sampler))
        figures.update(cpu)
        report("big_rss (%s, %s, paced, window to window, receiver on Xvfb, File Transfer tab "
               "in front)" % ("1.5 GiB quick" if quick else "> 4 GiB",
                             "verified" if verified else "base-only sender"), figures)
    finally:
        for path in (target, source):
            if os.path.exists(path):
                os.unlink(path)
        receiver.cleanup()
        sender.cleanup()
        if display:
            display.close()


class Prober(threading.Thread):
    """Sends a FILE_ACK every `interval` seconds. The program answers none, but handles each on
    its GUI thread, in stream order behind every packet before it, and writes the line "FILE
    SEND: Received ACK from peer": the delay to that line is the delay any packet of the peer
    (a CHAT among them) sees before the window handles it."""

    def __init__(self, peer, interval):
        super().__init__(daemon=True)
        self.peer = peer
        self.interval = interval
        self.sent = []
        self.stop_event = threading.Event()

    def run(self):
        while not self.stop_event.wait(self.interval):
            try:
                self.sent.append(time.monotonic())
                self.peer.send(h.FILE_ACK)
            except OSError:
                return

    def stop(self):
        self.stop_event.set()
        self.join(5)

    def delays(self, program, since):
        lines = [t for t, line in program.lines[since:]
                 if line == "FILE SEND: Received ACK from peer"]
        return [(got - sent) for sent, got in zip(self.sent, lines)]


def summary(prefix, delays_s):
    if not delays_s:
        return {prefix + " samples": 0}
    ms = sorted(d * 1000 for d in delays_s)
    return {prefix + " samples": len(ms), prefix + " median ms": statistics.median(ms),
            prefix + " p99 ms": ms[min(len(ms) - 1, int(len(ms) * 0.99))], prefix + " max ms": ms[-1]}


def type_chats(window, peer, count, gap, tag):
    """Types messages into the chat line and presses Return; the delay is from the Return key
    event to the CHAT's arrival at the scripted peer."""
    import quillmoor_desktop as d
    edit = window.find("text", description="Type message...")
    window.show_tab("Chat", edit)
    delays = []
    for i in range(count):
        message = "%s-%d" % (tag, i)
        window.type_into(edit, message)
        pressed = time.monotonic()
        window.desktop.key(d.KEY_RETURN)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = [t for t, ptype, payload in list(peer.packets.queue)
                     if ptype == h.CHAT and payload == message.encode()]
            if found:
                delays.append(found[0] - pressed)
                break
            time.sleep(0.002)
        time.sleep(gap)
    return delays


def paced_send(peer, path, name, stop_after=None):
    """Streams a file as the program's own worker does: 0.01 s after each chunk, 0.15 s more
    after every 50th."""
    def pace(count, _sent):
        time.sleep(0.01)
        if count % 50 == 0:
            time.sleep(0.15)
    return peer.send_file(path, name, on_chunk=pace)


def bench_chat(desktop, scratch, quick):
    size = (64 if quick else 160) * h.MiB
    h.wait_port_free()
    program = h.Program("chat", desktop=desktop)
    program.start()
    program.wait_started()
    try:
        window = desktop.window(program)
        peer = h.link_peer(program)
        source = h.make_random_file(os.path.join(scratch, "chat-src.bin"), size, seed=11)
        figures = {}

        # The program receives, paced like a real sender.
        since = program.mark()
        sender = threading.Thread(target=paced_send, args=(peer, source, "chat-rx.bin"), daemon=True)
        sender.start()
        time.sleep(1)
        prober = Prober(peer, 0.02)
        prober.start()
        typed = type_chats(window, peer, 15, 0.5, "rx")
        prober.stop()
        sender.join(size / CEILING * 2 + 60)
        h.barrier(program, peer)
        figures.update(summary("receiving: peer->window packet delay", prober.delays(program, since)))
        figures.update(summary("receiving: typed chat Return->peer", typed))

        # A packet right behind a chunk, as a FILE_ACK or FILE_END comes: the probe goes out on
        # the chunk's heels, before the pause, after every 5th chunk.
        since = program.mark()
        behind = []

        def probe_behind(count, sent):
            if count % 5 == 0:
                behind.append(time.monotonic())
                peer.send(h.FILE_ACK)
            time.sleep(0.01)
        behind_source = h.make_random_file(os.path.join(scratch, "chat-src2.bin"), 32 * h.MiB,
                                           seed=12)
        peer.send_file(behind_source, "chat-rx2.bin", on_chunk=probe_behind)
        h.barrier(program, peer)
        lines = [t for t, line in program.lines[since:] if line == "FILE SEND: Received ACK from peer"]
        figures.update(summary("receiving: packet right behind a chunk->window",
                               [got - sent for sent, got in zip(behind, lines)]))

        # The program sends through its window to the scripted peer.
        window.choose_file(source)
        button = window.button("🚀 Send File")
        window.wait_enabled(button, True, 10)
        since_send = program.mark()
        window.click(button)
        program.wait_line(r"^FILE SEND: Acknowledgment received", 30, since_send)
        since = program.mark()
        prober = Prober(peer, 0.02)
        prober.start()
        typed = type_chats(window, peer, 15, 0.5, "tx")
        prober.stop()
        program.wait_line(r"^FILE SEND: Complete", size / CEILING * 2 + 60, since_send)
        received = peer.wait_received(30)
        figures["sending: file arrived whole at the peer"] = received[2] == size and \
            received[3] == h.sha256_of(source)
        figures.update(summary("sending: peer->window packet delay", prober.delays(program, since)))
        figures.update(summary("sending: typed chat Return->peer", typed))
        report("chat delay during a transfer (%d MiB)" % mib(size), figures)
        peer.close()
    finally:
        program.cleanup()


def wait_chat(peer, message, timeout=10):
    """When the scripted peer's reader took the CHAT `message`, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [t for t, ptype, payload in list(peer.packets.queue)
                 if ptype == h.CHAT and payload == message.encode()]
        if found:
            return found[0]
        time.sleep(0.002)
    return None


class SocketQueues(threading.Thread):
    """Samples with ss the bytes that wait in the two socket buffers of the link on port 8000:
    the program's receive queue and the peer's send queue."""

    def __init__(self, interval=0.2):
        super().__init__(daemon=True)
        self.interval = interval
        self.samples = []  # (receive queue, send queue)
        self.stop_event = threading.Event()

    def run(self):
        import subprocess
        while not self.stop_event.wait(self.interval):
            out = subprocess.run(["ss", "-tnH", "state", "established"], capture_output=True,
                                 text=True).stdout
            received = sent = None
            for line in out.splitlines():
                fields = line.split()
                if len(fields) < 4:
                    continue
                if fields[2].endswith(":%d" % h.SERVER_PORT):
                    received = int(fields[0])
                elif fields[3].endswith(":%d" % h.SERVER_PORT):
                    sent = int(fields[1])
            if received is not None and sent is not None:
                self.samples.append((received, sent))

    def stop(self):
        self.stop_event.set()
        self.join(5)


TYPED_CHATS = 30


class UnpacedTyping(threading.Thread):
    """Types chats into a window with no accessibility bridge while it receives: each one in the
    Chat tab (the only place a chat can be typed), then the File Transfer tab goes back in front
    until the next one. The delay is from the Return key to the CHAT's arrival at the peer."""

    def __init__(self, keys, offsets, peer, tag, gap=0.25, count=None):
        super().__init__(daemon=True)
        self.keys, self.offsets, self.peer, self.tag, self.gap = keys, offsets, peer, tag, gap
        self.count = count
        self.delays, self.lost, self.pressed = [], 0, []
        self.stop_event = threading.Event()

    def run(self):
        i = 0
        while not self.stop_event.is_set() and (self.count is None or i < self.count):
            message = "%s-%d" % (self.tag, i)
            i += 1
            self.keys.click(self.offsets["Chat"])
            self.keys.click(self.offsets["chat line"])
            self.keys.type(message)
            # The typed keys are handled before the Return key unless the window is stalled.
            time.sleep(0.15)
            pressed = self.keys.press_return()
            got = wait_chat(self.peer, message)
            if got is None:
                self.lost += 1
            else:
                self.delays.append(got - pressed)
                self.pressed.append(pressed)
            self.keys.click(self.offsets["File Transfer"])
            self.stop_event.wait(self.gap)

    def stop(self):
        self.stop_event.set()
        self.join(30)


def bench_unpaced_rss(desktop, scratch, quick):
    size = (1 << 32) + 7 * h.MiB + 3 if not quick else 1536 * h.MiB
    if h.free_bytes(scratch) < 2 * size + 4 * h.GiB:
        report("unpaced_rss", {"skipped": "not enough free disk"})
        return
    source, source_digest = cached_source(scratch, "unpaced-src.bin", size, seed=5)
    display = OwnDisplay()
    program = start_receiver_on_display(desktop, display, "unpaced")
    target = os.path.join(program.download_dir, "unpaced.bin")
    keys = None
    try:
        peer = h.link_peer(program)
        keys = DisplayInput(program, display)
        # The same typing before the file, to show what the measurement itself adds.
        idle = UnpacedTyping(keys, window_offsets(desktop), peer, "idle", count=8)
        idle.run()
        typing = UnpacedTyping(keys, window_offsets(desktop), peer, "unpaced")
        sampler = Sampler([program], target, interval=0.1)
        queues = SocketQueues()
        sent_at = []
        sampler.start()
        queues.start()
        since = program.mark()
        prober_sent = []

        def on_chunk(count, sent):
            if count == 64 and typing.ident is None:
                typing.start()
            if count % 256 == 0:
                sent_at.append((time.monotonic(), sent))
                prober_sent.append(time.monotonic())
                peer.send(h.FILE_ACK)
        # The peer's reader and its sender share the interpreter: its lock changes hands often
        # so that a CHAT is timestamped when it arrives.
        switch = sys.getswitchinterval()
        sys.setswitchinterval(0.0005)
        try:
            t0 = time.monotonic()
            peer.send_file(source, "unpaced.bin", on_chunk=on_chunk)
            t_sent = time.monotonic()
            queues.stop()
            h.barrier(program, peer, timeout=900)
            t_done = time.monotonic()
            sampler.stop()
            # The same file again, until enough chats were typed under the flood for their
            # maximum to mean something; rate and RSS are the first file's.
            files = 1
            while len(typing.delays) + typing.lost < TYPED_CHATS and files < 10:
                again = "unpaced-%d.bin" % files
                files += 1
                peer.send_file(source, again, on_chunk=on_chunk)
                h.barrier(program, peer, timeout=900)
                os.unlink(os.path.join(program.download_dir, again))
            typing.stop()
        finally:
            sys.setswitchinterval(switch)
        lines = [t for t, line in program.lines[since:] if line == "FILE SEND: Received ACK from peer"]
        delays = [b - a for a, b in zip(prober_sent, lines)]
        name = program.name
        samples = [s for s in sampler.samples if name in s[2]]
        rss = [(s[1], s[2][name][0]) for s in samples]
        first, last = rss_growth(samples, name, size)
        moving = [s for s in samples if 0.02 * size <= s[1] <= 0.98 * size]
        cpu = {}
        if len(moving) >= 2:
            moved_gib = (moving[-1][1] - moving[0][1]) / h.GiB
            cpu["CPU s per GiB received"] = (moving[-1][2][name][1] - moving[0][2][name][1]) / moved_gib
            for tid, (thread, seconds) in sorted(moving[-1][2][name][2].items()):
                spent = seconds - moving[0][2][name][2].get(tid, (thread, 0.0))[1]
                if spent > 0.01:
                    cpu["thread %s CPU s per GiB" % thread] = spent / moved_gib
        # The backlog: bytes sent by the peer but not yet written by the window, at each sample.
        backlog = []
        for t, written, per in samples:
            sent = max([b for (ts, b) in sent_at if ts <= t] or [0])
            backlog.append(max(0, sent - written))
        figures = {"file bytes": size, "identical (SHA-256)": h.sha256_of(target) == source_digest,
                   "peer send time s": t_sent - t0, "window done time s": t_done - t0,
                   "receive B/s": size / (t_done - t0),
                   "peak RSS MiB (VmHWM)": mib(h.proc_hwm_bytes(program.pid)),
                   "peak RSS MiB sampled": mib(max(r for _, r in rss)),
                   "RSS MiB after first GiB": mib(first), "RSS MiB at end": mib(last),
                   "RSS growth MiB first GiB -> end": mib(last - first),
                   "largest backlog sent-but-unwritten MiB": mib(max(backlog or [0]))}
        figures.update(cpu)
        if queues.samples:
            figures["socket queues MiB, median: program's receive, peer's send"] = "%.2f, %.2f" % (
                mib(statistics.median(r for r, _ in queues.samples)),
                mib(statistics.median(q for _, q in queues.samples)))
            figures["socket queues MiB, max of their sum"] = mib(max(r + q for r, q in queues.samples))
        figures.update(summary("peer->window packet delay (stream order)", delays))
        figures["files sent (the first for rate and RSS), typing through all"] = files
        figures.update(summary("typed chat Return->peer, idle before the file", idle.delays))
        figures.update(summary("typed chat Return->peer", typing.delays))
        figures["typed chats lost (no CHAT within 10 s)"] = typing.lost
        # Where the slow ones fell: against the program's lines around them.
        for pressed, delay in zip(typing.pressed, typing.delays):
            if delay > 0.010:
                near = [line for t, line in program.lines[since:]
                        if pressed - 0.3 <= t <= pressed + delay and "ACK from peer" not in line]
                figures["slow typed chat at %.2f s: ms, lines near" % (pressed - t0)] = \
                    "%.1f %s" % (delay * 1000, near[-4:])
        if typing.delays:
            figures["typed chat max ratio to target (< 10 ms)"] = max(typing.delays) * 1000 / 10
        # The RSS curve, a few points along the file.
        for fraction in (0.1, 0.25, 0.5, 0.75, 0.95):
            point = next((r for b, r in rss if b >= fraction * size), None)
            if point:
                figures["RSS MiB at %d %% of the file" % (fraction * 100)] = mib(point)
        report("unpaced_rss (%s from a scripted peer, unpaced, File Transfer tab in front)"
               % ("1.5 GiB" if quick else "> 4 GiB"), figures)
        peer.close()
    finally:
        if keys:
            keys.close()
        for path in (target, source):
            if os.path.exists(path):
                os.unlink(path)
        program.cleanup()
        display.close()


def bench_small_files(desktop, scratch, quick):
    """200 files of 10 KB sent one after another, window to window: the sender's window sends
    its selected file again as soon as "🚀 Send File" is enabled once more."""
    count, size = (50 if quick else 200), 10 * 1000
    display = OwnDisplay()
    source, _ = cached_source(scratch, "small.bin", size, seed=7)
    receiver = start_receiver_on_display(desktop, display, "small")
    try:
        sender, window = start_sender(desktop, receiver, "small")
        try:
            window.choose_file(source)
            button = window.button("🚀 Send File")
            spans, acks = [], []
            first = time.monotonic()
            for i in range(count):
                window.wait_enabled(button, True, 30)
                since = sender.mark()
                window.click(button)
                sender.wait_line(r"^FILE SEND: Complete - (%d bytes sent|receiver's SHA-256 matches)$" % size, 30, since)
                begun = line_time(sender, r"^Starting transfer ", since)
                acked = line_time(sender, r"^FILE SEND: Acknowledgment received", since)
                ended = line_time(sender, r"^FILE SEND: Complete", since)
                spans.append(ended - begun)
                acks.append(acked - begun)
            wall = time.monotonic() - first
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                got = len([n for n in receiver.downloads() if n.startswith("small")])
                if got >= count:
                    break
                time.sleep(0.1)
            # What the program's pauses allow: one chunk's 10 ms, the 200 ms before FILE_END and
            # the FILE_START -> FILE_ACK round trip, as measured, per file.
            allowed = 1 / (0.010 + 0.200 + statistics.median(acks))
            rate = count / sum(spans)
            report("small files (%d x 10 KB, window to window, one after another)" % count, {
                "files at the receiver": got,
                "median FILE_START -> FILE_ACK ms": statistics.median(acks) * 1000,
                "files/s in the program (Starting transfer -> Complete)": rate,
                "files/s allowed by the pauses and the ACK round trip": allowed,
                "ratio to what is allowed (target >= 0.95)": rate / allowed,
                "ratio to target": rate / allowed / 0.95,
                "files/s wall clock, harness clicks included": count / wall})
        finally:
            sender.cleanup()
    finally:
        receiver.cleanup()
        display.close()


def bench_row_memory(desktop, scratch, quick):
    """RSS of a receiving window (own Xvfb, File Transfer tab in front) after 1,000 transfers of
    one small chunk each from a scripted peer, less its RSS before them, per transfer row."""
    count = 200 if quick else 1000
    display = OwnDisplay()
    receiver = start_receiver_on_display(desktop, display, "rows")
    try:
        peer = h.link_peer(receiver)
        source = h.make_random_file(os.path.join(scratch, "row.bin"), 1000, seed=3)
        # A first transfer, so that what is made once (the table's first row, fonts) is not counted.
        peer.send_file(source, "row.bin")
        h.barrier(receiver, peer)
        time.sleep(1)
        before = h.proc_rss_bytes(receiver.pid)
        for i in range(count):
            peer.send_file(source, "row.bin")
            if i % 50 == 49:
                h.barrier(receiver, peer)
        h.barrier(receiver, peer)
        time.sleep(1)
        after = h.proc_rss_bytes(receiver.pid)
        per_row = (after - before) / count / 1024
        report("memory per transfer row (%d received transfers, File Transfer tab in front)" % count, {
            "RSS MiB before": mib(before), "RSS MiB after": mib(after),
            "KiB per row (target < 10)": per_row, "ratio to target": per_row / 10})
        peer.close()
    finally:
        receiver.cleanup()
        display.close()


def bench_tiny_files(desktop, scratch, quick, baseline=None):
    """1,000 files of 100 bytes from a scripted peer to a receiver on its own Xvfb, File Transfer
    tab in front, each a row that paints as it comes and ends: the receiver's CPU per file. With
    `baseline`, that binary and this one take turns (baseline first), two runs each, so that a
    machine loaded by others weighs on both alike."""
    count = 200 if quick else 1000
    binaries = [("this", h.find_program())]
    if baseline:
        binaries = [("baseline", os.path.abspath(baseline))] + binaries
    source = h.make_random_file(os.path.join(scratch, "tiny.bin"), 100, seed=11)
    figures = {}
    for turn in range(2 if baseline else 1):
        for label, binary in binaries:
            display = OwnDisplay()
            os.environ["QUILLMOOR_BINARY"] = binary
            receiver = start_receiver_on_display(desktop, display, "tiny")
            try:
                peer = h.link_peer(receiver)
                # What is made once (the first row, fonts, glyphs) is not counted.
                for _ in range(5):
                    peer.send_file(source, "tiny.bin")
                h.barrier(receiver, peer)
                time.sleep(1)
                before = h.proc_thread_cpu(receiver.pid)
                x_before = display.cpu_seconds()
                first = time.monotonic()
                for i in range(count):
                    peer.send_file(source, "tiny.bin")
                    if i % 50 == 49:
                        h.barrier(receiver, peer)
                h.barrier(receiver, peer)
                # The last rows' paints.
                time.sleep(0.5)
                wall = time.monotonic() - first
                after = h.proc_thread_cpu(receiver.pid)
                x_cpu = display.cpu_seconds() - x_before
                total = sum(cpu for tid, (_, cpu) in after.items()) - \
                    sum(cpu for tid, (_, cpu) in before.items() if tid in after)
                gui = after[receiver.pid][1] - before[receiver.pid][1]
                key = "%s run %d" % (label, turn + 1)
                figures[key + ": ms of CPU per file, all threads"] = total / count * 1000
                figures[key + ": ms per file, GUI thread"] = gui / count * 1000
                figures[key + ": ms per file, its X server"] = x_cpu / count * 1000
                figures[key + ": files/s"] = count / wall
                peer.close()
            finally:
                receiver.cleanup()
                display.close()
    figures["binaries"] = ", ".join("%s %s" % pair for pair in binaries)
    report("tiny files (%d x 100 bytes from a scripted peer, File Transfer tab in front)" % count,
           figures)


def bench_resume_setup(desktop, scratch, quick):
    """The resume set-up for a 4 GiB prefix (1 GiB with --quick): hashing the prefix from a cold
    cache, as both sides do at once before a resume, against a plain read of it (sha256_bench,
    built beside the program)."""
    import subprocess
    tool = os.path.join(os.path.dirname(os.path.dirname(h.find_program())), "bench",
                        "sha256_bench")
    if not os.access(tool, os.X_OK):
        report("resume_setup", {"skipped": "build it first: ninja sha256_bench"})
        return
    prefix_mib = 1024 if quick else 4096
    out = subprocess.run([tool, "--mib", "256", "--prefix-mib", str(prefix_mib), "--dir", scratch],
                         capture_output=True, text=True, timeout=1800).stdout
    print(out, flush=True)
    figures = {"prefix MiB": prefix_mib}
    for key, pattern in (("plain read s", r"plain read\s+([\d.]+) s"),
                         ("prefix hash s", r"prefix hash\s+([\d.]+) s"),
                         ("set-up / read time (target close to 1)", r"set-up / read time\s+([\d.]+)"),
                         ("set-up / max(read, hash alone)", r"max\(read, hash alone\)\s+([\d.]+)")):
        import re
        found = re.search(pattern, out)
        figures[key] = float(found.group(1)) if found else "not found"
    report("resume_setup (%d MiB prefix, cold cache)" % prefix_mib, figures)
    back = {"file MiB": prefix_mib}
    for key, pattern in (("from the disk s", r"from the disk\s+([\d.]+) s"),
                         ("warm cache s", r"warm cache\s+([\d.]+) s"),
                         ("1 TB from the disk, min", r"1 TB from the disk, estimated ([\d.]+) min")):
        import re
        found = re.search(pattern, out)
        back[key] = float(found.group(1)) if found else "not found"
    report("read_back (verify_written_file)", back)


def bench_resume_wire(desktop, scratch, quick):
    """Bytes on the wire for a resumed transfer: a file sent window to window through a counting
    relay, cut at half, then sent again."""
    size = (64 if quick else 256) * h.MiB + 4321
    source, digest = cached_source(scratch, "resume.bin", size, seed=11)
    h.wait_port_free()
    receiver = h.Program("receiver-resume")
    sender = h.Program("sender-resume", desktop=desktop)
    relay = None
    try:
        receiver.start()
        receiver.wait_started()
        sender.start()
        sender.wait_started(expect_listening=False)
        window = desktop.window(sender)
        relay = h.Relay(8001, cut_after_chunk_bytes=size // 2)

        def link():
            since = sender.mark()
            window.connect_to("127.0.0.1", 8001)
            window.wait_status("Status: 🟢 Connected to 127.0.0.1:8001", 30)
            sender.wait_line(r"^Peer speaks: .*\bresume\b", 15, since)

        def send():
            window.choose_file(source)
            button = window.button("🚀 Send File")
            window.wait_enabled(button, True, 15)
            window.click(button)

        link()
        since = receiver.mark()
        send()
        relay.cut_done.wait(120 + size / CEILING * 2)
        first = {"total": relay.up.total, "file": relay.up.chunk_bytes()}
        receiver.wait_line(r"^RESUME: Checkpoint of", 30, since)
        link()
        relay.reset_counts()
        since, since_s = receiver.mark(), sender.mark()
        started = time.monotonic()
        send()
        line = receiver.wait_line(r"^RESUME: Resuming .* at \d+ bytes$", 120, since)
        offset = int(line.rsplit(" at ", 1)[1].split()[0])
        sender.wait_line(r"^FILE SEND: Complete", 120 + size / CEILING * 2, since_s)
        setup = line_time(sender, r"^FILE SEND: Prefix matches", since_s) - \
            line_time(sender, r"^FILE SEND: Receiver offers to resume", since_s)
        target = os.path.join(receiver.download_dir, "resume.bin")
        missing = size - offset
        report("resume_wire (%d MiB file, cut at half, sent again)" % (size >> 20), {
            "file bytes": size, "bytes up before the cut": first["total"],
            "offset resumed at": offset, "missing bytes": missing,
            "bytes up on the second send (all packets)": relay.up.total,
            "file bytes up on the second send": relay.up.chunk_bytes(),
            "bytes down on the second send": relay.down.total,
            "second send / missing bytes (target 1 + framing)": relay.up.total / missing,
            "sender's prefix check s": setup,
            "second send wall s": time.monotonic() - started,
            "identical (SHA-256)": h.sha256_of(target) == digest,
            "files at the receiver": receiver.downloads()})
    finally:
        if relay:
            relay.close()
        sender.cleanup()
        receiver.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*", default=[
        "throughput", "throughput_offscreen", "row_memory", "small_files", "tiny_files", "chat",
        "unpaced_rss", "big_rss", "segmented", "verify_cpu", "resume_setup", "resume_wire"])
    parser.add_argument("--binary")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--baseline", help="a second binary that tiny_files measures in turn")
    args = parser.parse_args()
    if args.binary:
        os.environ["QUILLMOOR_BINARY"] = os.path.abspath(args.binary)
    h.isolate_network()
    info = machine()
    info["binary"] = h.find_program()
    report("machine", info)
    scratch = h.temp_dir("quillmoor-bench-")
    desktop = None
    try:
        if args.names:
            import quillmoor_desktop
            desktop = quillmoor_desktop.Desktop.get()
        for name in args.names:
            started = time.monotonic()
            if name == "throughput":
                bench_throughput(desktop, scratch, args.quick)
            elif name == "throughput_offscreen":
                bench_throughput(desktop, scratch, args.quick, on_display=False)
            elif name == "row_memory":
                bench_row_memory(desktop, scratch, args.quick)
            elif name == "small_files":
                bench_small_files(desktop, scratch, args.quick)
            elif name == "tiny_files":
                bench_tiny_files(desktop, scratch, args.quick, args.baseline)
            elif name == "segmented":
                bench_segmented(desktop, scratch, args.quick)
            elif name == "big_rss":
                bench_big_rss(desktop, scratch, args.quick)
            elif name == "chat":
                bench_chat(desktop, scratch, args.quick)
            elif name == "verify_cpu":
                bench_verify_cpu(desktop, scratch, args.quick)
            elif name == "unpaced_rss":
                bench_unpaced_rss(desktop, scratch, args.quick)
            elif name == "resume_setup":
                bench_resume_setup(desktop, scratch, args.quick)
            elif name == "resume_wire":
                bench_resume_wire(desktop, scratch, args.quick)
            else:
                parser.error("unknown benchmark %s" % name)
            print("  (%s took %.0f s)" % (name, time.monotonic() - started), flush=True)
            h.kill_all(everything=False)
    finally:
        h.kill_all()
        shutil.rmtree(scratch, ignore_errors=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(RESULTS, f, indent=2, default=str)


if __name__ == "__main__":
    main()
