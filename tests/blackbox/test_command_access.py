"""Control mode against fake and real listeners, and who may do what over the command
interface's socket and pipe pair.

Runs inside support/sandbox.sh (root, private namespaces, fake vhci_hcd).
"""
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest as qx  # noqa: E402

SOCKET_DIR = "/tmp/qxclient_ipc"
SOCKET = SOCKET_DIR + "/socket"
REQUEST_PIPE = "/tmp/qxclient"
RESPONSE_PIPE = "/tmp/qxclient_response"
LOG = "/tmp/qxui.log"
INI = "/tmp/qxui.ini"


class FakeClient:
    """A stand-in for a running client on the command socket: records each request (up to
    and including the 0x04 end byte) and answers with a fixed reply, then closes."""

    def __init__(self, reply, uid=None):
        self.reply = reply
        self.requests = []
        os.makedirs(SOCKET_DIR, exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        if uid is not None:
            # Bind as the other user, so the listener's credentials are theirs.
            pid = os.fork()
            if pid == 0:
                try:
                    os.setgid(uid)
                    os.setuid(uid)
                    self.sock.bind(SOCKET)
                    self.sock.listen(4)
                    self._serve_forever()
                finally:
                    os._exit(0)
            self.child = pid
            qx.wait_for(lambda: os.path.exists(SOCKET), timeout=5)
            return
        self.child = None
        self.sock.bind(SOCKET)
        self.sock.listen(4)
        self.thread = threading.Thread(target=self._serve_forever, daemon=True)
        self.thread.start()

    def _serve_forever(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            while not data.endswith(b"\x04"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.requests.append(data)
            conn.sendall(self.reply.encode())
            conn.close()

    def close(self):
        if self.child:
            os.kill(self.child, 9)
            os.waitpid(self.child, 0)
        self.sock.close()
        for p in (SOCKET,):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass


def cleanup_tmp():
    qx.kill_all_qxui()
    for p in (SOCKET, REQUEST_PIPE, RESPONSE_PIPE, "/tmp/out.txt"):
        try:
            os.unlink(p)
        except (FileNotFoundError, IsADirectoryError):
            pass
    if os.path.islink(SOCKET_DIR):
        os.unlink(SOCKET_DIR)
    elif os.path.isdir(SOCKET_DIR):
        for name in os.listdir(SOCKET_DIR):
            os.unlink(os.path.join(SOCKET_DIR, name))
        os.rmdir(SOCKET_DIR)


class ControlModeExitCodes(unittest.TestCase):
    def tearDown(self):
        cleanup_tmp()

    def test_reply_decides_the_exit_code(self):
        cases = [("OK", 0), ("FAILED: Already in use", 1), ("ERROR: Invalid address", 2),
                 ("OK but FAILED later", 0), ("TRUE", 0), ("", 0), ("ERRORS", 2), ("failed", 0)]
        for reply, code in cases:
            with self.subTest(reply=reply):
                fake = FakeClient(reply)
                try:
                    r = qx.run("-t", "USE,123")
                    self.assertEqual(r.returncode, code)
                    self.assertEqual(r.stdout, reply + "\n")
                    self.assertEqual(fake.requests, [b"USE,123\x04"])
                finally:
                    fake.close()

    def test_reply_is_utf8_both_ways(self):
        fake = FakeClient("Ger\u00e4t OK")
        try:
            r = qx.run("-t", "RENAME,1,K\u00fcche")
            self.assertEqual(r.stdout, "Ger\u00e4t OK\n")
            self.assertEqual(fake.requests, ["RENAME,1,K\u00fcche".encode() + b"\x04"])
        finally:
            fake.close()

    def test_redirect_and_daemon_flag_choose_where_the_reply_goes(self):
        fake = FakeClient("FAILED: nope")
        try:
            r = qx.run("-t", "HELP", "-r", "/tmp/out.txt")
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertEqual(qx.read("/tmp/out.txt"), "FAILED: nope\n")
            with open("/tmp/out.txt", "w") as f:
                f.write("old content that is longer than the reply\n")
            qx.run("-t", "HELP", "-r", "/tmp/out.txt")
            self.assertEqual(qx.read("/tmp/out.txt"), "FAILED: nope\n")  # replaced, not appended

            r = qx.run("-t", "HELP", "-r", "/nonexistent/out.txt")  # logged instead
            self.assertEqual(r.stdout, "")
            self.assertIn("FAILED: nope", r.stderr)

            r = qx.run("-t", "HELP", "-n")  # control mode never forks; -n sends it to stderr
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "FAILED: nope\n"))
            self.assertIsNone(qx.daemon_pid())
        finally:
            fake.close()

    def test_sigterm_ends_a_waiting_control_command(self):
        os.makedirs(SOCKET_DIR, exist_ok=True)
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mute.bind(SOCKET)
        mute.listen(4)  # accepts the connection (backlog) but never answers
        try:
            p = subprocess.Popen([qx.QXUI, "-t", "IS SERVICE"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.5)
            self.assertIsNone(p.poll())
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=3), -signal.SIGTERM)
        finally:
            mute.close()

    def test_listener_of_another_user_is_not_trusted(self):
        os.makedirs(SOCKET_DIR, exist_ok=True)
        os.chmod(SOCKET_DIR, 0o1777)
        fake = FakeClient("TRUE", uid=65534)
        try:
            r = qx.run("-t", "IS SERVICE")
            self.assertEqual(r.returncode, 2)
            self.assertNotIn("TRUE", r.stdout)
            self.assertIn("not run by root or this user", r.stdout)
            # Nor does it stop a daemon from starting (which then cannot use the planted directory).
            r = qx.run("-n", "-l", LOG, "-c", INI)
            self.assertEqual(r.returncode, 1)  # its start fails, and the starting shell is told
            self.assertIn("Quorvex Client cannot be started", r.stderr)
            self.assertTrue(qx.wait_for(lambda: "IPC Server" in (qx.read(LOG) or "")), qx.read(LOG))
            self.assertNotIn("already running", qx.read(LOG))
        finally:
            fake.close()


class Access(unittest.TestCase):
    def setUp(self):
        cleanup_tmp()
        for p in (LOG, INI):
            if os.path.exists(p):
                os.unlink(p)

    def tearDown(self):
        qx.stop_daemon()
        cleanup_tmp()

    def start(self):
        pid = qx.start_daemon("-e", log=LOG, config=INI)
        self.assertTrue(pid)
        return pid

    def test_files_at_fixed_paths(self):
        self.start()
        st = os.lstat(SOCKET_DIR)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        # Nobody else may add or replace anything in our directory.
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o1755)
        self.assertEqual(stat.S_IMODE(os.lstat(SOCKET).st_mode), 0o666)
        # The pipes cannot tell who wrote: our own user only.
        for pipe in (REQUEST_PIPE, RESPONSE_PIPE):
            st = os.lstat(pipe)
            self.assertTrue(stat.S_ISFIFO(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

    def test_other_users_may_ask_but_not_end_or_wipe(self):
        pid = self.start()
        r = qx.run_as(65534, "-t", "IS SERVICE")
        self.assertEqual((r.returncode, r.stdout), (0, "TRUE\n"))
        for cmd in ("EXIT", "DELETE_CONFIG_ON_EXIT"):
            r = qx.run_as(65534, "-t", cmd)
            self.assertEqual((r.returncode, r.stdout), (2, "ERROR: Permission denied\n"))
        # Nothing changed: an orderly exit by root keeps the configuration.
        time.sleep(0.3)
        self.assertTrue(qx.alive(pid))
        self.assertEqual(qx.control("EXIT"), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertTrue(os.path.exists(INI))

    def test_planted_socket_directory_is_not_used(self):
        for plant in ("other-owner", "symlink"):
            with self.subTest(plant=plant):
                cleanup_tmp()
                for name in os.listdir("/tmp"):
                    if name.startswith("qxclient_ipc.untrusted."):
                        path = os.path.join("/tmp", name)
                        os.unlink(path) if os.path.islink(path) else os.rmdir(path)
                os.makedirs("/tmp/elsewhere", exist_ok=True)
                if plant == "other-owner":
                    os.makedirs(SOCKET_DIR)
                    os.chown(SOCKET_DIR, 65534, 65534)
                else:
                    os.symlink("/tmp/elsewhere", SOCKET_DIR)
                open(LOG, "w").close()
                pid = self.start()
                # Moved aside untouched, and a directory of our own made in its place.
                self.assertIn("moved an untrusted /tmp/qxclient_ipc aside", qx.read(LOG))
                self.assertEqual(os.listdir("/tmp/elsewhere"), [])
                aside = [n for n in os.listdir("/tmp") if n.startswith("qxclient_ipc.untrusted.")]
                self.assertEqual(len(aside), 1)
                moved = os.path.join("/tmp", aside[0])
                if plant == "symlink":
                    self.assertTrue(os.path.islink(moved))
                else:
                    self.assertEqual(os.lstat(moved).st_uid, 65534)
                st = os.lstat(SOCKET_DIR)
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual(st.st_uid, 0)
                qx.stop_daemon()
                self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))

    def test_planted_pipe_link_is_not_followed(self):
        with open("/tmp/victim", "w") as f:
            f.write("keep me")
        os.chmod("/tmp/victim", 0o600)
        os.symlink("/tmp/victim", REQUEST_PIPE)
        try:
            self.start()
            # The link was removed, never followed, and our own pipe made in its place.
            self.assertEqual(qx.read("/tmp/victim"), "keep me")
            self.assertEqual(stat.S_IMODE(os.stat("/tmp/victim").st_mode), 0o600)
            self.assertTrue(stat.S_ISFIFO(os.lstat(REQUEST_PIPE).st_mode))
            self.assertEqual(self.pipe_request("IS SERVICE"), "TRUE")
        finally:
            os.unlink("/tmp/victim")

    def test_planted_directory_at_a_pipe_path_is_moved_aside(self):
        for path in (REQUEST_PIPE, RESPONSE_PIPE):
            os.makedirs(path)
            os.chown(path, 65534, 65534)
            with open(os.path.join(path, "planted"), "w") as f:
                f.write("x")
        self.start()

        def answered():
            try:
                return self.pipe_request("IS SERVICE") == "TRUE"
            except OSError:  # no reader on the request pipe yet
                return False
        self.assertTrue(qx.wait_for(answered, timeout=10))
        for path in (REQUEST_PIPE, RESPONSE_PIPE):
            self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode), path)
            name = os.path.basename(path)
            aside = [n for n in os.listdir("/tmp") if n.startswith(name + ".untrusted.")]
            self.assertEqual(len(aside), 1, aside)
            self.assertEqual(os.listdir(os.path.join("/tmp", aside[0])), ["planted"])
            self.assertIn("moved an untrusted %s aside" % path, qx.read(LOG))

    def test_live_socket_is_never_taken_over(self):
        pid = self.start()
        # A daemon start while one runs is refused before it touches anything.
        r = qx.run("-n", "-l", "/tmp/second.log", "-c", "/tmp/second.ini")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(qx.control("IS SERVICE"), ("TRUE", 0))
        self.assertEqual(qx.qxui_pids(), [pid])

    def pipe_request(self, text, timeout=5.0):
        """Writes one line into the request pipe; returns the reply read from the response
        pipe (it carries no terminator: it ends when the client closes its end)."""
        rfd = os.open(RESPONSE_PIPE, os.O_RDONLY | os.O_NONBLOCK)
        try:
            wfd = os.open(REQUEST_PIPE, os.O_WRONLY | os.O_NONBLOCK)
            os.write(wfd, (text + "\n").encode())
            os.close(wfd)
            data = b""
            opened = False
            deadline = time.time() + timeout
            while time.time() < deadline:
                ready, _, _ = select.select([rfd], [], [], 0.1)
                if not ready:
                    continue
                chunk = os.read(rfd, 4096)
                if chunk:
                    data += chunk
                    opened = True
                elif opened:
                    break
                else:
                    time.sleep(0.02)  # no writer yet
            return data.decode()
        finally:
            os.close(rfd)

    def test_pipe_pair_answers_and_refuses_privileged_commands(self):
        pid = self.start()
        self.assertEqual(self.pipe_request("IS SERVICE"), "TRUE")
        self.assertEqual(self.pipe_request("EXIT"), "ERROR: Permission denied")
        self.assertEqual(self.pipe_request("DELETE_CONFIG_ON_EXIT"), "ERROR: Permission denied")
        time.sleep(0.3)
        self.assertTrue(qx.alive(pid))
        self.assertEqual(qx.control("EXIT"), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertTrue(os.path.exists(INI))

    def test_finished_requests_leave_no_threads_behind(self):
        pid = self.start()

        def status(key):
            with open(f"/proc/{pid}/status") as f:
                return int(next(l for l in f if l.startswith(key + ":")).split()[1])

        def threads():
            return status("Threads")

        for _ in range(5):
            qx.control("IS SERVICE")
        before = threads()
        size_before = status("VmSize")
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(SOCKET)
            s.sendall(b"IS SERVICE\x04")
            self.assertEqual(s.recv(100), b"TRUE")
            s.close()
        self.assertTrue(qx.wait_for(lambda: threads() <= before + 2, timeout=5), (before, threads()))
        # An unjoined thread keeps its stack mapped: 200 of them would add well over a gigabyte.
        self.assertLess(status("VmSize") - size_before, 200 * 1024, "kB")

    def test_many_idle_connections_are_bounded(self):
        pid = self.start()
        idle = []
        try:
            for _ in range(300):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(SOCKET)
                idle.append(s)
            time.sleep(0.5)
            with open(f"/proc/{pid}/status") as f:
                count = int(next(l for l in f if l.startswith("Threads:")).split()[1])
            self.assertLess(count, 100)
            for s in idle[:250]:
                s.close()
            # With the idle ones gone, requests are served again.
            self.assertTrue(qx.wait_for(lambda: qx.control("IS SERVICE") == ("TRUE", 0), timeout=15))
        finally:
            for s in idle:
                s.close()

    def test_slow_or_silent_socket_clients_do_not_block_others(self):
        self.start()
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(SOCKET)
        silent.sendall(b"IS SERV")  # never finishes its request
        try:
            t0 = time.time()
            self.assertEqual(qx.control("IS SERVICE"), ("TRUE", 0))
            self.assertLess(time.time() - t0, 3)
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
