#!/usr/bin/env python3
"""Interleaved runs of qx-usbip-bench: every round runs the relay, the driver and the daemon
path once for every row; prints the medians and the ratios to the relay.

    tests/bench/usbip_compare.py build/tests/qx-usbip-bench [rounds] [min_time]
"""
import json
import statistics
import subprocess
import sys

bench = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
min_time = sys.argv[3] if len(sys.argv) > 3 else "0.5"
rows = {}  # (variant, size, depth) -> list of (items/s, syscalls/URB, cpu us/URB)
for r in range(rounds):
    out = subprocess.run([bench, "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
                         capture_output=True, text=True, check=True).stdout
    for b in json.loads(out)["benchmarks"]:
        name = b["name"].split("/")
        variant = name[0][3:]
        size = int(name[1].split(":")[1])
        depth = int(name[2].split(":")[1])
        cpu_per_urb = b["cpu_time"] / b["real_time"] * 1e6 / b["items_per_second"] if b.get("items_per_second") else 0
        rows.setdefault((variant, size, depth), []).append(
            (b.get("items_per_second", 0), b.get("syscalls_per_urb", 0), b.get("errors", 0) + b.get("unanswered", 0)))
keys = sorted({(s, d) for (_, s, d) in rows}, key=lambda k: (k[0], k[1]))
print(f"medians of {rounds} interleaved runs (min_time {min_time} s)")
print("| URBs | relay/s | driver/s | daemon/s | driver/relay | daemon/relay | syscalls/URB relay, driver, daemon | errors |")
print("|---|---|---|---|---|---|---|---|")
for size, depth in keys:
    med = {}
    calls = {}
    errors = 0
    for v in ("Relay", "Driver", "Daemon"):
        runs = rows.get((v, size, depth), [])
        med[v] = statistics.median(x[0] for x in runs) if runs else 0
        calls[v] = statistics.median(x[1] for x in runs) if runs else 0
        errors += sum(x[2] for x in runs)
    label = f"{size // 1024} KiB" if size >= 1024 else f"{size} B"
    relay = med["Relay"] or 1
    print(f"| {label}, depth {depth} | {med['Relay']:.0f} | {med['Driver']:.0f} | {med['Daemon']:.0f} | "
          f"{med['Driver'] / relay:.2f} | {med['Daemon'] / relay:.2f} | "
          f"{calls['Relay']:.2f}, {calls['Driver']:.2f}, {calls['Daemon']:.2f} | {errors:.0f} |")
