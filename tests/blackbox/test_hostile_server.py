"""A hostile server against the real daemon: unsolicited binds, servers that never read,
floods of every kind and huge texts. The daemon stays responsive (EXIT and SIGTERM within
2 s), attaches nothing it did not ask for, and its memory stays bounded (peak RSS printed;
the bounds leave room for sanitizer builds). Also local users against the command socket,
and settings on a read-only file system."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import hostile_server as hs  # noqa: E402
import qxtest as qx  # noqa: E402
import serverlink_helpers as sl  # noqa: E402

MSG_UNBIND = 35
ATTACH = "/sys/devices/platform/vhci_hcd.0/attach"
SANITIZED = "asan" in os.environ.get("QXUI", "") or "tsan" in os.environ.get("QXUI", "")
# Peak resident memory a flood may add: the transmit queue's bound (96 MiB) and the main
# thread's event backlog, with room for allocator and sanitizer overhead.
GROWTH_LIMIT_MB = 900 if SANITIZED else 400


def memory_mb(pid):
    """(current, peak) resident memory of the process in MiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values["VmRSS"], values["VmHWM"]


class HostileServer(unittest.TestCase):
    def tearDown(self):
        sl.stop()

    def start(self, fake, **kw):
        kw.setdefault("ping_interval", 1)
        pid = sl.start(f"127.0.0.1:{fake.port}", **kw)
        self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == fs.MSG_LOGIN], timeout=15))
        return pid

    def test_unsolicited_bind_is_released_and_never_attached(self):
        with fs.FakeServer(mode="hostile:unsolicited-bind") as fake:
            self.start(fake)
            # Both devices listed (the server line alone may come before its records).
            self.assertTrue(qx.wait_for(lambda: "Gadget" in qx.control("LIST")[0], timeout=15))
            out, _ = qx.control("USE,fakehost.1")
            self.assertTrue(out.startswith("FAILED"), (out, sl.log_text()[-2000:]))
            self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == MSG_UNBIND
                                                     and e["address"] == hs.UNSOLICITED_ADDRESS]),
                            (fake.transcript[-10:], sl.log_text()[-2000:]))
            self.assertTrue(sl.wait_log("which this client did not ask for"), sl.log_text()[-2000:])
            self.assertEqual(qx.read(ATTACH), "")
            self.assertNotIn(".%d " % hs.UNSOLICITED_ADDRESS, qx.control("LIST")[0])

    def test_a_server_that_never_reads_is_dropped_with_bounded_memory(self):
        with fs.FakeServer(mode="hostile:time-requests-no-read") as fake:
            pid = self.start(fake, ping_timeout=120)
            before = memory_mb(pid)[0]
            # Dropped by the transmit queue's bound, or (slower builds) by the bound on what
            # waits to be processed, whichever is reached first.
            self.assertTrue(qx.wait_for(lambda: "closing the connection" in sl.log_text(), timeout=60),
                            sl.log_text()[-2000:])
            rss, peak = memory_mb(pid)
            closed = [line for line in sl.log_text().splitlines() if "closing the connection" in line]
            print(f"\nnever-reading server: RSS {before:.0f} MiB before, peak {peak:.0f} MiB, now {rss:.0f} MiB; "
                  f"{closed[0]}", file=sys.stderr)
            self.assertLess(peak - before, GROWTH_LIMIT_MB)
            self.assertEqual(qx.control("IS SERVICE"), ("TRUE", 0))

    def test_floods_leave_the_daemon_responsive_and_bounded(self):
        kinds = ("ping-acks", "same-record", "new-records", "messages", "use-requests", "huge-texts")
        for kind in kinds:
            for how in ("EXIT", "SIGTERM"):
                with self.subTest(kind=kind, how=how), fs.FakeServer(mode="hostile:" + kind) as fake:
                    pid = self.start(fake, ping_timeout=120)
                    before = memory_mb(pid)[0]
                    time.sleep(2.0)
                    answered = time.time()
                    self.assertEqual(qx.control("IS SERVICE", timeout=10), ("TRUE", 0))
                    answer_time = time.time() - answered
                    rss, peak = memory_mb(pid)
                    took = sl.exit_time(pid, how)
                    print(f"\n{kind:12} {how:7}: RSS {before:.0f} MiB before, peak {peak:.0f} MiB, "
                          f"IS SERVICE {answer_time:.2f} s, exit {took:.2f} s", file=sys.stderr)
                    self.assertLess(answer_time, 2.0)
                    self.assertLess(took, 2.0)
                    self.assertFalse(qx.alive(pid))
                    self.assertLess(peak - before, GROWTH_LIMIT_MB)
                    sl.stop()

    def test_huge_texts_are_cut_before_they_are_logged(self):
        with fs.FakeServer(mode="hostile:huge-texts") as fake:
            pid = self.start(fake, ping_timeout=120)
            self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("event") == "flood-ended"], timeout=60))
            self.assertTrue(sl.wait_log("AAAA [...]", timeout=20))
            self.assertTrue(all(len(line) < 5000 for line in sl.log_text().splitlines()))
            print(f"\nhuge texts: peak RSS {memory_mb(pid)[1]:.0f} MiB", file=sys.stderr)

    def test_repeated_use_requests_run_the_hook_once(self):
        marks = "/tmp/hook-runs"
        with open(marks, "w"):
            pass
        extra = "[Events]\nonClientBeforeBind.1209.0001=echo run >> %s\n" % marks
        with fs.FakeServer(mode="hostile:use-requests") as fake:
            self.start(fake, ping_timeout=120, extra=extra)
            self.assertTrue(fake.wait_for(lambda t: [e for e in t if e.get("type") == hs.MSG_BIND], timeout=15),
                            sl.log_text()[-3000:])
            time.sleep(2.0)
            self.assertEqual(qx.read(marks), "run\n")
            self.assertEqual(len(fake.messages(hs.MSG_BIND)), 1)


class LocalUsers(unittest.TestCase):
    def tearDown(self):
        qx.stop_daemon()

    def test_idle_connections_of_one_user_cannot_lock_root_out(self):
        qx.start_daemon()
        os.chmod("/tmp", 0o1777)
        holder = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
             "import socket, sys, time\n"
             "held = []\n"
             "for i in range(64):\n"
             "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
             "    s.connect(%r)\n"
             "    held.append(s)\n"
             "print('connected', flush=True)\n"
             "time.sleep(30)\n" % qx.SOCKET],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "connected")
            time.sleep(0.3)
            t0 = time.time()
            self.assertEqual(qx.control("IS SERVICE"), ("TRUE", 0))
            self.assertLess(time.time() - t0, 1.0)
            # Another ordinary user is not locked out either.
            r = qx.run_as(65533, "-t", "IS SERVICE")
            self.assertEqual(r.stdout.strip(), "TRUE")
        finally:
            holder.kill()
            holder.wait()


class Settings(unittest.TestCase):
    def tearDown(self):
        qx.stop_daemon()
        subprocess.run(["umount", "/tmp/ro"], capture_output=True)

    def test_a_setting_that_cannot_be_written_is_reported(self):
        os.makedirs("/tmp/ro", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp/ro"], check=True)
        with open("/tmp/ro/qxui.ini", "w") as f:
            f.write("[General]\nClientId=tester\n")
        with open("/tmp/ro/qxui.ini" + "Xy12Ab", "w") as f:
            f.write("left over")
        qx.start_daemon(config="/tmp/ro/qxui.ini")
        self.assertFalse(os.path.exists("/tmp/ro/qxui.iniXy12Ab"))  # cleaned at start
        self.assertEqual(qx.control("CONFIG_WRITE_STRING,/General/X,1"), ("OK", 0))
        subprocess.run(["mount", "-o", "remount,ro", "/tmp/ro"], check=True)
        out, _ = qx.control("CONFIG_WRITE_STRING,/General/X,2")
        self.assertTrue(out.startswith("ERROR: "), out)
        self.assertTrue(qx.wait_for(lambda: "Configuration file /tmp/ro/qxui.ini could not be written"
                                    in (qx.read("/tmp/qxui.log") or "")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
