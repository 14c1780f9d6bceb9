"""The speed scenario's one peer: the same emulated CDC-ACM echo device
(tests/support/cdc_acm_device.py) served in one process both as a plain USB/IP peer (for
the guest's byte relay) and as a server speaking the client's wire protocol (for the
driver and the whole daemon), through front ends of the same shape: one reading thread per
connection that parses a request and hands it to the device model; the replies that
request completes go out together in one write once it is handled (an OUT that releases a
waiting IN sends both acknowledgements in one segment, whichever protocol), with no
compression and no transcript. So every path under test meets the same device at about the
same cost, and that cost is measured:

    peer = SpeedPeer().start()
    peer.usbip_port, peer.server_port
    peer.snapshot() -> (URBs completed, CPU seconds of the connection threads)

URBs are counted as transfer replies sent (USB/IP RET_SUBMIT; the server's control, bulk,
clear-halt and isochronous acknowledgements); CPU is each connection thread's own clock.
"""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cdc_acm_device  # noqa: E402
import fake_cdc_acm  # noqa: E402
import fake_server as fs  # noqa: E402
import usbip_peer  # noqa: E402

import lz4.block  # noqa: E402

TRANSFER_ACKS = {fake_cdc_acm.MSG_CTRL_TRANSFER_ACK, fake_cdc_acm.MSG_BULK_TRANSFER_ACK,
                 fake_cdc_acm.MSG_CLEAR_HALT_ACK, fake_cdc_acm.MSG_ISO_TRANSFER_ACK,
                 fake_cdc_acm.MSG_ISO_TRANSFER_ACK_PACKED}
ADDRESS = 5


class _Meter:
    """URBs and thread CPU over every connection, open or closed."""

    def __init__(self):
        self._lock = threading.Lock()
        self._live = {}       # thread ident -> CPU clock id
        self._closed_cpu = 0.0
        self.urbs = 0

    def count(self):
        with self._lock:
            self.urbs += 1

    def enter(self):
        with self._lock:
            self._live[threading.get_ident()] = time.pthread_getcpuclockid(threading.get_ident())

    def leave(self):
        spent = time.thread_time()
        with self._lock:
            self._live.pop(threading.get_ident(), None)
            self._closed_cpu += spent

    def snapshot(self):
        with self._lock:
            cpu = self._closed_cpu
            for clock in self._live.values():
                try:
                    cpu += time.clock_gettime(clock)
                except OSError:
                    pass
            return self.urbs, cpu


class _Gather:
    """Replies made by the reading thread while it handles a request wait for the end of
    that request and leave in one write; replies from any other thread go at once.
    (Separate writes reach the guest as separate segments or not, by the timing of the
    user-mode network, and each extra segment costs the guest an interrupt and an ACK.)"""

    def __init__(self, sock):
        self._sock = sock
        self._lock = threading.Lock()
        self._reader = None
        self._held = []

    def begin(self):
        self._reader = threading.get_ident()

    def write(self, data):
        if threading.get_ident() == self._reader:
            self._held.append(data)
            return True
        with self._lock:
            try:
                self._sock.sendall(data)
                return True
            except OSError:
                return False

    def flush(self):
        if self._held:
            data, self._held = b"".join(self._held), []
            with self._lock:
                self._sock.sendall(data)


class _GatheringSocket:
    """The USB/IP peer's socket as its connection sees it: reads pass through, every
    sendall is gathered, and a read that would wait first flushes what is gathered."""

    def __init__(self, sock, gather):
        self._sock = sock
        self._gather = gather

    def recv(self, n):
        self._gather.flush()
        return self._sock.recv(n)

    def sendall(self, data):
        self._gather.write(data)

    def __getattr__(self, name):
        return getattr(self._sock, name)


class _UsbipConnection(usbip_peer.Connection):
    def __init__(self, sock, log, meter):
        self.gather = _Gather(sock)
        super().__init__(_GatheringSocket(sock, self.gather), log)
        self.meter = meter
        self.send_lock = _NoLock()  # the gatherer keeps writes whole

    def run(self):
        self.gather.begin()
        super().run()

    def reply(self, *args, **kw):
        self.meter.count()
        super().reply(*args, **kw)


class _NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class _WireConnection:
    """One client connection in the server's wire protocol: login, the device record, and
    the device's bind, release and transfers through the fake server's device host."""

    def __init__(self, peer, sock, index):
        self.server = peer  # the device host reads the login acknowledgement from here
        self.sock = sock
        self.index = index
        self.meter = peer.meter
        self.gather = _Gather(sock)

    def send(self, msg):
        if msg[0] in TRANSFER_ACKS:
            self.meter.count()
        return self.gather.write(fs.PREFIX.pack(0, len(msg)) + msg)

    def run(self):
        host = self.server.host
        self.gather.begin()
        while True:
            self.gather.flush()
            head = usbip_peer.recv_exact(self.sock, fs.PREFIX.size)
            if head is None:
                return
            compressed, size = fs.PREFIX.unpack(head)
            if compressed > fs.MAX_FRAME or size > fs.MAX_FRAME:
                return
            body = usbip_peer.recv_exact(self.sock, compressed or size)
            if body is None:
                return
            if compressed:
                body = lz4.block.decompress(body, uncompressed_size=size)
            if len(body) < fs.HEADER.size:
                return
            mtype, _timeout, seq, _echo, _token, address, _length = fs.HEADER.unpack_from(body)
            if mtype == fs.MSG_LOGIN:
                self.send(self.server.login_ack)
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for record in self.server.records:
                    self.send(record)
            elif mtype == fs.MSG_PING:
                self.send(fs.message(fs.MSG_PING_ACK))
            else:
                host.on_message(self, {"type": mtype, "address": address, "seq": seq}, body)


class SpeedPeer:
    def __init__(self, hostname="qxfake", log=None):
        self.log = log or (lambda m: print(f"speed peer: {m}", flush=True))
        self.meter = _Meter()
        self.host = fake_cdc_acm.UsbDeviceHost({ADDRESS: cdc_acm_device.CdcAcmEcho})
        self.login_ack = fs.login_ack(hostname=hostname)
        self.records = [fs.server_config()] + self.host.device_records()
        self.hostname = hostname
        self._listeners = []
        self._socks = []
        self._lock = threading.Lock()
        self.connections = {"usbip": 0, "server": 0}
        self.usbip_port = self._listen(self._serve_usbip)
        self.server_port = self._listen(self._serve_wire)

    def _listen(self, serve):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self._listeners.append((listener, serve))
        return listener.getsockname()[1]

    def start(self):
        for listener, serve in self._listeners:
            threading.Thread(target=self._accept_loop, args=(listener, serve), daemon=True).start()
        return self

    def stop(self):
        for listener, _ in self._listeners:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        with self._lock:
            socks = list(self._socks)
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def snapshot(self):
        return self.meter.snapshot()

    def _accept_loop(self, listener, serve):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._socks.append(sock)
            threading.Thread(target=self._run, args=(sock, serve), daemon=True).start()

    def _run(self, sock, serve):
        self.meter.enter()
        try:
            serve(sock)
        except (OSError, ValueError) as e:
            self.log(f"connection ended: {e}")
        finally:
            self.meter.leave()
            with self._lock:
                if sock in self._socks:
                    self._socks.remove(sock)
            sock.close()

    def _serve_usbip(self, sock):
        with self._lock:
            self.connections["usbip"] += 1
        _UsbipConnection(sock, self.log, self.meter).run()

    def _serve_wire(self, sock):
        with self._lock:
            self.connections["server"] += 1
            index = self.connections["server"]
        _WireConnection(self, sock, index).run()

    def summary(self):
        urbs, cpu = self.snapshot()
        return (f"speed peer: {self.connections['usbip']} USB/IP and {self.connections['server']} server "
                f"connections, {urbs} URBs, {cpu:.2f} s CPU")
