"""The composed replies and the client state document of a daemon connected to a fake
server: LIST, DEVICE INFO, SERVER INFO and GET CLIENT STATE with real records."""
import os
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest  # noqa: E402


def hub_record(address):
    msg = bytearray(fs.device_record(address, product="Root Hub"))
    msg[33 + 223] = 9  # first interface class: hub
    return bytes(msg)


def flash_disk(state=1, bound_to=None, client=""):
    msg = bytearray(fs.device_record(114, 0x0951, 0x1666, vendor="Kingston", product="Flash Disk", serial="S123",
                                     state=state))
    if bound_to is not None:
        msg[33 + 137:33 + 153] = bound_to
    msg[33 + 226:33 + 290] = fs.text_field(client, 64)
    return bytes(msg)


# The connection id the fake server hands out in its login answer.
SERVER_ID = bytes(range(16))


class WithServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ack = fs.login_ack(name="Garnet Hub", serial="S-GARNET", hostname="GARNET", server_version=(5, 2, 11))
        cls.fake = fs.FakeServer(login_ack_msg=ack, config=False, devices=[
            hub_record(1),
            flash_disk(),
        ]).start()
        cls.pid = qxtest.start_daemon(log="/tmp/qxui.log", config="/tmp/qxui.ini")
        hub = "127.0.0.1:%d" % cls.fake.port
        assert qxtest.control("MANUAL HUB ADD," + hub) == ("OK", 0)
        cls.hub = hub
        ok = qxtest.wait_for(lambda: "(GARNET.114)" in qxtest.control("LIST")[0], timeout=15)
        assert ok, (qxtest.control("LIST"), qxtest.read("/tmp/qxui.log"))

    @classmethod
    def tearDownClass(cls):
        qxtest.stop_daemon()
        cls.fake.stop()

    def ctl(self, command):
        r = qxtest.run("-t", command)
        return r.stdout, r.returncode

    def test_device_info(self):
        expected = ("ADDRESS: GARNET.114\nVENDOR: Kingston\nVENDOR ID: 0x0951\nPRODUCT: Flash Disk\n"
                    "PRODUCT ID: 0x1666\nSERIAL: S123\nIN USE BY: NO ONE\n\n")
        self.assertEqual(self.ctl("DEVICE INFO,GARNET.114"), (expected, 0))
        self.assertEqual(self.ctl("device info,garnet.114"), (expected, 0))
        self.assertEqual(self.ctl("DEVICE INFO,GARNET.999"), ("\n", 0))
        self.assertEqual(self.ctl("DEVICE INFO, GARNET.114"), ("ERROR: invalid address\n", 2))

    def test_list_and_rules(self):
        self.assertEqual(self.ctl("MANUAL HUB LIST"), (self.hub + "\n\n", 0))
        out = self.ctl("LIST")[0]
        self.assertIn("\n\nGarnet Hub (GARNET:%d) \n   --> Flash Disk (GARNET.114) \n\nAuto-Find" % self.fake.port, out)
        self.assertNotIn("Root Hub", out)
        # The vendor-and-product rule alone marks the device, not the server.
        self.assertEqual(self.ctl("CONFIG_WRITE_STRING,/AutoShare/S-GARNET.5734.2385,1"), ("OK\n", 0))
        try:
            out = self.ctl("LIST")[0]
            self.assertIn("Garnet Hub (GARNET:%d) \n  *--> Flash Disk (GARNET.114) \n" % self.fake.port, out)
            doc = ET.fromstring(self.ctl("GET CLIENT STATE")[0])
            self.assertEqual(doc.find("server/device").get("autoUse"), "device")
        finally:
            self.ctl("CONFIG_WRITE_STRING,/AutoShare/S-GARNET.5734.2385,0")

    def test_server_info(self):
        out, code = self.ctl("SERVER INFO, garnet hub ")
        self.assertEqual(code, 0)
        lines = out.split("\n")
        self.assertEqual(lines[:3], ["NAME: Garnet Hub", "VERSION: 5.2.11", "STATE: Logged in"])
        self.assertEqual(lines[3], "ADDRESS: 127.0.0.1 (127.0.0.1)")
        self.assertEqual(lines[4], "PORT: %d" % self.fake.port)
        self.assertRegex(lines[5], r"^CONNECTED FOR: \d+ sec$")
        self.assertEqual(lines[7:9], ["INTERFACE: eth0", "SERIAL NUMBER: S-GARNET"])
        self.assertEqual(self.ctl("SERVER INFO,GARNET"), ("\n", 0))  # the hostname is no server name

    def test_use_and_stop_using_answer_once_the_server_shows_the_device(self):
        peer = self.fake.peers[0]
        for command, record, text in (
                ("USE,GARNET.114", flash_disk(3, SERVER_ID, "me"), "IN USE BY: YOU\n"),
                ("STOP USING,GARNET.114", flash_disk(1), "IN USE BY: NO ONE\n")):
            with self.subTest(command=command):
                p = subprocess.Popen([qxtest.QXUI, "-t", command], stdout=subprocess.PIPE, text=True)
                # The reply waits for the device record; another client's bind does not count.
                qxtest.wait_for(lambda: False, timeout=0.5)
                if command.startswith("USE"):
                    peer.send(flash_disk(3, bytes(16), "someone else"))
                    qxtest.wait_for(lambda: False, timeout=0.3)
                    self.assertIsNone(p.poll())
                peer.send(record)
                self.assertEqual(p.communicate(timeout=10)[0], "OK\n")
                self.assertEqual(p.returncode, 0)
                self.assertTrue(self.ctl("DEVICE INFO,GARNET.114")[0].endswith(text + "\n"))

    def test_bind_refusal_and_reverse_list_answer_the_waiting_request(self):
        peer = self.fake.peers[0]
        p = subprocess.Popen([qxtest.QXUI, "-t", "USE,GARNET.114"], stdout=subprocess.PIPE, text=True)
        qxtest.wait_for(lambda: False, timeout=0.5)
        peer.send(fs.message(39, struct.pack("<i", -9), address=114))  # bind refused: in use elsewhere
        self.assertEqual(p.communicate(timeout=10)[0], "FAILED: Already in use\n")
        self.assertEqual(p.returncode, 1)

        p = subprocess.Popen([qxtest.QXUI, "-t", "LIST REVERSE,S-GARNET"], stdout=subprocess.PIPE, text=True)
        self.assertTrue(self.fake.wait_for(lambda t: any(e.get("type") == 64 for e in t), timeout=5))
        peer.send(fs.message(65, b"10.0.0.9:7573,10.0.0.10:7573\0"))
        self.assertEqual(p.communicate(timeout=10)[0], "10.0.0.9:7573,10.0.0.10:7573\n")
        self.assertEqual(p.returncode, 0)

    def test_client_state_document(self):
        text, code = self.ctl("GET CLIENT STATE")
        self.assertEqual(code, 0)
        lint = subprocess.run(["xmllint", "--noout", "-"], input=text, text=True, capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        doc = ET.fromstring(text)
        self.assertEqual(doc.tag, "state")
        servers = doc.findall("server")
        self.assertEqual(len(servers), 1)
        conn = servers[0].find("connection")
        self.assertEqual(list(servers[0])[0], conn)
        self.assertEqual((conn.get("hostname"), conn.get("serverName"), conn.get("serverSerial")),
                         ("GARNET", "Garnet Hub", "S-GARNET"))
        self.assertEqual(conn.get("port"), str(self.fake.port))
        self.assertEqual(conn.get("ip"), "127.0.0.1")
        self.assertEqual(len(conn.get("uuid")), 24)
        devices = servers[0].findall("device")
        self.assertEqual([d.get("address") for d in devices], ["114"])  # the hub is left out
        d = devices[0]
        self.assertEqual((d.get("product"), d.get("idVendor"), d.get("idProduct"), d.get("deviceSerial")),
                         ("Flash Disk", "2385", "5734", "S123"))
        self.assertEqual(d.get("connectionUUID"), conn.get("uuid"))
        self.assertEqual(d.get("autoUse"), "not-set")
        self.assertEqual(list(d.attrib)[-1], "autoUse")


if __name__ == "__main__":
    unittest.main()
