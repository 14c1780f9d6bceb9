"""A manual server through its session: login bytes, readiness, ping cadence, time
requests, protocol-version refusal, ping time-out and reconnection, one connection per
server across refreshes. The daemon is real; the server is tests/support/fake_server.py."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import serverlink_helpers as sl  # noqa: E402


def first(transcript, mtype, conn=None):
    for e in transcript:
        if e.get("type") == mtype and (conn is None or e["conn"] == conn):
            return e
    return None


class Session(unittest.TestCase):
    def tearDown(self):
        sl.stop()

    def test_login_ready_pings_and_time_requests(self):
        def on_message(peer, entry, msg):
            if entry["type"] == fs.MSG_LOGIN:
                # One time request before the login is accepted, one after.
                peer.send(fs.message(fs.MSG_TIME_REQUEST))
            return False

        def after_login(peer):
            peer.send(fs.message(fs.MSG_TIME_REQUEST))

        with fs.FakeServer(on_message=on_message, after_login=after_login) as fake:
            sl.start(f"127.0.0.1:{fake.port}", ping_interval=2)
            self.assertTrue(fake.wait_for(lambda t: len([e for e in t if e.get("type") == fs.MSG_PING]) >= 4,
                                          timeout=15))
            transcript = fake.messages()

        login = transcript[0]
        self.assertEqual(login["type"], fs.MSG_LOGIN)
        self.assertEqual((login["timeout"], login["seq"], login["token"], login["address"]), (0, 0, 0, 0))
        self.assertEqual(login["payloadLength"], 132)
        host = socket.gethostname().split(".")[0].encode()[:63]
        expected = b"tester".ljust(64, b"\0") + host.ljust(64, b"\0") + bytes([6, 0, 2, 0])
        self.assertEqual(bytes.fromhex(login["payload"]), expected)

        ready = first(transcript, fs.MSG_READY)
        self.assertIsNotNone(ready)

        replies = [e for e in transcript if e["type"] == fs.MSG_TIME_REPLY]
        self.assertEqual(len(replies), 2)
        for r in replies:
            self.assertEqual(r["payloadLength"], 4)
            (clock,) = struct.unpack("<I", bytes.fromhex(r["payload"]))
            self.assertLess(abs(clock - r["time"]), 2)

        pings = [e["time"] for e in transcript if e["type"] == fs.MSG_PING]
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        for gap in gaps:
            self.assertGreater(gap, 1.7)
            self.assertLess(gap, 2.5)
        for e in [e for e in transcript if e["type"] == fs.MSG_PING]:
            self.assertEqual(e["payloadLength"], 0)

    def test_wrong_protocol_version_is_refused_and_the_link_stays_pinged(self):
        with fs.FakeServer(login_ack_msg=fs.login_ack(version=7)) as fake:
            sl.start(f"127.0.0.1:{fake.port}", ping_interval=1)
            self.assertTrue(sl.wait_log("Protocol version 7 is not handled. You need to upgrade your client AND "
                                        "server. Please visit "))
            self.assertIn(" to download", sl.log_text())
            self.assertTrue(fake.wait_for(lambda t: len([e for e in t if e.get("type") == fs.MSG_PING]) >= 3))
            self.assertIsNone(first(fake.messages(), fs.MSG_READY))
            self.assertEqual(fake.accepted, 1)

    def test_silent_server_is_closed_on_ping_timeout_and_reconnected_on_refresh(self):
        with fs.FakeServer(mode="silent-after-login") as fake:
            sl.start(f"127.0.0.1:{fake.port}", ping_interval=1, ping_timeout=3, refresh=2)
            self.assertTrue(fake.wait_for(lambda t: first(t, fs.MSG_LOGIN)))
            self.assertTrue(sl.wait_log("Server ping timeout, shutting down connection 1...", timeout=10))
            # The fake's last message was its login acknowledgement.
            closed = fake.wait_for(lambda t: [e for e in t if e.get("event") == "closed" and e["conn"] == 1])
            self.assertTrue(closed)
            elapsed = closed[0]["time"] - first(fake.messages(), fs.MSG_LOGIN)["time"]
            self.assertGreater(elapsed, 2.5)
            self.assertLess(elapsed, 6.0)
            # The next refresh offers the server again: a new connection logs in.
            self.assertTrue(fake.wait_for(lambda t: first(t, fs.MSG_LOGIN, conn=2), timeout=10))

    def test_one_connection_per_server_over_repeated_refreshes(self):
        with fs.FakeServer() as fake:
            entry = f"127.0.0.1:{fake.port}"
            sl.start(f"{entry},{entry}", ping_interval=1, refresh=1)
            self.assertTrue(fake.wait_for(lambda t: first(t, fs.MSG_READY)))
            time.sleep(5)  # five refreshes
            self.assertEqual(fake.accepted, 1)
            self.assertEqual(len(fake.messages(fs.MSG_LOGIN)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
