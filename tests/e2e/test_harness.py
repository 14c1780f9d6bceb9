"""Checks of the end-to-end harness itself (no qemu): the console verdict never passes
an incomplete or failed run, and the module list is complete and in load order."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_vm_e2e  # noqa: E402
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


if __name__ == "__main__":
    unittest.main()
