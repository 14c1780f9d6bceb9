"""The daemon's start as the starting shell sees it: the parent returns only once the
daemon is ready (exit 0) or has failed (non-zero, the reason on stderr); a failed start
never touches the running daemon's pid file; relative -c/-l paths keep their meaning."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest as qx  # noqa: E402

# Outside /tmp, which the failing start gets a fresh one of: the build tree itself may
# live under /tmp (a clone there), so the binary is copied out too.
FAKEBIN = "/var/run/fakebin"


def without_vhci(*args, cwd="/"):
    """qxui with its own /tmp (so it sees no running client) and no vhci_hcd: the kernel's
    driver tree is empty and modprobe fails. /var/run stays shared."""
    os.makedirs(FAKEBIN, exist_ok=True)
    with open(os.path.join(FAKEBIN, "modprobe"), "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(os.path.join(FAKEBIN, "modprobe"), 0o755)
    script = ('mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /sys/bus/platform/drivers && '
              'mount -t tmpfs tmpfs /sys/devices/platform && exec "$@"')
    binary = os.path.join(FAKEBIN, "qxui")
    if not os.path.exists(binary):
        shutil.copy2(qx.QXUI, binary)
    env = dict(os.environ, PATH=FAKEBIN + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                           binary, *args], capture_output=True, text=True, timeout=90, env=env, cwd=cwd)


class Readiness(unittest.TestCase):
    def tearDown(self):
        qx.stop_daemon()
        qx.kill_all_qxui()

    def test_parent_returns_once_the_daemon_answers(self):
        for _ in range(3):
            r = qx.run("-n", "-l", "/tmp/ready.log")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            # No waiting: the command interface is up when the starting shell gets control back.
            self.assertEqual(qx.control("IS SERVICE"), ("TRUE", 0))
            self.assertTrue(qx.alive(qx.daemon_pid()))
            qx.stop_daemon()

    def test_failed_start_reports_why_and_leaves_the_running_daemon_alone(self):
        pid = qx.start_daemon(log="/tmp/first.log", config="/tmp/first.ini")
        r = without_vhci("-n", "-l", "/var/run/second.log")
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("vhci_hcd driver is not available", r.stderr)
        self.assertIn("modprobe vhci-hcd", r.stderr)
        self.assertEqual(r.stdout, "")
        # The pid file still names the running daemon, which still answers.
        self.assertEqual(qx.daemon_pid(), pid)
        self.assertEqual(qx.control("IS SERVICE"), ("TRUE", 0))
        self.assertTrue(qx.wait_for(lambda: qx.qxui_pids() == [pid], timeout=5))

    def test_failed_start_alone_leaves_no_pid_file(self):
        r = without_vhci("-n", "-l", "/var/run/alone.log")
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("vhci_hcd driver is not available", r.stderr)
        self.assertTrue(qx.wait_for(lambda: not qx.qxui_pids(), timeout=5))
        self.assertIsNone(qx.daemon_pid())
        self.assertFalse(os.path.exists(qx.PIDFILE))

    def test_relative_config_and_log_are_taken_from_the_starting_directory(self):
        work = "/tmp/work"
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "rel.ini"), "w") as f:
            f.write("[General]\nClientId=relative-marker\n")
        r = subprocess.run([qx.QXUI, "-n", "-c", "rel.ini", "-l", "rel.log"], capture_output=True, text=True,
                           timeout=90, cwd=work)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(qx.control("GET LOG PATH"), (os.path.join(work, "rel.log"), 0))
        self.assertIn("Quorvex Client is running as a service", qx.read(os.path.join(work, "rel.log")))
        self.assertEqual(qx.control("CONFIG_READ_STRING,/General/ClientId"), ("relative-marker", 0))
        self.assertFalse(os.path.exists("/rel.log"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
