"""An emulated keyboard/mouse emulator dongle: a CDC-ACM serial device (cdc_acm_device.py)
whose far end speaks the dongles' framing (min_wire.py) like the dongle firmware, for the
fake server and the end-to-end tests.

When the host opens the tty (DTR raised) the dongle resets its transport and reports
state 0x01; the client's initialise frame (id 0) makes it 0x03; the handshake step (id 4)
makes it ask for the four descriptors (ids 15, 17, 18, 19). It checks every answer (id 16)
against what an absolute-mouse emulator must present and reports 0x07 when all four are
right; a keyboard report for the key "a" and the release after it make it 0x0F. The state
is repeated every half second while the tty is open.
"""
import struct
import threading
import time

import cdc_acm_device as cdc
import min_wire

PRODUCT_EMULATOR = 0x0001
SERIAL = "QXKVM00000000001"


def expected_answers(vendor_id, serial, manufacturer="Quorvex"):
    def string(text):
        raw = text.encode("utf-16-le")
        return bytes([2 + len(raw), 3]) + raw
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, vendor_id, 2, 0x0123, 1, 2, 3, 1)
    config = bytes.fromhex("09 02 29 00 01 01 00 A0 32 09 04 00 00 02 03 00 00 00 09 21 11 01 00 01 22 D6 00"
                           " 07 05 01 03 10 00 01 07 05 81 03 10 00 01")
    strings = bytes.fromhex("04030904") + string(manufacturer) + string("KVM Peripheral Emulator") + string(serial[:16])
    return {15: device, 17: config, 19: strings}


class KvmEmulatorDongle(cdc.CdcAcmEcho):
    def __init__(self, vendor_id=0x1209, serial=SERIAL):
        super().__init__(vendor_id=vendor_id, product_id=PRODUCT_EMULATOR, manufacturer="Quorvex",
                         product="KVM Emulator", serial=serial)
        self.expected = expected_answers(vendor_id, serial)
        self.decoder = min_wire.Decoder(self._on_frame)
        self.state = 0x01
        self.rn = 0
        self.seq = 0
        self.asked = []
        self.answers_ok = set()
        self.keys = []
        self.log = []
        self._beat = None
        self.unacked = []  # (seq, wire bytes) sent and not yet acknowledged, oldest first

    # The host opening and closing the tty -------------------------------------------

    def control(self, setup, out_data=b""):
        request_type, request, value = struct.unpack_from("<BBH", bytes(setup[:4]))
        was_open = self.control_lines & 1
        status, data = super().control(setup, out_data)
        if request_type == 0x21 and request == 0x22:
            if value & 1 and not was_open:
                self._open()
            elif not value & 1:
                self._beat = None
        return status, data

    def _open(self):
        with self._lock:
            # A new session: both ends start their sequence numbers from 0 again.
            self.decoder.reset()
            self.rn = self.seq = 0
            self.unacked.clear()
            self.state = 0x01
            self.asked.clear()
            self.answers_ok.clear()
            self.keys.clear()
            self._send_locked(1, bytes([1, 2, 3]))  # firmware 1.2.3
            self._send_locked(3, bytes([self.state]))
        beat = threading.Event()
        self._beat = beat
        threading.Thread(target=self._heartbeat, args=(beat,), daemon=True).start()

    def _heartbeat(self, token):
        deadline = time.monotonic() + 600
        while self._beat is token and time.monotonic() < deadline:
            time.sleep(0.5)
            with self._lock:
                if self._beat is token:
                    # Frames lost on the way (the tty may still be in cooked mode for the
                    # first bytes after the host opens it) go again, as the firmware's
                    # transport resends them.
                    for _, wire in self.unacked:
                        self._echo += wire
                    self._send_locked(3, bytes([self.state]))

    # Bytes from the host --------------------------------------------------------------

    def submit(self, key, ep_address, length, out_data, complete):
        if ep_address != cdc.EP_OUT:
            return super().submit(key, ep_address, length, out_data, complete)
        with self._lock:
            complete(0, len(out_data), b"")
            self.decoder.feed(bytes(out_data))
            self._serve_reads()

    def _send_locked(self, frame_id, payload=b""):
        wire = min_wire.encode(0x80 | frame_id, self.seq, payload)
        self._echo += wire
        self.unacked = (self.unacked + [(self.seq, wire)])[-16:]
        self.seq = (self.seq + 1) & 0xFF
        self._serve_reads()

    def _on_frame(self, id_control, seq, payload):
        # Called with the lock held, from submit.
        if id_control == min_wire.ACK:
            # Everything before the host's next expected number has arrived.
            self.unacked = [(n, w) for n, w in self.unacked if (n - seq) & 0xFF < 0x80]
            return
        if id_control == min_wire.RESET:
            return
        if id_control & 0x80:
            fresh = seq == self.rn
            if fresh:
                self.rn = (self.rn + 1) & 0xFF
            self._echo += min_wire.encode_ack(self.rn)
            if not fresh:
                return
        frame_id = id_control & 0x3F
        self.log.append(frame_id)
        if frame_id == 0 and self.state == 0x01:
            self._set_state(0x03)
        elif frame_id == 4 and self.state == 0x03:
            for request in (15, 17, 18, 19):
                self.asked.append(request)
                self._send_locked(request)
        elif frame_id == 16 and self.asked:
            request = self.asked.pop(0)
            good = len(payload) == 214 and payload[:2] == b"\x05\x01" if request == 18 else \
                payload == self.expected[request]
            if good:
                self.answers_ok.add(request)
            if self.answers_ok == {15, 17, 18, 19}:
                self._set_state(0x07)
        elif frame_id == 7 and self.state == 0x07:
            self.keys.append(bytes(payload))
            if self.keys[-2:] == [bytes.fromhex("0100040000000000"), bytes.fromhex("0100000000000000")]:
                self._set_state(0x0F)

    def _set_state(self, state):
        self.state = state
        self._send_locked(3, bytes([state]))
