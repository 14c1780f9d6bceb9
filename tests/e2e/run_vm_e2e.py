#!/usr/bin/python3
"""Boots Debian's kernel under qemu (software emulation) with an initramfs holding the
client, runs one guest scenario and judges it from the serial console.

The guest reports through lines that start with "QXE2E:":
    plan N NAME       the scenario has N steps
    step K ok TEXT    / step K FAIL TEXT
    bench KEY=VALUE   figures measured in the guest
    skip REASON       the scenario cannot run here
    end               the scenario finished (the guest powers off next)
Exit status: 0 when every planned step passed and the scenario ended, 77 when qemu, the
kernel package or a needed peer cannot be had (never 0 then), 1 otherwise. Every wait is
bounded: qemu is killed at the time limit.
"""
import argparse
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
MARK = re.compile(r"^QXE2E: (plan|step|bench|skip|end|boot)\b ?(.*)$")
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


def run_qemu(kernel, initrd, append, timeout, log_path, accel, boot_limit=None):
    """(result, seconds, timed out, boot hung): boot hung when the guest's first process
    did not report within boot_limit seconds (qemu is killed then)."""
    qemu = shutil.which("qemu-system-x86_64")
    cmd = [qemu, "-accel", accel, "-smp", "2", "-m", "512", "-nographic", "-no-reboot",
           "-kernel", kernel.vmlinuz, "-initrd", initrd, "-append", append,
           # The guest reaches the host's loopback as 10.0.2.2; it gets no default
           # route, so nothing beyond this machine is reachable from it.
           "-netdev", "user,id=net0", "-device", "e1000,netdev=net0,romfile="]
    if accel == "kvm":
        cmd += ["-cpu", "host"]
    result = Result()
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


def start_peer(scenario):
    """Starts what the scenario's guest talks to on the host's loopback; returns the
    kernel command line values that tell the guest where it is (it reaches the host's
    loopback as 10.0.2.2)."""
    if scenario == "speed":
        return {**start_peer("usbip"), **start_peer("device")}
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
    ap.add_argument("--timeout", type=float, default=float(os.environ.get("QX_E2E_TIMEOUT", "300")))
    ap.add_argument("--log", help="copy of the serial console (default: in the cache)")
    args = ap.parse_args()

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
    log_path = args.log or os.path.join(os.path.abspath(args.cache), f"console-{args.scenario}.log")
    with tempfile.TemporaryDirectory(prefix="qxe2e-") as tmp:
        initrd = os.path.join(tmp, "initrd.cpio")
        vmkit.build_initramfs(initrd, kernel, binaries, guest_dir)
        t_build = time.monotonic() - t0 - t_fetch
        append = f"console=ttyS0 quiet loglevel=4 panic=-1 qxe2e_scenario={args.scenario}"
        for key, value in start_peer(args.scenario).items():
            append += f" {key}={value}"
        accel = os.environ.get("QX_QEMU_ACCEL", "tcg")
        # The emulated machine now and then stalls in early boot, before the kernel prints
        # anything (seen with several guests at once on a loaded machine): that boot is
        # abandoned and made once more, rather than waiting for the time limit. The guest
        # has not reached any peer then, so the same peers serve the second boot.
        result, vm_seconds, timed_out, boot_hung = run_qemu(kernel, initrd, append, args.timeout, log_path,
                                                            accel, BOOT_LIMIT)
        if boot_hung:
            print(f"the guest did not reach its first process within {BOOT_LIMIT} s: booting again")
            result, vm_seconds, timed_out, boot_hung = run_qemu(kernel, initrd, append, args.timeout, log_path,
                                                                accel, BOOT_LIMIT)

    status, reason = result.verdict()
    if boot_hung:
        status, reason = 1, f"the guest did not reach its first process within {BOOT_LIMIT:.0f} s, twice"
    elif timed_out and status == 0:
        status, reason = 1, "timed out"
    elif timed_out:
        reason += f" (timed out after {args.timeout:.0f} s)"
    for fake in PEERS:
        counts = {}
        for entry in fake.messages():
            counts[entry["type"]] = counts.get(entry["type"], 0) + 1
        print("fake server received (type: count): " + ", ".join(f"{t}: {n}" for t, n in sorted(counts.items())))
    for b in result.bench:
        print(f"bench: {b}")
    total = time.monotonic() - t0
    print(f"e2e {args.scenario}: {reason}; kernel {kernel.version}, fetch {t_fetch:.1f} s, "
          f"initramfs {t_build:.1f} s, guest up at {result.boot_seconds or '?'} s, vm {vm_seconds:.1f} s, "
          f"total {total:.1f} s; console in {log_path}")
    if status == SKIP:
        print(f"SKIPPED: {reason}")
    return status


if __name__ == "__main__":
    sys.exit(main())
