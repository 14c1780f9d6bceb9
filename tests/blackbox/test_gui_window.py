"""The desktop window end to end: the real qxui with its window on a private X server
(openbox for decorations), a fake USB server on loopback, and -t commands. Each scenario
saves screenshots into build/screenshots; the checks look at windows (xwininfo) and at
the colours of the tree's status bullets.

Runs inside support/sandbox.sh; skipped when Xvfb, openbox, ImageMagick or xdotool are
missing.
"""
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402
import xdisplay  # noqa: E402

TOOLS = ("Xvfb", "openbox", "import", "convert", "xwininfo", "xprop", "xdotool")
TITLE = "Quorvex Client"
SHOTS = os.path.join(os.path.dirname(os.path.abspath(qx.QXUI)), "screenshots")
GREEN, RED = (0x2F, 0xA6, 0x4A), (0xD6, 0x2C, 0x2C)
MSG_BIND, MSG_UNBIND, MSG_BIND_ACK, MSG_UNBIND_ACK, MSG_SERVER_MESSAGE = 25, 35, 39, 7, 24
OUR_UUID = bytes(range(16))  # the uuid the fake's login acknowledgement gives this client


def device(address, product, cls, protocol=0, state=1, ours=False, user=None):
    msg = bytearray(fs.device_record(address=address, vendor_id=0x0951, product_id=0x1600 + address,
                                     product=product, state=state))
    msg[33 + 223] = cls
    msg[33 + 225] = protocol
    msg[33 + 137:33 + 153] = OUR_UUID if ours else b"\x09" * 16
    if user:
        msg[33 + 226:33 + 290] = fs.text_field(user, 64)
        msg[33 + 434:33 + 498] = fs.text_field("laptop", 64)
    return bytes(msg)


def bind_ack():
    body = bytearray(4 + 1 + 65553)
    struct.pack_into("<i", body, 0, 1)
    body[4] = 1
    body[5:5 + 18] = bytes([18, 1, 0, 2, 0, 0, 0, 64, 0x51, 0x09, 0x05, 0x16, 0, 1, 1, 2, 3, 1])
    config = bytes([9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 80, 0,
                    7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0])
    body[23:23 + len(config)] = config
    return bytes(body) + b"USB Flash Disk\0"


class Server:
    """srv1 with a flash disk and a keyboard; binds and releases the flash disk."""

    DISK, KEYBOARD = 5, 6

    def __init__(self):
        self.fake = fs.FakeServer(devices=[device(self.DISK, "USB Flash Disk", 8),
                                           device(self.KEYBOARD, "Keyboard", 3, 1)],
                                  on_message=self.on_message, config=False,
                                  login_ack_msg=fs.login_ack(name="srv1", serial="SRV1-SERIAL", hostname="srv1host"))

    def on_message(self, peer, entry, msg):
        if entry["type"] == MSG_BIND:
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(), address=entry["address"]))
            peer.send(device(self.DISK, "USB Flash Disk", 8, state=3, ours=True))
            return True
        if entry["type"] == MSG_UNBIND:
            peer.send(fs.message(MSG_UNBIND_ACK, struct.pack("<i", 0), address=entry["address"]))
            peer.send(device(self.DISK, "USB Flash Disk", 8))
            return True
        return False

    def peer(self):
        return self.fake.peers[-1]


def windows(env):
    """(id, name, mapped) of the root window's children."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, env=env,
                         timeout=10).stdout
    found = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("0x") and '"' in line:
            found.append((line.split()[0], line.split('"')[1]))
    return found


def mapped(env, name):
    """True when a viewable window of that name exists (openbox reparents: search all)."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], capture_output=True,
                       text=True, env=env, timeout=10)
    return [w for w in r.stdout.split() if w]


def colour_count(path, rgb, tolerance=24):
    """Pixels of the PNG within the tolerance of the colour."""
    out = subprocess.run(["convert", path, "-depth", "8", "txt:-"], capture_output=True, text=True,
                         timeout=30).stdout
    n = 0
    for line in out.splitlines()[1:]:
        try:
            values = line.split("(", 1)[1].split(")", 1)[0].split(",")
            r, g, b = (int(float(v)) for v in values[:3])
        except (IndexError, ValueError):
            continue
        if abs(r - rgb[0]) <= tolerance and abs(g - rgb[1]) <= tolerance and abs(b - rgb[2]) <= tolerance:
            n += 1
    return n


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs Xvfb, openbox, ImageMagick, x11-utils, xdotool")
class DesktopWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs("/tmp/home", exist_ok=True)
        cls.xvfb, cls.env = xdisplay.start_xvfb(HOME="/tmp/home", GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        cls.wm = xdisplay.start_openbox(cls.env)
        if cls.wm is None:
            xdisplay.stop(cls.xvfb)
            raise RuntimeError("openbox did not start managing windows")
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        xdisplay.stop(cls.wm, cls.xvfb)

    def setUp(self):
        self.procs = []
        self.server = None
        for path in ("/tmp/w.ini", "/tmp/x.log"):
            if os.path.exists(path):
                os.remove(path)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=5)
        qx.kill_all_qxui()
        if self.server:
            self.server.fake.stop()

    def start_client(self, *args):
        p = subprocess.Popen([qx.QXUI, "-c", "/tmp/w.ini", *args], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.assertTrue(qx.wait_for(lambda: mapped(self.env, TITLE), timeout=30), "the window did not open")
        return p

    def open_popup_menu(self):
        """Shift+F10 on the focused row; returns once the popup menu is open, so the keys that
        follow reach the menu and not the tree."""
        subprocess.run(["xdotool", "key", "--clearmodifiers", "shift+F10"], env=self.env, capture_output=True,
                       timeout=15)
        self.assertTrue(qx.wait_for(lambda: xdisplay.popup_menu_open(self.env), timeout=30), "no popup menu")

    def shot(self, name, window=TITLE):
        """Screenshot of the named window (the first visible one) into build/screenshots."""
        path = os.path.join(SHOTS, name + ".png")
        ids = mapped(self.env, window)
        target = ids[0] if ids else "root"
        subprocess.run(["import", "-window", target, path], env=self.env, timeout=30, check=True)
        return path

    def wait_colour(self, name, rgb, present=True, timeout=20):
        return qx.wait_for(lambda: (colour_count(self.shot(name), rgb) > 0) == present, timeout=timeout, interval=0.3)

    def test_servers_devices_use_and_removal_show_in_the_tree(self):
        self.start_client()
        self.server = Server()
        self.server.fake.start()
        port = self.server.fake.port
        self.assertEqual(qx.control(f"MANUAL HUB ADD,127.0.0.1:{port}", env=self.env), ("OK", 0))
        # The green bullet of a connected server.
        self.assertTrue(self.wait_colour("window_1_server_connected", GREEN))
        # The dark pixels of the tree with both devices listed, counted once painting is over
        # (two shots alike): the bullet turns green before the device records arrive, and a
        # count taken then is met again neither in use nor after the release.
        self.assertTrue(qx.wait_for(lambda: all('product="%s"' % p in qx.control("GET CLIENT STATE", env=self.env)[0]
                                                for p in ("USB Flash Disk", "Keyboard")), timeout=20))
        counts = []

        def steady():
            counts.append(colour_count(self.shot("window_1_server_connected"), (0, 0, 0), 60))
            return len(counts) >= 2 and counts[-1] == counts[-2]
        self.assertTrue(qx.wait_for(steady, timeout=20, interval=0.3), counts)
        plain = counts[-1]
        self.assertEqual(qx.control("USE,srv1host.5", env=self.env), ("OK", 0))
        # "(In use by you)" in bold: many more dark text pixels; back to the same after release.
        self.assertTrue(qx.wait_for(lambda: colour_count(self.shot("window_2_device_in_use"), (0, 0, 0), 60)
                                    > plain * 1.3, timeout=20, interval=0.3))
        self.assertEqual(qx.control("STOP USING,srv1host.5", env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: colour_count(self.shot("window_2b_released"), (0, 0, 0), 60) == plain,
                                    timeout=20, interval=0.3))
        self.server.peer().send(device(Server.KEYBOARD, "Keyboard", 3, 1, state=3, user="alice (laptop)"))
        # The state document is made on the main thread after the record was handled there.
        self.assertTrue(qx.wait_for(lambda: 'clientId="alice (laptop)"' in qx.control("GET CLIENT STATE",
                                                                                       env=self.env)[0], timeout=20))
        self.shot("window_3_used_elsewhere")

        # Decorations through the command interface: a suffix and an icon; an index past the
        # image list and a record of the wrong kind change nothing and crash nothing.
        evt = 'EVT,<AddressConnIdStringPayload eventId="%d" address="6" connectionId="1" string="%s"/>'
        self.assertEqual(qx.control(evt % (125, "[x]"), env=self.env), ("OK", 0))
        self.assertEqual(qx.control(evt % (144, "5"), env=self.env), ("OK", 0))
        self.assertEqual(qx.control(evt % (144, "99"), env=self.env), ("OK", 0))
        self.assertNotEqual(qx.control('EVT,<StringPayload eventId="15" string="x"/>', env=self.env)[0], "OK")
        self.assertIn("srv1", qx.control("GET CLIENT STATE", env=self.env)[0])
        self.shot("window_3b_decorated")

        # Removing the manual server takes its node away: no bullet is left.
        self.assertEqual(qx.control(f"MANUAL HUB REMOVE,127.0.0.1:{port}", env=self.env), ("OK", 0))
        self.assertTrue(self.wait_colour("window_4_server_removed", GREEN, present=False))

    def test_closing_hides_the_window_and_show_brings_it_back(self):
        client = self.start_client()
        ids = mapped(self.env, TITLE)
        subprocess.run(["xdotool", "windowactivate", "--sync", ids[0]], env=self.env, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], env=self.env, timeout=10)
        self.assertTrue(qx.wait_for(lambda: not mapped(self.env, TITLE), timeout=15), "the window stayed")
        self.assertIsNone(client.poll())
        self.assertEqual(qx.control("SHOW", env=self.env)[1], 0)
        self.assertTrue(qx.wait_for(lambda: mapped(self.env, TITLE), timeout=15), "SHOW did not bring it back")
        self.shot("window_5_shown_again")
        self.assertEqual(qx.control("EXIT", env=self.env), ("OK", 0))
        self.assertEqual(client.wait(timeout=20), 0)
        ini = qx.read("/tmp/w.ini") or ""
        self.assertIn("MainFrameWidth=", ini)
        self.assertIn("MainFrameX=", ini)

    def test_errors_pop_up_system_messages_and_server_messages_coalesce(self):
        self.start_client()
        self.server = Server()
        self.server.fake.start()
        self.assertEqual(qx.control(f"MANUAL HUB ADD,127.0.0.1:{self.server.fake.port}", env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: self.server.fake.peers and self.server.fake.peers[-1].logged_in,
                                    timeout=20))
        # A message too short for its type is dropped with an error line: the viewer pops up.
        self.server.peer().send(fs.message(16, b"\0" * 100))
        self.assertTrue(qx.wait_for(lambda: mapped(self.env, "System Messages"), timeout=20))
        self.shot("window_6_system_messages", "System Messages")
        self.assertEqual(qx.control("CLEAR LOG", env=self.env)[1], 0)
        self.shot("window_7_system_messages_cleared", "System Messages")

        # Five server messages in a burst: one list window titled like the main window.
        for i in range(5):
            self.server.peer().send(fs.message(MSG_SERVER_MESSAGE, f"Notice {i}".encode() + b"\0"))
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20),
                        "no message list window")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "window_8_message_list.png")],
                       env=self.env, timeout=30, check=True)

    def test_with_a_log_file_messages_stay_in_the_log(self):
        self.start_client("-l", "/tmp/x.log")
        self.server = Server()
        self.server.fake.start()
        self.assertEqual(qx.control(f"MANUAL HUB ADD,127.0.0.1:{self.server.fake.port}", env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: self.server.fake.peers and self.server.fake.peers[-1].logged_in,
                                    timeout=20))
        for i in range(3):
            self.server.peer().send(fs.message(MSG_SERVER_MESSAGE, f"Quiet {i}".encode() + b"\0"))
        self.assertTrue(qx.wait_for(lambda: "Quiet 2" in (qx.read("/tmp/x.log") or ""), timeout=20))
        self.assertEqual(len(mapped(self.env, TITLE)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
