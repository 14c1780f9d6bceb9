"""Who may do what over the command interface: another local user may look and use devices,
but not change settings or hooks, inject events, run driver commands, delete the
configuration or end the client; nor use the pipe pair at all."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest  # noqa: E402

CONFIG = "/tmp/qxui.ini"
NOBODY = 65534


class OtherUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pid = qxtest.start_daemon(log="/tmp/qxui.log", config=CONFIG)

    @classmethod
    def tearDownClass(cls):
        qxtest.stop_daemon()

    def as_nobody(self, command):
        r = qxtest.run("-t", command, user=NOBODY)
        return r.stdout, r.returncode

    def test_privileged_commands_are_refused_and_change_nothing(self):
        commands = [
            "CONFIG_WRITE_STRING,/Events/onClientBeforeBind.S1,touch /tmp/pwn",
            "CONFIG_WRITE_BOOL,/AutoShare/All,1",
            "CONFIG_WRITE_INT,/General/I,5,1",
            "CONFIG_READ_STRING,/General/PresavedPasswords",
            'EVT,<StringPayload eventId="42"/>',
            'EVT,<AppExitRequestPayload eventId="29"/>',
            "CUSTOM COMMAND,DRIVER,x",
            "CUSTOM EVENT,4294967298,onClientAfterBind=touch /tmp/pwn",
            "AUTO USE ALL", "AUTO USE CLEAR ALL", "AUTOFIND", "REVERSE", "SSLREVERSE ON",
            "MANUAL HUB ADD,127.0.0.1:7999", "MANUAL HUB REMOVE ALL",
            "DELETE_CONFIG_ON_EXIT", "EXIT",
        ]
        before = qxtest.read(CONFIG)
        for command in commands:
            with self.subTest(command=command):
                self.assertEqual(self.as_nobody(command), ("ERROR: Permission denied\n", 2))
        self.assertEqual(qxtest.read(CONFIG), before)
        self.assertNotIn("onClientBeforeBind", qxtest.read(CONFIG) or "")
        self.assertTrue(qxtest.alive(self.pid))
        self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
        self.assertFalse(os.path.exists("/tmp/pwn"))

    def test_looking_and_using_stay_open(self):
        out, code = self.as_nobody("LIST")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Quorvex Client IPC, below are the available devices:\n"))
        self.assertEqual(self.as_nobody("VERSION"), ("6.0.2\n", 0))
        self.assertEqual(self.as_nobody("GET CLIENT STATE"), ("<state/>\n\n", 0))
        self.assertEqual(self.as_nobody("USE,4294967298"), ("FAILED: API Timeout 3 sec\n", 1))
        self.assertEqual(self.as_nobody("NOPE"), ('ERROR: Unknown IPC request "NOPE"\n', 2))

    def test_pipes_are_ours_alone(self):
        r = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                            "sh", "-c", "echo EXIT > %s" % qxtest.REQUEST_PIPE],
                           capture_output=True, text=True, timeout=10)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Permission denied", r.stderr)
        self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
        st = os.stat(qxtest.SOCKET)
        self.assertEqual(st.st_mode & 0o777, 0o666)
        st = os.lstat(os.path.dirname(qxtest.SOCKET))
        self.assertEqual((st.st_uid, st.st_mode & 0o022), (0, 0))


if __name__ == "__main__":
    unittest.main()
