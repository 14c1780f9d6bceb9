#!/usr/bin/python3
"""Boots Debian's kernel under qemu (software emulation) with an initramfs holding the
client, runs one guest scenario and judges it from the serial console.

The guest reports through lines that start with "QXE2E:":
    plan N NAME       the scenario has N steps
    step K ok TEXT    / step K FAIL TEXT
    bench KEY=VALUE   figures measured in the guest
    mark NAME         a point the host notes (the speed scenario's peer counters)
    skip REASON       the scenario cannot run here
    end               the scenario finished (the guest powers off next)
Exit status: 0 when every planned step passed and the scenario ended, 77 when qemu, the
kernel package or a needed peer cannot be had (never 0 then), 1 otherwise. Every wait is
bounded: qemu is killed at the time limit.

Acceleration (QX_QEMU_ACCEL): "tcg", "kvm", or "auto" (the default): KVM when /dev/kvm
can be opened and KVM has not been seen to hang here, software emulation otherwise. The
first KVM boot on a host is watched: a guest that does not come up within BOOT_WATCH
seconds is killed, the run repeated under software emulation and the verdict kept in the
cache (some nested hosts offer /dev/kvm but cannot run a stock kernel).
"""
import argparse
import fcntl
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vmkit  # noqa: E402

SKIP = 77
# Seconds of host time for the guest's first process to report (normally 3-20).
BOOT_LIMIT = float(os.environ.get("QX_E2E_BOOT_LIMIT", "120"))
FAKE_HOSTNAME = "qxfake"
PEERS = []  # fake servers of this run, summarised at the end
# Report lines start a console line (after any terminal control sequences of the
# firmware); an indented copy inside a step's output is not a report.
MARK = re.compile(r"^QXE2E: (plan|step|bench|skip|end|boot|mark)\b ?(.*)$")
ESCAPES = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|.)")


class Result:
    def __init__(self):
        self.planned = None
        self.scenario = ""
        self.ok = []
        self.failed = []
        self.bench = []
        self.skip = None
        self.ended = False
        self.boot_seconds = None
        self.marks = []        # (name, what on_mark returned)
        self.on_mark = None
        self.on_boot = None

    def feed(self, line):
        m = MARK.match(ESCAPES.sub("", line).strip("\r"))
        if not m:
            return
        kind, rest = m.group(1), m.group(2).strip()
        if kind == "plan":
            parts = rest.split(None, 1)
            self.planned = int(parts[0])
            self.scenario = parts[1] if len(parts) > 1 else ""
        elif kind == "step":
            sm = re.match(r"(\d+) (ok|FAIL) ?(.*)", rest)
            if sm:
                (self.ok if sm.group(2) == "ok" else self.failed).append((int(sm.group(1)), sm.group(3)))
        elif kind == "bench":
            self.bench.append(rest)
        elif kind == "skip":
            self.skip = rest
        elif kind == "end":
            self.ended = True
        elif kind == "boot":
            self.boot_seconds = rest
            if self.on_boot:
                self.on_boot()
        elif kind == "mark":
            self.marks.append((rest, self.on_mark() if self.on_mark else None))

    def verdict(self):
        """(exit status, reason)"""
        if self.failed:
            return 1, "failed steps: " + ", ".join(f"{n} ({t})" for n, t in self.failed)
        if self.skip is not None:
            return SKIP, "guest skipped: " + self.skip
        if self.planned is None:
            return 1, "the guest never announced its plan"
        if not self.ended:
            return 1, f"the scenario did not finish ({len(self.ok)} of {self.planned} steps ok)"
        steps = sorted(n for n, _ in self.ok)
        if steps != list(range(1, self.planned + 1)):
            return 1, f"steps ok {steps}, planned 1..{self.planned}"
        return 0, f"all {self.planned} steps ok"


def run_qemu(kernel, initrd, append, timeout, log_path, accel, result=None, boot_limit=None):
    """(result, seconds, timed out, boot hung): boot hung when the guest's first process
    did not report within boot_limit seconds (qemu is killed then)."""
    qemu = shutil.which("qemu-system-x86_64")
    cmd = [qemu, "-accel", accel, "-smp", os.environ.get("QX_QEMU_SMP", "2"), "-m", "512", "-nographic", "-no-reboot",
           "-kernel", kernel.vmlinuz, "-initrd", initrd, "-append", append,
           # The guest reaches the host's loopback as 10.0.2.2; it gets no default
           # route, so nothing beyond this machine is reachable from it.
           "-netdev", "user,id=net0", "-device", "e1000,netdev=net0,romfile="]
    if accel == "kvm":
        cmd += ["-cpu", "host"]
    result = result or Result()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    buf = b""
    timed_out = boot_hung = False
    with open(log_path, "wb") as log:
        while True:
            left = timeout - (time.monotonic() - start)
            if left <= 0:
                timed_out = True
                break
            if boot_limit and result.boot_seconds is None and time.monotonic() - start > boot_limit:
                boot_hung = True
                break
            if not sel.select(timeout=min(left, 1.0)):
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            log.write(chunk)
            log.flush()
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                print(line, flush=True)
                result.feed(line)
        if buf:
            line = buf.decode("utf-8", "replace").rstrip("\r")
            print(line, flush=True)
            result.feed(line)
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=30)
    return result, time.monotonic() - start, timed_out, boot_hung


BOOT_WATCH = 20.0  # seconds to the boot line of a first KVM boot on a host (it takes one or two)
KVM_PATH = "/dev/kvm"


def kvm_openable(path):
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False
    os.close(fd)
    return True


def _verdict_path(cache):
    return os.path.join(cache, "kvm-verdict")


def read_kvm_verdict(cache, key):
    """The last verdict ("ok", "hangs") noted for this host, or None."""
    verdict = None
    try:
        with open(_verdict_path(cache)) as f:
            for line in f:
                k, _, v = line.rstrip("\n").rpartition("\t")
                if k == key:
                    verdict = v
    except OSError:
        pass
    return verdict


def write_kvm_verdict(cache, key, verdict):
    with open(_verdict_path(cache), "a") as f:
        f.write(f"{key}\t{verdict}\n")


def choose_accel(cache, key):
    """"tcg", "kvm", or "probe" (KVM can be opened but was never tried on this host)."""
    want = os.environ.get("QX_QEMU_ACCEL", "auto")
    if want != "auto":
        return want
    if not kvm_openable(KVM_PATH):
        return "tcg"
    return {"ok": "kvm", "hangs": "tcg"}.get(read_kvm_verdict(cache, key), "probe")


def run_guest(cache, key, run):
    """run(accel, result, boot_watch) -> run_qemu's answer, under the chosen acceleration;
    boot_watch is set for a first KVM try only. A first KVM try that never boots is noted
    and repeated without KVM. Concurrent runs wait for the first one's verdict instead of
    each trying KVM."""
    accel = choose_accel(cache, key)
    if accel != "probe":
        return accel, run(accel, Result(), None)
    with open(os.path.join(cache, "kvm-verdict.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        accel = choose_accel(cache, key)
        if accel != "probe":
            fcntl.flock(lock, fcntl.LOCK_UN)
            return accel, run(accel, Result(), None)

        def booted():
            write_kvm_verdict(cache, key, "ok")
            fcntl.flock(lock, fcntl.LOCK_UN)
        result = Result()
        result.on_boot = booted
        outcome = run("kvm", result, BOOT_WATCH)
        if result.boot_seconds is not None:
            return "kvm", outcome
        write_kvm_verdict(cache, key, "hangs")
        fcntl.flock(lock, fcntl.LOCK_UN)
    print(f"KVM: the guest did not come up within {BOOT_WATCH:.0f} s; software emulation from now on "
          f"on this host (noted in {_verdict_path(cache)})", flush=True)
    return "tcg", run("tcg", Result(), None)


SPEED_PEER = None  # the speed scenario's shared peer: its counters are read at each mark


def start_peer(scenario):
    """Starts what the scenario's guest talks to on the host's loopback; returns the
    kernel command line values that tell the guest where it is (it reaches the host's
    loopback as 10.0.2.2)."""
    global SPEED_PEER
    if scenario == "speed":
        # One peer process serves the same device to every path, over USB/IP and over
        # the client's wire protocol, and counts its URBs and its own CPU.
        import speed_peer
        SPEED_PEER = speed_peer.SpeedPeer(hostname=FAKE_HOSTNAME).start()
        PEERS.append(SPEED_PEER)
        return {"qxe2e_peer": f"10.0.2.2:{SPEED_PEER.usbip_port}",
                "qxe2e_server": f"10.0.2.2:{SPEED_PEER.server_port}",
                "qxe2e_device": f"{FAKE_HOSTNAME}.{speed_peer.ADDRESS}", "qxe2e_address": str(speed_peer.ADDRESS)}
    if scenario == "usbip":
        import usbip_peer
        listener, _ = usbip_peer.start()
        return {"qxe2e_peer": f"10.0.2.2:{listener.getsockname()[1]}"}
    if scenario in ("device", "driver", "audio", "kvm", "uvc", "uvciso"):
        sys.path.insert(0, os.path.join(HERE, "..", "support"))
        import cdc_acm_device
        import fake_cdc_acm
        import fake_server
        import uac1_device
        address = 5
        factory = uac1_device.Uac1Device if scenario == "audio" else cdc_acm_device.CdcAcmEcho
        if scenario == "kvm":
            import kvm_dongle_device
            factory = kvm_dongle_device.KvmEmulatorDongle
        if scenario == "uvc":
            import uvc_device
            factory = uvc_device.UvcCamera
        if scenario == "uvciso":
            import uvc_device
            factory = lambda: uvc_device.UvcCamera(transfer="iso")  # noqa: E731
        host = fake_cdc_acm.UsbDeviceHost({address: factory})
        fake = fake_server.FakeServer(devices=host.device_records(), on_message=host.on_message,
                                      after_login=host.after_login,
                                      login_ack_msg=fake_server.login_ack(hostname=FAKE_HOSTNAME)).start()
        PEERS.append(fake)
        return {"qxe2e_server": f"10.0.2.2:{fake.port}", "qxe2e_device": f"{FAKE_HOSTNAME}.{address}",
                "qxe2e_address": str(address)}
    return {}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scenario", required=True, help="guest/scenario-NAME.sh")
    ap.add_argument("--qxui", required=True, help="the client binary for the guest")
    ap.add_argument("--tool", action="append", default=[], metavar="NAME=PATH",
                    help="another binary for the guest's /usr/bin")
    ap.add_argument("--cache", default=os.environ.get("QX_QEMU_CACHE", "build/qemu-cache"))
    ap.add_argument("--timeout", type=float, default=float(os.environ["QX_E2E_TIMEOUT"]) if "QX_E2E_TIMEOUT" in os.environ else None,
                    help="seconds the guest may run (QX_E2E_TIMEOUT; default 300, more for several speed rounds)")
    ap.add_argument("--log", help="copy of the serial console (default: in the cache)")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("QX_SPEED_ROUNDS", "1")),
                    help="speed scenario: interleaved rounds of relay, driver, daemon and daemon-plain (QX_SPEED_ROUNDS)")
    ap.add_argument("--profile", choices=("strace", "perf"), default=os.environ.get("QX_SPEED_PROFILE") or None,
                    help="speed scenario: in round 1, trace each path with strace or sample it with perf "
                         "(QX_SPEED_PROFILE; the host's tool and its libraries go into the guest)")
    args = ap.parse_args()
    if args.timeout is None:
        # A speed round (five paths) takes up to two minutes under software emulation on a
        # busy machine.
        args.timeout = max(300.0, 120.0 + 120.0 * args.rounds) if args.scenario == "speed" else 300.0

    t0 = time.monotonic()
    guest_dir = os.path.join(HERE, "guest")
    if not os.path.exists(os.path.join(guest_dir, f"scenario-{args.scenario}.sh")):
        print(f"no scenario {args.scenario}", file=sys.stderr)
        return 1
    if not shutil.which("qemu-system-x86_64"):
        print("SKIPPED: qemu-system-x86_64 is not installed")
        return SKIP
    try:
        kernel = vmkit.fetch_kernel(os.path.abspath(args.cache))
        vmkit.find_busybox()
    except vmkit.Unavailable as e:
        print(f"SKIPPED: {e}")
        return SKIP
    t_fetch = time.monotonic() - t0

    binaries = {"qxui": args.qxui}
    for t in args.tool:
        name, _, path = t.partition("=")
        binaries[name] = path
    if args.profile:
        tool = shutil.which(args.profile)
        if not tool:
            print(f"no {args.profile} on this host")
            return 1
        binaries[args.profile] = tool
    log_path = args.log or os.path.join(os.path.abspath(args.cache), f"console-{args.scenario}.log")
    with tempfile.TemporaryDirectory(prefix="qxe2e-") as tmp:
        initrd = os.path.join(tmp, "initrd.cpio")
        vmkit.build_initramfs(initrd, kernel, binaries, guest_dir)
        t_build = time.monotonic() - t0 - t_fetch
        extra = os.environ.get("QX_E2E_APPEND", "")
        if args.scenario == "speed" and "clocksource=" not in extra:
            # Real machines read the clock in user space; the emulated machine's default
            # (hpet) makes every read a system call and a device access, a cost only the
            # paths that read the clock per transfer would pay here.
            extra += " clocksource=tsc tsc=reliable"
        append = (f"console=ttyS0 quiet loglevel=4 panic=-1 {extra.strip()}"
                  f" qxe2e_scenario={args.scenario}"
                  f" qxe2e_rounds={max(1, args.rounds)}" + (f" qxe2e_profile={args.profile}" if args.profile else ""))
        for key, value in start_peer(args.scenario).items():
            append += f" {key}={value}"

        def run(accel, result, boot_watch):
            if SPEED_PEER is not None:
                result.on_mark = SPEED_PEER.snapshot
            if boot_watch is not None:  # a first KVM try: run_guest falls back itself
                return run_qemu(kernel, initrd, append, args.timeout, log_path, accel, result, boot_watch)
            # The emulated machine now and then stalls in early boot, before the kernel
            # prints anything (seen with several guests at once on a loaded machine): that
            # boot is abandoned and made once more, rather than waiting for the time limit.
            # The guest has not reached any peer then, so the same peers serve the second boot.
            outcome = run_qemu(kernel, initrd, append, args.timeout, log_path, accel, result, BOOT_LIMIT)
            if outcome[3]:
                print(f"the guest did not reach its first process within {BOOT_LIMIT} s: booting again")
                again = Result()
                again.on_mark = result.on_mark
                outcome = run_qemu(kernel, initrd, append, args.timeout, log_path, accel, again, BOOT_LIMIT)
            return outcome
        cache = os.path.abspath(args.cache)
        accel, (result, vm_seconds, timed_out, boot_hung) = run_guest(
            cache, f"{os.uname().release} {kernel.version}", run)

    status, reason = result.verdict()
    if boot_hung:
        status, reason = 1, f"the guest did not reach its first process within {BOOT_LIMIT:.0f} s, twice"
    elif timed_out and status == 0:
        status, reason = 1, "timed out"
    elif timed_out:
        reason += f" (timed out after {args.timeout:.0f} s)"
    for fake in PEERS:
        if hasattr(fake, "summary"):
            print(fake.summary())
            continue
        counts = {}
        for entry in fake.messages():
            counts[entry["type"]] = counts.get(entry["type"], 0) + 1
        print("fake server received (type: count): " + ", ".join(f"{t}: {n}" for t, n in sorted(counts.items())))
    for b in result.bench:
        print(f"bench: {b}")
    if SPEED_PEER is not None:
        import speed_report
        print(speed_report.table(speed_report.phases(result.bench, result.marks), accel, result.bench))
    total = time.monotonic() - t0
    print(f"e2e {args.scenario}: {reason}; {accel}; kernel {kernel.version}, fetch {t_fetch:.1f} s, "
          f"initramfs {t_build:.1f} s, guest up at {result.boot_seconds or '?'} s, vm {vm_seconds:.1f} s, "
          f"total {total:.1f} s; console in {log_path}")
    if status == SKIP:
        print(f"SKIPPED: {reason}")
    return status


if __name__ == "__main__":
    sys.exit(main())
