// DiskSmartDiag --report: the boot-time check's report as a table and as
// JSON, the exit bits, reports it cannot read, and the variable read from
// the simulated firmware with every pool block released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "diag/args.h"
#include "diag/boot_report.h"
#include "host/firmware.h"
#include "tests/diag/diag_fixture.h"
#include "uefi/shell.h"

#include "DiskSmartHooks.h"
#include "DiskSmartPlatform.h"

namespace {

using Bytes = std::vector<UINT8>;
using diag_test::JsonCheck;
using diag_test::Render;

const Bytes kNvmePath = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                         0x01, 0x01, 0x06, 0x00, 0x00, 0x04, 0x7F, 0xFF, 0x04, 0x00};

DISK_SMART_REPORT_ENTRY Entry(UINT8 kind, UINT8 verdict, UINT8 detail, const char *model, const Bytes &path) {
  DISK_SMART_REPORT_ENTRY e{};
  e.Kind = kind;
  e.Verdict = verdict;
  e.Detail = detail;
  e.DevicePathSize = static_cast<UINT16>(path.size());
  if (!path.empty()) std::memcpy(e.DevicePath, path.data(), path.size());
  std::strncpy(e.Model, model, sizeof e.Model);
  return e;
}

// A report of `version`: version 1 entries are the first 128 bytes (0x7E
// reserved), version 2 the 224 of DISK_SMART_REPORT_ENTRY; a larger
// entry_size pads each entry (what a later version may add).
Bytes Report(const std::vector<DISK_SMART_REPORT_ENTRY> &entries, UINT32 flags = 0, UINT16 version = 1,
             UINT16 entry_size = 0) {
  if (entry_size == 0) entry_size = version == 1 ? 128 : 224;
  UINT16 copied = std::min<UINT16>(version == 1 ? 128 : 224, entry_size);
  DISK_SMART_REPORT_HEADER h{DISK_SMART_REPORT_SIGNATURE, version, 24, entry_size, static_cast<UINT16>(entries.size()),
                             static_cast<UINT32>(24 + entry_size * entries.size()), flags, 0};
  Bytes b(reinterpret_cast<UINT8 *>(&h), reinterpret_cast<UINT8 *>(&h) + sizeof h);
  for (const auto &e : entries) {
    auto *bytes = reinterpret_cast<const UINT8 *>(&e);
    b.insert(b.end(), bytes, bytes + copied);
    b.insert(b.end(), entry_size - copied, 0xEE);
  }
  return b;
}

// The path's size as its text, so that the test sees which bytes it was given.
void SizeText(void *, const UINT8 *path, UINTN size, char *text, UINTN text_size) {
  text[0] = 0;
  if (size != 0) std::snprintf(text, text_size, "path-of-%u-bytes-%02X", static_cast<unsigned>(size), path[0]);
}

constexpr UINT32 kRuntimeVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

diag_test::Rendered Show(bool json, const Bytes &b, bool present = true, UINT32 attributes = kRuntimeVolatile) {
  return Render(json, [&](diag::REPORT &r) {
    diag::ShowBootReport(r, attributes, present ? b.data() : nullptr, b.size(), &SizeText, nullptr);
  });
}

const std::vector<DISK_SMART_REPORT_ENTRY> kThreeDisks = {
    Entry(KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "QEMU HARDDISK", Bytes{0x7F, 0xFF, 0x04, 0x00}),
    Entry(KIND_AHCI, DISK_SMART_REPORT_FAILING, 1, "Worn Disk", Bytes{}),
    Entry(KIND_NVME, DISK_SMART_REPORT_FAILING, 0x02, "QEMU NVMe Ctrl", kNvmePath),
};

// --report takes -j, and no disk or command beside it.
TEST(DiagBootReport, CommandLine) {
  struct Case {
    std::vector<const CHAR16 *> words;
    bool ok, json;
  };
  for (const Case &c : {Case{{u"--report"}, true, false}, Case{{u"--report", u"-j"}, true, true},
                        Case{{u"-H", u"--report", u"0"}, false, false}, Case{{u"--report", u"blk0"}, false, false}}) {
    std::vector<CHAR16 *> argv{const_cast<CHAR16 *>(u"DiskSmartDiag")};
    for (const CHAR16 *w : c.words) argv.push_back(const_cast<CHAR16 *>(w));
    diag::OPTIONS o;
    EXPECT_EQ(diag::ParseArguments(argv.size(), argv.data(), &o), c.ok);
    if (c.ok) {
      EXPECT_TRUE(o.BootReport);
      EXPECT_EQ(o.Json, c.json);
      EXPECT_FALSE(diag::AnyCommand(o));
    } else {
      EXPECT_STREQ(o.Error, "--report takes no DISK or command");
    }
  }
}

TEST(DiagBootReport, Table) {
  auto out = Show(false, Report(kThreeDisks));
  EXPECT_EQ(out.Exit, diag::kExitFailing);
  EXPECT_EQ(out.Text,
            "=== DISK HEALTH AT BOOT (DiskSmartReport) ===\n"
            "KIND      MODEL                                    VERDICT                          DEVICE PATH\n"
            "SATA      QEMU HARDDISK                            PASSED                           path-of-4-bytes-7F\n"
            "SATA      Worn Disk                                FAILING (threshold exceeded)     (no device path)\n"
            "NVMe      QEMU NVMe Ctrl                           FAILING (critical warning 0x02)  path-of-22-bytes-02\n");
}

TEST(DiagBootReport, Json) {
  auto out = Show(true, Report(kThreeDisks, DISK_SMART_REPORT_LEFT_OUT));
  std::string why;
  ASSERT_TRUE(JsonCheck::Valid(out.Text, &why)) << why << "\n" << out.Text;
  EXPECT_NE(out.Text.find("\"disks_left_out\": true"), std::string::npos);
  EXPECT_NE(out.Text.find("\"check_off\": false"), std::string::npos);
  EXPECT_NE(out.Text.find("\"info_name\": \"path-of-22-bytes-02\""), std::string::npos);
  EXPECT_NE(out.Text.find("\"critical_warning\": 2"), std::string::npos);
  EXPECT_NE(out.Text.find("\"model_name\": \"Worn Disk\""), std::string::npos);
  EXPECT_NE(out.Text.find("\"exit_status\": 8"), std::string::npos);
  size_t passed = 0, failed = 0;
  for (size_t at = 0; (at = out.Text.find("\"passed\": ", at)) != std::string::npos; ++at)
    (out.Text.compare(at + 10, 4, "true") == 0 ? passed : failed)++;
  EXPECT_EQ(passed, 1u);
  EXPECT_EQ(failed, 2u);
}

TEST(DiagBootReport, SwitchOffUnknownAndScan) {
  auto out = Show(false, Report({Entry(KIND_NVME_SCAN, DISK_SMART_REPORT_PASSED, 0x20, "Scanned        ", kNvmePath),
                                 Entry(KIND_AHCI, DISK_SMART_REPORT_UNKNOWN, 0, "", Bytes{})},
                                DISK_SMART_REPORT_CHECK_OFF));
  EXPECT_EQ(out.Exit, diag::kExitCommandFailed);
  EXPECT_NE(out.Text.find("\"Setup\" switch was off"), std::string::npos);
  EXPECT_NE(out.Text.find("NVMe-scan Scanned                                  PASSED (critical warning 0x20)"),
            std::string::npos)
      << out.Text;
  EXPECT_NE(out.Text.find("SATA      (no model)                               UNKNOWN (a command failed)"),
            std::string::npos)
      << out.Text;
  auto json = Show(true, Report({Entry(KIND_AHCI, DISK_SMART_REPORT_UNKNOWN, 0, "", Bytes{})}));
  EXPECT_TRUE(JsonCheck::Valid(json.Text));
  EXPECT_EQ(json.Text.find("smart_status"), std::string::npos) << "no verdict, no smart_status";
}

// ---- Version 2: identity and signs -------------------------------------------

DISK_SMART_REPORT_ENTRY Identified(DISK_SMART_REPORT_ENTRY e, const char *serial, const char *firmware) {
  std::strncpy(e.SerialNumber, serial, sizeof e.SerialNumber);
  std::strncpy(e.FirmwareRevision, firmware, sizeof e.FirmwareRevision);
  e.PortMultiplierPort = 0xFFFF;
  return e;
}

// A SATA disk with every field the page can give at its edges (a 48-bit
// raw value of all ones, zeros told apart from absent: 187 absent), and an
// NVMe drive with its log's signs (percentage used past 100, a saturated
// 128-bit counter, a temperature below zero).
std::vector<DISK_SMART_REPORT_ENTRY> SignedDisks() {
  DISK_SMART_REPORT_ENTRY sata = Identified(
      Entry(KIND_AHCI, DISK_SMART_REPORT_PASSED, 0, "WDC WD40EFRX", Bytes{0x7F, 0xFF, 0x04, 0x00}), "WD-WCC4E1234567",
      "82.00A82");
  sata.Present = DISK_SMART_REPORT_HAS_SIGNS_READ | DISK_SMART_REPORT_HAS_WWN | DISK_SMART_REPORT_HAS_POWER_ON_HOURS |
                 DISK_SMART_REPORT_HAS_TEMPERATURE | DISK_SMART_REPORT_HAS_COUNTER(0) |
                 DISK_SMART_REPORT_HAS_COUNTER(2) | DISK_SMART_REPORT_HAS_COUNTER(3) |
                 DISK_SMART_REPORT_HAS_COUNTER(4);
  sata.WorldWideName = 0x50014EE2B5A1C3D4ull;
  sata.PowerOnHours = 4294967295ull;
  sata.Temperature = 36;
  sata.Counters[0] = 8;
  sata.Counters[1] = 77;  // its bit is clear: absent
  sata.Counters[2] = 0;
  sata.Counters[3] = 0xFFFFFFFFFFFFull;
  sata.Counters[4] = 0;
  DISK_SMART_REPORT_ENTRY nvme =
      Identified(Entry(KIND_NVME_SCAN, DISK_SMART_REPORT_FAILING, 0x01, "Samsung SSD 980", kNvmePath), "S64DNX0R123456",
                 "1B4QFXO7");
  nvme.Present = DISK_SMART_REPORT_HAS_SIGNS_READ | DISK_SMART_REPORT_HAS_POWER_ON_HOURS |
                 DISK_SMART_REPORT_HAS_TEMPERATURE | DISK_SMART_REPORT_HAS_AVAILABLE_SPARE |
                 DISK_SMART_REPORT_HAS_AVAILABLE_SPARE_THRESHOLD | DISK_SMART_REPORT_HAS_PERCENTAGE_USED |
                 DISK_SMART_REPORT_HAS_COUNTER(0) | DISK_SMART_REPORT_HAS_COUNTER(1) | DISK_SMART_REPORT_HAS_COUNTER(2);
  nvme.PowerOnHours = 18446744073709551615ull;
  nvme.Temperature = -5;
  nvme.AvailableSpare = 5;
  nvme.AvailableSpareThreshold = 10;
  nvme.PercentageUsed = 255;
  nvme.Counters[0] = 3;
  nvme.Counters[1] = 0;
  nvme.Counters[2] = 18446744073709551615ull;
  // Identity alone: the check read no signs.
  DISK_SMART_REPORT_ENTRY unread =
      Identified(Entry(KIND_AHCI, DISK_SMART_REPORT_UNKNOWN, 0, "Mute", Bytes{}), "MUTE-1", "");
  return {sata, nvme, unread};
}

TEST(DiagBootReport, Version2Table) {
  auto out = Show(false, Report(SignedDisks(), 0, 2));
  EXPECT_EQ(out.Exit, diag::kExitFailing | diag::kExitCommandFailed);
  EXPECT_NE(out.Text.find("SATA      WDC WD40EFRX                             PASSED                           "
                          "path-of-4-bytes-7F\n"
                          "          serial WD-WCC4E1234567, firmware 82.00A82, WWN 50014ee2b5a1c3d4, 4294967295 hours, "
                          "36 C, reallocated 8, command timeouts 0, pending 281474976710655, offline uncorrectable 0\n"),
            std::string::npos)
      << out.Text;
  EXPECT_NE(out.Text.find("          serial S64DNX0R123456, firmware 1B4QFXO7, 18446744073709551615 hours, -5 C, "
                          "spare 5% (threshold 10%), used 255%, media errors 3, error log entries 0, "
                          "unsafe shutdowns 18446744073709551615\n"),
            std::string::npos)
      << out.Text;
  EXPECT_NE(out.Text.find("          serial MUTE-1, firmware -, signs not read\n"), std::string::npos) << out.Text;
  EXPECT_EQ(out.Text.find("reported uncorrectable"), std::string::npos) << "absent, not 0";
}

TEST(DiagBootReport, Version2Json) {
  auto out = Show(true, Report(SignedDisks(), 0, 2));
  std::string why;
  // The structure check reads integers only: the ratios' fractions are cut for it.
  std::string integers = std::regex_replace(out.Text, std::regex("([0-9])\\.[0-9]+"), "$1");
  ASSERT_TRUE(JsonCheck::Valid(integers, &why)) << why << "\n" << out.Text;
  for (const char *key :
       {"\"version\": 2", "\"serial_number\": \"WD-WCC4E1234567\"", "\"firmware_version\": \"82.00A82\"",
        "\"wwn\": \"50014ee2b5a1c3d4\"", "\"power_on_hours\": 4294967295", "\"temperature_celsius\": 36",
        "\"reallocated_sectors\": 8", "\"command_timeouts\": 0", "\"pending_sectors\": 281474976710655",
        "\"offline_uncorrectable\": 0", "\"serial_number\": \"S64DNX0R123456\"", "\"temperature_celsius\": -5",
        "\"available_spare_ratio\": 0.05", "\"available_spare_threshold_ratio\": 0.1",
        "\"percentage_used_ratio\": 2.55", "\"media_errors\": 3", "\"error_log_entries\": 0",
        "\"unsafe_shutdowns\": 18446744073709551615", "\"power_on_hours\": 18446744073709551615",
        "\"serial_number\": \"MUTE-1\""})
    EXPECT_NE(out.Text.find(key), std::string::npos) << key << "\n" << out.Text;
  // Absent ones are left out: 187 on the SATA disk, the unread disk's signs
  // and firmware, the threshold comparison nobody read.
  for (const char *key : {"reported_uncorrectable", "prefail_at_threshold", "\"firmware_version\": \"\""})
    EXPECT_EQ(out.Text.find(key), std::string::npos) << key;
  size_t wwns = 0;
  for (size_t at = 0; (at = out.Text.find("\"wwn\"", at)) != std::string::npos; ++at) ++wwns;
  EXPECT_EQ(wwns, 1u) << "only the disk that has one";
  // Version 1 has none of them.
  auto v1 = Show(true, Report(SignedDisks(), 0, 1));
  ASSERT_TRUE(JsonCheck::Valid(v1.Text, &why)) << why;
  for (const char *key : {"serial_number", "power_on_hours", "wwn"}) EXPECT_EQ(v1.Text.find(key), std::string::npos);
}

// Entry sizes: version 2 needs its 224 bytes; a later version's larger
// entries are read for the fields known here.
TEST(DiagBootReport, EntrySizesByVersion) {
  auto short_v2 = Show(false, Report(SignedDisks(), 0, 2, 128));
  EXPECT_EQ(short_v2.Exit, diag::kExitCommandFailed);
  EXPECT_NE(short_v2.Text.find("a layout this tool does not know"), std::string::npos) << short_v2.Text;
  auto later = Show(false, Report(SignedDisks(), 0, 3, 256));
  EXPECT_EQ(later.Exit, diag::kExitFailing | diag::kExitCommandFailed);
  EXPECT_NE(later.Text.find("serial S64DNX0R123456"), std::string::npos) << later.Text;
  EXPECT_NE(later.Text.find("NVMe-scan Samsung SSD 980"), std::string::npos) << later.Text;
}

TEST(DiagBootReport, ReportsItCannotRead) {
  Bytes good = Report(kThreeDisks);
  auto with = [&](size_t at, UINT8 value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char *name;
    Bytes bytes;
    const char *why;
    UINT32 attributes = kRuntimeVolatile;
  };
  const char *not_this_boots = "attributes are not boot-service and runtime access alone";
  std::vector<Case> cases = {
      {"short", Bytes(good.begin(), good.begin() + 20), "shorter than its header"},
      {"signature", with(0, 'X'), "not its signature"},
      {"count past the end", with(10, 9), "its entries run past its total size"},
      {"cut", Bytes(good.begin(), good.end() - 1), "its total size is not the variable's"},
      {"verdict", with(24 + 1, 9), "verdict"},
      {"path size", with(24 + 4, 81), "device path runs off its entry"},
      {"node past the path", with(24 + 256 + 6 + 2, 0x40), "device path runs off its entry"},
      {"node of length 0", with(24 + 256 + 6 + 2, 0), "device path runs off its entry"},
      // One the OS wrote through efivarfs, which outlives the boot.
      {"non-volatile", good, not_this_boots, kRuntimeVolatile | EFI_VARIABLE_NON_VOLATILE},
      {"boot-service access alone", good, not_this_boots, EFI_VARIABLE_BOOTSERVICE_ACCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Show(false, c.bytes, true, c.attributes);
    EXPECT_EQ(out.Exit, diag::kExitCommandFailed);
    EXPECT_NE(out.Text.find(c.why), std::string::npos) << out.Text;
    EXPECT_EQ(out.Text.find("KIND"), std::string::npos);
  }
  auto none = Show(false, good, false);
  EXPECT_EQ(none.Exit, diag::kExitNoDisk);
  EXPECT_NE(none.Text.find("No DiskSmartReport variable"), std::string::npos);
}

// Every report the Linux reader refuses (tests/os/hostile_reports.py, in
// efivarfs form: the attributes, then the data), refused here too with the
// same exit bit. A file shorter than its 4 bytes of attributes has no
// counterpart in firmware, which gives the attributes apart.
TEST(DiagBootReport, RefusesTheReadersHostileReports) {
  const char *directory = std::getenv("DISKSMART_HOSTILE_REPORTS");
  if (directory == nullptr) GTEST_SKIP() << "DISKSMART_HOSTILE_REPORTS is not set (CTest sets it)";
  size_t files = 0;
  for (const auto &file : std::filesystem::directory_iterator(directory)) {
    SCOPED_TRACE(file.path().filename().string());
    std::ifstream in(file.path(), std::ios::binary);
    Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    if (blob.size() < 4) continue;
    UINT32 attributes = blob[0] | blob[1] << 8 | blob[2] << 16 | static_cast<UINT32>(blob[3]) << 24;
    for (bool json : {false, true}) {
      auto out = Render(json, [&](diag::REPORT &r) {
        diag::ShowBootReport(r, attributes, blob.data() + 4, blob.size() - 4, &SizeText, nullptr);
      });
      EXPECT_EQ(out.Exit, diag::kExitCommandFailed);
      EXPECT_EQ(out.Text.find(json ? "\"model_name\"" : "KIND"), std::string::npos) << out.Text;
    }
  }
  EXPECT_NE(files, 0u) << "no hostile reports in " << directory;
}

// The glue: the variable from the firmware, each device path through the
// firmware's text protocol, every block freed.
std::vector<Bytes> gConverted;
CHAR16 *EFIAPI FakeToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN, BOOLEAN) {
  auto *p = reinterpret_cast<const UINT8 *>(path);
  gConverted.emplace_back(p, p + 22);
  VOID *text = nullptr;
  if (EFI_ERROR(host::Firmware::Current().BootServices()->AllocatePool(EfiBootServicesData, 32, &text)))
    return nullptr;
  std::memcpy(text, u"PciRoot(0x0)/P", 15 * sizeof(CHAR16));
  return static_cast<CHAR16 *>(text);
}

TEST(DiagBootReport, ReadsTheVariable) {
  host::Firmware fw;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text{nullptr, &FakeToText};
  const EFI_GUID to_text_guid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
  fw.InstallNew(to_text_guid, &to_text);
  const EFI_GUID guid = DISK_SMART_REPORT_VARIABLE_GUID;
  size_t blocks = fw.LiveBlocks();
  auto run = [&] {
    return Render(false, [&](diag::REPORT &r) { diag::BootReport(r, fw.SystemTable()); });
  };
  auto none = run();
  EXPECT_EQ(none.Exit, diag::kExitNoDisk);
  fw.SetVar(DISK_SMART_REPORT_VARIABLE_NAME, guid, Report({kThreeDisks[2]}));
  gConverted.clear();
  auto out = run();
  EXPECT_EQ(out.Exit, diag::kExitFailing);
  EXPECT_NE(out.Text.find("FAILING (critical warning 0x02)  PciRoot(0x0)/P\n"), std::string::npos) << out.Text;
  ASSERT_EQ(gConverted.size(), 1u);
  EXPECT_EQ(gConverted[0], kNvmePath);
  EXPECT_EQ(fw.LiveBlocks(), blocks) << "pool left behind";
  // No text from the protocol; then no buffer for the variable.
  fw.Fail(host::Svc::AllocatePool, EFI_OUT_OF_RESOURCES, 2);
  EXPECT_NE(run().Text.find("FAILING (critical warning 0x02)  (no text for the device path)"), std::string::npos);
  fw.Fail(host::Svc::AllocatePool, EFI_OUT_OF_RESOURCES);
  auto refused = run();
  EXPECT_EQ(refused.Exit, diag::kExitCommandFailed);
  EXPECT_NE(refused.Text.find("out of memory"), std::string::npos);
  fw.ClearFailures();
  // The attributes the firmware gives with the variable are looked at.
  fw.DeleteVar(DISK_SMART_REPORT_VARIABLE_NAME, guid);
  fw.SetVar(DISK_SMART_REPORT_VARIABLE_NAME, guid, Report({kThreeDisks[2]}), kRuntimeVolatile | EFI_VARIABLE_NON_VOLATILE);
  auto forged = run();
  EXPECT_EQ(forged.Exit, diag::kExitCommandFailed);
  EXPECT_NE(forged.Text.find("not this boot's report"), std::string::npos) << forged.Text;
  EXPECT_EQ(fw.LiveBlocks(), blocks);
}

}  // namespace
