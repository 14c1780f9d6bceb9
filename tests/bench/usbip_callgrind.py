#!/usr/bin/env python3
"""Instructions (Ir) and locked operations per URB of the daemon path's own threads, counted
by callgrind on qx-usbip-bench: every row runs twice, with QX_BENCH_ITERATIONS n1 and n2, and
the difference of the two counts divided by n2 - n1 leaves set-up and end out. Counted are
the threads a URB crosses (the device's receive thread, the connection's receiving thread and
both transmit threads), found by their routines in each thread's profile; the benchmark's
kernel end and server are not. "less wrappers" also leaves out the benchmark's own system-call
counting wrappers (they run on the path's threads). batches/URB: runs of requests handed to
the connection per URB (calls of ConnectionManager::queueMsgs*), which sets much of a depth-8
row's cost and varies from run to run with the threads' interleaving under valgrind.

valgrind runs one thread at a time, and a thread waiting in io_uring_enter keeps all others
from running (valgrind 3.19 does not treat that call as blocking): rows run with
QX_IO_URING=0 unless --ring is given (which then hangs on such a valgrind).

    tests/bench/usbip_callgrind.py [--n1 1000] [--n2 3000] [--jobs 6] [--ring] [--threads]
                                   BENCH [ROW ...]
ROW: a benchmark name without its iterations, say BM_Daemon/size:64/depth:1 (default: the
daemon rows 64 B depth 1 and 8 and 16 KiB depth 8, in and out).
"""
import argparse
import concurrent.futures
import glob
import os
import re
import subprocess
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--n1", type=int, default=1000)
parser.add_argument("--n2", type=int, default=3000)
parser.add_argument("--jobs", type=int, default=6)
parser.add_argument("--ring", action="store_true")
parser.add_argument("--threads", action="store_true", help="print every thread's figures")
parser.add_argument("bench")
parser.add_argument("rows", nargs="*")
args = parser.parse_args()

ROWS = args.rows or [f"BM_Daemon{d}/size:{s}/depth:{q}" for d in ("", "Out") for s, q in ((64, 1), (64, 8), (16384, 8))]
# A thread's role by the routine its profile holds.
ROLES = (("drv-rx", "usbipRxThreadRoutine"), ("conn-rx", "Connection::rxThreadRoutine"),
         ("conn-tx", "Connection::txThreadRoutine"), ("drv-tx", "driverTxThreadRoutine"))
WRAPPERS = re.compile(r"UsbipBench\.cpp:|atomic_base\.h:(recv|send|sendmsg|recvmsg|recvfrom|sendto|read|write|readv|"
                      r"writev|poll|epoll_wait|malloc|calloc|realloc)\b")
work = tempfile.mkdtemp(prefix="qx-callgrind-")


def run(row, n):
    tag = re.sub(r"[/:]", "_", row)
    env = dict(os.environ, QX_BENCH_ITERATIONS=str(n), QX_IO_URING="1" if args.ring else "0")
    out = os.path.join(work, f"{tag}.{n}")
    # --fair-sched: threads take turns in order, which makes the counts repeatable.
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes", "--collect-bus=yes", "--fair-sched=yes",
                    f"--callgrind-out-file={out}.%p", args.bench, f"--benchmark_filter=^{row}/"],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return out


def wrappers(path):
    listing = subprocess.run(["callgrind_annotate", "--threshold=100", "--show-percs=no", "--auto=no", path],
                             capture_output=True, text=True).stdout
    ir = ge = 0
    for line in listing.splitlines():
        m = re.match(r"\s*([\d,]+)\s+([\d,]+|\.)\s+(.*)", line)
        if m and WRAPPERS.search(m.group(3)):
            ir += int(m.group(1).replace(",", ""))
            ge += 0 if m.group(2) == "." else int(m.group(2).replace(",", ""))
    return ir, ge


def batches(text):
    names, calls, counting = {}, 0, False
    for line in text.splitlines():
        m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                names[m.group(2)] = m.group(3)
            if m.group(1) == "cfn":
                counting = "ConnectionManager::queueMsgs" in names.get(m.group(2), "")
        elif counting and line.startswith("calls="):
            calls += int(line[6:].split()[0])
            counting = False
    return calls


def totals(prefix):
    """role -> [Ir, Ge, wrapper Ir, wrapper Ge, batches] over the path's threads."""
    result = {}
    for path in glob.glob(prefix + ".*-*"):
        text = open(path, errors="replace").read()
        role = next((r for r, routine in ROLES if routine in text), None)
        if not role:
            continue
        m = re.search(r"^(?:summary|totals):\s+(\d+)\s+(\d+)", text, re.M)
        sums = result.setdefault(role, [0] * 5)
        for i, v in enumerate((int(m.group(1)), int(m.group(2))) + wrappers(path) + (batches(text),)):
            sums[i] += v
    return result


with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
    prefixes = {(row, n): pool.submit(run, row, n) for row in ROWS for n in (args.n1, args.n2)}
    prefixes = {k: f.result() for k, f in prefixes.items()}
span = args.n2 - args.n1
print(f"{'row':34s} {'Ir/URB':>7s} {'locked':>7s} {'less wrappers: Ir':>18s} {'locked':>7s} {'batches/URB':>12s}")
for row in ROWS:
    a, b = totals(prefixes[(row, args.n1)]), totals(prefixes[(row, args.n2)])
    per = {r: [(b.get(r, [0] * 5)[i] - a.get(r, [0] * 5)[i]) / span for i in range(5)] for r in set(a) | set(b)}
    path = [sum(v[i] for v in per.values()) for i in range(5)]
    print(f"{row:34s} {path[0]:7.0f} {path[1]:7.2f} {path[0] - path[2]:18.0f} {path[1] - path[3]:7.2f} {path[4]:12.3f}")
    if args.threads:
        for role in sorted(per):
            v = per[role]
            print(f"  {role:32s} {v[0]:7.0f} {v[1]:7.2f} {v[0] - v[2]:18.0f} {v[1] - v[3]:7.2f}")
print(f"(callgrind files in {work})")
