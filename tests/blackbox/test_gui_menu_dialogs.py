"""The properties and settings dialogs end to end, opened through the popup menus of the real
window: the real qxui on a private X server (openbox), a fake server on loopback, keys and
clicks from xdotool. Requests the dialogs make must reach the fake byte for byte; settings
are read back over "-t". One screenshot per dialog into build/screenshots.

Runs inside support/sandbox.sh; skipped when Xvfb, openbox, ImageMagick or xdotool are
missing.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402
from test_gui_menus import device  # noqa: E402
from test_gui_window import TITLE, DesktopWindow, mapped  # noqa: E402

MSG_RENAME_SERVER = 40
MSG_ADD_REVERSE_CLIENT, MSG_REMOVE_REVERSE_CLIENT, MSG_LIST_REVERSE_CLIENTS, MSG_LIST_REVERSE_CLIENTS_ACK = 62, 63, 64, 65


class DialogServer:
    """srv1 (4.8.1) with a flash disk; keeps a reverse-client list."""

    DISK = 5

    def __init__(self):
        self.clients = ["clienta:7573", "clientb:7573"]
        self.fake = fs.FakeServer(devices=[device(self.DISK, "USB Flash Disk", serial="SN-4711")],
                                  on_message=self.on_message, config=False,
                                  login_ack_msg=fs.login_ack(name="srv1", serial="SRV1-SERIAL", hostname="srv1host",
                                                             server_version=(4, 8, 1)))

    def on_message(self, peer, entry, msg):
        if entry["type"] == MSG_LIST_REVERSE_CLIENTS:
            peer.send(fs.message(MSG_LIST_REVERSE_CLIENTS_ACK, ",".join(self.clients).encode() + b"\0"))
            return True
        return False

    def payloads(self, kind):
        return [bytes.fromhex(e["payload"]) for e in self.fake.messages(kind)]


class MenuDialogs(DesktopWindow):
    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=15).stdout

    def pause(self, seconds):
        qx.wait_for(lambda: False, timeout=seconds)

    def focus_row(self, row):
        """Clicks the tree row that many below the root (rows are 23 pixels apart)."""
        window = mapped(self.env, TITLE)[0]
        self.xdo("windowactivate", "--sync", window)
        self.pause(1.0)  # far from the last click: no double click
        self.xdo("mousemove", "--window", window, "120", str(12 + 23 * row))
        self.xdo("click", "1")
        self.pause(0.5)

    def menu(self, row, *keys):
        """Opens the popup menu of a tree row and picks an item with keys."""
        self.focus_row(row)
        self.open_popup_menu()
        self.xdo("key", *keys)

    def dialog(self, title, timeout=30):
        self.assertTrue(qx.wait_for(lambda: mapped(self.env, title), timeout=timeout), "no %r dialog" % title)
        self.pause(1.0)  # painted
        return mapped(self.env, title)[0]

    def click(self, window, x, y):
        """Clicks at (x, y) of the window; negative values count from the right or bottom."""
        geometry = dict(line.split("=", 1) for line in self.xdo("getwindowgeometry", "--shell", window).split())
        x = x if x >= 0 else int(geometry["WIDTH"]) + x
        y = y if y >= 0 else int(geometry["HEIGHT"]) + y
        self.xdo("windowactivate", "--sync", window)
        self.xdo("mousemove", "--window", window, str(x), str(y), "click", "1")
        self.pause(0.5)

    def close(self, title):
        """Escape, or the button at the bottom right where a dialog has no cancel button."""
        self.xdo("windowactivate", "--sync", mapped(self.env, title)[0])
        self.xdo("key", "Escape")
        if not qx.wait_for(lambda: not mapped(self.env, title), timeout=3):
            self.click(mapped(self.env, title)[0], -45, -20)
        self.assertTrue(qx.wait_for(lambda: not mapped(self.env, title), timeout=20), "%r stayed open" % title)

    def answer_prompt(self, text):
        """Types into the text prompt that opened over a dialog (a second window) and confirms."""
        self.pause(1.0)
        self.xdo("key", "ctrl+a")
        self.xdo("type", "--delay", "30", text)
        self.xdo("key", "Return")
        self.pause(1.0)

    def test_dialogs_through_the_menus(self):
        self.server = DialogServer()
        self.server.fake.start()
        # The restart after Save starts the client without options, so this run uses the
        # default configuration (in the sandbox's own home) from the start.
        client = subprocess.Popen([qx.QXUI], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(client)
        self.assertTrue(qx.wait_for(lambda: mapped(self.env, TITLE), timeout=30), "the window did not open")
        self.assertEqual(qx.control("MANUAL HUB ADD,127.0.0.1:%d" % self.server.fake.port, env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: 'serverName="srv1"' in qx.control("GET CLIENT STATE", env=self.env)[0],
                                    timeout=30))
        fake = self.server.fake
        # Rows: root, srv1, "USB Flash Disk". Server Properties is the server menu's last item.
        self.menu(1, "Up", "Return")
        dialog = self.dialog("Server Properties")
        self.shot("dialogs_server_properties", "Server Properties")
        # (Rename) beside the name: a prompt; the new name goes out as its UTF-8 bytes.
        self.click(dialog, 250, 14)
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no rename prompt")
        self.answer_prompt("Lab Bench \u00e9")
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_RENAME_SERVER], timeout=20),
                        "no rename reached the server")
        self.assertEqual(self.server.payloads(MSG_RENAME_SERVER), ["Lab Bench \u00e9".encode()])
        self.close("Server Properties")

        # Device Properties: the device menu's last item.
        self.menu(2, "Up", "Return")
        self.dialog("Device Properties")
        self.shot("dialogs_device_properties", "Device Properties")
        self.close("Device Properties")

        # Reverse Clients: the list comes from the server; Add and Remove go to it.
        self.menu(1, "Up", "Up", "Return")
        dialog = self.dialog("Specify Reverse Clients")
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_LIST_REVERSE_CLIENTS],
                                      timeout=20))
        self.assertEqual(self.server.payloads(MSG_LIST_REVERSE_CLIENTS), [b""])
        self.pause(1.0)
        self.shot("dialogs_reverse_clients", "Specify Reverse Clients")
        self.click(dialog, -60, 31)  # Add
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no client prompt")
        self.answer_prompt("clientc")
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_ADD_REVERSE_CLIENT],
                                      timeout=20), "no add request")
        self.assertEqual(self.server.payloads(MSG_ADD_REVERSE_CLIENT), [b"clientc:7573\0"])
        self.click(dialog, 60, 22)  # the first line, clienta
        self.click(dialog, -60, 75)  # Remove
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_REMOVE_REVERSE_CLIENT],
                                      timeout=20), "no remove request")
        self.assertEqual(self.server.payloads(MSG_REMOVE_REVERSE_CLIENT), [b"clienta:7573\0"])
        self.close("Specify Reverse Clients")

        # Specify USB Servers (the root menu's second item): "MyHost" is kept as myhost:7575.
        self.menu(0, "Down", "Down", "Return")
        dialog = self.dialog("Specify USB Servers")
        self.shot("dialogs_manual_servers", "Specify USB Servers")
        self.click(dialog, -60, 69)  # Add
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no server prompt")
        self.answer_prompt("MyHost")
        self.assertTrue(qx.wait_for(lambda: "myhost:7575" in qx.control("CONFIG_READ_STRING,/Settings/ManualHubs",
                                                                          env=self.env)[0], timeout=20),
                        qx.control("CONFIG_READ_STRING,/Settings/ManualHubs", env=self.env))
        self.assertNotIn("MyHost", qx.control("CONFIG_READ_STRING,/Settings/ManualHubs", env=self.env)[0])
        self.shot("dialogs_manual_servers_added", "Specify USB Servers")
        self.close("Specify USB Servers")

        # Advanced Settings (third from the end of the root menu): Save writes every setting and
        # the client starts again as a new process with the same configuration file.
        self.assertEqual(qx.control("CONFIG_READ_STRING,/General/AutoUseDelaySec,unset", env=self.env)[0], "unset")
        self.menu(0, "Up", "Up", "Up", "Return")
        dialog = self.dialog("Settings")
        self.shot("dialogs_settings", "Settings")
        client = self.procs[-1]
        self.click(dialog, 290, 22)  # the Ping page; its first field is the ping period
        self.xdo("key", "Tab", "ctrl+a")
        self.xdo("type", "--delay", "30", "17")
        self.pause(0.5)
        self.shot("dialogs_settings_ping", "Settings")
        self.click(dialog, -148, -28)  # Save
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no restart question")
        self.pause(1.0)
        self.xdo("key", "Return")  # Yes
        self.assertEqual(client.wait(timeout=30), 0)

        def restarted():
            pids = subprocess.run(["pgrep", "-x", "qxui"], capture_output=True, text=True).stdout.split()
            return [p for p in pids if int(p) != client.pid]
        self.assertTrue(qx.wait_for(restarted, timeout=30), "no new process")
        self.assertTrue(qx.wait_for(lambda: mapped(self.env, TITLE), timeout=30), "the new window did not open")
        self.assertTrue(qx.wait_for(lambda: qx.control("CONFIG_READ_INT,/Transport/PingInterval,0",
                                                       env=self.env)[0] == "17", timeout=30),
                        qx.control("CONFIG_READ_INT,/Transport/PingInterval,0", env=self.env))
        for key, value in (("/General/AutoUseDelaySec", "0"), ("/General/RetryAutoUseDelaySec", "2"),
                           ("/General/Language", "EN-US"), ("/General/SSLPort", "7574")):
            self.assertEqual(qx.control("CONFIG_READ_STRING,%s,unset" % key, env=self.env)[0], value, key)
        self.assertIn("myhost:7575", qx.control("CONFIG_READ_STRING,/Settings/ManualHubs", env=self.env)[0])
        # The new instance connects to the stored servers again.
        self.assertTrue(qx.wait_for(lambda: 'serverName="srv1"' in qx.control("GET CLIENT STATE", env=self.env)[0],
                                    timeout=30))
        self.assertEqual(qx.control("EXIT", env=self.env), ("OK", 0))


def load_tests(loader, tests, pattern):
    # Only this module's own scenarios, not those of the imported window tests.
    return unittest.TestSuite(MenuDialogs(name) for name in loader.getTestCaseNames(MenuDialogs)
                              if name in MenuDialogs.__dict__)


if __name__ == "__main__":
    unittest.main(verbosity=2)
