"""The fakes' own framing codec against the golden frames, and the emulated KVM emulator
dongle driven the way the client drives it: open, initialise, handshake, descriptor
answers, a key."""
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cdc_acm_device as cdc  # noqa: E402
import kvm_dongle_device as kvm  # noqa: E402
import min_wire  # noqa: E402


class MinWireTest(unittest.TestCase):
    def test_golden_frames(self):
        self.assertEqual(zlib.crc32(b"123456789"), 0xCBF43926)
        self.assertEqual(min_wire.encode(0x82, 0), bytes.fromhex("AAAAAA8200001DF016FC55"))
        self.assertEqual(min_wire.encode_ack(5), bytes.fromhex("AAAAAAFF05010590FBDEC855"))
        self.assertEqual(min_wire.encode(0x80, 0, b"\xaa\xaa\xaa"), bytes.fromhex("AAAAAA800003AAAA55AA0BC3DCB655"))
        frames = []
        d = min_wire.Decoder(lambda i, s, p: frames.append((i, s, p)))
        d.feed(b"\x01\xaa\xaa\x07" + min_wire.encode(0x80, 0, b"\xaa\xaa\xaa") + min_wire.encode(0xAA, 0xAA, b"x"))
        self.assertEqual(frames, [(0x80, 0, b"\xaa\xaa\xaa"), (0xAA, 0xAA, b"x")])


class Host:
    """The client's side: its own sequence numbers, reads of the bulk IN endpoint."""
    def __init__(self, dev):
        self.dev, self.seq, self.frames = dev, 0, []
        self.decoder = min_wire.Decoder(lambda i, s, p: self.frames.append((i & 0x3F, p)) if i != 0xFF else None)

    def open(self):
        self.dev.control(struct.pack("<BBHHH", 0x21, 0x22, 3, 0, 0))

    def send(self, frame_id, payload=b""):
        self.dev.submit(None, cdc.EP_OUT, 0, min_wire.encode(0x80 | frame_id, self.seq, payload), lambda *a: None)
        self.seq += 1
        got = []
        self.dev.submit("r", cdc.EP_IN, 4096, b"", lambda st, n, data: got.append(data))
        for data in got:
            self.decoder.feed(data)

    def states(self):
        return [p[0] for i, p in self.frames if i == 3]


class KvmDongleTest(unittest.TestCase):
    def test_set_up_as_the_client_does_it(self):
        dev = kvm.KvmEmulatorDongle()
        host = Host(dev)
        host.open()
        host.send(2)  # keep-alive; also collects what the dongle sent on open
        self.assertEqual(host.states(), [0x01])
        host.send(0)
        host.send(4)
        self.assertEqual([i for i, _ in host.frames if i in (15, 17, 18, 19)], [15, 17, 18, 19])
        answers = kvm.expected_answers(0x1209, kvm.SERIAL)
        for request in (15, 17):
            host.send(16, answers[request])
        host.send(16, b"\x05\x01" + bytes(212))
        host.send(16, answers[19])
        self.assertEqual(host.states()[-1], 0x07)
        host.send(7, bytes.fromhex("0100040000000000"))
        host.send(7, bytes.fromhex("0100000000000000"))
        self.assertEqual(host.states()[-1], 0x0F)
        dev._beat = None

    def test_a_wrong_answer_keeps_the_state(self):
        dev = kvm.KvmEmulatorDongle()
        host = Host(dev)
        host.open()
        host.send(0)
        host.send(4)
        for request in (15, 17, 18, 19):
            host.send(16, b"\x00")
        self.assertEqual(host.states()[-1], 0x03)
        dev._beat = None


if __name__ == "__main__":
    unittest.main()
