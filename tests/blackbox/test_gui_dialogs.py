"""The dialogs in the real window: the statistics viewer fed by the fake server's ping
answers, with "Log to file" writing the CSV lines into the documents folder, and the About
box with its licence. Dialogs are opened through "EVT" (the menus open them the same way
through the controller) and driven with the keyboard; each saves a screenshot.

Runs inside support/sandbox.sh; skipped when Xvfb, openbox, ImageMagick or xdotool are
missing.
"""
import glob
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest as qx  # noqa: E402
import test_gui_window as gw  # noqa: E402

MSG_LIST_IGNORED, MSG_LIST_IGNORED_ACK, MSG_UNIGNORE_DEVICE = 78, 79, 80
CSV_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,srv1,(\d+),\d+\.\d{6}$")


def statistics_files():
    return glob.glob("/tmp/home/qx_statistics.csv") + glob.glob("/tmp/home/*/qx_statistics.csv")


class DialogWindows(gw.DesktopWindow):
    """The window tests' display, window manager and client start; this module's scenarios."""

    def key(self, window, *keys):
        ids = gw.mapped(self.env, window)
        self.assertTrue(ids, window)
        subprocess.run(["xdotool", "windowactivate", "--sync", ids[0]], env=self.env, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=self.env, timeout=10, check=True)

    def click(self, window, x, y):
        """Clicks at (x, y) of the window; negative values count from the right or bottom."""
        ids = gw.mapped(self.env, window)
        self.assertTrue(ids, window)
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], env=self.env, capture_output=True,
                             text=True, timeout=10).stdout
        geometry = dict(line.split("=", 1) for line in out.split())
        x = x if x >= 0 else int(geometry["WIDTH"]) + x
        y = y if y >= 0 else int(geometry["HEIGHT"]) + y
        subprocess.run(["xdotool", "mousemove", "--window", ids[0], str(x), str(y), "click", "1"], env=self.env,
                       timeout=10, check=True)

    def tick_log_to_file(self):
        """Clicks the check box at the viewer's bottom left."""
        self.click("Statistics", 18, -20)

    def test_statistics_log_to_file_and_about(self):
        for path in statistics_files():
            os.remove(path)
        with open("/tmp/w.ini", "w") as ini:
            ini.write("[Transport]\nPingInterval=2\n")
        self.start_client()
        self.server = gw.Server()
        self.server.fake.start()
        self.assertEqual(qx.control(f"MANUAL HUB ADD,127.0.0.1:{self.server.fake.port}", env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: 'serverName="srv1"' in qx.control("GET CLIENT STATE", env=self.env)[0],
                                    timeout=30))

        self.assertEqual(qx.control('EVT,<StringPayload eventId="41"/>', env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: gw.mapped(self.env, "Statistics"), timeout=20))
        self.tick_log_to_file()

        def lines():
            found = []
            for path in statistics_files():
                with open(path, encoding="utf-8") as f:
                    found += f.read().splitlines()
            return found
        if not qx.wait_for(lambda: len(lines()) >= 2, timeout=30):
            self.shot("blackbox_statistics_failed", "Statistics")
            self.fail("no statistics lines: %s" % lines())
        for line in lines():
            self.assertRegex(line, CSV_LINE)
        # The series is drawn in the first colour of the cycle, with its legend.
        self.assertTrue(qx.wait_for(lambda: gw.colour_count(self.shot("blackbox_statistics", "Statistics"),
                                                            (0x70, 0xDB, 0x93), tolerance=12) > 10,
                                    timeout=20, interval=0.5))
        self.tick_log_to_file()

        self.assertEqual(qx.control('EVT,<StringPayload eventId="36"/>', env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: gw.mapped(self.env, "About"), timeout=20))
        self.shot("blackbox_about", "About")
        self.key("About", "Escape")
        self.assertTrue(qx.wait_for(lambda: not gw.mapped(self.env, "About"), timeout=20))
        self.assertEqual(qx.control("EXIT", env=self.env), ("OK", 0))

    def test_ignored_devices_listed_from_the_server_and_unignored_by_token(self):
        self.start_client()
        self.server = gw.Server()
        tokens = b"951/1666,46d/c52b/ABC123"

        def answer(peer, entry, msg):
            if entry["type"] == MSG_LIST_IGNORED:
                peer.send(gw.fs.message(MSG_LIST_IGNORED_ACK, tokens + b"\0"))
                return True
            return self.server.on_message(peer, entry, msg)
        self.server.fake.on_message = answer
        self.server.fake.start()
        self.assertEqual(qx.control(f"MANUAL HUB ADD,127.0.0.1:{self.server.fake.port}", env=self.env), ("OK", 0))
        state = ""

        def connected():
            nonlocal state
            state = qx.control("GET CLIENT STATE", env=self.env)[0]
            return 'serverName="srv1"' in state
        self.assertTrue(qx.wait_for(connected, timeout=30))
        connection = re.search(r'<connection [^>]*connectionId="(\d+)"', state).group(1)
        self.assertEqual(qx.control(f'EVT,<AddressConnIdStringPayload eventId="100" connectionId="{connection}"/>',
                                    env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: gw.mapped(self.env, "Ignored Devices"), timeout=20))
        self.assertTrue(qx.wait_for(lambda: self.server.fake.messages(MSG_LIST_IGNORED), timeout=20))
        request = self.server.fake.messages(MSG_LIST_IGNORED)[0]
        self.assertEqual((request["payloadLength"], request["payload"]), (0, ""))
        self.shot("blackbox_ignored_devices", "Ignored Devices")
        # The second line (the one with a serial), then Unignore beside the list.
        self.click("Ignored Devices", 40, 68)
        self.click("Ignored Devices", -50, 48)
        self.assertTrue(qx.wait_for(lambda: self.server.fake.messages(MSG_UNIGNORE_DEVICE), timeout=20))
        unignore = self.server.fake.messages(MSG_UNIGNORE_DEVICE)[0]
        self.assertEqual(bytes.fromhex(unignore["payload"]), b"46d/c52b/ABC123\0")
        self.key("Ignored Devices", "Escape")
        self.assertTrue(qx.wait_for(lambda: not gw.mapped(self.env, "Ignored Devices"), timeout=20))
        self.assertEqual(qx.control("EXIT", env=self.env), ("OK", 0))


# The base class's own scenarios run in their own module.
for _name in dir(gw.DesktopWindow):
    if _name.startswith("test_") and _name not in DialogWindows.__dict__:
        setattr(DialogWindows, _name, None)

if __name__ == "__main__":
    unittest.main(verbosity=2)
