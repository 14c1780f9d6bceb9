"""An emulated USB Video Class 1.1 camera (high speed) for the fake server and the
end-to-end tests: one Motion-JPEG format (1280x720 at 30 fps, 640x480 at 30 and 15 fps),
streamed on a bulk IN endpoint. A Linux kernel binds its stock uvcvideo driver to it.

UvcCamera(transfer="iso") streams on an isochronous endpoint instead, as most capture
cards do: alternate setting 1 of the streaming interface carries it (3 x 1024 bytes a
microframe), each packet is one payload, packets complete at the pace of the bus (one a
microframe) and carry a bare header while no frame is due.

Like cdc_acm_device.py the model knows USB only; a front end hands it control requests
and transfers and gets the answers through a completion callback:

    cam = UvcCamera()
    cam.control(setup8, out_data) -> (status, in_data)
    cam.submit(key, ep_address, length, out_data, complete)   # complete(status, actual, data)
    cam.iso(key, ep_address, packet_lengths, out_data, complete)
        # complete(start_frame, [(actual, status)], in_data packed end to end)
    cam.cancel(key); cam.clear_halt(ep_address); cam.close()

Streaming: the host negotiates with the probe control (SET_CUR, then GET_CUR; GET_MIN,
GET_MAX and GET_DEF answer too) and starts the stream with SET_CUR on the commit control
(bulk) or by selecting alternate setting 1 after it (iso). CLEAR_FEATURE(ENDPOINT_HALT) on
the bulk endpoint stops a bulk stream (it has no alternate setting to drop back to),
alternate setting 0 an isochronous one. Frames come at the committed rate; each bulk IN gets
one payload: a 2-byte header (FID toggling from frame to frame, EOF on a frame's last
payload) and up to dwMaxPayloadTransferSize - 2 bytes of the JPEG.

Every frame shows the known pattern of frame_pattern(): eight vertical colour bars over
the top three quarters and, in the bottom quarter, eight cells carrying the frame counter
(bit 7 on the left; white 1, black 0). Frames whose counter has an odd number of bits set
leave out their Huffman tables, as many cameras' frames do: a decoder must insert the
standard ones. (Not simply the odd counters: a reader that takes every second frame would
then see only one kind.)
"""
import io
import struct
import threading
import time
from collections import OrderedDict

from uac1_device import PACKET_SECONDS, _Pacer
from usb_standard import standard_request

EPIPE = 32
VENDOR_ID = 0x1209
PRODUCT_ID = 0x000C
SPEED_HIGH = 2  # the server protocol's speed code of a high-speed device

EP_VIDEO = 0x81   # bulk IN, the video payloads
MAX_PACKET = 512
MAX_PAYLOAD = 16384  # dwMaxPayloadTransferSize: one payload per bulk transfer the host makes
ISO_MAX_PACKET = 0x1400  # 1024 bytes, 3 transactions a microframe
ISO_PAYLOAD = 3 * 1024   # dwMaxPayloadTransferSize of the isochronous camera: one packet

# (frame index, width, height, frame intervals in 100 ns units; the first is the default)
FRAMES = ((1, 1280, 720, (333333,)), (2, 640, 480, (333333, 666666)))
FORMAT_INDEX = 1

BARS = ((255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0))
COUNTER_CELLS = 8

# Class-specific request codes and the streaming interface's controls.
SET_CUR, GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO, GET_DEF = 0x01, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87
VS_PROBE, VS_COMMIT = 1, 2
PROBE = struct.Struct("<HBBIHHHHHIIIBBBB")  # the UVC 1.1 streaming control, 34 bytes
PROBE_1_0 = 26  # the UVC 1.0 part of it
HEADER_FID, HEADER_EOF, HEADER_EOH = 0x01, 0x02, 0x80


def frame_pattern(width, height, counter):
    """The picture of a frame as an RGB PIL image."""
    from PIL import Image, ImageDraw
    img = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(img)
    bars_h = height * 3 // 4
    for i, colour in enumerate(BARS):
        draw.rectangle([i * width // 8, 0, (i + 1) * width // 8 - 1, bars_h - 1], fill=colour)
    for i in range(COUNTER_CELLS):
        on = (counter >> (COUNTER_CELLS - 1 - i)) & 1
        draw.rectangle([i * width // COUNTER_CELLS, bars_h, (i + 1) * width // COUNTER_CELLS - 1, height - 1],
                       fill=(255, 255, 255) if on else (0, 0, 0))
    return img


def strip_huffman_tables(jpeg):
    """The JPEG without its DHT segments (everything from SOS on is kept as it is)."""
    out, pos = bytearray(jpeg[:2]), 2
    while pos + 4 <= len(jpeg):
        marker = jpeg[pos + 1]
        length = struct.unpack_from(">H", jpeg, pos + 2)[0]
        if marker == 0xDA:
            break
        if marker != 0xC4:
            out += jpeg[pos:pos + 2 + length]
        pos += 2 + length
    return bytes(out + jpeg[pos:])


def lacks_huffman_tables(counter):
    return bin(counter).count("1") % 2 == 1


def encode_frame(width, height, counter):
    """The frame's JPEG: baseline, 4:2:2, the standard Huffman tables (the encoder's
    default), those left out where lacks_huffman_tables(counter)."""
    buf = io.BytesIO()
    frame_pattern(width, height, counter).save(buf, "JPEG", quality=85, subsampling=1, optimize=False)
    data = buf.getvalue()
    return strip_huffman_tables(data) if lacks_huffman_tables(counter) else data


def frame_by_index(index):
    for f in FRAMES:
        if f[0] == index:
            return f
    return None


class UvcCamera:
    def __init__(self, manufacturer="Quorvex Test", product="MJPEG Camera", serial="QXE2EUVC1", transfer="bulk"):
        if transfer not in ("bulk", "iso"):
            raise ValueError(transfer)
        self.iso_stream = transfer == "iso"
        self.max_payload = ISO_PAYLOAD if self.iso_stream else MAX_PAYLOAD
        self.vendor_id = VENDOR_ID
        self.product_id = PRODUCT_ID
        self.strings = {1: manufacturer, 2: product, 3: serial}
        self.speed_code = SPEED_HIGH
        self.configuration = 0
        self._cond = threading.Condition()
        self._probe = self._negotiate(None)
        self._alternate = 0
        self._clock = 0.0            # bus time used up to, isochronous endpoint
        self._bus_frame = 0
        self._pacer = None
        self._commit = self._probe
        self._streaming = False
        self._reads = OrderedDict()  # key -> (length, complete), bulk IN waiting for a payload
        self._frame = b""            # the JPEG being sent
        self._offset = 0
        self._fid = 0
        self._due = 0.0              # when the next frame may start
        self._cache = {}
        self._closed = False
        self._thread = None
        self.counter = 0             # frames started
        self.frames_sent = 0         # frames whose last payload went out
        self.commits = 0
        self.stops = 0

    # Descriptors -----------------------------------------------------------------

    def device_descriptor(self):
        # Miscellaneous class with an interface association: a composite video function.
        return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0xEF, 0x02, 0x01, 64, self.vendor_id,
                           self.product_id, 0x0100, 1, 2, 3, 1)

    @staticmethod
    def _streaming_descriptors():
        frames = b""
        for index, width, height, intervals in FRAMES:
            size = width * height * 2
            rate = size * 8 * 10_000_000 // min(intervals)
            frames += struct.pack("<BBBBBHHIIIIB", 26 + 4 * len(intervals), 0x24, 0x07, index, 0, width, height,
                                  rate // 4, rate, size, intervals[0], len(intervals))
            frames += b"".join(struct.pack("<I", i) for i in intervals)
        fmt = struct.pack("<BBBBBBBBBBB", 11, 0x24, 0x06, FORMAT_INDEX, len(FRAMES), 0x01, 1, 0, 0, 0, 0)
        colour = bytes([6, 0x24, 0x0D, 1, 1, 4])
        total = 14 + len(fmt) + len(frames) + len(colour)
        # Input header: one format, the bulk endpoint, linked to output terminal 2.
        header = struct.pack("<BBBBHBBBBBBBB", 14, 0x24, 0x01, 1, total, EP_VIDEO, 0, 2, 0, 0, 0, 1, 0)
        return header + fmt + frames + colour

    def configuration_descriptor(self):
        control = b"".join([
            # Camera input terminal 1 (no controls) feeding the streaming output terminal 2.
            struct.pack("<BBBBHBBHHHB3s", 18, 0x24, 0x02, 1, 0x0201, 0, 0, 0, 0, 0, 3, b"\0\0\0"),
            struct.pack("<BBBBHBBB", 9, 0x24, 0x03, 2, 0x0101, 0, 1, 0),
        ])
        vc_header = struct.pack("<BBBHHIBB", 13, 0x24, 0x01, 0x0110, 13 + len(control), 48_000_000, 1, 1)
        body = b"".join([
            struct.pack("<BBBBBBBB", 8, 0x0B, 0, 2, 0x0E, 0x03, 0, 2),  # interface association
            struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 0, 0x0E, 0x01, 0, 2),  # video control
            vc_header, control,
            self._streaming_interface(),
        ])
        return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 2, 1, 0, 0x80, 250) + body

    def _streaming_interface(self):
        if not self.iso_stream:
            return b"".join([
                struct.pack("<BBBBBBBBB", 9, 4, 1, 0, 1, 0x0E, 0x02, 0, 0),
                self._streaming_descriptors(),
                struct.pack("<BBBBHB", 7, 5, EP_VIDEO, 2, MAX_PACKET, 0),
            ])
        # Alternate setting 0 takes no bandwidth; 1 has the asynchronous isochronous endpoint.
        return b"".join([
            struct.pack("<BBBBBBBBB", 9, 4, 1, 0, 0, 0x0E, 0x02, 0, 0),
            self._streaming_descriptors(),
            struct.pack("<BBBBBBBBB", 9, 4, 1, 1, 1, 0x0E, 0x02, 0, 0),
            struct.pack("<BBBBHB", 7, 5, EP_VIDEO, 0x05, ISO_MAX_PACKET, 1),
        ])

    def descriptor_block(self):
        return self.device_descriptor() + self.configuration_descriptor()

    # Control requests -------------------------------------------------------------

    def _negotiate(self, asked):
        """The streaming control the camera agrees to for a host's proposal (None: the
        default): a known frame (else the default one) at the nearest rate it offers."""
        f = FRAMES[0]
        interval = 0
        if asked is not None:
            f = frame_by_index(asked[2]) or FRAMES[0]
            interval = asked[3]
        index, width, height, intervals = f
        chosen = min(intervals, key=lambda i: abs(i - interval)) if interval else intervals[0]
        return PROBE.pack(0, FORMAT_INDEX, index, chosen, 0, 0, 5000, 0, 0, width * height * 2,
                          getattr(self, "max_payload", MAX_PAYLOAD), 48_000_000, 0x03, 1, 1, 1)

    def _streaming_control(self, request, selector, out_data, length):
        if request == SET_CUR:
            if len(out_data) < PROBE_1_0:
                return -EPIPE, b""
            asked = PROBE.unpack(bytes(out_data[:PROBE.size]).ljust(PROBE.size, b"\0"))
            agreed = self._negotiate(asked)
            with self._cond:
                if selector == VS_PROBE:
                    self._probe = agreed
                else:
                    self.commits += 1
                    self._commit = agreed
                    if not self.iso_stream:  # an isochronous one starts with its alternate setting
                        self._start()
            return 0, b""
        if request == GET_INFO:
            return 0, b"\x03"[:length]
        if request == GET_LEN:
            return 0, struct.pack("<H", PROBE.size)[:length]
        with self._cond:
            current = self._probe if selector == VS_PROBE else self._commit
        answers = {
            GET_CUR: current,
            GET_DEF: self._negotiate(None),
            GET_MIN: self._negotiate((0, FORMAT_INDEX, FRAMES[-1][0], max(FRAMES[-1][3]))),
            GET_MAX: self._negotiate((0, FORMAT_INDEX, FRAMES[0][0], min(FRAMES[0][3]))),
            GET_RES: bytes(PROBE.size),
        }
        if request not in answers:
            return -EPIPE, b""
        return 0, answers[request][:length]

    def control(self, setup, out_data=b""):
        request_type, request, value, index, length = struct.unpack("<BBHHH", bytes(setup[:8]))
        if request_type == 0x02 and request == 1 and value == 0:  # CLEAR_FEATURE(ENDPOINT_HALT)
            self.clear_halt(index)
            return 0, b""
        answer = standard_request(self, setup)
        if answer is not None:
            return answer
        if request_type == 0x00 and request == 5:  # SET_ADDRESS
            return 0, b""
        if request_type == 0x01 and request == 11:  # SET_INTERFACE
            if self.iso_stream and index == 1 and value in (0, 1):
                self._select_alternate(value)
                return 0, b""
            return (0, b"") if value == 0 and index in (0, 1) else (-EPIPE, b"")
        if request_type == 0x81 and request == 10:  # GET_INTERFACE
            with self._cond:
                return 0, bytes([self._alternate if index == 1 else 0])[:length]
        selector = value >> 8
        if request_type in (0x21, 0xA1) and index & 0xFF == 1 and selector in (VS_PROBE, VS_COMMIT):
            return self._streaming_control(request, selector, out_data, length)
        # The control interface has no controls.
        return -EPIPE, b""

    # Streaming --------------------------------------------------------------------

    def committed(self):
        """(width, height, frame interval in 100 ns) of the committed stream."""
        _, _, index, interval = PROBE.unpack(self._commit)[:4]
        _, width, height, _ = frame_by_index(index)
        return width, height, interval

    @property
    def streaming(self):
        with self._cond:
            return self._streaming

    def _start(self):
        # Called with the lock held. A start cuts off the frame being sent.
        self._streaming = True
        self._frame = b""
        self._offset = 0
        self._due = time.monotonic()
        if self._thread is None and not self.iso_stream:
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()
        self._cond.notify_all()

    def _select_alternate(self, alternate):
        with self._cond:
            if alternate == self._alternate:
                return
            self._alternate = alternate
            if alternate:
                self._start()
            else:
                self._streaming = False
                self._frame = b""
                self.stops += 1

    def clear_halt(self, ep_address):
        with self._cond:
            if ep_address & 0xFF == EP_VIDEO and self._streaming and not self.iso_stream:
                self._streaming = False
                self._frame = b""
                self.stops += 1

    def _jpeg(self, width, height, counter):
        key = (width, height, counter)
        data = self._cache.get(key)
        if data is None:
            data = self._cache[key] = encode_frame(width, height, counter)
        return data

    def _next_payload(self, room, now):
        """One payload of at most room bytes at time now, or None when the next frame is
        not due yet. Called with the lock held."""
        if not self._frame:
            if now < self._due:
                return None
            width, height, interval = self.committed()
            self.counter = (self.counter + 1) & 0xFF
            self._frame = self._jpeg(width, height, self.counter)
            self._offset = 0
            self._fid ^= HEADER_FID
            self._due = max(self._due + interval / 1e7, now - interval / 1e7)
        chunk = self._frame[self._offset:self._offset + room - 2]
        self._offset += len(chunk)
        flags = HEADER_EOH | self._fid
        if self._offset >= len(self._frame):
            flags |= HEADER_EOF
            self._frame = b""
            self.frames_sent += 1
        return bytes([2, flags]) + chunk

    def _run(self):
        with self._cond:
            while not self._closed:
                wait = None
                while self._streaming and self._reads:
                    key, (length, complete) = next(iter(self._reads.items()))
                    room = min(length, MAX_PAYLOAD)
                    if room == length and length < MAX_PAYLOAD:
                        room -= 1  # a short transfer is what ends a payload below the maximum
                    payload = self._next_payload(room, time.monotonic())
                    if payload is None:
                        wait = max(self._due - time.monotonic(), 0.0005)
                        break
                    del self._reads[key]
                    # Completions go out under the lock, so payloads reach the peer in order.
                    complete(0, len(payload), payload)
                self._cond.wait(wait)

    def submit(self, key, ep_address, length, out_data, complete):
        """A bulk transfer: the video endpoint's IN requests wait for their payload."""
        with self._cond:
            if ep_address != EP_VIDEO or length < 3 or self._closed:
                complete(-EPIPE, 0, b"")
                return
            self._reads[key] = (length, complete)
            self._cond.notify_all()

    def iso(self, key, ep_address, lengths, out_data, complete):
        """An isochronous transfer of len(lengths) packets: each packet one payload (a bare
        header while no frame is due), made for its own microframe; the transfer completes
        when the bus would have carried its last packet."""
        now = time.monotonic()
        with self._cond:
            if ep_address != EP_VIDEO or not self.iso_stream or self._closed:
                complete(0, [(0, -EPIPE)] * len(lengths), b"")
                return
            start = max(now, self._clock)
            due = start + len(lengths) * PACKET_SECONDS
            self._clock = due
            start_frame = self._bus_frame
            self._bus_frame = (self._bus_frame + len(lengths)) & 0x7FF
            packets, data = [], bytearray()
            for i, n in enumerate(lengths):
                payload = b""
                if self._streaming and n >= 2:
                    payload = self._next_payload(min(n, ISO_PAYLOAD), start + i * PACKET_SECONDS)
                    if payload is None:
                        payload = bytes([2, HEADER_EOH | self._fid])
                packets.append((len(payload), 0))
                data += payload
            if self._pacer is None:
                self._pacer = _Pacer()
            pacer = self._pacer
        pacer.at(due, key, lambda: complete(start_frame, packets, bytes(data)))

    def cancel(self, key):
        with self._cond:
            if self._reads.pop(key, None) is not None:
                return True
            pacer = self._pacer
        return pacer is not None and pacer.cancel(key)

    def close(self):
        with self._cond:
            self._closed = True
            self._reads.clear()
            self._cond.notify_all()
            pacer = self._pacer
        if pacer is not None:
            pacer.close()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout=5)
