"""Checks of the end-to-end harness itself (no qemu): the console verdict never passes
an incomplete or failed run, the module list is complete and in load order, KVM is only
used where it was seen to boot, and the speed table joins the guest's and the peer's
figures per phase."""
import os
import re
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_vm_e2e  # noqa: E402
import speed_report  # noqa: E402
import vmkit  # noqa: E402


def verdict(lines):
    r = run_vm_e2e.Result()
    for line in lines:
        r.feed(line)
    return r.verdict()


class VerdictTest(unittest.TestCase):
    CASES = [
        ("all steps and the end", ["QXE2E: plan 2 x", "QXE2E: step 1 ok a", "QXE2E: step 2 ok b [3.1 s]",
                                   "QXE2E: end"], 0),
        ("carriage returns and noise around", ["\x1bcQXE2E: plan 1 x\r", "junk", "QXE2E: step 1 ok a\r",
                                               "QXE2E: end\r"], 0),
        ("a failed step", ["QXE2E: plan 2 x", "QXE2E: step 1 ok a", "QXE2E: step 2 FAIL b", "QXE2E: end"], 1),
        ("a failure wins over a skip", ["QXE2E: plan 2 x", "QXE2E: step 1 FAIL a", "QXE2E: skip no peer"], 1),
        ("a step missing", ["QXE2E: plan 3 x", "QXE2E: step 1 ok a", "QXE2E: step 3 ok c", "QXE2E: end"], 1),
        ("a step counted twice", ["QXE2E: plan 2 x", "QXE2E: step 1 ok a", "QXE2E: step 1 ok a",
                                  "QXE2E: end"], 1),
        ("no end (guest died)", ["QXE2E: plan 1 x", "QXE2E: step 1 ok a"], 1),
        ("no plan", ["QXE2E: step 1 ok a", "QXE2E: end"], 1),
        ("nothing at all", [], 1),
        ("skipped by the guest", ["QXE2E: plan 2 x", "QXE2E: skip no device", "QXE2E: end"], 77),
        ("a report line inside step output does not count", ["QXE2E: plan 1 x", "    | QXE2E: step 1 ok a",
                                                             "QXE2E: end"], 1),
    ]

    def test_cases(self):
        for name, lines, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(verdict(lines)[0], expected, verdict(lines)[1])


class ModuleClosureTest(unittest.TestCase):
    def make_tree(self, modules):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for rel, deps in modules.items():
            path = os.path.join(tmp.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"\x7fELF junk\0license=GPL\0depends=" + deps.encode() + b"\0name=x\0")
        return tmp.name

    def test_dependencies_come_first_and_dashes_match_underscores(self):
        root = self.make_tree({
            "kernel/usb/vhci-hcd.ko": "usbip-core,usbcore,usb-common",
            "kernel/usb/usbip-core.ko": "usbcore,usb_common",
            "kernel/usb/usbcore.ko": "usb-common",
            "kernel/usb/usb-common.ko": "",
            "kernel/usb/cdc-acm.ko": "usbcore",
            "kernel/net/unrelated.ko": "",
        })
        order = [os.path.basename(p) for p in vmkit.module_closure(root, ["vhci-hcd", "cdc_acm"])]
        self.assertEqual(order, ["usb-common.ko", "usbcore.ko", "usbip-core.ko", "vhci-hcd.ko", "cdc-acm.ko"])

    def test_a_missing_module_makes_the_kernel_unusable(self):
        root = self.make_tree({"kernel/a.ko": "b"})
        with self.assertRaises(vmkit.Unavailable):
            vmkit.module_closure(root, ["a"])


class AccelerationTest(unittest.TestCase):
    """KVM where it can be opened and was not seen to hang; a first try that never boots
    is noted and the same run repeated without KVM."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.cache = tmp.name
        self.kvm = os.path.join(tmp.name, "kvm-device")
        with open(self.kvm, "w"):
            pass
        patcher = mock.patch.object(run_vm_e2e, "KVM_PATH", self.kvm)
        patcher.start()
        self.addCleanup(patcher.stop)

    def choose(self, env, verdicts=(), kvm_present=True):
        for key, verdict in verdicts:
            run_vm_e2e.write_kvm_verdict(self.cache, key, verdict)
        if not kvm_present:
            os.remove(self.kvm)
        with mock.patch.dict(os.environ, env, clear=False):
            if "QX_QEMU_ACCEL" not in env:
                os.environ.pop("QX_QEMU_ACCEL", None)
            return run_vm_e2e.choose_accel(self.cache, "host k1")

    def test_choice(self):
        cases = [
            ("forced software emulation", {"QX_QEMU_ACCEL": "tcg"}, [], True, "tcg"),
            ("forced KVM, even after a hang", {"QX_QEMU_ACCEL": "kvm"}, [("host k1", "hangs")], True, "kvm"),
            ("no KVM device (CI)", {}, [], False, "tcg"),
            ("KVM device, never tried", {}, [], True, "probe"),
            ("seen to hang here", {}, [("host k1", "hangs")], True, "tcg"),
            ("seen to boot here", {}, [("host k1", "ok")], True, "kvm"),
            ("the last verdict counts", {}, [("host k1", "hangs"), ("host k1", "ok")], True, "kvm"),
            ("another host's verdict", {}, [("host k2", "hangs")], True, "probe"),
        ]
        for name, env, verdicts, present, expected in cases:
            with self.subTest(name):
                self.setUp()
                self.assertEqual(self.choose(env, verdicts, present), expected)

    def run_guest(self, kvm_boots):
        calls = []

        def run(accel, result, boot_watch):
            calls.append((accel, boot_watch))
            if accel == "tcg" or kvm_boots:
                result.feed("QXE2E: boot 1.5")
            hung = result.boot_seconds is None
            return result, 1.0, False, hung
        with mock.patch.dict(os.environ, {"QX_QEMU_ACCEL": "auto"}):
            accel, (result, _, _, hung) = run_vm_e2e.run_guest(self.cache, "host k1", run)
        return accel, calls, result, hung

    def test_a_kvm_guest_that_never_boots_is_run_again_without_kvm_and_remembered(self):
        accel, calls, result, hung = self.run_guest(kvm_boots=False)
        self.assertEqual(accel, "tcg")
        self.assertEqual(calls, [("kvm", run_vm_e2e.BOOT_WATCH), ("tcg", None)])
        self.assertEqual(result.boot_seconds, "1.5")
        self.assertFalse(hung)
        self.assertEqual(run_vm_e2e.read_kvm_verdict(self.cache, "host k1"), "hangs")
        self.assertEqual(self.run_guest(kvm_boots=True)[1], [("tcg", None)], "not tried again")

    def test_a_kvm_guest_that_boots_keeps_kvm(self):
        accel, calls, _, _ = self.run_guest(kvm_boots=True)
        self.assertEqual((accel, calls), ("kvm", [("kvm", run_vm_e2e.BOOT_WATCH)]))
        self.assertEqual(run_vm_e2e.read_kvm_verdict(self.cache, "host k1"), "ok")
        self.assertEqual(self.run_guest(kvm_boots=True)[1], [("kvm", None)], "no boot watch once known")


def speed_lines(path, rnd, rt_per_s, rt_n, mb, cpu_rt, cpu_st):
    return (f"speed {path} {rnd} rt_per_s={rt_per_s} rt_n={rt_n} st_mb_per_s={mb} rt_cpu_ns={cpu_rt} "
            f"rt_wait_ns=0 rt_slices={rt_n} st_cpu_ns={cpu_st} st_wait_ns=0 st_slices=0")


class SpeedReportTest(unittest.TestCase):
    def rows(self, rounds):
        """rounds: [(path, round, rt/s, round trips, MB/s, URBs rt, URBs stream, peer CPU s)]"""
        bench, marks, urbs, cpu = ["clocksource=tsc"], [], 0, 0.0
        for path, rnd, rps, n, mb, urbs_rt, urbs_st, peer in rounds:
            marks.append((f"{path}.{rnd}.rt", (urbs, cpu)))
            urbs += urbs_rt
            marks.append((f"{path}.{rnd}.st", (urbs, cpu)))
            urbs += urbs_st
            cpu += peer
            marks.append((f"{path}.{rnd}.end", (urbs, cpu)))
            bench.append(speed_lines(path, rnd, rps, n, mb, 1000 * urbs_rt * rnd, 2000 * urbs_st))
        return bench, marks

    def test_phases_take_their_urbs_and_peer_cpu_from_the_marks(self):
        bench, marks = self.rows([("relay", 1, 1000, 3000, 2.0, 6000, 2000, 0.4)])
        row = speed_report.phases(bench, marks)[("relay", 1)]
        self.assertEqual(row["urbs_per_rt"], 2.0)
        self.assertAlmostEqual(row["cpu_us_per_urb_rt"], 1.0)
        self.assertAlmostEqual(row["cpu_us_per_urb_st"], 2.0)
        self.assertAlmostEqual(row["peer_us_per_urb"], 50.0)
        self.assertAlmostEqual(row["slices_per_urb_rt"], 0.5)

    def test_ring_completions_tell_how_much_of_a_phase_went_through_a_ring(self):
        # An adaptive daemon's phases: few completions on round trips, many on the stream;
        # a guest that reports none (an older script) gives zeros, not a dropped row.
        bench, marks = self.rows([("daemon", 1, 1000, 3000, 2.0, 6000, 2000, 0.4)])
        bench[-1] += " rt_ring_cqes=600 st_ring_cqes=3000"
        row = speed_report.phases(bench, marks)[("daemon", 1)]
        self.assertAlmostEqual(row["ring_per_urb_rt"], 0.1)
        self.assertAlmostEqual(row["ring_per_urb_st"], 1.5)
        bench, marks = self.rows([("relay", 1, 1000, 3000, 2.0, 6000, 2000, 0.4)])
        self.assertEqual(speed_report.phases(bench, marks)[("relay", 1)]["ring_per_urb_rt"], 0.0)

    def test_a_round_without_all_its_marks_is_left_out(self):
        bench, marks = self.rows([("relay", 1, 1000, 3000, 2.0, 6000, 2000, 0.4),
                                  ("driver", 1, 900, 2700, 1.8, 5400, 2000, 0.4)])
        marks = [m for m in marks if m[0] != "driver.1.st"]
        self.assertEqual(list(speed_report.phases(bench, marks)), [("relay", 1)])

    def test_ratios_are_medians_of_each_rounds_own_ratio(self):
        # The machine slows down over the run: each round's daemon is half its relay,
        # though the medians of the two columns would say otherwise.
        rounds = []
        for rnd, relay in enumerate([1000, 400, 300, 900, 800], start=1):
            rounds.append(("relay", rnd, relay, 3 * relay, 2.0, 6 * relay, 2000, 0.1))
            rounds.append(("daemon", rnd, relay // 2, 3 * relay // 2, 1.0, 3 * relay, 2000, 0.1))
        bench, marks = self.rows(rounds)
        medians, ratios = speed_report.summary(speed_report.phases(bench, marks))
        self.assertEqual(medians["relay"]["rt_per_s"], 800)
        self.assertEqual(medians["daemon"]["rt_per_s"], 400)
        self.assertAlmostEqual(ratios["daemon"]["rt_per_s"], 0.5)
        self.assertAlmostEqual(ratios["daemon"]["st_mb_per_s"], 0.5)
        self.assertNotIn("driver", ratios)
        text = speed_report.table(speed_report.phases(bench, marks), "tcg", bench)
        self.assertIn("5 interleaved round(s), tcg, guest clock source tsc", text)
        self.assertIn("| daemon/relay | 0.50 | 0.50 |", text)

    def test_every_path_the_guest_measures_gets_its_row_and_ratio_in_order(self):
        # The guest runs the two daemons in either order; the table keeps one order, and a
        # path name with a dash (daemon-plain) must not be dropped by the line's pattern.
        rounds = []
        for rnd, pair in enumerate([("daemon", "daemon-plain", "daemon-ring"),
                                    ("daemon-plain", "daemon-ring", "daemon")], start=1):
            rounds.append(("relay", rnd, 1000, 3000, 2.0, 6000, 2000, 0.1))
            rounds.append(("driver", rnd, 900, 2700, 1.8, 5400, 2000, 0.1))
            speeds = {"daemon": (800, 1.6), "daemon-plain": (600, 1.2), "daemon-ring": (700, 1.4)}
            for path in pair:
                rps, mb = speeds[path]
                rounds.append((path, rnd, rps, 3 * rps, mb, 6 * rps, 2000, 0.1))
        bench, marks = self.rows(rounds)
        rows = speed_report.phases(bench, marks)
        self.assertEqual({p for p, _ in rows}, set(speed_report.PATHS))
        text = speed_report.table(rows, "kvm", bench).splitlines()
        names = [line.split(" | ")[0].lstrip("| ") for line in text[2:]]
        self.assertEqual(names, ["relay", "driver", "daemon", "daemon-plain", "daemon-ring",
                                 "driver/relay", "daemon/relay", "daemon-plain/relay", "daemon-ring/relay"])
        self.assertTrue(text[-2].startswith("| daemon-plain/relay | 0.60 | 0.60 |"), text[-2])
        self.assertTrue(text[-1].startswith("| daemon-ring/relay | 0.70 | 0.70 |"), text[-1])

    def test_the_guest_script_measures_exactly_the_tables_paths(self):
        # A path the guest measures but the table does not know is silently left out of it.
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest", "scenario-speed.sh")
        with open(script) as f:
            text = f.read()
        # The steps that measure: "... echoed" measure relay "$r" ..., and each daemon in
        # the round's order.
        orders = [o.split() for o in re.findall(r'order="([\w -]+)"', text)]
        measured = set(re.findall(r'" measure ([\w-]+) "', text)) | {n for o in orders for n in o}
        self.assertEqual(measured, set(speed_report.PATHS))
        # Every daemon runs in every round, each first in one of three.
        daemons = {p for p in speed_report.PATHS if p.startswith("daemon")}
        self.assertEqual(len(orders), len(daemons))
        for o in orders:
            self.assertEqual(sorted(o), sorted(daemons))
        self.assertEqual({o[0] for o in orders}, daemons)


if __name__ == "__main__":
    unittest.main()
