#!/usr/bin/python3
"""A plain USB/IP peer on the host's loopback serving the emulated CDC-ACM echo device
(tests/support/cdc_acm_device.py) to a guest kernel's vhci_hcd, without the client in
between. The "usbip" scenario uses it to show that the emulated device itself is what
the kernel expects, so a failure of the client's scenarios points at the client.

    usbip_peer.py --ready-file FILE [--port N]     (writes the port once listening)
"""
import argparse
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cdc_acm_device  # noqa: E402

BASIC = struct.Struct(">IIIII")
SUBMIT = struct.Struct(">IiiiI8s")
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
ECONNRESET = 104


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


class Connection:
    def __init__(self, sock, log):
        self.sock = sock
        self.log = log
        self.device = cdc_acm_device.CdcAcmEcho()
        self.send_lock = threading.Lock()

    def reply(self, seqnum, devid, direction, ep, status, data=b"", actual=None):
        if actual is None:
            actual = len(data)
        header = BASIC.pack(RET_SUBMIT, seqnum, devid, direction, ep) + struct.pack(
            ">iiiii8x", status, actual, 0, 0, 0)
        with self.send_lock:
            self.sock.sendall(header + (data if direction == 1 else b""))

    def run(self):
        while True:
            head = recv_exact(self.sock, 48)
            if head is None:
                return
            command, seqnum, devid, direction, ep = BASIC.unpack_from(head)
            if command == CMD_SUBMIT:
                flags, length, _start, packets, _interval, setup = SUBMIT.unpack_from(head, 20)
                out = b""
                if direction == 0 and length > 0:
                    out = recv_exact(self.sock, length)
                    if out is None:
                        return
                if packets not in (0, -1, 0xFFFFFFFF) and packets > 0:
                    self.log(f"isochronous request on ep {ep}: not emulated")
                    recv_exact(self.sock, 16 * packets)
                    self.reply(seqnum, devid, direction, ep, -cdc_acm_device.EPIPE)
                    continue
                if ep == 0:
                    status, data = self.device.control(setup, out)
                    self.reply(seqnum, devid, direction, ep, status, data,
                               actual=len(data) if direction == 1 else (len(out) if status == 0 else 0))
                    continue
                address = ep | (0x80 if direction == 1 else 0)

                def complete(status, actual, data, seqnum=seqnum, devid=devid, direction=direction, ep=ep):
                    self.reply(seqnum, devid, direction, ep, status, data, actual)
                self.device.submit(seqnum, address, length, out, complete)
            elif command == CMD_UNLINK:
                victim = struct.unpack_from(">I", head, 20)[0]
                cancelled = self.device.cancel(victim)
                with self.send_lock:
                    self.sock.sendall(BASIC.pack(RET_UNLINK, seqnum, devid, direction, ep)
                                      + struct.pack(">i24x", -ECONNRESET if cancelled else 0))
            else:
                self.log(f"unknown USB/IP command {command}")
                return


def serve(listener, log):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(sock, log)

        def run(conn=conn):
            try:
                conn.run()
            except OSError as e:
                log(f"connection ended: {e}")
            finally:
                log(f"connection closed; {conn.device.bytes_echoed} bytes echoed")
                conn.sock.close()
        threading.Thread(target=run, daemon=True).start()


def start(port=0):
    """Listens on the loopback; returns (listener, thread)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    t = threading.Thread(target=serve, args=(listener, lambda m: print(f"usbip peer: {m}", flush=True)),
                         daemon=True)
    t.start()
    return listener, t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ready-file")
    args = ap.parse_args()
    listener, t = start(args.port)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write(str(listener.getsockname()[1]))
    t.join()


if __name__ == "__main__":
    main()
