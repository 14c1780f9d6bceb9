#!/usr/bin/python3
"""Writes the hostile-frame corpus for the frame codec (tests/fuzz/corpus).

Each file: one byte choosing the read chunk size, then a received byte stream. Frames are
built here from the wire layout alone (8-byte prefix of two little-endian u32 sizes, then
the raw message or one LZ4 block), not with the client's code.
"""
import os
import random
import struct

import lz4.block

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def msg(mtype, payload=b"", address=0):
    return struct.pack("<BII8sQII", mtype, 0, 0, b"\0" * 8, 0, address, len(payload)) + payload


def raw(m):
    return struct.pack("<II", 0, len(m)) + m


def packed(m):
    body = lz4.block.compress(m, store_size=False)
    return struct.pack("<II", len(body), len(m)) + body


def main():
    os.makedirs(OUT, exist_ok=True)
    rnd = random.Random(7)
    login_ack = bytearray(724)
    login_ack[0] = 8
    login_ack[1:6] = b"Hub A"
    device = bytearray(571)
    device[4:9] = b"Maker"
    gadgets = struct.pack("<i", 2) + b"\1\0" + b"g" * 64 + b"h" * 64 + b"\2\0" + b"x" * 128
    cases = {
        "ok_raw_ping_ack": raw(msg(11)),
        "ok_compressed_device": packed(msg(16, bytes(device))),
        "ok_login_ack_full": packed(msg(1, bytes(login_ack))),
        "ok_gadgets": raw(msg(90, gadgets)),
        "ok_text_fields_full": raw(msg(16, b"\xff" * 571)),
        "oversize_uncompressed": struct.pack("<II", 0, 52428801) + b"\0" * 64,
        "oversize_compressed": struct.pack("<II", 52428801, 100) + b"\0" * 64,
        "both_zero": struct.pack("<II", 0, 0) + raw(msg(11)),
        "below_header": struct.pack("<II", 0, 20) + b"\0" * 20,
        "corrupt_lz4": struct.pack("<II", 40, 600) + bytes(rnd.randrange(256) for _ in range(40)),
        "short_decompression": (lambda b: struct.pack("<II", len(b), 700) + b)(
            lz4.block.compress(msg(16, bytes(device[:300])), store_size=False)),
        "inconsistent_header": raw(msg(16, bytes(device))[:-10]).replace(
            struct.pack("<II", 0, 33 + 571), struct.pack("<II", 0, 33 + 561), 1),
        "header_claims_more": struct.pack("<II", 0, 40) + msg(11)[:29] + struct.pack("<I", 4000) + b"abcdefg",
        "short_login_ack_then_ok": raw(msg(1, b"\x08" + b"\0" * 99)) + raw(msg(11)),
        "short_device_then_ok": raw(msg(16, b"\0" * 225)) + raw(msg(12)),
        "short_notice": raw(msg(45, b"\0" * 31)),
        "gadget_count_huge": raw(msg(90, struct.pack("<i", 0x7FFFFFFF) + b"\0" * 130)),
        "gadget_count_negative": raw(msg(90, struct.pack("<i", -1))),
        "truncated_body": struct.pack("<II", 0, 500) + msg(16, bytes(device))[:200],
        "truncated_prefix": b"\x05\x00\x00",
        "compressed_bigger_than_message": (lambda b: struct.pack("<II", len(b) + 50, 33 + 571) + b + b"\0" * 50)(
            lz4.block.compress(msg(16, bytes(device)), store_size=False)),
        "lz4_offset_before_start": struct.pack("<II", 6, 100) + bytes([0x0F, 0xFF, 0xFF, 0x00, 0x00, 0x00]),
        "junk": bytes(rnd.randrange(256) for _ in range(300)),
        # What a hostile server sends (see tests/support/hostile_server.py).
        "hostile_huge_message": packed(msg(24, b"A" * (8 << 20) + b"\0")),
        "hostile_huge_notice": packed(msg(45, b"\0" * 32 + "\u00e9".encode() * (2 << 20))),
        "hostile_ping_ack_flood": raw(msg(11)) * 64,
        "hostile_same_record_flood": packed(msg(16, bytes(device), address=1)) * 64,
        "hostile_unsolicited_bind": packed(msg(39, struct.pack("<i", 1) + b"\1" + b"\0" * 65553, address=1234)),
        "hostile_wrong_kind": raw(msg(37, struct.pack("<iii", 8, 0, 0) + struct.pack("<IIi", 8, 8, 0) + b"U" * 8))
        + raw(msg(19, struct.pack("<i", 8) + b"U" * 8)),
    }
    for name, stream in cases.items():
        for chunk in (255, 2):  # large reads and 3-byte dribbles
            with open(os.path.join(OUT, f"{name}_{chunk}"), "wb") as f:
                f.write(bytes([chunk]) + stream)


if __name__ == "__main__":
    main()
