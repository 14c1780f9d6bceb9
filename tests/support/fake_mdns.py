#!/usr/bin/python3
"""Multicast DNS answers built from the DNS wire format (RFC 1035 / 6762 / 6763) alone, and a
raw-UDP responder that sends chosen answers (well-formed or hostile) to whoever asks.

    fake_mdns.py --bind 10.77.0.2 --answers pointer-loop,overrun,good [--ready-file F]

Each answer kind is one message; see ANSWERS. Nothing here is shared with the client's code.
"""
import argparse
import socket
import struct
import time

PLAIN = "_qxusb._tcp.local."
TLS = "_ssl_qxusb._tcp.local."
T_A, T_PTR, T_TXT, T_AAAA, T_SRV = 1, 12, 16, 28, 33


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rr(owner, rtype, data, rdlength=None):
    """A resource record; rdlength may lie about the data's length."""
    owner_bytes = owner if isinstance(owner, bytes) else name(owner)
    length = len(data) if rdlength is None else rdlength
    return owner_bytes + struct.pack(">HHIH", rtype, 0x8001, 120, length) + data


def header(answers, authority=0, additional=0, questions=0, flags=0x8400):
    return struct.pack(">HHHHHH", 0, flags, questions, answers, authority, additional)


def server_records(instance, port=7575, txt=b"\x09MyHubName", ipv4="10.77.0.2", ipv6=None, service=PLAIN):
    full = f"{instance}.{service}"
    records = [rr(service, T_PTR, name(full)), rr(full, T_TXT, txt),
               rr(full, T_SRV, struct.pack(">HHH", 0, 0, port) + name("host.local."))]
    if ipv4:
        records.append(rr("host.local.", T_A, socket.inet_aton(ipv4)))
    if ipv6:
        records.append(rr("host.local.", T_AAAA, socket.inet_pton(socket.AF_INET6, ipv6)))
    return records


def message(records, authority=(), additional=()):
    return header(len(records), len(authority), len(additional)) + b"".join(records) + b"".join(authority) + \
        b"".join(additional)


def pointer_loop():
    # The PTR's data is a compression pointer to itself.
    msg = header(1)
    owner = name(PLAIN)
    fixed = owner + struct.pack(">HHIH", T_PTR, 1, 120, 2)
    at = len(msg) + len(fixed)
    return msg + fixed + struct.pack(">H", 0xC000 | at)


def overrun(ipv4="10.77.0.9", port=7581):
    # An answer whose data runs past the message: the records after it (a complete server
    # in the additional section) must not be read.
    good = server_records("Hidden", port=port, ipv4=ipv4)
    bad = rr(PLAIN, T_TXT, b"\x05short", rdlength=400)
    return header(1, 0, len(good)) + bad + b"".join(good)


def truncated_record():
    # The message ends inside the fixed part of a record.
    return header(1) + name(PLAIN) + b"\x00\x0c\x00"


def long_labels():
    # More than 64 labels in the PTR target.
    target = b"".join(b"\x01a" for _ in range(70)) + b"\0"
    return header(1) + rr(PLAIN, T_PTR, target)


def no_srv(port):
    # PTR, TXT and A but no SRV: no port, so no server.
    full = f"NoSrv.{PLAIN}"
    return message([rr(PLAIN, T_PTR, name(full)), rr(full, T_TXT, b"\x05NoSrv"),
                    rr("host.local.", T_A, socket.inet_aton("10.77.0.2"))])


# Answer kinds for the responder (one message each).
ANSWERS = {
    "good": lambda port: message(server_records("MyHub", port=port)),
    "tls-type": lambda port: message(server_records("MyHub", port=port, service=TLS)),
    "ssl-name": lambda port: message(server_records("SSLHub", port=port)),
    "long-txt": lambda port: message(server_records("LongHub", port=port, txt=bytes([50]) + b"N" * 50)),
    "txt-overrun": lambda port: message(server_records("TxtHub", port=port, txt=bytes([200]) + b"T" * 10)),
    "link-local-only": lambda port: message(server_records("V6Hub", port=port, ipv4=None, ipv6="fe80::2")),
    "no-srv": no_srv,
    "no-address": lambda port: message(server_records("NoAddr", port=port, ipv4=None)),
    "pointer-loop": lambda port: pointer_loop(),
    "overrun": lambda port: overrun(port=port),
    "truncated": lambda port: truncated_record(),
    "long-labels": lambda port: long_labels(),
    "header-only": lambda port: header(3)[:10],
}


def serve(bind, kinds, port, ready_file=None, duration=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", 5353))
    mreq = socket.inet_aton("224.0.0.251") + socket.inet_aton(bind)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    if ready_file:
        with open(ready_file, "w") as f:
            f.write("ready")
    end = time.time() + duration if duration else None
    while end is None or time.time() < end:
        sock.settimeout(0.5)
        try:
            query, sender = sock.recvfrom(9000)
        except socket.timeout:
            continue
        # Only queries (QR bit clear) asking one question are answered, straight to the asker.
        if len(query) < 12 or query[2] & 0x80 or struct.unpack(">H", query[4:6])[0] != 1:
            continue
        for kind in kinds:
            sock.sendto(ANSWERS[kind](port), sender)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", required=True, help="the interface address to join the group on")
    parser.add_argument("--answers", default="good")
    parser.add_argument("--port", type=int, default=7575, help="the port announced in SRV records")
    parser.add_argument("--ready-file", default=None)
    args = parser.parse_args()
    serve(args.bind, args.answers.split(","), args.port, args.ready_file)


if __name__ == "__main__":
    main()
