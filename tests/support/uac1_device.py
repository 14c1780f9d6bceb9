"""An emulated USB Audio Class 1 device (high speed, 48 kHz, mono, 16-bit) for the fake
server and the end-to-end tests: an isochronous OUT endpoint (playback, a speaker) and an
isochronous IN endpoint (capture, a microphone), both serviced every microframe. A Linux
kernel binds its stock snd-usb-audio driver to it; at high speed it puts eight packets in
each transfer, so the packets' places in a transfer matter.

Like cdc_acm_device.py the model knows USB only; a front end hands it control requests
and transfers and gets the answers through a completion callback. Isochronous transfers
complete at the pace of the bus (one packet per microframe, 125 us, on each endpoint),
so the kernel's audio driver sees a device running in real time, not a flood.

    dev = Uac1Device()
    dev.control(setup8, out_data) -> (status, in_data)
    dev.iso(key, ep_address, packet_lengths, out_data, complete)
        # complete(start_frame, [(actual, status)], in_data packed end to end)
    dev.cancel(key)
    dev.close()

What the device does with the audio:
- capture: the IN packets carry one counting sequence (sample k of the stream is k mod
  65536, little-endian), so the reader can check that nothing was lost, repeated or
  misplaced; the packets hold 7, 5, 6, 0, 9, 9 samples in turn (6 a microframe on average,
  as a device whose clock wanders a little sends them), so short and empty packets sit
  inside every transfer;
- playback: the samples received on the OUT endpoint are kept (the last few seconds);
  the vendor request VERDICT (device-to-host, request 0x51) answers 8 bytes: u32 the
  longest run of the playback pattern (sample k is k + 1, from 1 up) found in them, and
  u32 the number of OUT bytes received, both since the last VERDICT (which starts afresh).
"""
import heapq
import struct
import threading
import time

from usb_standard import standard_request

EPIPE = 32
VENDOR_ID = 0x1209
PRODUCT_ID = 0x000B
SPEED_HIGH = 2  # the server protocol's speed code of a high-speed device

EP_PLAY = 0x01     # isochronous OUT, adaptive
EP_CAPTURE = 0x82  # isochronous IN, synchronous
MAX_PACKET = 200
RATE = 48000
FRAME_BYTES = 2
PACKET_SECONDS = 0.000125  # a microframe
PACKET_FRAMES = 6  # 48 kHz in 8000 microframes a second
CAPTURE_FRAMES = (7, 5, 6, 0, 9, 9)
REQUEST_VERDICT = 0x51
KEEP_SAMPLES = RATE * 8
PATTERN_MAX = 0x7FFF  # the playback pattern counts 1, 2, ... and wraps back to 1 after this



def pattern_run(samples):
    """The longest run of the playback pattern (1, 2, ..., PATTERN_MAX, 1, ...) in a list of
    samples, starting where a 1 is."""
    best = run = 0
    expect = None
    for s in samples:
        if run and s == expect:
            run += 1
        elif s == 1:
            run = 1
        else:
            run = 0
        expect = s % PATTERN_MAX + 1
        best = max(best, run)
    return best


class _Pacer:
    """Completes transfers at their due time on one thread, in due-time order."""

    def __init__(self):
        self._cond = threading.Condition()
        self._heap = []
        self._order = 0
        self._cancelled = set()
        self._closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def at(self, due, key, action):
        with self._cond:
            self._order += 1
            heapq.heappush(self._heap, (due, self._order, key, action))
            self._cond.notify()

    def cancel(self, key):
        with self._cond:
            if any(k == key for _, _, k, _ in self._heap):
                self._cancelled.add(key)
                return True
            return False

    def close(self):
        with self._cond:
            self._closed = True
            self._heap.clear()
            self._cond.notify()

    def _run(self):
        while True:
            with self._cond:
                while not self._closed and (not self._heap or self._heap[0][0] > time.monotonic()):
                    wait = self._heap[0][0] - time.monotonic() if self._heap else None
                    self._cond.wait(wait)
                if self._closed:
                    return
                _, _, key, action = heapq.heappop(self._heap)
                if key in self._cancelled:
                    self._cancelled.discard(key)
                    continue
            action()


class Uac1Device:
    def __init__(self, manufacturer="Quorvex Test", product="Iso Audio", serial="QXE2EAUDIO1"):
        self.vendor_id = VENDOR_ID
        self.product_id = PRODUCT_ID
        self.strings = {1: manufacturer, 2: product, 3: serial}
        self.speed_code = SPEED_HIGH
        self.configuration = 0
        self.alternate = {1: 0, 2: 0}
        self._lock = threading.Lock()
        self._clock = {EP_PLAY: 0.0, EP_CAPTURE: 0.0}  # when each endpoint's bus time is used up to
        self._frame = 0
        self._capture_sample = 0
        self._capture_packet = 0
        self._played = []
        self.out_bytes = 0
        self._judged_bytes = 0
        self.in_bytes = 0
        self.iso_requests = 0
        self._pacer = None  # started by the first transfer (records are made of samples too)
        self._closed = False

    # Descriptors -----------------------------------------------------------------

    def device_descriptor(self):
        return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, self.vendor_id,
                           self.product_id, 0x0100, 1, 2, 3, 1)

    @staticmethod
    def _streaming_interface(number, terminal, ep_address, ep_attributes):
        return b"".join([
            struct.pack("<BBBBBBBBB", 9, 4, number, 0, 0, 1, 2, 0, 0),  # alt 0: no bandwidth
            struct.pack("<BBBBBBBBB", 9, 4, number, 1, 1, 1, 2, 0, 0),
            struct.pack("<BBBBBH", 7, 0x24, 1, terminal, 1, 0x0001),  # AS general: PCM
            # Format type I: 1 channel, 2-byte subframes, 16 bits, one rate.
            struct.pack("<BBBBBBBB", 11, 0x24, 2, 1, 1, FRAME_BYTES, 16, 1) + RATE.to_bytes(3, "little"),
            struct.pack("<BBBBHBBB", 9, 5, ep_address, ep_attributes, MAX_PACKET, 1, 0, 0),
            struct.pack("<BBBBBH", 7, 0x25, 1, 0, 0, 0),  # no sampling-rate control
        ])

    def configuration_descriptor(self):
        # Audio control: the header naming both streaming interfaces, a USB-streaming
        # input terminal (1) feeding a speaker (2), a microphone (3) feeding a
        # USB-streaming output terminal (4).
        terminals = b"".join([
            struct.pack("<BBBBHBBHBB", 12, 0x24, 2, 1, 0x0101, 0, 1, 0, 0, 0),
            struct.pack("<BBBBHBBB", 9, 0x24, 3, 2, 0x0301, 0, 1, 0),
            struct.pack("<BBBBHBBHBB", 12, 0x24, 2, 3, 0x0201, 0, 1, 0, 0, 0),
            struct.pack("<BBBBHBBB", 9, 0x24, 3, 4, 0x0101, 0, 3, 0),
        ])
        header = struct.pack("<BBBHHBBB", 10, 0x24, 1, 0x0100, 10 + len(terminals), 2, 1, 2)
        body = b"".join([
            struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 0, 1, 1, 0, 0),
            header, terminals,
            self._streaming_interface(1, 1, EP_PLAY, 0x09),
            self._streaming_interface(2, 4, EP_CAPTURE, 0x0D),
        ])
        return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 3, 1, 0, 0x80, 50) + body

    def descriptor_block(self):
        return self.device_descriptor() + self.configuration_descriptor()

    # Control requests -------------------------------------------------------------

    def verdict(self):
        """(longest pattern run, OUT bytes) since the last verdict; starts afresh."""
        with self._lock:
            answer = pattern_run(self._played), self.out_bytes - self._judged_bytes
            self._played = []
            self._judged_bytes = self.out_bytes
            return answer

    def control(self, setup, out_data=b""):
        request_type, request, value, index, length = struct.unpack("<BBHHH", bytes(setup[:8]))
        answer = standard_request(self, setup)
        if answer is not None:
            return answer
        if request_type == 0x01 and request == 11:  # SET_INTERFACE
            if index == 0 and value == 0:
                return 0, b""
            if index in self.alternate and value in (0, 1):
                self.alternate[index] = value
                return 0, b""
            return -EPIPE, b""
        if request_type == 0x81 and request == 10:  # GET_INTERFACE
            return 0, bytes([self.alternate.get(index, 0)])[:length]
        if request_type == 0xC0 and request == REQUEST_VERDICT:
            return 0, struct.pack("<II", *self.verdict())[:length]
        return -EPIPE, b""

    # Isochronous transfers ----------------------------------------------------------

    def iso(self, key, ep_address, lengths, out_data, complete):
        """An isochronous transfer of len(lengths) packets; completes when the bus would
        have carried its last packet."""
        now = time.monotonic()
        with self._lock:
            self.iso_requests += 1
            if ep_address not in self._clock:
                complete(0, [(0, -EPIPE)] * len(lengths), b"")
                return
            start = max(now, self._clock[ep_address])
            due = start + len(lengths) * PACKET_SECONDS
            self._clock[ep_address] = due
            start_frame = self._frame
            self._frame = (self._frame + len(lengths)) & 0x7FF
            if ep_address == EP_PLAY:
                packets, data = self._take_playback(lengths, out_data)
            else:
                packets, data = self._make_capture(lengths)
            if self._closed:
                return
            if self._pacer is None:
                self._pacer = _Pacer()
            pacer = self._pacer
        pacer.at(due, key, lambda: complete(start_frame, packets, data))

    def _take_playback(self, lengths, out_data):
        packets, pos = [], 0
        for n in lengths:
            chunk = bytes(out_data[pos:pos + n])
            pos += n
            n -= n % FRAME_BYTES
            self._played.extend(struct.unpack("<%dh" % (n // 2), chunk[:n]))
            self.out_bytes += len(chunk)
            packets.append((len(chunk), 0))
        if len(self._played) > KEEP_SAMPLES:
            del self._played[:len(self._played) - KEEP_SAMPLES]
        return packets, b""

    def _make_capture(self, lengths):
        packets, data = [], bytearray()
        for n in lengths:
            want = CAPTURE_FRAMES[self._capture_packet % len(CAPTURE_FRAMES)]
            self._capture_packet += 1
            frames = min(want, n // FRAME_BYTES)
            first = self._capture_sample
            self._capture_sample = (first + frames) & 0xFFFF
            data += struct.pack("<%dH" % frames, *(((first + i) & 0xFFFF) for i in range(frames)))
            packets.append((frames * FRAME_BYTES, 0))
        self.in_bytes += len(data)
        return packets, bytes(data)

    def cancel(self, key):
        with self._lock:
            pacer = self._pacer
        return pacer is not None and pacer.cancel(key)

    def close(self):
        with self._lock:
            self._closed = True
            pacer = self._pacer
        if pacer is not None:
            pacer.close()
