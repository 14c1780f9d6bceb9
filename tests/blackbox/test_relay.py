"""Servers met through the relay service: the real daemon, a fake rendezvous service and a
fake server peer that punches through it and then speaks the server protocol over ENet
(bridged to the TCP fake server). The client's side of the punched path sits on
127.0.0.2, the peer on 127.0.0.3, the service on 127.0.0.1, all in the sandbox's own
network namespace."""
import base64
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(HERE, "..", "support")))
sys.path.insert(0, HERE)
import fake_rendezvous as fr  # noqa: E402
import fake_server as fs  # noqa: E402
import qxtest as qx  # noqa: E402
import serverlink_helpers as sl  # noqa: E402
import test_device_use as du  # noqa: E402

BRIDGE = os.path.join(os.path.dirname(qx.QXUI), "tests", "qx_fake_relay_bridge")


def ini_value(key):
    text = qx.read(sl.CONFIG) or ""
    m = re.search(r"^%s=(.*)$" % re.escape(key), text, re.M)
    return m.group(1) if m else None


def start(service_port, hubs, ca_file=None):
    if os.path.exists(sl.LOG):
        os.unlink(sl.LOG)
    general = "ClientId=tester\nAutoFind=0\n" + ("SSLCAFile=%s\n" % ca_file if ca_file else "")
    with open(sl.CONFIG, "w") as f:
        f.write("[General]\n%s[Settings]\nManualHubs=%s\n[Transport]\nSkyloomHostname=127.0.0.1\nSkyloomPort=%d\n"
                % (general, hubs, service_port))
    return qx.start_daemon(log=sl.LOG, config=sl.CONFIG)


CERTS = "/tmp/relay-certs"


def exchange_text(service, peer=None):
    """The daemon's log and the datagrams the service and the peer saw, in order, for a
    failure message: the client logs nothing while an attempt is under way."""
    text = sl.log_text() + "\nservice: %s" % [(d, t, a) for d, t, p, a in list(service.transcript)[-60:]]
    if peer:
        text += "\npeer: %s" % peer.events
    return text


@unittest.skipUnless(os.path.exists(BRIDGE), "needs the relay bridge test tool")
class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for ip in ("127.0.0.2", "127.0.0.3"):
            subprocess.run(["ip", "addr", "add", ip + "/8", "dev", "lo"], check=False, capture_output=True)

    def tearDown(self):
        sl.stop()

    def relay_session(self, mode, answer_delay=0.0, tls=False, peer_list_delay=0.0):
        server = du.Server()
        certs = None
        if tls:
            subprocess.run([os.path.join(os.path.dirname(fr.__file__), "make_tls_certs.sh"), CERTS], check=True)
            certs = (os.path.join(CERTS, "server.pem"), os.path.join(CERTS, "server.key"))
        with server.fake as fake, fr.FakeRendezvous(peer_list_delay=peer_list_delay) as service, \
                fr.RelayPeer(service, BRIDGE, fake.port, mode=mode, answer_delay=answer_delay, tls=certs) as peer:
            start(service.port, peer.address_text, ca_file=os.path.join(CERTS, "ca.pem") if tls else None)
            # An attempt lost to load is tried again on the next pass, 9 s later.
            self.assertTrue(fake.wait_for(lambda t: any(e.get("type") == fs.MSG_LOGIN for e in t), timeout=45),
                            exchange_text(service, peer))
            # But not to the punches: the peer met the client on the first candidate list
            # it was sent (a handshake lost to load never gets that far).
            self.assertEqual([t for t, a in peer.events].count(7), 1, exchange_text(service, peer))
            # The datagrams the client sent, as the service decrypted them.
            hello = service.received(1)[0]
            self.assertEqual(len(hello), 90)
            self.assertNotEqual(hello[5:37], bytes(32))
            self.assertEqual(hello[37:], bytes(53))
            identify = [p for p in service.received(3) if p[5:21] != peer.relay_id][0]
            own_id = fr.b58decode(ini_value("SkyloomId"), 16)
            own_pin = fr.b58decode(ini_value("SkyloomPin"), 4)
            self.assertEqual(identify[5:21], own_id)
            self.assertEqual(identify[21:25], own_pin)
            self.assertEqual(identify[25:30], bytes(5))  # reserved, side flag 0
            self.assertEqual(identify[32:36], bytes([127, 0, 0, 2]))
            self.assertNotEqual(identify[30:32], bytes(2))
            connect = service.received(6)[0]
            self.assertEqual(connect[5:21], peer.relay_id)
            self.assertEqual(connect[21:25], peer.pin)
            self.assertEqual(connect[25:], bytes(65))

            state = qx.control("GET CLIENT STATE")[0]
            self.assertIn('transportId="%s"' % base64.b64encode(peer.relay_id).decode(), state)
            self.assertTrue(qx.wait_for(lambda: "fakehost" in qx.control("LIST")[0], timeout=10))
            self.assertEqual(qx.control("USE,fakehost.%d" % du.ADDRESS), ("OK", 0))
            self.assertTrue(fake.wait_for(lambda t: any(e.get("type") == du.MSG_BIND for e in t), timeout=5))
            if tls:
                self.assertIn('secure="true"', qx.control("GET CLIENT STATE")[0])
            return own_id, own_pin

    def test_client_opens_the_channel_after_sending_the_final(self):
        own_id, own_pin = self.relay_session("answer")
        # The relay identity survives a restart unchanged.
        sl.stop()
        qx.start_daemon(log=sl.LOG, config=sl.CONFIG)
        self.assertEqual(fr.b58decode(ini_value("SkyloomId"), 16), own_id)
        self.assertEqual(fr.b58decode(ini_value("SkyloomPin"), 4), own_pin)
        self.assertNotEqual(own_pin, bytes(4))

    def test_peer_opens_the_channel_when_both_answered(self):
        # The peer's answer comes after the client answered the peer's punch: both have
        # answered each other and the peer opens the channel.
        self.relay_session("punch", answer_delay=0.2)

    def test_tls_over_the_relay_when_a_ca_file_is_set(self):
        self.relay_session("answer", tls=True)

    def test_punches_that_overtake_the_peers_candidate_list(self):
        # The client punches as soon as its own list comes; the peer's comes later and the
        # peer takes the punches it held. Either side may open the channel.
        for mode, delay in (("answer", 0.0), ("punch", 0.2)):
            with self.subTest(mode=mode):
                try:
                    self.relay_session(mode, answer_delay=delay, peer_list_delay=0.3)
                finally:
                    sl.stop()  # a failed case must not leave its daemon to the next one

    def test_a_peer_that_never_opens_the_channel_times_out(self):
        with fr.FakeRendezvous() as service, \
                fr.RelayPeer(service, "/bin/true", 1, mode="punch", answer_delay=0.2) as peer:
            # The client answers the peer's punch first and so waits for the peer, which
            # never opens the channel.
            start(service.port, peer.address_text)
            text = "(Client Mode) Connection to Skyloom peer %s timed out" % fr.b58encode(peer.relay_id)
            self.assertTrue(sl.wait_log(text, timeout=20), exchange_text(service, peer))

    def test_wrong_pin_removes_only_that_entry(self):
        with fr.FakeRendezvous() as service, \
                fr.RelayPeer(service, BRIDGE, 1) as peer:
            wrong = "%s-%s" % (fr.b58encode(peer.relay_id), fr.b58encode(b"\x09\x09\x09\x09"))
            start(service.port, "127.0.0.1:1," + wrong)
            self.assertTrue(sl.wait_log("%s is no longer a valid Skyloom address, removing..." % wrong, timeout=20),
                            sl.log_text())
            self.assertTrue(qx.wait_for(lambda: ini_value("ManualHubs") == "127.0.0.1:1", timeout=5),
                            qx.read(sl.CONFIG))

    def test_exit_during_an_attempt_is_prompt(self):
        with fr.FakeRendezvous(mode="silent") as service:
            start(service.port, "%s-%s" % (fr.b58encode(bytes(range(1, 17))), fr.b58encode(b"\x01\x02\x03\x04")))
            self.assertTrue(service.wait_for(lambda s: s.received(1), timeout=15))
            pid = qx.daemon_pid()
            self.assertLess(sl.exit_time(pid, timeout=10), 8.0)

    def test_broken_services_are_survived(self):
        for mode in ("wrong-type", "short", "long", "duplicate"):
            with self.subTest(mode=mode):
                server = du.Server()
                with server.fake as fake, fr.FakeRendezvous(mode=mode) as service, \
                        fr.RelayPeer(service, BRIDGE, fake.port) as peer:
                    start(service.port, peer.address_text)
                    try:
                        logged_in = fake.wait_for(lambda t: any(e.get("type") == fs.MSG_LOGIN for e in t),
                                                  timeout=6 if mode in ("wrong-type", "short") else 20)
                        # Answers of the wrong kind or length are never taken; a longer
                        # datagram is read for its first 90 bytes, a repeated list is harmless.
                        self.assertEqual(bool(logged_in), mode in ("long", "duplicate"),
                                         exchange_text(service, peer))
                        self.assertEqual(qx.control("IS SERVICE")[0], "TRUE")
                    finally:
                        # A failed case must not leave its daemon to the next one.
                        sl.stop()


if __name__ == "__main__":
    unittest.main()
