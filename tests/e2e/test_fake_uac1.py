"""The fake server's emulated USB audio device, driven over loopback the way the client
drives it: bind and descriptors, isochronous capture in both reply forms (packed 76 for a
77, full-length slots in a 37 for a 36), playback judged by the device's verdict request,
and transfers paced at one packet per millisecond. (The audio scenario shows the same
model against a real kernel.)"""
import os
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import fake_cdc_acm as fca  # noqa: E402
import fake_server as fs  # noqa: E402
import uac1_device as uac  # noqa: E402
from test_fake_cdc_acm import serve_and_log_in  # noqa: E402


def iso_request(mtype, address, seq, endpoint, lengths, out=b""):
    payload = struct.pack("<IBIiI", endpoint, 4, sum(lengths), 0, len(lengths))
    payload += b"".join(struct.pack("<III", n, 0, 0) for n in lengths) + out
    return fs.message(mtype, payload, address=address, seq=seq)


def parse_packed_ack(ack):
    """(type, seq, total, packet count) of a type 76 reply."""
    seq = struct.unpack_from("<I", ack, 5)[0]
    total = struct.unpack_from("<i", ack, 33)[0]
    return ack[0], seq, total, (len(ack) - 45 - total) // 12


def entries(ack, n):
    return [struct.unpack_from("<IIi", ack, 45 + 12 * i) for i in range(n)]


class FakeUac1Test(unittest.TestCase):
    ADDRESS = 7

    def setUp(self):
        serve_and_log_in(self, self.ADDRESS, uac.Uac1Device)
        record = self.client.read_type(fs.MSG_DEVICE_INFO)
        self.assertEqual(struct.unpack_from("<HH", record, 33), (uac.VENDOR_ID, uac.PRODUCT_ID))
        self.client.send(fs.message(fca.MSG_BIND, address=self.ADDRESS))
        self.bind_ack = self.client.read_type(fca.MSG_BIND_ACK)
        self.addCleanup(self.close_devices)

    def close_devices(self):
        for dev in list(self.host.bound.values()):
            dev.close()

    def test_bind_offers_a_high_speed_device_with_an_iso_pair_on_alternate_settings(self):
        result, speed = struct.unpack_from("<iB", self.bind_ack, 33)
        self.assertEqual((result, speed), (fca.BIND_OK, uac.SPEED_HIGH))
        block = self.bind_ack[38:38 + fca.DESCRIPTOR_BLOCK_SIZE]
        self.assertEqual(block[:2], bytes([18, 1]))
        config = block[18:]
        total = struct.unpack_from("<H", config, 2)[0]
        pos, endpoints, alt = 0, [], None
        while pos < total:
            length, kind = config[pos], config[pos + 1]
            self.assertGreater(length, 0)
            if kind == 4:
                alt = (config[pos + 2], config[pos + 3])
            elif kind == 5:
                endpoints.append((alt, config[pos + 2], config[pos + 3] & 3, length))
            pos += length
        self.assertEqual(pos, total)
        self.assertEqual(endpoints, [((1, 1), uac.EP_PLAY, 1, 9), ((2, 1), uac.EP_CAPTURE, 1, 9)])
        self.assertTrue(all(b == 0 for b in block[18 + total:]))

    def capture(self, mtype, seq, packets):
        self.client.send(iso_request(mtype, self.ADDRESS, seq, uac.EP_CAPTURE, [uac.MAX_PACKET] * packets))
        return self.client.read_type(fca.MSG_ISO_TRANSFER_ACK_PACKED if mtype == fca.MSG_ISO_TRANSFER_PACKED
                                     else fca.MSG_ISO_TRANSFER_ACK)

    def test_capture_counts_on_across_requests_in_both_reply_forms(self):
        cycle = [f * uac.FRAME_BYTES for f in uac.CAPTURE_FRAMES]
        packed = self.capture(fca.MSG_ISO_TRANSFER_PACKED, 1, 4)
        kind, seq, total, n = parse_packed_ack(packed)
        self.assertEqual((kind, seq, total, n), (fca.MSG_ISO_TRANSFER_ACK_PACKED, 1, sum(cycle[:4]), 4))
        self.assertEqual(entries(packed, 4), [(uac.MAX_PACKET, actual, 0) for actual in cycle[:4]])
        samples = list(struct.unpack("<%dH" % (total // 2), packed[45 + 48:]))
        self.assertEqual(samples, list(range(total // 2)))

        # The next packets, each at the start of its full-length slot.
        slots = self.capture(fca.MSG_ISO_TRANSFER, 2, 3)
        self.assertEqual(slots[0], fca.MSG_ISO_TRANSFER_ACK)
        self.assertEqual(struct.unpack_from("<i", slots, 33)[0], sum(cycle[4:6]) + cycle[0])
        data = slots[45 + 36:]
        self.assertEqual(len(data), 3 * uac.MAX_PACKET)
        first = total // 2
        for i, actual in enumerate(cycle[4:6] + cycle[:1]):
            slot = data[i * uac.MAX_PACKET:i * uac.MAX_PACKET + actual]
            self.assertEqual(list(struct.unpack("<%dH" % (actual // 2), slot)),
                             list(range(first, first + actual // 2)))
            first += actual // 2

    def test_playback_pattern_is_judged_by_the_verdict_request(self):
        samples = [k % uac.PATTERN_MAX + 1 for k in range(uac.PATTERN_MAX + 500)]
        raw = struct.pack("<%dh" % len(samples), *samples)
        per_packet = uac.PACKET_FRAMES * uac.FRAME_BYTES
        seq, pos = 10, 0
        # Some silence first, as a driver starting its stream sends.
        chunks = [bytes(per_packet * 2)] + [raw[i:i + 16 * per_packet] for i in range(0, len(raw), 16 * per_packet)]
        for chunk in chunks:
            lengths = [per_packet] * (len(chunk) // per_packet) + ([len(chunk) % per_packet] if len(chunk) % per_packet else [])
            self.client.send(iso_request(fca.MSG_ISO_TRANSFER_PACKED, self.ADDRESS, seq, uac.EP_PLAY, lengths, chunk))
            ack = self.client.read_type(fca.MSG_ISO_TRANSFER_ACK)
            self.assertEqual(struct.unpack_from("<I", ack, 5)[0], seq)
            self.assertEqual(struct.unpack_from("<i", ack, 33)[0], len(chunk))
            self.assertEqual(len(ack), 45 + 12 * len(lengths))  # no data in an out reply
            seq += 1
            pos += len(chunk)
        _, status, answer = self.client.control(self.ADDRESS, 99, "c051000000000800")
        self.assertEqual(status, 0)
        self.assertEqual(struct.unpack("<II", answer), (len(samples), pos))
        # Each verdict covers what came since the one before.
        _, status, answer = self.client.control(self.ADDRESS, 100, "c051000000000800")
        self.assertEqual((status, struct.unpack("<II", answer)), (0, (0, 0)))

    def test_transfers_complete_at_the_pace_of_the_bus(self):
        started = time.monotonic()
        for seq in (1, 2, 3):
            self.client.send(iso_request(fca.MSG_ISO_TRANSFER_PACKED, self.ADDRESS, seq, uac.EP_CAPTURE,
                                         [uac.MAX_PACKET] * 160))
        seqs = [struct.unpack_from("<I", self.client.read_type(fca.MSG_ISO_TRANSFER_ACK_PACKED), 5)[0]
                for _ in range(3)]
        self.assertEqual(seqs, [1, 2, 3])
        self.assertGreaterEqual(time.monotonic() - started, 480 * uac.PACKET_SECONDS)

    def test_unlinked_transfer_never_completes(self):
        self.client.send(iso_request(fca.MSG_ISO_TRANSFER_PACKED, self.ADDRESS, 1, uac.EP_CAPTURE,
                                     [uac.MAX_PACKET] * 1000))
        self.client.send(iso_request(fca.MSG_ISO_TRANSFER_PACKED, self.ADDRESS, 2, uac.EP_CAPTURE,
                                     [uac.MAX_PACKET] * 10))
        self.client.send(fs.message(fca.MSG_UNLINK, struct.pack("<I", uac.EP_CAPTURE), address=self.ADDRESS, seq=2))
        self.assertEqual(self.client.read_type(fca.MSG_UNLINK_ACK)[0], fca.MSG_UNLINK_ACK)
        ack = self.client.read_type(fca.MSG_ISO_TRANSFER_ACK_PACKED)
        self.assertEqual(struct.unpack_from("<I", ack, 5)[0], 1)


class PatternRunTest(unittest.TestCase):
    def test_longest_run_from_one_wraps_and_restarts(self):
        top = uac.PATTERN_MAX
        cases = [
            ([], 0),
            ([0, 0, 1, 2, 3, 0], 3),
            ([2, 3, 4], 0),
            ([1, 2, 5, 1, 2, 3, 4], 4),
            ([top - 1, top, 1, 2], 2),
            (list(range(1, top + 1)) + [1, 2], top + 2),
        ]
        for samples, run in cases:
            self.assertEqual(uac.pattern_run(samples), run, samples[:8])


if __name__ == "__main__":
    unittest.main()
