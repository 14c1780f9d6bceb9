"""Device use end to end: the real qxui daemon, a fake USB server on loopback, the
command interface, and shell hooks writing marker files."""
import hashlib
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402

MSG_BIND, MSG_UNBIND, MSG_BIND_ACK, MSG_UNBIND_ACK, MSG_DEVICE_PASSWORD = 25, 35, 39, 7, 66
CONNECTION_UUID = bytes(range(16))  # the uuid of the fake's login acknowledgement
ADDRESS = 5
CONFIG = "/tmp/qxui.ini"
MARK = "/tmp/marks"


def record(state, ours=False):
    """A device record of the fake's device; ours: in use by the client under test."""
    msg = bytearray(fs.device_record(address=ADDRESS, vendor_id=0x0951, product_id=0x1666,
                                     product="DataTraveler", state=state))
    if ours:
        msg[33 + 137:33 + 153] = CONNECTION_UUID
    else:
        msg[33 + 137:33 + 153] = b"\x09" * 16
    if state & 2:
        msg[259:259 + 64] = fs.text_field("tester (tester)", 64)  # the user's client identity
    return bytes(msg)


def bind_ack(result):
    body = bytearray(4 + 1 + 65553)
    struct.pack_into("<i", body, 0, result)
    body[4] = 1  # full speed
    # A device descriptor and one configuration with a bulk interface.
    body[5:5 + 18] = bytes([18, 1, 0, 2, 0, 0, 0, 64, 0x51, 0x09, 0x66, 0x16, 0, 1, 1, 2, 3, 1])
    config = bytes([9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 80, 0,
                    7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0])
    body[23:23 + len(config)] = config
    return bytes(body) + b"DataTraveler\0"


class Server:
    """The fake server's answers to binds and releases, with the record that follows."""

    def __init__(self, serial="FAKE-SERIAL-0001"):
        self.answer_binds = True
        self.fake = fs.FakeServer(devices=[record(1)], on_message=self.on_message, config=False,
                                  login_ack_msg=fs.login_ack(name="fakehub", hostname="fakehost", serial=serial))

    def on_message(self, peer, entry, msg):
        if entry["type"] == MSG_BIND and self.answer_binds:
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(1), address=entry["address"]))
            peer.send(record(3, ours=True))
            return True
        if entry["type"] == MSG_DEVICE_PASSWORD:
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(1), address=entry["address"]))
            peer.send(record(3, ours=True))
            return True
        if entry["type"] == MSG_UNBIND:
            peer.send(fs.message(MSG_UNBIND_ACK, struct.pack("<i", 0), address=entry["address"]))
            peer.send(record(1))
            return True
        return False

    def count(self, mtype):
        return len(self.fake.messages(mtype))


def marker(name):
    return os.path.join(MARK, name)


class DaemonWithFakeServer(unittest.TestCase):
    SERIAL = "FAKE-SERIAL-0001"

    def setUp(self):
        os.makedirs(MARK, exist_ok=True)
        for f in os.listdir(MARK):
            os.unlink(os.path.join(MARK, f))
        self.server = Server(self.SERIAL)
        self.server.fake.start()
        with open(CONFIG, "w") as f:
            f.write("[Settings]\nManualHubs=127.0.0.1:%d\n" % self.server.fake.port)
            f.write("[Events]\n")
            f.write("onClientBeforeBind.0951.1666=touch %s; printf %%s \"$QX_SERVER_SERIAL\" > %s\n"
                    % (marker("before-bind"), marker("serial")))
            f.write("onClientAfterBind.0951.1666=touch %s\n" % marker("after-bind"))
            f.write("onClientBeforeUnbind.0951.1666=touch %s\n" % marker("before-unbind"))
            f.write("onClientAfterUnbind.0951.1666=touch %s\n" % marker("after-unbind"))
        qx.start_daemon(config=CONFIG)
        # The device itself listed: the server's line may come before its record.
        self.assertTrue(qx.wait_for(lambda: "DataTraveler" in qx.control("LIST")[0], timeout=15),
                        qx.control("LIST")[0])

    def tearDown(self):
        qx.stop_daemon()
        self.server.fake.stop()

    def peer(self):
        self.assertTrue(qx.wait_for(lambda: self.server.fake.peers, timeout=5))
        return self.server.fake.peers[-1]


class DeviceUseTest(DaemonWithFakeServer):
    def test_use_runs_the_hooks_and_answers_ok_then_stop_releases(self):
        out, code = qx.control("USE,fakehost.%d" % ADDRESS)
        self.assertEqual((out, code), ("OK", 0))
        self.assertTrue(os.path.exists(marker("before-bind")))
        self.assertEqual(qx.read(marker("serial")), self.SERIAL)  # handed over as a value
        self.assertFalse(os.path.exists(marker("pw")))  # ... and never run as shell text
        self.assertEqual(self.server.count(MSG_BIND), 1)
        self.assertTrue(qx.wait_for(lambda: os.path.exists(marker("after-bind")), timeout=5))

        out, code = qx.control("STOP USING,fakehost.%d" % ADDRESS)
        self.assertEqual((out, code), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: self.server.count(MSG_UNBIND) >= 1, timeout=5))
        self.assertTrue(os.path.exists(marker("before-unbind")))
        self.assertTrue(qx.wait_for(lambda: os.path.exists(marker("after-unbind")), timeout=5))

    def test_auto_use_binds_when_the_server_shows_the_device_free_again(self):
        peer = self.peer()
        peer.send(record(3))  # in use by another client
        time.sleep(0.3)
        out, code = qx.control("AUTO USE DEVICE,fakehost.%d" % ADDRESS)
        self.assertEqual((out, code), ("OK", 0))
        time.sleep(0.5)
        self.assertEqual(self.server.count(MSG_BIND), 0)
        peer.send(record(1))  # free again: used without another command
        self.assertTrue(qx.wait_for(lambda: self.server.count(MSG_BIND) == 1, timeout=5))
        self.assertTrue(qx.wait_for(lambda: "5734.2385=1" in (qx.read(CONFIG) or ""), timeout=5))

    def test_exit_releases_a_device_in_use_before_closing(self):
        self.assertEqual(qx.control("USE,fakehost.%d" % ADDRESS), ("OK", 0))
        # In use once the server's record says so.
        self.assertTrue(qx.wait_for(lambda: "(In-use by you)" in qx.control("LIST")[0], timeout=5),
                        qx.control("LIST")[0] + "\n" + (qx.read("/tmp/qxui.log") or ""))
        pid = qx.daemon_pid()
        qx.control("EXIT")
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=10))
        # The fake reads what arrived before the close at its own pace.
        self.assertTrue(qx.wait_for(lambda: self.server.count(MSG_UNBIND) >= 1, timeout=3))

    def test_no_password_or_digest_reaches_a_log(self):
        self.assertEqual(qx.control("USE,fakehost.%d,alice\\Sesame-4711" % ADDRESS), ("OK", 0))
        self.assertEqual(self.server.count(MSG_DEVICE_PASSWORD), 1)
        time.sleep(0.3)
        digest = hashlib.md5(b"Sesame-4711").hexdigest()
        for path in ("/tmp/qxui.log", qx.SYSLOG):
            text = qx.read(path) or ""
            self.assertNotIn("Sesame-4711", text, path)
            self.assertNotIn(digest, text, path)


class HostileSerialTest(DeviceUseTest):
    """The same flows with a server whose serial tries to reach other settings."""
    SERIAL = "x/../A,$(touch /tmp/marks/pw)`"

    def test_rules_stay_in_their_group(self):
        self.assertEqual(qx.control("AUTO USE DEVICE,fakehost.%d" % ADDRESS), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: self.server.count(MSG_BIND) == 1, timeout=5))
        text = qx.read(CONFIG)
        group = None
        rules = []
        for line in text.splitlines():
            if line.startswith("["):
                group = line
            elif "5734.2385" in line:
                rules.append((group, line))
        self.assertTrue(rules, text)
        self.assertEqual({g for g, _ in rules}, {"[AutoShare]"}, text)
        self.assertTrue(any(line.endswith(".5734.2385=1") for _, line in rules), text)
        # The command interface reads the rule under the same key.
        self.assertIn("*--> DataTraveler", qx.control("LIST")[0])


class AutoUseTimingTest(DaemonWithFakeServer):
    def test_an_auto_used_device_refused_with_a_server_error_is_asked_for_again(self):
        results = [-1, 1]  # the server's first answer is an error, the second a success

        def answer_bind(peer, entry, msg):
            if entry["type"] != MSG_BIND:
                return False
            result = results.pop(0) if results else 1
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(result), address=entry["address"]))
            if result == 1:
                peer.send(record(3, ours=True))
            return True
        self.server.fake.on_message = answer_bind
        self.assertEqual(qx.control("AUTO USE DEVICE,fakehost.%d" % ADDRESS), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: self.server.count(MSG_BIND) == 1, timeout=5))
        first = time.time()
        self.assertTrue(qx.wait_for(lambda: self.server.count(MSG_BIND) == 2, timeout=6))
        self.assertGreaterEqual(time.time() - first, 1.5)  # "/General/RetryAutoUseDelaySec" 2 by default
        self.assertTrue(qx.wait_for(lambda: "(In-use by you)" in qx.control("LIST")[0], timeout=5))
        self.assertIn("Retrying to use device at address 5 on server fakehub", qx.read("/tmp/qxui.log"))

    def test_a_kicked_off_device_is_used_again_after_a_wait(self):
        self.assertEqual(qx.control("AUTO USE DEVICE,fakehost.%d" % ADDRESS), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: "(In-use by you)" in qx.control("LIST")[0], timeout=5))
        peer = self.peer()
        peer.send(fs.message(MSG_UNBIND_ACK, struct.pack("<i", 2), address=ADDRESS))  # kicked off
        peer.send(record(3))  # someone else has it now
        self.assertTrue(qx.wait_for(lambda: "You were just kicked off 'DataTraveler'" in
                                    (qx.read("/tmp/qxui.log") or ""), timeout=5))
        peer.send(record(1))  # free again
        freed = time.time()
        self.assertTrue(qx.wait_for(lambda: self.server.count(MSG_BIND) == 2, timeout=8))
        self.assertGreaterEqual(time.time() - freed, 2.5)  # waits 3 s before asking again


if __name__ == "__main__":
    unittest.main()
