#!/usr/bin/python3
"""A fake relay rendezvous service and a fake relay server peer, for tests. Written from
the datagram layouts alone, with Python's own cryptography (X25519 and Blowfish in full-
block CFB); nothing is shared with the client's code.

Every datagram is 90 bytes. Types 1 and 2 are plain; every later one is Blowfish-CFB64
encrypted as a whole with the 32-byte key of its receiver, starting from an 8-byte IV each
time. Curve25519 values travel as 32-byte big-endian numbers: the byte-reversed form of
the usual (RFC 7748) little-endian encoding.

FakeRendezvous(host, port, mode, peer_list_delay): registrations by relay id; a connect
request (type 6) for a registered id and pin is answered with the candidate list (type 7)
to both sides, each carrying the other side's session key, the registered side's
peer_list_delay seconds after the asking side's; a wrong pin is answered with type 12.
Modes: "normal", "silent", "wrong-type" (answers registration with type 4), "short"
(89-byte answers), "long" (91-byte answers), "duplicate" (every candidate list twice).

RelayPeer: the server's side. Registers with the service, punches to the client named in
its candidate list and, once both sides answered, hands its UDP socket to the ENet bridge
program (which then carries the server protocol to a TCP fake server).
"""
import os
import socket
import struct
import subprocess
import threading
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives import serialization

SIZE = 90
IV = b"QXSKYLM1"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def b58decode(text, size):
    n = 0
    for ch in text:
        n = n * 58 + B58.index(ch)
    return n.to_bytes(size, "big")


def crypt(key, data, encrypt):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = Cipher(algorithms.Blowfish(key), modes.CFB(IV))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


class KeyPair:
    def __init__(self):
        self.private = X25519PrivateKey.generate()
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.wire_public = raw[::-1]

    def shared(self, wire_public):
        return self.private.exchange(X25519PublicKey.from_public_bytes(bytes(wire_public)[::-1]))[::-1]


def pad(data):
    data = bytes(data)
    return data + b"\0" * (SIZE - len(data))


def addr_bytes(address):
    """(ip, port) as port then IPv4, both in network order."""
    return struct.pack("!H", address[1]) + socket.inet_aton(address[0])


class FakeRendezvous:
    def __init__(self, host="127.0.0.1", port=0, mode="normal", peer_list_delay=0.0):
        self.mode = mode
        self.peer_list_delay = peer_list_delay
        self.spare = set()  # addresses (the fake server peers') that always get normal answers
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.sessions = {}       # sender address -> {"key", "session"}
        self.registered = {}     # relay id -> {"address", "key", "pin", "session"}
        self.transcript = []     # (direction, type, plain bytes, address)
        self.lock = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.sock.close()

    def record(self, direction, plain, address):
        with self.lock:
            self.transcript.append((direction, plain[0] if plain else -1, bytes(plain), address))
            self.lock.notify_all()

    def received(self, mtype):
        with self.lock:
            return [p for d, t, p, a in self.transcript if d == "in" and t == mtype]

    def wait_for(self, pred, timeout=10.0):
        deadline = time.time() + timeout
        with self.lock:
            while not pred(self) and time.time() < deadline:
                self.lock.wait(0.1)
            return pred(self)

    def mode_for(self, address):
        return "normal" if tuple(address) in self.spare else self.mode

    def send(self, plain, address, key=None):
        self.record("out", plain, address)
        data = crypt(key, pad(plain), True) if key else pad(plain)
        mode = self.mode_for(address)
        if mode == "short":
            data = data[:SIZE - 1]
        elif mode == "long":
            data = data + b"\0"
        self.sock.sendto(data, address)

    def run(self):
        while not self.stopping:
            try:
                data, address = self.sock.recvfrom(2048)
            except OSError:
                return
            if len(data) < SIZE:
                continue
            data = data[:SIZE]
            if data[0] == 1 and address not in self.sessions:
                self.record("in", data, address)
                if self.mode_for(address) == "silent":
                    continue
                pair = KeyPair()
                session = os.urandom(4)
                self.sessions[address] = {"key": pair.shared(data[5:37]), "session": session}
                self.send(bytes([4 if self.mode_for(address) == "wrong-type" else 2]) + session + pair.wire_public, address)
                continue
            state = self.sessions.get(address)
            if not state:
                continue
            plain = crypt(state["key"], data, False)
            self.record("in", plain, address)
            kind = plain[0]
            if kind == 3:
                relay_id, pin = plain[5:21], plain[21:25]
                self.registered[relay_id] = {"address": address, "key": state["key"], "pin": pin,
                                             "session": state["session"]}
                self.send(bytes([4]) + b"\0" * 4 + b"\x01\x02\x03\x04" + b"\x01", address, state["key"])
            elif kind == 5:
                self.send(bytes([10]), address, state["key"])
            elif kind == 6:
                peer_id, pin = plain[5:21], plain[21:25]
                peer = self.registered.get(peer_id)
                if not peer or peer["pin"] != pin:
                    self.send(bytes([12]) + b"\0" * 4 + peer_id + pin, address, state["key"])
                    continue
                times = 2 if self.mode_for(address) == "duplicate" else 1
                for _ in range(times):
                    # Each side gets the other's address twice (both candidates) and the
                    # other's session key, which is what the other decrypts with.
                    self.send(bytes([7]) + b"\0" * 4 + peer["key"] + addr_bytes(peer["address"]) * 2, address,
                              state["key"])
                    time.sleep(self.peer_list_delay)
                    self.send(bytes([7]) + b"\0" * 4 + state["key"] + addr_bytes(address) * 2, peer["address"],
                              peer["key"])


class RelayPeer:
    """The server behind the relay. mode "answer" only answers the client's punch (the
    client sends the final and opens the ENet channel); mode "punch" punches too (both
    answer each other and this side opens the channel)."""

    def __init__(self, service, bridge, tcp_port, host="127.0.0.3", mode="answer", relay_id=None, pin=None,
                 name="FakeRelayHub", answer_delay=0.0, tls=None):
        """tls: (certificate file, key file) to be the TLS server over the relay."""
        self.bridge = bridge
        self.tcp_port = tcp_port
        self.mode = mode
        self.answer_delay = answer_delay
        self.tls = tls
        self.relay_id = relay_id or os.urandom(16)
        self.pin = pin or b"\x00\x11\x22\x33"
        self.name = name
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.5)
        if isinstance(service, FakeRendezvous):
            service.spare.add(self.sock.getsockname())
            service = (service.sock.getsockname()[0], service.port)
        self.service = service
        self.key = None
        self.session = None
        self.process = None
        self.role = None
        self.events = []
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    @property
    def address_text(self):
        return f"{b58encode(self.relay_id)}-{b58encode(self.pin)}"

    def __enter__(self):
        self.register()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(timeout=5)
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.sock.close()

    def register(self):
        pair = KeyPair()
        self.sock.sendto(pad(bytes([1]) + b"\0" * 4 + pair.wire_public), self.service)
        data, _ = self.sock.recvfrom(2048)
        assert data[0] == 2, data[0]
        self.session = data[1:5]
        self.key = pair.shared(data[5:37])
        own = self.sock.getsockname()
        identify = bytes([3]) + self.session + self.relay_id + self.pin + b"\0" * 4 + b"\x01" + addr_bytes(own)
        self.sock.sendto(crypt(self.key, pad(identify), True), self.service)
        data, _ = self.sock.recvfrom(2048)
        assert crypt(self.key, data[:SIZE], False)[0] == 4

    def punch_datagram(self):
        return bytes([8]) + self.session + self.relay_id + self.key + self.name.encode()[:36]

    def run(self):
        client = None
        client_key = None
        answered = sent_answer = got_final = False
        decided_at = None
        # Punches that came before the service's candidate list named their sender: the
        # client punches as soon as its own list arrives, which may be before ours.
        early = []
        while not self.stopping:
            if answered and sent_answer:
                # A final may still be on its way: it decides who opens the channel.
                decided_at = decided_at or time.time()
                if got_final or time.time() - decided_at > 0.3:
                    break
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < SIZE:
                continue
            plain = crypt(self.key, data[:SIZE], False)
            self.events.append((plain[0], sender))
            todo = [(plain, sender)]
            if plain[0] == 7 and sender == self.service:
                port, = struct.unpack("!H", plain[43:45])
                named = (socket.inet_ntoa(plain[45:49]), port)
                if named != client:  # a new attempt of the client
                    answered = sent_answer = got_final = False
                    decided_at = None
                client = named
                client_key = plain[5:37]
                if self.mode == "punch":
                    self.sock.sendto(crypt(client_key, pad(self.punch_datagram()), True), client)
                todo, early = early, []
            elif plain[0] == 8 and sender != client:
                if len(early) < 8:
                    early.append((plain, sender))
                continue
            for plain, sender in todo:
                if plain[0] == 8 and sender == client and not sent_answer:
                    # Like the client, only the first punch is answered.
                    client_key = plain[21:53]
                    time.sleep(self.answer_delay)
                    answer = bytes([9]) + self.session + self.relay_id + plain[53:90] + self.key
                    self.sock.sendto(crypt(client_key, pad(answer), True), client)
                    sent_answer = True
                elif plain[0] == 9 and client and sender == client:
                    answered = True
                elif plain[0] == 11 and client and sender == client:
                    answered = got_final = True
        if self.stopping:
            return
        self.role = "wait" if got_final else "connect"
        self.process = subprocess.Popen([self.bridge, "--fd", str(self.sock.fileno()), "--peer",
                                         f"{client[0]}:{client[1]}", "--mode", self.role, "--tcp",
                                         f"127.0.0.1:{self.tcp_port}"]
                                        + (["--cert", self.tls[0], "--key", self.tls[1]] if self.tls else []),
                                        pass_fds=[self.sock.fileno()])
