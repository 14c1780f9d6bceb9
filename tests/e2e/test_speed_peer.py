"""The speed scenario's shared peer over loopback (no qemu): both front ends serve the
same echo device, and the peer counts each completed URB and its own CPU the same way
for both, so the relay and the client paths are compared against one cost."""
import os
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cdc_acm_device  # noqa: E402
import fake_cdc_acm as fca  # noqa: E402
import fake_server as fs  # noqa: E402
import speed_peer  # noqa: E402
import usbip_peer  # noqa: E402

PAYLOAD = bytes(range(64))


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def usbip_submit(seqnum, direction, ep, length, data=b""):
    return (usbip_peer.BASIC.pack(usbip_peer.CMD_SUBMIT, seqnum, 0x10002, direction, ep)
            + struct.pack(">IiiiI8s", 0, length, 0, 0, 0, b"\0" * 8) + data)


def read_usbip_reply(sock):
    head = usbip_peer.recv_exact(sock, 48)
    command, seqnum, _devid, direction, _ep = usbip_peer.BASIC.unpack_from(head)
    status, actual = struct.unpack_from(">ii", head, 20)
    data = usbip_peer.recv_exact(sock, actual) if direction == 1 and actual else b""
    return command, seqnum, status, data


def read_wire_message(sock):
    compressed, size = fs.PREFIX.unpack(usbip_peer.recv_exact(sock, 8))
    assert compressed == 0, "the peer never compresses"
    msg = usbip_peer.recv_exact(sock, size)
    return fs.decode_header(msg), msg


def bulk(seq, endpoint, length, data=b""):
    return fs.message(fca.MSG_BULK_TRANSFER, struct.pack("<IBII", endpoint, 0, 3, length) + data,
                      address=speed_peer.ADDRESS, seq=seq)


def send_frame(sock, msg):
    sock.sendall(fs.PREFIX.pack(0, len(msg)) + msg)


class SpeedPeerTest(unittest.TestCase):
    def setUp(self):
        self.peer = speed_peer.SpeedPeer().start()
        self.addCleanup(self.peer.stop)

    def test_usbip_echo_counts_two_urbs(self):
        sock = connect(self.peer.usbip_port)
        self.addCleanup(sock.close)
        before = self.peer.snapshot()
        # A bulk IN waits for data; the OUT completes and releases it, in that order.
        sock.sendall(usbip_submit(7, 1, cdc_acm_device.EP_IN & 0x7F, 512))
        sock.sendall(usbip_submit(8, 0, cdc_acm_device.EP_OUT, len(PAYLOAD), PAYLOAD))
        self.assertEqual(read_usbip_reply(sock), (usbip_peer.RET_SUBMIT, 8, 0, b""))
        self.assertEqual(read_usbip_reply(sock), (usbip_peer.RET_SUBMIT, 7, 0, PAYLOAD))
        urbs, cpu = self.peer.snapshot()
        self.assertEqual(urbs - before[0], 2)
        self.assertGreater(cpu, before[1])

    def test_wire_protocol_login_bind_echo_and_release(self):
        sock = connect(self.peer.server_port)
        self.addCleanup(sock.close)
        send_frame(sock, fs.message(fs.MSG_LOGIN))
        kinds = [read_wire_message(sock)[0]["type"] for _ in range(3)]
        self.assertEqual(kinds, [fs.MSG_LOGIN_ACK, fs.MSG_SERVER_CONFIG_CHANGED, fs.MSG_DEVICE_INFO])
        send_frame(sock, fs.message(fca.MSG_BIND, address=speed_peer.ADDRESS))
        head, msg = read_wire_message(sock)
        self.assertEqual((head["type"], struct.unpack_from("<i", msg, 33)[0]), (fca.MSG_BIND_ACK, fca.BIND_OK))
        self.assertEqual(read_wire_message(sock)[0]["type"], fs.MSG_DEVICE_INFO)  # now in use
        urbs_before = self.peer.snapshot()[0]
        send_frame(sock, bulk(21, cdc_acm_device.EP_IN, 512))
        send_frame(sock, bulk(22, cdc_acm_device.EP_OUT, len(PAYLOAD), PAYLOAD))
        replies = []
        for _ in range(2):
            head, msg = read_wire_message(sock)
            replies.append((head["type"], head["seq"], struct.unpack_from("<i", msg, 33)[0], msg[37:]))
        self.assertEqual(replies, [(fca.MSG_BULK_TRANSFER_ACK, 22, len(PAYLOAD), b""),
                                   (fca.MSG_BULK_TRANSFER_ACK, 21, len(PAYLOAD), PAYLOAD)])
        self.assertEqual(self.peer.snapshot()[0] - urbs_before, 2)
        send_frame(sock, fs.message(fs.MSG_PING))
        self.assertEqual(read_wire_message(sock)[0]["type"], fs.MSG_PING_ACK)
        self.assertEqual(self.peer.snapshot()[0] - urbs_before, 2, "a ping is no URB")
        send_frame(sock, fs.message(fca.MSG_UNBIND, address=speed_peer.ADDRESS))
        self.assertEqual(read_wire_message(sock)[0]["type"], fca.MSG_UNBIND_ACK)

    def test_cpu_of_closed_connections_is_kept(self):
        sock = connect(self.peer.usbip_port)
        sock.sendall(usbip_submit(1, 0, cdc_acm_device.EP_OUT, len(PAYLOAD), PAYLOAD))
        read_usbip_reply(sock)
        open_cpu = self.peer.snapshot()[1]
        sock.close()
        for _ in range(200):
            if "1 USB/IP" in self.peer.summary() and not self.peer.meter._live:
                break
            time.sleep(0.01)
        urbs, cpu = self.peer.snapshot()
        self.assertEqual(urbs, 1)
        self.assertGreaterEqual(cpu, open_cpu)


if __name__ == "__main__":
    unittest.main()
