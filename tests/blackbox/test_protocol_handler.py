"""The daemon against fake USB servers: device records reach the connection table, request
events reach only the server they name, with the layouts and version gates the servers
expect; port power cycles switch off, then on two seconds later, also across an exit; and
malformed server messages are dropped with a log line while the daemon carries on."""
import hashlib
import os
import struct
import sys
import time
import unittest
import xml.etree.ElementTree as ET

SUPPORT = os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, SUPPORT)
import fake_server as fs  # noqa: E402
import qxtest  # noqa: E402

LOG = "/tmp/qxui.log"
CONFIG = "/tmp/qxui.ini"

MSG_READY, MSG_BIND, MSG_UNBIND = 9, 25, 35
MSG_PORT_POWER, MSG_IGNORE_DEVICE, MSG_DEVICE_PASSWORD, MSG_GET_GADGETS = 48, 61, 66, 89


def evt(xml):
    out, code = qxtest.control("EVT," + xml)
    assert (out, code) == ("OK", 0), (xml, out, code)


def payload(entry):
    return bytes.fromhex(entry["payload"])


class Daemon:
    """A daemon whose manual server list holds the fakes."""

    def __init__(self, fakes):
        self.fakes = fakes

    def __enter__(self):
        for f in self.fakes:
            f.start()
        hubs = ",".join("127.0.0.1:%d" % f.port for f in self.fakes)
        with open(CONFIG, "w") as f:
            f.write("[General]\nAutoFind=false\nClientId=tester\n[Settings]\nManualHubs=%s\n" % hubs)
        try:
            os.unlink(LOG)
        except FileNotFoundError:
            pass
        qxtest.start_daemon(log=LOG, config=CONFIG)
        for fake in self.fakes:
            assert fake.wait_for(lambda t: any(e.get("type") == MSG_READY for e in t), timeout=15), \
                "the client never logged in to a fake"
        # The device records follow the login acknowledgement; give them a moment.
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        qxtest.stop_daemon()
        for f in self.fakes:
            f.stop()


def client_state():
    """{server port: [device attribute dicts]} from "GET CLIENT STATE"."""
    out, code = qxtest.control("GET CLIENT STATE")
    assert code == 0, out
    state = {}
    for server in ET.fromstring(out).findall("server"):
        port = int(server.find("connection").get("port"))
        state[port] = [dict(d.attrib) for d in server.findall("device")]
    return state


def log_text():
    return qxtest.read(LOG) or ""


def flushed_log_text():
    """The log after the main loop has handled an event: lines logged on worker threads are
    written when the main thread next handles one (an event without effect does it)."""
    qxtest.control('EVT,<StringPayload eventId="155"/>')
    time.sleep(0.1)
    return log_text()


class ProtocolHandler(unittest.TestCase):
    def test_requests_reach_only_the_named_server_and_records_reach_the_table(self):
        a = fs.FakeServer(devices=[fs.device_record(1), fs.device_record(2, product="Gadget", state=3,
                                                                       serial="SER2", nickname="cam")])
        b = fs.FakeServer(devices=[fs.device_record(7, payload_length=226, serial="not sent", state=7)])
        with Daemon([a, b]):
            # Both records sizes in the table with their fields (the newest first).
            state = client_state()
            self.assertEqual([d["address"] for d in state[a.port]], ["2", "1"])
            gadget = state[a.port][0]
            self.assertEqual((gadget["product"], gadget["deviceSerial"], gadget["nickname"], gadget["state"]),
                             ("Gadget", "SER2", "cam", "3"))
            self.assertEqual((gadget["serverName"], gadget["serverSerial"], gadget["serverInterfaceName"]),
                             ("Fake Hub", "FAKE-SERIAL-0001", "eth0"))
            self.assertEqual(gadget["connectionUUID"], "AAECAwQFBgcICQoLDA0ODw==")
            short = state[b.port]
            self.assertEqual(len(short), 1)
            # Flags 7 keep their two low bits; the short record carries no serial.
            self.assertEqual((short[0]["address"], short[0]["state"], short[0]["deviceSerial"], short[0]["boundTime"]),
                             ("7", "3", "", ""))

            # Which fake is connection 1? Ask connection 1 alone to use a device.
            evt('<QualifiedAddressPayload eventId="16" address="5" connectionId="1"/>')
            first = qxtest.wait_for(lambda: [f for f in (a, b) if f.messages(MSG_BIND)], timeout=5)
            self.assertEqual(len(first), 1, "exactly one server gets a request for connection 1")
            one, two = (a, b) if first[0] is a else (b, a)
            time.sleep(0.3)
            self.assertEqual([e["address"] for e in one.messages(MSG_BIND)], [5])
            self.assertEqual(two.messages(MSG_BIND), [])

            evt('<QualifiedAddressPayload eventId="16" address="6" connectionId="2"/>')
            self.assertTrue(two.wait_for(lambda t: [e for e in t if e.get("type") == MSG_BIND], timeout=5))
            time.sleep(0.3)
            self.assertEqual([e["address"] for e in two.messages(MSG_BIND)], [6])
            self.assertEqual(len(one.messages(MSG_BIND)), 1)

            # STOP USING ALL walks the table: every present device of every server, so the
            # device records of both sizes are in it.
            evt('<StringPayload eventId="86" string=""/>')
            for fake, addresses in ((a, [1, 2]), (b, [7])):
                self.assertTrue(fake.wait_for(
                    lambda t: sorted(e["address"] for e in t if e.get("type") == MSG_UNBIND) == addresses,
                    timeout=5), fake.messages(MSG_UNBIND))

            # With a host and port only that server's devices.
            evt('<StringPayload eventId="86" string="127.0.0.1:%d"/>' % b.port)
            self.assertTrue(b.wait_for(lambda t: len([e for e in t if e.get("type") == MSG_UNBIND]) == 2, timeout=5))
            time.sleep(0.3)
            self.assertEqual(len(a.messages(MSG_UNBIND)), 2)

            # A closing server takes its record along once its connection reports itself closed.
            b.stop()
            self.assertTrue(qxtest.wait_for(lambda: b.port not in client_state(), timeout=20, interval=0.5))
            self.assertIn(a.port, client_state())
            evt('<StringPayload eventId="86" string=""/>')
            self.assertTrue(a.wait_for(lambda t: len([e for e in t if e.get("type") == MSG_UNBIND]) == 4, timeout=5))
            self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))

    def test_password_digest_form(self):
        fake = fs.FakeServer()
        with Daemon([fake]):
            evt('<AddressConnIdStringPayload eventId="80" address="7" connectionId="1" string="dom\\secret"/>')
            evt('<AddressConnIdStringPayload eventId="80" address="8" connectionId="1" string="\\x"/>')
            self.assertTrue(fake.wait_for(lambda t: len([e for e in t if e.get("type") == MSG_DEVICE_PASSWORD]) == 2))
            got = fake.messages(MSG_DEVICE_PASSWORD)
            self.assertEqual(got[0]["address"], 7)
            self.assertEqual(payload(got[0]), b"5ebe2294ecd0e0f08eab7690d2a6ee69dom")
            self.assertEqual(got[1]["address"], 8)
            self.assertEqual(payload(got[1]), hashlib.md5(b"x").hexdigest().encode())
            self.assertNotIn("secret", log_text())

    def test_version_gates_send_nothing_to_older_servers(self):
        ignore = ('<IgnoreDevicePayload eventId="73" idVendor="4660" idProduct="22136" connectionId="1" '
                  'deviceSerial="SN" qualifyBySerial="false"/>')
        old = fs.FakeServer(login_ack_msg=fs.login_ack(server_version=(2, 4, 2)))
        with Daemon([old]):
            evt(ignore)
            evt('<QualifiedAddressPayload eventId="152" address="1" connectionId="1"/>')
            self.assertTrue(qxtest.wait_for(
                lambda: "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2"
                in flushed_log_text(), timeout=5, interval=0.3), log_text())
            time.sleep(0.5)
            self.assertEqual(old.messages(MSG_IGNORE_DEVICE), [])
            self.assertEqual(old.messages(MSG_GET_GADGETS), [])

        new = fs.FakeServer(login_ack_msg=fs.login_ack(server_version=(4, 8, 1)))
        with Daemon([new]):
            evt(ignore)
            evt('<QualifiedAddressPayload eventId="152" address="1" connectionId="1"/>')
            self.assertTrue(new.wait_for(lambda t: [e for e in t if e.get("type") == MSG_GET_GADGETS], timeout=5))
            got = new.messages(MSG_IGNORE_DEVICE)
            self.assertEqual(len(got), 1)
            self.assertEqual(payload(got[0]), struct.pack("<HHB", 0x1234, 0x5678, 0) + b"\0" * 128)

    def test_port_power_cycles(self):
        fake = fs.FakeServer()
        with Daemon([fake]):
            def switches():
                return [(e["address"], struct.unpack("<I", payload(e))[0], e["time"])
                        for e in fake.messages(MSG_PORT_POWER)]

            evt('<QualifiedAddressPayload eventId="88" address="7" connectionId="1"/>')
            time.sleep(0.3)
            evt('<QualifiedAddressPayload eventId="88" address="8" connectionId="1"/>')
            self.assertTrue(qxtest.wait_for(lambda: len(switches()) == 4, timeout=6), switches())
            s = switches()
            self.assertEqual([(addr, on) for addr, on, _ in s], [(7, 0), (8, 0), (7, 1), (8, 1)])
            for off, on in ((s[0], s[2]), (s[1], s[3])):
                self.assertGreaterEqual(on[2] - off[2], 1.9)
                self.assertLess(on[2] - off[2], 2.8)

            # An exit inside the two seconds still switches the port on before the close.
            evt('<QualifiedAddressPayload eventId="88" address="9" connectionId="1"/>')
            self.assertTrue(qxtest.wait_for(lambda: len(switches()) == 5, timeout=3))
            time.sleep(0.5)
            qxtest.stop_daemon()
            self.assertTrue(fake.wait_for(lambda t: any(e.get("event") == "closed" for e in t), timeout=10))
            events = [e for e in fake.transcript if e.get("type") == MSG_PORT_POWER or e.get("event") == "closed"]
            tail = [(e.get("address"), payload(e) if "payload" in e else e["event"]) for e in events[4:]]
            self.assertEqual(tail, [(9, b"\0\0\0\0"), (9, b"\1\0\0\0"), (None, "closed")])
            self.assertLess(events[5]["time"] - events[4]["time"], 1.9)

    def test_malformed_server_messages_are_dropped_and_the_daemon_carries_on(self):
        bad = [
            fs.message(16, b"\1" * 225),           # device record one byte short
            fs.message(39, b"\1" * 3, address=4),  # bind acknowledgement without its result
            fs.message(7, b""),                    # unbind acknowledgement without its result
            fs.message(45, b"\1" * 31),            # server notice before its text
            fs.message(41, b"\1" * 164),           # configuration record one byte short
            fs.message(82, b"\1" * 7),             # bound time without its time
            # Packed isochronous replies whose numbers do not fit together.
            fs.message(76, struct.pack("<iii", 400, 0, 0) + struct.pack("<III", 8, 4, 0) + b"abcd"),
            fs.message(76, struct.pack("<iii", 4, 0, 0) + struct.pack("<III", 2, 4, 0) + b"abcd"),
            fs.message(76, struct.pack("<iii", 2, 0, 0) + struct.pack("<III", 0x7FFFFFFF, 1, 0) * 2 + b"ab"),
            fs.message(60, b"\1\2", address=1, token=12345),  # hub answer short of its result
        ]
        fake = fs.FakeServer(devices=[fs.device_record(1)] + bad + [fs.device_record(3)])
        with Daemon([fake]):
            # One line for each (the connection or the handler drops it, whichever sees it first).
            self.assertTrue(qxtest.wait_for(lambda: flushed_log_text().count("Dropped packed isochronous reply") == 3
                                            and log_text().lower().count("dropped") == len(bad), timeout=5,
                                            interval=0.3), log_text())
            self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))
            # The records around the bad ones arrived.
            evt('<StringPayload eventId="86" string=""/>')
            self.assertTrue(fake.wait_for(
                lambda t: sorted(e["address"] for e in t if e.get("type") == MSG_UNBIND) == [1, 3], timeout=5))


if __name__ == "__main__":
    unittest.main(verbosity=2)
