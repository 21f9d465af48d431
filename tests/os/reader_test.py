#!/usr/bin/env python3
"""The Linux reader, os/disksmart-report: against the variables the driver's
host tests leave (ReportSamples in tests/driver/report_test.cpp, directory in
DISKSMART_REPORT_SAMPLES), hostile files (tests/os/hostile_reports.py, which
DiskSmartDiag.efi's tests read too) and small /sys trees for the Linux names."""
import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_reports import END, PCI_ROOT0, entry, node, pci, report  # noqa: E402
import hostile_reports  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "..", "os", "disksmart-report")
GUID = "0c63364f-e599-4e5e-b5b2-5d3e7b6d030a"


def load_reader():
    loader = importlib.machinery.SourceFileLoader("disksmart_report", READER)
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


reader = load_reader()


def sample(name):
    directory = os.environ.get("DISKSMART_REPORT_SAMPLES")
    if not directory:
        raise unittest.SkipTest("DISKSMART_REPORT_SAMPLES is not set (CTest sets it)")
    with open(os.path.join(directory, name + ".efivar"), "rb") as f:
        return f.read()


class Run:
    """One run of the reader: its exit status, output and error lines."""

    def __init__(self, args, blob=None, sysfs=None):
        self.tmp = tempfile.TemporaryDirectory()
        if blob is not None:
            path = os.path.join(self.tmp.name, "report.efivar")
            with open(path, "wb") as f:
                f.write(blob)
            args = ["--file", path] + args
        args = args + ["--sys", sysfs if sysfs is not None else os.path.join(self.tmp.name, "no-sys")]
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            self.status = reader.main(args, out, err)
        self.out, self.err = out.getvalue(), err.getvalue()
        self.tmp.cleanup()

    def json(self):
        return json.loads(self.out)

    def disk_lines(self):
        return [l for l in self.out.splitlines()[1:] if l.split()[0] in ("SATA", "NVMe", "NVMe-scan")]


def make_sys(root, tree):
    """Directories (and files: path -> text) of a small /sys."""
    for path in tree:
        full = os.path.join(root, path)
        if isinstance(tree, dict) and tree[path] is not None:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(tree[path])
        else:
            os.makedirs(full, exist_ok=True)


# The machine of the samples: AHCI at 00:1f.2 (two ports), NVMe at 00:04.0.
QEMU_SYS = [
    "firmware/efi/efivars",
    "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda",
    "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb",
    "devices/pci0000:00/0000:00:1f.2/ata3/host2/scsi_host",
    "devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1",
    "devices/pci0000:00/0000:00:01.0",
]


class SamplesFromTheDriver(unittest.TestCase):
    """What the driver's checks leave, read back."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sys = os.path.join(self.tmp.name, "sys")
        make_sys(self.sys, QEMU_SYS)

    def tearDown(self):
        self.tmp.cleanup()

    def test_failing_nvme_and_two_sata_disks(self):
        blob = sample("three-disks-nvme-failing")
        run = Run([], blob, self.sys)
        self.assertEqual(run.status, 0x08)
        lines = run.disk_lines()
        self.assertEqual(len(lines), 3, run.out)
        self.assertEqual(lines[0].split()[:4], ["SATA", "QEMU", "HARDDISK", "PASSED"])
        self.assertIn("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)  0000:00:1f.2 ata1 sda", lines[0])
        self.assertIn("Sata(0x1,0xFFFF,0x0)  0000:00:1f.2 ata2 sdb", lines[1])
        self.assertIn("FAILING (critical warning 0x02)", lines[2])
        self.assertTrue(lines[2].endswith("PciRoot(0x0)/Pci(0x4,0x0)  0000:00:04.0 nvme0"), lines[2])

        j = Run(["--json"], blob, self.sys).json()
        self.assertEqual(j["smartctl"]["exit_status"], 0x08)
        self.assertFalse(j["disksmart_boot_report"]["check_off"])
        self.assertEqual(j["disksmart_boot_report"]["attributes"], 0x06)
        devices = j["devices"]
        self.assertEqual([d["device"]["type"] for d in devices], ["sat", "sat", "nvme"])
        self.assertEqual([d["smart_status"]["passed"] for d in devices], [True, True, False])
        self.assertEqual(devices[2]["nvme_smart_health_information_log"]["critical_warning"], 2)
        self.assertEqual(devices[2]["model_name"], "QEMU NVMe Ctrl")
        self.assertEqual(devices[2]["device"]["info_name"], "PciRoot(0x0)/Pci(0x4,0x0)")
        self.assertEqual(devices[2]["device"]["name"], "/dev/nvme0")
        self.assertEqual(devices[0]["device"]["name"], "/dev/sda")
        self.assertNotIn("nvme_smart_health_information_log", devices[0])

    def test_healthy_disks(self):
        run = Run([], sample("three-disks-healthy"), self.sys)
        self.assertEqual(run.status, 0, run.out + run.err)
        lines = run.disk_lines()
        self.assertEqual(len(lines), 3)
        for line in lines:
            self.assertIn(" PASSED ", line)

    def test_switch_off(self):
        blob = sample("switch-off")
        run = Run([], blob, self.sys)
        self.assertEqual(run.status, 0)
        self.assertIn("\"Setup\" switch was off", run.out)
        self.assertEqual(run.disk_lines(), [])
        j = Run(["--json"], blob, self.sys).json()
        self.assertTrue(j["disksmart_boot_report"]["check_off"])
        self.assertEqual(j["devices"], [])
        self.assertIn("disksmart_boot_check_off 1", Run(["--prometheus"], blob, self.sys).out)

    def test_full_report(self):
        run = Run([], sample("full"), self.sys)
        self.assertEqual(run.status, 0)
        self.assertEqual(len(run.disk_lines()), 32)
        self.assertIn("left out", run.out)
        self.assertTrue(Run(["--json"], sample("full")).json()["disksmart_boot_report"]["disks_left_out"])

    def test_scan_entry_and_unknown_verdict(self):
        blob = sample("scan-and-unknown")
        run = Run([], blob, self.sys)
        # An unknown verdict: a command of the check failed (the shell tool's 0x04).
        self.assertEqual(run.status, 0x04)
        lines = run.disk_lines()
        self.assertTrue(lines[0].startswith("NVMe-scan Scanned Drive "), lines[0])
        self.assertIn("PASSED (critical warning 0x20)", lines[0])
        self.assertIn("UNKNOWN", lines[1])
        devices = Run(["--json"], blob, self.sys).json()["devices"]
        self.assertEqual(devices[0]["nvme_smart_health_information_log"]["critical_warning"], 0x20)
        self.assertTrue(devices[0]["smart_status"]["passed"])
        self.assertNotIn("smart_status", devices[1])
        self.assertEqual(devices[1]["disksmart_boot_check"]["verdict"], "unknown")

    def test_prometheus_gauge_per_disk(self):
        run = Run(["--prometheus"], sample("three-disks-nvme-failing"), self.sys)
        self.assertEqual(run.status, 0x08)
        gauges = [l for l in run.out.splitlines() if l.startswith("disksmart_boot_disk_failing{")]
        self.assertEqual(len(gauges), 3)
        self.assertTrue(gauges[2].endswith("} 1"), gauges[2])
        self.assertIn('kind="nvme"', gauges[2])
        self.assertIn('detail="0x02"', gauges[2])
        self.assertIn('device="nvme0"', gauges[2])
        self.assertIn('device="sda"', gauges[0])
        self.assertIn("disksmart_boot_report_present 1", run.out)
        # Every sample line is NAME{labels} VALUE or NAME VALUE, after its HELP and TYPE.
        types = {l.split()[2] for l in run.out.splitlines() if l.startswith("# TYPE")}
        for line in run.out.splitlines():
            if not line.startswith("#"):
                self.assertIn(line.split("{")[0].split()[0], types)

    def test_read_from_efivarfs(self):
        # The running system's file: /sys/firmware/efi/efivars/DiskSmartReport-<guid>.
        with open(os.path.join(self.sys, "firmware/efi/efivars", "DiskSmartReport-" + GUID), "wb") as f:
            f.write(sample("three-disks-nvme-failing"))
        run = Run([], None, self.sys)
        self.assertEqual(run.status, 0x08)
        self.assertEqual(len(run.disk_lines()), 3)


class HostileFiles(unittest.TestCase):
    """A report that cannot be read says what is wrong in one line, exit 0x04."""

    CASES = hostile_reports.CASES

    def test_each(self):
        for name, blob, words in self.CASES:
            with self.subTest(name):
                run = Run([], blob)
                self.assertEqual(run.status, 0x04)
                self.assertEqual(run.out, "")
                self.assertEqual(len(run.err.splitlines()), 1, run.err)
                self.assertIn("malformed report", run.err)
                self.assertIn(words, run.err)
                j = Run(["--json"], blob).json()
                self.assertEqual(j["smartctl"]["exit_status"], 0x04)
                self.assertIn(words, j["smartctl"]["messages"][0]["string"])
                self.assertNotIn("devices", j)

    def test_model_with_control_characters(self):
        # A model can neither fake a line nor send an escape sequence to the
        # terminal: each character outside printable ASCII is shown as '?'.
        model = b"Evil\n\x1b[2JSATA      Fine\rPASSED\x7f\xc3\xa9"
        blob = report([entry(kind=1, verdict=1, detail=1, path=PCI_ROOT0 + pci(0x1F, 2) + END, model=model)])
        run = Run([], blob)
        self.assertEqual(run.status, 0x08)
        self.assertEqual(len(run.out.splitlines()), 2, run.out)
        self.assertIn("Evil??[2JSATA      Fine?PASSED???", run.out)
        self.assertNotRegex(run.out, "[\x00-\x09\x0b-\x1f\x7f-\uffff]")
        self.assertEqual(Run(["--json"], blob).json()["devices"][0]["model_name"], "Evil??[2JSATA      Fine?PASSED???")
        self.assertIn('model="Evil??[2JSATA      Fine?PASSED???"', Run(["--prometheus"], blob).out)

    def test_sample_cut_at_every_length(self):
        # No cut of a real report is taken for a good one, nor crashes the reader.
        blob = sample("three-disks-nvme-failing")
        for length in range(len(blob)):
            run = Run([], blob[:length])
            self.assertEqual(run.status, 0x04, length)

    def test_later_version_with_longer_records(self):
        # Fields added at the end of the header and of each entry are skipped.
        e = entry(kind=1, path=PCI_ROOT0 + pci(0x1F, 2) + END, model=b"Disk") + b"\xEE" * 32
        data = struct.pack("<4sHHHHIII", b"DSRP", 2, 32, 160, 1, 32 + 160, 0, 0) + b"\xEE" * 8 + e
        run = Run([], struct.pack("<I", 6) + data)
        self.assertEqual(run.status, 0, run.err)
        self.assertIn("SATA      Disk ", run.out)


class NoReport(unittest.TestCase):
    def test_kinds_of_absence(self):
        with tempfile.TemporaryDirectory() as tmp:
            legacy = os.path.join(tmp, "legacy")
            make_sys(legacy, ["devices"])
            unmounted = os.path.join(tmp, "unmounted")
            make_sys(unmounted, ["firmware/efi/efivars"])
            without = os.path.join(tmp, "without")
            make_sys(without, {"firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c": "\6\0\0\0\0"})
            for sysfs, words in [(legacy, "not booted by UEFI"), (unmounted, "efivarfs is not mounted"),
                                 (without, "the firmware has no DiskSmartDxe")]:
                with self.subTest(words):
                    run = Run([], None, sysfs)
                    self.assertEqual(run.status, 0x02)
                    self.assertIn(words, run.err)
                    self.assertIn("disksmart_boot_report_present 0", Run(["--prometheus"], None, sysfs).out)
            self.assertEqual(Run(["--file", os.path.join(tmp, "nothing")]).status, 0x02)

    def test_command_line(self):
        self.assertEqual(Run(["--json", "--prometheus"]).status, 0x01)
        self.assertEqual(Run(["--no-such-option"]).status, 0x01)


class LinuxNames(unittest.TestCase):
    """Device paths to the PCI address and NVMe controller or ATA port, from /sys."""

    def name(self, tree, kind, path, port=0):
        with tempfile.TemporaryDirectory() as tmp:
            make_sys(tmp, tree)
            disk = {"kind": kind, "port": port, "nodes": reader.device_path_nodes(path, "test")}
            return reader.linux_name(disk, tmp)

    def test_cases(self):
        behind_bridge = ["devices/pci0000:00/0000:00:1c.0/0000:01:00.0/nvme/nvme1",
                         "devices/pci0000:00/0000:00:1c.0/0000:01:00.0/nvme/nvme1/nvme1n1"]
        cases = [
            ("SATA port 1", QEMU_SYS, 1, PCI_ROOT0 + pci(0x1F, 2) + node(0x03, 0x12, struct.pack("<HHH", 1, 0xFFFF, 0)) + END,
             {"pci_address": "0000:00:1f.2", "ata_port": "ata2", "block_device": "sdb"}),
            ("SATA port without a disk", QEMU_SYS, 1,
             PCI_ROOT0 + pci(0x1F, 2) + node(0x03, 0x12, struct.pack("<HHH", 2, 0xFFFF, 0)) + END,
             {"pci_address": "0000:00:1f.2", "ata_port": "ata3"}),
            ("SATA port past the controller's", QEMU_SYS, 1,
             PCI_ROOT0 + pci(0x1F, 2) + node(0x03, 0x12, struct.pack("<HHH", 9, 0xFFFF, 0)) + END,
             {"pci_address": "0000:00:1f.2"}),
            ("NVMe controller", QEMU_SYS, 2, PCI_ROOT0 + pci(4, 0) + END,
             {"pci_address": "0000:00:04.0", "nvme_controller": "nvme0"}),
            ("NVMe behind a bridge", behind_bridge, 4, PCI_ROOT0 + pci(0x1C, 0) + pci(0, 0) + END,
             {"pci_address": "0000:01:00.0", "nvme_controller": "nvme1"}),
            ("NVMe namespace", {behind_bridge[0]: None, behind_bridge[1] + "/nsid": "1\n"}, 2,
             PCI_ROOT0 + pci(0x1C, 0) + pci(0, 0) + node(0x03, 0x17, struct.pack("<I", 1) + bytes(8)) + END,
             {"pci_address": "0000:01:00.0", "nvme_controller": "nvme1", "block_device": "nvme1n1"}),
            ("second root bus", ["devices/pci0000:00/0000:00:04.0", "devices/pci0000:80/0000:80:02.0/nvme/nvme3"], 2,
             node(0x02, 0x01, struct.pack("<II", 0x0A0841D0, 0x80)) + pci(2, 0) + END,
             {"pci_address": "0000:80:02.0", "nvme_controller": "nvme3"}),
            ("no such device", QEMU_SYS, 2, PCI_ROOT0 + pci(7, 0) + END, {}),
            ("no PCI path", QEMU_SYS, 2, node(0x03, 0x0A, bytes(20)) + END, {}),
            ("no /sys/devices", [], 2, PCI_ROOT0 + pci(4, 0) + END, {}),
        ]
        for name, tree, kind, path, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.name(tree, kind, path), expected)
        # Disks that share their controller's handle and path (standard
        # firmware without an ATA bus driver): the entry's port tells them apart.
        controller = PCI_ROOT0 + pci(0x1F, 2) + END
        for port, expected in [(0, "sda"), (1, "sdb")]:
            with self.subTest("SATA on the controller's path, port %d" % port):
                self.assertEqual(self.name(QEMU_SYS, 1, controller, port),
                                 {"pci_address": "0000:00:1f.2", "ata_port": "ata%d" % (port + 1), "block_device": expected})
        self.assertEqual(self.name(QEMU_SYS, 2, PCI_ROOT0 + pci(0x1F, 2) + END, 1), {"pci_address": "0000:00:1f.2"},
                         "an NVMe entry's port is not looked at")

    def test_device_path_text(self):
        path = (node(0x02, 0x01, struct.pack("<II", 0x0A0341D0, 0)) + pci(0x1F, 2) +
                node(0x03, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0)) + END)
        self.assertEqual(reader.path_text(reader.device_path_nodes(path, "t")),
                         "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)")
        other = (node(0x02, 0x01, struct.pack("<II", 0x41D0 | (0x0A06 << 16), 3)) +
                 node(0x03, 0x17, struct.pack("<I", 2) + bytes(range(1, 9))) + node(0x04, 0x01, b"\x01\x02") + END)
        self.assertEqual(reader.path_text(reader.device_path_nodes(other, "t")),
                         "Acpi(PNP0A06,0x3)/NVMe(0x2,01-02-03-04-05-06-07-08)/Path(4,1,0102)")

    def test_label_escaping(self):
        blob = report([entry(kind=2, model=b'Bad "name"\\x', path=PCI_ROOT0 + pci(4, 0) + END)])
        out = Run(["--prometheus"], blob).out
        self.assertIn('model="Bad \\"name\\"\\\\x"', out)


if __name__ == "__main__":
    unittest.main(verbosity=1)
