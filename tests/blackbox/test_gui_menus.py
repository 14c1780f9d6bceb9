"""Device actions of the desktop window end to end: the real qxui with its window on a
private X server, a fake server on loopback, keys typed with xdotool. The password dialog's
answer must reach the server in its digest form with the client identity; with Remember it
is kept (digest only) so that auto-use after a restart asks nobody; Shift+F8 forgets it; no
password or digest appears in any log. Screenshots go to build/screenshots.
"""
import hashlib
import os
import re
import subprocess
import sys
import struct
import threading
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402
from test_device_use import MSG_BIND, MSG_BIND_ACK, MSG_DEVICE_PASSWORD, bind_ack, record  # noqa: E402
from test_gui_window import OUR_UUID, SHOTS, TITLE, DesktopWindow, mapped  # noqa: E402

PASSWORD_REQUIRED, WRONG_PASSWORD = -7, -8
PASSWORD = "Sesame-4711"
IDENTITY = "alice at laptop"
PROMPT = "Please enter the password to use this device"
CONFIG = "/tmp/w.ini"
LOG = "/tmp/x.log"
MSG_UNBIND, MSG_IGNORE_DEVICE, MSG_GET_GADGETS, MSG_GET_GADGETS_ACK, MSG_SEND_TO_GADGET = 35, 61, 89, 90, 91


def device(address, product, serial="", user=None):
    msg = bytearray(fs.device_record(address=address, vendor_id=0x0951, product_id=0x1600 + address,
                                     product=product, state=3 if user else 1, serial=serial))
    msg[33 + 223] = 8
    msg[33 + 137:33 + 153] = b"\x09" * 16 if user else OUR_UUID
    if user:
        msg[33 + 226:33 + 290] = fs.text_field(user, 64)
        msg[33 + 434:33 + 498] = fs.text_field("laptop", 64)
    return bytes(msg)


def gadgets(entries):
    body = struct.pack("<i", len(entries))
    for target, name, host in entries:
        body += struct.pack("<H", target) + fs.text_field(name, 64) + fs.text_field(host, 64)
    return body


class MenuServer:
    """A 4.8.1 server: a free flash disk with a serial, a keyboard used by alice at laptop,
    two gadgets; releases what it is asked to release."""

    DISK, KEYBOARD = 5, 6

    def __init__(self):
        self.fake = fs.FakeServer(devices=[device(self.DISK, "USB Flash Disk", serial="SN-4711"),
                                           device(self.KEYBOARD, "Keyboard", user="alice")],
                                  on_message=self.on_message, config=False,
                                  login_ack_msg=fs.login_ack(name="srv1", serial="SRV1-SERIAL", hostname="srv1host",
                                                             server_version=(4, 8, 1)))

    def on_message(self, peer, entry, msg):
        if entry["type"] == MSG_GET_GADGETS:
            peer.send(fs.message(MSG_GET_GADGETS_ACK, gadgets([(3, "Gadget A", "host1"), (4, "Gadget B", "host2")]),
                                 address=entry["address"]))
            return True
        if entry["type"] == MSG_UNBIND:
            peer.send(device(self.KEYBOARD, "Keyboard"))
            return True
        return False


class ProtectedDevice:
    """Every bind needs a password; only the digest form of PASSWORD with the identity opens it."""

    def __init__(self):
        self.expected = (hashlib.md5(PASSWORD.encode()).hexdigest() + IDENTITY).encode()
        self.fake = fs.FakeServer(devices=[record(1)], on_message=self.on_message, config=False,
                                  login_ack_msg=fs.login_ack(name="fakehub", hostname="fakehost"))

    def on_message(self, peer, entry, msg):
        if entry["type"] == MSG_BIND:
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(PASSWORD_REQUIRED), address=entry["address"]))
            return True
        if entry["type"] == MSG_DEVICE_PASSWORD:
            ok = msg[33:].rstrip(b"\0") == self.expected
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(1 if ok else WRONG_PASSWORD), address=entry["address"]))
            if ok:
                peer.send(record(3, ours=True))
            return True
        return False

    def passwords(self):
        return [bytes.fromhex(e["payload"]).rstrip(b"\0") for e in self.fake.messages(MSG_DEVICE_PASSWORD)]


class DeviceActions(DesktopWindow):
    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=15)

    def write_config(self, port):
        with open(CONFIG, "w") as f:
            f.write("[General]\nClientId=%s\n[Settings]\nManualHubs=127.0.0.1:%d\n" % (IDENTITY, port))

    def setting(self, key):
        m = re.search(r"^%s=(.*)$" % re.escape(key), qx.read(CONFIG) or "", re.M)
        return m.group(1) if m else None

    def exit_client(self, client):
        self.assertEqual(qx.control("EXIT", env=self.env), ("OK", 0))
        self.assertEqual(client.wait(timeout=20), 0)
        return client.stdout.read() + client.stderr.read()

    def test_remembered_password_is_kept_as_digest_and_auto_use_asks_nobody_after_restart(self):
        self.server = ProtectedDevice()
        self.server.fake.start()
        self.write_config(self.server.fake.port)
        client = self.start_client("-l", LOG)
        self.assertTrue(qx.wait_for(lambda: "fakehost" in qx.control("LIST", env=self.env)[0], timeout=20))

        # The server wants a password for the device: the dialog asks. (The USE reply does
        # not wait for a person; the answer goes on without it.)
        use = threading.Thread(target=qx.control, args=("USE,fakehost.5",), kwargs={"env": self.env})
        use.start()
        self.assertTrue(qx.wait_for(lambda: mapped(self.env, PROMPT), timeout=30), "no password dialog")
        dialog = mapped(self.env, PROMPT)[0]
        self.xdo("windowactivate", "--sync", dialog)
        self.xdo("type", "--delay", "30", PASSWORD)
        self.xdo("key", "Tab", "space")  # Remember
        qx.wait_for(lambda: False, timeout=0.5)  # let it paint the tick
        self.shot("gui_password_dialog", PROMPT)
        self.xdo("key", "Tab", "space")  # OK
        self.assertTrue(qx.wait_for(lambda: self.server.passwords(), timeout=20), "no password reached the server")
        self.assertEqual(self.server.passwords(), [self.server.expected])
        self.assertTrue(qx.wait_for(lambda: 'state="3"' in qx.control("GET CLIENT STATE", env=self.env)[0],
                                    timeout=20))
        use.join(timeout=30)
        output = self.exit_client(client)
        saved = self.setting("PresavedPasswords")
        self.assertIsNotNone(saved, qx.read(CONFIG))
        self.assertIn(self.server.expected.decode(), saved)
        self.assertNotIn(PASSWORD, qx.read(CONFIG))

        # With an auto-use rule, after a restart the saved digest answers the server and no
        # dialog opens.
        with open(CONFIG, "a") as f:
            f.write("[AutoShare]\nAll=1\n")
        client = self.start_client("-l", LOG)
        seen_dialog = []
        self.assertTrue(qx.wait_for(lambda: seen_dialog.extend(mapped(self.env, PROMPT)) or
                                    len(self.server.passwords()) == 2, timeout=30),
                        "the saved password was not sent: %s %s\n%s" % (seen_dialog[:1], len(self.server.fake.messages(MSG_BIND)), qx.read(CONFIG)))
        self.assertEqual(self.server.passwords()[1], self.server.expected)
        self.assertEqual(seen_dialog, [])
        self.shot("gui_password_auto_used")

        # Shift+F8 forgets every saved password and says so.
        self.xdo("windowactivate", "--sync", mapped(self.env, TITLE)[0])
        self.xdo("key", "--clearmodifiers", "shift+F8")
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no confirmation")
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "gui_shift_f8_cleared.png")],
                       env=self.env, timeout=30, check=True)
        self.xdo("key", "Return")
        output += self.exit_client(client)
        self.assertIn(self.setting("PresavedPasswords"), ("", None))

        digest = hashlib.md5(PASSWORD.encode()).hexdigest()
        for name, text in (("log", qx.read(LOG) or ""), ("output", output),
                           ("syslog", qx.read("/tmp/syslog.log") or "")):
            self.assertNotIn(PASSWORD, text, name)
            self.assertNotIn(digest, text, name)


class MenuActions(DesktopWindow):
    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=15)

    def focus_row(self, row):
        """Clicks the tree row that many below the root (rows are 23 pixels apart)."""
        window = mapped(self.env, TITLE)[0]
        self.xdo("windowactivate", "--sync", window)
        # Far enough from the last click in time that the toolkit sees no double click.
        qx.wait_for(lambda: False, timeout=1.0)
        self.xdo("mousemove", "--window", window, "120", str(12 + 23 * row))
        self.xdo("click", "1")
        qx.wait_for(lambda: False, timeout=0.5)

    def screen(self, name):
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")], env=self.env, timeout=30,
                       check=True)

    def test_menus_and_prompts_reach_the_server(self):
        self.server = MenuServer()
        self.server.fake.start()
        self.start_client()
        self.assertEqual(qx.control("MANUAL HUB ADD,127.0.0.1:%d" % self.server.fake.port, env=self.env), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: 'clientId="alice"' in qx.control("GET CLIENT STATE", env=self.env)[0],
                                    timeout=20))
        fake = self.server.fake
        # Rows: root, srv1, "Keyboard (In use by alice at laptop)", "USB Flash Disk".
        # Shift+F10 on the flash disk: the menu asks for gadgets; "Send to" > first entry.
        self.focus_row(3)
        self.open_popup_menu()
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_GET_GADGETS], timeout=20))
        qx.wait_for(lambda: False, timeout=1.0)
        self.screen("gui_menu_send_to")
        self.xdo("key", "Up", "Right")
        qx.wait_for(lambda: False, timeout=0.5)
        self.screen("gui_menu_send_to_open")
        self.xdo("key", "Return")
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_SEND_TO_GADGET], timeout=20),
                        "nothing was sent to the gadget")
        sent = fake.messages(MSG_SEND_TO_GADGET)[0]
        self.assertEqual(sent["address"], MenuServer.DISK)
        self.assertEqual(struct.unpack("<H", bytes.fromhex(sent["payload"])[:2])[0], 3)

        # Enter on alice's keyboard (administrator): the disconnect question; Yes releases it.
        self.focus_row(2)
        self.xdo("key", "Return")
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no question")
        self.screen("gui_prompt_disconnect_user")
        self.xdo("key", "Return")
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_UNBIND], timeout=20),
                        "the other user was not disconnected")
        self.assertEqual(fake.messages(MSG_UNBIND)[0]["address"], MenuServer.KEYBOARD)
        self.assertEqual(qx.control("CONFIG_READ_BOOL,/General/KickUserPrompt,1", env=self.env)[0], "TRUE")

        # Alice takes it again; this time "Yes, never prompt" (buttons: Yes never prompt, No, Yes).
        fake.peers[-1].send(device(MenuServer.KEYBOARD, "Keyboard", user="alice"))
        self.assertTrue(qx.wait_for(lambda: 'clientId="alice"' in qx.control("GET CLIENT STATE", env=self.env)[0],
                                    timeout=20))
        self.focus_row(2)
        self.xdo("key", "Return")
        self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no question")
        self.xdo("key", "shift+Tab", "shift+Tab", "space")
        self.assertTrue(fake.wait_for(lambda t: len([e for e in t if e.get("type") == MSG_UNBIND]) == 2, timeout=20))
        self.assertEqual(qx.control("CONFIG_READ_BOOL,/General/KickUserPrompt,1", env=self.env)[0], "FALSE")

        # Ignore... on the flash disk (4.8.1, with serial): three buttons; Escape sends nothing,
        # then "Just This" sends the serial-qualified request.
        for answer in ("Escape", "shift+Tab"):  # the buttons: Just This, Cancel (default), All
            self.focus_row(3)
            self.open_popup_menu()
            self.xdo("key", *(["Down"] * 5), "Return")
            self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 2, timeout=20), "no question")
            self.screen("gui_prompt_ignore_%s" % ("escape" if answer == "Escape" else "just_this"))
            self.xdo("key", answer, *(["Return"] if answer != "Escape" else []))
            self.assertTrue(qx.wait_for(lambda: len(mapped(self.env, TITLE)) == 1, timeout=20))
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_IGNORE_DEVICE], timeout=20))
        ignores = fake.messages(MSG_IGNORE_DEVICE)
        self.assertEqual(len(ignores), 1)
        body = bytes.fromhex(ignores[0]["payload"])
        self.assertEqual(struct.unpack("<HHB", body[:5]), (0x0951, 0x1605, 1))
        self.assertTrue(body[5:].startswith(b"SN-4711"))

        # The server menu of a 4.8.1 server offers Show Hubs (picture only).
        self.focus_row(1)
        self.open_popup_menu()
        qx.wait_for(lambda: False, timeout=1.0)  # painted
        self.screen("gui_menu_server")
        self.xdo("key", "Escape")

        # A double click on the free flash disk asks the server for it.
        self.focus_row(3)
        self.xdo("click", "--repeat", "2", "--delay", "80", "1")
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_BIND], timeout=20),
                        "the double click requested nothing")
        self.assertEqual([e["address"] for e in fake.messages(MSG_BIND)], [MenuServer.DISK])


def load_tests(loader, tests, pattern):
    # Only this module's own scenarios, not those of the imported window tests.
    return unittest.TestSuite(case(name) for case in (DeviceActions, MenuActions)
                              for name in loader.getTestCaseNames(case) if name in case.__dict__)


if __name__ == "__main__":
    unittest.main(verbosity=2)
