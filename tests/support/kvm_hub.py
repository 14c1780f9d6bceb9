"""The maker's KVM devices and hub on the fake server, from this module's own codec: device
records that name their parent hub, and answers to MSG_HUB_REQUEST as a test plans them (a
result, an answer too short to hold one, or none). Plug an instance of HubAnswers into
FakeServer(on_message=...); it keeps every hub request's raw bytes for byte-for-byte checks.
"""
import struct
import threading

import fake_server as fs

MSG_HUB_REQUEST, MSG_HUB_REQUEST_ACK = 59, 60
VENDOR = 0x1209
EMULATOR, CARD, HUB, ATX = 1, 3, 4, 7
# Payload offsets of the device record's parent-hub fields.
_PARENT_PORT, _PARENT_ADDRESS, _PARENT_CONTAINER, _PARENT_PREFIX = 499, 500, 504, 520
_CONNECTION_UUID = 137


def kvm_record(address, product, state=1, hub=0, port=1, nickname="", serial="", vendor=VENDOR, ours=False,
               container=None, prefix=0):
    """A full device record of a KVM part on hub address `hub` (the parent hub's container ID
    when `container` is given). ours: in use by the client under test (its connection
    UUID is the fake's)."""
    names = {EMULATOR: "KVM Emulator", CARD: "KVM Capture", HUB: "KVM Hub", ATX: "ATX Dongle"}
    msg = bytearray(fs.device_record(address=address, vendor_id=vendor, product_id=product,
                                     product=names.get(product, "Other"), state=state, nickname=nickname,
                                     serial=serial))
    body = 33
    msg[body + _PARENT_PORT] = port
    struct.pack_into("<I", msg, body + _PARENT_ADDRESS, hub)
    if container is not None:
        msg[body + _PARENT_CONTAINER:body + _PARENT_CONTAINER + 16] = container
        msg[body + _PARENT_PREFIX] = prefix
    msg[body + _CONNECTION_UUID:body + _CONNECTION_UUID + 16] = bytes(range(16)) if ours else b"\x09" * 16
    return bytes(msg)


def hub_request(address, setup, data=b"", token=0):
    """The whole MSG_HUB_REQUEST the client must send: header, 8-byte setup packet, data."""
    return fs.message(MSG_HUB_REQUEST, bytes(setup) + bytes(data), address=address, token=token)


class HubAnswers:
    """Answers the hub requests that carry a completion token in order by `plan` entries: an
    int result, "short" (a 3-byte payload) or "none"; `default` for the others and once the
    plan is used up. Other messages go to `chain`."""

    def __init__(self, plan=None, default=1, chain=None):
        self.plan = list(plan or [])
        self.default = default
        self.chain = chain
        self.requests = []  # raw bytes of every hub request, in order
        self._lock = threading.Lock()

    def __call__(self, peer, entry, msg):
        if entry.get("type") != MSG_HUB_REQUEST:
            return self.chain(peer, entry, msg) if self.chain else False
        with self._lock:
            self.requests.append(bytes(msg))
            # Requests without a completion token take the default and leave the plan alone.
            what = self.plan.pop(0) if self.plan and entry["token"] else self.default
        if what == "none":
            return True
        body = b"\x01\x02\x03" if what == "short" else struct.pack("<i", what)
        peer.send(fs.message(MSG_HUB_REQUEST_ACK, body, address=entry["address"], token=entry["token"]))
        return True

    def taken(self):
        with self._lock:
            return list(self.requests)
