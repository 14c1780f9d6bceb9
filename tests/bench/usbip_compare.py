#!/usr/bin/env python3
"""Interleaved runs of qx-usbip-bench: every round runs the relay, the driver and the daemon
path once for every row (bulk in rows, and the bulk out rows of the ...Out benchmarks),
each variant in a process of its own, in an order turned every round; prints the medians
and the ratios to the relay. Given several builds of the benchmark (say, before and after
a change), every round runs each of them in turn and one table is printed per build.
--filter keeps the benchmarks whose name matches a regular expression (say, "Out/" for
the out rows only). Calls per URB are also split by side: the request side (reads of the
kernel end, ring enters, TCP writes) and the reply side (TCP reads, kernel end writes).

    tests/bench/usbip_compare.py [--rounds N] [--min-time S] [--filter RE] BENCH [BENCH...]
"""
import argparse
import json
import os
import re
import statistics
import subprocess

parser = argparse.ArgumentParser()
parser.add_argument("--rounds", type=int, default=5)
parser.add_argument("--min-time", default="0.5")
parser.add_argument("--filter", default="")
parser.add_argument("benches", nargs="+")
args = parser.parse_args()

COUNTERS = ("syscalls_per_urb", "writes_per_urb", "tcp_writes_per_urb", "unix_writes_per_urb", "tcp_reads_per_urb",
            "unix_reads_per_urb", "ring_enters_per_urb")
VARIANTS = ("Relay", "Driver", "Daemon")
rows = {}  # (bench, variant, direction, size, depth) -> list of dicts
tests = {}
for bench in args.benches:
    listed = subprocess.run([bench, "--benchmark_list_tests"], capture_output=True, text=True, check=True).stdout
    tests[bench] = [t.split("/min_time")[0] for t in listed.split()
                    if t.startswith("BM_") and re.search(args.filter, t)]
for r in range(args.rounds):
    # Every row in a process of its own (a run must not leave the next one a changed
    # process: threads, heap, sockets), and the order turned every round so drift in the
    # machine's load falls on every variant alike.
    runs = [(bench, t) for bench in args.benches for t in tests[bench]]
    runs.sort(key=lambda x: (x[1].split("/", 1)[1], x[1], x[0]))
    shift = (r * 7) % len(runs)
    for bench, test in runs[shift:] + runs[:shift]:
        out = subprocess.run([bench, "--benchmark_format=json", f"--benchmark_min_time={args.min_time}",
                              f"--benchmark_filter=^{test}/"],
                             capture_output=True, text=True, check=True).stdout
        for b in json.loads(out)["benchmarks"]:
            name = b["name"].split("/")
            variant = name[0][3:]
            direction = "out" if variant.endswith("Out") else "in"
            variant = variant[:-3] if direction == "out" else variant
            size = int(name[1].split(":")[1])
            depth = int(name[2].split(":")[1])
            sample = {"rate": b.get("items_per_second", 0),
                      "errors": b.get("errors", 0) + b.get("unanswered", 0)}
            for c in COUNTERS:
                sample[c] = b.get(c, 0)
            rows.setdefault((bench, variant, direction, size, depth), []).append(sample)

print(f"medians of {args.rounds} interleaved runs (min_time {args.min_time} s); load average {os.getloadavg()}")
for bench in args.benches:
    keys = sorted({(di, s, d) for (b, _, di, s, d) in rows if b == bench})
    print(f"\n{bench}")
    print("| URBs | relay/s | driver/s | daemon/s | driver/relay | daemon/relay "
          "| syscalls/URB relay, driver, daemon | writes/URB relay, driver, daemon (TCP + kernel end) "
          "| request + reply side calls/URB relay, driver, daemon | errors |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for direction, size, depth in keys:
        med = {}
        errors = 0
        for v in VARIANTS:
            runs = rows.get((bench, v, direction, size, depth), [])
            med[v] = {k: statistics.median(x[k] for x in runs) if runs else 0 for k in ("rate",) + COUNTERS}
            errors += sum(x["errors"] for x in runs)
        label = f"{size // 1024} KiB" if size >= 1024 else f"{size} B"
        if direction == "out":
            label += " OUT"
        relay = med["Relay"]["rate"] or 1
        calls = ", ".join(f"{med[v]['syscalls_per_urb']:.2f}" for v in ("Relay", "Driver", "Daemon"))
        writes = ", ".join(f"{med[v]['writes_per_urb']:.2f} ({med[v]['tcp_writes_per_urb']:.2f} + "
                           f"{med[v]['unix_writes_per_urb']:.2f})" for v in ("Relay", "Driver", "Daemon"))
        # The request side reads the kernel end (plain or through its ring) and writes TCP;
        # the reply side reads TCP and writes the kernel end.
        sides = ", ".join(f"{m['unix_reads_per_urb'] + m['ring_enters_per_urb'] + m['tcp_writes_per_urb']:.2f} + "
                          f"{m['tcp_reads_per_urb'] + m['unix_writes_per_urb']:.2f}"
                          for m in (med["Relay"], med["Driver"], med["Daemon"]))
        print(f"| {label}, depth {depth} | {med['Relay']['rate']:.0f} | {med['Driver']['rate']:.0f} | "
              f"{med['Daemon']['rate']:.0f} | {med['Driver']['rate'] / relay:.2f} | "
              f"{med['Daemon']['rate'] / relay:.2f} | {calls} | {writes} | {sides} | {errors:.0f} |")
