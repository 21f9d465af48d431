// The NVMe pass-thru scan, run at each installation of READY_NOTIFY_PROTOCOL:
// every controller without the exclusion marker, every namespace, the switch
// per namespace, the report and the screen naming the model number.
#include <algorithm>
#include <string>
#include <vector>

#include "host/nvme_sim.h"
#include "tests/health_fixture.h"

namespace {

using ::PrintTo;
using host::NvmeReceived;
using host::NvmeSim;
using host::Svc;

constexpr UINT8 kIdentify = 0x06;
constexpr UINT8 kGetLogPage = 0x02;
constexpr UINT32 kFirst = 0xFFFFFFFF;

// The 40-character model number as the screen shows it, blanks kept.
std::u16string ModelLine(const std::string &model) {
  std::u16string line = u"\n\r";
  for (char ch : model) line.push_back(static_cast<char16_t>(ch));
  line.resize(2 + 40, u' ');
  return line;
}

// (opcode, PassThru namespace id) of each command, in order.
std::vector<std::pair<UINT8, UINT32>> Commands(const NvmeSim &nvme) {
  std::vector<std::pair<UINT8, UINT32>> out;
  for (const NvmeReceived &r : nvme.received) out.emplace_back(r.Opcode(), r.namespace_id);
  return out;
}

// Identify then the log read, for each namespace given.
std::vector<std::pair<UINT8, UINT32>> ReadsOf(std::initializer_list<UINT32> namespaces) {
  std::vector<std::pair<UINT8, UINT32>> out;
  for (UINT32 ns : namespaces) {
    out.emplace_back(kIdentify, ns);
    out.emplace_back(kGetLogPage, ns);
  }
  return out;
}

class NvmeScanTest : public HealthTest {
 protected:
  // A controller with namespaces 1, 2 and 3, of which 2 is failing.
  void ThreeNamespacesSecondFailing(NvmeSim &nvme, const std::string &model) {
    nvme.namespaces = {1, 2, 3};
    nvme.SetModelNumber(model);
    nvme.SetCriticalWarning(2, 0x01);
  }
};

// One report and one screen for the failing namespace, named by the
// controller's model number; the screen is done before the next namespace
// is read. The scan runs at TPL_CALLBACK and drops it for the screen.
TEST_F(NvmeScanTest, ThreeNamespacesOneFailing) {
  NvmeSim nvme(fw);
  ThreeNamespacesSecondFailing(nvme, "QEMU NVMe Ctrl");
  std::vector<size_t> lines_at_command;
  nvme.on_command = [&](const NvmeReceived &) { lines_at_command.push_back(msg.Lines().size()); };
  PressF1();
  size_t trace_from = fw.TplTrace().size();
  SignalReady();

  ASSERT_EQ(status_codes.reports.size(), 1u);
  ExpectScreen(ModelLine("QEMU NVMe Ctrl"));
  EXPECT_EQ(ModelLine("QEMU NVMe Ctrl").size(), 42u);
  EXPECT_TRUE(fw.key_script.empty());
  EXPECT_EQ(nvme.next_namespace_calls, (std::vector<UINT32>{kFirst, 1, 2, 3}));
  EXPECT_EQ(Commands(nvme), ReadsOf({1, 2, 3}));
  EXPECT_EQ(lines_at_command, (std::vector<size_t>{0, 0, 0, 0, 3, 3}));
  std::vector<host::TplStep> trace(fw.TplTrace().begin() + static_cast<long>(trace_from), fw.TplTrace().end());
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), (host::TplStep{true, TPL_HIGH_LEVEL, TPL_CALLBACK}));
  EXPECT_EQ(trace.back(), (host::TplStep{false, TPL_CALLBACK, TPL_HIGH_LEVEL}));
}

// Each failing controller is named by its own model number.
TEST_F(NvmeScanTest, EachControllerNamedByItsModel) {
  NvmeSim first(fw), second(fw);
  first.SetModelNumber("First Model");
  first.SetCriticalWarning(0x04);
  const std::string long_model = "Second Model 0123456789012345678901234567890";  // longer than the field
  second.SetModelNumber(long_model);
  second.SetCriticalWarning(0x10);
  PressF1();
  PressF1();
  SignalReady();
  EXPECT_EQ(status_codes.reports.size(), 2u);
  EXPECT_EQ(msg.Lines(), (std::vector<std::u16string>{ModelLine("First Model"), kWarningText, kPressF1Text,
                                                      ModelLine(long_model.substr(0, 40)),
                                                      kWarningText, kPressF1Text}));
}

// A controller with the exclusion marker is not asked anything, not even for
// its namespaces; the others are scanned.
TEST_F(NvmeScanTest, ExcludedControllerGetsNoCommand) {
  NvmeSim excluded(fw), scanned(fw);
  ThreeNamespacesSecondFailing(excluded, "Excluded");
  excluded.AddExclusionMarker();
  SignalReady();
  EXPECT_TRUE(excluded.received.empty());
  EXPECT_TRUE(excluded.next_namespace_calls.empty());
  EXPECT_EQ(Commands(scanned), ReadsOf({1}));
  EXPECT_TRUE(status_codes.reports.empty());
  EXPECT_TRUE(msg.calls.empty());
}

struct ReadFailureCase {
  const char *name;
  UINT8 opcode;  // the command of namespace 1 that fails
  std::vector<std::pair<UINT8, UINT32>> commands;
};

class ReadFailureTest : public NvmeScanTest, public ::testing::WithParamInterface<ReadFailureCase> {};

// A read that fails for one namespace skips that namespace only; a later
// failing namespace is still reported and shown.
TEST_P(ReadFailureTest, SkipsOnlyThatNamespace) {
  const ReadFailureCase &c = GetParam();
  NvmeSim nvme(fw);
  nvme.namespaces = {1, 2, 3};
  nvme.SetModelNumber("M");
  nvme.SetCriticalWarning(1, 0x01);
  nvme.SetCriticalWarning(3, 0x02);
  nvme.Fail(c.opcode, EFI_DEVICE_ERROR);
  PressF1();
  SignalReady();
  EXPECT_EQ(Commands(nvme), c.commands);
  EXPECT_EQ(status_codes.reports.size(), 1u);
  ExpectScreen(ModelLine("M"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailureTest,
    ::testing::Values(ReadFailureCase{"LogRead",
                                      kGetLogPage,
                                      {{kIdentify, 1}, {kGetLogPage, 1}, {kIdentify, 2}, {kGetLogPage, 2},
                                       {kIdentify, 3}, {kGetLogPage, 3}}},
                      ReadFailureCase{"Identify",
                                      kIdentify,
                                      {{kIdentify, 1}, {kIdentify, 2}, {kGetLogPage, 2}, {kIdentify, 3},
                                       {kGetLogPage, 3}}}),
    CaseName());

struct ScanSwitchCase {
  const char *name;
  size_t size;
  UINT8 value;
  bool checked;
};

class ScanSwitchTest : public NvmeScanTest, public ::testing::WithParamInterface<ScanSwitchCase> {};

// With checking off the namespaces are still enumerated, but no command is
// sent; a variable that does not hold a readable byte 4501 leaves it on.
TEST_P(ScanSwitchTest, NamespacesAreEnumeratedEitherWay) {
  const ScanSwitchCase &c = GetParam();
  SetSwitch(c.size, c.value);
  NvmeSim nvme(fw);
  ThreeNamespacesSecondFailing(nvme, "M");
  PressF1();
  SignalReady();
  EXPECT_EQ(nvme.next_namespace_calls, (std::vector<UINT32>{kFirst, 1, 2, 3}));
  if (c.checked) {
    EXPECT_EQ(Commands(nvme), ReadsOf({1, 2, 3}));
    EXPECT_EQ(status_codes.reports.size(), 1u);
    ExpectScreen(ModelLine("M"));
  } else {
    EXPECT_TRUE(nvme.received.empty());
    EXPECT_TRUE(status_codes.reports.empty());
    ExpectNothingShown();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanSwitchTest,
                         ::testing::Values(ScanSwitchCase{"Off", 4929, 0, false}, ScanSwitchCase{"On", 4929, 7, true},
                                           ScanSwitchCase{"TooLarge", 4930, 0, true},
                                           ScanSwitchCase{"TooShort", 4501, 0, true}),
                         CaseName());

// The switch is read again for every namespace.
TEST_F(NvmeScanTest, SwitchTurnedOffDuringTheScan) {
  NvmeSim nvme(fw);
  ThreeNamespacesSecondFailing(nvme, "M");
  nvme.on_command = [&](const NvmeReceived &r) {
    if (r.Opcode() == kGetLogPage) SetSwitch(4929, 0);
  };
  SignalReady();
  EXPECT_EQ(Commands(nvme), ReadsOf({1}));
  EXPECT_EQ(nvme.next_namespace_calls, (std::vector<UINT32>{kFirst, 1, 2, 3}));
  EXPECT_TRUE(status_codes.reports.empty());
}

// Without a keyboard a failing namespace is reported, not shown, and no
// warning is put off for later.
TEST_F(NvmeScanTest, NoKeyboardReportsOnly) {
  NvmeSim nvme(fw);
  ThreeNamespacesSecondFailing(nvme, "M");
  fw.SetConIn(false);
  SignalReady();
  EXPECT_EQ(status_codes.reports.size(), 1u);
  ExpectNothingShown();
  EXPECT_EQ(NewEvents(), 0u);
  fw.SetConIn(true);
  EXPECT_EQ(LeakedBlocks(), 0u);
}

// Every installation scans again and warns again.
TEST_F(NvmeScanTest, EveryInstallationScansAgain) {
  NvmeSim nvme(fw);
  ThreeNamespacesSecondFailing(nvme, "M");
  PressF1();
  PressF1();
  SignalReady();
  SignalReady();
  EXPECT_EQ(status_codes.reports.size(), 2u);
  EXPECT_EQ(msg.Lines().size(), 6u);
  EXPECT_EQ(nvme.received.size(), 12u);
  EXPECT_TRUE(fw.key_script.empty());
}

// One installation of READY_NOTIFY_PROTOCOL both scans and shows a warning
// that was put off: each failing drive is reported once and shown once.
TEST_F(NvmeScanTest, ScanAndDeferredWarningAtTheSameInstallation) {
  host::SataDrive &sata = FailingDrive(4);
  fw.SetConIn(false);
  EXPECT_EQ(Check(sata.Device(), KIND_AHCI), EFI_SUCCESS);
  NvmeSim nvme(fw);
  ThreeNamespacesSecondFailing(nvme, "M");
  fw.SetConIn(true);
  PressF1();
  PressF1();
  SignalReady();
  EXPECT_EQ(status_codes.reports.size(), 2u);
  std::vector<std::u16string> lines = msg.Lines();
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), u"\n\rPort 4 : X"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ModelLine("M")), 1);
  EXPECT_TRUE(fw.key_script.empty());
}

// Nothing to scan: no controller, no namespace, no handle buffer.
TEST_F(NvmeScanTest, NothingToScan) {
  NvmeSim empty(fw);
  empty.namespaces.clear();
  SignalReady();
  EXPECT_EQ(empty.next_namespace_calls, (std::vector<UINT32>{kFirst}));
  EXPECT_TRUE(empty.received.empty());
  fw.Fail(Svc::LocateHandleBuffer, EFI_OUT_OF_RESOURCES);
  SignalReady();
  EXPECT_EQ(empty.next_namespace_calls.size(), 1u);
  EXPECT_TRUE(msg.calls.empty());
}

}  // namespace
