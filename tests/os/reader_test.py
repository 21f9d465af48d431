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
import re
import shutil
import stat
import struct
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_reports import END, PCI_ROOT0, entry, entry_v2, node, pci, report  # noqa: E402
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

    def __init__(self, args, blob=None, sysfs=None, own_sys=False):
        self.tmp = tempfile.TemporaryDirectory()
        if blob is not None:
            path = os.path.join(self.tmp.name, "report.efivar")
            with open(path, "wb") as f:
                f.write(blob)
            args = ["--file", path] + args
        if not own_sys:  # own_sys: no --sys, the reader's own choice
            if sysfs is None:  # a /sys without devices
                sysfs = os.path.join(self.tmp.name, "empty-sys")
                os.mkdir(sysfs)
            args = args + ["--sys", sysfs]
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            self.status = reader.main(args, out, err)
        self.out, self.err = out.getvalue(), err.getvalue()
        self.tmp.cleanup()

    def json(self):
        return json.loads(self.out)

    def disk_lines(self):
        return [l for l in self.out.splitlines()[1:] if l.split()[0] in ("SATA", "NVMe", "NVMe-scan")]

    def table(self):
        """The table's rows as {column: text}, cut where the header row's
        words begin (its columns are aligned to it)."""
        lines = self.out.splitlines()
        header = [l for l in lines if l.startswith("KIND ")]
        if not header:
            return []
        starts = [i for i, c in enumerate(header[0]) if c != " " and (i == 0 or header[0][i - 2:i] == "  ")]
        names = [header[0][a:b].strip() for a, b in zip(starts, starts[1:] + [None])]
        return [{n: l[a:b].strip() for n, a, b in zip(names, starts, starts[1:] + [None])}
                for l in lines[lines.index(header[0]) + 1:]]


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

# The Debian 12 guest of tests/debian/boot_test.py, as its /sys lists the
# block devices, NVMe controllers and ATA ports (readlink -f of /sys/block/*,
# /sys/class/nvme/*, /sys/class/ata_port/*, the root bridge's firmware node):
# six AHCI ports, two disks, the NVMe drive at 00:02.0 with its namespace
# below the controller, the root bridge's ACPI _UID 0.
DEBIAN_GUEST_SYS = dict(
    [("devices/pci0000:00/firmware_node/uid", "0\n"),
     ("devices/pci0000:00/0000:00:02.0/nvme/nvme0/nvme0n1/nsid", "1\n"),
     ("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", None),
     ("devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb", None),
     ("devices/virtual/block/loop0", None)] +
    [("devices/pci0000:00/0000:00:1f.2/ata%d/ata_port/ata%d" % (n, n), None) for n in range(1, 7)])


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
        rows = run.table()
        self.assertEqual(len(rows), 3, run.out)
        self.assertEqual([r["KIND"] for r in rows], ["SATA", "SATA", "NVMe"])
        self.assertEqual([r["MODEL"] for r in rows], ["QEMU HARDDISK", "QEMU HARDDISK", "QEMU NVMe Ctrl"])
        self.assertEqual([r["VERDICT"] for r in rows], ["PASSED", "PASSED", "FAILING (critical warning 0x02)"])
        self.assertEqual([(r["DEVICE PATH"], r["LINUX"]) for r in rows], [
            ("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)", "0000:00:1f.2 ata1 sda"),
            ("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)", "0000:00:1f.2 ata2 sdb"),
            ("PciRoot(0x0)/Pci(0x4,0x0)", "0000:00:04.0 nvme0")])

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
        self.assertEqual(run.status, 0x20)
        self.assertIn("\"Setup\" switch was off", run.out)
        self.assertEqual(run.disk_lines(), [])
        j = Run(["--json"], blob, self.sys).json()
        self.assertTrue(j["disksmart_boot_report"]["check_off"])
        self.assertEqual(j["devices"], [])
        self.assertIn("disksmart_boot_check_off 1", Run(["--prometheus"], blob, self.sys).out)

    def test_full_report(self):
        run = Run([], sample("full"), self.sys)
        self.assertEqual(run.status, 0x10)
        self.assertEqual(len(run.disk_lines()), 32)
        self.assertIn("left out", run.out)
        self.assertTrue(Run(["--json"], sample("full")).json()["disksmart_boot_report"]["disks_left_out"])

    def test_scan_entry_and_unknown_verdict(self):
        blob = sample("scan-and-unknown")
        run = Run([], blob, self.sys)
        # An unknown verdict: a command of the check failed (the shell tool's 0x04).
        self.assertEqual(run.status, 0x04)
        rows = run.table()
        self.assertEqual((rows[0]["KIND"], rows[0]["MODEL"]), ("NVMe-scan", "Scanned Drive"))
        self.assertEqual(rows[0]["VERDICT"], "PASSED (critical warning 0x20)")
        self.assertTrue(rows[1]["VERDICT"].startswith("UNKNOWN"))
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
        details = [l for l in run.out.splitlines() if l.startswith("disksmart_boot_disk_detail{")]
        self.assertTrue(details[2].endswith("} 2"), details[2])
        # The same identity labels on each of a disk's metrics.
        self.assertEqual(details[2].split("}")[0].split("{")[1], gauges[2].split("}")[0].split("{")[1])
        # The disk as Debian's smartmon collector names it, so that the two join.
        self.assertIn('disk="/dev/nvme0"', gauges[2])
        self.assertIn('disk="/dev/sda"', gauges[0])
        self.assertIn('disk="/dev/sdb"', gauges[1])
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
        self.assertEqual(len(run.out.splitlines()), 3, run.out)  # the first line, the header row, the disk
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
        # Fields added at the end of the header and of each entry are skipped;
        # a later version's entries are read for version 2's fields.
        e = entry_v2(kind=1, path=PCI_ROOT0 + pci(0x1F, 2) + END, model=b"Disk", serial=b"S1",
                     pending_sectors=3) + b"\xEE" * 32
        data = struct.pack("<4sHHHHIII", b"DSRP", 3, 32, 256, 1, 32 + 256, 0, 0) + b"\xEE" * 8 + e
        run = Run([], struct.pack("<I", 6) + data)
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual([(r["MODEL"], r["SERIAL"], r["SIGNS"]) for r in run.table()], [("Disk", "S1", "pending=3")])

    def test_entries_shorter_than_their_version(self):
        # Version 2's entries hold 224 bytes: a shorter one cannot hold its fields.
        for version, size in [(2, 128), (2, 223), (3, 160)]:
            with self.subTest(version=version, size=size):
                blob = report([entry()[:size].ljust(size, b"\0")], version=version, entry_size=size)
                run = Run([], blob)
                self.assertEqual(run.status, 0x04)
                self.assertIn("version %d, header 24 bytes, entries %d bytes" % (version, size), run.err)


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
            missing = Run(["--file", os.path.join(tmp, "nothing")])
            self.assertEqual(missing.status, 0x02)
            # A saved copy that is not there is the user's missing file, not the firmware's doing.
            self.assertIn("%s is missing (no such file)" % os.path.join(tmp, "nothing"), missing.err)
            self.assertNotIn("DiskSmartDxe", missing.err)

    def test_command_line(self):
        self.assertEqual(Run(["--json", "--prometheus"]).status, 0x01)
        self.assertEqual(Run(["--no-such-option"]).status, 0x01)
        self.assertEqual(Run(["--textfile", "x.prom", "--json"]).status, 0x01)

    def test_help_lists_the_exit_bits(self):
        run = Run(["--help"])
        self.assertEqual(run.status, 0)
        for bit, words in [("0x01", "command line"), ("0x02", "no report"), ("0x04", "cannot be read"),
                           ("0x08", "failing at boot")]:
            with self.subTest(bit):
                line = [l for l in run.out.splitlines() if l.startswith("  %s  " % bit)]
                self.assertEqual(len(line), 1, run.out)
                self.assertIn(words, line[0])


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
            # (kind, the entry's port): a path's Sata node names the port before the entry does.
            ("SATA node before the Port byte", QEMU_SYS, (1, 1),
             PCI_ROOT0 + pci(0x1F, 2) + node(0x03, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0)) + END,
             {"pci_address": "0000:00:1f.2", "ata_port": "ata1", "block_device": "sda"}),
            ("Debian guest: SATA port 0", DEBIAN_GUEST_SYS, 1,
             PCI_ROOT0 + pci(0x1F, 2) + node(0x03, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0)) + END,
             {"pci_address": "0000:00:1f.2", "ata_port": "ata1", "block_device": "sda"}),
            ("Debian guest: SATA port 1 by its Port byte", DEBIAN_GUEST_SYS, (1, 1), PCI_ROOT0 + pci(0x1F, 2) + END,
             {"pci_address": "0000:00:1f.2", "ata_port": "ata2", "block_device": "sdb"}),
            ("Debian guest: an empty port", DEBIAN_GUEST_SYS, (1, 5), PCI_ROOT0 + pci(0x1F, 2) + END,
             {"pci_address": "0000:00:1f.2", "ata_port": "ata6"}),
            ("Debian guest: NVMe controller", DEBIAN_GUEST_SYS, 2, PCI_ROOT0 + pci(2, 0) + END,
             {"pci_address": "0000:00:02.0", "nvme_controller": "nvme0"}),
            ("Debian guest: NVMe namespace", DEBIAN_GUEST_SYS, 4,
             PCI_ROOT0 + pci(2, 0) + node(0x03, 0x17, struct.pack("<I", 1) + bytes(8)) + END,
             {"pci_address": "0000:00:02.0", "nvme_controller": "nvme0", "block_device": "nvme0n1"}),
            ("no such device", QEMU_SYS, 2, PCI_ROOT0 + pci(7, 0) + END, {}),
            ("no PCI path", QEMU_SYS, 2, node(0x03, 0x0A, bytes(20)) + END, {}),
            ("no /sys/devices", [], 2, PCI_ROOT0 + pci(4, 0) + END, {}),
        ]
        for name, tree, kind, path, expected in cases:
            with self.subTest(name):
                kind, port = kind if isinstance(kind, tuple) else (kind, 0)
                self.assertEqual(self.name(tree, kind, path, port), expected)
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

    def test_saved_report_names_devices_only_from_the_sys_given(self):
        # A copy from another machine: this machine's /sys says nothing of its disks.
        blob = report([entry(kind=2, path=PCI_ROOT0 + pci(4, 0) + END)])
        with mock.patch.object(reader.os, "listdir", wraps=os.listdir) as listdir:
            run = Run(["--prometheus"], blob, own_sys=True)
        self.assertEqual(run.status, 0)
        self.assertEqual([c for c in listdir.call_args_list if str(c.args[0]).startswith("/sys")], [])
        self.assertIn('disk=""} 0', run.out)
        with tempfile.TemporaryDirectory() as tmp:
            make_sys(tmp, QEMU_SYS)
            self.assertIn('disk="/dev/nvme0"', Run(["--prometheus"], blob, tmp).out)


def metric_samples(text, name):
    """{labels as a dict: value} of metric NAME in the text format, labels as (key, value) tuples."""
    out = {}
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            labels, value = line.rsplit(" ", 1)
            pairs = tuple(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels))
            out[pairs] = value
    return out


class Metrics(unittest.TestCase):
    """What node_exporter and the journal get."""

    BLOB = report([entry(kind=1, verdict=0, path=PCI_ROOT0 + pci(0x1F, 2) + END, model=b"Passed"),
                   entry(kind=2, verdict=1, detail=2, path=PCI_ROOT0 + pci(4, 0) + END, model=b"Failing"),
                   entry(kind=4, verdict=2, path=PCI_ROOT0 + pci(5, 0) + END, model=b"Unknown")])

    def test_gauge_value_of_every_verdict(self):
        run = Run(["--prometheus"], self.BLOB)
        self.assertEqual(run.status, 0x08 | 0x04)
        values = {dict(labels)["model"]: value for labels, value in
                  metric_samples(run.out, "disksmart_boot_disk_failing").items()}
        # As the HELP line says: 1 failing, 0 passed, -1 unknown.
        self.assertEqual(values, {"Failing": "1", "Passed": "0", "Unknown": "-1"})
        self.assertIn("1 failing, 0 passed, -1 unknown", run.out)

    def test_identity_labels_stay_when_the_verdict_changes(self):
        # One disk at two boots, passed then failing: the same series (labels), another value.
        path = PCI_ROOT0 + pci(4, 0) + END
        boots = [entry_v2(kind=2, verdict=v, detail=d, path=path, model=b"M", serial=b"S", firmware=b"F", wwn=0x1234,
                          signs_read=True, media_errors=m) for v, d, m in [(0, 0, 0), (1, 4, 7)]]
        series = []
        for e in boots:
            out = Run(["--prometheus"], report([e])).out
            series.append({name: metric_samples(out, name) for name in
                           ("disksmart_boot_disk_failing", "disksmart_boot_disk_detail",
                            "disksmart_boot_disk_media_errors_total")})
        for name in series[0]:
            with self.subTest(name):
                self.assertEqual(list(series[0][name]), list(series[1][name]))
        labels = dict(list(series[0]["disksmart_boot_disk_failing"])[0])
        self.assertEqual(labels, {"kind": "nvme", "model": "M", "serial": "S", "wwn": "0000000000001234",
                                  "firmware": "F", "device_path": "PciRoot(0x0)/Pci(0x4,0x0)", "disk": ""})
        self.assertEqual([list(b["disksmart_boot_disk_detail"].values()) for b in series], [["0"], ["4"]])

    def test_report_level_metrics(self):
        rows = [
            # (what, the report or None, its exit status, present, refused, check off, left out)
            ("every disk passed", report([entry()]), 0x00, "1", "0", "0", "0"),
            ("no report", None, 0x02, "0", "0", None, None),
            ("malformed", report([entry()], signature=b"XXXX"), 0x04, "0", "1", None, None),
            ("not this boot's", report([entry()], attributes=7), 0x04, "0", "1", None, None),
            ("disks left out", report([entry()], flags=0x02), 0x10, "1", "0", "0", "1"),
            ("check off", report([], flags=0x01), 0x20, "1", "0", "1", "0"),
        ]
        for what, blob, status, present, refused, off, left in rows:
            with self.subTest(what):
                run = Run(["--prometheus"], blob)
                self.assertEqual(run.status, status, run.err)
                got = [metric_samples(run.out, n).get((), None) for n in (
                    "disksmart_boot_report_present", "disksmart_boot_report_refused", "disksmart_boot_check_off",
                    "disksmart_boot_disks_left_out", "disksmart_boot_report_exit_status")]
                self.assertEqual(got, [present, refused, off, left, str(status)])

    def test_textfile_written_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "node-exporter")
            path = os.path.join(folder, "disksmart.prom")
            cases = [
                # (what, the file before, os.replace fails, exit status, the file after)
                ("a new file", None, False, 0x0C, "new"),
                ("an older file replaced", "old", False, 0x0C, "new"),
                ("a failed rename keeps the older file", "old", True, 0x0C | 0x01, "old"),
            ]
            expected = Run(["--prometheus"], self.BLOB).out
            os.makedirs(folder)
            for what, before, fail, status, after in cases:
                with self.subTest(what):
                    if before is None:
                        with contextlib.suppress(FileNotFoundError):
                            os.unlink(path)
                    else:
                        with open(path, "w") as f:
                            f.write("old\n")
                    with mock.patch.object(reader.os, "replace", side_effect=OSError(13, "Permission denied")) \
                            if fail else contextlib.nullcontext():
                        run = Run(["--textfile", path], self.BLOB)
                    self.assertEqual(run.status, status, run.err)
                    with open(path) as f:
                        self.assertEqual(f.read(), expected if after == "new" else "old\n")
                    # Nothing half-written beside it, for node_exporter's *.prom or later.
                    self.assertEqual(os.listdir(folder), ["disksmart.prom"])
                    if after == "new":  # readable by node_exporter's own user
                        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
                    # The table is printed all the same.
                    self.assertEqual(len(run.disk_lines()), 3)
                    if fail:
                        self.assertIn("Permission denied", run.err)
            # The folder is the package's: one that is not there is not made.
            for where in (os.path.join(tmp, "not-there"), os.path.join(path, "below-a-file")):
                with self.subTest(where):
                    run = Run(["--textfile", os.path.join(where, "disksmart.prom")], self.BLOB)
                    self.assertEqual(run.status, 0x0C | 0x01)
                    self.assertIn(where, run.err)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "not-there")))

    def test_textfile_folder_synced_after_the_rename(self):
        # After a crash the new name must be on the disk, not only the file's data.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "disksmart.prom")
            events = []
            real_fsync, real_replace = os.fsync, os.replace

            def fsync(fd):
                events.append(("fsync", "folder" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"))
                return real_fsync(fd)

            def replace(a, b):
                events.append(("replace", os.path.basename(b)))
                return real_replace(a, b)

            with mock.patch.object(reader.os, "fsync", side_effect=fsync), \
                    mock.patch.object(reader.os, "replace", side_effect=replace):
                run = Run(["--textfile", path], self.BLOB)
            self.assertEqual(run.status, 0x0C, run.err)
            self.assertEqual(events, [("fsync", "file"), ("replace", "disksmart.prom"), ("fsync", "folder")])

    def test_journal_priorities(self):
        run = Run(["--journal"], self.BLOB)
        lines = run.out.splitlines()
        self.assertTrue(lines[0].startswith("<6>DiskSmartReport: 3 disk(s)"), lines[0])
        self.assertTrue(lines[1].startswith("<6>KIND "), lines[1])
        priorities = {l.split()[1]: l[:3] for l in lines[2:]}
        # A failing disk and one without a verdict at warning (journalctl -p warning shows them).
        self.assertEqual(priorities, {"Passed": "<6>", "Failing": "<4>", "Unknown": "<4>"})
        # Without --journal no prefix.
        self.assertFalse(Run([], self.BLOB).out.startswith("<"))
        for blob, prefix in [(report([], signature=b"XXXX"), "<4>"), (None, "<5>")]:
            with self.subTest(prefix):
                run = Run(["--journal"], blob)
                self.assertTrue(run.err.startswith(prefix + "disksmart-report: "), run.err)

    def test_journal_priorities_after_notes(self):
        # The notes come between the first line and the table: each line keeps its own priority.
        disks = [entry(kind=2, verdict=v, path=PCI_ROOT0 + pci(4 + i, 0) + END, model=m)
                 for i, (v, m) in enumerate([(1, b"Failing"), (0, b"Passed"), (0, b"Passed2")])]
        for flags, notes in [(0x02, 1), (0x03, 2)]:
            with self.subTest(flags=flags):
                lines = Run(["--journal"], report(disks, flags=flags)).out.splitlines()
                self.assertEqual([l[:3] for l in lines], ["<6>"] + ["<4>"] * notes + ["<6>", "<4>", "<6>", "<6>"],
                                 "\n".join(lines))
                self.assertIn("left out", lines[notes])


class Version2(unittest.TestCase):
    """The identity and early signs of version 2's entries, in each output."""

    SATA_PATH = PCI_ROOT0 + pci(0x1F, 2) + node(0x03, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0)) + END
    NVME_PATH = PCI_ROOT0 + pci(4, 0) + END
    SATA = entry_v2(kind=1, path=SATA_PATH, model=b"WDC WD40EFRX", serial=b"WD-WCC4E1234567", firmware=b"82.00A82",
                    wwn=0x50014EE2B5A1C3D4, signs_read=True, power_on_hours=0xFFFFFFFF, temperature=-5,
                    prefail_at_threshold=1, reallocated_sectors=(1 << 48) - 1, reported_uncorrectable=2,
                    command_timeouts=0, pending_sectors=8, offline_uncorrectable=1)
    NVME = entry_v2(kind=2, verdict=1, detail=1, path=NVME_PATH, model=b"Samsung SSD 980", serial=b"S64DNX0R123456",
                    firmware=b"1B4QFXO7", signs_read=True, power_on_hours=(1 << 64) - 1, temperature=41,
                    available_spare=9, available_spare_threshold=10, percentage_used=255,
                    media_errors=(1 << 64) - 1, error_log_entries=12, unsafe_shutdowns=3)
    # A SATA drive whose page lacks attributes 187, 188, 198 and 194/190, no thresholds read.
    SPARSE = entry_v2(kind=1, path=SATA_PATH, model=b"Old disk", serial=b"OLD1", signs_read=True,
                      power_on_hours=10, reallocated_sectors=0, pending_sectors=0)
    # A drive whose pages could not be read: the identity alone.
    UNREAD = entry_v2(kind=1, verdict=2, path=SATA_PATH, model=b"Quiet", serial=b"Q1")

    def test_json(self):
        devices = Run(["--json"], report([self.SATA, self.NVME, self.SPARSE, self.UNREAD])).json()["devices"]
        self.assertEqual([d.get("serial_number") for d in devices], ["WD-WCC4E1234567", "S64DNX0R123456", "OLD1", "Q1"])
        self.assertEqual([d.get("firmware_version") for d in devices], ["82.00A82", "1B4QFXO7", None, None])
        checks = [d["disksmart_boot_check"] for d in devices]
        self.assertEqual(checks[0]["wwn"], "50014ee2b5a1c3d4")
        self.assertNotIn("wwn", checks[1])
        signs = [{k: v for k, v in c.items() if k not in ("kind", "verdict", "detail", "device_path", "linux", "wwn",
                                                          "port", "port_multiplier_port")} for c in checks]
        self.assertEqual(signs[0], {"signs_read": True, "power_on_hours": 0xFFFFFFFF, "temperature_celsius": -5,
                                    "reallocated_sectors": (1 << 48) - 1, "reported_uncorrectable": 2,
                                    "command_timeouts": 0, "pending_sectors": 8, "offline_uncorrectable": 1,
                                    "prefail_at_threshold": True})
        self.assertEqual(signs[1], {"signs_read": True, "power_on_hours": (1 << 64) - 1, "temperature_celsius": 41,
                                    "available_spare_ratio": 0.09, "available_spare_threshold_ratio": 0.1,
                                    "percentage_used_ratio": 2.55, "media_errors": (1 << 64) - 1,
                                    "error_log_entries": 12, "unsafe_shutdowns": 3})
        # Absent attributes are left out, told apart from 0.
        self.assertEqual(signs[2], {"signs_read": True, "power_on_hours": 10, "reallocated_sectors": 0,
                                    "pending_sectors": 0})
        self.assertEqual(signs[3], {"signs_read": False})
        self.assertEqual(checks[0]["port_multiplier_port"], 0xFFFF)

    def test_version_1_reads_as_before(self):
        # Version 1: no identity, no signs; 0x7E is reserved (a port-multiplier port of 0xFFFF).
        blob = report([entry(kind=1, path=self.SATA_PATH, model=b"Old", pmp=0x0003)])
        device = Run(["--json"], blob).json()["devices"][0]
        self.assertNotIn("serial_number", device)
        self.assertEqual(device["disksmart_boot_check"]["port_multiplier_port"], 0xFFFF)
        self.assertNotIn("signs_read", device["disksmart_boot_check"])
        self.assertEqual([(r["SERIAL"], r["SIGNS"]) for r in Run([], blob).table()], [("-", "-")])

    def test_table(self):
        run = Run([], report([self.SATA, self.NVME, self.UNREAD]))
        rows = run.table()
        self.assertEqual(list(rows[0]), ["KIND", "MODEL", "SERIAL", "VERDICT", "DEVICE PATH", "LINUX", "SIGNS"])
        self.assertEqual([r["SERIAL"] for r in rows], ["WD-WCC4E1234567", "S64DNX0R123456", "Q1"])
        self.assertEqual(rows[0]["SIGNS"], "hours=4294967295 temp=-5C realloc=281474976710655 uncorrect=2 timeouts=0 "
                                           "pending=8 offline_unc=1 prefail=yes")
        self.assertEqual(rows[1]["SIGNS"], "hours=18446744073709551615 temp=41C spare=9% spare_threshold=10% used=255% "
                                           "media_errors=18446744073709551615 error_log=12 unsafe_shutdowns=3")
        self.assertEqual(rows[2]["SIGNS"], "-")

    def test_metrics(self):
        out = Run(["--prometheus"], report([self.SATA, self.NVME, self.SPARSE])).out
        by_serial = {}
        for line in out.splitlines():
            m = re.match(r'^(disksmart_boot_disk_\w+)\{.*serial="([^"]*)".*\} (\S+)$', line)
            if m:
                by_serial.setdefault(m.group(2), {})[m.group(1)] = m.group(3)
        self.assertEqual(by_serial["WD-WCC4E1234567"], {
            "disksmart_boot_disk_failing": "0", "disksmart_boot_disk_detail": "0",
            "disksmart_boot_disk_power_on_seconds_total": str(0xFFFFFFFF * 3600),
            "disksmart_boot_disk_temperature_celsius": "-5",
            "disksmart_boot_disk_reallocated_sectors": str((1 << 48) - 1),
            "disksmart_boot_disk_reported_uncorrectable_errors_total": "2",
            "disksmart_boot_disk_command_timeouts_total": "0", "disksmart_boot_disk_pending_sectors": "8",
            "disksmart_boot_disk_offline_uncorrectable_sectors": "1", "disksmart_boot_disk_prefail_at_threshold": "1"})
        self.assertEqual(by_serial["S64DNX0R123456"], {
            "disksmart_boot_disk_failing": "1", "disksmart_boot_disk_detail": "1",
            "disksmart_boot_disk_power_on_seconds_total": str(((1 << 64) - 1) * 3600),
            "disksmart_boot_disk_temperature_celsius": "41", "disksmart_boot_disk_available_spare_ratio": "0.09",
            "disksmart_boot_disk_available_spare_threshold_ratio": "0.1",
            "disksmart_boot_disk_percentage_used_ratio": "2.55",
            "disksmart_boot_disk_media_errors_total": str((1 << 64) - 1),
            "disksmart_boot_disk_error_log_entries_total": "12", "disksmart_boot_disk_unsafe_shutdowns_total": "3"})
        self.assertEqual(set(by_serial["OLD1"]), {
            "disksmart_boot_disk_failing", "disksmart_boot_disk_detail", "disksmart_boot_disk_power_on_seconds_total",
            "disksmart_boot_disk_reallocated_sectors", "disksmart_boot_disk_pending_sectors"})
        self.assertIn('wwn="50014ee2b5a1c3d4"', out)

    def test_the_table_in_the_docs(self):
        # docs/os-report.md shows this report's table as the reader prints it.
        sata = entry_v2(kind=1, path=self.SATA_PATH, model=b"WDC WD40EFRX", serial=b"WD-WCC4E1234567",
                        firmware=b"82.00A82", signs_read=True, power_on_hours=31528, temperature=36,
                        prefail_at_threshold=0, reallocated_sectors=0, reported_uncorrectable=0, command_timeouts=0,
                        pending_sectors=8, offline_uncorrectable=1)
        nvme = entry_v2(kind=2, path=self.NVME_PATH, model=b"Samsung SSD 980", serial=b"S64DNX0R123456",
                        firmware=b"1B4QFXO7", signs_read=True, power_on_hours=9120, temperature=41,
                        available_spare=100, available_spare_threshold=10, percentage_used=3, media_errors=0,
                        error_log_entries=12, unsafe_shutdowns=3)
        with tempfile.TemporaryDirectory() as tmp:
            make_sys(tmp, QEMU_SYS)
            out = Run([], report([sata, nvme]), tmp).out
        with open(os.path.join(HERE, "..", "..", "docs", "os-report.md")) as f:
            docs = f.read()
        block = "".join("    %s\n" % l for l in out.splitlines())
        self.assertTrue(block in docs, "docs/os-report.md should show:\n" + block)

    def test_text_fields_as_the_driver_writes_them(self):
        # Printable ASCII, zero after it; a field filling all its bytes has no zero.
        e = entry_v2(kind=2, path=self.NVME_PATH, serial=b"A" * 20, firmware=b"\x1bF\x7fW")
        device = Run(["--json"], report([e])).json()["devices"][0]
        self.assertEqual((device["serial_number"], device["firmware_version"]), ("A" * 20, "?F?W"))


class RootBridges(unittest.TestCase):
    """PciRoot(UID) is the root bridge whose ACPI _UID is UID, whatever its bus number."""

    @staticmethod
    def two_sockets(uids, chains=("0000:00:01.0", "0000:80:01.0")):
        """Root bridges pci0000:00 and pci0000:80, each with an NVMe drive at
        device 1 (the same chain below both), their _UIDs as given (None: no uid file)."""
        tree = {}
        for bus, uid, chain in zip(("00", "80"), uids, chains):
            tree["devices/pci0000:%s/%s/nvme/nvme%s/nsid" % (bus, chain, "0" if bus == "00" else "1")] = "1\n"
            if uid is not None:
                tree["devices/pci0000:%s/firmware_node/uid" % bus] = uid
        return tree

    def test_cases(self):
        def root(uid):
            return node(0x02, 0x01, struct.pack("<II", 0x0A0841D0, uid))
        at_01 = pci(1, 0) + END
        cases = [
            # The two-socket server: the failing drive at PciRoot(0x1)/Pci(0x1,0x0) is below pci0000:80.
            ("_UID 1 is bus 0x80", self.two_sockets(["0\n", "1\n"]), root(1) + at_01, "0000:80:01.0", "nvme1"),
            ("_UID 0 is bus 0x00", self.two_sockets(["0\n", "1\n"]), root(0) + at_01, "0000:00:01.0", "nvme0"),
            ("bus number taken for the _UID", self.two_sockets(["0\n", "1\n"]), root(0x80) + at_01, None, None),
            ("_UIDs in the other order", self.two_sockets(["1\n", "0\n"]), root(1) + at_01, "0000:00:01.0", "nvme0"),
            ("two root bridges without _UIDs", self.two_sockets([None, None]), root(0) + at_01, None, None),
            ("one root bridge of two without _UID", self.two_sockets(["0\n", None]), root(0) + at_01, None, None),
            ("two with the same _UID", self.two_sockets(["0\n", "0\n"]), root(0) + at_01, None, None),
            ("a string _UID", self.two_sockets(["0\n", "CPU1\n"]), root(0) + at_01, None, None),
            ("the only root bridge, no _UID", {"devices/pci0000:00/0000:00:01.0/nvme/nvme0": None},
             root(0) + at_01, "0000:00:01.0", "nvme0"),
            ("the only root bridge is not PciRoot(0x1)", {"devices/pci0000:00/0000:00:01.0/nvme/nvme0": None},
             root(1) + at_01, None, None),
            ("a second PCI domain", {"devices/pci0000:00/firmware_node/uid": "0\n",
                                     "devices/pci0001:00/firmware_node/uid": "1\n",
                                     "devices/pci0001:00/0001:00:01.0/nvme/nvme4/nsid": "1\n"},
             root(1) + at_01, "0001:00:01.0", "nvme4"),
            ("_UID matched, the chain not there", self.two_sockets(["0\n", "1\n"], ("0000:00:01.0", "0000:80:02.0")),
             root(1) + at_01, None, None),
        ]
        for what, tree, path, address, controller in cases:
            with self.subTest(what):
                with tempfile.TemporaryDirectory() as tmp:
                    make_sys(tmp, tree)
                    name = reader.linux_name({"kind": 2, "port": 0, "nodes": reader.device_path_nodes(path, "t")}, tmp)
                    expected = {"pci_address": address, "nvme_controller": controller} if address else {}
                    self.assertEqual(name, expected)

    def test_metrics_of_a_disk_on_an_ambiguous_root_bridge(self):
        # No Linux name, rather than another disk's.
        with tempfile.TemporaryDirectory() as tmp:
            make_sys(tmp, self.two_sockets([None, None]))
            blob = report([entry(kind=2, verdict=1, path=PCI_ROOT0 + pci(1, 0) + END, model=b"Failing")])
            out = Run(["--prometheus"], blob, tmp).out
            self.assertEqual(list(metric_samples(out, "disksmart_boot_disk_failing").values()), ["1"])
            self.assertIn('disk=""', out)
            self.assertEqual(Run(["--json"], blob, tmp).json()["devices"][0]["device"]["name"], None)


class PortMultipliers(unittest.TestCase):
    """SATA disks behind a port multiplier: libata's links ataN/linkN.P and the
    SCSI channel P of each disk."""

    SYS = [
        "devices/pci0000:00/0000:00:1f.2/ata1/link1/dev1.0/ata_device",
        "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda",
        "devices/pci0000:00/0000:00:1f.2/ata2/link2.0/dev2.0.0",
        "devices/pci0000:00/0000:00:1f.2/ata2/link2.1/dev2.1.0",
        "devices/pci0000:00/0000:00:1f.2/ata2/link2.2",
        "devices/pci0000:00/0000:00:1f.2/ata2/link2.15",
        "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb",
        "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:1:0/1:1:0:0/block/sdc",
    ]

    def test_cases(self):
        def sata(port, pmp):
            return PCI_ROOT0 + pci(0x1F, 2) + node(0x03, 0x12, struct.pack("<HHH", port, pmp, 0)) + END
        controller = PCI_ROOT0 + pci(0x1F, 2) + END
        cases = [
            # (what, device path, entry's port, entry's port-multiplier port, block device)
            ("direct, from the path", sata(0, 0xFFFF), 0, 0xFFFF, "sda"),
            ("port multiplier port 0", sata(1, 0), 1, 0, "sdb"),
            ("port multiplier port 1", sata(1, 1), 1, 1, "sdc"),
            ("port multiplier port 1, from the entry", controller, 1, 1, "sdc"),
            ("a port multiplier port without a disk", sata(1, 2), 1, 2, None),
            ("no such port multiplier port", sata(1, 7), 1, 7, None),
            ("direct on a port with a port multiplier", sata(1, 0xFFFF), 1, 0xFFFF, None),
            ("direct on a port with a port multiplier, from the entry", controller, 1, 0xFFFF, None),
            ("a port multiplier port on a port without one", sata(0, 0), 0, 0, None),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            make_sys(tmp, self.SYS)
            for what, path, port, pmp, block in cases:
                with self.subTest(what):
                    disk = {"kind": 1, "port": port, "port_multiplier_port": pmp,
                            "nodes": reader.device_path_nodes(path, "t")}
                    expected = {"pci_address": "0000:00:1f.2", "ata_port": "ata%d" % (port + 1)}
                    if block:
                        expected["block_device"] = block
                    self.assertEqual(reader.linux_name(disk, tmp), expected)

    def test_two_disks_on_one_port_named_apart(self):
        # A version 2 report of the two disks behind the port multiplier on port 1, on the controller's handle.
        path = PCI_ROOT0 + pci(0x1F, 2) + END
        blob = report([entry_v2(kind=1, verdict=v, path=path, port=1, pmp=p, serial=s)
                       for v, p, s in [(1, 1, b"FAILING1"), (0, 0, b"HEALTHY0")]])
        with tempfile.TemporaryDirectory() as tmp:
            make_sys(tmp, self.SYS)
            devices = Run(["--json"], blob, tmp).json()["devices"]
        self.assertEqual([(d["serial_number"], d["device"]["name"]) for d in devices],
                         [("FAILING1", "/dev/sdc"), ("HEALTHY0", "/dev/sdb")])


class LateDevices(unittest.TestCase):
    """--wait: a disk whose PCI function is there while its driver brings it up."""

    def test_names_waited_for(self):
        with tempfile.TemporaryDirectory() as tmp:
            make_sys(tmp, ["devices/pci0000:00/0000:00:02.0", "devices/pci0000:00/0000:00:1f.2/ata1",
                           "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb"])
            late = os.path.join(tmp, "devices/pci0000:00/0000:00:02.0/nvme/nvme0")
            disks = report([entry(kind=2, path=PCI_ROOT0 + pci(2, 0) + END),
                            entry(kind=1, path=PCI_ROOT0 + pci(0x1F, 2) + END, port=1),
                            entry(kind=2, path=PCI_ROOT0 + pci(9, 0) + END)])  # not on this machine: not waited for
            rows = [
                # (what, seconds to wait, the sleep at which the drive appears, sleeps, its name)
                ("appears while waited for", 10, 3, 3, "nvme0"),
                ("never appears: the wait ends", 1, None, 5, None),
                ("not waited for", 0, 1, 0, None),
            ]
            for what, wait, appears, sleeps, name in rows:
                with self.subTest(what):
                    shutil.rmtree(os.path.dirname(late), ignore_errors=True)
                    now, slept = [0.0], []

                    def sleep(seconds):
                        slept.append(seconds)
                        now[0] += seconds
                        if len(slept) == appears:
                            os.makedirs(late)
                    parsed = reader.parse(disks)
                    reader.name_disks(parsed, tmp, wait, clock=lambda: now[0], sleep=sleep)
                    self.assertEqual(len(slept), sleeps)
                    self.assertEqual(parsed["disks"][0]["linux"].get("nvme_controller"), name)
                    self.assertEqual(parsed["disks"][1]["linux"].get("block_device"), "sdb")
                    self.assertEqual(parsed["disks"][2]["linux"], {})

    def test_command_line(self):
        self.assertEqual(Run(["--wait", "-1"], report([entry()])).status, 0x01)
        self.assertEqual(Run(["--wait", "soon"], report([entry()])).status, 0x01)


class SysFolder(unittest.TestCase):
    def test_a_sys_that_is_not_there_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = os.path.join(tmp, "sys-copy")
            for args in ([], ["--prometheus"]):
                with self.subTest(args):
                    run = Run(args, report([entry()]), missing)
                    self.assertEqual(run.status, 0x01)
                    self.assertEqual(run.out, "")
                    self.assertIn("--sys %s: no such folder" % missing, run.err)


if __name__ == "__main__":
    unittest.main(verbosity=1)
