"""The daemon's kernel device monitor, fed uevent datagrams inside the sandbox's own
network namespace: ttyACM, video and sound-capture nodes below vhci_hcd are reported with
their virtual port, everything else is ignored."""
import os
import sys
import time
import unittest

SUPPORT = os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, SUPPORT)
import qxtest  # noqa: E402
from uevent_inject import send_uevent  # noqa: E402

LOG = "/tmp/qxui.log"
STATUS = "/sys/devices/platform/vhci_hcd.0/status"
BASE = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0"


def reports():
    return [l.split("Kernel device ", 1)[1] for l in (qxtest.read(LOG) or "").splitlines() if "Kernel device " in l]


class DeviceMonitor(unittest.TestCase):
    def setUp(self):
        # Port 4 holds the device with bus id 3-10; port 5 holds 3-1.
        with open(STATUS, "w") as f:
            f.write("hub port sta spd dev      sockfd local_busid\n")
            for p in range(16):
                busid = {4: "3-10", 5: "3-1"}.get(p, "0-0")
                f.write("%s  %04d 006 002 00010002 000005 %s\n" % ("hs" if p < 8 else "ss", p, busid))
        try:
            os.unlink(LOG)
        except FileNotFoundError:
            pass
        qxtest.start_daemon(log=LOG)
        time.sleep(0.3)  # the monitor binds right after start-up

    def tearDown(self):
        qxtest.stop_daemon()

    def run_batch(self, headers, expected_count):
        """Injects the headers, waits for the reports while the daemon runs, then stops it
        (within the monitor's poll period) and returns everything the monitor reported."""
        for h in headers:
            send_uevent(h)
        self.assertTrue(qxtest.wait_for(lambda: len(reports()) >= expected_count, timeout=5))
        time.sleep(0.7)  # more than one poll period: nothing else may follow
        pid = qxtest.daemon_pid()
        start = time.time()
        qxtest.stop_daemon()
        self.assertLess(time.time() - start, 5.0)
        self.assertFalse(qxtest.alive(pid))
        return reports()

    def test_reported_and_ignored_nodes(self):
        got = self.run_batch([
            BASE + "/tty/ttyACM0",
            "remove@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0",
            BASE + "/tty/ttyS0",
            BASE + "/sound/card1/pcmC1D0p",
            BASE + "/sound/card1/pcmC1D0c",
            "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0",
            BASE + "/video4linux/video0",           # no such node in the sandbox: nothing
            BASE + "/video4linux/../../../null",    # not a video node name: never opened
            "add@/devices/platform/vhci_hcd.0/usb3/3-10/3-10:1.0/tty/ttyACM1",
            "add@/devices/platform/vhci_hcd.0/usb3/3-7/3-7:1.0/tty/ttyACM2",
        ], 4)
        self.assertEqual(got, [
            "/dev/ttyACM0 added, vhciPort 6",
            BASE + "/sound/card1/pcmC1D0c added, vhciPort 6",
            "/dev/ttyACM1 added, vhciPort 5",
            "/dev/ttyACM2 added, vhciPort 0",
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
