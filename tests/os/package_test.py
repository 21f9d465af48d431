#!/usr/bin/env python3
"""The Debian package of `make deb` (build/deb/disksmart-report_*_all.deb, or
the file named by DISKSMART_DEB): lintian finds nothing to say, it installs
what the administrator's tools look for where they look, its service fails
exactly when a disk was failing, and its alerting rules pass promtool's
checks and tests (tests/os/rules_test.yml)."""
import configparser
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import reader_test  # noqa: E402  (the report fixtures)


def package():
    if os.environ.get("DISKSMART_DEB"):
        return os.environ["DISKSMART_DEB"]
    debs = glob.glob(os.path.join(ROOT, "build", "deb", "disksmart-report_*_all.deb"))
    if len(debs) != 1:
        raise SystemExit("package_test: want one build/deb/disksmart-report_*_all.deb (make deb), found %s" % debs)
    return debs[0]


DEB = package()


def setUpModule():
    global TREE, CONTROL, _tmp
    _tmp = tempfile.TemporaryDirectory()
    TREE = os.path.join(_tmp.name, "tree")
    CONTROL = os.path.join(_tmp.name, "control")
    subprocess.run(["dpkg-deb", "-x", DEB, TREE], check=True)
    subprocess.run(["dpkg-deb", "-e", DEB, CONTROL], check=True)


def tearDownModule():
    _tmp.cleanup()


def unit_file():
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(os.path.join(TREE, "lib/systemd/system/disksmart-report.service"))
    return parser


class Lintian(unittest.TestCase):
    def test_no_error_or_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", DEB], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        # Tags of every level it shows by default (errors and warnings) are faults.
        self.assertEqual(result.stdout, "", "lintian:\n" + result.stdout)
        self.assertEqual(result.returncode, 0, result.stderr)


class Contents(unittest.TestCase):
    def test_files_where_debian_looks(self):
        listing = subprocess.run(["dpkg-deb", "-c", DEB], check=True, stdout=subprocess.PIPE, text=True).stdout
        files = {line.split()[5].lstrip(".") for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, {
            "/usr/sbin/disksmart-report",
            "/usr/share/man/man8/disksmart-report.8.gz",
            "/lib/systemd/system/disksmart-report.service",
            "/usr/share/disksmart-report/disksmart-report.rules.yml",
            "/usr/share/doc/disksmart-report/changelog.gz",
            "/usr/share/doc/disksmart-report/copyright",
        })
        mode = os.stat(os.path.join(TREE, "usr/sbin/disksmart-report")).st_mode
        self.assertTrue(mode & 0o111, oct(mode))

    def test_depends_on_python3_alone(self):
        fields = subprocess.run(["dpkg-deb", "-f", DEB, "Depends", "Architecture"], check=True,
                                stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(fields.split("\n")[0], "Depends: python3")
        self.assertIn("Architecture: all", fields)

    def test_installed_reader_runs(self):
        # The installed copy, with Debian's python3: its help names the exit bits.
        result = subprocess.run(["/usr/bin/python3", os.path.join(TREE, "usr/sbin/disksmart-report"), "--help"],
                                stdout=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0)
        for bit in ("0x01", "0x02", "0x04", "0x08"):
            self.assertIn("  %s  " % bit, result.stdout)

    def test_manual_page(self):
        result = subprocess.run(["man", "--warnings", "-l", "-Tutf8", os.path.join(TREE, "usr/share/man/man8/disksmart-report.8.gz")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        text = re.sub(".\x08", "", result.stdout).replace("\u2010", "-").replace("\u2212", "-")
        for words in ("--textfile PATH", "disksmart_boot_disk_failing", "DiskFailingAtBoot", "EXIT STATUS"):
            self.assertIn(words, text)


class Service(unittest.TestCase):
    def test_once_per_boot_after_the_local_file_systems(self):
        unit = unit_file()
        self.assertEqual(unit["Service"]["Type"], "oneshot")
        self.assertIn("local-fs.target", unit["Unit"]["After"].split())
        self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")
        self.assertNotIn("network", unit["Unit"].get("After", "") + unit["Unit"].get("Wants", ""))
        command = unit["Service"]["ExecStart"].split()
        self.assertEqual(command[0], "/usr/sbin/disksmart-report")
        self.assertEqual(command[command.index("--textfile") + 1], "/var/lib/prometheus/node-exporter/disksmart.prom")
        self.assertIn("--journal", command)

    def test_fails_exactly_when_a_disk_was_failing(self):
        # The reader's exit status -> the unit's result (systemd counts 0 and
        # SuccessExitStatus= as success).
        success = {0} | {int(s) for s in unit_file()["Service"].get("SuccessExitStatus", "").split()}
        rows = [
            (0x00, True, "every disk passed"),
            (0x02, True, "no report: firmware without the driver"),
            (0x04, True, "a disk without a verdict (its alert says so)"),
            (0x06, True, "no verdict and no report bits together"),
            (0x08, False, "a disk failing"),
            (0x0C, False, "failing and unknown"),
            (0x0A, False, "failing, with the no-report bit"),
            (0x01, False, "the textfile could not be written"),
        ]
        for status, succeeds, what in rows:
            with self.subTest(what):
                self.assertEqual(status in success, succeeds, "exit 0x%02X" % status)

    def test_enabled_on_install_not_started(self):
        # Started at installation a failing disk would fail the installation;
        # the service runs at the next boot.
        with open(os.path.join(CONTROL, "postinst")) as f:
            postinst = f.read()
        self.assertIn("deb-systemd-helper enable 'disksmart-report.service'", postinst)
        self.assertNotIn("deb-systemd-invoke", postinst)
        with open(os.path.join(CONTROL, "postrm")) as f:
            postrm = f.read()
        self.assertIn("deb-systemd-helper purge 'disksmart-report.service'", postrm)
        self.assertIn("disksmart.prom", postrm)


class AlertRules(unittest.TestCase):
    RULES = "usr/share/disksmart-report/disksmart-report.rules.yml"

    def promtool(self, *args):
        return subprocess.run(["promtool"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_check_rules(self):
        result = self.promtool("check", "rules", os.path.join(TREE, self.RULES))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("SUCCESS: 2 rules found", result.stdout)

    def test_rules_tests(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(os.path.join(TREE, self.RULES), tmp)
            shutil.copy(os.path.join(HERE, "rules_test.yml"), tmp)
            result = self.promtool("test", "rules", os.path.join(tmp, "rules_test.yml"))
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_reader_metrics_pass_promtool(self):
        # The text the service writes, of a report with every verdict.
        blob = reader_test.report([reader_test.entry(kind=2, verdict=v, detail=d, path=reader_test.PCI_ROOT0 +
                                                     reader_test.pci(4 + v, 0) + reader_test.END)
                                   for v, d in [(0, 0), (1, 2), (2, 0)]])
        run = reader_test.Run(["--prometheus"], blob)
        result = subprocess.run(["promtool", "check", "metrics"], input=run.out, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main(verbosity=1)
