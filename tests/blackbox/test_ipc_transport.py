"""The two channels of the command interface, byte for byte: the local socket (one request
per connection, ended by 0x04) and the pipe pair (one line per opening); limits and clients
that misbehave."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest  # noqa: E402

CONFIG = "/tmp/qxui.ini"


class Transport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pid = qxtest.start_daemon(log="/tmp/qxui.log", config=CONFIG)

    @classmethod
    def tearDownClass(cls):
        qxtest.stop_daemon()

    def assertAlive(self):
        self.assertEqual(qxtest.control("IS SERVICE"), ("TRUE", 0))

    def test_socket_framing(self):
        cases = [
            (b"VERSION\x04", b"6.0.2"),
            (b"VERSION\x04EXIT", b"6.0.2"),          # bytes after the end byte are ignored
            (b"VERSION\x00junk\x04", b"6.0.2"),      # the text ends at the first NUL
            (b"\x04", b'ERROR: Unknown IPC request ""'),
            (b"version \n\x04", b"6.0.2"),
            (b"EXIT", b""),                          # no end byte: nothing executed
            (b"", b""),
        ]
        for data, reply in cases:
            with self.subTest(data=data):
                self.assertEqual(qxtest.socket_request(data), reply)
        self.assertAlive()

    def test_pipe_pair(self):
        self.assertEqual(qxtest.pipe_request(b"VERSION\n"), b"6.0.2")
        # The line end stays in the request text.
        self.assertEqual(qxtest.pipe_request(b"NOPE\n"), b'ERROR: Unknown IPC request "NOPE\n"')
        # A writer that closes without a line end still sends its request.
        self.assertEqual(qxtest.pipe_request(b"IS SERVICE"), b"TRUE")
        # Only the first line of an opening counts.
        self.assertEqual(qxtest.pipe_request(b"VERSION\nEXIT\n"), b"6.0.2")
        self.assertAlive()
        for path in (qxtest.REQUEST_PIPE, qxtest.RESPONSE_PIPE):
            st = os.lstat(path)
            self.assertEqual(oct(st.st_mode & 0o7777), oct(0o600), path)
            self.assertEqual(st.st_uid, 0)

    def test_pipe_refuses_privileged_commands(self):
        for command in (b"CONFIG_WRITE_STRING,/General/ViaPipe,x\n", b"EXIT\n", b"DELETE_CONFIG_ON_EXIT\n",
                        b'EVT,<StringPayload eventId="42"/>\n'):
            with self.subTest(command=command):
                self.assertEqual(qxtest.pipe_request(command), b"ERROR: Permission denied")
        self.assertEqual(qxtest.control("CONFIG_READ_STRING,/General/ViaPipe,none"), ("none", 0))
        self.assertAlive()

    def test_over_long_requests_are_refused_not_cut(self):
        key = "/General/Long"
        line = ("CONFIG_WRITE_STRING,%s," % key).encode() + b"x" * 2000 + b"\n"
        self.assertEqual(qxtest.pipe_request(line), b"ERROR: Request too long")
        # Written in pieces, the rest of an over-long line never becomes a request of its own.
        fd = os.open(qxtest.REQUEST_PIPE, os.O_WRONLY)
        os.write(fd, b"x" * 1500)
        time.sleep(0.3)
        os.write(fd, b"CONFIG_READ_STRING,/General/Long,rest-ran\n")
        os.close(fd)
        with open(qxtest.RESPONSE_PIPE, "rb") as f:
            self.assertEqual(f.read(), b"ERROR: Request too long")
        self.assertEqual(qxtest.pipe_request(b"VERSION\n"), b"6.0.2")
        big = ("CONFIG_WRITE_STRING,%s," % key).encode() + b"y" * (70 * 1024) + b"\x04"
        self.assertEqual(qxtest.socket_request(big), b"ERROR: Request too long")
        self.assertEqual(qxtest.control("CONFIG_READ_STRING,%s,unset" % key), ("unset", 0))
        # Just under the limit is taken whole.
        value = "z" * (60 * 1024)
        req = ("CONFIG_WRITE_STRING,%s,%s" % (key, value)).encode() + b"\x04"
        self.assertEqual(qxtest.socket_request(req), b"OK")
        self.assertEqual(qxtest.control("CONFIG_READ_STRING,%s" % key), (value, 0))
        # A stream that never ends is answered early and its bytes are thrown away, not kept.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(qxtest.SOCKET)
        s.settimeout(10)
        try:
            for _ in range(160):
                s.sendall(b"a" * 65536)
        except OSError:
            pass
        data = b""
        try:
            data = s.recv(100)
        except OSError:
            pass
        s.close()
        self.assertIn(data, (b"", b"ERROR: Request too long"))
        with open("/proc/%d/status" % self.pid) as f:
            rss_kb = int([l for l in f if l.startswith("VmRSS:")][0].split()[1])
        self.assertLess(rss_kb, 100 * 1024)
        self.assertAlive()

    def test_stalled_clients_stall_nobody(self):
        held = []
        # Connected but never ends its request.
        s1 = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s1.connect(qxtest.SOCKET)
        s1.send(b"LIST")
        held.append(s1)
        # Sends a request with a large reply and never reads.
        qxtest.control("CONFIG_WRITE_STRING,/General/Huge," + "h" * 60000)
        for _ in range(5):
            s2 = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s2.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s2.connect(qxtest.SOCKET)
            s2.send(b"CONFIG_READ_STRING,/General/Huge\x04")
            held.append(s2)
        # A pipe writer that never opens the response pipe.
        fd = os.open(qxtest.REQUEST_PIPE, os.O_WRONLY)
        os.write(fd, b"VERSION\n")
        os.close(fd)
        try:
            start = time.time()
            procs = [subprocess.Popen([qxtest.QXUI, "-t", "VERSION"], stdout=subprocess.PIPE, text=True)
                     for _ in range(20)]
            for p in procs:
                self.assertEqual(p.communicate(timeout=20)[0], "6.0.2\n")
            self.assertLess(time.time() - start, 5)
        finally:
            for s in held:
                s.close()
        # The pipe is served again once its stuck reply has given up.
        self.assertTrue(qxtest.wait_for(lambda: qxtest.pipe_request(b"VERSION\n", timeout=5) == b"6.0.2",
                                        timeout=30))

    def test_fifty_concurrent_clients(self):
        socks = []
        for _ in range(50):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(20)
            s.connect(qxtest.SOCKET)
            socks.append(s)
        for i, s in enumerate(socks):
            s.sendall(("CONFIG_READ_STRING,/General/Nothing,%d\x04" % i).encode())
        replies = []
        for s in socks:
            chunks = []
            while True:
                b = s.recv(4096)
                if not b:
                    break
                chunks.append(b)
            replies.append(b"".join(chunks).decode())
            s.close()
        self.assertEqual(replies, [str(i) for i in range(50)])
        self.assertAlive()


if __name__ == "__main__":
    unittest.main()
