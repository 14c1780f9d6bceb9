"""An emulated USB device for the fake server (fake_server.py), answering what the client
driver sends once the device is used: the bind and unbind requests and the USB requests.

The device ("bulk loop", vendor class): configuration 1 with bulk in 0x81, bulk out 0x02,
interrupt in 0x83 and, on alternate setting 1, isochronous in 0x84 and out 0x05;
configuration 2 where 0x81 is an interrupt endpoint. Control requests: GET_DESCRIPTOR of the
device and configuration descriptors, SET_CONFIGURATION, and zero-filled answers to any
other in request. Bulk out data are looped back on bulk in; an in request with nothing
looped gets a counting pattern.

    device = LoopDevice(address=5)
    with FakeServer(devices=[device_record(address=5)], on_message=device.on_message) as fake:
        ...

Messages are laid out here from the protocol itself; nothing is shared with the client.
"""
import struct
import threading

import fake_server as fs

MSG_UNBIND_ACK, MSG_CTRL, MSG_CTRL_ACK, MSG_BULK, MSG_BULK_ACK = 7, 13, 14, 18, 19
MSG_BIND, MSG_CLEAR_HALT, MSG_CLEAR_HALT_ACK, MSG_UNLINK, MSG_UNLINK_ACK = 25, 26, 27, 30, 31
MSG_UNBIND, MSG_ISO, MSG_ISO_ACK, MSG_BIND_ACK, MSG_ISO_ACK_PACKED, MSG_ISO_PACKED = 35, 36, 37, 39, 76, 77

DESCRIPTOR_BLOCK_SIZE = 65553


def _config(value, body):
    head = bytearray([9, 2, 0, 0, 1, value, 0, 0x80, 50])
    block = bytearray(head) + body
    block[2:4] = struct.pack("<H", len(block))
    return bytes(block)


DEVICE_DESCRIPTOR = bytes([18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x09, 0x12, 0x34, 0x56, 0x00, 0x01, 1, 2, 3, 2])
CONFIG_1 = _config(1, bytes([9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
                             7, 5, 0x81, 2, 0x00, 0x02, 0,
                             7, 5, 0x02, 2, 0x00, 0x02, 0,
                             7, 5, 0x83, 3, 0x40, 0x00, 1,
                             9, 4, 0, 1, 2, 0xFF, 0, 0, 0,
                             7, 5, 0x84, 1, 0x00, 0x04, 1,
                             7, 5, 0x05, 1, 0x00, 0x04, 1]))
CONFIG_2 = _config(2, bytes([9, 4, 0, 0, 1, 0xFF, 0, 0, 0,
                             7, 5, 0x81, 3, 0x40, 0x00, 1]))


class LoopDevice:
    """Answers for one device address; on_message plugs into FakeServer."""

    def __init__(self, address=1, speed_code=2, name="Loop device", bind_result=0):
        self.address = address
        self.speed_code = speed_code
        self.name = name
        self.bind_result = bind_result
        self.bound = False
        self.configuration = 1
        self.loop = bytearray()
        self.lock = threading.Lock()
        self.requests = []  # (type, seq) of every USB request, in order

    def bind_ack(self):
        block = (DEVICE_DESCRIPTOR + CONFIG_1 + CONFIG_2).ljust(DESCRIPTOR_BLOCK_SIZE, b"\0")
        payload = struct.pack("<iB", self.bind_result, self.speed_code) + block + self.name.encode() + b"\0"
        return fs.message(MSG_BIND_ACK, payload, address=self.address)

    def on_message(self, peer, entry, msg):
        """True when the message was for this device and has been answered."""
        if entry["address"] != self.address:
            return False
        mtype, seq = entry["type"], entry["seq"]
        payload = msg[33:]
        if mtype == MSG_BIND:
            self.bound = self.bind_result == 0
            peer.send(self.bind_ack())
            return True
        if mtype == MSG_UNBIND:
            self.bound = False
            peer.send(fs.message(MSG_UNBIND_ACK, struct.pack("<i", 0), address=self.address))
            return True
        reply = self.answer(mtype, seq, payload)
        if reply is None:
            return False
        with self.lock:
            self.requests.append((mtype, seq))
        if reply:
            peer.send(reply)
        return True

    def answer(self, mtype, seq, payload):
        """The reply message for a USB request (b"" for none), or None when it is no USB request."""
        a = self.address
        if mtype == MSG_CTRL:
            setup = payload[8:16]
            request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
            data = b""
            if request_type == 0x80 and request == 6:
                kind = value >> 8
                if kind == 1:
                    data = DEVICE_DESCRIPTOR
                elif kind == 2:
                    data = CONFIG_1 if (value & 0xFF) == 0 else CONFIG_2
            elif request_type == 0x00 and request == 9:
                self.configuration = value
            elif request_type & 0x80:
                data = bytes(length)
            data = data[:length]
            return fs.message(MSG_CTRL_ACK, setup + struct.pack("<ii", 0, len(data)) + data, address=a, seq=seq)
        if mtype == MSG_BULK:
            endpoint, _flags, _kind, length = struct.unpack_from("<IBII", payload)
            if endpoint & 0x80:
                with self.lock:
                    data = bytes(self.loop[:length])
                    del self.loop[:length]
                if not data:
                    data = bytes((seq + i) & 0xFF for i in range(length))
                return fs.message(MSG_BULK_ACK, struct.pack("<i", len(data)) + data, address=a, seq=seq)
            with self.lock:
                self.loop += payload[13:13 + length]
                if len(self.loop) > (1 << 20):
                    self.loop.clear()
            return fs.message(MSG_BULK_ACK, struct.pack("<i", length), address=a, seq=seq)
        if mtype == MSG_CLEAR_HALT:
            return fs.message(MSG_CLEAR_HALT_ACK, struct.pack("<i", 0), address=a, seq=seq)
        if mtype == MSG_UNLINK:
            return fs.message(MSG_UNLINK_ACK, address=a, seq=seq)
        if mtype in (MSG_ISO, MSG_ISO_PACKED):
            endpoint, _flags, _length, start_frame, count = struct.unpack_from("<IBIiI", payload)
            lengths = [struct.unpack_from("<I", payload, 17 + 12 * i)[0] for i in range(count)]
            is_in = bool(endpoint & 0x80)
            entries = b"".join(struct.pack("<IIi", n, n, 0) for n in lengths)
            # Every packet arrives whole; packet i's bytes are i + 1.
            data = b"".join(bytes([(i + 1) & 0xFF]) * n for i, n in enumerate(lengths)) if is_in else b""
            total = sum(lengths)
            kind = MSG_ISO_ACK_PACKED if mtype == MSG_ISO_PACKED else MSG_ISO_ACK
            return fs.message(kind, struct.pack("<iii", total, 0, start_frame) + entries + data, address=a, seq=seq)
        return None
