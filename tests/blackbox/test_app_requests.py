"""Application requests of a running daemon: the discovery switches invert their settings
in the configuration file, and debug mode refuses to start without a server."""
import configparser
import os
import sys
import time
import unittest

SUPPORT = os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, SUPPORT)
import qxtest  # noqa: E402

LOG = "/tmp/qxui.log"
CONFIG = "/tmp/qxui.ini"


def setting(section, key):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(CONFIG)
    return parser.get(section, key, fallback=None)


def flushed_log():
    # Worker-thread lines are written once the main thread handles an event.
    qxtest.control('EVT,<StringPayload eventId="155"/>')
    time.sleep(0.1)
    return qxtest.read(LOG) or ""


class AppRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(CONFIG, "w") as f:
            f.write("[General]\nClientId=tester\n")
        qxtest.start_daemon(log=LOG, config=CONFIG)

    @classmethod
    def tearDownClass(cls):
        qxtest.stop_daemon()

    def test_discovery_switches_invert_their_settings(self):
        for expected in ("0", "1"):  # the file keeps booleans as 0 and 1
            self.assertEqual(qxtest.control("AUTOFIND")[1], 0)
            self.assertTrue(qxtest.wait_for(lambda: setting("General", "AutoFind") == expected, timeout=5),
                            setting("General", "AutoFind"))
        for command, key in (("REVERSE", "ReverseLookup"), ("SSLREVERSE", "SSLReverseLookup")):
            for expected in ("1", "0"):
                self.assertEqual(qxtest.control(command)[1], 0)
                self.assertTrue(qxtest.wait_for(lambda: setting("General", key) == expected, timeout=5),
                                (command, setting("General", key)))

    def test_debug_mode_without_a_server_is_refused(self):
        out, code = qxtest.control('EVT,<StringPayload eventId="5"/>')
        self.assertEqual((out, code), ("OK", 0))
        self.assertTrue(qxtest.wait_for(lambda: "Please connect to a server before using Debug Mode" in flushed_log(),
                                        timeout=5))
        self.assertNotIn("Debug mode will log USB messages", flushed_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
