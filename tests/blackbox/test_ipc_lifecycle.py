"""Start and end of the command interface: leftovers and planted files at the fixed /tmp
paths, a second start while one runs, and EXIT cleaning up after itself."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest  # noqa: E402

SOCKET_DIR = os.path.dirname(qxtest.SOCKET)
NOBODY = 65534


def clean():
    for p in (qxtest.REQUEST_PIPE, qxtest.RESPONSE_PIPE, qxtest.SOCKET):
        try:
            os.unlink(p)
        except OSError:
            pass
    for name in os.listdir("/tmp"):
        if name.startswith("qxclient_ipc"):
            path = os.path.join("/tmp", name)
            if os.path.islink(path) or not os.path.isdir(path):
                os.unlink(path)
            else:
                for f in os.listdir(path):
                    os.unlink(os.path.join(path, f))
                os.rmdir(path)


class Lifecycle(unittest.TestCase):
    def tearDown(self):
        qxtest.stop_daemon()
        clean()

    def test_exit_removes_every_file(self):
        pid = qxtest.start_daemon()
        self.assertIn("IPC available at /tmp/qxclient", qxtest.read("/tmp/qxui.log"))
        self.assertEqual(qxtest.control("EXIT"), ("OK", 0))
        self.assertTrue(qxtest.wait_for(lambda: not qxtest.alive(pid), timeout=5))
        for path in (qxtest.REQUEST_PIPE, qxtest.RESPONSE_PIPE, SOCKET_DIR, qxtest.PIDFILE):
            self.assertFalse(os.path.lexists(path), path)

    def test_exit_over_raw_socket_gets_its_reply(self):
        pid = qxtest.start_daemon()
        self.assertEqual(qxtest.socket_request(b"EXIT\x04"), b"OK")
        self.assertTrue(qxtest.wait_for(lambda: not qxtest.alive(pid), timeout=5))

    def test_leftovers_and_planted_files_are_not_trusted(self):
        # A crash left regular files; another user planted a link and a directory.
        with open("/tmp/target", "w") as f:
            f.write("keep")
        with open(qxtest.REQUEST_PIPE, "w") as f:
            f.write("stale")
        os.symlink("/tmp/target", qxtest.RESPONSE_PIPE)
        os.mkdir(SOCKET_DIR, 0o777)
        os.chown(SOCKET_DIR, NOBODY, NOBODY)
        with open(os.path.join(SOCKET_DIR, "planted"), "w") as f:
            f.write("x")

        qxtest.start_daemon()
        self.assertEqual(qxtest.pipe_request(b"VERSION\n"), b"6.0.2")
        self.assertEqual(qxtest.read("/tmp/target"), "keep")
        self.assertFalse(os.path.islink(qxtest.RESPONSE_PIPE))
        st = os.lstat(SOCKET_DIR)
        self.assertEqual(st.st_uid, 0)
        self.assertEqual(os.listdir(SOCKET_DIR), ["socket"])
        # The planted directory was moved aside, not emptied.
        aside = [n for n in os.listdir("/tmp") if n.startswith("qxclient_ipc.untrusted.")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(os.listdir(os.path.join("/tmp", aside[0])), ["planted"])

    def test_second_start_leaves_the_first_alone(self):
        pid = qxtest.start_daemon()
        r = qxtest.run("-n", "-c", "/tmp/qx2.ini", "-l", "/tmp/qx2.log")
        self.assertTrue(qxtest.wait_for(lambda: "An instance of Quorvex Client service is already running!"
                                        in (r.stdout + r.stderr + (qxtest.read("/tmp/qx2.log") or ""))),
                        (r.stdout, r.stderr))
        time.sleep(0.5)
        self.assertTrue(qxtest.alive(pid))
        self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
        self.assertEqual(qxtest.socket_request(b"VERSION\x04"), b"6.0.2")


if __name__ == "__main__":
    unittest.main()
