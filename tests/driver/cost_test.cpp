// What each operation costs on the host platform (tests/driver/cost_cases.h), held
// to the figures of the cost table in docs/size-and-cost.md: a count that grows fails here.
// The counts are deterministic; every run of an operation costs the same.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <map>
#include <string>

#include "tests/driver/cost_cases.h"
#include "tests/support/case_name.h"

namespace cost {
using ::PrintTo;
}  // namespace cost

namespace {

using cost::Counters;

// commands, service calls, pool blocks, peak pool bytes. Each check and each
// controller the scan reads costs two calls for the report (the disk's device
// path, the variable), and the boot's first one a third (the variable of the
// name that may be there before it is removed). A SATA check's signs cost
// READ DATA and its page (AllocatePool, FreePool, the block's SetMem); an
// NVMe check's identity one Identify Controller and its block.
const std::map<std::string, Counters> kRecorded = {
    {"SATA check, healthy", {3, 11, 1, 512}},
    {"SATA check, healthy, S.M.A.R.T. off", {4, 12, 1, 512}},
    {"NVMe check, healthy", {2, 15, 1, 4096}},
    {"Failing SATA drive: report, warning, F1", {3, 68, 12, 512}},
    {"SATA signs: READ DATA and its page", {1, 3, 1, 512}},
    {"String lookup", {0, 15, 3, 96}},
    {"InstallDeviceInterface + UninstallDeviceInterface, SATA", {1, 9, 2, 600}},
    {"RunSelfTest, SATA", {1, 1, 0, 0}},
    {"QuerySelfTest, SATA", {1, 3, 1, 512}},
    {"QueryHealth, SATA", {1, 1, 0, 0}},
    {"IssueSmartSubcommand, SATA", {1, 1, 0, 0}},
    {"ReadSmartSectors, SATA", {1, 1, 0, 0}},
    {"WriteSmartSectors, SATA", {1, 1, 0, 0}},
    {"StopSelfTest, SATA", {1, 1, 0, 0}},
    {"FetchSmartData, SATA", {1, 3, 1, 512}},
    {"QueryHealth, NVMe", {1, 4, 0, 0}},
    {"ReadSmartSectors, NVMe", {1, 3, 0, 0}},
    {"FetchSmartData, NVMe", {1, 5, 1, 512}},
    {"GetHealthStatus, a handle that is no disk", {0, 0, 0, 0}},
    {"GetHealthStatus, the driver as a whole", {0, 0, 0, 0}},
    {"GetHealthStatus, the failing drive (list freed)", {0, 2, 1, 48}},
    {"GetControllerName, the failing drive", {0, 1, 0, 0}},
    {"NVMe scan, 1 controller(s) x 1 namespace(s)", {2, 21, 2, 8200}},
    {"NVMe scan, 2 controller(s) x 1 namespace(s)", {4, 39, 4, 8208}},
    {"NVMe scan, 1 controller(s) x 2 namespace(s)", {2, 21, 2, 8200}},

};

class CostTest : public ::testing::TestWithParam<cost::Case> {};

TEST_P(CostTest, StaysWithinItsRecordedCost) {
  const cost::Case &c = GetParam();
  cost::Rig rig;
  ASSERT_EQ(rig.started, EFI_SUCCESS);
  c.setup(rig);
  // The first run is the one recorded; later runs cost no more (the first
  // warning looks the status code protocol up, later ones have it) and
  // leave nothing behind.
  size_t live = rig.fw.LiveBlocks();
  Counters first = rig.Measure([&] { c.run(rig); });
  EXPECT_EQ(rig.status, EFI_SUCCESS);
  for (int again = 0; again < 2; ++again) {
    Counters next = rig.Measure([&] { c.run(rig); });
    EXPECT_EQ(rig.status, EFI_SUCCESS);
    EXPECT_EQ(next.commands, first.commands);
    EXPECT_LE(next.calls, first.calls);
    EXPECT_EQ(next.blocks, first.blocks);
    EXPECT_EQ(next.peak_bytes, first.peak_bytes);
  }
  EXPECT_EQ(rig.fw.LiveBlocks(), live) << "pool left behind";
  std::printf("| %s | %zu | %zu | %zu | %zu |\n", c.name.c_str(), first.commands, first.calls, first.blocks,
              first.peak_bytes);
  if (c.min_commands != SIZE_MAX) EXPECT_LE(first.commands, c.min_commands) << "more commands than needed";
  auto it = kRecorded.find(c.name);
  ASSERT_NE(it, kRecorded.end()) << "no recorded cost for " << c.name;
  EXPECT_LE(first.commands, it->second.commands) << "device commands grew";
  EXPECT_LE(first.calls, it->second.calls) << "service calls grew";
  EXPECT_LE(first.blocks, it->second.blocks) << "pool blocks grew";
  EXPECT_LE(first.peak_bytes, it->second.peak_bytes) << "peak pool bytes grew";
}

INSTANTIATE_TEST_SUITE_P(Operations, CostTest, ::testing::ValuesIn(cost::Cases()), CaseName());

// The counter the peak figures come from: blocks of the driver and of the
// firmware itself (a handle buffer) count; a failed or bad free changes
// nothing; the peak starts again from what is live.
TEST(HostPoolBytes, CountsLiveAndPeakBytes) {
  host::Firmware fw;
  auto *bs = fw.BootServices();
  size_t base = fw.LiveBytes();
  VOID *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 50, &b), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveBytes(), base + 150);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  fw.Fail(host::Svc::FreePool, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->FreePool(b), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.LiveBytes(), base + 50);
  EXPECT_EQ(fw.PeakBytes(), base + 150);
  void *owned = fw.FirmwareAllocate(30);
  EXPECT_EQ(fw.LiveBytes(), base + 80);
  fw.ResetPoolPeak();
  EXPECT_EQ(fw.PeakBytes(), base + 80);
  EXPECT_EQ(bs->FreePool(owned), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveBytes(), base);
  EXPECT_EQ(fw.PeakBytes(), base + 80);
}

}  // namespace
