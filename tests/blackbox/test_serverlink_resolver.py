"""A server named by a host name whose resolver never answers: the daemon's close does not
wait for the resolver, and the shutdown steps cannot be injected while it connects."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest  # noqa: E402
import serverlink_helpers as sl  # noqa: E402


class SilentResolver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # This test's private mount namespace: the resolver is 127.0.0.1, where a socket
        # takes every query and answers none.
        with open("/tmp/resolv.silent", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
        subprocess.run(["mount", "--bind", "/tmp/resolv.silent", "/etc/resolv.conf"], check=True)
        cls.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.dns.bind(("127.0.0.1", 53))

    @classmethod
    def tearDownClass(cls):
        cls.dns.close()
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)

    def tearDown(self):
        sl.stop()

    def start_resolving(self):
        pid = sl.start("slow-server.example:7575", ping_interval=1)
        self.assertTrue(sl.wait_log("Quorvex Client is running as a service"))
        # Give the connect thread time to be deep in the lookup.
        time.sleep(1.0)
        return pid

    def test_exit_does_not_wait_for_the_resolver(self):
        for how in ("EXIT", "SIGTERM"):
            with self.subTest(how=how):
                pid = self.start_resolving()
                self.assertLess(sl.exit_time(pid, how), 3.0, sl.log_text())
                self.assertFalse(qxtest.alive(pid))

    def test_shutdown_steps_cannot_be_injected_while_connecting(self):
        pid = self.start_resolving()
        for event_id in (32, 33, 34, 35):
            with self.subTest(event_id=event_id):
                out, code = qxtest.control('EVT,<StringPayload eventId="%d"/>' % event_id)
                self.assertTrue(out.startswith("ERROR: Event EVT_"), out)
                self.assertIn("is posted only by the client itself", out)
                self.assertEqual(code, 2)
        self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
        self.assertLess(sl.exit_time(pid), 3.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
