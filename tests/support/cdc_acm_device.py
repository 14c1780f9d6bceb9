"""An emulated USB serial device of the CDC-ACM kind whose far end echoes every byte,
for the fake server and the end-to-end tests. A Linux kernel binds its stock cdc_acm
driver to it and makes /dev/ttyACM<n>.

The model knows USB only, not any wire protocol: a front end (the fake server's message
hook, or a plain USB/IP peer) hands it control requests and bulk/interrupt transfers and
gets the answers through a completion callback, possibly later (a bulk IN waits until
echoed data is there; the notification endpoint never completes on its own).

    dev = CdcAcmEcho()
    dev.descriptor_block()                    # device descriptor + configuration
    dev.control(setup8, out_data) -> (status, in_data)
    dev.submit(key, ep_address, length, out_data, complete)
        # complete(status, actual_length, in_data)
    dev.cancel(key) -> True when it was still pending (it then never completes)
Statuses are 0 or a negative errno value, as USB/IP and the server protocol carry them.
"""
import struct
import threading
from collections import OrderedDict

from usb_standard import standard_request

EPIPE = 32  # a stalled request

VENDOR_ID = 0x1209
PRODUCT_ID = 0x000A
SPEED_HIGH = 2  # the server protocol's speed code of a high-speed device

EP_NOTIFY = 0x83  # interrupt IN, serial state notifications (never sent here)
EP_IN = 0x81      # bulk IN, the echo
EP_OUT = 0x02     # bulk OUT
MAX_PACKET = 512



class CdcAcmEcho:
    def __init__(self, vendor_id=VENDOR_ID, product_id=PRODUCT_ID, manufacturer="Quorvex Test",
                 product="Echo Serial", serial="QXE2E0001"):
        self.vendor_id = vendor_id
        self.product_id = product_id
        self.strings = {1: manufacturer, 2: product, 3: serial}
        self.speed_code = SPEED_HIGH
        self.configuration = 0
        self.line_coding = struct.pack("<IBBB", 115200, 0, 0, 8)
        self.control_lines = 0
        self._lock = threading.Lock()
        self._echo = bytearray()
        self._reads = OrderedDict()   # key -> (length, complete), bulk IN waiting for data
        self._parked = {}             # key -> complete, requests that only a cancel ends
        self.bytes_echoed = 0

    # Descriptors -----------------------------------------------------------------

    def device_descriptor(self):
        return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0x02, 0, 0, 64, self.vendor_id,
                           self.product_id, 0x0100, 1, 2, 3, 1)

    def configuration_descriptor(self):
        body = b"".join([
            # Communication interface: CDC, ACM, AT commands; header, call management,
            # ACM (line coding and control lines) and union functional descriptors.
            struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0),
            bytes([5, 0x24, 0x00, 0x10, 0x01]),
            bytes([5, 0x24, 0x01, 0x00, 0x01]),
            bytes([4, 0x24, 0x02, 0x02]),
            bytes([5, 0x24, 0x06, 0x00, 0x01]),
            struct.pack("<BBBBHB", 7, 5, EP_NOTIFY, 3, 16, 9),
            # Data interface: the bulk pair.
            struct.pack("<BBBBBBBBB", 9, 4, 1, 0, 2, 0x0A, 0, 0, 0),
            struct.pack("<BBBBHB", 7, 5, EP_IN, 2, MAX_PACKET, 0),
            struct.pack("<BBBBHB", 7, 5, EP_OUT, 2, MAX_PACKET, 0),
        ])
        return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 2, 1, 0, 0x80, 50) + body

    def descriptor_block(self):
        return self.device_descriptor() + self.configuration_descriptor()

    # Control requests -------------------------------------------------------------

    def control(self, setup, out_data=b""):
        """Answers a request on endpoint 0: (status, in data)."""
        request_type, request, value, index, length = struct.unpack("<BBHHH", bytes(setup[:8]))
        answer = standard_request(self, setup)
        if answer is not None:
            return answer
        if request_type == 0x00 and request == 5:  # SET_ADDRESS
            return 0, b""
        if request_type == 0x01 and request == 11:  # SET_INTERFACE (one setting each)
            return (0, b"") if value == 0 else (-EPIPE, b"")
        if request_type == 0x81 and request == 10:  # GET_INTERFACE
            return 0, b"\0"[:length]
        if request_type == 0x21 and request == 0x20:  # SET_LINE_CODING
            if len(out_data) != 7:
                return -EPIPE, b""
            self.line_coding = bytes(out_data)
            return 0, b""
        if request_type == 0xA1 and request == 0x21:  # GET_LINE_CODING
            return 0, self.line_coding[:length]
        if request_type == 0x21 and request == 0x22:  # SET_CONTROL_LINE_STATE
            self.control_lines = value
            return 0, b""
        if request_type == 0x21 and request == 0x23:  # SEND_BREAK
            return 0, b""
        return -EPIPE, b""

    # Bulk and interrupt transfers ---------------------------------------------------

    def submit(self, key, ep_address, length, out_data, complete):
        """A bulk or interrupt transfer. OUT data is taken at once and echoed; an IN
        request completes when echoed data is there (at most `length` bytes, in the order
        the requests came); the notification endpoint waits until cancelled."""
        with self._lock:
            if ep_address == EP_OUT:
                self._echo += out_data
                self.bytes_echoed += len(out_data)
                complete(0, len(out_data), b"")
                self._serve_reads()
            elif ep_address == EP_IN:
                self._reads[key] = (length, complete)
                self._serve_reads()
            elif ep_address == EP_NOTIFY:
                self._parked[key] = complete
            else:
                complete(-EPIPE, 0, b"")

    def cancel(self, key):
        with self._lock:
            if self._reads.pop(key, None) is not None:
                return True
            return self._parked.pop(key, None) is not None

    def pending(self):
        with self._lock:
            return len(self._reads) + len(self._parked)

    def _serve_reads(self):
        # Completions are called under the lock, so they reach the peer in request order.
        while self._echo and self._reads:
            key, (length, complete) = self._reads.popitem(last=False)
            data = bytes(self._echo[:length])
            del self._echo[:length]
            complete(0, len(data), data)
