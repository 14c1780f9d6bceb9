"""The server administration window end to end: the real graphical client logs in to a fake
server that offers administration; the server's encrypted document arrives, the password is
typed into the prompt, the dialog's script runs, and the fake decrypts every command with its
own cipher code and answers into the script's callbacks (one and two arguments). A wrong
password gives "That password is not correct" and the client keeps running.

Runs inside support/sandbox.sh with its own Xvfb; skipped without Xvfb, x11-utils or xdotool.
"""
import os
import shutil
import subprocess
import sys
import unittest

SUPPORT = os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, SUPPORT)
import fake_admin  # noqa: E402
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402
import xdisplay  # noqa: E402

TOOLS = ("Xvfb", "xwininfo", "xprop", "xdotool")
LOG = "/tmp/admin.log"
CONFIG = "/tmp/admin.ini"
MSG_READY = 9
MSG_ADMIN_REQUEST = 54


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs Xvfb, x11-utils and xdotool")
class ServerAdministration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.env = xdisplay.start_xvfb(GDK_BACKEND="x11", NO_AT_BRIDGE="1")

    @classmethod
    def tearDownClass(cls):
        xdisplay.stop(cls.xvfb)

    def setUp(self):
        self.client = None
        self.fake = None

    def tearDown(self):
        if self.client and self.client.poll() is None:
            self.client.kill()
            self.client.wait(timeout=5)
        qx.kill_all_qxui()
        if self.fake:
            self.fake.stop()

    def xdo(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=15).stdout.strip()

    def window(self, title, timeout=40):
        found = []

        def look():
            out = self.xdo("search", "--onlyvisible", "--name", title)
            found[:] = out.split()
            return bool(found)
        self.assertTrue(qx.wait_for(look, timeout=timeout), "no window %r; log:\n%s" % (title, qx.read(LOG)))
        return found[0]

    def start(self, admin, unasked=False):
        # With unasked, the server also pushes its document right after the login.
        self.fake = fs.FakeServer(on_message=admin.on_message, after_login=admin.send_gui if unasked else None)
        self.fake.start()
        with open(CONFIG, "w") as f:
            f.write("[General]\nAutoFind=false\nClientId=tester\n[Settings]\nManualHubs=127.0.0.1:%d\n"
                    % self.fake.port)
        self.client = subprocess.Popen([qx.QXUI, "-l", LOG, "-c", CONFIG], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(qx.wait_for(lambda: self.fake.peers and self.fake.peers[-1].logged_in, timeout=30))
        self.assertTrue(qx.wait_for(lambda: 'serverName="Fake Hub"' in qx.control("GET CLIENT STATE")[0],
                                    timeout=30))

    def configure(self):
        """Server menu > Server Properties on the server row, then Configure (bottom left)."""
        main = self.window("^Quorvex Client$")
        self.xdo("windowactivate", "--sync", main)
        qx.wait_for(lambda: False, timeout=1.0)
        self.xdo("mousemove", "--window", main, "120", str(12 + 23))
        self.xdo("click", "1")
        qx.wait_for(lambda: False, timeout=0.5)
        self.xdo("key", "--clearmodifiers", "shift+F10")
        self.assertTrue(qx.wait_for(lambda: xdisplay.popup_menu_open(self.env), timeout=30),
                        "the server menu did not open")
        self.xdo("key", "Up", "Return")
        dialog = self.window("^Server Properties$")
        qx.wait_for(lambda: False, timeout=1.0)
        height = int(dict(line.split("=", 1) for line in
                          self.xdo("getwindowgeometry", "--shell", dialog).split())["HEIGHT"])
        self.xdo("mousemove", "--window", dialog, "40", str(height - 18))
        self.xdo("click", "1")
        self.assertTrue(qx.wait_for(lambda: self.fake.messages(MSG_ADMIN_REQUEST), timeout=20),
                        "Configure asked the server for nothing")

    def type_password(self, password):
        prompt = self.window("Enter Password")
        self.xdo("windowfocus", "--sync", prompt)
        self.xdo("type", "--delay", "20", password)
        self.xdo("key", "Return")

    def test_commands_and_answers_through_the_fake(self):
        admin = fake_admin.AdminOffer(password="secret",
                                      answers={"uptime": "up 5 min", "click:btnReboot": "done"})
        self.start(admin)
        self.configure()
        self.type_password("secret")
        dialog = self.window("Tarrowbox Configuration for")
        # The script's first command, decrypted by the fake, and the answer's callback.
        self.assertTrue(qx.wait_for(lambda: ("got:up 5 min", "", "") in admin.commands, timeout=20),
                        admin.commands)
        self.assertEqual(admin.commands[0], ("uptime", "onUptime", ""))
        request = fake_admin.decrypt("secret", admin.raw_requests[0])
        self.assertEqual(request, bytes.fromhex("06000000" "08000000" "00000000") + b"uptimeonUptime")
        # The first button, clicked on the screen: a command with a callback of two arguments.
        self.xdo("mousemove", "--window", dialog, "30", "12")
        self.xdo("click", "1")
        self.assertTrue(qx.wait_for(lambda: ("clicked:btnReboot:done", "", "") in admin.commands, timeout=20),
                        admin.commands)
        self.assertIn(("click:btnReboot", "onClick", "btnReboot"), admin.commands)
        self.assertIsNone(self.client.poll())
        self.assertEqual(qx.control("EXIT"), ("OK", 0))
        self.assertEqual(self.client.wait(timeout=20), 0)

    def test_wrong_password_is_told_and_the_client_keeps_running(self):
        admin = fake_admin.AdminOffer(password="secret")
        self.start(admin)
        self.window("^Quorvex Client$")  # the main window
        self.configure()
        self.type_password("not-the-password")
        # The message box: a second window of that title, over the main window.
        self.assertTrue(qx.wait_for(lambda: len(self.xdo("search", "--onlyvisible", "--name",
                                                         "^Quorvex Client$").split()) >= 2, timeout=20))
        self.assertEqual(admin.commands, [])
        self.assertEqual(self.xdo("search", "--onlyvisible", "--name", "Tarrowbox Configuration"), "")
        self.assertIsNone(self.client.poll())
        self.assertEqual(qx.control("IS SERVICE"), ("FALSE", 0))

    def test_a_dialog_nobody_asked_for_opens_nothing(self):
        admin = fake_admin.AdminOffer(password="secret")
        self.start(admin, unasked=True)
        self.window("^Quorvex Client$")
        self.assertTrue(qx.wait_for(lambda: "not asked for" in (qx.read(LOG) or ""), timeout=20), qx.read(LOG))
        self.assertEqual(self.xdo("search", "--onlyvisible", "--name", "Enter Password"), "")
        self.assertEqual(self.fake.messages(MSG_ADMIN_REQUEST), [])
        self.assertIsNone(self.client.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
