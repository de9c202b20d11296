#!/usr/bin/env python3
"""Full speed between two copies of quillmoor-cli, each in a network namespace of its own joined
by a veth pair, beside socat and tar moving the same bytes the same way. Needs root.

    bench/full_speed_netns.py --cli build/bin/quillmoor-cli [--size MIB] [--files 1000,10000]
                              [--runs N] [--paced] [--json FILE]

Figures, printed one a line:
- a file of --size MiB (default 1024) held in the page cache, sent with --full-speed and
  verified, against `socat` file to file over the same link (and socat followed by an fsync of
  the written file, since the program syncs a file before it calls it complete);
- the receiver's CPU per GiB (user + system, from its rusage) and its peak RSS;
- the delay of a chat line typed into the receiver during that receive, until the sender
  prints it (p50, p99, max);
- for each --files count: that many 4 KiB files in 100 folders sent as one queue (files per
  second) against `tar c | socat` -> `socat | tar x` of the same tree, and the receiver's peak
  RSS, so that its memory per entry shows;
- with --paced, the same big file without --full-speed, for the ratio.
Exits 77 when it cannot run here (not root, no socat, no ip).
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ADDRESS_R, ADDRESS_S = "10.79.0.1", "10.79.0.2"
PORT = 8000


def log(text):
    print(text, flush=True)


def ip(*args):
    done = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), done.stderr.strip()))


class Namespaces:
    """R (the receiver) and S (the sender), joined by a veth pair; removed by close()."""

    def __init__(self):
        tag = os.getpid()
        self.r, self.s = "qm-fs-r-%d" % tag, "qm-fs-s-%d" % tag
        self.if_r, self.if_s = "qfr%d" % (tag % 100000), "qfs%d" % (tag % 100000)
        self.made = []
        for ns in (self.r, self.s):
            ip("netns", "add", ns)
            self.made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("link", "add", self.if_r, "netns", self.r, "type", "veth", "peer", "name", self.if_s,
           "netns", self.s)
        for ns, dev, address in ((self.r, self.if_r, ADDRESS_R), (self.s, self.if_s, ADDRESS_S)):
            ip("-n", ns, "addr", "add", address + "/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")

    def run_in(self, ns):
        return ["ip", "netns", "exec", ns]

    def close(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


def wait_rusage(proc):
    """Waits for the child and returns (exit code, rusage): CPU and peak RSS of it and of what it
    waited for. `ip netns exec` execs the command, so the figures are the program's."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage


def home_env(folder, name):
    home = os.path.join(folder, "home-" + name)
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), LANG="C.UTF-8")
    return env


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def wait_listening(ns, port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        out = subprocess.run(ns + ["ss", "-Hltn", "sport = :%d" % port], capture_output=True,
                             text=True).stdout
        if out.strip():
            return True
        time.sleep(0.01)
    return False


class CliPair:
    """One receive and one send of quillmoor-cli across the namespaces."""

    def __init__(self, args, spaces, work, into):
        self.args, self.spaces, self.work, self.into = args, spaces, work, into

    def run(self, files, full_speed, chat=False):
        flags = ["--full-speed"] if full_speed else []
        receiver = subprocess.Popen(
            self.spaces.run_in(self.spaces.r)
            + [self.args.cli, "receive", "--into", self.into, "--port", str(PORT)] + flags,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=home_env(self.work, "r"))
        if not wait_listening(self.spaces.run_in(self.spaces.r), PORT):
            receiver.kill()
            raise RuntimeError("the receiver did not listen")
        # A long list of files goes through a file of arguments would be nicer; the command
        # line holds 10,000 paths well within its limit.
        started = time.monotonic()
        sender = subprocess.Popen(
            self.spaces.run_in(self.spaces.s)
            + [self.args.cli, "send", "--to", "%s:%d" % (ADDRESS_R, PORT)] + flags + files,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=home_env(self.work, "s"))
        delays = []
        sent_at = {}
        errors = []

        def read_chat():
            for raw in sender.stdout:
                line = raw.decode("utf-8", "replace").strip()
                if ": ping " in line:
                    key = line.rsplit(" ", 1)[1]
                    if key in sent_at:
                        delays.append(time.monotonic() - sent_at[key])

        last_sent = [None]

        def read_errors():
            # The time of the last file's line: the end of the transfers, before the program's
            # own exit (which waits for its listener).
            for raw in sender.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if line.startswith("sent "):
                    last_sent[0] = time.monotonic()
                errors.append(line)
                del errors[:-20]

        readers = [threading.Thread(target=read_chat), threading.Thread(target=read_errors)]
        for reader in readers:
            reader.start()
        stop_chat = threading.Event()

        def type_chat():
            # Waits for the link's first bytes on disk, then types a line every 5 ms.
            n = 0
            while not stop_chat.is_set():
                if os.listdir(self.into):
                    key = str(n)
                    sent_at[key] = time.monotonic()
                    try:
                        receiver.stdin.write(("ping %s\n" % key).encode())
                        receiver.stdin.flush()
                    except OSError:
                        return
                    n += 1
                stop_chat.wait(0.005)

        typist = threading.Thread(target=type_chat) if chat else None
        if typist:
            typist.start()
        code, _ = wait_rusage(sender)
        exited = time.monotonic()
        stop_chat.set()
        if typist:
            typist.join()
        try:
            receiver.stdin.close()
        except OSError:
            pass
        try:
            rcode, usage = wait_rusage(receiver)
        except ChildProcessError:
            rcode, usage = None, None
        for reader in readers:
            reader.join()
        if code != 0:
            raise RuntimeError("the sender exited %s: %s" % (code, " | ".join(errors[-5:])))
        if last_sent[0] is None:
            raise RuntimeError("the sender told of no file sent")
        self.exit_took = exited - last_sent[0]
        return last_sent[0] - started, usage, delays


def timed(command, **kwargs):
    started = time.monotonic()
    subprocess.run(command, check=True, **kwargs)
    return time.monotonic() - started


def socat_file(spaces, source, target, sync, block):
    receive = subprocess.Popen(
        spaces.run_in(spaces.r)
        + ["socat", "-u", "-b", str(block), "TCP-LISTEN:%d,reuseaddr" % PORT,
           "CREATE:%s" % target])
    wait_listening(spaces.run_in(spaces.r), PORT)
    started = time.monotonic()
    subprocess.run(spaces.run_in(spaces.s) + ["socat", "-u", "-b", str(block), "OPEN:%s" % source,
                                              "TCP:%s:%d" % (ADDRESS_R, PORT)], check=True)
    receive.wait(timeout=600)
    if sync:
        subprocess.run(["sync", target], check=True)
    return time.monotonic() - started


def socat_tar(spaces, tree, target):
    os.makedirs(target)
    receive = subprocess.Popen(
        spaces.run_in(spaces.r)
        + ["sh", "-c", "socat -u TCP-LISTEN:%d,reuseaddr - | tar x -C %s" % (PORT, target)])
    wait_listening(spaces.run_in(spaces.r), PORT)
    started = time.monotonic()
    subprocess.run(spaces.run_in(spaces.s)
                   + ["sh", "-c", "tar c -C %s . | socat -u - TCP:%s:%d" % (tree, ADDRESS_R,
                                                                           PORT)], check=True)
    receive.wait(timeout=600)
    return time.monotonic() - started


def make_tree(root, count):
    """`count` files of 4 KiB of real data in 100 folders, named apart so that a queue of them
    lands in one folder without a clash."""
    paths = []
    for i in range(count):
        folder = os.path.join(root, "d%02d" % (i % 100))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "f%06d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(4096))
        paths.append(path)
    return paths


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--size", type=int, default=1024, help="MiB")
    parser.add_argument("--files", default="1000,10000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paced", action="store_true")
    parser.add_argument("--work", default=None, help="a folder on the disk under test")
    parser.add_argument("--json")
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("socat") or not shutil.which("ip"):
        print("SKIPPED: needs root, socat and ip")
        return 77
    args.cli = os.path.abspath(args.cli)
    figures = {}
    work = tempfile.mkdtemp(prefix="qm-full-speed-", dir=args.work)
    spaces = Namespaces()
    try:
        log("work folder %s (%s)" % (work, subprocess.run(
            ["stat", "-f", "-c", "%T", work], capture_output=True, text=True).stdout.strip()))
        source = os.path.join(work, "big.bin")
        with open(source, "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(1 << 20))
        digest = sha256_of(source)  # read once: in the page cache from here on
        size = args.size << 20
        gib = size / float(1 << 30)

        rates, cpus, rss, delays = [], [], [], []
        for run in range(args.runs):
            into = os.path.join(work, "into-%d" % run)
            os.makedirs(into)
            took, usage, chat = CliPair(args, spaces, work, into).run([source], True, chat=True)
            got = os.path.join(into, "big.bin")
            if sha256_of(got) != digest:
                raise RuntimeError("the received file differs")
            rates.append(size / took)
            cpus.append((usage.ru_utime + usage.ru_stime) / gib)
            rss.append(usage.ru_maxrss)
            delays.extend(chat)
            shutil.rmtree(into)
        socat_rates, synced_rates = [], []
        for run in range(args.runs):
            target = os.path.join(work, "socat.bin")
            socat_rates.append(size / socat_file(spaces, source, target, False, 131072))
            os.remove(target)
            synced_rates.append(size / socat_file(spaces, source, target, True, 131072))
            if sha256_of(target) != digest:
                raise RuntimeError("socat's copy differs")
            os.remove(target)
        rate, socat_rate = statistics.median(rates), statistics.median(socat_rates)
        synced = statistics.median(synced_rates)
        figures["big_file"] = dict(size=size, rate=rate, socat=socat_rate, socat_synced=synced,
                                   receiver_cpu_per_gib=statistics.median(cpus),
                                   receiver_peak_rss_kib=max(rss))
        log("big file %d MiB, full speed, verified (plain TCP): %.1f MB/s (runs %s)"
            % (args.size, rate / 1e6, ", ".join("%.1f" % (r / 1e6) for r in rates)))
        log("  socat file to file (128 KiB blocks, as the program's chunks): %.1f MB/s; "
            "with an fsync of the copy: %.1f MB/s"
            % (socat_rate / 1e6, synced / 1e6))
        log("  ratio to socat: %.2f; to socat with fsync: %.2f (target >= 0.6)"
            % (rate / socat_rate, rate / synced))
        log("  receiver CPU: %.2f s per GiB (user + system); peak RSS %d KiB"
            % (statistics.median(cpus), max(rss)))
        if delays:
            ms = [d * 1000 for d in delays]
            figures["chat_delay_ms"] = dict(samples=len(ms), p50=percentile(ms, 0.5),
                                            p99=percentile(ms, 0.99), max=max(ms))
            log("  typed chat during the receive, %d lines: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
                " (target p99 <= 10 ms)" % (len(ms), percentile(ms, 0.5), percentile(ms, 0.99),
                                            max(ms)))
        if args.paced:
            into = os.path.join(work, "into-paced")
            os.makedirs(into)
            took, _, _ = CliPair(args, spaces, work, into).run([source], False)
            figures["big_file"]["paced_rate"] = size / took
            log("  paced, the same file: %.2f MB/s" % (size / took / 1e6))
            shutil.rmtree(into)
        os.remove(source)

        for count in [int(c) for c in args.files.split(",") if c]:
            tree = os.path.join(work, "tree-%d" % count)
            paths = make_tree(tree, count)
            subprocess.run(["cat"] + paths, stdout=subprocess.DEVNULL, check=True)
            into = os.path.join(work, "into-%d-files" % count)
            os.makedirs(into)
            pair = CliPair(args, spaces, work, into)
            took, usage, _ = pair.run(paths, True)
            arrived = len(os.listdir(into))
            if arrived != count:
                raise RuntimeError("%d of %d files arrived" % (arrived, count))
            tar_took = socat_tar(spaces, tree, os.path.join(work, "tar-%d" % count))
            ours, theirs = count / took, count / tar_took
            figures["files_%d" % count] = dict(files_per_second=ours, tar_socat=theirs,
                                               receiver_peak_rss_kib=usage.ru_maxrss,
                                               receiver_cpu=usage.ru_utime + usage.ru_stime)
            log("%d files of 4 KiB in 100 folders, one queue, full speed: %.0f files/s; "
                "tar | socat: %.0f files/s; ratio %.2f (target >= 0.5); receiver peak RSS %d KiB"
                % (count, ours, theirs, ours / theirs, usage.ru_maxrss))
            log("  (from the sender's start to its last file's line; its exit took %.2f s more)"
                % pair.exit_took)
            shutil.rmtree(tree)
            shutil.rmtree(into)
            shutil.rmtree(os.path.join(work, "tar-%d" % count))
        sizes = sorted(k for k in figures if k.startswith("files_"))
        if len(sizes) >= 2:
            low, high = figures[sizes[0]], figures[sizes[-1]]
            n_low, n_high = int(sizes[0][6:]), int(sizes[-1][6:])
            per = (high["receiver_peak_rss_kib"] - low["receiver_peak_rss_kib"]) * 1024.0 / (
                n_high - n_low)
            figures["receiver_bytes_per_entry"] = per
            log("receiver's memory per file in a queue: %.0f bytes (peak RSS %d vs %d files)"
                % (per, n_high, n_low))
    finally:
        spaces.close()
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
