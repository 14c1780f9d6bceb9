"""Server-link failures seen from outside: the connect error texts, hostile frames from a
server (refused with a log line, the daemon keeps running), and a quick exit while a
connected server does not read."""
import os
import sys
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest  # noqa: E402
import serverlink_helpers as sl  # noqa: E402


class Faults(unittest.TestCase):
    def tearDown(self):
        sl.stop()

    def test_connect_error_texts(self):
        sl.start("127.0.0.1:1,nosuch.invalid:7575,00:11:22:33:44:55:7575,host-without-port,host:abc")
        self.assertTrue(sl.wait_log("Could not connect to 127.0.0.1:1"))
        self.assertTrue(sl.wait_log("getaddrinfo failed for nosuch.invalid:7575"))
        self.assertRegex(sl.log_text(), r"Error '[^']+' getaddrinfo failed for nosuch\.invalid:7575")
        self.assertTrue(sl.wait_log("Looking up server by MAC not yet supported on this platform"))
        self.assertTrue(sl.wait_log("Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:7575"))
        self.assertNotIn("host-without-port", sl.log_text())
        self.assertNotIn("host:abc", sl.log_text())

    def test_hostile_frames_are_refused_without_harm(self):
        cases = [
            ("oversize-frame", "Data stream corruption, compressedSize=0, uncompressedSize=52428801"),
            ("corrupt-lz4", "Message decompression error (600:24:"),
            ("short-decompression", "Message decompression error (900:"),
            ("short-message", "dropped message type 16: 100 payload bytes, at least 226 expected"),
            ("both-zero", "Connection 1 remotely disconnected gracefully (rx)"),
        ]
        for mode, text in cases:
            with self.subTest(mode=mode), fs.FakeServer(mode=mode) as fake:
                sl.start(f"127.0.0.1:{fake.port}", ping_interval=1)
                self.assertTrue(sl.wait_log(text), (sl.log_text(), fake.transcript[:4], qxtest.control("IS SERVICE")))
                self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
                sl.stop()

    def test_exit_is_quick_while_the_server_does_not_read(self):
        for how in ("EXIT", "SIGTERM"):
            with self.subTest(how=how), fs.FakeServer(mode="no-read") as fake:
                pid = sl.start(f"127.0.0.1:{fake.port}", ping_interval=1)
                self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == fs.MSG_LOGIN]))
                self.assertTrue(sl.wait_log("Quorvex Client is running as a service"))
                self.assertLess(sl.exit_time(pid, how), 2.0)
                self.assertFalse(qxtest.alive(pid))


if __name__ == "__main__":
    unittest.main(verbosity=2)
