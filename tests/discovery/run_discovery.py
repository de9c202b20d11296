#!/usr/bin/env python3
"""Real Avahi daemons for tst_peer_directory.

Three network namespaces, each with a D-Bus system bus and an avahi-daemon of its own:
A and B joined by a veth pair (and by a second pair whose B end is named like a virtual
bridge, which the directory must skip), and C, linked to neither. A fourth bus has no daemon.
The test runs in B and reaches every bus through its socket path, which works across network
namespaces. The whole harness runs in a private mount namespace, so /run/netns and the
daemons' runtime folders vanish with it.

Exits 77 with the reason when it cannot be made (not root, no namespaces, a tool missing);
under CI (CI=true) that is a failure instead.
Usage: run_discovery.py TEST_EXECUTABLE [ARGUMENT]...
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP_EXIT = 77
NAMES = ("a", "b", "c")
START_TIMEOUT_S = 20


def under_ci():
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


def skip(reason):
    if under_ci():
        print("NOT SKIPPED UNDER CI, FAILED: %s" % reason, flush=True)
        sys.exit(1)
    print("SKIPPED %s" % reason, flush=True)
    sys.exit(SKIP_EXIT)


def run(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""

# IPv4 only, no wide area, none of the workstation records, and a host name per namespace so
# that the daemons do not rename each other.
AVAHI_CONFIG = """[server]
host-name=quillmoor-{name}
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
"""


class Harness:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quillmoor-discovery-")
        self.tag = "qmd%d" % os.getpid()
        self.namespaces = []
        self.processes = []
        self.stop_files = []

    def namespace(self, name):
        return "%s%s" % (self.tag, name)

    def in_namespace(self, name, *argv):
        return ["ip", "netns", "exec", self.namespace(name), *argv]

    def make_network(self):
        for name in NAMES:
            run("ip", "netns", "add", self.namespace(name))
            self.namespaces.append(self.namespace(name))
            run(*self.in_namespace(name, "ip", "link", "set", "lo", "up"))
        a, b, c = (self.namespace(n) for n in NAMES)
        # The link A and B share, and one that looks like a virtual bridge from B.
        run("ip", "link", "add", "qa0", "netns", a, "type", "veth", "peer", "name", "qb0", "netns", b)
        run("ip", "link", "add", "qa1", "netns", a, "type", "veth", "peer", "name", "virbr9", "netns", b)
        for ns, device, address in ((a, "qa0", "10.231.0.1/24"), (b, "qb0", "10.231.0.2/24"),
                                    (a, "qa1", "10.231.1.1/24"), (b, "virbr9", "10.231.1.2/24")):
            run("ip", "netns", "exec", ns, "ip", "addr", "add", address, "dev", device)
            run("ip", "netns", "exec", ns, "ip", "link", "set", device, "up")
        # C's link goes to a namespace with nothing in it: its daemon has an interface to
        # use, and nothing it sends reaches A or B.
        d = self.namespace("d")
        run("ip", "netns", "add", d)
        self.namespaces.append(d)
        run("ip", "link", "add", "qc0", "netns", c, "type", "veth", "peer", "name", "qd0", "netns", d)
        for ns, device, address in ((c, "qc0", "10.231.2.1/24"), (d, "qd0", "10.231.2.2/24")):
            run("ip", "netns", "exec", ns, "ip", "addr", "add", address, "dev", device)
            run("ip", "netns", "exec", ns, "ip", "link", "set", device, "up")

    def start_bus(self, name):
        folder = os.path.join(self.folder, name)
        os.makedirs(folder, exist_ok=True)
        socket = os.path.join(folder, "bus")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as out:
            out.write(BUS_CONFIG.format(socket=socket))
        log = open(os.path.join(folder, "bus.log"), "w")
        self.processes.append(subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True))
        self.wait_for(lambda: os.path.exists(socket), "the bus of " + name)
        return "unix:path=" + socket

    def start_avahi(self, name, bus):
        folder = os.path.join(self.folder, name)
        config = os.path.join(folder, "avahi.conf")
        with open(config, "w") as out:
            out.write(AVAHI_CONFIG.format(name=name))
        runtime = os.path.join(folder, "run")
        services = os.path.join(folder, "services")
        os.makedirs(runtime, exist_ok=True)
        os.makedirs(services, exist_ok=True)
        # Its pid file and socket live in /run/avahi-daemon, and it reads static services
        # from /etc/avahi/services: a mount namespace of its own gives it folders of its own.
        # Started again whenever it exits, until the stop file exists, so that a test can
        # restart it by ending the process its pid file names.
        stop = os.path.join(folder, "stop")
        script = ('mount --bind "$0" /run/avahi-daemon && mount --bind "$1" /etc/avahi/services'
                  ' || exit 1; while :; do avahi-daemon -f "$2" --no-chroot --no-drop-root'
                  ' --no-rlimits; [ -e "$3" ] && exit 0; sleep 0.1; done')
        log = open(os.path.join(folder, "avahi.log"), "w")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus)
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        process = subprocess.Popen(
            self.in_namespace(name, "unshare", "-m", "--propagation", "private",
                              "sh", "-c", script, runtime, services, config, stop),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, start_new_session=True)
        self.processes.append(process)
        self.stop_files.append(stop)
        self.wait_for(lambda: self.avahi_running(bus), "avahi-daemon in " + name, process)
        return process

    @staticmethod
    def avahi_running(bus):
        answer = subprocess.run(
            ["dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.Avahi", "/",
             "org.freedesktop.Avahi.Server.GetState"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return answer.returncode == 0 and "int32 2" in answer.stdout

    def wait_for(self, ready, what, process=None):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if ready():
                return
            if process is not None and process.poll() is not None:
                break
            time.sleep(0.05)
        self.dump_logs()
        raise RuntimeError("%s did not start" % what)

    def dump_logs(self):
        for name in NAMES + ("empty",):
            for log in ("bus.log", "avahi.log"):
                path = os.path.join(self.folder, name, log)
                if os.path.exists(path):
                    with open(path) as text:
                        content = text.read().strip()
                    if content:
                        print("--- %s/%s\n%s" % (name, log, content), flush=True)

    def close(self):
        for stop in self.stop_files:
            open(stop, "w").close()
        for process in reversed(self.processes):
            if process.poll() is None:
                # The daemons' loops have a session each: end the loop and its daemon.
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=5)
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "delete", ns], stdin=subprocess.DEVNULL)
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        skip("the discovery harness needs root for its network namespaces")
    for tool in ("ip", "unshare", "dbus-daemon", "dbus-send", "avahi-daemon"):
        if shutil.which(tool) is None:
            skip("no %s (scripts/setup.sh test installs it)" % tool)
    if os.environ.get("QUILLMOOR_DISCOVERY_PRIVATE") != "1":
        # Everything below in a mount namespace of its own.
        probe = subprocess.run(["unshare", "-m", "true"], stdin=subprocess.DEVNULL,
                               capture_output=True)
        if probe.returncode != 0:
            skip("no mount namespace could be made")
        env = dict(os.environ, QUILLMOOR_DISCOVERY_PRIVATE="1")
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env)
    probe = subprocess.run(["unshare", "-n", "true"], stdin=subprocess.DEVNULL,
                           capture_output=True)
    if probe.returncode != 0:
        skip("no network namespace could be made")
    # ip netns keeps its mounts under /run/netns: a fresh tmpfs there is ours alone.
    os.makedirs("/run/netns", exist_ok=True)
    run("mount", "-t", "tmpfs", "quillmoor-netns", "/run/netns")

    harness = Harness()
    try:
        harness.make_network()
        buses = {name: harness.start_bus(name) for name in NAMES + ("empty",)}
        daemons = {name: harness.start_avahi(name, buses[name]) for name in NAMES}
        env = dict(os.environ)
        for name, bus in buses.items():
            env["QUILLMOOR_DISCOVERY_BUS_" + name.upper()] = bus
        env["DBUS_SYSTEM_BUS_ADDRESS"] = buses["b"]
        # Where a test starts a program of its own beside A's daemon (ip netns exec).
        env["QUILLMOOR_DISCOVERY_NETNS_A"] = harness.namespace("a")
        env["QUILLMOOR_DISCOVERY_PID_FILE_B"] = os.path.join(harness.folder, "b", "run", "pid")
        env["QUILLMOOR_DISCOVERY_BRIDGE_ADDRESS"] = "10.231.1.1"
        env["QUILLMOOR_DISCOVERY_LINKED_ADDRESS"] = "10.231.0.1"
        test = subprocess.run(harness.in_namespace("b", *sys.argv[1:]), env=env,
                              stdin=subprocess.DEVNULL)
        for name, process in daemons.items():
            if process.poll() is not None:
                print("avahi-daemon in %s could not be kept running" % name, flush=True)
        if test.returncode != 0:
            harness.dump_logs()
        return test.returncode
    except (RuntimeError, subprocess.CalledProcessError) as error:
        skip("the harness could not be made: %s" % error)
    finally:
        harness.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
