"""The window with the keyboard alone, driven by real X key events (xdotool) and watched
through the accessibility tree: every control a user reaches has a name there; Tab reaches Peer
IP, Port and "Connect to Peer" (Space presses it, Return in the fields does nothing), links to
a quillmoor-cli receiver, chats, sends a file chosen through Ctrl+O, cancels a running row with
the Delete key and hides the finished rows from the View menu by its mnemonics."""

import os
import shutil
import subprocess
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d
from test_cli import Cli, CLI_PORT

# The roles a user can reach with Tab or read as a control; each needs a name.
NAMED_ROLES = {"push button", "text", "check box", "page tab", "table", "combo box", "menu"}


def xkeys(*keys):
    """Real key events through the X server's test extension, to the focused window."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "40"] + list(keys),
                   check=True, timeout=20)


def xtype(text):
    subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text],
                   check=True, timeout=30)


def focused(window):
    """The focused control. Qt's bridge also keeps the current page tab focused: it is the one
    only when nothing else is. The table's own cells are not walked."""
    found = []
    _focused_under(window.frame, 0, found)
    others = [acc for acc in found if d.role(acc) != "page tab"]
    return (others or found or [None])[0]


def _focused_under(acc, depth, found):
    try:
        if acc.getState().contains(d.pyatspi.STATE_FOCUSED):
            found.append(acc)
        if depth > 30 or d.role(acc) == "table":
            return
        for i in range(acc.childCount):
            _focused_under(acc.getChildAtIndex(i), depth + 1, found)
    except Exception:
        pass


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s not seen within %d s" % (what, timeout))
        time.sleep(0.1)


class KeyboardOnly(unittest.TestCase):
    def setUp(self):
        self.desktop = d.Desktop.get()
        self.scratch = h.temp_dir("quillmoor-e2e-keyboard-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        h.wait_port_free()
        self.program = h.Program("keyboard", nickname="Kay", desktop=self.desktop).start()
        self.addCleanup(self.program.cleanup)
        self.program.wait_started()
        self.window = self.desktop.window(self.program, x=0)
        self.focus_window()

    def focus_window(self):
        ids = subprocess.run(["xdotool", "search", "--all", "--pid", str(self.program.pid),
                              "--name", "Quillmoor"], capture_output=True, text=True,
                             timeout=10).stdout.split()
        self.assertTrue(ids, "no X window of the program")
        for wid in ids:
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], timeout=10)
        wait_for(lambda: focused(self.window) is not None, 10, "a focused control")

    def tab_to(self, matches, what, limit=40):
        """Tab until the focused control is the one wanted; the number of presses is bounded."""
        for _ in range(limit):
            acc = focused(self.window)
            if acc is not None and matches(acc):
                return acc
            before = acc
            xkeys("Tab")
            deadline = time.monotonic() + 3
            while focused(self.window) == before and time.monotonic() < deadline:
                time.sleep(0.05)
        raise AssertionError("Tab never reached %s; last %s %r" %
                             (what, d.role(focused(self.window)), focused(self.window).name))

    def tab_to_named(self, role_name, name):
        return self.tab_to(lambda acc: d.role(acc) == role_name and acc.name == name,
                           "%s %r" % (role_name, name))

    def test_named_controls_and_a_day_without_the_mouse(self):
        # Every control of both tabs has a name for a screen reader.
        unnamed = []
        for tab in ("Chat", "File Transfer"):
            self.window.show_tab(tab, self.window.find("page tab", tab))
            for acc in d.walk(self.window.frame):
                try:
                    if d.role(acc) in NAMED_ROLES and not (acc.name or "").strip() \
                            and acc.getState().contains(d.pyatspi.STATE_SHOWING):
                        unnamed.append("%s in %r" % (d.role(acc), acc.parent.name))
                except Exception:
                    continue
        self.assertEqual(unnamed, [], "controls without an accessible name")
        self.window.show_tab("Chat", self.window.find("page tab", "Chat"))
        self.focus_window()

        cli = Cli(self, "rx", ["receive", "--port", str(CLI_PORT), "--nickname", "Rex",
                               "--into", self.scratch])
        cli.wait_line(r"^Listening on port %d, receiving into " % CLI_PORT)

        # Peer IP and Port by Tab; Return there connects nothing, Space on the button does.
        self.tab_to_named("text", "Peer IP")
        xtype("127.0.0.1")
        xkeys("Return")
        self.tab_to_named("text", "Peer port")
        xkeys("ctrl+a")
        xtype(str(CLI_PORT))
        xkeys("Return")
        self.tab_to_named("push button", "Set Nickname")  # a barrier: keys were handled
        self.assertEqual(self.window.status(), "Status: 🟢 Server running, waiting for connection",
                         "Return in a field connected")
        self.tab_to_named("push button", "Connect to Peer")
        xkeys("space")
        self.window.wait_status("Status: 🟢 Connected to 127.0.0.1:%d" % CLI_PORT, 30)
        cli.wait_line(r"^--- Peer: Kay ---$", 15, stream="out")

        # Chat: Return in the message line sends it.
        self.tab_to_named("text", "Message")
        xtype("typed, not clicked")
        xkeys("Return")
        cli.wait_line(r"^Kay: typed, not clicked$", 15, stream="out")

        # A small file through Ctrl+O and the file dialog, then "🚀 Send File" with Space.
        os.makedirs(os.path.join(self.scratch, "src"))
        small = h.make_random_file(os.path.join(self.scratch, "src", "small.bin"), 300000, seed=7)
        xkeys("ctrl+o")
        self.window.dialog("Select File")
        xtype(small)
        xkeys("Return")
        wait_for(lambda: not any((self.window.app.getChildAtIndex(i).name or "") == "Select File"
                                 for i in range(self.window.app.childCount)), 10,
                 "the file dialog closed")
        # With no window manager, X gives the focus back to no window when the dialog goes.
        self.focus_window()
        # From inside the Chat page, Ctrl+Tab brings "File Transfer" to the front.
        self.tab_to_named("text", "Message")
        xkeys("ctrl+Tab")
        self.tab_to_named("push button", "🚀 Send File")
        xkeys("space")
        self.window.wait_rows(lambda rows: len(rows) == 1 and rows[0][3] == "✅ Complete", 60,
                              "the small file sent")

        # A long one (30 s at the pacing, so that it still runs when the keys reach its row),
        # cancelled with the Delete key on its row.
        big = h.make_random_file(os.path.join(self.scratch, "src", "big.bin"), 300 * h.MiB,
                                 seed=8)
        xkeys("ctrl+o")
        self.window.dialog("Select File")
        xtype(big)
        xkeys("Return")
        wait_for(lambda: not any((self.window.app.getChildAtIndex(i).name or "") == "Select File"
                                 for i in range(self.window.app.childCount)), 10,
                 "the file dialog closed")
        self.focus_window()
        self.tab_to_named("push button", "🚀 Send File")
        xkeys("space")
        self.window.wait_rows(lambda rows: len(rows) == 2 and rows[1][3].startswith("Sending"),
                              30, "the long file sending")
        self.tab_to(lambda acc: d.role(acc) in ("table", "table cell")
                    and (acc.name == "Transfers" or acc.parent.name == "Transfers"),
                    "the transfer table")
        xkeys("ctrl+End")
        xkeys("Delete")
        self.window.wait_rows(lambda rows: rows[1][3].startswith("❌"), 20, "the row cancelled")
        # Tab leaves the table again.
        self.tab_to_named("push button", "Connect to Peer")

        # View menu by its mnemonics: Hide Finished Rows.
        # One stream of keys: the popup that Alt+V opens takes the H that follows it.
        xkeys("alt+v", "h")
        self.window.find("label", "2 finished rows hidden", timeout=10)
        self.assertTrue(self.program.alive())


if __name__ == "__main__":
    h.main(budget_seconds=300)
