#!/usr/bin/env python3
"""A resumed transfer between two network namespaces: receiver A and sender B, each a real
program process in a namespace of its own, joined by a veth pair. B sends a file through its
window; at about half the link is cut (B killed, or the veth link taken down and brought back);
B sends the same file again and only the rest should cross. Bytes on the wire are the veth
counters. Needs root.

    bench/resume_netns.py [--binary PATH] [--size MIB] [--cut kill,drop] [--json FILE]

--size is the file size in MiB (default 4096). --cut picks the ways to cut (default both).
Prints its figures like bench/run_benchmarks.py; exits 77 when it cannot run here.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run_benchmarks as rb  # noqa: E402  (puts tests/e2e on the path)
import quillmoor_harness as h  # noqa: E402

ADDRESS_A, ADDRESS_B = "10.77.0.1", "10.77.0.2"
IF_A, IF_B = "qm-veth-a", "qm-veth-b"
CEILING = h.PACED_CEILING


def ip(*args, check=True):
    done = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), done.stderr.strip()))
    return done.stdout


class Namespaces:
    """Two named network namespaces joined by a veth pair, each with loopback up; removed (with
    the pair) by close()."""

    def __init__(self):
        tag = os.getpid()
        self.a, self.b = "qm-bench-a-%d" % tag, "qm-bench-b-%d" % tag
        self.made = []
        for ns in (self.a, self.b):
            ip("netns", "add", ns)
            self.made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("link", "add", IF_A, "netns", self.a, "type", "veth", "peer", "name", IF_B,
           "netns", self.b)
        for ns, dev, address in ((self.a, IF_A, ADDRESS_A), (self.b, IF_B, ADDRESS_B)):
            ip("-n", ns, "addr", "add", address + "/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
        h.log("namespaces %s (%s) and %s (%s) joined by %s/%s" % (self.a, ADDRESS_A, self.b,
                                                                   ADDRESS_B, IF_A, IF_B))

    def wrapper(self, ns, binary, folder):
        """A launcher that runs the program inside `ns`; exec keeps the pid, so the harness's
        /proc figures and kills reach the program itself."""
        path = os.path.join(folder, "quillmoor-in-%s" % ns)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec nsenter --net=/run/netns/%s -- %s \"$@\"\n" % (ns, binary))
        os.chmod(path, 0o755)
        return path

    def counters(self):
        """Bytes through A's end of the pair: rx is what came from B, tx what went to B."""
        out = subprocess.run(["ip", "netns", "exec", self.a, "cat",
                              "/sys/class/net/%s/statistics/rx_bytes" % IF_A,
                              "/sys/class/net/%s/statistics/tx_bytes" % IF_A],
                             capture_output=True, text=True, timeout=30, check=True).stdout.split()
        return int(out[0]), int(out[1])

    def link_b(self, up):
        ip("-n", self.b, "link", "set", IF_B, "up" if up else "down")

    def close(self):
        for ns in self.made:
            ip("netns", "del", ns, check=False)
        self.made = []


def sha256sum(path):
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, timeout=1800,
                         check=True).stdout
    return out.split()[0]


class Bench:
    def __init__(self, desktop, nets, scratch, binary):
        self.desktop = desktop
        self.nets = nets
        self.a = h.Program("A", nickname="Alice", desktop=desktop,
                           binary=nets.wrapper(nets.a, binary, scratch))
        self.b = h.Program("B", nickname="Bob", desktop=desktop,
                           binary=nets.wrapper(nets.b, binary, scratch))
        self.a.start()
        self.a.wait_started()
        # Port 8000 in B's namespace is B's alone: it listens too.
        self.b.start()
        self.b.wait_started()
        self.window_a = desktop.window(self.a, x=0)
        self.window_b = desktop.window(self.b, x=1700)
        self.link()

    def close(self):
        self.b.cleanup()
        self.a.cleanup()

    def link(self):
        since_a, since_b = self.a.mark(), self.b.mark()
        self.window_b.connect_to(ADDRESS_A, h.SERVER_PORT)
        self.window_b.wait_status("Status: 🟢 Connected to %s:%d" % (ADDRESS_A, h.SERVER_PORT), 30)
        self.a.wait_line(r"New connection from %s:\d+" % re.escape(ADDRESS_B), 15, since_a)
        self.b.wait_line(r"^Peer speaks: .*\bresume\b", 15, since_b)

    def send(self, path):
        self.window_b.choose_file(path)
        button = self.window_b.button("🚀 Send File")
        self.window_b.wait_enabled(button, True, 15)
        self.window_b.click(button)
        return time.monotonic()

    def restart_b(self):
        h.restart(self.b)
        self.window_b = self.desktop.window(self.b, x=1700)

    def last_status(self, window):
        rows = window.rows()
        return rows[-1][3] if rows else None


def link_lost_checkpoint(program, timeout, since):
    """The receiver's checkpoint line written when it gave up the link (not one of those it
    writes every 64 MiB), and when it gave the link up."""
    lost = program.wait_line(r"^⚠️ Connection lost handler called", timeout, since)
    at = since + program.output(since).index(lost)
    line = program.wait_line(r"^RESUME: Checkpoint of .* at \d+ bytes$", 30, at + 1)
    return line, rb.line_time(program, r"^⚠️ Connection lost handler called", since)


def run_cut(bench, nets, source, digest, size, cut):
    figures = {"file bytes": size, "source sha256sum": digest}
    name = os.path.basename(source)
    target = os.path.join(bench.a.download_dir, name)
    # --- First run, cut at about half.
    rx0, tx0 = nets.counters()
    t0 = bench.send(source)
    deadline = time.monotonic() + 120 + size / 2 / CEILING * 2
    while not os.path.exists(target) or os.path.getsize(target) < size // 2:
        if time.monotonic() > deadline:
            raise AssertionError("half of the file never reached A; A has %s" %
                                 bench.a.downloads())
        time.sleep(0.05)
    t_cut = time.monotonic()
    figures["A's file at the cut"] = os.path.getsize(target)
    since_a = bench.a.mark()
    if cut == "kill":
        bench.b.stop()  # SIGKILL, as a crash
        line, t_a = link_lost_checkpoint(bench.a, 60, since_a)
        figures["A noticed the cut after s"] = t_a - t_cut
        rx1, tx1 = nets.counters()
        bench.restart_b()
    else:
        nets.link_b(False)
        # A reads nothing more; its keepalive (30 s idle, 9 probes 10 s apart) ends the link.
        line, t_a = link_lost_checkpoint(bench.a, 400, since_a)
        figures["A noticed the lost link after s"] = t_a - t_cut
        nets.link_b(True)
        t_up = time.monotonic()
        figures["link down for s"] = t_up - t_cut
        # B's next retransmission reaches A, which answers with a reset.
        bench.window_b.wait_rows(lambda rows: rows[-1][3].startswith("❌"), 1200,
                                 "B's cut send failed")
        figures["B noticed after the link came back, s"] = time.monotonic() - t_up
        figures["B's first row"] = bench.last_status(bench.window_b)
        rx1, tx1 = nets.counters()
    offset_checkpoint = int(re.search(r"at (\d+) bytes$", line).group(1))
    figures["A's checkpoint at bytes"] = offset_checkpoint
    # A's row of the cut receive keeps its last "Receiving..." text, as for any lost link.
    figures["A's first row"] = bench.last_status(bench.window_a)
    figures["run 1: time click -> cut s"] = t_cut - t0
    figures["run 1: bytes B->A on the veth"] = rx1 - rx0
    figures["run 1: bytes A->B on the veth"] = tx1 - tx0
    figures["files at A after the cut"] = bench.a.downloads()
    bench.link()

    # --- Second run: the same file again.
    rows_a, rows_b = len(bench.window_a.rows()), len(bench.window_b.rows())
    since_a, since_b = bench.a.mark(), bench.b.mark()
    rx2, tx2 = nets.counters()
    t1 = bench.send(source)
    # The rows' texts as the user sees them, until both rows move bytes again. "Resuming at ..."
    # stands only until the first chunk, so a poll may miss it; the lines below time it.
    seen = {}
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        now = time.monotonic()
        for side, window, before in (("A", bench.window_a, rows_a), ("B", bench.window_b, rows_b)):
            rows = window.rows()
            text = rows[-1][3] if len(rows) > before else ""
            if text.startswith("Verifying"):
                seen.setdefault(side + " Verifying", (now, text))
            if text.startswith("Resuming at"):
                seen.setdefault(side + " Resuming", (now, text))
            if text.startswith(("Sending", "Receiving", "✅", "❌")):
                seen.setdefault(side + " moving", (now, text))
        if all(side + " moving" in seen for side in "AB"):
            break
        time.sleep(0.05)
    for key, (t, text) in sorted(seen.items()):
        figures["row %s first seen s after click" % key] = "%.2f (%r)" % (t - t1, text)
    for side in "AB":
        if side + " Verifying" in seen and side + " Resuming" in seen:
            figures["%s row: Verifying -> Resuming at s" % side] = \
                seen[side + " Resuming"][0] - seen[side + " Verifying"][0]
    offer = bench.a.wait_line(r"^RESUME: Resuming .* at \d+ bytes$", 120, since_a)
    offset = int(re.search(r"at (\d+) bytes$", offer).group(1))
    missing = size - offset
    a_offer = rb.line_time(bench.a, r"offering to resume$", since_a)
    a_resume = rb.line_time(bench.a, r"^RESUME: Resuming ", since_a)
    b_offer = rb.line_time(bench.b, r"^FILE SEND: Receiver offers to resume", since_b)
    b_match = rb.line_time(bench.b, r"^FILE SEND: Prefix matches", since_b)
    timeout = 120 + missing / CEILING * 2
    for window, before in ((bench.window_b, rows_b), (bench.window_a, rows_a)):
        window.wait_rows(lambda rows: len(rows) > before and rows[-1][3].startswith(("✅", "❌")),
                         timeout, "the last row ended")
    t2 = time.monotonic()
    time.sleep(1)  # the last ACKs and the chat lines
    rx3, tx3 = nets.counters()
    rows_end = (bench.last_status(bench.window_a), bench.last_status(bench.window_b))
    received = sha256sum(target)
    shown = {}
    for side, window in (("A", bench.window_a), ("B", bench.window_b)):
        found = re.findall(r"--- SHA-256 ([0-9a-f]{64}) ---", window.chat_text())
        shown[side] = found[-1] if found else None
    figures.update({
        "offset resumed at": offset, "missing bytes": missing,
        "resumed at A's checkpoint": offset == offset_checkpoint,
        "A set-up: offer -> Resuming s (re-read of the prefix)": a_resume - a_offer,
        "B set-up: offer -> prefix matches s": b_match - b_offer,
        "set-up prefix rate MB/s (A; SHA-256 alone ~1400)": offset / (a_resume - a_offer) / 1e6,
        "set-up prefix rate MB/s (B)": offset / (b_match - b_offer) / 1e6,
        "run 2: bytes B->A on the veth": rx3 - rx2,
        "run 2: bytes A->B on the veth": tx3 - tx2,
        "run 2 B->A / missing bytes (target 1 + TCP/IP headers)": (rx3 - rx2) / missing,
        "run 2 B->A less the missing bytes": rx3 - rx2 - missing,
        "run 2 B->A / whole file": (rx3 - rx2) / size,
        "run 1 + run 2 B->A / whole file": (rx1 - rx0 + rx3 - rx2) / size,
        "run 2: time click -> both rows ended s": t2 - t1,
        "run 2: rate of the missing bytes B/s": missing / (t2 - t1),
        "A's last row": rows_end[0], "B's last row": rows_end[1],
        "SHA-256 in A's chat": shown["A"], "SHA-256 in B's chat": shown["B"],
        "received file sha256sum": received,
        "files at A": bench.a.downloads(),
    })
    ok = (rows_end == ("✅ Complete", "✅ Complete") and shown["A"] == shown["B"] == digest
          and received == digest and bench.a.downloads() == [name])
    figures["both rows ✅ Complete, every SHA-256 equal, one file"] = ok
    rb.report("resume across network namespaces (%s, %d MiB, cut by %s)"
              % ("B killed" if cut == "kill" else "veth link down, then up", size >> 20,
                 "SIGKILL of the sender" if cut == "kill" else "ip link set down"), figures)
    os.unlink(target)
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--size", type=int, default=4096, help="file size in MiB")
    parser.add_argument("--cut", default="kill,drop")
    parser.add_argument("--json")
    args = parser.parse_args()
    cuts = [c for c in args.cut.split(",") if c]
    if any(c not in ("kill", "drop") for c in cuts):
        parser.error("--cut takes kill and/or drop")
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("nsenter"):
        print("SKIPPED: needs root, ip and nsenter (iproute2, util-linux)", flush=True)
        sys.exit(h.SKIP_EXIT)
    if args.binary:
        os.environ["QUILLMOOR_BINARY"] = os.path.abspath(args.binary)
    binary = h.find_program()
    # The desktop and this script get a namespace of their own too, so nothing here is shared.
    h.isolate_network()
    import quillmoor_desktop
    try:
        # First, since it may start this script again under Debian's python3 for pyatspi.
        desktop = quillmoor_desktop.Desktop.get()
    except h.Skip as skip:
        print("SKIPPED: %s" % skip, flush=True)
        sys.exit(h.SKIP_EXIT)
    size = args.size * h.MiB
    scratch = h.temp_dir("quillmoor-bench-netns-")
    # The source, one received copy and the programs' folders, with room to spare.
    need = 2 * size + h.GiB
    if h.free_bytes(scratch) < need:
        print("SKIPPED: %d MiB free in %s, %d MiB needed for a %d MiB file" %
              (h.free_bytes(scratch) >> 20, scratch, need >> 20, args.size), flush=True)
        sys.exit(h.SKIP_EXIT)
    nets = bench = None
    results = {}
    try:
        info = rb.machine()
        info["binary"] = binary
        rb.report("machine", info)
        started = time.monotonic()
        source = h.make_random_file(os.path.join(scratch, "netns-resume.bin"), size, seed=77)
        wrote = time.monotonic() - started
        started = time.monotonic()
        digest = sha256sum(source)  # also brings it into the page cache
        rb.report("source", {"bytes": size, "written s": wrote,
                             "sha256sum s": time.monotonic() - started, "sha256sum": digest})
        nets = Namespaces()
        bench = Bench(desktop, nets, scratch, binary)
        for cut in cuts:
            # One name per cut, so that each starts with no partial file at A.
            path = os.path.join(scratch, "netns-%s.bin" % cut)
            os.link(source, path)
            started = time.monotonic()
            results[cut] = run_cut(bench, nets, path, digest, size, cut)
            print("  (cut by %s took %.0f s)" % (cut, time.monotonic() - started), flush=True)
    finally:
        if bench:
            bench.close()
        h.kill_all(everything=False)
        if nets:
            nets.close()
        shutil.rmtree(scratch, ignore_errors=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(rb.RESULTS, f, indent=2, default=str)
    print("\nresult: %s" % ", ".join("%s %s" % (c, "passed" if ok else "FAILED")
                                      for c, ok in results.items()), flush=True)
    sys.exit(0 if results and all(results.values()) else 1)


if __name__ == "__main__":
    main()
