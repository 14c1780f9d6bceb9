"""The daemon's KVM manager against a fake server offering the maker's KVM devices and hub:
hub requests from the custom event words reach the server byte for byte and complete (a
result, a failure, a short answer, no answer), requests for another connection stay
local, and records of unknown devices change nothing."""
import os
import struct
import sys
import time
import unittest

SUPPORT = os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, SUPPORT)
import fake_server as fs  # noqa: E402
import kvm_hub as kvm  # noqa: E402
import qxtest  # noqa: E402
from uevent_inject import send_uevent  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_device_use import bind_ack  # noqa: E402

LOG = "/tmp/qxui.log"
CONFIG = "/tmp/qxui.ini"
MSG_READY, MSG_BIND, MSG_BIND_ACK = 9, 25, 39
VHCI = "/sys/devices/platform/vhci_hcd.0"
HUB = 2
VENDOR_SETUP = [0x40, 0x02]


def vendor(w_value, data):
    return VENDOR_SETUP + list(struct.pack("<HHH", w_value, 0, len(data))), bytes(data)


FLEX = vendor(0x8562, [0x01, 0x04])
UNFLEX = vendor(0x8520, [0x02, 0x04])
RESET = vendor(0, [0x01, 0x02])
HFC_ON = vendor(0, [0x01, 0x00])
HFC_OFF = vendor(0, [0x02, 0x00])
BOOT_ROM = vendor(0, [0x01, 0x03])


def adapter_records():
    """Two adapters' parts on two hubs of the maker, and devices nobody knows."""
    return [
        kvm.kvm_record(HUB, kvm.HUB),
        kvm.kvm_record(3, kvm.CARD, hub=HUB, serial="CARD0001"),
        kvm.kvm_record(4, kvm.EMULATOR, hub=HUB, serial="EMU0000000000001"),
        kvm.kvm_record(5, kvm.ATX, hub=HUB),
        kvm.kvm_record(6, kvm.EMULATOR, hub=9, serial="EMU0000000000002"),
        kvm.kvm_record(7, kvm.CARD, hub=9, vendor=0x1234),   # another maker's
        kvm.kvm_record(8, 9, hub=HUB),                        # the maker's, unknown product
        kvm.kvm_record(9, kvm.EMULATOR, state=0, hub=HUB),    # a record of a gone device
    ]


def log_text():
    return qxtest.read(LOG) or ""


def token_of(raw):
    return struct.unpack_from("<Q", raw, 17)[0]


class KvmHub(unittest.TestCase):
    def setUp(self):
        self.answers = kvm.HubAnswers(plan=[2, 0, "short", "none"], default=1)
        self.fake = fs.FakeServer(devices=adapter_records(), on_message=self.answers).start()
        with open(CONFIG, "w") as f:
            f.write("[General]\nAutoFind=false\nClientId=tester\n[Settings]\nManualHubs=127.0.0.1:%d\n"
                    % self.fake.port)
        try:
            os.unlink(LOG)
        except FileNotFoundError:
            pass
        qxtest.start_daemon(log=LOG, config=CONFIG)
        self.assertTrue(self.fake.wait_for(lambda t: any(e.get("type") == MSG_READY for e in t), timeout=15))
        self.assertTrue(qxtest.wait_for(lambda: "KVM Hub" in qxtest.control("LIST")[0], timeout=10))

    def tearDown(self):
        qxtest.stop_daemon()
        self.fake.stop()

    def custom(self, word, connection=1):
        out, code = qxtest.control("CUSTOM EVENT,%d,%s" % ((connection << 32) | HUB, word))
        self.assertEqual((out, code), ("OK", 0), word)

    def requests_reach(self, n, timeout=15):
        self.assertTrue(qxtest.wait_for(lambda: len(self.answers.taken()) >= n, timeout=timeout),
                        (len(self.answers.taken()), log_text()[-3000:]))
        return self.answers.taken()

    def logged(self, text, timeout=15):
        self.assertTrue(qxtest.wait_for(lambda: text in log_text(), timeout=timeout), text)

    def test_custom_words_become_hub_requests_that_complete(self):
        # Flex: a vendor request without completion, token 0.
        self.custom("FLEX")
        got = self.requests_reach(1)
        self.assertEqual(got[0], kvm.hub_request(HUB, *FLEX))

        # HFC on, answered with 2: success, then the hub reset.
        self.custom("hfc=on")
        got = self.requests_reach(3)
        self.assertNotEqual(token_of(got[1]), 0)
        self.assertEqual(got[1], kvm.hub_request(HUB, *HFC_ON, token=token_of(got[1])))
        self.assertEqual(got[2], kvm.hub_request(HUB, *RESET))
        self.logged("Enabled HFC")
        self.logged("Hub Reset")

        # HFC off, answered with 0: the error line and no reset.
        self.custom("Hfc=Off")
        self.logged("Error 0 switching Hub HFC off")
        got = self.answers.taken()
        self.assertEqual(len(got), 4)
        self.assertEqual(got[3], kvm.hub_request(HUB, *HFC_OFF, token=token_of(got[3])))
        self.assertNotEqual(token_of(got[3]), token_of(got[1]))

        # Boot from ROM with an answer too short to hold a result: a failure once the
        # wait ends; HFC on with no answer at all: the same.
        self.custom("boot_rom")
        self.logged("Error 0 switching Hub boot from ROM", timeout=20)
        self.custom("hfc=on")
        self.logged("No answer from the hub within 5000 ms", timeout=20)
        self.logged("Error 0 switching Hub HFC on", timeout=5)
        got = self.answers.taken()
        self.assertEqual(len(got), 6)
        self.assertEqual(got[4], kvm.hub_request(HUB, *BOOT_ROM, token=token_of(got[4])))
        self.assertEqual(got[5], kvm.hub_request(HUB, *HFC_ON, token=token_of(got[5])))
        self.assertNotIn("BOOT ROM set OK", log_text())

        # Reboot: the reset request and its log line.
        self.custom("reboot_hub")
        got = self.requests_reach(7)
        self.assertEqual(got[6], kvm.hub_request(HUB, *RESET))
        self.logged("Rebooted Hub")

        # A request for a connection that does not exist stays here, with its log line; an
        # unknown word sends nothing.
        self.custom("unflex", connection=2)
        self.custom("unflexx")
        self.logged("Failed to send HUB request for host unswitch, is the hub still connected?")
        self.custom("unflex")
        got = self.requests_reach(8)
        self.assertEqual(got[7], kvm.hub_request(HUB, *UNFLEX))
        time.sleep(0.5)
        self.assertEqual(len(self.answers.taken()), 8)

        # Still serving after the records of unknown devices and every answer.
        out, code = qxtest.control("GET CLIENT STATE")
        self.assertEqual(code, 0)
        self.assertIn("KVM Capture", out)



class KvmCompanions(unittest.TestCase):
    """An emulator used here and bound to its serial node uses the free capture card of its
    hub, seen at the fake server as a request to use the card."""
    EXTRA_CONFIG = ""
    EXPECTED_BINDS = [4, 3]

    def setUp(self):
        self.fake = fs.FakeServer(devices=[
            kvm.kvm_record(HUB, kvm.HUB),
            kvm.kvm_record(3, kvm.CARD, hub=HUB, serial="CARD0001"),
            kvm.kvm_record(4, kvm.EMULATOR, hub=HUB, serial="EMU0000000000001"),
            kvm.kvm_record(6, kvm.CARD, hub=9, serial="CARD0002"),  # another adapter's card
        ], on_message=self.on_message).start()
        with open(CONFIG, "w") as f:
            f.write("[General]\nAutoFind=false\nClientId=tester\n[Settings]\nManualHubs=127.0.0.1:%d\n"
                    % self.fake.port + self.EXTRA_CONFIG)
        try:
            os.unlink(LOG)
        except FileNotFoundError:
            pass
        qxtest.start_daemon(log=LOG, config=CONFIG)
        self.assertTrue(qxtest.wait_for(lambda: "KVM Emulator" in qxtest.control("LIST")[0], timeout=15))

    def tearDown(self):
        qxtest.stop_daemon()
        self.fake.stop()

    def on_message(self, peer, entry, msg):
        if entry["type"] == MSG_BIND:
            address = entry["address"]
            product = {3: kvm.CARD, 4: kvm.EMULATOR}.get(address, 9)
            peer.send(fs.message(MSG_BIND_ACK, bind_ack(1), address=address))
            peer.send(kvm.kvm_record(address, product, state=3, hub=HUB, ours=True,
                                     serial="EMU0000000000001" if address == 4 else "CARD0001"))
            return True
        return False

    def binds(self):
        return [e["address"] for e in self.fake.messages(MSG_BIND)]

    def test_bound_emulator_uses_the_card_of_its_hub(self):
        out, code = qxtest.control("USE,%d" % ((1 << 32) | 4))
        self.assertEqual(code, 0, out)
        self.assertTrue(qxtest.wait_for(lambda: (qxtest.read(VHCI + "/attach") or "").strip(), timeout=10))
        port = int((qxtest.read(VHCI + "/attach") or "").split()[0])
        # The kernel's view: the emulator's interface on that port has its serial node.
        with open(VHCI + "/status", "w") as f:
            f.write("hub port sta spd dev      sockfd local_busid\n")
            for p in range(16):
                f.write("%s  %04d 006 002 00010002 000005 %s\n" % ("hs" if p < 8 else "ss", p,
                                                                     "3-1" if p == port else "0-0"))
        send_uevent("add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0")
        self.assertTrue(qxtest.wait_for(lambda: "Kernel device /dev/ttyACM0 added" in log_text(), timeout=10))
        if 3 in self.EXPECTED_BINDS:
            self.assertTrue(qxtest.wait_for(lambda: 3 in self.binds(), timeout=10),
                            (self.binds(), log_text()[-2000:]))
        # Round trips through the main loop: the binding has been handled by now.
        for _ in range(2):
            qxtest.control("GET CLIENT STATE")
        time.sleep(0.5)
        self.assertEqual(self.binds(), self.EXPECTED_BINDS)


class KvmKeyboardPassthrough(KvmCompanions):
    """With keyboard pass-through on, the emulator alone acts as a keyboard: no card used."""
    EXTRA_CONFIG = "[KVM]\nKeyboardPassthrough=true\n"
    EXPECTED_BINDS = [4]


if __name__ == "__main__":
    unittest.main(verbosity=2)
