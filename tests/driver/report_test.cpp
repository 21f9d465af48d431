// The check's report for the operating system: the "DiskSmartReport"
// variable as the checks and the scan leave it, and the check's own
// behaviour unchanged beside it. ReportSamples writes the variable of a few
// boots, in efivarfs form, for the Linux reader's tests (tests/os).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "host/nvme_sim.h"
#include "tests/driver/ata_pages.h"
#include "tests/driver/health_fixture.h"
#include "uefi/device_path.h"

namespace {

using Bytes = std::vector<UINT8>;
const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr UINT32 kRuntimeVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Device path nodes in their binary form.
Bytes Node(UINT8 type, UINT8 sub_type, const Bytes &data) {
  Bytes node{type, sub_type, static_cast<UINT8>(data.size() + 4), static_cast<UINT8>((data.size() + 4) >> 8)};
  node.insert(node.end(), data.begin(), data.end());
  return node;
}
Bytes PciRoot(UINT32 uid) {
  return Node(0x02, 0x01, {0xD0, 0x41, 0x03, 0x0A, static_cast<UINT8>(uid), static_cast<UINT8>(uid >> 8), 0, 0});
}
Bytes Pci(UINT8 device, UINT8 function) { return Node(0x01, 0x01, {function, device}); }
Bytes Sata(UINT16 port) {
  return Node(0x03, 0x12, {static_cast<UINT8>(port), static_cast<UINT8>(port >> 8), 0xFF, 0xFF, 0, 0});
}
Bytes End() { return Node(0x7F, 0xFF, {}); }
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes &n : nodes) path.insert(path.end(), n.begin(), n.end());
  Bytes end = End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}
// The SATA disk on port `port` of the AHCI controller at 00:1F.2.
Bytes SataPath(UINT16 port) { return Path({PciRoot(0), Pci(0x1F, 2), Sata(port)}); }
Bytes NvmePath(UINT8 device) { return Path({PciRoot(0), Pci(device, 0)}); }

struct Report {
  bool present = false;
  UINT32 attributes = 0;
  Bytes raw;
  DISK_SMART_REPORT_HEADER header{};
  std::vector<DISK_SMART_REPORT_ENTRY> entries;
};

class ReportTest : public HealthTest {
 public:
  using HealthTest::ahci;
  using HealthTest::fw;
  using HealthTest::Check;
  using HealthTest::PressF1;
  using HealthTest::SetSwitch;
  // A device path on `handle`, kept alive by the fixture.
  void GivePath(EFI_HANDLE handle, const Bytes &path) {
    paths_.push_back(std::make_unique<Bytes>(path));
    EFI_HANDLE h = handle;
    ASSERT_EQ(fw.Install(&h, kDevicePathGuid, paths_.back()->data()), EFI_SUCCESS);
  }
  host::SataDrive &Sata(UINT8 port, const std::u16string &name, bool failing = false) {
    host::SataDrive &d = ahci.AddDrive(port);
    d.SetName(name);
    d.SetThresholdExceeded(failing);
    GivePath(d.Handle(), SataPath(port));
    return d;
  }
  host::NvmeSim &Nvme(UINT8 pci_device, const std::u16string &name, UINT8 warning) {
    nvme_.push_back(std::make_unique<host::NvmeSim>(fw));
    host::NvmeSim &n = *nvme_.back();
    n.SetName(name);
    n.SetCriticalWarning(warning);
    GivePath(n.Handle(), NvmePath(pci_device));
    return n;
  }

  // The variable as the firmware holds it; its header and entries checked
  // against each other.
  Report Read() {
    Report r;
    r.present = fw.HasVar(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
    if (!r.present) return r;
    r.attributes = fw.VarAttributes(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
    r.raw = fw.Var(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
    EXPECT_GE(r.raw.size(), sizeof r.header);
    if (r.raw.size() < sizeof r.header) return r;
    std::memcpy(&r.header, r.raw.data(), sizeof r.header);
    EXPECT_EQ(r.header.Signature, DISK_SMART_REPORT_SIGNATURE);
    EXPECT_EQ(r.header.Version, 2u);
    EXPECT_EQ(r.header.HeaderSize, 24u);
    EXPECT_EQ(r.header.EntrySize, 224u);
    EXPECT_EQ(r.header.Reserved, 0u);
    EXPECT_EQ(r.header.TotalSize, 24u + 224u * r.header.EntryCount);
    EXPECT_EQ(r.raw.size(), r.header.TotalSize) << "the variable is the header and its entries, no more";
    for (size_t i = 0; i < r.header.EntryCount && 24 + 224 * (i + 1) <= r.raw.size(); ++i) {
      DISK_SMART_REPORT_ENTRY e;
      std::memcpy(&e, r.raw.data() + 24 + 224 * i, sizeof e);
      r.entries.push_back(e);
    }
    return r;
  }

  std::vector<std::unique_ptr<host::NvmeSim>> nvme_;

 private:
  std::deque<std::unique_ptr<Bytes>> paths_;
};

std::string Model(const DISK_SMART_REPORT_ENTRY &e) {
  return std::string(e.Model, strnlen(e.Model, sizeof e.Model));
}
Bytes PathOf(const DISK_SMART_REPORT_ENTRY &e) { return Bytes(e.DevicePath, e.DevicePath + e.DevicePathSize); }

void ExpectEntry(const DISK_SMART_REPORT_ENTRY &e, UINT8 kind, UINT8 verdict, UINT8 detail, const std::string &model,
                 const Bytes &path, UINT8 port = 0) {
  EXPECT_EQ(e.Kind, kind);
  EXPECT_EQ(e.Verdict, verdict);
  EXPECT_EQ(e.Detail, detail);
  EXPECT_EQ(Model(e), model);
  EXPECT_EQ(PathOf(e), path);
  EXPECT_EQ(e.Port, port);
  EXPECT_EQ(e.Reserved, 0);
  for (size_t i = e.DevicePathSize; i < sizeof e.DevicePath; ++i) ASSERT_EQ(e.DevicePath[i], 0) << "after the path";
  for (size_t i = Model(e).size(); i < sizeof e.Model; ++i) ASSERT_EQ(e.Model[i], 0) << "after the model";
}

// ---- One check, one entry -----------------------------------------------------

struct CheckCase {
  std::string name;
  // Sets up one disk and checks it; returns what the check returned.
  std::function<EFI_STATUS(ReportTest &)> run;
  EFI_STATUS status;
  UINT8 kind, verdict, detail;
  std::string model;
  Bytes path;
  size_t status_codes;
  UINT8 port = 0;
};

// A failing SATA drive named "Mute Disk" whose `sub_command` fails.
std::function<EFI_STATUS(ReportTest &)> FailedCommand(UINT8 port, UINT8 sub_command) {
  return [=](ReportTest &t) {
    host::SataDrive &d = t.Sata(port, u"Mute Disk", true);
    d.FailCommand(std::nullopt, sub_command, EFI_DEVICE_ERROR);
    return t.Check(d.Device(), KIND_AHCI);
  };
}

class ReportCheckTest : public ReportTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ReportCheckTest, RecordsTheDisk) {
  const CheckCase &c = GetParam();
  EXPECT_EQ(c.run(*this), c.status);
  EXPECT_EQ(status_codes.reports.size(), c.status_codes) << "the status code as without the report";
  Report r = Read();
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.attributes, kRuntimeVolatile) << "boot-service and runtime access, never non-volatile";
  EXPECT_EQ(r.header.Flags, 0u);
  ASSERT_EQ(r.entries.size(), 1u);
  ExpectEntry(r.entries[0], c.kind, c.verdict, c.detail, c.model, c.path, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportCheckTest,
    ::testing::Values(
        CheckCase{"SataHealthy", [](ReportTest &t) { return t.Check(t.Sata(0, u"QEMU HARDDISK").Device(), KIND_AHCI); },
                  EFI_SUCCESS, KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "QEMU HARDDISK", SataPath(0), 0},
        CheckCase{"SataFailing",
                  [](ReportTest &t) {
                    t.PressF1();
                    return t.Check(t.Sata(3, u"Worn Disk", true).Device(), KIND_AHCI);
                  },
                  EFI_SUCCESS, KIND_AHCI, DISK_SMART_REPORT_FAILING, 1, "Worn Disk", SataPath(3), 1, 3},
        // A failing drive whose RETURN STATUS or AUTOSAVE is refused: no verdict.
        CheckCase{"SataVerdictFails", FailedCommand(1, 0xDA), EFI_DEVICE_ERROR, KIND_AHCI, DISK_SMART_REPORT_UNKNOWN,
                  0, "Mute Disk", SataPath(1), 0, 1},
        CheckCase{"SataAutosaveFails", FailedCommand(2, 0xD2), EFI_DEVICE_ERROR, KIND_AHCI,
                  DISK_SMART_REPORT_UNKNOWN, 0, "Mute Disk", SataPath(2), 0, 2},
        // The model holds printable ASCII only: a character past 0x7F is not
        // narrowed to its low byte (U+011B would become ESC), nor does a
        // control character reach a reader's terminal.
        CheckCase{"SataNameOutsidePrintableAscii",
                  [](ReportTest &t) {
                    return t.Check(t.Sata(0, u"Caf\u00E9 \u011B\x1B[2J\r\n\tX\u0100Y\x7F~").Device(), KIND_AHCI);
                  },
                  EFI_SUCCESS, KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Caf? ??[2J???X?Y?~", SataPath(0), 0},
        CheckCase{"SataNameLongerThanTheField",
                  [](ReportTest &t) {
                    return t.Check(t.Sata(0, u"0123456789012345678901234567890123456789XYZ").Device(), KIND_AHCI);
                  },
                  EFI_SUCCESS, KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "0123456789012345678901234567890123456789",
                  SataPath(0), 0},
        CheckCase{"SataWithoutName",
                  [](ReportTest &t) {
                    host::SataDrive &d = t.Sata(0, u"");
                    d.RemoveName();
                    return t.Check(d.Device(), KIND_AHCI);
                  },
                  EFI_SUCCESS, KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "", SataPath(0), 0},
        // The whole Critical Warning byte is kept; only bits 0-4 fail the drive.
        CheckCase{"NvmeFailing",
                  [](ReportTest &t) {
                    t.PressF1();
                    return t.Check(t.Nvme(4, u"QEMU NVMe Ctrl", 0x22).Device(), KIND_NVME);
                  },
                  EFI_SUCCESS, KIND_NVME, DISK_SMART_REPORT_FAILING, 0x22, "QEMU NVMe Ctrl", NvmePath(4), 1},
        CheckCase{"NvmeBit5Only",
                  [](ReportTest &t) { return t.Check(t.Nvme(4, u"Warm", 0x20).Device(), KIND_NVME); }, EFI_SUCCESS,
                  KIND_NVME, DISK_SMART_REPORT_PASSED, 0x20, "Warm", NvmePath(4), 0},
        CheckCase{"NvmeLogFails",
                  [](ReportTest &t) {
                    host::NvmeSim &n = t.Nvme(5, u"Silent", 0x01);
                    n.Fail(0x02, EFI_TIMEOUT);
                    return t.Check(n.Device(), KIND_NVME);
                  },
                  EFI_DEVICE_ERROR, KIND_NVME, DISK_SMART_REPORT_UNKNOWN, 0, "Silent", NvmePath(5), 0},
        // A handle without a device path: the disk is still reported.
        CheckCase{"NoDevicePath",
                  [](ReportTest &t) {
                    host::SataDrive &d = t.ahci.AddDrive(0);
                    d.SetName(u"Pathless");
                    return t.Check(d.Device(), KIND_AHCI);
                  },
                  EFI_SUCCESS, KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Pathless", Bytes{}, 0},
        // A device path protocol installed without an interface: no path.
        CheckCase{"NullDevicePath",
                  [](ReportTest &t) {
                    host::SataDrive &d = t.ahci.AddDrive(0);
                    d.SetName(u"Null Path");
                    EFI_HANDLE h = d.Handle();
                    EXPECT_EQ(t.fw.Install(&h, kDevicePathGuid, nullptr), EFI_SUCCESS);
                    return t.Check(d.Device(), KIND_AHCI);
                  },
                  EFI_SUCCESS, KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Null Path", Bytes{}, 0}),
    CaseName());

// ---- The report over many checks -------------------------------------------------

TEST_F(ReportTest, NoCheckNoVariable) {
  EXPECT_FALSE(Read().present);
  // Nor for a disk the check leaves alone (ATAPI) or an IDE record.
  host::SataDrive &atapi = Sata(0, u"CD");
  atapi.SetDeviceType(1);
  EXPECT_EQ(Check(atapi.Device(), KIND_AHCI), EFI_SUCCESS);
  int ide = 0;
  EXPECT_EQ(Check(&ide, KIND_IDE), EFI_UNSUPPORTED);
  EXPECT_FALSE(Read().present);
}

TEST_F(ReportTest, DiskCheckedAgainKeepsItsEntry) {
  host::SataDrive &first = Sata(0, u"QEMU HARDDISK");
  host::SataDrive &second = Sata(1, u"QEMU HARDDISK");
  ASSERT_EQ(Check(first.Device(), KIND_AHCI), EFI_SUCCESS);
  ASSERT_EQ(Check(second.Device(), KIND_AHCI), EFI_SUCCESS);
  first.SetThresholdExceeded(true);
  PressF1();
  ASSERT_EQ(Check(first.Device(), KIND_AHCI), EFI_SUCCESS);
  ExpectScreen(u"\n\rPort 0 : QEMU HARDDISK");
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 2u) << "one entry per disk, in the order first checked";
  ExpectEntry(r.entries[0], KIND_AHCI, DISK_SMART_REPORT_FAILING, 1, "QEMU HARDDISK", SataPath(0));
  ExpectEntry(r.entries[1], KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "QEMU HARDDISK", SataPath(1), 1);
  // Back to healthy: the same entry, still failing (the drive predicted its
  // failure this boot); the healthy one may still turn failing.
  first.SetThresholdExceeded(false);
  ASSERT_EQ(Check(first.Device(), KIND_AHCI), EFI_SUCCESS);
  second.SetThresholdExceeded(true);
  PressF1();
  ASSERT_EQ(Check(second.Device(), KIND_AHCI), EFI_SUCCESS);
  r = Read();
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].Verdict, DISK_SMART_REPORT_FAILING);
  EXPECT_EQ(r.entries[0].Detail, 1);
  EXPECT_EQ(r.entries[1].Verdict, DISK_SMART_REPORT_FAILING);
}

TEST_F(ReportTest, SwitchOffSaysSoAndChecksNothing) {
  SetSwitch(4929, 0);
  host::SataDrive &d = Sata(0, u"QEMU HARDDISK", true);
  host::NvmeSim &n = Nvme(4, u"QEMU NVMe Ctrl", 0x02);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(Check(n.Device(), KIND_NVME), EFI_SUCCESS);
  NvmeScanNotify(nullptr, nullptr);
  EXPECT_EQ(n.CountOpcode(0x02), 0u);
  EXPECT_TRUE(status_codes.reports.empty());
  ExpectNothingShown();
  Report r = Read();
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.header.Flags, DISK_SMART_REPORT_CHECK_OFF);
  EXPECT_TRUE(r.entries.empty());
}

// The 33rd disk finds the report full: it is left out, the header says so,
// and its check, status code and warning are as ever.
TEST_F(ReportTest, FullReportLeavesTheNextDiskOut) {
  std::vector<host::SataDrive *> drives;
  for (UINT8 port = 0; port < 33; ++port) drives.push_back(&Sata(port, u"Disk"));
  for (UINT8 port = 0; port < 32; ++port) ASSERT_EQ(Check(drives[port]->Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(Read().header.Flags, 0u);
  drives[32]->SetThresholdExceeded(true);
  PressF1();
  EXPECT_EQ(Check(drives[32]->Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(status_codes.reports.size(), 1u);
  ExpectScreen(u"\n\rPort 32 : Disk");
  Report r = Read();
  EXPECT_EQ(r.header.Flags, DISK_SMART_REPORT_LEFT_OUT);
  ASSERT_EQ(r.entries.size(), 32u);
  EXPECT_EQ(r.raw.size(), 24u + 32u * 224u);
  ExpectEntry(r.entries[31], KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Disk", SataPath(31), 31);
  // A disk already in the report is still updated.
  drives[5]->SetThresholdExceeded(true);
  PressF1();
  EXPECT_EQ(Check(drives[5]->Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(Read().entries[5].Verdict, DISK_SMART_REPORT_FAILING);
}

// Device paths at the edge of the field: 80 bytes fit, 81 do not; a path
// with a node shorter than a node header cannot be given and leaves the disk
// out, as does a path without an end within the field.
TEST_F(ReportTest, DevicePathBounds) {
  Bytes fits = Path({PciRoot(0), Node(0x03, 0x0A, Bytes(80 - 12 - 4 - 4, 0x5A))});
  ASSERT_EQ(fits.size(), 80u);
  Bytes too_long = Path({PciRoot(0), Node(0x03, 0x0A, Bytes(81 - 12 - 4 - 4, 0x5A))});
  Bytes short_node = PciRoot(0);
  short_node.insert(short_node.end(), {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00});
  Bytes endless = Bytes();
  for (int i = 0; i < 20; ++i) {
    Bytes pci = Pci(1, 0);
    endless.insert(endless.end(), pci.begin(), pci.end());
  }
  struct Disk {
    Bytes path;
    bool listed;
  };
  std::vector<Disk> disks{{fits, true}, {too_long, false}, {short_node, false}, {endless, false}};
  UINT8 port = 0;
  for (const Disk &disk : disks) {
    host::SataDrive &d = ahci.AddDrive(port++);
    d.SetName(u"Edge");
    GivePath(d.Handle(), disk.path);
    EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
    Report r = Read();
    EXPECT_EQ(r.header.Flags, disk.listed ? 0u : DISK_SMART_REPORT_LEFT_OUT) << "disk on port " << int(port - 1);
  }
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 1u);
  ExpectEntry(r.entries[0], KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Edge", fits);
}

// Device paths whose bytes end where readable memory ends: the walk reads no
// byte past the field's 80, so a path without an end node within them
// leaves its disk out and nothing faults (a guard page follows the field).
class GuardedField {
 public:
  GuardedField() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<UINT8 *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  ~GuardedField() { munmap(base_, 2 * page_); }
  // `bytes` placed so that its last byte is the last readable one.
  UINT8 *Place(const Bytes &bytes) {
    UINT8 *at = base_ + page_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

 private:
  size_t page_ = 0;
  UINT8 *base_ = nullptr;
};

struct EdgeCase {
  std::string name;
  size_t nodes;  // bytes of nodes without an end node; the rest of the 80 are `tail`
  Bytes tail;
  bool listed;
};

class ReportPathEdgeTest : public ReportTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ReportPathEdgeTest, ReadsNoBytePastTheField) {
  const EdgeCase &c = GetParam();
  Bytes field = PciRoot(0);
  Bytes filler = Node(0x03, 0x0A, Bytes(c.nodes - field.size() - 4, 0x5A));
  field.insert(field.end(), filler.begin(), filler.end());
  field.insert(field.end(), c.tail.begin(), c.tail.end());
  ASSERT_EQ(field.size(), DISK_SMART_REPORT_PATH_BYTES);
  GuardedField memory;
  host::SataDrive &d = ahci.AddDrive(0);
  d.SetName(u"Edge");
  EFI_HANDLE h = d.Handle();
  ASSERT_EQ(fw.Install(&h, kDevicePathGuid, memory.Place(field)), EFI_SUCCESS);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  EXPECT_EQ(r.header.Flags, c.listed ? 0u : DISK_SMART_REPORT_LEFT_OUT);
  ASSERT_EQ(r.entries.size(), c.listed ? 1u : 0u);
  if (c.listed) ExpectEntry(r.entries[0], KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Edge", field);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ReportPathEdgeTest,
    ::testing::Values(
        // A node header at 76 that reaches past the field.
        EdgeCase{"NodesOf76ThenAHeaderPastTheField", 76, {0x01, 0x01, 0x08, 0x00}, false},
        // No room for a node header after 77 or 80 bytes: nothing more is read.
        EdgeCase{"NodesOf77", 77, {0x5A, 0x5A, 0x5A}, false},
        EdgeCase{"NodesOf80", 80, {}, false},
        // The end node in the field's last 4 bytes: the disk is listed.
        EdgeCase{"EndNodeInTheLastBytes", 76, {0x7F, 0xFF, 0x04, 0x00}, true}),
    CaseName());

// A disk checked again whose device path no longer fits keeps its entry
// whole (the path it had, the new verdict); no disk was left out.
TEST_F(ReportTest, RecheckWhosePathNoLongerFitsKeepsItsEntry) {
  host::SataDrive &d = Sata(2, u"Moved");
  ASSERT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  fw.RemoveAll(kDevicePathGuid);
  GivePath(d.Handle(), Path({PciRoot(0), Node(0x03, 0x0A, Bytes(81 - 12 - 4 - 4, 0x5A))}));
  d.SetThresholdExceeded(true);
  PressF1();
  ASSERT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  EXPECT_EQ(r.header.Flags, 0u);
  ASSERT_EQ(r.entries.size(), 1u);
  ExpectEntry(r.entries[0], KIND_AHCI, DISK_SMART_REPORT_FAILING, 1, "Moved", SataPath(2), 2);
}

// Whatever variable of the name is there before the boot's first check (one
// the OS wrote through efivarfs as non-volatile, which a volatile write could
// not replace), the report is this boot's.
class ReportLeftBeforeTest : public ReportTest, public ::testing::WithParamInterface<UINT32> {};

TEST_P(ReportLeftBeforeTest, FirstCheckReplacesIt) {
  Bytes forged(24 + 128, 0);
  std::memcpy(forged.data(), "DSRP", 4);
  forged[10] = 1;  // one passed disk
  fw.SetVar(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid, forged, GetParam());
  host::SataDrive &d = Sata(0, u"This Boot", true);
  PressF1();
  ASSERT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.attributes, kRuntimeVolatile);
  ASSERT_EQ(r.entries.size(), 1u);
  ExpectEntry(r.entries[0], KIND_AHCI, DISK_SMART_REPORT_FAILING, 1, "This Boot", SataPath(0));
}

INSTANTIATE_TEST_SUITE_P(Attributes, ReportLeftBeforeTest,
                         ::testing::Values(kRuntimeVolatile | EFI_VARIABLE_NON_VOLATILE, kRuntimeVolatile,
                                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));

// A write that fails leaves no report rather than the one before it; the
// next write holds every disk again.
TEST_F(ReportTest, FailedWriteLeavesNoReport) {
  host::SataDrive &first = Sata(0, u"First");
  host::SataDrive &second = Sata(1, u"Second", true);
  ASSERT_EQ(Check(first.Device(), KIND_AHCI), EFI_SUCCESS);
  ASSERT_TRUE(Read().present);
  fw.Fail(host::Svc::SetVariable, EFI_OUT_OF_RESOURCES);
  PressF1();
  EXPECT_EQ(Check(second.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(status_codes.reports.size(), 1u) << "the check as ever";
  EXPECT_FALSE(Read().present) << "not the report without the failing disk";
  ASSERT_EQ(Check(first.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].Verdict, DISK_SMART_REPORT_FAILING);
}

// The scan's entries: the model number it read (blanks that pad the field
// kept, as the controller gives them), the controller's handle, its byte.
TEST_F(ReportTest, ScanReportsEachControllerOnce) {
  host::NvmeSim &failing = Nvme(4, u"", 0x24);
  failing.namespaces = {1, 2, 3};
  failing.SetModelNumber("Scan Failing");
  host::NvmeSim &healthy = Nvme(5, u"", 0x00);
  healthy.SetModelNumber("Scan Healthy");
  host::NvmeSim &mute = Nvme(6, u"", 0x00);
  mute.SetModelNumber("Scan Mute");
  mute.Fail(0x02, EFI_DEVICE_ERROR, 1, -1);
  PressF1();
  NvmeScanNotify(nullptr, nullptr);
  EXPECT_EQ(status_codes.reports.size(), 1u);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 3u);
  std::string padded = [](std::string s) { return s + std::string(40 - s.size(), ' '); }("Scan Failing");
  ExpectEntry(r.entries[0], KIND_NVME_SCAN, DISK_SMART_REPORT_FAILING, 0x24, padded, NvmePath(4));
  EXPECT_EQ(Model(r.entries[1]), "Scan Healthy" + std::string(28, ' '));
  EXPECT_EQ(r.entries[1].Verdict, DISK_SMART_REPORT_PASSED);
  EXPECT_EQ(r.entries[2].Verdict, DISK_SMART_REPORT_UNKNOWN);
  EXPECT_EQ(PathOf(r.entries[2]), NvmePath(6));
  // The next scan updates the same three: the failing one stays failing
  // with its byte, the healthy one follows its drive.
  failing.SetCriticalWarning(0);
  healthy.SetCriticalWarning(0x20);
  NvmeScanNotify(nullptr, nullptr);
  r = Read();
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].Verdict, DISK_SMART_REPORT_FAILING);
  EXPECT_EQ(r.entries[0].Detail, 0x24);
  EXPECT_EQ(r.entries[1].Detail, 0x20);
}

// A failed publication or device path lookup changes nothing of the check:
// the same status, status code and screen, nothing left in pool (the
// fixture), and the next publication holds every disk.
TEST_F(ReportTest, FailedServicesChangeNothingElse) {
  host::SataDrive &failing = Sata(0, u"Worn", true);
  host::SataDrive &healthy = Sata(1, u"Fine");
  // The report's device path lookup is the check's first HandleProtocol.
  for (host::Svc svc : {host::Svc::SetVariable, host::Svc::HandleProtocol}) {
    SCOPED_TRACE(host::SvcName(svc));
    msg.calls.clear();
    status_codes.reports.clear();
    fw.Fail(svc, EFI_OUT_OF_RESOURCES);
    PressF1();
    EXPECT_EQ(Check(failing.Device(), KIND_AHCI), EFI_SUCCESS);
    EXPECT_EQ(status_codes.reports.size(), 1u);
    ExpectScreen(u"\n\rPort 0 : Worn");
    fw.ClearFailures();
  }
  EXPECT_EQ(Check(healthy.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  // The entry whose publication failed is in the next one; the check whose
  // path lookup failed kept the path its disk's entry had.
  ASSERT_EQ(r.entries.size(), 2u);
  ExpectEntry(r.entries[0], KIND_AHCI, DISK_SMART_REPORT_FAILING, 1, "Worn", SataPath(0));
  ExpectEntry(r.entries[1], KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Fine", SataPath(1), 1);
}

// A deferred warning (no keyboard yet) is recorded when the check runs.
TEST_F(ReportTest, DeferredWarningIsRecordedAtTheCheck) {
  fw.SetConIn(false);
  host::NvmeSim &n = Nvme(4, u"Later", 0x08);
  EXPECT_EQ(Check(n.Device(), KIND_NVME), EFI_SUCCESS);
  WarningLeftArmed();
  ExpectNothingShown();
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 1u);
  ExpectEntry(r.entries[0], KIND_NVME, DISK_SMART_REPORT_FAILING, 0x08, "Later", NvmePath(4));
}

// ---- Within one boot: failing stays failing, what was known stays ------------

// A drive found failing whose later check cannot be read (what a dying
// drive does), or passes: it stays failing with its detail, its identity
// and signs as the last check that read them left them.
TEST_F(ReportTest, FailingStaysFailingForTheBoot) {
  host::NvmeSim &nvme = Nvme(4, u"", 0x04);
  nvme.SetModelNumber("Dying NVMe");
  PressF1();
  NvmeScanNotify(nullptr, nullptr);
  ASSERT_EQ(Read().entries.size(), 1u);
  nvme.Fail(0x02, EFI_DEVICE_ERROR, 1, -1);
  NvmeScanNotify(nullptr, nullptr);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].Verdict, DISK_SMART_REPORT_FAILING) << "the scan's log read failed";
  EXPECT_EQ(r.entries[0].Detail, 0x04);
  EXPECT_NE(r.entries[0].Present & DISK_SMART_REPORT_HAS_SIGNS_READ, 0u) << "the first read's signs";

  host::SataDrive &sata = Sata(1, u"Dying SATA", true);
  PressF1();
  ASSERT_EQ(Check(sata.Device(), KIND_AHCI), EFI_SUCCESS);
  for (UINT8 sub_command : {0xDA, 0xD2}) {
    sata.FailCommand(std::nullopt, sub_command, EFI_DEVICE_ERROR);
    EXPECT_EQ(Check(sata.Device(), KIND_AHCI), EFI_DEVICE_ERROR);
    sata.ClearFailures();
    EXPECT_EQ(Read().entries[1].Verdict, DISK_SMART_REPORT_FAILING) << "sub-command " << int(sub_command);
  }
  sata.SetThresholdExceeded(false);
  ASSERT_EQ(Check(sata.Device(), KIND_AHCI), EFI_SUCCESS);
  r = Read();
  EXPECT_EQ(r.entries[1].Verdict, DISK_SMART_REPORT_FAILING) << "a passing re-check undoes no prediction";
  EXPECT_EQ(r.entries[1].Detail, 1);
  // Passed and unknown follow the drive.
  host::SataDrive &other = Sata(2, u"Other");
  ASSERT_EQ(Check(other.Device(), KIND_AHCI), EFI_SUCCESS);
  other.FailCommand(std::nullopt, 0xDA, EFI_DEVICE_ERROR);
  EXPECT_EQ(Check(other.Device(), KIND_AHCI), EFI_DEVICE_ERROR);
  EXPECT_EQ(Read().entries[2].Verdict, DISK_SMART_REPORT_UNKNOWN);
}

// A disk's interface uninstalled: its entry stays, its handle is forgotten,
// and a later disk of the same handle value and port has its own entry.
TEST_F(ReportTest, UninstalledDiskKeepsItsEntryButNotItsHandle) {
  host::SataDrive &gone = Sata(0, u"Gone", true);
  host::SataDrive &kept = Sata(1, u"Kept");
  ASSERT_EQ(InstallDeviceInterface(gone.Device(), KIND_AHCI), EFI_SUCCESS);
  PressF1();
  ASSERT_EQ(Check(gone.Device(), KIND_AHCI), EFI_SUCCESS);
  ASSERT_EQ(Check(kept.Device(), KIND_AHCI), EFI_SUCCESS);
  ASSERT_EQ(UninstallDeviceInterface(gone.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(gDriver.ReportHandles[0], nullptr);
  EXPECT_EQ(gDriver.ReportHandles[1], kept.Handle()) << "the other disk's handle stays";
  // The same handle value again, a healthy disk now.
  gone.SetThresholdExceeded(false);
  gone.SetName(u"Newcomer");
  ASSERT_EQ(Check(gone.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 3u);
  ExpectEntry(r.entries[0], KIND_AHCI, DISK_SMART_REPORT_FAILING, 1, "Gone", SataPath(0));
  ExpectEntry(r.entries[2], KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "Newcomer", SataPath(0));
}

// Two disks on one handle and port (a bridge's port-multiplier disks):
// their serial numbers tell them apart; an empty one matches either.
TEST_F(ReportTest, SerialNumbersTellDisksOnOneHandleApart) {
  host::SataDrive &worn = Sata(5, u"Worn", true);
  host::SataDrive &fine = Sata(5, u"Fine");
  fine.Record()->DeviceHandle = worn.Handle();
  ata_pages::Identity(worn.Record()->IdentifyData, "WORN", "1");
  ata_pages::Identity(fine.Record()->IdentifyData, "FINE", "1");
  PressF1();
  ASSERT_EQ(Check(worn.Device(), KIND_AHCI), EFI_SUCCESS);
  ASSERT_EQ(Check(fine.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].Verdict, DISK_SMART_REPORT_FAILING);
  EXPECT_EQ(r.entries[1].Verdict, DISK_SMART_REPORT_PASSED);
  EXPECT_EQ(r.entries[1].PortMultiplierPort, 0xFFFF) << "the SATA node's: no multiplier";
}

// ---- Identity and signs -----------------------------------------------------------

std::string Field(const CHAR8 *text, size_t size) { return std::string(text, strnlen(text, size)); }

struct SataSignsCase {
  std::string name;
  std::vector<ata_pages::Attribute> attributes;
  bool checksum;
  UINT32 present;  // beside the identity's
  std::array<UINT64, 5> counters;
  UINT64 power_on_hours;
  INT16 temperature;
};

class ReportSataSignsTest : public ReportTest, public ::testing::WithParamInterface<SataSignsCase> {};

// The IDENTIFY data and the READ DATA page the check reads, built from the
// ATA layouts, and what the entry holds of them.
TEST_P(ReportSataSignsTest, FromIdentifyAndTheDataPage) {
  const SataSignsCase &c = GetParam();
  host::SataDrive &d = Sata(0, u"Signs");
  ata_pages::Identity(d.Record()->IdentifyData, "  WD-WCC4E1234567 ", "82.00A82", 0x50014EE2B5A1C3D4ull);
  d.smart_data = ata_pages::SmartPage(c.attributes, c.checksum);
  ASSERT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 1u);
  const DISK_SMART_REPORT_ENTRY &e = r.entries[0];
  EXPECT_EQ(e.Verdict, DISK_SMART_REPORT_PASSED) << "the signs change no verdict";
  EXPECT_EQ(Field(e.SerialNumber, sizeof e.SerialNumber), "WD-WCC4E1234567");
  EXPECT_EQ(Field(e.FirmwareRevision, sizeof e.FirmwareRevision), "82.00A82");
  EXPECT_EQ(e.WorldWideName, 0x50014EE2B5A1C3D4ull);
  EXPECT_EQ(e.Present, DISK_SMART_REPORT_HAS_WWN | c.present);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(e.Counters[i], c.counters[i]) << "counter " << i;
  EXPECT_EQ(e.PowerOnHours, c.power_on_hours);
  EXPECT_EQ(e.Temperature, c.temperature);
  EXPECT_EQ(e.AvailableSpare | e.AvailableSpareThreshold | e.PercentageUsed | e.PrefailAtThreshold | e.Reserved, 0);
}

constexpr UINT32 kRead = DISK_SMART_REPORT_HAS_SIGNS_READ;
constexpr UINT64 kRaw48 = 0xFFFFFFFFFFFFull;

INSTANTIATE_TEST_SUITE_P(
    Pages, ReportSataSignsTest,
    ::testing::Values(
        // Every attribute, at the edges: 48-bit raw values all ones, zeros
        // (present), power-on hours' low 32 bits only, 194's raw byte 0
        // (the rest of its raw value holds the drive's min/max).
        SataSignsCase{"AllAtTheirLimits",
                      {{5, kRaw48}, {187, 0}, {188, 0x800000000001ull}, {197, kRaw48}, {198, 0},
                       {9, 0x123400000009ull}, {194, 0x00280014'0024ull}},
                      true,
                      kRead | DISK_SMART_REPORT_HAS_POWER_ON_HOURS | DISK_SMART_REPORT_HAS_TEMPERATURE | 0x1F00,
                      {kRaw48, 0, 0x800000000001ull, kRaw48, 0},
                      9,
                      0x24},
        // Attributes absent from the page leave their bits clear.
        SataSignsCase{"SomeAbsent", {{197, 3}, {1, 77}}, true, kRead | DISK_SMART_REPORT_HAS_COUNTER(3),
                      {0, 0, 0, 3, 0}, 0, 0},
        SataSignsCase{"NoneListed", {}, true, kRead, {}, 0, 0},
        // 190 only without 194, wherever each stands.
        SataSignsCase{"AirflowOnly", {{190, 0x1F}}, true, kRead | DISK_SMART_REPORT_HAS_TEMPERATURE, {}, 0, 0x1F},
        SataSignsCase{"BothTemperatures", {{190, 0x1F}, {194, 0x2A}}, true,
                      kRead | DISK_SMART_REPORT_HAS_TEMPERATURE, {}, 0, 0x2A},
        // A temperature below zero: raw byte 0 is signed (-10 here).
        SataSignsCase{"BelowZero", {{194, 0x1400F6}}, true, kRead | DISK_SMART_REPORT_HAS_TEMPERATURE, {}, 0, -10},
        // A page whose checksum is wrong gives no signs.
        SataSignsCase{"BadChecksum", {{5, 1}, {9, 100}}, false, 0, {}, 0, 0}),
    CaseName());

// The data page cannot be had: the signs are absent, nothing else changes
// (verdict, status, screen); a drive without S.M.A.R.T. is not asked.
TEST_F(ReportTest, SignsThatCannotBeReadAreAbsent) {
  host::SataDrive &d = Sata(0, u"Quiet", true);
  ata_pages::Identity(d.Record()->IdentifyData, "Q1", "F1");
  d.FailCommand(std::nullopt, 0xD0, EFI_DEVICE_ERROR);
  PressF1();
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(status_codes.reports.size(), 1u);
  ExpectScreen(u"\n\rPort 0 : Quiet");
  Report r = Read();
  EXPECT_EQ(r.entries[0].Verdict, DISK_SMART_REPORT_FAILING);
  EXPECT_EQ(r.entries[0].Present, 0u);
  EXPECT_EQ(Field(r.entries[0].SerialNumber, 20), "Q1") << "the identity is the record's";
  host::SataDrive &plain = Sata(1, u"Plain");
  plain.SetSmartSupported(false);
  ASSERT_EQ(Check(plain.Device(), KIND_AHCI), EFI_SUCCESS);
  for (const auto &received : plain.Received()) EXPECT_NE(received.block.Features, 0xD0);
}

// Identity text: blanks trimmed at both ends, bytes outside printable ASCII
// as '?', a world-wide name only where word 87 (else 84) says so.
TEST_F(ReportTest, IdentityTextAndWorldWideName) {
  struct Disk {
    const char *serial;
    UINT64 wwn;
    unsigned word;
    bool wwn_valid;
  };
  const Disk disks[] = {{"\x01SER\xE9" "AL\x7F", 0x5000C500ABCDEF01ull, 84, true},
                        {"01234567890123456789", 0x5000C500ABCDEF02ull, 87, true},
                        {"", 0, 87, false}};
  UINT8 port = 0;
  std::vector<host::SataDrive *> drives;
  for (const Disk &disk : disks) {
    drives.push_back(&Sata(port++, u"Id"));
    ata_pages::Identity(drives.back()->Record()->IdentifyData, disk.serial, "", disk.wwn, disk.word);
  }
  // Word 87 that is not valid (bits 15-14 not 01b) hides its WWN bit.
  drives.push_back(&Sata(port++, u"Id"));
  ata_pages::Identity(drives.back()->Record()->IdentifyData, "X", "", 0x5000C500ABCDEF03ull, 87);
  ata_pages::PutWord(drives.back()->Record()->IdentifyData, 87, 0x0100);
  for (host::SataDrive *d : drives) ASSERT_EQ(Check(d->Device(), KIND_AHCI), EFI_SUCCESS);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(Field(r.entries[0].SerialNumber, 20), "?SER?AL?");
  EXPECT_EQ(r.entries[0].WorldWideName, 0x5000C500ABCDEF01ull);
  EXPECT_EQ(Field(r.entries[1].SerialNumber, 20), "01234567890123456789");
  EXPECT_EQ(r.entries[1].Present & DISK_SMART_REPORT_HAS_WWN, DISK_SMART_REPORT_HAS_WWN);
  EXPECT_EQ(Field(r.entries[2].SerialNumber, 20), "");
  EXPECT_EQ(r.entries[2].Present & DISK_SMART_REPORT_HAS_WWN, 0u);
  EXPECT_EQ(r.entries[3].Present & DISK_SMART_REPORT_HAS_WWN, 0u);
  EXPECT_EQ(r.entries[3].WorldWideName, 0u);
  EXPECT_EQ(Field(r.entries[0].FirmwareRevision, 8), "");
}

// The SMART / Health log (NVMe layout) as the check and the scan read it,
// and the identity from Identify Controller.
TEST_F(ReportTest, NvmeSignsAndIdentity) {
  auto log = [](UINT8 warning, UINT16 kelvin, bool wide) {
    std::vector<UINT8> l(512, 0);
    l[0] = warning;
    l[1] = static_cast<UINT8>(kelvin);
    l[2] = static_cast<UINT8>(kelvin >> 8);
    l[3] = 7;    // available spare
    l[4] = 10;   // its threshold
    l[5] = 255;  // percentage used
    auto put = [&](size_t at, UINT64 low, UINT64 high) {
      for (int b = 0; b < 8; ++b) l[at + b] = static_cast<UINT8>(low >> (8 * b)), l[at + 8 + b] = static_cast<UINT8>(high >> (8 * b));
    };
    put(128, 0xFFFFFFFFFFFFFFFFull, wide ? 1 : 0);  // power-on hours: 2^64 - 1, or past it
    put(144, 12, 0);                                // unsafe shutdowns
    put(160, 3, wide ? 0x100 : 0);                  // media errors
    put(176, 0, 0);                                 // error log entries
    return l;
  };
  auto text = [](host::NvmeSim &n, size_t at, const std::string &t, size_t size) {
    for (size_t i = 0; i < size; ++i) n.identify[at + i] = i < t.size() ? static_cast<UINT8>(t[i]) : ' ';
  };
  host::NvmeSim &handed = Nvme(4, u"Handed", 0);
  handed.logs[2] = log(0x01, 273 - 5, false);
  text(handed, 4, "S64DNX0R123456", 20);
  text(handed, 64, "1B4QFXO7", 8);
  host::NvmeSim &scanned = Nvme(5, u"", 0);
  scanned.logs[2] = log(0x00, 0, true);
  scanned.SetModelNumber("Scanned");
  text(scanned, 4, "SCAN-SERIAL", 20);
  text(scanned, 64, "2.0", 8);
  PressF1();
  ASSERT_EQ(Check(handed.Device(), KIND_NVME), EFI_SUCCESS);
  PressF1();  // the scan finds the handed-over one too: the same entry
  NvmeScanNotify(nullptr, nullptr);
  Report r = Read();
  ASSERT_EQ(r.entries.size(), 2u);
  const UINT32 log_bits = DISK_SMART_REPORT_HAS_SIGNS_READ | DISK_SMART_REPORT_HAS_POWER_ON_HOURS |
                          DISK_SMART_REPORT_HAS_AVAILABLE_SPARE | DISK_SMART_REPORT_HAS_AVAILABLE_SPARE_THRESHOLD |
                          DISK_SMART_REPORT_HAS_PERCENTAGE_USED | 0x0700;
  const DISK_SMART_REPORT_ENTRY &h = r.entries[0];
  EXPECT_EQ(h.Verdict, DISK_SMART_REPORT_FAILING);
  EXPECT_EQ(Field(h.SerialNumber, 20), "S64DNX0R123456");
  EXPECT_EQ(Field(h.FirmwareRevision, 8), "1B4QFXO7");
  EXPECT_EQ(h.Present, log_bits | DISK_SMART_REPORT_HAS_TEMPERATURE);
  EXPECT_EQ(h.Temperature, -5);
  EXPECT_EQ(h.AvailableSpare, 7);
  EXPECT_EQ(h.AvailableSpareThreshold, 10);
  EXPECT_EQ(h.PercentageUsed, 255);
  EXPECT_EQ(h.PowerOnHours, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(h.Counters[0], 3u);
  EXPECT_EQ(h.Counters[1], 0u);
  EXPECT_EQ(h.Counters[2], 12u);
  EXPECT_EQ(h.Counters[3] | h.Counters[4], 0u);
  EXPECT_EQ(h.PortMultiplierPort, 0xFFFF);
  const DISK_SMART_REPORT_ENTRY &s = r.entries[1];
  EXPECT_EQ(Field(s.SerialNumber, 20), "SCAN-SERIAL");
  EXPECT_EQ(Field(s.FirmwareRevision, 8), "2.0");
  EXPECT_EQ(s.Present, log_bits) << "a composite temperature of 0 is not reported";
  EXPECT_EQ(s.PowerOnHours, 0xFFFFFFFFFFFFFFFFull) << "saturated";
  EXPECT_EQ(s.Counters[0], 0xFFFFFFFFFFFFFFFFull) << "saturated";
  // Identify Controller for a handed-over drive that refuses it: no identity,
  // the same verdict.
  host::NvmeSim &mute = Nvme(6, u"Mute", 0x02);
  mute.Fail(0x06, EFI_DEVICE_ERROR);
  PressF1();
  EXPECT_EQ(Check(mute.Device(), KIND_NVME), EFI_SUCCESS);
  r = Read();
  EXPECT_EQ(r.entries[2].Verdict, DISK_SMART_REPORT_FAILING);
  EXPECT_EQ(Field(r.entries[2].SerialNumber, 20), "");
  EXPECT_EQ(r.entries[2].Present, log_bits);
}

// ---- Samples for the Linux reader ------------------------------------------------

#ifdef DISKSMART_REPORT_SAMPLES
// The variable in efivarfs form (its attributes, then its data), written
// whole under another name first so that a reader never sees half a file.
void WriteSample(host::Firmware &fw, const std::string &name) {
  namespace fs = std::filesystem;
  fs::create_directories(DISKSMART_REPORT_SAMPLES);
  Bytes data = fw.Var(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
  UINT32 attributes = fw.VarAttributes(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
  ASSERT_FALSE(data.empty());
  fs::path final_path = fs::path(DISKSMART_REPORT_SAMPLES) / (name + ".efivar");
  fs::path temporary = final_path;
  temporary += "." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".part";
  {
    std::ofstream out(temporary, std::ios::binary);
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(attributes >> (8 * i)));
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good());
  }
  fs::rename(temporary, final_path);
}

// What the QEMU machine of the Linux boot cases has: an NVMe drive at 00:04.0
// and two SATA disks on the AHCI controller at 00:1F.2.
void ThreeDisks(ReportTest &t, UINT8 warning) {
  t.Check(t.Sata(0, u"QEMU HARDDISK").Device(), KIND_AHCI);
  t.Check(t.Sata(1, u"QEMU HARDDISK").Device(), KIND_AHCI);
  host::NvmeSim &n = t.Nvme(4, u"QEMU NVMe Ctrl", warning);
  t.Check(n.Device(), KIND_NVME);
}

class ReportSamples : public ReportTest {};

TEST_F(ReportSamples, Write) {
  PressF1();
  ThreeDisks(*this, 0x02);
  WriteSample(fw, "three-disks-nvme-failing");
}
TEST_F(ReportSamples, WriteHealthy) {
  ThreeDisks(*this, 0x00);
  WriteSample(fw, "three-disks-healthy");
}
TEST_F(ReportSamples, WriteSwitchOff) {
  SetSwitch(4929, 0);
  ThreeDisks(*this, 0x02);
  WriteSample(fw, "switch-off");
}
TEST_F(ReportSamples, WriteFull) {
  for (UINT8 port = 0; port < 33; ++port) Check(Sata(port, u"Disk").Device(), KIND_AHCI);
  WriteSample(fw, "full");
}
TEST_F(ReportSamples, WriteScanAndUnknown) {
  host::NvmeSim &scanned = Nvme(4, u"", 0x20);
  scanned.SetModelNumber("Scanned Drive");
  NvmeScanNotify(nullptr, nullptr);
  host::SataDrive &mute = Sata(2, u"Mute Disk");
  mute.FailCommand(std::nullopt, 0xDA, EFI_DEVICE_ERROR);
  Check(mute.Device(), KIND_AHCI);
  WriteSample(fw, "scan-and-unknown");
}
#endif

}  // namespace
