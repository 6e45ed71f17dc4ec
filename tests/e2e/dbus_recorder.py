"""What the shell says on the test's private session bus.

A recording notification service (org.freedesktop.Notifications), a
recording file manager (org.freedesktop.FileManager1) and a listener for
launcher-entry badge updates, all on one connection served by a GLib main loop
in a thread of its own.
"""

import threading
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
from waiting import wait_until  # noqa: E402

NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
LAUNCHER_ENTRY_IFACE = "com.canonical.Unity.LauncherEntry"

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

FILE_MANAGER_NAME = "org.freedesktop.FileManager1"
FILE_MANAGER_PATH = "/org/freedesktop/FileManager1"

FILE_MANAGER_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

START_WAIT_S = 10


class BusRecorder:
    def __init__(self, address):
        self.address = address
        self._cond = threading.Condition()
        self.notifications = []   # dicts: app_name, app_icon, summary, body, hints (name: value), sender, at
        self.badge_updates = []   # dicts: app_uri, properties, sender, at
        self.method_calls = []    # names of every method the notification service got
        self.file_manager_calls = []  # dicts: method, uris, startup_id, sender, at
        self._next_id = 1
        self._loop = None
        self._ctx = None
        self._thread = None
        self._ready = threading.Event()
        self._error = None

    # --- service side (runs in the recorder's thread) ---

    def _on_method(self, conn, sender, path, iface, method, params, invocation):
        with self._cond:
            self.method_calls.append(method)
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("yelt-e2e-recorder", "yeltOS tests", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, app_icon, summary, body, _actions, hints, _timeout = params.unpack()
            with self._cond:
                nid = replaces_id if replaces_id else self._next_id
                self._next_id += 1
                self.notifications.append({
                    "app_name": app_name, "app_icon": app_icon, "summary": summary, "body": body,
                    "hints": hints, "sender": sender, "at": time.monotonic(),
                })
                self._cond.notify_all()
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_file_manager(self, conn, sender, path, iface, method, params, invocation):
        uris, startup_id = params.unpack()
        with self._cond:
            self.file_manager_calls.append({"method": method, "uris": list(uris), "startup_id": startup_id,
                                            "sender": sender, "at": time.monotonic()})
            self._cond.notify_all()
        invocation.return_value(None)

    def _own(self, conn, name):
        reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", GLib.Variant("(su)", (name, 4)),  # DO_NOT_QUEUE
                               GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] != 1:  # PRIMARY_OWNER
            raise RuntimeError("could not own " + name)

    def _on_badge(self, conn, sender, path, iface, signal, params):
        app_uri, props = params.unpack()
        with self._cond:
            self.badge_updates.append({"app_uri": app_uri, "properties": props, "sender": sender,
                                       "path": path, "at": time.monotonic()})
            self._cond.notify_all()

    def _serve(self):
        self._ctx = GLib.MainContext.new()
        self._ctx.push_thread_default()
        try:
            conn = Gio.DBusConnection.new_for_address_sync(
                self.address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
            conn.register_object(NOTIFICATIONS_PATH, node.interfaces[0], self._on_method, None, None)
            files = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML)
            conn.register_object(FILE_MANAGER_PATH, files.interfaces[0], self._on_file_manager, None, None)
            conn.signal_subscribe(None, LAUNCHER_ENTRY_IFACE, "Update", None, None,
                                  Gio.DBusSignalFlags.NONE, self._on_badge)
            self._own(conn, NOTIFICATIONS_NAME)
            self._own(conn, FILE_MANAGER_NAME)
            self._conn = conn
            self._loop = GLib.MainLoop.new(self._ctx, False)
        except Exception as e:  # reported to start() in the harness thread
            self._error = e
            self._ready.set()
            self._ctx.pop_thread_default()
            return
        self._ready.set()
        self._loop.run()
        try:
            self._conn.close_sync(None)
        except GLib.Error:
            pass  # the bus may be gone already at teardown
        self._ctx.pop_thread_default()

    # --- harness side ---

    def start(self):
        self._thread = threading.Thread(target=self._serve, name="bus-recorder", daemon=True)
        self._thread.start()
        if not self._ready.wait(START_WAIT_S):
            raise RuntimeError("notification recorder did not start")
        if self._error is not None:
            raise RuntimeError(f"notification recorder failed: {self._error}")

    def stop(self):
        if self._loop is not None:
            self._loop.quit()
            self._ctx.wakeup()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def wait_for(self, what, timeout):
        return wait_until(self._cond, lambda: what(self), timeout)

    def release_file_manager(self):
        """Gives up the file manager's name, as on a desktop without one; answers once it is gone."""
        reply = self._conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "ReleaseName", GLib.Variant("(s)", (FILE_MANAGER_NAME,)),
                                     GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] != 1:  # RELEASED
            raise RuntimeError("could not give up " + FILE_MANAGER_NAME)

    def snapshot(self):
        with self._cond:
            return {"notifications": list(self.notifications), "badge_updates": list(self.badge_updates),
                    "method_calls": list(self.method_calls), "file_manager_calls": list(self.file_manager_calls)}
