"""The two commands a new user meets first must never mislead: test.sh forces the options
its passes rely on, fails when a pass finds no tests and sums up every pass in one line;
run.sh installs only what building and running need; the install target puts qxui on
the PATH."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(ROOT, "build"))
TEST_ONLY = ("libgtest-dev", "libgmock-dev", "libbenchmark-dev", "qemu-system-x86", "busybox-static", "xvfb",
             "python3-lz4", "socat")


def read(rel):
    with open(os.path.join(ROOT, rel)) as f:
        return f.read()


def junit(cases):
    body = "".join(f'<testcase name="{n}" status="{s}">{inner}</testcase>' for n, s, inner in cases)
    return f'<?xml version="1.0"?><testsuite tests="{len(cases)}">{body}</testsuite>'


def commands(script):
    """The script's commands with their continuation lines joined."""
    lines = re.sub(r"\\\n\s*", " ", script).splitlines()
    return [l for l in lines if not l.lstrip().startswith("#")]


class TestScript(unittest.TestCase):
    def test_every_configure_forces_the_options_its_pass_needs(self):
        configures = [c for c in commands(read("test.sh")) if c.strip().startswith("cmake -S")]
        self.assertEqual(len(configures), 3)
        for line in configures:
            with self.subTest(line=line):
                self.assertIn("-DQX_BUILD_TESTS=ON", line)
                self.assertRegex(line, r"-DQX_SANITIZE=(address|thread)?(\s|$)")
                self.assertIn("-DQX_BUILD_GUI=", line)

    def test_ctest_fails_without_tests_and_writes_results(self):
        script = read("test.sh")
        ctests = [c for c in commands(script) if re.search(r"\bctest\b", c) and "ctest-summary" not in c]
        self.assertTrue(ctests)
        for line in ctests:
            self.assertIn("--no-tests=error", line)
            self.assertIn("--output-junit", line)
        self.assertIn("scripts/ctest-summary.py", script)
        self.assertIn("scripts/test-deps.sh", script)

    def test_no_tests_is_an_error_for_ctest(self):
        with tempfile.TemporaryDirectory() as empty:
            with open(os.path.join(empty, "CTestTestfile.cmake"), "w") as f:
                f.write("# no tests\n")
            r = subprocess.run(["ctest", "--no-tests=error"], cwd=empty, capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_summary_line_over_every_pass(self):
        summary = os.path.join(ROOT, "scripts", "ctest-summary.py")
        with tempfile.TemporaryDirectory() as d:
            files = {
                "good": junit([("a", "run", ""), ("b", "run", ""), ("c", "notrun", "<skipped/>")]),
                "bad": junit([("a", "run", ""), ("b", "fail", '<failure message="x"/>')]),
                "empty": junit([]),
            }
            for name, text in files.items():
                with open(os.path.join(d, name + ".xml"), "w") as f:
                    f.write(text)
            arg = lambda n: f"{n}={os.path.join(d, n + '.xml')}"  # noqa: E731
            r = subprocess.run([sys.executable, summary, arg("good")], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout), (0, "PASSED -- good: 2 run, 2 passed, 0 failed, 1 skipped\n"))
            r = subprocess.run([sys.executable, summary, arg("good"), arg("bad")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "FAILED -- good: 2 run, 2 passed, 0 failed, 1 skipped; "
                                       "bad: 2 run, 1 passed, 1 failed, 0 skipped\n")
            for other in ("empty", "missing"):
                r = subprocess.run([sys.executable, summary, arg("good"), arg(other)], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1, (other, r.stdout))
                self.assertTrue(r.stdout.startswith("FAILED -- "), r.stdout)


class RunScript(unittest.TestCase):
    def test_run_installs_only_what_building_and_running_need(self):
        deps, test_deps, run = read("scripts/deps.sh"), read("scripts/test-deps.sh"), read("run.sh")
        for package in TEST_ONLY:
            with self.subTest(package=package):
                self.assertNotRegex(deps, r"\b%s\b" % re.escape(package))
                self.assertRegex(test_deps, r"\b%s\b" % re.escape(package))
        self.assertIn("scripts/deps.sh", run)
        self.assertNotIn("test-deps", run)

    def test_run_tells_what_it_started_and_what_to_try(self):
        run = read("run.sh")
        self.assertIn("pid", run)
        self.assertIn("system log", run)
        self.assertIn('-t \\"HELP\\"', run)
        self.assertIn('-t \\"EXIT\\"', run)


class Install(unittest.TestCase):
    def test_install_puts_qxui_in_bin(self):
        if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
            self.skipTest("no configured build tree at " + BUILD)
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            qxui = os.path.join(prefix, "bin", "qxui")
            self.assertTrue(os.access(qxui, os.X_OK))
            env = dict(os.environ, PATH=os.path.join(prefix, "bin") + ":" + os.environ.get("PATH", ""))
            r = subprocess.run(["qxui", "-h"], capture_output=True, text=True, env=env, timeout=30)
            self.assertEqual(r.returncode, 0)
            self.assertIn("Quorvex Client", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
