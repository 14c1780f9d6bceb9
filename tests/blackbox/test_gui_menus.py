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
import threading
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402
from test_device_use import MSG_BIND, MSG_BIND_ACK, MSG_DEVICE_PASSWORD, bind_ack, record  # noqa: E402
from test_gui_window import SHOTS, TITLE, DesktopWindow, mapped  # noqa: E402

PASSWORD_REQUIRED, WRONG_PASSWORD = -7, -8
PASSWORD = "Sesame-4711"
IDENTITY = "alice at laptop"
PROMPT = "Please enter the password to use this device"
CONFIG = "/tmp/w.ini"
LOG = "/tmp/x.log"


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


def load_tests(loader, tests, pattern):
    # Only this module's own scenarios, not those of the imported window tests.
    return unittest.TestSuite(DeviceActions(name) for name in loader.getTestCaseNames(DeviceActions)
                              if name in DeviceActions.__dict__)


if __name__ == "__main__":
    unittest.main(verbosity=2)
