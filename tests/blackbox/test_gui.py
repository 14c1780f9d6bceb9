"""The window: a plain start opens "Quorvex Client" on an X display, and a second plain start
hands over by asking the first to show (raise) its window.

Runs inside support/sandbox.sh with its own Xvfb; skipped when Xvfb or x11-utils are missing.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest as qx  # noqa: E402
import xdisplay  # noqa: E402

TOOLS = ("Xvfb", "xwininfo", "xmessage")
TITLE = "Quorvex Client"


def top_level_windows(env):
    """Names of the root window's mapped children, topmost first."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, env=env,
                         timeout=10).stdout
    names = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("0x") and '"' in line:
            names.append(line.split('"')[1])
    return names


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs Xvfb and x11-utils")
class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Private network namespace: an open display is reachable by nothing else.
        cls.xvfb, cls.env = xdisplay.start_xvfb()

    @classmethod
    def tearDownClass(cls):
        xdisplay.stop(cls.xvfb)

    def setUp(self):
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=5)
        qx.kill_all_qxui()

    def spawn(self, cmd):
        p = subprocess.Popen(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def test_plain_start_opens_the_window_and_a_second_start_shows_it(self):
        first = self.spawn([qx.QXUI, "-l", "/tmp/g.log", "-c", "/tmp/g.ini"])
        self.assertTrue(qx.wait_for(lambda: TITLE in top_level_windows(self.env), timeout=20),
                        qx.read("/tmp/g.log"))
        self.assertEqual(qx.control("IS SERVICE"), ("FALSE", 0))

        # Cover it with another window, then start again: the running client raises its window.
        self.spawn(["xmessage", "-name", "cover", "covering the client"])
        self.assertTrue(qx.wait_for(lambda: top_level_windows(self.env)[:1] == ["cover"], timeout=10))
        second = subprocess.run([qx.QXUI], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(qx.wait_for(lambda: top_level_windows(self.env)[:1] == [TITLE], timeout=10),
                        top_level_windows(self.env))
        self.assertIsNone(first.poll())  # the first goes on running; the second did not
        self.assertEqual(len(qx.qxui_pids()), 1)

        # -g asks for nothing: the cover stays on top.
        self.spawn(["xmessage", "-name", "cover2", "covering again"])
        self.assertTrue(qx.wait_for(lambda: top_level_windows(self.env)[:1] == ["cover2"], timeout=10))
        quiet = subprocess.run([qx.QXUI, "-g"], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(quiet.returncode, 0)
        time.sleep(0.5)
        self.assertEqual(top_level_windows(self.env)[:1], ["cover2"])

        # EXIT ends the graphical client with status 0 and saves the window's place.
        self.assertEqual(qx.control("EXIT"), ("OK", 0))
        self.assertEqual(first.wait(timeout=10), 0)
        self.assertIn("MainFrameX=", qx.read("/tmp/g.ini") or "")

    def test_window_start_while_a_daemon_runs_prints_the_service_text(self):
        qx.start_daemon(log="/tmp/d.log", config="/tmp/d.ini")
        try:
            r = subprocess.run([qx.QXUI], env=self.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.startswith("Quorvex Client is currently running as a service, run:\n\n"),
                            r.stdout)
            self.assertNotIn(TITLE, top_level_windows(self.env))
        finally:
            qx.stop_daemon()


if __name__ == "__main__":
    unittest.main(verbosity=2)
