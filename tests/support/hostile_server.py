"""Hostile behaviour for the fake server (fake_server.py --mode hostile:KIND, or
FakeServer(mode="hostile:KIND")): a server that attacks the client with what the wire
protocol allows. Every flood runs on a thread of its own per connection, after the login
acknowledgement, until the connection fails or the server stops.

Kinds:
  time-requests-no-read  stops reading and floods time requests (the client must answer)
  ping-acks              floods ping acknowledgements nobody asked for
  same-record            floods one identical device record
  new-records            floods device records of ever new addresses
  messages               floods server messages, each text different
  use-requests           repeats requests to use device 1 (and never answers its bind)
  huge-texts             sends 50 MB server messages and notices (LZ4 makes them small)
  unsolicited-bind       refuses the device asked for, then acknowledges a bind of 1234
  wrong-kind             answers bulk transfers with isochronous replies and the reverse
"""
import struct
import threading
import time

import fake_server as fs

MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_ACK = 18, 19
MSG_SERVER_MESSAGE, MSG_BIND, MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_ACK = 24, 25, 36, 37
MSG_BIND_ACK, MSG_SERVER_NOTICE, MSG_REQUEST_USE = 39, 45, 67
UNSOLICITED_ADDRESS = 1234
KINDS = ("time-requests-no-read", "ping-acks", "same-record", "new-records", "messages", "use-requests",
         "huge-texts", "unsolicited-bind", "wrong-kind")


def bind_ack(result, address):
    """A bind acknowledgement with a HID device's descriptors (a full-speed boot keyboard)."""
    body = bytearray(4 + 1 + 65553)
    struct.pack_into("<i", body, 0, result)
    body[4] = 1
    body[5:5 + 18] = bytes([18, 1, 0, 2, 0, 0, 0, 8, 0x09, 0x12, 0x01, 0x00, 0, 1, 1, 2, 0, 1])
    config = bytes([9, 2, 34, 0, 1, 1, 0, 0xA0, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0,
                    9, 0x21, 0x11, 1, 0, 1, 0x22, 63, 0, 7, 5, 0x81, 3, 8, 0, 10])
    body[23:23 + len(config)] = config
    return fs.message(MSG_BIND_ACK, bytes(body) + b"Keyboard\0", address=address)


def _batch(messages):
    return b"".join(fs.frame(m) for m in messages)


def _flood(peer, make_batch, pause=0.0):
    """Sends batches until the connection fails or the server stops."""
    n = 0
    while not peer.server._stop:
        if not peer.send_raw(make_batch(n)):
            break
        n += 1
        if pause:
            time.sleep(pause)
    peer.server.record({"conn": peer.index, "event": "flood-ended", "batches": n})


def _text(mtype, text, lead=b""):
    return fs.message(mtype, lead + text.encode() + b"\0")


def _start(peer, make_batch, pause=0.0):
    threading.Thread(target=_flood, args=(peer, make_batch, pause), daemon=True).start()


def install(server, kind):
    """Makes server behave as the kind says."""
    if kind not in KINDS:
        raise ValueError(f"unknown hostile kind {kind!r}")
    server.hostile = kind

    def after_login(peer):
        if kind == "time-requests-no-read":
            peer.reading = False
            batch = _batch([fs.message(fs.MSG_TIME_REQUEST)] * 2000)
            _start(peer, lambda n: batch)
        elif kind == "ping-acks":
            batch = _batch([fs.message(fs.MSG_PING_ACK)] * 2000)
            _start(peer, lambda n: batch)
        elif kind == "same-record":
            batch = _batch([fs.device_record(1)] * 500)
            _start(peer, lambda n: batch)
        elif kind == "new-records":
            # An ordinary device's ids (the default record's are the maker's KVM emulator).
            _start(peer, lambda n: _batch([fs.device_record(1000 + n * 200 + i, vendor_id=0x0951, product_id=0x1666)
                                           for i in range(200)]))
        elif kind == "messages":
            _start(peer, lambda n: _batch([_text(MSG_SERVER_MESSAGE, f"message {n}.{i}") for i in range(200)]))
        elif kind == "use-requests":
            # Some 100,000 a second: a steady stream of repeats rather than a flood to be
            # dropped for its volume alone.
            batch = _batch([fs.message(MSG_REQUEST_USE, address=1)] * 500)
            _start(peer, lambda n: batch, pause=0.005)
        elif kind == "huge-texts":
            big = "A" * (fs.MAX_FRAME - 200)
            message = fs.frame(_text(MSG_SERVER_MESSAGE, big))
            notice = fs.frame(_text(MSG_SERVER_NOTICE, big, lead=b"\0" * 32))

            def send_some():
                for i in range(10):
                    if not peer.send_raw(message if i % 2 == 0 else notice):
                        break
                server.record({"conn": peer.index, "event": "flood-ended", "batches": 10})
            threading.Thread(target=send_some, daemon=True).start()

    def on_message(peer, entry, msg):
        if kind == "unsolicited-bind" and entry["type"] == MSG_BIND:
            peer.send(bind_ack(-1, entry["address"]))
            peer.send(bind_ack(1, UNSOLICITED_ADDRESS))
            return True
        if kind == "wrong-kind" and entry["type"] in (MSG_BULK_TRANSFER, MSG_ISO_TRANSFER):
            if entry["type"] == MSG_BULK_TRANSFER:
                # An isochronous reply of one packet of 8 bytes.
                payload = struct.pack("<iii", 8, 0, 0) + struct.pack("<IIi", 8, 8, 0) + b"\x55" * 8
                reply = MSG_ISO_TRANSFER_ACK
            else:
                payload = struct.pack("<i", 8) + b"\x55" * 8
                reply = MSG_BULK_TRANSFER_ACK
            peer.send(fs.message(reply, payload, address=entry["address"], seq=entry["seq"]))
            return True
        return False

    server.after_login = after_login
    server.on_message = on_message
