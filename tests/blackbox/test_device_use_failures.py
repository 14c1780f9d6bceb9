"""USE refused in the daemon, which has nobody to ask for a device password: the reply says
why at once ("FAILED: ..."), as it does for an address naming no device of the server."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402
from test_device_use import ADDRESS, CONFIG, MSG_BIND, MSG_BIND_ACK, MSG_DEVICE_PASSWORD, Server, bind_ack  # noqa: E402

PASSWORD_REQUIRED, WRONG_PASSWORD = -7, -8  # the server's bind results


class RefusedUse(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.fake.on_message = self.answer
        self.server.fake.start()
        with open(CONFIG, "w") as f:
            f.write("[Settings]\nManualHubs=127.0.0.1:%d\n" % self.server.fake.port)
        qx.start_daemon(config=CONFIG)
        self.assertTrue(qx.wait_for(lambda: "fakehost" in qx.control("LIST")[0], timeout=15),
                        qx.control("LIST")[0])

    def tearDown(self):
        qx.stop_daemon()
        self.server.fake.stop()

    def answer(self, peer, entry, msg):
        # Every bind needs a password; every password sent is wrong.
        if entry["type"] == MSG_BIND:
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(PASSWORD_REQUIRED), address=entry["address"]))
            return True
        if entry["type"] == MSG_DEVICE_PASSWORD:
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(WRONG_PASSWORD), address=entry["address"]))
            return True
        return False

    def timed(self, command):
        t0 = time.time()
        result = qx.control(command)
        return result, time.time() - t0

    def test_password_refusals_are_answered_at_once_with_the_reason(self):
        cases = [("USE,fakehost.%d" % ADDRESS, "FAILED: Device password required"),
                 ("USE,fakehost.%d,alice\\wrong" % ADDRESS, "FAILED: Wrong device password")]
        for command, reply in cases:
            with self.subTest(command=command):
                result, took = self.timed(command)
                self.assertEqual(result, (reply, 1))
                self.assertLess(took, 2.5)
        self.assertEqual(self.server.count(MSG_BIND), 1)
        self.assertEqual(self.server.count(MSG_DEVICE_PASSWORD), 1)

    def test_an_address_the_server_does_not_list_fails_at_once(self):
        result, took = self.timed("USE,fakehost.%d" % (ADDRESS + 1))
        self.assertEqual(result, ("FAILED: No such device on that server", 1))
        self.assertLess(took, 2.5)
        self.assertEqual(self.server.count(MSG_BIND), 0)
        # An unknown server is still an invalid address.
        self.assertEqual(qx.control("USE,nohost.%d" % ADDRESS), ("ERROR: Invalid address", 2))


if __name__ == "__main__":
    unittest.main(verbosity=2)
