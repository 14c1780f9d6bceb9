"""Servers found on the local network by multicast DNS. A real avahi-daemon announces a plain
and a TLS server from a private network namespace joined to the client's by a veth pair
(10.77.0.2 <-> 10.77.0.1); fake servers listen behind it. A raw-UDP fake responder then
sends hostile answers in avahi's place."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_tls  # noqa: E402
import qxtest  # noqa: E402
import serverlink_helpers as sl  # noqa: E402

SUPPORT = os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support"))
NS = "qxmdns"
CERTS = fake_tls.make_certs("/tmp/certs")
SERVICES = "/tmp/avahi-services"

SERVICE_FILE = """<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>MyHub</name>
  <service><type>{type}</type><port>{port}</port><txt-record>{txt}</txt-record></service>
</service-group>
"""

AVAHI_CONF = """[server]
host-name=qxhub
use-ipv4=yes
use-ipv6=yes
allow-interfaces=vqb
enable-dbus=no
[publish]
publish-addresses=yes
publish-workstation=no
[reflector]
[rlimits]
"""


def sh(*cmd, ns=False):
    if ns:
        cmd = ("ip", "netns", "exec", NS) + cmd
    subprocess.run(cmd, check=True)


def setUpModule():
    sh("ip", "netns", "add", NS)
    sh("ip", "link", "add", "vqa", "type", "veth", "peer", "name", "vqb")
    sh("ip", "link", "set", "vqb", "netns", NS)
    sh("ip", "addr", "add", "10.77.0.1/24", "dev", "vqa")
    sh("ip", "link", "set", "vqa", "up")
    sh("ip", "addr", "add", "10.77.0.2/24", "dev", "vqb", ns=True)
    sh("ip", "link", "set", "vqb", "up", ns=True)
    sh("ip", "link", "set", "lo", "up", ns=True)
    # Only this sandbox sees the static service files.
    os.makedirs(SERVICES, exist_ok=True)
    sh("mount", "--bind", SERVICES, "/etc/avahi/services")


def tearDownModule():
    subprocess.run(["umount", "/etc/avahi/services"])
    subprocess.run(["ip", "netns", "del", NS])


class Process:
    """A background process in the server namespace."""

    def __init__(self, *cmd, log):
        self.log = log
        self.out = open(log, "w")
        self.proc = subprocess.Popen(("ip", "netns", "exec", NS) + cmd, stdout=self.out, stderr=subprocess.STDOUT)

    def output(self):
        return qxtest.read(self.log) or ""

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def fake_server(port, transcript, tls=False, serial="FAKE-SERIAL-0001"):
    if os.path.exists(transcript):
        os.unlink(transcript)
    ready = transcript + ".ready"
    args = ["/usr/bin/python3", os.path.join(SUPPORT, "fake_server.py"), "--host", "10.77.0.2", "--port", str(port),
            "--transcript", transcript, "--ready-file", ready, "--serial", serial]
    if tls:
        args += ["--tls-certs", CERTS]
    p = Process(*args, log=transcript + ".out")
    assert qxtest.wait_for(lambda: os.path.exists(ready), timeout=20), p.output()
    return p


def transcript(path):
    text = qxtest.read(path) or ""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def logged_in(path):
    return [e for e in transcript(path) if e.get("type") == 0]


def start_client(*args):
    if os.path.exists(sl.LOG):
        os.unlink(sl.LOG)
    with open(sl.CONFIG, "w") as f:
        f.write("\n".join(["[General]", "ClientId=tester", "AutoFind=1", f"SSLCAFile={CERTS}/ca.pem",
                           "AutoRefreshLookupPeriod=60"]) + "\n")
    return qxtest.start_daemon(*args, log=sl.LOG, config=sl.CONFIG)


class AvahiAnnounced(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, type_, port, txt in (("plain", "_qxusb._tcp", 7575, "MyHubName"),
                                       ("tls", "_ssl_qxusb._tcp", 7574, "MyTlsHub")):
            with open(os.path.join(SERVICES, name + ".service"), "w") as f:
                f.write(SERVICE_FILE.format(type=type_, port=port, txt=txt))
        with open("/tmp/avahi.conf", "w") as f:
            f.write(AVAHI_CONF)
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        cls.avahi = Process("avahi-daemon", "-f", "/tmp/avahi.conf", "--no-chroot", "--no-drop-root",
                            "--no-rlimits", log="/tmp/avahi.log")
        assert qxtest.wait_for(lambda: cls.avahi.output().count("successfully established") >= 2, timeout=30), \
            cls.avahi.output()
        cls.plain = fake_server(7575, "/tmp/plain.jsonl", serial="PLAIN-1")
        cls.tls = fake_server(7574, "/tmp/tls.jsonl", tls=True, serial="TLS-1")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.plain, cls.tls, cls.avahi):
            p.stop()

    def tearDown(self):
        sl.stop()
        for path in ("/tmp/plain.jsonl", "/tmp/tls.jsonl"):
            if os.path.exists(path):
                os.unlink(path)

    def check_both_found(self, *args):
        t0 = time.time()
        start_client(*args)
        self.assertTrue(qxtest.wait_for(lambda: logged_in("/tmp/plain.jsonl") and logged_in("/tmp/tls.jsonl"),
                                        timeout=10), sl.log_text())
        self.assertLess(time.time() - t0, 5.0)
        self.assertIn("Auto-find (Bonjour) on", sl.log_text())
        self.assertIn("Auto-find (Bonjour SSL) on", sl.log_text())
        # The TLS instance was reached over TLS: its fake only speaks TLS.
        self.assertTrue([e for e in transcript("/tmp/tls.jsonl") if e.get("event") == "tls"])

    def test_plain_and_tls_servers_are_connected_within_five_seconds(self):
        self.check_both_found()

    def test_prefer_ipv6_with_only_a_link_local_address_still_connects(self):
        # avahi answers with a link-local AAAA beside the A record.
        self.check_both_found("-p")

    def test_autofind_toggle_stops_and_starts_the_search(self):
        start_client()
        self.assertTrue(qxtest.wait_for(lambda: logged_in("/tmp/plain.jsonl"), timeout=10))
        self.assertEqual(qxtest.control("AUTOFIND")[1], 0)
        self.assertTrue(qxtest.wait_for(lambda: "Auto-find (Bonjour) stopped" in sl.log_text()
                                        and "Auto-find (Bonjour SSL) stopped" in sl.log_text(), timeout=3))
        self.assertEqual(qxtest.control("AUTOFIND")[1], 0)
        self.assertTrue(qxtest.wait_for(lambda: sl.log_text().count("Auto-find (Bonjour) on") == 2, timeout=3))


class HostileAnswers(unittest.TestCase):
    def test_malformed_answers_are_refused_and_good_ones_still_count(self):
        plain = fake_server(7575, "/tmp/hostile.jsonl")
        kinds = "pointer-loop,overrun,truncated,long-labels,header-only,no-srv,no-address,long-txt,txt-overrun"
        responder = Process("/usr/bin/python3", os.path.join(SUPPORT, "fake_mdns.py"), "--bind", "10.77.0.2",
                            "--answers", kinds, "--port", "7575", "--ready-file", "/tmp/responder.ready",
                            log="/tmp/responder.log")
        try:
            self.assertTrue(qxtest.wait_for(lambda: os.path.exists("/tmp/responder.ready"), timeout=20))
            pid = start_client()
            self.assertTrue(qxtest.wait_for(lambda: logged_in("/tmp/hostile.jsonl"), timeout=10), sl.log_text())
            time.sleep(1)
            self.assertTrue(qxtest.alive(pid))
            # One server (the long-TXT one; the rest repeat it or announce none), and nothing
            # from the records behind the overrunning one.
            self.assertEqual(len({e["conn"] for e in logged_in("/tmp/hostile.jsonl")}), 1)
            self.assertNotIn("10.77.0.9", sl.log_text())
            self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
        finally:
            sl.stop()
            responder.stop()
            plain.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
