"""The speed scenario's table, put together on the host from what the guest reports and
what the shared peer (speed_peer.py) counted meanwhile.

The guest reports, per path and round:
    mark PATH.ROUND.rt | mark PATH.ROUND.st | mark PATH.ROUND.end   (phase boundaries)
    bench speed PATH ROUND rt_per_s=X rt_n=N st_mb_per_s=Y rt_cpu_ns=A rt_wait_ns=W rt_slices=S
                           st_cpu_ns=B st_wait_ns=.. st_slices=.. rt_ring_cqes=C st_ring_cqes=D
where cpu is the time the path's own processes in the guest ran over each phase, wait
the time their threads were ready but had no CPU, slices how often they were put on one
(each is a wake-up or a preemption), ring_cqes the completions the path's
io_urings gave (none for a read or send made with plain calls: it tells how much of each
phase went through a ring, which an adaptive daemon decides as it goes). At each
mark the host takes the peer's (URBs completed, CPU seconds), so every phase gets its
URB count and the peer's cost for them. Figures are medians over the rounds; a ratio is
the median of the rounds' own ratios (each round's paths ran back to back).
"""
import re
import statistics

# daemon-plain: the daemon started with QX_IO_URING=0, its device receive threads without
# io_uring; daemon-ring: with QX_IO_URING=ring, their every wait through io_uring; both in
# the same rounds as the daemon, whose threads use io_uring while requests come in runs.
PATHS = ("relay", "driver", "daemon", "daemon-plain", "daemon-ring")
LINE = re.compile(r"^speed ([\w-]+) (\d+) (.*)$")


def phases(bench_lines, marks):
    """{(path, round): figures} for every round with a bench line and its three marks."""
    snaps = dict(marks)
    rows = {}
    for line in bench_lines:
        m = LINE.match(line)
        if not m:
            continue
        path, rnd = m.group(1), int(m.group(2))
        values = dict(kv.split("=", 1) for kv in m.group(3).split() if "=" in kv)
        try:
            a, b, c = (snaps[f"{path}.{rnd}.{k}"] for k in ("rt", "st", "end"))
            rt_urbs, st_urbs = b[0] - a[0], c[0] - b[0]
            rows[(path, rnd)] = {
                "rt_per_s": float(values["rt_per_s"]),
                "st_mb_per_s": float(values["st_mb_per_s"]),
                "urbs_per_rt": rt_urbs / float(values["rt_n"]) if float(values.get("rt_n", 0)) else 0.0,
                "cpu_us_per_urb_rt": float(values["rt_cpu_ns"]) / 1e3 / rt_urbs if rt_urbs else 0.0,
                "cpu_us_per_urb_st": float(values["st_cpu_ns"]) / 1e3 / st_urbs if st_urbs else 0.0,
                "wait_us_per_urb_rt": float(values.get("rt_wait_ns", 0)) / 1e3 / rt_urbs if rt_urbs else 0.0,
                "slices_per_urb_rt": float(values.get("rt_slices", 0)) / rt_urbs if rt_urbs else 0.0,
                "peer_us_per_urb": (c[1] - a[1]) * 1e6 / (rt_urbs + st_urbs) if rt_urbs + st_urbs else 0.0,
                "ring_per_urb_rt": float(values.get("rt_ring_cqes", 0)) / rt_urbs if rt_urbs else 0.0,
                "ring_per_urb_st": float(values.get("st_ring_cqes", 0)) / st_urbs if st_urbs else 0.0,
            }
        except (KeyError, ValueError):
            continue
    return rows


COLUMNS = [("rt_per_s", "round trips/s", "{:.0f}"), ("st_mb_per_s", "stream MB/s", "{:.3f}"),
           ("cpu_us_per_urb_rt", "CPU us/URB, round trips", "{:.1f}"),
           ("cpu_us_per_urb_st", "CPU us/URB, stream", "{:.1f}"),
           ("wait_us_per_urb_rt", "CPU wait us/URB, round trips", "{:.1f}"),
           ("slices_per_urb_rt", "wake-ups/URB, round trips", "{:.2f}"),
           ("peer_us_per_urb", "peer CPU us/URB", "{:.1f}"), ("urbs_per_rt", "URBs/round trip", "{:.2f}"),
           ("ring_per_urb_rt", "ring completions/URB, round trips", "{:.2f}"),
           ("ring_per_urb_st", "ring completions/URB, stream", "{:.2f}")]


def summary(rows):
    """{path: {column: median}} and {path: {column: median ratio to the relay}}."""
    medians, ratios = {}, {}
    for path in PATHS:
        mine = {rnd: r for (p, rnd), r in rows.items() if p == path}
        if not mine:
            continue
        medians[path] = {k: statistics.median(r[k] for r in mine.values()) for k, _, _ in COLUMNS}
        if path == "relay":
            continue
        base = {rnd: r for (p, rnd), r in rows.items() if p == "relay"}
        ratios[path] = {}
        for k, _, _ in COLUMNS:
            per_round = [mine[rnd][k] / base[rnd][k] for rnd in mine if rnd in base and base[rnd][k]]
            if per_round:
                ratios[path][k] = statistics.median(per_round)
    return medians, ratios


def table(rows, accel, bench_lines=()):
    medians, ratios = summary(rows)
    rounds = len({rnd for (_, rnd) in rows})
    clock = next((b.split("=", 1)[1] for b in bench_lines if b.startswith("clocksource=")), "?")
    out = [f"speed: {rounds} interleaved round(s), {accel}, guest clock source {clock}, medians; CPU is "
           f"the path's own processes in the guest per URB the peer completed",
           "| path | " + " | ".join(title for _, title, _ in COLUMNS) + " |"]
    for path, figures in medians.items():
        out.append(f"| {path} | " + " | ".join(fmt.format(figures[k]) for k, _, fmt in COLUMNS) + " |")
    for path, figures in ratios.items():
        out.append(f"| {path}/relay | " + " | ".join(
            f"{figures[k]:.2f}" if k in figures else "-" for k, _, _ in COLUMNS) + " |")
    return "\n".join(out)
