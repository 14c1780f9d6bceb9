"""The real daemon's CPU for one "GET CLIENT STATE" with thousands of devices, spread over
fake servers (a server lists at most 4096). Not a test: it prints the figures. Runs in
the black-box tests' sandbox:

    QXUI=.../qxui QX_TEST_SUPPORT=tests/support \\
        tests/support/sandbox.sh -- /usr/bin/python3 tests/bench/client_state_daemon.py [devices] [rounds] [file]

file: where the last reply is kept (inside the sandbox the real /tmp is /tmp/outer).

The daemon's CPU is read from /proc (user and system time of all its threads, in clock
ticks) around each request, less what it used idle over the same time; the requesting
qxui -t is a process of its own and is not counted."""
import os
import sys
import time

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import fake_server as fs  # noqa: E402
import qxtest  # noqa: E402

PER_SERVER = 2500
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def main():
    devices = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    servers = []
    left = devices
    index = 0
    while left > 0:
        n = min(left, PER_SERVER)
        ack = fs.login_ack(name="Hub %d" % index, serial="S-HUB%d" % index, hostname="HUB%d" % index,
                           server_id=bytes([index + 1] * 16))
        records = [fs.device_record(100 + k, product="Device %d" % k, serial="SN%08d" % k) for k in range(n)]
        servers.append(fs.FakeServer(login_ack_msg=ack, config=False, devices=records).start())
        left -= n
        index += 1
    pid = qxtest.start_daemon()
    try:
        for i in range(50):
            qxtest.control("CONFIG_WRITE_STRING,/AutoShare/OTHER.%d.%d.%d,1" % (i, i, i))
        qxtest.control("CONFIG_WRITE_STRING,/AutoShare/S-HUB0.1.4617.150,1")
        qxtest.control("CONFIG_WRITE_STRING,/AutoShare/S-HUB0.777,1")
        for s in servers:
            assert qxtest.control("MANUAL HUB ADD,127.0.0.1:%d" % s.port) == ("OK", 0)
        ok = qxtest.wait_for(lambda: qxtest.run("-t", "GET CLIENT STATE").stdout.count("<device ") == devices,
                             timeout=120, interval=0.5)
        assert ok, "the daemon did not list every device"
        time.sleep(1)
        start = cpu_seconds(pid)
        time.sleep(3)
        idle = (cpu_seconds(pid) - start) / 3
        used = []
        size = 0
        for _ in range(rounds):
            t0 = time.monotonic()
            c0 = cpu_seconds(pid)
            out = qxtest.run("-t", "GET CLIENT STATE").stdout
            c1 = cpu_seconds(pid)
            used.append(c1 - c0 - idle * (time.monotonic() - t0))
            size = len(out.encode())
        if len(sys.argv) > 3:
            with open(sys.argv[3], "w") as f:
                f.write(out)
        used.sort()
        load = os.getloadavg()[0]
        print("%d devices over %d servers: daemon CPU per GET CLIENT STATE median %.3f s (min %.3f, max %.3f; "
              "%d rounds, clock tick %.0f ms), idle %.3f s/s, %d bytes, load %.2f"
              % (devices, len(servers), used[len(used) // 2], used[0], used[-1], rounds, 1000 / TICK, idle, size,
                 load))
    finally:
        qxtest.stop_daemon()
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
