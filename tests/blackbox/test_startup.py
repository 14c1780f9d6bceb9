"""Start-up, daemon life cycle and the command line of the real qxui, as a user sees them.

Runs inside support/sandbox.sh (root, private namespaces, fake vhci_hcd, /dev/log listener).
"""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("QX_TEST_SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support")))
import qxtest as qx  # noqa: E402

LOG = "/tmp/qxui.log"
INI = "/tmp/qxui.ini"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
CONNECT_ERROR = ("IPC client AF_UNIX connect error 2 (No such file or directory). "
                 "Make sure the client is already running before calling the IPC")


def remove(*paths):
    for p in paths:
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


class CommandLine(unittest.TestCase):
    def tearDown(self):
        qx.kill_all_qxui()

    def test_help_prints_logo_and_switch_table(self):
        r = qx.run("-h")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "Quorvex Client 6.0.2, Use USB devices over a network")
        for switch, text in [("-c, --config=<str>", "configuration file to use"),
                             ("-t, --control=<str>", "Issue command to running client"),
                             ("-l, --log=<str>", 'log file to write ("OSEventLog"=syslog)'),
                             ("-n, --daemon", "run as a daemon"),
                             ("-r, --redirect=<str>",
                              "When used with argument t, redirect output to file instead of console")]:
            self.assertTrue(any(switch in l and l.rstrip().endswith(text) for l in lines), (switch, r.stdout))
        self.assertEqual(qx.run("--help").returncode, 0)

    def test_control_without_running_client(self):
        for cmd in ("IS SERVICE", "LIST"):
            r = qx.run("-t", cmd)
            self.assertEqual(r.stdout, CONNECT_ERROR + "\n")
            self.assertEqual(r.returncode, 2)
        # Control mode opens no configuration and starts nothing.
        self.assertFalse(os.path.exists("/tmp/qxclient_ipc"))

    def test_bad_command_lines_exit_1_with_a_message(self):
        cases = [(["-x"], "Unknown option 'x'"),
                 (["--bogus"], "Unknown long option 'bogus'"),
                 (["-c"], "Option 'c' requires a value."),
                 (["-n", "-l"], "Option 'l' requires a value."),
                 (["-t"], "Option 't' requires a value."),
                 (["stray"], "Unexpected parameter 'stray'")]
        for args, message in cases:
            with self.subTest(args=args):
                r = qx.run(*args)
                self.assertEqual(r.returncode, 1, r)
                self.assertIn(message, r.stderr)
                self.assertIn("Usage:", r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(qx.qxui_pids(), [])
        self.assertIsNone(qx.daemon_pid())

    def test_console_start_without_display_explains_itself(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = qx.run(env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no display", r.stdout)

    def test_daemon_without_rights_asks_for_sudo(self):
        r = qx.run_as(65534, "-n", "-l", "/tmp/nobody.log")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Please run with sudo", r.stderr)
        self.assertIsNone(qx.daemon_pid())
        self.assertEqual(qx.qxui_pids(), [])


class Daemon(unittest.TestCase):
    def setUp(self):
        remove(LOG, INI)
        open(qx.SYSLOG, "w").close()

    def tearDown(self):
        qx.stop_daemon()
        qx.kill_all_qxui()

    def start(self, *extra):
        pid = qx.start_daemon("-e", *extra, log=LOG, config=INI)
        self.assertIsNotNone(pid)
        return pid

    def test_daemon_detaches_and_logs_start_up_in_order(self):
        r = qx.run("-n", "-l", LOG, "-c", INI, "-e")
        self.assertEqual(r.returncode, 0)  # the parent returns at once
        self.assertTrue(qx.wait_for(lambda: qx.control("IS SERVICE") == ("TRUE", 0)))
        pid = qx.daemon_pid()
        self.assertTrue(pid and qx.alive(pid))
        self.assertEqual(open(qx.PIDFILE).read(), str(pid))  # no line end
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), "/")
        self.assertEqual(os.getsid(pid), pid)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")

        text = qx.read(LOG)
        self.assertRegex(text.splitlines()[0], "^" + STAMP + "INFO  :Log Started$")
        at = 0
        for step in ["INFO  :Log Started", "INFO  :Quorvex Client 6.0.2 starting (Compiled: ",
                     "INFO  :Client OS is Linux", f"INFO  :Using config at {INI}", "INFO  :Administrator mode",
                     "INFO  :IPC available at /tmp/qxclient", "INFO  :Quorvex Client is running as a service"]:
            found = text.find(step, at)
            self.assertGreaterEqual(found, 0, (step, text))
            at = found

        # -e wrote AutoFind=0 into an owner-only file.
        self.assertIn("AutoFind=0", qx.read(INI))
        self.assertEqual(stat.S_IMODE(os.stat(INI).st_mode), 0o600)
        # The daemon's own umask is 022, not 0: its log file is not world-writable.
        self.assertEqual(stat.S_IMODE(os.stat(LOG).st_mode) & 0o022, 0)

    def test_long_daemon_switch_and_admin_mode(self):
        with open(INI, "w") as f:
            f.write("[General]\nAdminMode=0\n")
        for args, admin in ((["--daemon"], False), (["--daemon", "-a"], True), (["-n", "--admin"], True)):
            with self.subTest(args=args):
                remove(LOG)
                r = qx.run(*args, "-l", LOG, "-c", INI)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(qx.wait_for(lambda: qx.control("IS SERVICE") == ("TRUE", 0)), qx.read(LOG))
                self.assertEqual("INFO  :Administrator mode" in qx.read(LOG), admin)
                qx.stop_daemon()

    def test_second_instances_hand_over(self):
        pid = self.start()
        r = qx.run("-n", "-l", "/tmp/second.log")
        self.assertEqual(r.returncode, 0)
        self.assertIn("An instance of Quorvex Client service is already running!", r.stderr)
        self.assertEqual(qx.qxui_pids(), [pid])
        self.assertEqual(qx.daemon_pid(), pid)
        self.assertFalse(os.path.exists("/tmp/second.log"))

        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = qx.run(env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "Quorvex Client is currently running as a service, run:\n\n"
                                   f'{qx.QXUI} -t "HELP"\n\non the command line for help.\n')
        self.assertEqual(qx.qxui_pids(), [pid])

    def test_clear_log_restarts_the_file(self):
        self.start()
        self.assertGreater(len(qx.read(LOG).splitlines()), 3)
        self.assertEqual(qx.control("CLEAR LOG"), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: len((qx.read(LOG) or "").splitlines()) == 1))
        self.assertRegex(qx.read(LOG), "^" + STAMP + "INFO  :Log Started\n$")

    def test_second_run_appends_below_the_first(self):
        self.start()
        qx.stop_daemon()
        first = qx.read(LOG)
        self.start()
        text = qx.read(LOG)
        self.assertTrue(text.startswith(first))
        self.assertEqual(len(re.findall("INFO  :Log Started", text)), 2)

    def test_sigterm_ends_the_daemon_cleanly(self):
        pid = self.start()
        t0 = time.time()
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertLess(time.time() - t0, 5)
        self.assertFalse(os.path.exists(qx.PIDFILE))
        self.assertTrue(qx.wait_for(lambda: any("Caught SIGTERM, shutting down client" in t
                                                for _, t in qx.syslog_records()), timeout=2))
        sigterm = [(p, t) for p, t in qx.syslog_records() if "Caught SIGTERM" in t]
        self.assertEqual(len(sigterm), 1, qx.read(qx.SYSLOG))
        self.assertEqual(sigterm[0][0], 14)  # user facility, informational
        # The command interface's files went with it.
        self.assertFalse(os.path.exists("/tmp/qxclient_ipc/socket"))
        self.assertFalse(os.path.exists("/tmp/qxclient"))

    def test_restart_after_a_hard_kill_reuses_the_stale_files(self):
        pid = self.start()
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertTrue(os.path.exists("/tmp/qxclient_ipc/socket"))  # left behind, nobody listening
        self.assertEqual(qx.control("IS SERVICE")[1], 2)
        second = self.start()
        self.assertNotEqual(second, pid)
        self.assertEqual(qx.control("IS SERVICE"), ("TRUE", 0))

    def test_sigterm_and_exit_together_end_it_once(self):
        pid = self.start()
        os.kill(pid, signal.SIGTERM)
        qx.control("EXIT")
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertFalse(os.path.exists(qx.PIDFILE))
        self.assertNotIn("ERROR :", qx.read(LOG))

    def test_delete_config_on_exit(self):
        pid = self.start()
        self.assertTrue(os.path.exists(INI))
        self.assertEqual(qx.control("DELETE_CONFIG_ON_EXIT"), ("OK", 0))
        self.assertTrue(os.path.exists(INI))  # nothing happens before the exit
        self.assertEqual(qx.control("EXIT"), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertFalse(os.path.exists(INI))
        self.assertFalse(os.path.exists(qx.PIDFILE))

    def test_exit_keeps_the_config(self):
        pid = self.start()
        self.assertEqual(qx.control("EXIT"), ("OK", 0))
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertIn("AutoFind=0", qx.read(INI))

    def test_crash_is_reported_and_the_process_dies(self):
        pid = self.start()
        os.kill(pid, signal.SIGSEGV)
        self.assertTrue(qx.wait_for(lambda: not qx.alive(pid), timeout=5))
        self.assertTrue(qx.wait_for(lambda: any("backtrace complete" in t for _, t in qx.syslog_records()),
                                    timeout=2))
        records = qx.syslog_records()
        texts = [t for _, t in records]
        first = next(i for i, t in enumerate(texts) if t.endswith("Quorvex Client crashed, backtrace follows..."))
        last = next(i for i, t in enumerate(texts) if t.endswith("Quorvex Client backtrace complete"))
        self.assertLess(first, last)
        frames = [t for t in texts[first + 1:last] if "[bt]: " in t]
        self.assertGreaterEqual(len(frames), 1)
        self.assertLessEqual(len(frames), 16)
        self.assertTrue(all(p == 11 for p, _ in records[first:last + 1]))  # user facility, error

    def test_syslog_target_sends_every_record_at_alert(self):
        r = qx.run("-n", "-c", INI)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(qx.wait_for(lambda: qx.control("IS SERVICE") == ("TRUE", 0)))
        self.assertTrue(qx.wait_for(lambda: any("running as a service" in t for _, t in qx.syslog_records())))
        mine = [(p, t) for p, t in qx.syslog_records() if t.startswith("Quorvex Client: ")]
        self.assertIn((9, "Quorvex Client: Quorvex Client is running as a service"), mine)
        self.assertTrue(all(p == 9 for p, _ in mine), mine)

    def test_unwritable_log_path_is_reported_and_the_daemon_runs(self):
        r = qx.run("-n", "-l", "/nonexistent/dir/x.log", "-c", INI)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(qx.wait_for(lambda: qx.control("IS SERVICE") == ("TRUE", 0)))
        # The message box becomes a log line; with no file and no terminal it reaches the system log.
        self.assertTrue(qx.wait_for(lambda: any(
            "INFO  :The log file /nonexistent/dir/x.log cannot be opened (2)" in t for _, t in qx.syslog_records())),
            qx.read(qx.SYSLOG))

    def test_unreadable_config_gives_defaults(self):
        os.makedirs("/tmp/confdir", exist_ok=True)
        with open("/tmp/garbage.ini", "wb") as f:
            f.write(bytes(range(256)) * 8 + b"\n[General\n=x\nAdminMode\n")
        for config, message in (("/tmp/confdir", "ERROR :Configuration file /tmp/confdir is a directory, using defaults"),
                                ("/tmp/garbage.ini", "INFO  :Using config at /tmp/garbage.ini")):
            with self.subTest(config=config):
                remove(LOG)
                r = qx.run("-n", "-l", LOG, "-c", config)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(qx.wait_for(lambda: qx.control("IS SERVICE") == ("TRUE", 0)), qx.read(LOG))
                self.assertIn(message, qx.read(LOG))
                self.assertIn("INFO  :Administrator mode", qx.read(LOG))
                qx.stop_daemon()

    def test_failed_start_leaves_no_pid_file(self):
        # A mount point where the request pipe belongs (it can be neither removed nor moved
        # aside) blocks the command interface.
        os.makedirs("/tmp/qxclient/keep", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp/qxclient"], check=True)
        os.makedirs("/tmp/qxclient/keep", exist_ok=True)
        try:
            r = qx.run("-n", "-l", LOG, "-c", INI)
            self.assertEqual(r.returncode, 1)  # the starting shell waits and learns why
            self.assertIn("Quorvex Client cannot be started", r.stderr)
            self.assertTrue(qx.wait_for(lambda: "failed" in (qx.read(LOG) or "")))
            self.assertTrue(qx.wait_for(lambda: not qx.qxui_pids(), timeout=5))
            self.assertIn("ERROR :IPC Server (mknod server pipe /tmp/qxclient) failed, error 16 "
                          "(Device or resource busy)", qx.read(LOG))
            self.assertFalse(os.path.exists(qx.PIDFILE))
            self.assertFalse(os.path.exists("/tmp/qxclient_ipc"))
        finally:
            subprocess.run(["umount", "/tmp/qxclient"], check=True)
            os.rmdir("/tmp/qxclient/keep")
            os.rmdir("/tmp/qxclient")


class ConfigFiles(unittest.TestCase):
    """Which configuration file a daemon uses without -c."""

    def tearDown(self):
        qx.stop_daemon()
        qx.kill_all_qxui()

    def run_daemon(self, binary, home):
        os.makedirs(home, exist_ok=True)
        remove(LOG)
        env = dict(os.environ, HOME=home)
        r = subprocess.run([binary, "-n", "-e", "-l", LOG], capture_output=True, text=True, env=env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(qx.wait_for(lambda: qx.control("IS SERVICE") == ("TRUE", 0)), qx.read(LOG))

    def test_per_user_file(self):
        self.run_daemon(qx.QXUI, "/tmp/home1")
        self.assertIn("INFO  :Using config at /tmp/home1/.qxui", qx.read(LOG))
        self.assertIn("AutoFind=0", qx.read("/tmp/home1/.qxui"))
        self.assertEqual(stat.S_IMODE(os.stat("/tmp/home1/.qxui").st_mode), 0o600)

    def test_file_beside_the_executable_is_read_but_never_written(self):
        os.makedirs("/tmp/beside", exist_ok=True)
        shutil.copy2(qx.QXUI, "/tmp/beside/qxui")
        beside = "[General]\nAdminMode=0\nRDPMode=1\n"
        with open("/tmp/beside/qxui.ini", "w") as f:
            f.write(beside)
        self.run_daemon("/tmp/beside/qxui", "/tmp/home2")
        log = qx.read(LOG)
        self.assertIn("INFO  :Found config in executable path, using /tmp/beside/qxui.ini", log)
        self.assertIn("INFO  :RDP Mode", log)
        self.assertNotIn("Administrator mode", log)
        self.assertEqual(qx.read("/tmp/beside/qxui.ini"), beside)
        # Changes go to the per-user file of the executable's name, owner-only.
        self.assertIn("AutoFind=0", qx.read("/tmp/home2/.qxui") or "")
        self.assertEqual(stat.S_IMODE(os.stat("/tmp/home2/.qxui").st_mode), 0o600)


if __name__ == "__main__":
    unittest.main(verbosity=2)
