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
        # The textfile collector's folder is the package's: the program does not make it.
        folders = {line.split()[5].lstrip(".").rstrip("/") for line in listing.splitlines() if line.startswith("d")}
        self.assertIn("/var/lib/prometheus/node-exporter", folders)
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
        for words in ("--textfile PATH", "--wait SECONDS", "disksmart_boot_disk_failing", "DiskFailingAtBoot",
                      "DiskReportStale", "DiskPendingSectors", "EXIT STATUS"):
            self.assertIn(words, text)
        # Each exit bit of the program's --help has its paragraph.
        for bit in ("0x01", "0x02", "0x04", "0x08", "0x10", "0x20"):
            self.assertRegex(text, r"\n +%s +[A-Z]" % bit)

    def test_copyright_machine_readable_with_the_trees_licence(self):
        with open(os.path.join(TREE, "usr/share/doc/disksmart-report/copyright")) as f:
            text = f.read()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), paragraphs[0])
        files = [p for p in paragraphs if p.startswith("Files: ")]
        self.assertEqual(len(files), 1)
        self.assertIn("\nLicense: BSD-2-Clause-Patent", files[0])
        licence = [p for p in paragraphs if p.startswith("License: BSD-2-Clause-Patent\n")]
        self.assertEqual(len(licence), 1, "the licence's text, in a stand-alone License paragraph")
        # The text is the LICENSE file's at the tree's root (after its copyright and SPDX lines).
        body = [l[1:] if l != " ." else "" for l in licence[0].splitlines()[1:]]
        with open(os.path.join(ROOT, "LICENSE")) as f:
            tree = f.read().split("SPDX-License-Identifier: BSD-2-Clause-Patent\n\n", 1)[1]
        self.assertEqual([l.strip() for l in body], [l.strip() for l in tree.rstrip("\n").splitlines()])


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
        # Drives that no file system needs come up late: their names are waited for, a bounded time.
        self.assertEqual(command[command.index("--wait") + 1], "30")

    def test_sandbox(self):
        # systemd's own score of the unit's sandbox (0 safest, 10 most exposed).
        result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                                 os.path.join(TREE, "lib/systemd/system/disksmart-report.service")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        m = re.search(r"Overall exposure level for disksmart-report\.service: (\d+\.\d)", result.stdout)
        self.assertIsNotNone(m, result.stdout)
        self.assertLessEqual(float(m.group(1)), 2.0, result.stdout)
        unit = unit_file()["Service"]
        # What it still needs: /sys read (efivarfs among it) and the textfile's folder written.
        self.assertEqual(unit["ReadWritePaths"], "/var/lib/prometheus/node-exporter")
        for key in ("InaccessiblePaths", "TemporaryFileSystem", "BindPaths", "PrivateUsers", "User"):
            self.assertNotIn(key, unit)

    def test_verify(self):
        # systemd-analyze verify in a root of the package's files and this
        # machine's targets (its default dependencies), man pages not looked up.
        with tempfile.TemporaryDirectory() as root:
            units = os.path.join(root, "lib/systemd/system")
            os.makedirs(units)
            for name in glob.glob("/lib/systemd/system/*.target") + glob.glob("/lib/systemd/system/*.slice"):
                shutil.copy(name, units)
            shutil.copytree(TREE, root, dirs_exist_ok=True, symlinks=True)
            result = subprocess.run(["systemd-analyze", "verify", "--root=" + root, "--man=no",
                                     "disksmart-report.service"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""))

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
            (0x10, True, "disks left out (their alert says so)"),
            (0x20, True, "the check off (its alert says so)"),
            (0x14, True, "disks left out, one passed disk without a verdict"),
            (0x36, True, "every bit that is not a failure"),
            (0x18, False, "a disk failing, others left out"),
            (0x11, False, "disks left out, the textfile not written"),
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
        self.assertIn("SUCCESS: 15 rules found", result.stdout)

    def test_rules_tests(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(os.path.join(TREE, self.RULES), tmp)
            shutil.copy(os.path.join(HERE, "rules_test.yml"), tmp)
            result = self.promtool("test", "rules", os.path.join(tmp, "rules_test.yml"))
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_reader_metrics_pass_promtool(self):
        # The text the service writes: a version 1 report with every verdict,
        # a version 2 one with every sign of both kinds, the report-level
        # metrics alone (no report, one refused).
        v1 = reader_test.report([reader_test.entry(kind=2, verdict=v, detail=d, path=reader_test.PCI_ROOT0 +
                                                   reader_test.pci(4 + v, 0) + reader_test.END)
                                 for v, d in [(0, 0), (1, 2), (2, 0)]])
        v2 = reader_test.report([reader_test.Version2.SATA, reader_test.Version2.NVME, reader_test.Version2.SPARSE])
        for what, blob in [("version 1", v1), ("version 2", v2), ("no report", None),
                           ("refused", reader_test.report([], signature=b"XXXX"))]:
            with self.subTest(what):
                run = reader_test.Run(["--prometheus"], blob)
                result = subprocess.run(["promtool", "check", "metrics"], input=run.out, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main(verbosity=1)
