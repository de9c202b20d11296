"""A desktop for driving real Quillmoor windows as a user does: Xvfb, a private session bus and
the AT-SPI accessibility bus. Widgets are found by role and name through AT-SPI; clicks and key
strokes are real X input events, synthesised by the AT-SPI registry through XTest.

One desktop per test process (the AT-SPI client binds to the first session bus it sees); it is
started on first use and torn down at exit. xdotool only moves windows apart, since there is no
window manager to place them.
"""

import os
import select
import shutil
import subprocess
import sys
import time

import quillmoor_harness as h

DEBIAN_PYTHON = "/usr/bin/python3"
TOOLS = {"Xvfb": "xvfb", "dbus-daemon": "dbus-x11", "xdotool": "xdotool"}
WINDOW_TITLE = "Quillmoor - High-Speed File Transfer"
SCREEN = (3400, 1100)

pyatspi = None


def _have_pyatspi():
    try:
        import pyatspi as module
        return module is not None
    except ImportError:
        return False


def ensure_prerequisites():
    """Checks for pyatspi, Xvfb, a session bus daemon and the AT-SPI services, which
    scripts/setup.sh test installs; re-executes under Debian's python3 where pyatspi lives.
    Raises Skip, saying what is missing."""
    global pyatspi
    if pyatspi is not None:
        return
    missing = [pkg for tool, pkg in TOOLS.items() if not shutil.which(tool)]
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.append("at-spi2-core")
    if not _have_pyatspi() and not _debian_python_has_pyatspi():
        missing.append("python3-pyatspi")
    if missing:
        raise h.Skip("desktop prerequisites missing (%s); scripts/setup.sh test installs them"
                     % ", ".join(sorted(set(missing))))
    if not _have_pyatspi():
        if _debian_python_has_pyatspi() and os.path.realpath(sys.executable) != \
                os.path.realpath(DEBIAN_PYTHON) and not os.environ.get("QUILLMOOR_E2E_REEXEC"):
            h.log("re-running under %s for pyatspi" % DEBIAN_PYTHON)
            h.kill_all()
            os.environ["QUILLMOOR_E2E_REEXEC"] = "1"
            os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
        raise h.Skip("pyatspi cannot be imported by %s" % sys.executable)
    if not shutil.which("xdotool"):
        raise h.Skip("xdotool missing")


def _debian_python_has_pyatspi():
    if not os.access(DEBIAN_PYTHON, os.X_OK):
        return False
    return subprocess.run([DEBIAN_PYTHON, "-c", "import pyatspi"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def _lock_owner(number):
    """The process id in an X server's lock file, or None while it is not written yet."""
    try:
        with open("/tmp/.X%d-lock" % number) as lock:
            return int(lock.read().strip())
    except (OSError, ValueError):
        return None


def _read_line_from(fd, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise h.Skip("%s did not start within %d s" % (what, timeout))
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            part = os.read(fd, 4096)
            if not part:
                raise h.Skip("%s exited at start" % what)
            data += part
    os.close(fd)
    return data.decode().strip()


class Desktop:
    _instance = None

    @classmethod
    def get(cls):
        """The one desktop of this process, started on first use."""
        if cls._instance is None:
            ensure_prerequisites()
            desktop = cls()
            desktop._start()
            cls._instance = desktop
        return cls._instance

    def _start(self):
        global pyatspi
        self.display = self._start_xvfb()
        # The bus daemon, and so the AT-SPI registry it activates, must know the display: the
        # registry synthesises key strokes and clicks through it.
        read_fd, write_fd = os.pipe()
        # A runtime folder of its own: the AT-SPI bus launcher puts its socket there, named
        # after the display only.
        self.runtime_dir = h.temp_dir("quillmoor-e2e-desktop-")
        os.chmod(self.runtime_dir, 0o700)
        env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime_dir)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.bus = h.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:dir=%s" % self.runtime_dir,
                            "--print-address=%d" % write_fd], pass_fds=(write_fd,), env=env, persistent=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.bus_address = _read_line_from(read_fd, 30, "dbus-daemon")
        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        import pyatspi as module
        pyatspi = module
        h.log("desktop on %s, session bus %s" % (self.display, self.bus_address))

    def _start_xvfb(self):
        # A display number that nothing holds, not even a stale lock: Xvfb's own choice
        # (-displayfd) is not safe when desktops in other network namespaces run at once.
        for number in list(range(100 + os.getpid() % 400, 500)) + list(range(100, 500)):
            if os.path.exists("/tmp/.X%d-lock" % number) or \
                    os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            self.xvfb = h.spawn(["Xvfb", ":%d" % number, "-screen", "0", "%dx%dx24" % SCREEN,
                                 "-nolisten", "tcp", "-noreset"], persistent=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.xvfb.poll() is None:
                # Tests run side by side: the socket may be another desktop's that took the
                # number first, and then our Xvfb is about to give up. The lock names its owner.
                if os.path.exists("/tmp/.X11-unix/X%d" % number):
                    if _lock_owner(number) == self.xvfb.pid:
                        return ":%d" % number
                    if _lock_owner(number) is not None:
                        break
                time.sleep(0.05)
            h.kill_process(self.xvfb)
        raise h.Skip("Xvfb could not start on any free display")

    def program_env(self):
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
                "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                "QT_ACCESSIBILITY": "1"}

    def window(self, program, timeout=60, x=None):
        """The main window of a running program, once the AT-SPI registry lists it; moved to
        the screen column `x` when given, so that windows do not overlap."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not program.alive():
                raise AssertionError("%s exited" % program.name)
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is None or app.get_process_id() != program.pid:
                        continue
                    for j in range(app.childCount):
                        frame = app.getChildAtIndex(j)
                        if frame is not None and frame.name == WINDOW_TITLE:
                            window = Window(self, program, app, frame)
                            break
                    else:
                        continue
                except Exception:
                    continue
                if x is not None:
                    window.move(x, 0)
                return window
            time.sleep(0.3)
        raise TimeoutError("no AT-SPI window for %s within %d s" % (program.name, timeout))

    # Real input.
    def click_at(self, x, y):
        pyatspi.Registry.generateMouseEvent(x, y, "abs")
        time.sleep(0.05)
        pyatspi.Registry.generateMouseEvent(x, y, "b1c")
        time.sleep(0.1)

    def right_click_at(self, x, y):
        pyatspi.Registry.generateMouseEvent(x, y, "abs")
        time.sleep(0.05)
        pyatspi.Registry.generateMouseEvent(x, y, "b3c")
        time.sleep(0.1)

    def type_text(self, text):
        for ch in text:
            pyatspi.Registry.generateKeyboardEvent(ord(ch), None, pyatspi.KEY_SYM)
            time.sleep(0.01)
        time.sleep(0.1)

    def key(self, keysym):
        pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
        time.sleep(0.1)


KEY_RETURN = 0xFF0D
KEY_END = 0xFF57
KEY_BACKSPACE = 0xFF08
KEY_ESCAPE = 0xFF1B
KEY_MENU = 0xFF67
KEY_DOWN = 0xFF54


def walk(acc, depth=0):
    if acc is None or depth > 40:
        return
    yield acc
    try:
        count = acc.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def role(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return ""


def describe(acc, depth=0, limit=12):
    lines = []
    for child in [acc]:
        lines.append("  " * depth + "%s %r %r" % (role(child), child.name, child.description))
        if depth < limit:
            for i in range(child.childCount):
                lines.extend(describe(child.getChildAtIndex(i), depth + 1, limit))
    return lines


class Window:
    """The main window of one program, seen through AT-SPI."""

    def __init__(self, desktop, program, app, frame):
        self.desktop = desktop
        self.program = program
        self.app = app
        self.frame = frame
        self.typed_with_keys = True

    def move(self, x, y, timeout=30):
        """Moves the window to (x, y) and returns once the X server has it there and the program
        itself reports it there. A move made as soon as the accessible window is listed can
        miss on a busy machine: the window then stayed where the toolkit put it, over another
        program's window, and the clicks meant for that one landed on it."""
        deadline = time.monotonic() + timeout
        attempt = 0
        while True:
            ids = subprocess.run(["xdotool", "search", "--all", "--pid", str(self.program.pid),
                                  "--name", WINDOW_TITLE], capture_output=True, text=True,
                                 timeout=10).stdout.split()
            attempt += 1
            if attempt > 1:
                h.log("%s: window at %r (X windows %r), moving it again"
                      % (self.program.name, self.position(), ids))
            for wid in ids:
                subprocess.run(["xdotool", "windowmove", "--sync", wid, str(x), str(y)],
                               capture_output=True, timeout=10)
            # Each move is given a while to be reported before it is sent again.
            retry = time.monotonic() + 2
            while time.monotonic() < retry:
                if ids and self._x_positions(ids) == {(x, y)} and self.position() == (x, y):
                    return
                time.sleep(0.1)
            if time.monotonic() > deadline:
                raise AssertionError("%s: window at %r (X: %r), not moved to %r"
                                     % (self.program.name, self.position(),
                                        self._x_positions(ids), (x, y)))

    def position(self):
        """Where the program itself has its window, as it reports it."""
        x, y, _, _ = self.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return x, y

    @staticmethod
    def _x_positions(ids):
        positions = set()
        for wid in ids:
            shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                                   capture_output=True, text=True, timeout=10).stdout
            fields = dict(line.split("=", 1) for line in shell.split() if "=" in line)
            positions.add((int(fields.get("X", -1)), int(fields.get("Y", -1))))
        return positions

    # Finding widgets.
    def find_all(self, role_name, name=None, description=None, parent_name=None, under=None):
        found = []
        for acc in walk(under or self.frame):
            if role(acc) != role_name:
                continue
            try:
                if name is not None and acc.name != name:
                    continue
                if description is not None and acc.description != description:
                    continue
                if parent_name is not None and (acc.parent is None or acc.parent.name != parent_name):
                    continue
            except Exception:
                continue
            found.append(acc)
        return found

    def find(self, role_name, name=None, description=None, parent_name=None, under=None,
             timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            found = self.find_all(role_name, name, description, parent_name, under)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise AssertionError("no %s name=%r description=%r parent=%r in %s" %
                                     (role_name, name, description, parent_name, self.program.name))
            time.sleep(0.2)

    def button(self, name, parent_name=None):
        return self.find("push button", name, parent_name=parent_name)

    def text_of(self, acc):
        try:
            return acc.queryText().getText(0, -1)
        except Exception:
            return acc.name

    # Acting.
    def click(self, acc):
        """A real mouse click at the middle of the widget."""
        x, y, w, h_ = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if w <= 0 or h_ <= 0:
            raise AssertionError("%s %r is not on screen" % (role(acc), acc.name))
        self.desktop.click_at(x + w // 2, y + h_ // 2)

    def is_enabled(self, acc):
        return acc.getState().contains(pyatspi.STATE_ENABLED)

    def wait_enabled(self, acc, enabled=True, timeout=10):
        deadline = time.monotonic() + timeout
        while self.is_enabled(acc) != enabled:
            if time.monotonic() > deadline:
                raise AssertionError("%r stayed %s" % (acc.name, "disabled" if enabled else "enabled"))
            time.sleep(0.1)

    def type_into(self, edit, text):
        """Clicks into a line edit, erases what it holds and types `text` key by key."""
        self.click(edit)
        held = self.text_of(edit)
        if held:
            self.desktop.key(KEY_END)
            for _ in held:
                pyatspi.Registry.generateKeyboardEvent(KEY_BACKSPACE, None, pyatspi.KEY_SYM)
        self.desktop.type_text(text)
        got = self.text_of(edit)
        if got != text:
            raise AssertionError("typed %r into %r but it holds %r" % (text, edit.description, got))

    def on_screen(self, acc):
        _, _, w, h_ = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return w > 0 and h_ > 0

    def show_tab(self, name, probe):
        """Clicks the tab until `probe`, a widget of its page, is on screen."""
        tab = self.find("page tab", name)
        for _ in range(3):
            if self.on_screen(probe):
                return
            self.click(tab)
            deadline = time.monotonic() + 3
            while not self.on_screen(probe) and time.monotonic() < deadline:
                time.sleep(0.1)
        if not self.on_screen(probe):
            raise AssertionError("tab %r did not show (tab at %r)" %
                                 (name, tab.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)))

    # What the window shows.
    def status(self):
        for label in self.find_all("label"):
            if (label.name or "").startswith("Status: "):
                return label.name
        return None

    def wait_status(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            text = self.status() or ""
            if text.startswith(prefix):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("%s: status %r, expected %r" % (self.program.name, text, prefix))
            time.sleep(0.2)

    def chat_text(self):
        # The chat log is the multi-line text between the nickname row and the message line.
        for acc in self.find_all("text"):
            try:
                if acc.childCount and acc.getState().contains(pyatspi.STATE_MULTI_LINE):
                    return self.text_of(acc)
            except Exception:
                continue
        return ""

    def table(self):
        return self.find("table", parent_name="Transfers")

    def rows(self):
        """The transfer table as rows of [direction, file, size, status]. The progress bar is
        painted and not exposed; the Cancel button is the push button at column 5."""
        table = self.table().queryTable()
        rows = []
        for r in range(table.nRows):
            row = []
            for c in (0, 1, 2, 4):
                cell = table.getAccessibleAt(r, c)
                row.append(cell.name if cell is not None else "")
            rows.append(row)
        return rows

    def click_cancel(self, row):
        """Clicks the Cancel button of a row where the Actions cell is on screen."""
        self.click(self.table().queryTable().getAccessibleAt(row, 5))

    def open_row_menu(self, row, by_key=False):
        """Opens the context menu of a transfer row: a right click on its File cell, or a click
        there that makes it the current row, then the Menu key. Qt's bridge leaves popups out of
        the application's children, so the menu itself cannot be read: it is driven with keys
        (KEY_DOWN to its first entry, KEY_RETURN), and what it did is read from the program."""
        cell = self.table().queryTable().getAccessibleAt(row, 1)
        x, y, w, h_ = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if w <= 0 or h_ <= 0:
            raise AssertionError("row %d is not on screen" % row)
        if by_key:
            self.desktop.click_at(x + w // 2, y + h_ // 2)
            self.desktop.key(KEY_MENU)
        else:
            self.desktop.right_click_at(x + w // 2, y + h_ // 2)
        time.sleep(0.3)

    def wait_rows(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            rows = self.rows()
            if predicate(rows):
                return rows
            if time.monotonic() > deadline or not self.program.alive():
                raise AssertionError("%s: %s not seen within %d s; rows: %r" %
                                     (self.program.name, what, timeout, rows))
            time.sleep(0.3)

    # The toolkit's file dialog.
    def dialog(self, title, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for i in range(self.app.childCount):
                child = self.app.getChildAtIndex(i)
                if child is not None and (child.name or "") == title:
                    return child
            time.sleep(0.2)
        raise AssertionError("no dialog %r" % title)

    def choose_file(self, path, browse_parent="Send File"):
        """Opens the file dialog with the Browse button of the group and types the path."""
        browse = self.button("Browse...", parent_name=browse_parent)
        self.show_tab("File Transfer", browse)
        self.click(browse)
        dialog = self.dialog("Select File")
        edits = [e for e in self.find_all("text", under=dialog)
                 if e.getState().contains(pyatspi.STATE_EDITABLE)]
        name_edit = next((e for e in edits if (e.name or "").startswith("File name")), None)
        if name_edit is None:
            raise AssertionError("file dialog without a file name field:\n" +
                                 "\n".join(describe(dialog, limit=6)))
        self.type_into(name_edit, path)
        self.desktop.key(KEY_RETURN)
        deadline = time.monotonic() + 10
        while any((self.app.getChildAtIndex(i).name or "") == "Select File"
                  for i in range(self.app.childCount)):
            if time.monotonic() > deadline:
                raise AssertionError("the file dialog did not close after Return")
            time.sleep(0.2)

    def connect_to(self, ip, port):
        self.type_into(self.find("text", "Peer IP"), ip)
        # Closes the recent peers' popup, if one opened, so that the next click is not spent on it.
        self.desktop.key(KEY_ESCAPE)
        self.type_into(self.find("text", "Peer port"), str(port))
        self.click(self.button("Connect to Peer"))
