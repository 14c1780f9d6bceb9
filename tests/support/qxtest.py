"""Helpers for black-box tests of the real qxui, run inside support/sandbox.sh.

Each test module runs as root in its own private namespaces, so it may start daemons,
use /tmp/qxclient*, /var/run/qxui.pid and /dev/log (the sandbox's listener writes to
SYSLOG) freely.
"""
import os
import signal
import subprocess
import time

QXUI = os.environ.get("QXUI", "qxui")
SUPPORT = os.environ.get("QX_TEST_SUPPORT", os.path.dirname(os.path.abspath(__file__)))
SYSLOG = "/tmp/syslog.log"
PIDFILE = "/var/run/qxui.pid"


def run(*args, timeout=30, env=None, user=None):
    """Runs qxui with the arguments; returns the CompletedProcess (text output)."""
    cmd = [QXUI, *args]
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)


def control(command, **kw):
    """qxui -t COMMAND; returns (stdout without the final line end, exit code)."""
    r = run("-t", command, **kw)
    return r.stdout.rstrip("\n"), r.returncode


def wait_for(pred, timeout=10.0, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    return pred()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return None


def daemon_pid():
    text = read(PIDFILE)
    return int(text) if text and text.strip().isdigit() else None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of ours counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:  # gone between the two looks (ENOENT or ESRCH)
        return False


def start_daemon(*args, log="/tmp/qxui.log", config="/tmp/qxui.ini"):
    """Starts qxui -n with a log file and config file; waits until it answers."""
    extra = []
    if log:
        extra += ["-l", log]
    if config:
        extra += ["-c", config]
    r = run("-n", *extra, *args)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    ok = wait_for(lambda: control("IS SERVICE")[0] == "TRUE", timeout=10)
    assert ok, "daemon did not answer IS SERVICE"
    return daemon_pid()


def stop_daemon(timeout=10.0):
    pid = daemon_pid()
    if pid is None:
        return
    control("EXIT")
    if not wait_for(lambda: not alive(pid), timeout=timeout):
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not alive(pid), timeout=5)
    try:
        os.unlink(PIDFILE)
    except FileNotFoundError:
        pass


SOCKET = "/tmp/qxclient_ipc/socket"
REQUEST_PIPE = "/tmp/qxclient"
RESPONSE_PIPE = "/tmp/qxclient_response"


def socket_request(data, timeout=15.0):
    """Sends raw bytes to the command socket and returns every byte of the reply."""
    import socket as _socket
    s = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(SOCKET)
        s.sendall(data)
        s.shutdown(_socket.SHUT_WR)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)
    finally:
        s.close()


def pipe_request(data, timeout=15.0):
    """Writes raw bytes into the request pipe (one opening) and reads the whole reply from
    the response pipe."""
    import threading
    def write():
        with open(REQUEST_PIPE, "wb") as f:
            f.write(data)
    t = threading.Thread(target=write, daemon=True)
    t.start()
    t.join(timeout)
    result = {}
    def read():
        with open(RESPONSE_PIPE, "rb") as f:
            result["data"] = f.read()
    r = threading.Thread(target=read, daemon=True)
    r.start()
    r.join(timeout)
    return result.get("data")


def syslog_records():
    """The records the sandbox's /dev/log listener received, as (priority, text) pairs."""
    import re
    text = read(SYSLOG) or ""
    return [(int(m.group(1)), m.group(2))
            for m in re.finditer(r"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^<]*)", text)]


def qxui_pids():
    """Process ids of every running qxui (zombies excluded)."""
    name = os.path.basename(QXUI)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm == name[:15] and alive(int(entry)):
            pids.append(int(entry))
    return pids


def copy_for_other_users():
    """A copy of qxui that any user can run (the build tree may not be reachable)."""
    import shutil
    dest = "/tmp/qxui-bin/qxui"
    if not os.path.exists(dest):
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        os.chmod(os.path.dirname(dest), 0o755)
        shutil.copy2(QXUI, dest)
        os.chmod(dest, 0o755)
    return dest


def run_as(uid, *args, timeout=30):
    """Runs the given qxui copy's arguments as another user; returns the CompletedProcess."""
    cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", copy_for_other_users(), *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd="/")


def kill_all_qxui():
    """Ends every qxui left over by a test (SIGKILL) and forgets the pid file."""
    for pid in qxui_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_for(lambda: not qxui_pids(), timeout=5)
    for path in (PIDFILE,):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
