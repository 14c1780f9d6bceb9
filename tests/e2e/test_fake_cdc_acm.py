"""The fake server's emulated CDC-ACM echo device, driven over loopback the way the
client drives it: bind, enumeration requests, the echo with waiting reads, cancel and
release. (The usbip scenario shows the same model against a real kernel.)"""
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cdc_acm_device  # noqa: E402
import fake_cdc_acm as fca  # noqa: E402
import fake_server as fs  # noqa: E402

import lz4.block  # noqa: E402


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)

    def send(self, msg):
        self.sock.sendall(fs.frame(msg))

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def read(self):
        compressed, size = fs.PREFIX.unpack(self.recv_exact(8))
        body = self.recv_exact(compressed or size)
        return lz4.block.decompress(body, uncompressed_size=size) if compressed else body

    def read_type(self, mtype):
        while True:
            msg = self.read()
            if msg[0] == mtype:
                return msg

    def control(self, address, seq, setup_hex, out=b""):
        payload = struct.pack("<II", 0, 0) + bytes.fromhex(setup_hex) + out
        self.send(fs.message(fca.MSG_CTRL_TRANSFER, payload, address=address, seq=seq, timeout=3000))
        ack = self.read_type(fca.MSG_CTRL_TRANSFER_ACK)
        self_seq = struct.unpack_from("<I", ack, 5)[0]
        status, length = struct.unpack_from("<ii", ack, 41)
        return self_seq, status, ack[49:49 + length]

    def bulk(self, address, seq, endpoint, length, out=b""):
        payload = struct.pack("<IBII", endpoint, 0, 3, length if not out else len(out)) + out
        self.send(fs.message(fca.MSG_BULK_TRANSFER, payload, address=address, seq=seq, timeout=3000))


def serve_and_log_in(test, address, factory):
    """Starts a fake server with one emulated device and a client logged in to it; both
    end with the test. Sets test.host, test.fake and test.client."""
    test.host = fca.UsbDeviceHost({address: factory})
    test.fake = fs.FakeServer(devices=test.host.device_records(), on_message=test.host.on_message).start()
    test.addCleanup(test.fake.stop)
    test.client = Client(test.fake.port)
    test.addCleanup(test.client.sock.close)
    test.client.send(fs.message(fs.MSG_LOGIN, b"\0" * 132))
    test.client.read_type(fs.MSG_LOGIN_ACK)


def result_of(ack):
    return struct.unpack_from("<I", ack, 5)[0], struct.unpack_from("<i", ack, 33)[0], ack[37:]


class FakeCdcAcmTest(unittest.TestCase):
    ADDRESS = 5

    def setUp(self):
        serve_and_log_in(self, self.ADDRESS, cdc_acm_device.CdcAcmEcho)
        record = self.client.read_type(fs.MSG_DEVICE_INFO)
        self.assertEqual(struct.unpack_from("<HHI", record, 33)[:2], (0x1209, 0x000A))
        self.assertEqual(struct.unpack_from("<I", record, 33 + 132)[0], self.ADDRESS)

    def bind(self):
        self.client.send(fs.message(fca.MSG_BIND, address=self.ADDRESS))
        return self.client.read_type(fca.MSG_BIND_ACK)

    def test_bind_acknowledgement_carries_speed_descriptors_and_name(self):
        ack = self.bind()
        self.assertEqual(struct.unpack_from("<I", ack, 25)[0], self.ADDRESS)
        self.assertEqual(struct.unpack_from("<i", ack, 33)[0], 1)
        self.assertEqual(ack[37], 2)
        block = ack[38:38 + 65553]
        self.assertEqual(block[:4], bytes([18, 1, 0x00, 0x02]))
        self.assertEqual(struct.unpack_from("<HH", block, 8), (0x1209, 0x000A))
        total = struct.unpack_from("<H", block, 18 + 2)[0]
        self.assertEqual(block[18 + 1], 2)
        self.assertFalse(any(block[18 + total:]))
        self.assertEqual(ack[65591:].rstrip(b"\0"), b"Echo Serial")

    def test_records_show_the_device_bound_to_the_connection_and_free_again(self):
        self.bind()
        record = self.client.read_type(fs.MSG_DEVICE_INFO)
        self.assertEqual(record[33 + 136] & 3, 3)
        self.assertEqual(record[33 + 137:33 + 153], bytes(range(16)), "the login's server id")
        self.client.send(fs.message(fca.MSG_UNBIND, address=self.ADDRESS))
        self.client.read_type(fca.MSG_UNBIND_ACK)
        record = self.client.read_type(fs.MSG_DEVICE_INFO)
        self.assertEqual(record[33 + 136] & 3, 1)
        self.assertEqual(record[33 + 137:33 + 153], bytes(16))

    def test_a_device_the_server_does_not_have_is_refused(self):
        self.client.send(fs.message(fca.MSG_BIND, address=99))
        ack = self.client.read_type(fca.MSG_BIND_ACK)
        self.assertLess(struct.unpack_from("<i", ack, 33)[0], 0)

    def test_enumeration_requests(self):
        self.bind()
        cases = [
            # (setup, expected status, expected data prefix or length)
            ("8006000100004000", 0, 18),            # device descriptor, asked for 64
            ("8006000200000900", 0, 9),             # configuration header
            ("8006000200004300", 0, 67),            # whole configuration
            ("8006000300000400", 0, 4),             # language ids
            ("8006030300000001", 0, 20),            # serial number "QXE2E0001"
            ("8006000600000a00", -32, 0),           # no device qualifier: stall
            ("0009010000000000", 0, 0),             # SET_CONFIGURATION 1
            ("a121000000000700", 0, 7),             # GET_LINE_CODING
            ("2122030000000000", 0, 0),             # SET_CONTROL_LINE_STATE DTR|RTS
        ]
        for seq, (setup, status, length) in enumerate(cases, start=100):
            with self.subTest(setup):
                got_seq, got_status, data = self.client.control(self.ADDRESS, seq, setup)
                self.assertEqual((got_seq, got_status, len(data)), (seq, status, length))
        _, status, _ = self.client.control(self.ADDRESS, 200, "2120000000000700",
                                           struct.pack("<IBBB", 9600, 0, 0, 8))
        self.assertEqual(status, 0)
        _, _, coding = self.client.control(self.ADDRESS, 201, "a121000000000700")
        self.assertEqual(struct.unpack("<I", coding[:4])[0], 9600)

    def test_echo_reads_wait_for_data_and_complete_in_order(self):
        self.bind()
        self.client.bulk(self.ADDRESS, 1, 0x81, 1024)
        self.client.bulk(self.ADDRESS, 2, 0x81, 1024)
        self.client.bulk(self.ADDRESS, 3, 0x02, 0, out=b"x" * 1500)
        replies = [result_of(self.client.read_type(fca.MSG_BULK_TRANSFER_ACK)) for _ in range(3)]
        self.assertEqual(replies[0], (3, 1500, b""))
        self.assertEqual(replies[1], (1, 1024, b"x" * 1024))
        self.assertEqual(replies[2], (2, 476, b"x" * 476))

    def test_a_cancelled_read_never_completes(self):
        self.bind()
        self.client.bulk(self.ADDRESS, 7, 0x81, 64)
        self.client.bulk(self.ADDRESS, 8, 0x83, 16)  # notifications: only a cancel ends it
        self.client.send(fs.message(fca.MSG_UNLINK, struct.pack("<I", 0x81), address=self.ADDRESS, seq=7))
        self.assertEqual(struct.unpack_from("<I", self.client.read_type(fca.MSG_UNLINK_ACK), 5)[0], 7)
        self.client.send(fs.message(fca.MSG_UNLINK, struct.pack("<I", 0x83), address=self.ADDRESS, seq=8))
        self.client.read_type(fca.MSG_UNLINK_ACK)
        self.client.bulk(self.ADDRESS, 9, 0x81, 64)
        self.client.bulk(self.ADDRESS, 10, 0x02, 0, out=b"abc")
        acks = [result_of(self.client.read_type(fca.MSG_BULK_TRANSFER_ACK)) for _ in range(2)]
        self.assertEqual(sorted(acks), [(9, 3, b"abc"), (10, 3, b"")])
        self.assertEqual(self.host.bound[(1, self.ADDRESS)].pending(), 0)

    def test_release_and_requests_after_it(self):
        self.bind()
        self.client.send(fs.message(fca.MSG_UNBIND, address=self.ADDRESS))
        ack = self.client.read_type(fca.MSG_UNBIND_ACK)
        self.assertGreaterEqual(struct.unpack_from("<i", ack, 33)[0], 0)
        _, status, _ = self.client.control(self.ADDRESS, 1, "8006000100001200")
        self.assertEqual(status, -32)
        self.assertEqual((self.host.binds, self.host.unbinds), (1, 1))


if __name__ == "__main__":
    unittest.main()
