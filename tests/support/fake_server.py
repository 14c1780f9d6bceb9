#!/usr/bin/python3
"""A fake USB server for tests, speaking the client's wire protocol from its own codec.

Frames: an 8-byte prefix of two little-endian u32 sizes (compressed, uncompressed;
compressed 0 means the body is the raw message) and the body, one LZ4 block when
compressed. Messages: a packed 33-byte little-endian header (u8 type, u32 timeout, u32
sequence number, 8 echo bytes, u64 completion token, u32 address, u32 payload length) and
the payload. Nothing here is shared with the client's code.

Use it in-process:

    with FakeServer(devices=[device_record(...)]) as fake:
        ... fake.port ..., fake.wait_for(lambda t: ...), fake.transcript

or as a process (the transcript goes to a JSON-lines file):

    fake_server.py --port 17575 --transcript /tmp/fake.jsonl [--mode silent-after-login]

Misbehaviour (mode): "normal"; "silent-after-login" (answers nothing after its login
acknowledgement); "no-read" (stops reading after the login and fills the client's send
path); "oversize-frame", "corrupt-lz4", "short-decompression", "short-message",
"both-zero" (each sends that bad frame right after the login acknowledgement and keeps
the socket open); "hostile:KIND" (floods and other attacks, see hostile_server.py). Later
tests add their own behaviour through the hooks (on_message, after_login).
"""
import argparse
import json
import socket
import struct
import threading
import time

import lz4.block

import fake_tls

HEADER = struct.Struct("<BII8sQII")
assert HEADER.size == 33
PREFIX = struct.Struct("<II")
MAX_FRAME = 52428800

MSG_LOGIN, MSG_LOGIN_ACK, MSG_READY, MSG_PING, MSG_PING_ACK = 0, 1, 9, 10, 11
MSG_TIME_REQUEST, MSG_TIME_REPLY, MSG_DEVICE_INFO, MSG_SERVER_CONFIG_CHANGED = 12, 15, 16, 41


def message(mtype, payload=b"", address=0, seq=0, timeout=0, token=0, echo=b"\0" * 8):
    return HEADER.pack(mtype, timeout, seq, echo, token, address, len(payload)) + bytes(payload)


def frame(msg, compress_above=384):
    """One frame for a whole message; LZ4 when above the limit and it helps."""
    if len(msg) > compress_above:
        try:
            body = lz4.block.compress(msg, store_size=False, mode="default")
        except Exception:
            body = None
        if body is not None and len(body) <= len(msg):
            return PREFIX.pack(len(body), len(msg)) + body
    return PREFIX.pack(0, len(msg)) + msg


def text_field(text, width):
    raw = text.encode("utf-8")[: width - 1]
    return raw + b"\0" * (width - len(raw))


def login_ack(version=8, name="Fake Hub", serial="FAKE-SERIAL-0001", server_id=bytes(range(16)),
              server_version=(5, 1, 0), payload_length=724, remote_admin=True, hostname="fakehost",
              interface="eth0", uasp=True):
    body = bytearray(max(payload_length, 187))
    body[0] = version
    body[1:129] = text_field(name, 128)
    body[129:166] = text_field(serial, 37)
    body[168:184] = server_id
    body[184:187] = bytes(server_version)
    if payload_length > 187:
        body[187] = 1 if remote_admin else 0
    if payload_length > 443:
        body[188:444] = text_field(hostname, 256)
    if payload_length > 699:
        body[444:700] = text_field(interface, 256)
    if payload_length > 723:
        body[723] = 1 if uasp else 0
    return message(MSG_LOGIN_ACK, bytes(body[:payload_length]))


def device_record(address=1, vendor_id=0x1209, product_id=0x0001, vendor="Maker", product="Widget", state=1,
                  nickname="", serial="", payload_length=571):
    body = bytearray(max(payload_length, 226))
    struct.pack_into("<HH", body, 0, vendor_id, product_id)
    body[4:68] = text_field(vendor, 64)
    body[68:132] = text_field(product, 64)
    struct.pack_into("<I", body, 132, address)
    body[136] = state
    body[157:221] = text_field(nickname, 64)
    body[221] = 1
    body[222] = 1
    if payload_length > 433:
        body[306:434] = text_field(serial, 128)
    return message(MSG_DEVICE_INFO, bytes(body[:payload_length]))


def server_config(name="Fake Hub", serial="FAKE-SERIAL-0001"):
    return message(MSG_SERVER_CONFIG_CHANGED, text_field(name, 128) + text_field(serial, 37) + b"\0" * 27)


def decode_header(msg):
    mtype, timeout, seq, echo, token, address, length = HEADER.unpack_from(msg)
    return {"type": mtype, "timeout": timeout, "seq": seq, "token": token, "address": address,
            "payloadLength": length}


class Peer:
    """One accepted client connection."""

    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.index = index
        self.logged_in = False
        self.closed = threading.Event()
        self.send_lock = threading.Lock()
        self.reading = True

    def send_raw(self, data):
        with self.send_lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def send(self, msg):
        return self.send_raw(frame(msg, self.server.compress_above))

    def _recv_exact(self, n):
        chunks = []
        while n:
            data = self.sock.recv(min(n, 1 << 20))
            if not data:
                return None
            chunks.append(data)
            n -= len(data)
        return b"".join(chunks)

    def read_frame(self):
        head = self._recv_exact(8)
        if head is None:
            return None
        compressed, uncompressed = PREFIX.unpack(head)
        if compressed > MAX_FRAME or uncompressed > MAX_FRAME:
            raise ValueError(f"frame too large: {compressed} {uncompressed}")
        body = self._recv_exact(compressed or uncompressed)
        if body is None:
            return None
        if compressed:
            body = lz4.block.decompress(body, uncompressed_size=uncompressed)
        if len(body) != uncompressed or len(body) < 33:
            raise ValueError("inconsistent frame")
        return body, compressed

    def run(self):
        try:
            if hasattr(self.sock, "do_handshake"):
                entry = fake_tls.handshake(self.sock)
                entry.update(conn=self.index, time=time.time())
                self.server.record(entry)
            while self.reading:
                got = self.read_frame()
                if got is None:
                    break
                msg, compressed = got
                entry = decode_header(msg)
                entry.update(conn=self.index, time=time.time(), compressed=compressed, payload=msg[33:].hex())
                self.server.record(entry)
                self.handle(entry, msg)
        except (OSError, ValueError) as e:  # ssl.SSLError is an OSError
            self.server.record({"conn": self.index, "time": time.time(), "event": "error", "text": str(e)})
        finally:
            self.server.record({"conn": self.index, "time": time.time(), "event": "closed"})
            self.closed.set()

    def handle(self, entry, msg):
        srv = self.server
        if srv.on_message and srv.on_message(self, entry, msg):
            return
        mode = srv.mode
        if entry["type"] == MSG_LOGIN and not self.logged_in:
            self.logged_in = True
            self.send(srv.login_ack)
            if srv.after_login:
                srv.after_login(self)
            if mode == "silent-after-login":
                return
            if mode == "no-read":
                self.reading = False
                return
            bad = {
                "oversize-frame": PREFIX.pack(0, MAX_FRAME + 1) + b"\0" * 16,
                "corrupt-lz4": PREFIX.pack(24, 600) + bytes([0xF7]) * 24,
                "short-decompression": (lambda b: PREFIX.pack(len(b), 900) + b)(
                    lz4.block.compress(device_record(), store_size=False)),
                "short-message": frame(message(MSG_DEVICE_INFO, b"\0" * 100)) + frame(message(MSG_PING_ACK)),
                "both-zero": PREFIX.pack(0, 0),
            }.get(mode)
            if bad is not None:
                self.send_raw(bad)
                return
            for record in srv.records:
                self.send(record)
            return
        if mode == "silent-after-login" and self.logged_in:
            return
        if entry["type"] == MSG_PING and srv.answer_pings:
            self.send(message(MSG_PING_ACK))


class FakeServer:
    def __init__(self, port=0, host="127.0.0.1", mode="normal", login_ack_msg=None, devices=None, config=True,
                 transcript_path=None, compress_above=384, answer_pings=True, on_message=None, after_login=None,
                 tls_context=None):
        self.mode = mode
        self.tls_context = tls_context  # fake_tls.server_context(...): every session in TLS
        self.login_ack = login_ack_msg if login_ack_msg is not None else login_ack()
        records = []
        if config:
            records.append(server_config())
        records += devices if devices is not None else [device_record(1), device_record(2, product="Gadget")]
        self.records = records
        self.compress_above = compress_above
        self.answer_pings = answer_pings
        self.on_message = on_message
        self.after_login = after_login
        if mode.startswith("hostile:"):
            import hostile_server
            hostile_server.install(self, mode.split(":", 1)[1])
        self.transcript = []
        self.accepted = 0
        self.peers = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._path = transcript_path
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._stop = False
        self._thread = None

    def record(self, entry):
        with self._cond:
            self.transcript.append(entry)
            if self._path:
                with open(self._path, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            self._cond.notify_all()

    def messages(self, mtype=None, conn=None):
        with self._lock:
            return [e for e in self.transcript if "type" in e and (mtype is None or e["type"] == mtype)
                    and (conn is None or e["conn"] == conn)]

    def wait_for(self, pred, timeout=10.0):
        """Waits until pred(transcript copy) is true; returns its last value."""
        deadline = time.time() + timeout
        with self._cond:
            while True:
                value = pred(list(self.transcript))
                left = deadline - time.time()
                if value or left <= 0:
                    return value
                self._cond.wait(min(left, 0.2))

    def start(self):
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self

    def _accept_loop(self):
        while not self._stop:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                break
            if self._stop:
                sock.close()
                break
            self._add_peer(sock, "accepted")

    def _add_peer(self, sock, event):
        if self.mode == "no-read":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        if self.tls_context:
            sock = fake_tls.wrap(sock, self.tls_context)
        with self._cond:
            self.accepted += 1
            peer = Peer(self, sock, self.accepted)
            self.peers.append(peer)
            self.transcript.append({"conn": peer.index, "time": time.time(), "event": event})
            self._cond.notify_all()
        threading.Thread(target=peer.run, daemon=True).start()
        return peer

    def connect_to(self, host, port, timeout=10.0):
        """Reverse mode: opens the connection to a client's listener and serves it."""
        sock = socket.create_connection((host, port), timeout=timeout)
        sock.settimeout(None)
        return self._add_peer(sock, "connected")

    def stop(self):
        self._stop = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for peer in list(self.peers):
            try:
                peer.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            peer.sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7575)
    parser.add_argument("--transcript", default=None)
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--protocol-version", type=int, default=8)
    parser.add_argument("--ready-file", default=None, help="written with the port once listening")
    parser.add_argument("--tls-certs", default=None, help="serve TLS with the certificates of this folder")
    parser.add_argument("--serial", default="FAKE-SERIAL-0001")
    args = parser.parse_args()
    tls = fake_tls.server_context(args.tls_certs) if args.tls_certs else None
    fake = FakeServer(port=args.port, host=args.host, mode=args.mode, transcript_path=args.transcript,
                      login_ack_msg=login_ack(version=args.protocol_version, serial=args.serial),
                      tls_context=tls).start()
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write(str(fake.port))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        fake.stop()


if __name__ == "__main__":
    main()
