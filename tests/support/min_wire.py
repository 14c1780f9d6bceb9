"""The KVM dongles' serial framing as a dongle speaks it, written for the fakes apart
from the client's engine: frames with byte stuffing and a CRC-32 (zlib's), numbered
transport frames and their acknowledgements.

    encode(id_control, seq, payload) -> bytes on the wire
    Decoder(on_frame).feed(data)     # on_frame(id_control, seq, payload) per intact frame
"""
import zlib

HEADER, STUFF, EOF = 0xAA, 0x55, 0x55
ACK, RESET = 0xFF, 0xFE


def encode(id_control, seq, payload=b""):
    body = bytes([id_control]) + (bytes([seq]) if id_control & 0x80 else b"") + bytes([len(payload)]) + bytes(payload)
    body += zlib.crc32(body).to_bytes(4, "big")
    out = bytearray(b"\xaa\xaa\xaa")
    run = 0
    for b in body:
        out.append(b)
        run = run + 1 if b == HEADER else 0
        if run == 2:
            out.append(STUFF)
            run = 0
    out.append(EOF)
    return bytes(out)


def encode_ack(rn):
    return encode(ACK, rn, bytes([rn]))


class Decoder:
    def __init__(self, on_frame):
        self.on_frame = on_frame
        self.reset()

    def reset(self):
        self.run = 0
        self.body = None  # unstuffed bytes of the frame in progress, None when hunting

    def feed(self, data):
        for b in data:
            if self.run == 2:
                self.run = 0
                if b == HEADER:
                    self.body = bytearray()
                elif b != STUFF:
                    self.body = None
                continue
            self.run = self.run + 1 if b == HEADER else 0
            if self.body is None:
                continue
            self.body.append(b)
            self._maybe_done()

    def _maybe_done(self):
        body = self.body
        length_at = 2 if body[0] & 0x80 else 1
        if len(body) <= length_at or len(body) < length_at + 1 + body[length_at] + 5:
            return
        self.body = None
        end = length_at + 1 + body[length_at]
        if body[end + 4] != EOF or zlib.crc32(bytes(body[:end])) != int.from_bytes(body[end:end + 4], "big"):
            return
        self.on_frame(body[0], body[1] if length_at == 2 else 0, bytes(body[length_at + 1:end]))
