"""Emulated USB devices behind the fake server (fake_server.py): binding, releasing and
the USB transfers of the CDC-ACM echo device (cdc_acm_device.py), the isochronous audio
device (uac1_device.py) and the camera (uvc_device.py), in the server's own message layouts. Plug it into a
FakeServer through its on_message hook:

    host = UsbDeviceHost({5: CdcAcmEcho})          # server address -> device factory
    fake = FakeServer(devices=host.device_records(), on_message=host.on_message,
                      after_login=host.after_login).start()

Every bind makes a fresh device and a record showing it in use by the binding connection;
a release drops it with its waiting requests and announces it free again.
Counters: host.binds, host.unbinds, host.unlinks, host.requests.
"""
import socket
import struct
import threading

import fake_server as fs

MSG_UNBIND_ACK = 7
MSG_CTRL_TRANSFER, MSG_CTRL_TRANSFER_ACK = 13, 14
MSG_BULK_TRANSFER, MSG_BULK_TRANSFER_ACK = 18, 19
MSG_BIND = 25
MSG_CLEAR_HALT, MSG_CLEAR_HALT_ACK = 26, 27
MSG_UNLINK, MSG_UNLINK_ACK = 30, 31
MSG_UNBIND = 35
MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_ACK = 36, 37
MSG_BIND_ACK = 39
MSG_ISO_TRANSFER_ACK_PACKED, MSG_ISO_TRANSFER_PACKED = 76, 77

BIND_OK = 1
DESCRIPTOR_BLOCK_SIZE = 65553  # the bind acknowledgement's fixed descriptor field
EPIPE = 32


def bind_ack(address, speed_code, descriptors, name, result=BIND_OK):
    if len(descriptors) > DESCRIPTOR_BLOCK_SIZE:
        raise ValueError("descriptor block too long")
    payload = (struct.pack("<iB", result, speed_code) + descriptors
               + b"\0" * (DESCRIPTOR_BLOCK_SIZE - len(descriptors)) + name.encode() + b"\0")
    return fs.message(MSG_BIND_ACK, payload, address=address)


class UsbDeviceHost:
    def __init__(self, factories, names=None):
        """factories: {server address: callable making the device model}."""
        self.factories = dict(factories)
        self.names = names or {}
        self.bound = {}  # (peer index, address) -> device
        self.lock = threading.Lock()
        self.binds = self.unbinds = self.unlinks = self.requests = 0

    def device_record(self, address, bound_to=None):
        """The device's record; bound_to is the server id the record names as the binding
        connection's (a client sees a device bound to it when that id is its server's)."""
        sample = self.factories[address]()
        msg = bytearray(fs.device_record(address, vendor_id=sample.vendor_id, product_id=sample.product_id,
                                         vendor=sample.strings[1], product=sample.strings[2],
                                         serial=sample.strings[3], state=3 if bound_to else 1))
        if bound_to:
            msg[33 + 137:33 + 153] = bound_to
        return bytes(msg)

    def device_records(self):
        return [self.device_record(address) for address in self.factories]

    @staticmethod
    def after_login(peer):
        """FakeServer hook: small USB replies go out at once (no Nagle delay), as a real
        server's would; otherwise each round trip waits for a delayed acknowledgement."""
        try:
            peer.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def device(self, peer, address):
        with self.lock:
            return self.bound.get((peer.index, address))

    def on_message(self, peer, entry, msg):
        """The FakeServer hook: True when the message was one of ours."""
        mtype, address, seq = entry["type"], entry["address"], entry["seq"]
        if mtype == MSG_BIND:
            return self._bind(peer, address)
        if mtype == MSG_UNBIND:
            with self.lock:
                dev = self.bound.pop((peer.index, address), None)
                had = dev is not None
                self.unbinds += 1
            if hasattr(dev, "close"):
                dev.close()
            peer.send(fs.message(MSG_UNBIND_ACK, struct.pack("<i", 0), address=address))
            if had:
                peer.send(self.device_record(address))
            return True
        if mtype not in (MSG_CTRL_TRANSFER, MSG_BULK_TRANSFER, MSG_CLEAR_HALT, MSG_UNLINK, MSG_ISO_TRANSFER,
                         MSG_ISO_TRANSFER_PACKED):
            return False
        dev = self.device(peer, address)
        with self.lock:
            self.requests += 1
        if mtype == MSG_UNLINK:
            if dev is not None:
                dev.cancel(seq)
            with self.lock:
                self.unlinks += 1
            peer.send(fs.message(MSG_UNLINK_ACK, address=address, seq=seq))
        elif dev is None:
            # A request for a device this connection does not hold: answer it failed.
            self._fail(peer, mtype, address, seq, msg)
        elif mtype == MSG_CTRL_TRANSFER:
            setup = msg[41:49]
            status, data = dev.control(setup, msg[49:])
            # The length is what was transferred: the OUT data stage's bytes, or the reply's.
            length = len(data) if setup[0] & 0x80 or status != 0 else len(msg) - 49
            peer.send(fs.message(MSG_CTRL_TRANSFER_ACK, setup + struct.pack("<ii", status, length) + data,
                                 address=address, seq=seq))
        elif mtype == MSG_BULK_TRANSFER:
            endpoint, _flags, _kind, length = struct.unpack_from("<IBII", msg, 33)

            def complete(status, actual, data):
                result = actual if status == 0 else status
                peer.send(fs.message(MSG_BULK_TRANSFER_ACK, struct.pack("<i", result) + data,
                                     address=address, seq=seq))
            dev.submit(seq, endpoint & 0xFF, length, msg[46:], complete)
        elif mtype == MSG_CLEAR_HALT:
            if hasattr(dev, "clear_halt") and len(msg) >= 37:
                dev.clear_halt(struct.unpack_from("<I", msg, 33)[0])
            peer.send(fs.message(MSG_CLEAR_HALT_ACK, struct.pack("<i", 0), address=address, seq=seq))
        elif hasattr(dev, "iso"):
            self._iso(peer, dev, mtype, address, seq, msg)
        else:  # no isochronous endpoints here
            self._fail(peer, mtype, address, seq, msg)
        return True

    @staticmethod
    def _iso(peer, dev, mtype, address, seq, msg):
        """An isochronous transfer (type 36, or 77 from a client that takes packed replies):
        u32 endpoint @33, u8 flags, u32 length, i32 start frame, u32 n @46, n entries of 12
        bytes from 50 (u32 packet length first), then the out data."""
        endpoint, _flags, _length, _start, count = struct.unpack_from("<IBIiI", msg, 33)
        if count > 1024 or len(msg) < 50 + 12 * count:
            UsbDeviceHost._fail(peer, MSG_ISO_TRANSFER, address, seq, msg)
            return
        lengths = [struct.unpack_from("<I", msg, 50 + 12 * i)[0] for i in range(count)]
        out_data = msg[50 + 12 * count:]
        is_in = bool(endpoint & 0x80)

        def complete(start_frame, packets, data):
            # The reply: i32 result (total bytes) @33, u32 error count, i32 start frame, then
            # per packet u32 length, u32 actual, i32 status, then the in data: packed end to
            # end in a type 76, each packet at the start of its full-length slot in a 37.
            total = sum(actual for actual, _ in packets)
            errors = sum(1 for _, status in packets if status)
            entries = b"".join(struct.pack("<IIi", n, actual, status)
                               for n, (actual, status) in zip(lengths, packets))
            if is_in and mtype == MSG_ISO_TRANSFER_PACKED:
                kind, body = MSG_ISO_TRANSFER_ACK_PACKED, data
            elif is_in:
                kind, body, pos = MSG_ISO_TRANSFER_ACK, bytearray(sum(lengths)), 0
                slot = 0
                for n, (actual, _) in zip(lengths, packets):
                    body[slot:slot + actual] = data[pos:pos + actual]
                    pos += actual
                    slot += n
            else:
                kind, body = MSG_ISO_TRANSFER_ACK, b""
            peer.send(fs.message(kind, struct.pack("<iIi", total, errors, start_frame) + entries + bytes(body),
                                 address=address, seq=seq))
        dev.iso(seq, endpoint & 0xFF, lengths, out_data, complete)

    def _bind(self, peer, address):
        factory = self.factories.get(address)
        if factory is None:
            peer.send(bind_ack(address, 0, b"", "", result=-1))
            return True
        dev = factory()
        with self.lock:
            self.bound[(peer.index, address)] = dev
            self.binds += 1
        name = self.names.get(address, dev.strings[2])
        peer.send(bind_ack(address, dev.speed_code, dev.descriptor_block(), name))
        # The record now shows the device in use, bound to this connection.
        server_id = peer.server.login_ack[33 + 168:33 + 184]
        peer.send(self.device_record(address, bound_to=server_id))
        return True

    @staticmethod
    def _fail(peer, mtype, address, seq, msg):
        if mtype == MSG_CTRL_TRANSFER:
            body = msg[41:49] + struct.pack("<ii", -EPIPE, 0)
            peer.send(fs.message(MSG_CTRL_TRANSFER_ACK, body, address=address, seq=seq))
        elif mtype == MSG_BULK_TRANSFER:
            peer.send(fs.message(MSG_BULK_TRANSFER_ACK, struct.pack("<i", -EPIPE), address=address, seq=seq))
        elif mtype == MSG_CLEAR_HALT:
            peer.send(fs.message(MSG_CLEAR_HALT_ACK, struct.pack("<i", -EPIPE), address=address, seq=seq))
        elif mtype in (MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_PACKED):
            packets = struct.unpack_from("<I", msg, 46)[0] if len(msg) >= 50 else 0
            body = struct.pack("<iIi", -EPIPE, packets, 0) + b"".join(
                struct.pack("<IIi", 0, 0, -EPIPE) for _ in range(min(packets, 1024)))
            peer.send(fs.message(MSG_ISO_TRANSFER_ACK, body, address=address, seq=seq))
