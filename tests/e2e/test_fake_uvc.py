"""The fake server's emulated USB video camera, driven over loopback the way the client
drives it: bind and descriptors, the probe/commit negotiation, paced Motion-JPEG payloads
with their headers, and stopping by clearing the endpoint's halt; the isochronous camera's
alternate setting and packets. (The uvc and uvciso scenarios show the same model against
the kernel's uvcvideo driver.)"""
import io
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
import uvc_device as uvc  # noqa: E402
from test_fake_cdc_acm import result_of, serve_and_log_in  # noqa: E402
from test_fake_uac1 import iso_request  # noqa: E402

from PIL import Image  # noqa: E402


def setup_hex(request_type, request, value, index, length):
    return struct.pack("<BBHHH", request_type, request, value, index, length).hex()


def proposal(frame_index, interval):
    return uvc.PROBE.pack(0, uvc.FORMAT_INDEX, frame_index, interval, *([0] * 12))


def pattern_of(jpeg, width, height):
    """(bar colours, counter) read back from a frame as uvc.frame_pattern draws it."""
    img = Image.open(io.BytesIO(jpeg)).convert("RGB")
    assert img.size == (width, height), img.size
    bars = [img.getpixel(((2 * i + 1) * width // 16, height * 3 // 8)) for i in range(8)]
    bits = [sum(img.getpixel(((2 * i + 1) * width // 16, height * 7 // 8))) > 384 for i in range(8)]
    return bars, int("".join("1" if b else "0" for b in bits), 2)


def close_to(a, b, tolerance=40):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


class CameraCase(unittest.TestCase):
    """A camera bound over loopback, with the requests the kernel's driver makes."""
    ADDRESS = 9
    FACTORY = uvc.UvcCamera

    def setUp(self):
        serve_and_log_in(self, self.ADDRESS, type(self).FACTORY)
        self.client.send(fs.message(fca.MSG_BIND, address=self.ADDRESS))
        self.bind_ack = self.client.read_type(fca.MSG_BIND_ACK)
        self.addCleanup(self.close_devices)
        self.seq = 100

    def close_devices(self):
        for dev in list(self.host.bound.values()):
            dev.close()

    def control(self, request_type, request, value, index, length, out=b""):
        self.seq += 1
        payload = struct.pack("<II", 0, 0) + bytes.fromhex(setup_hex(request_type, request, value, index, length)) + out
        self.client.send(fs.message(fca.MSG_CTRL_TRANSFER, payload, address=self.ADDRESS, seq=self.seq))
        ack = self.client.read_type(fca.MSG_CTRL_TRANSFER_ACK)
        status, actual = struct.unpack_from("<ii", ack, 41)
        if status == 0 and out:
            # The kernel's driver checks that the whole OUT data stage went through.
            self.assertEqual((actual, len(ack)), (len(out), 49))
            return status, b""
        return status, ack[49:49 + actual]

    def probe(self, request, selector=uvc.VS_PROBE, out=b""):
        if request == uvc.SET_CUR:
            return self.control(0x21, request, selector << 8, 1, len(out), out)
        return self.control(0xA1, request, selector << 8, 1, uvc.PROBE.size)

    def commit(self, frame_index, interval):
        self.assertEqual(self.probe(uvc.SET_CUR, out=proposal(frame_index, interval))[0], 0)
        status, agreed = self.probe(uvc.GET_CUR)
        self.assertEqual(status, 0)
        self.assertEqual(self.probe(uvc.SET_CUR, uvc.VS_COMMIT, agreed)[0], 0)
        return uvc.PROBE.unpack(agreed)


class FakeUvcTest(CameraCase):
    def read_payload(self, seq, length=uvc.MAX_PAYLOAD):
        self.client.bulk(self.ADDRESS, seq, uvc.EP_VIDEO, length)
        got, result, data = result_of(self.client.read_type(fca.MSG_BULK_TRANSFER_ACK))
        self.assertEqual((got, result, len(data)), (seq, len(data), result))
        return data

    def read_frames(self, count):
        """[(fid, jpeg)] of the next count whole frames, checking every payload's header."""
        frames, current, fid, seq = [], b"", None, 1000
        while len(frames) < count:
            seq += 1
            payload = self.read_payload(seq)
            self.assertLessEqual(len(payload), uvc.MAX_PAYLOAD)
            self.assertEqual(payload[0], 2)
            flags = payload[1]
            self.assertTrue(flags & uvc.HEADER_EOH)
            if not current:
                self.assertNotEqual(flags & uvc.HEADER_FID, fid, "FID toggles from frame to frame")
                fid = flags & uvc.HEADER_FID
            self.assertEqual(flags & uvc.HEADER_FID, fid, "FID is constant within a frame")
            current += payload[2:]
            if flags & uvc.HEADER_EOF:
                frames.append((fid, current))
                current = b""
            else:
                self.assertEqual(len(payload), uvc.MAX_PAYLOAD, "only a frame's last payload is short")
        return frames

    def test_descriptors_describe_a_bulk_mjpeg_camera(self):
        result, speed = struct.unpack_from("<iB", self.bind_ack, 33)
        self.assertEqual((result, speed), (fca.BIND_OK, uvc.SPEED_HIGH))
        block = self.bind_ack[38:38 + fca.DESCRIPTOR_BLOCK_SIZE]
        self.assertEqual(block[4:7], bytes([0xEF, 0x02, 0x01]))
        config = block[18:]
        total = struct.unpack_from("<H", config, 2)[0]
        pos, interfaces, frames, endpoints, vs_total, vs_start = 0, [], [], [], None, None
        while pos < total:
            length, kind = config[pos], config[pos + 1]
            self.assertGreater(length, 2)
            d = config[pos:pos + length]
            if kind == 4:
                interfaces.append(tuple(d[2:8]))
            elif kind == 0x24 and interfaces[-1][3:5] == (0x0E, 0x02):
                if d[2] == 0x01:
                    vs_total, vs_start = struct.unpack_from("<H", d, 4)[0], pos
                    self.assertEqual(d[6], uvc.EP_VIDEO)
                elif d[2] == 0x07:
                    width, height = struct.unpack_from("<HH", d, 5)
                    n = d[25]
                    self.assertEqual(length, 26 + 4 * n)
                    frames.append((d[3], width, height, struct.unpack_from("<%dI" % n, d, 26)))
            elif kind == 5:
                endpoints.append((config[pos + 2], config[pos + 3], struct.unpack_from("<H", d, 4)[0]))
            pos += length
        self.assertEqual(pos, total)
        # Interface number, alternate, endpoints, class, subclass, protocol.
        self.assertEqual(interfaces, [(0, 0, 0, 0x0E, 0x01, 0), (1, 0, 1, 0x0E, 0x02, 0)])
        self.assertEqual(endpoints, [(uvc.EP_VIDEO, 2, uvc.MAX_PACKET)])
        self.assertEqual(tuple(frames), uvc.FRAMES)
        # The input header's total spans its class-specific descriptors up to the endpoint.
        self.assertEqual(vs_start + vs_total, total - 7)

    def test_probe_negotiates_a_frame_and_rate_the_camera_has(self):
        cases = [
            # (asked frame index, interval) -> agreed
            ((2, 666666), (2, 666666)),
            ((2, 600000), (2, 666666)),
            ((2, 400000), (2, 333333)),
            ((2, 0), (2, 333333)),
            ((1, 666666), (1, 333333)),
            ((7, 333333), (1, 333333)),
        ]
        for asked, agreed in cases:
            self.assertEqual(self.probe(uvc.SET_CUR, out=proposal(*asked))[0], 0)
            status, cur = self.probe(uvc.GET_CUR)
            fields = uvc.PROBE.unpack(cur)
            self.assertEqual((status, fields[1:4]), (0, (uvc.FORMAT_INDEX,) + agreed), asked)
            width, height = uvc.frame_by_index(agreed[0])[1:3]
            self.assertEqual(fields[9:11], (width * height * 2, uvc.MAX_PAYLOAD))
        for request, agreed in ((uvc.GET_DEF, (1, 333333)), (uvc.GET_MIN, (2, 666666)), (uvc.GET_MAX, (1, 333333))):
            status, data = self.probe(request)
            self.assertEqual((status, len(data), uvc.PROBE.unpack(data)[2:4]), (0, uvc.PROBE.size, agreed))
        self.assertEqual(self.probe(uvc.GET_LEN)[1], struct.pack("<H", uvc.PROBE.size))
        # A proposal shorter than the UVC 1.0 control is refused; the commit is unchanged.
        self.assertEqual(self.probe(uvc.SET_CUR, uvc.VS_COMMIT, proposal(2, 666666)[:20])[0], -uvc.EPIPE)
        self.assertEqual(self.probe(uvc.GET_CUR, uvc.VS_COMMIT)[1], self.probe(uvc.GET_DEF)[1])
        # The control interface has no controls.
        self.assertEqual(self.control(0xA1, uvc.GET_CUR, 0x0200, 0, 1)[0], -uvc.EPIPE)

    def test_committed_stream_delivers_paced_frames_of_the_pattern(self):
        for frame_index, interval in ((1, 333333), (2, 666666)):
            _, _, index, agreed = self.commit(frame_index, interval)[:4]
            width, height = uvc.frame_by_index(index)[1:3]
            started = time.monotonic()
            frames = self.read_frames(4)
            elapsed = time.monotonic() - started
            # The first frame is due at once, each next one an interval later.
            self.assertGreaterEqual(elapsed, 3 * agreed / 1e7 * 0.9)
            counters = []
            for _, jpeg in frames:
                self.assertEqual(jpeg[:2], b"\xff\xd8")
                self.assertEqual(jpeg[-2:], b"\xff\xd9")
                bars, counter = pattern_of(jpeg, width, height)
                for got, want in zip(bars, uvc.BARS):
                    self.assertTrue(close_to(got, want), (got, want))
                self.assertEqual(b"\xff\xc4" not in jpeg.split(b"\xff\xda")[0], uvc.lacks_huffman_tables(counter))
                counters.append(counter)
            self.assertEqual([(c - counters[0]) % 256 for c in counters], [0, 1, 2, 3])

    def test_clearing_the_halt_stops_the_stream_and_a_commit_restarts_it_on_a_whole_frame(self):
        self.commit(2, 333333)
        first = self.read_payload(1)
        self.assertEqual(first[2:4], b"\xff\xd8")
        self.client.send(fs.message(fca.MSG_CLEAR_HALT, struct.pack("<I", uvc.EP_VIDEO), address=self.ADDRESS, seq=2))
        self.assertEqual(result_of(self.client.read_type(fca.MSG_CLEAR_HALT_ACK))[:2], (2, 0))
        camera = self.host.device(self.fake.peers[0], self.ADDRESS)
        self.assertFalse(camera.streaming)
        # A read now waits; unlinked, it never completes.
        self.client.bulk(self.ADDRESS, 3, uvc.EP_VIDEO, uvc.MAX_PAYLOAD)
        self.client.send(fs.message(fca.MSG_UNLINK, struct.pack("<I", uvc.EP_VIDEO), address=self.ADDRESS, seq=3))
        self.client.read_type(fca.MSG_UNLINK_ACK)
        self.assertEqual(camera.cancel(3), False)
        # The frame that was cut off is not resumed: the next payload starts a frame.
        self.commit(2, 333333)
        again = self.read_payload(4)
        self.assertEqual(again[2:4], b"\xff\xd8")
        self.assertNotEqual(again[1] & uvc.HEADER_FID, first[1] & uvc.HEADER_FID)
        self.assertEqual((camera.commits, camera.stops), (2, 1))


class FakeUvcIsoTest(CameraCase):
    """The camera on an isochronous endpoint: alternate setting 1 streams, one payload a
    packet."""
    FACTORY = staticmethod(lambda: uvc.UvcCamera(transfer="iso"))

    def iso_packets(self, count=32):
        """[(actual, payload)] of one packed isochronous IN transfer."""
        self.seq += 1
        self.client.send(iso_request(fca.MSG_ISO_TRANSFER_PACKED, self.ADDRESS, self.seq, uvc.EP_VIDEO,
                                     [uvc.ISO_PAYLOAD] * count))
        ack = self.client.read_type(fca.MSG_ISO_TRANSFER_ACK_PACKED)
        self.assertEqual(struct.unpack_from("<I", ack, 5)[0], self.seq)
        total = struct.unpack_from("<i", ack, 33)[0]
        data, pos, packets = ack[45 + 12 * count:], 0, []
        self.assertEqual(len(data), total)
        for i in range(count):
            length, actual, status = struct.unpack_from("<IIi", ack, 45 + 12 * i)
            self.assertEqual((length, status), (uvc.ISO_PAYLOAD, 0))
            packets.append((actual, data[pos:pos + actual]))
            pos += actual
        return packets

    def test_alternate_setting_1_streams_paced_packets_each_one_payload(self):
        block = self.bind_ack[38:38 + fca.DESCRIPTOR_BLOCK_SIZE]
        config = block[18:18 + struct.unpack_from("<H", block, 18 + 2)[0]]
        pos, settings = 0, []
        while pos < len(config):
            d = config[pos:pos + config[pos]]
            if d[1] == 4 and d[2] == 1:
                settings.append([d[3]])
            elif d[1] == 5:
                settings[-1].append((d[2], d[3], struct.unpack_from("<H", d, 4)[0]))
            pos += len(d)
        self.assertEqual(settings, [[0], [1, (uvc.EP_VIDEO, 0x05, uvc.ISO_MAX_PACKET)]])

        _, _, index, interval = self.commit(2, 333333)[:4]
        self.assertEqual(uvc.PROBE.unpack(self.probe(uvc.GET_CUR, uvc.VS_COMMIT)[1])[10], uvc.ISO_PAYLOAD)
        # Committed but still on alternate setting 0: nothing flows.
        self.assertEqual({actual for actual, _ in self.iso_packets(4)}, {0})
        self.assertEqual(self.control(0x01, 11, 1, 1, 0)[0], 0)
        self.assertEqual(self.control(0x81, 10, 0, 1, 1), (0, b"\x01"))
        started = time.monotonic()
        frames, current, transfers, bare = [], b"", 0, 0
        while len(frames) < 2:
            transfers += 1
            for actual, payload in self.iso_packets():
                self.assertGreaterEqual(actual, 2)
                self.assertEqual(payload[0], 2)
                if actual == 2 and not current:
                    bare += 1
                    continue
                current += payload[2:]
                if payload[1] & uvc.HEADER_EOF:
                    frames.append(current)
                    current = b""
        # One packet a microframe; the second frame is due an interval after the first.
        self.assertGreaterEqual(time.monotonic() - started, transfers * 32 * uvc.PACKET_SECONDS * 0.9)
        self.assertGreater(bare, 0)
        counters = [pattern_of(jpeg, 640, 480)[1] for jpeg in frames]
        self.assertEqual((counters[1] - counters[0]) % 256, 1)
        # Alternate setting 0 stops it.
        self.assertEqual(self.control(0x01, 11, 0, 1, 0)[0], 0)
        self.assertEqual({actual for actual, _ in self.iso_packets(4)}, {0})
        camera = self.host.device(self.fake.peers[0], self.ADDRESS)
        self.assertEqual((camera.commits, camera.stops), (1, 1))


class StripHuffmanTest(unittest.TestCase):
    def test_a_reader_skipping_frames_at_any_fixed_step_still_sees_both_kinds(self):
        for step in range(1, 9):
            for first in range(8):
                kinds = {uvc.lacks_huffman_tables((first + step * i) & 0xFF) for i in range(30)}
                self.assertEqual(kinds, {True, False}, (first, step))

    def test_only_the_tables_go_and_the_picture_stays(self):
        jpeg = uvc.encode_frame(64, 48, 3)
        stripped = uvc.strip_huffman_tables(jpeg)
        head = jpeg.split(b"\xff\xda")[0]
        self.assertIn(b"\xff\xc4", head)
        self.assertNotIn(b"\xff\xc4", stripped.split(b"\xff\xda")[0])
        self.assertEqual(stripped.split(b"\xff\xda", 1)[1], jpeg.split(b"\xff\xda", 1)[1])
        self.assertEqual(list(Image.open(io.BytesIO(stripped)).convert("RGB").getdata()),
                         list(Image.open(io.BytesIO(jpeg)).convert("RGB").getdata()))


if __name__ == "__main__":
    unittest.main()
