"""The command language of a running daemon driven with "qxui -t": exact reply texts of the
empty client, settings commands, address errors, time-outs and exit codes."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest  # noqa: E402

CONFIG = "/tmp/qxui.ini"
LOG = "/tmp/qxui.log"

EMPTY_LIST = (
    "Quorvex Client IPC, below are the available devices:\n"
    "(Value in brackets = address, * = Auto-Use)\n"
    "\n"
    "\n"
    "Auto-Find currently {autofind}\n"
    "Auto-Use All currently {all}\n"
    "Reverse Lookup currently {reverse}\n"
    "Reverse SSL Lookup currently off\n"
    "Quorvex Client is running as a service"
)


def empty_list(autofind="on", all="off", reverse="off"):
    return EMPTY_LIST.format(autofind=autofind, all=all, reverse=reverse)


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        qxtest.start_daemon(log=LOG, config=CONFIG)

    @classmethod
    def tearDownClass(cls):
        qxtest.stop_daemon()

    def ctl(self, command):
        r = qxtest.run("-t", command)
        return r.stdout, r.returncode

    def test_queries_answer_exactly(self):
        cases = [
            ("IS SERVICE", "TRUE\n", 0),
            ("is service", "TRUE\n", 0),
            ("version", "6.0.2\n", 0),
            ("HAS CMDLINE ARG,x", "FALSE\n", 0),
            ("NOPE", 'ERROR: Unknown IPC request "NOPE"\n', 2),
            (" LIST  X ", 'ERROR: Unknown IPC request " LIST  X "\n', 2),
            ("GET LOG PATH", LOG + "\n", 0),
            ("GET CLIENT STATE", "<state/>\n\n", 0),
            ("DEVICE INFO,4294967298", "\n", 0),
            ("SERVER INFO,GARNET", "\n", 0),
            ("GET_CONNECTION_IP_AS_STRING,1", "\n", 0),
            ("MANUAL HUB LIST", "\n", 0),
        ]
        for command, out, code in cases:
            with self.subTest(command=command):
                self.assertEqual(self.ctl(command), (out, code))

    def test_address_errors(self):
        cases = [
            ("USE,nosuch.1", "ERROR: Invalid address"),
            ("USE, 4294967298x", "ERROR: Invalid address"),
            ("USE,-5", "ERROR: Invalid address"),
            ("USE,host.", "ERROR: Invalid address"),
            ("STOP USING,nosuch.1", "ERROR: invalid address"),
            ("DEVICE INFO,nosuch.1", "ERROR: invalid address"),
            ("DEVICE RENAME,nosuch.1,x", "ERROR: Invalid address"),
            ("AUTO USE PORT,nosuch.1", "ERROR: Invalid address"),
            ("AUTO USE DEVICE,nosuch.1", "ERROR: Invalid address"),
            ("AUTO USE DEVICE PORT,nosuch.1", "ERROR: Invalid address"),
            ("CUSTOM EVENT,nosuch.1,x", "ERROR: Invalid address"),
            ("ADD REVERSE,ABC123", "ERROR: Specify <server serial>,<client[:port]>"),
            ("REMOVE REVERSE,,host", "ERROR: Specify <server serial>,<client[:port]>"),
        ]
        for command, out in cases:
            with self.subTest(command=command):
                self.assertEqual(self.ctl(command), (out + "\n", 2))

    def test_empty_list_and_switches(self):
        self.assertEqual(self.ctl("LIST"), (empty_list() + "\n", 0))
        # The switches are settings: LIST and HELP follow them.
        self.assertEqual(self.ctl("CONFIG_WRITE_BOOL,/AutoShare/All,1"), ("OK\n", 0))
        self.assertEqual(self.ctl("LIST")[0], empty_list(all="on") + "\n")
        self.assertIn("Turn auto-use all devices off:\n", self.ctl("HELP")[0])
        self.assertEqual(self.ctl("AUTO USE ALL"), ("OK\n", 0))
        self.ctl("CONFIG_WRITE_BOOL,/AutoShare/All,0")
        self.assertIn("Turn auto-use all devices on:\n", self.ctl("HELP")[0])

        self.assertEqual(self.ctl("AUTOFIND"), ("OK\n", 0))
        self.assertTrue(qxtest.wait_for(lambda: "Auto-Find currently off" in self.ctl("LIST")[0]))
        self.assertIn("Turn auto-find on:\n", self.ctl("HELP")[0])
        self.ctl("AUTOFIND")
        self.assertTrue(qxtest.wait_for(lambda: "Auto-Find currently on" in self.ctl("LIST")[0]))

        # ON when already on changes nothing; the bare word toggles.
        self.assertEqual(self.ctl("REVERSE ON"), ("OK\n", 0))
        self.assertTrue(qxtest.wait_for(lambda: self.ctl("LIST")[0] == empty_list(reverse="on") + "\n"))
        self.assertEqual(self.ctl("REVERSE ON"), ("OK\n", 0))
        time.sleep(0.3)
        self.assertEqual(self.ctl("LIST")[0], empty_list(reverse="on") + "\n")
        self.assertEqual(self.ctl("REVERSE"), ("OK\n", 0))
        self.assertTrue(qxtest.wait_for(lambda: self.ctl("LIST")[0] == empty_list() + "\n"))
        self.assertEqual(self.ctl("REVERSE OFF"), ("OK\n", 0))
        time.sleep(0.3)
        self.assertEqual(self.ctl("LIST")[0], empty_list() + "\n")

    def test_help_text(self):
        out, code = self.ctl("HELP")
        self.assertEqual(code, 0)
        lines = out.split("\n")
        self.assertEqual(lines[0], "")
        self.assertEqual(lines[1], "Quorvex Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):")
        self.assertEqual(lines[2], "")
        self.assertEqual(lines[3:5], ["List devices:", '    "LIST"'])
        self.assertEqual(lines[5:7], ["Get the detailed full client state as an XML Document:", "    GET CLIENT STATE"])
        self.assertEqual(lines[-6:-3], ["Help:", '    "HELP"', ""])
        self.assertEqual(lines[-3], 'E.g: To get a list of devices, %s -t "LIST"' % qxtest.QXUI)
        self.assertEqual(lines[-1], "")  # the LF "-t" adds; the reply itself ends without one
        self.assertTrue(out.endswith('E.g: Use a device, %s -t "USE,GARNET.114"\n' % qxtest.QXUI))
        self.assertEqual(out.count(":\n    "), 31)
        self.assertIn('Stop using all devices on all clients:\n    "STOP USING ALL[,<address>[:port] | <Skyloom address>]"\n', out)

    def test_settings_round_trip(self):
        cases = [
            ("CONFIG_WRITE_STRING,/General/Foo,a,b,c", "CONFIG_READ_STRING,/General/Foo", "a,b,c"),
            ("CONFIG_WRITE_STRING,/General/Empty", "CONFIG_READ_STRING,/General/Empty,zz", ""),
            (None, "CONFIG_READ_STRING,/General/None,x,y", "x,y"),
            (None, "CONFIG_READ_STRING,/General/None,", ""),
            ("CONFIG_WRITE_BOOL,/General/B,yes", "CONFIG_READ_BOOL,/General/B,1", "FALSE"),
            ("CONFIG_WRITE_BOOL,/General/B2,true", "CONFIG_READ_BOOL,/General/B2,0", "TRUE"),
            (None, "CONFIG_READ_BOOL,/General/NoBool,TRUE", "TRUE"),
            ("CONFIG_WRITE_INT,/General/I,42,1", "CONFIG_READ_INT,/General/I,0", "42"),
            ("CONFIG_WRITE_INT,/General/Neg,-5,TRUE", "CONFIG_READ_INT,/General/Neg,0", "-5"),
            (None, "CONFIG_READ_LONG,/General/NoInt,17x", "17"),
            ("CONFIG_WRITE_STRING,/General/Big,4294967297", "CONFIG_READ_LONG,/General/Big,0", "4294967297"),
        ]
        for write, read, value in cases:
            with self.subTest(write=write, read=read):
                if write:
                    self.assertEqual(self.ctl(write), ("OK\n", 0))
                self.assertEqual(self.ctl(read), (value + "\n", 0))
        # Written through to the file at once.
        self.assertIn("Foo=a,b,c", qxtest.read(CONFIG))

    def test_use_without_result_times_out_in_parallel(self):
        start = time.time()
        procs = [subprocess.Popen([qxtest.QXUI, "-t", "USE,4294967298"], stdout=subprocess.PIPE, text=True)
                 for _ in range(10)]
        results = [(p.communicate(timeout=30)[0], p.returncode) for p in procs]
        elapsed = time.time() - start
        for r in results:
            self.assertEqual(r, ("FAILED: API Timeout 3 sec\n", 1))
        self.assertGreaterEqual(elapsed, 2.9)
        self.assertLess(elapsed, 5.5)

    def test_other_waits_time_out(self):
        for command in ("LIST REVERSE,ABC", "STOP USING,4294967298", "USE,4294967298,secret"):
            with self.subTest(command=command):
                start = time.time()
                self.assertEqual(self.ctl(command), ("FAILED: API Timeout 3 sec\n", 1))
                self.assertLess(time.time() - start, 5)

    def test_commands_that_post_answer_ok(self):
        for command in ("SHOW", "STOP USING ALL", "STOP USING ALL LOCAL", "AUTO USE HUB, GARNET ",
                        "AUTO USE DEVICE,4294967298", "DEVICE RENAME,4294967298,Stick", "CUSTOM EVENT,4294967298,x",
                        "SERVER RENAME,127.0.0.1:7575,NEW", "ADD REVERSE,ABC123,client", "SSLREVERSE OFF"):
            with self.subTest(command=command):
                self.assertEqual(self.ctl(command), ("OK\n", 0))
        self.assertEqual(self.ctl("IS SERVICE"), ("TRUE\n", 0))

    def test_output_redirected_to_file(self):
        out = "/tmp/out.txt"
        r = qxtest.run("-t", "HELP", "-r", out)
        self.assertEqual((r.stdout, r.returncode), ("", 0))
        self.assertEqual(qxtest.read(out), self.ctl("HELP")[0])


class NoDaemon(unittest.TestCase):
    def test_control_without_running_client(self):
        r = qxtest.run("-t", "LIST")
        self.assertEqual(r.stdout, "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the "
                                   "client is already running before calling the IPC\n")
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
