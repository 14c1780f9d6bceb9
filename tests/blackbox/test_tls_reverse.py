"""TLS servers and servers that connect in: the real daemon against the fake server over TLS
(Python ssl) with test certificates made by openssl, and the fake connecting to the
client's plain and TLS reverse listeners."""
import os
import socket
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import fake_tls  # noqa: E402
import qxtest  # noqa: E402
import serverlink_helpers as sl  # noqa: E402

CERTS = fake_tls.make_certs("/tmp/certs")


def cert(name):
    return os.path.join(CERTS, name)


def start(general, manual=""):
    if os.path.exists(sl.LOG):
        os.unlink(sl.LOG)
    lines = ["[General]", "ClientId=tester", "AutoFind=0", f"SSLCAFile={cert('ca.pem')}"]
    lines += [f"{k}={v}" for k, v in general.items()]
    lines += ["[Settings]", f"ManualHubs={manual}"]
    with open(sl.CONFIG, "w") as f:
        f.write("\n".join(lines) + "\n")
    return qxtest.start_daemon(log=sl.LOG, config=sl.CONFIG)


def connections():
    out, code = qxtest.control("GET CLIENT STATE")
    assert code == 0, out
    return [s.find("connection").attrib for s in ET.fromstring(out).findall("server")]


def devices():
    out, code = qxtest.control("GET CLIENT STATE")
    return sum(len(s.findall("device")) for s in ET.fromstring(out).findall("server")) if code == 0 else 0


def logins(t):
    return [e for e in t if e.get("type") == fs.MSG_LOGIN]


def ready(t):
    return logins(t) and [e for e in t if e.get("type") == fs.MSG_READY]


class TlsServers(unittest.TestCase):
    def tearDown(self):
        sl.stop()

    def test_login_over_tls_with_the_chosen_client_certificate(self):
        ctx = fake_tls.server_context(CERTS, require_client_cert=True)
        with fs.FakeServer(tls_context=ctx) as fake:
            start({"SSLPort": f"{fake.port}", "SSLClientCert": f"127.0.0.1:{fake.port}|{cert('client2.pem')},"
                                                                 f"{cert('client.pem')}"},
                  manual=f"127.0.0.1:{fake.port}")
            self.assertTrue(fake.wait_for(ready, timeout=20))
            tls = [e for e in fake.transcript if e.get("event") == "tls"]
            self.assertEqual(tls[0]["client"], "qx-client-two")
            self.assertEqual(tls[0]["version"], "TLSv1.2")
            self.assertTrue(qxtest.wait_for(lambda: [c for c in connections() if c.get("secure") == "true"]))
            # The device list came over TLS too.
            self.assertTrue(qxtest.wait_for(lambda: devices() == 2))
            self.assertIn(f"Using ClientSSLCert at {cert('client2.pem')}", sl.log_text())
            # The server's certificate is described in its information.
            info, code = qxtest.control("SERVER INFO,Fake Hub")
            self.assertEqual(code, 0)
            self.assertIn("qx-test-server", info)

    def test_verification_failure_is_logged_with_the_library_text(self):
        ctx = fake_tls.server_context(CERTS, cert="stranger")
        with fs.FakeServer(tls_context=ctx) as fake:
            start({"SSLPort": f"{fake.port}"}, manual=f"127.0.0.1:{fake.port}")
            self.assertTrue(sl.wait_log(f"Error -0x2700 during SSL handshake when connecting to 127.0.0.1:{fake.port}, "
                                        "X509 - Certificate verification failed, e.g. CRL, CA or signature check failed",
                                        timeout=20))
            self.assertFalse(logins(fake.transcript))

    def test_daemon_never_waits_on_a_key_password(self):
        ctx = fake_tls.server_context(CERTS, require_client_cert=True)
        with fs.FakeServer(tls_context=ctx) as fake:
            start({"SSLPort": f"{fake.port}", "SSLClientCert": cert("client-enc.pem")}, manual=f"127.0.0.1:{fake.port}")
            self.assertTrue(sl.wait_log(f"Error, password required for certificate {cert('client-enc.pem')}, "
                                        "but none provided", timeout=20))
            # Still answering commands: nothing hangs.
            self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
            with open(cert("client-enc.password")) as f:
                self.assertNotIn(f.read(), sl.log_text())

    def test_exit_is_quick_while_a_tls_server_does_not_read(self):
        ctx = fake_tls.server_context(CERTS)
        with fs.FakeServer(mode="no-read", tls_context=ctx) as fake:
            pid = start({"SSLPort": f"{fake.port}"}, manual=f"127.0.0.1:{fake.port}")
            self.assertTrue(fake.wait_for(logins, timeout=20))
            self.assertTrue(sl.wait_log("Quorvex Client is running as a service"))
            self.assertLess(sl.exit_time(pid, "EXIT"), 2.0)


class ReverseListeners(unittest.TestCase):
    def tearDown(self):
        sl.stop()

    def test_plain_and_tls_servers_connect_in_past_a_silent_peer(self):
        start({"ReverseLookup": "1", "ReverseLookupPort": "17573", "SSLReverseLookup": "1",
               "SSLReverseLookupPort": "17572"})
        self.assertTrue(sl.wait_log("ReverseLookupService listening on port 17573 "))
        self.assertTrue(sl.wait_log("SSLReverseLookupService listening on port 17572 "))
        # Peers that connect and say nothing (from addresses of their own: the name of a
        # reverse connection is its address, and one name is one server).
        silent = [socket.create_connection(("127.0.0.1", p), source_address=(f"127.0.0.{i}", 0))
                  for i, p in ((2, 17572), (3, 17573))]
        try:
            with fs.FakeServer(login_ack_msg=fs.login_ack(serial="PLAIN-1")) as plain, \
                    fs.FakeServer(login_ack_msg=fs.login_ack(serial="TLS-1"),
                                  tls_context=fake_tls.server_context(CERTS)) as secure:
                for fake, port in ((plain, 17573), (secure, 17572)):
                    fake.connect_to("127.0.0.1", port)
                    self.assertTrue(fake.wait_for(ready, timeout=20))
                    self.assertEqual(fake.messages()[0]["type"], fs.MSG_LOGIN)
                self.assertTrue([e for e in secure.transcript if e.get("event") == "tls"])
                self.assertTrue(qxtest.wait_for(
                    lambda: {("PLAIN-1", "false"), ("TLS-1", "true")}
                    <= {(c.get("serverSerial"), c.get("secure")) for c in connections()}))
        finally:
            for s in silent:
                s.close()

    def test_toggles_start_and_stop_the_listeners_at_once(self):
        start({})
        for command, word, port in (("REVERSE", "ReverseLookupService", 7573),
                                    ("SSLREVERSE", "SSLReverseLookupService", 7572)):
            self.assertEqual(qxtest.control(command + " ON")[1], 0)
            self.assertTrue(sl.wait_log(f"{word} listening on port {port} ", timeout=5))
            t0 = time.time()
            self.assertEqual(qxtest.control(command + " OFF")[1], 0)
            self.assertTrue(qxtest.wait_for(lambda: f"{word} stopped" in sl.log_text(), timeout=5))
            self.assertLess(time.time() - t0, 1.5)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
