"""A sign when a file arrives in the background: two program processes on one desktop, B sends
A a file through its window, so that B holds the focus while A receives. A tiny notification
server on the desktop's private session bus records what A asks it to show."""

import os
import shutil
import threading
import time
import unittest

import quillmoor_harness as h
import quillmoor_desktop as d
from test_two_windows import send_through_window, start_pair

NOTIFY_XML = """<node><interface name="org.freedesktop.Notifications"><method name="Notify">
<arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
</method></interface></node>"""


class FakeNotifications:
    """Owns org.freedesktop.Notifications on the bus and records each Notify call as
    (app_name, summary, body); runs its own GLib loop on a thread."""

    def __init__(self, address):
        from gi.repository import Gio, GLib
        self._glib = GLib
        self.calls = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._error = None
        self._loop = None
        self._thread = threading.Thread(target=self._run, args=(Gio, GLib, address), daemon=True)
        self._thread.start()
        if not self._ready.wait(20):
            raise h.Skip("the fake notification server did not start")
        if self._error:
            raise h.Skip("the fake notification server could not start: %s" % self._error)

    def _run(self, Gio, GLib, address):
        context = GLib.MainContext()
        context.push_thread_default()
        try:
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                     Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
            node = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML)
            bus.register_object("/org/freedesktop/Notifications", node.interfaces[0],
                                self._call, None, None)
            # DO_NOT_QUEUE: the name is ours at once, or the start fails.
            owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "RequestName",
                                  GLib.Variant("(su)", ("org.freedesktop.Notifications", 4)),
                                  GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10000, None)
            if owned.unpack()[0] != 1:
                raise RuntimeError("org.freedesktop.Notifications is owned already")
            self._loop = GLib.MainLoop(context)
        except Exception as error:  # reported by the constructor
            self._error = error
            self._ready.set()
            return
        self._ready.set()
        self._loop.run()

    def _call(self, _bus, _sender, _path, _interface, method, parameters, invocation):
        if method != "Notify":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        app_name, _replaces, _icon, summary, body, _actions, _hints, _timeout = parameters.unpack()
        with self._lock:
            self.calls.append((app_name, summary, body))
            number = len(self.calls)
        invocation.return_value(self._glib.Variant("(u)", (number,)))

    def recorded(self):
        with self._lock:
            return list(self.calls)

    def stop(self):
        if self._loop is not None:
            self._loop.quit()
        self._thread.join(5)


class Notify(unittest.TestCase):
    def setUp(self):
        self.scratch = h.temp_dir("quillmoor-e2e-notify-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_file_arriving_in_the_background(self):
        desktop = d.Desktop.get()
        fake = FakeNotifications(desktop.bus_address)
        self.addCleanup(fake.stop)
        a, b, window_a, window_b = start_pair(self)
        name = "for A.bin"
        source = h.make_random_file(os.path.join(self.scratch, name), 256 * 1024, seed=7)
        # B's window is clicked, so A receives while another window has the focus.
        send_through_window(window_b, source)
        window_a.wait_rows(lambda rows: rows and rows[-1][3] == "✅ Complete", 60,
                           "the receive row complete")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if ("Quillmoor", "File received", name) in fake.recorded():
                break
            time.sleep(0.2)
        self.assertIn(("Quillmoor", "File received", name), fake.recorded())
        # B sent, and a send is not announced.
        self.assertEqual([c for c in fake.recorded() if c[1] == "File received"],
                         [("Quillmoor", "File received", name)])
        self.assertTrue(a.alive() and b.alive())


if __name__ == "__main__":
    h.main(budget_seconds=400)
