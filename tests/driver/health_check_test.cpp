// The boot-time health check through the hooks: the S.M.A.R.T. enable and
// autosave of SATA drives, the "Setup" switch, the health verdict of SATA and
// NVMe drives, the failure report and the warning, shown at once or put off
// until READY_NOTIFY_PROTOCOL is installed.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "check/smart_switch.h"
#include "host/nvme_sim.h"
#include "tests/driver/health_fixture.h"

namespace {

using ::PrintTo;
using host::AtaSlot;
using host::SataDrive;
using host::Svc;
using host::TplStep;

constexpr size_t kSetupSize = 4929;
constexpr size_t kSwitchOffset = 4501;

std::vector<UINT8> Features(const SataDrive &d) {
  std::vector<UINT8> out;
  for (const auto &r : d.Received()) out.push_back(r.block.Features);
  return out;
}

// The one status code of a failing drive.
void ExpectReports(const host::StatusCodeSim &sim, size_t count) {
  ASSERT_EQ(sim.reports.size(), count);
  for (const auto &r : sim.reports) {
    EXPECT_EQ(r.type, 0x80000002u);
    EXPECT_EQ(r.value, 0x02081002u);
    EXPECT_EQ(r.instance, 0u);
  }
}

std::vector<TplStep> TraceSince(const host::Firmware &fw, size_t from) {
  return std::vector<TplStep>(fw.TplTrace().begin() + static_cast<long>(from), fw.TplTrace().end());
}

// The TPL changes of one warning screen called at `caller`.
std::vector<TplStep> ScreenTrace(EFI_TPL caller) {
  return {{true, TPL_HIGH_LEVEL, caller},
          {false, TPL_APPLICATION, TPL_HIGH_LEVEL},
          {true, TPL_HIGH_LEVEL, TPL_APPLICATION},
          {false, caller, TPL_HIGH_LEVEL}};
}

using HealthCheckTest = HealthTest;

// ---- A failing SATA drive with a keyboard ------------------------------------

struct PortCase {
  const char *name;
  UINT8 port;
  const char16_t *line;
};

class FailingSataTest : public HealthTest, public ::testing::WithParamInterface<PortCase> {};

// Called by a bus driver at TPL_CALLBACK: one report, the TPL dropped for the
// screen and given back, the screen in order, then the wait across other
// keys and empty reads until F1, one poll every 50 ms.
TEST_P(FailingSataTest, ReportsShowsAndWaitsForF1) {
  const PortCase &c = GetParam();
  SataDrive &d = FailingDrive(c.port);
  QueueKey(SCAN_NULL, u'a');
  fw.key_script.push_back({EFI_NOT_READY, {}});
  QueueKey(SCAN_ESC);
  fw.key_script.push_back({EFI_NOT_READY, {}});
  PressF1();
  std::optional<size_t> calls_at_first_poll, reports_at_first_poll;
  fw.on_stall = [&](UINTN) {
    if (calls_at_first_poll) return;
    calls_at_first_poll = msg.calls.size();
    reports_at_first_poll = status_codes.reports.size();
  };

  EFI_TPL caller = fw.BootServices()->RaiseTPL(TPL_CALLBACK);
  size_t trace_from = fw.TplTrace().size();
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  std::vector<TplStep> trace = TraceSince(fw, trace_from);
  fw.BootServices()->RestoreTPL(caller);
  fw.on_stall = nullptr;

  ExpectReports(status_codes, 1);
  EXPECT_EQ(trace, ScreenTrace(TPL_CALLBACK));
  ExpectScreen(c.line);
  EXPECT_EQ(calls_at_first_poll, 4u) << "the wait starts after the prompt";
  EXPECT_EQ(reports_at_first_poll, 1u) << "the report comes before the screen";
  EXPECT_TRUE(fw.key_script.empty());
  EXPECT_EQ(fw.Calls(Svc::ReadKeyStroke), 5u);
  EXPECT_EQ(fw.Stalls(), std::vector<UINTN>(5, 50000));
  EXPECT_EQ(Features(d), (std::vector<UINT8>{0xD2, 0xDA, 0xD0}));
  EXPECT_EQ(NewEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, FailingSataTest,
                         ::testing::Values(PortCase{"Port0", 0, u"\n\rPort 0 : X"},
                                           PortCase{"Port2", 2, u"\n\rPort 2 : X"},
                                           PortCase{"Port12", 12, u"\n\rPort 12 : X"},
                                           PortCase{"Port100", 100, u"\n\rPort 100 : X"},
                                           PortCase{"Port255", 255, u"\n\rPort 255 : X"}),
                         CaseName());

// ---- No screen -------------------------------------------------------------------

struct NoScreenCase {
  const char *name;
  void (*setup)(host::Firmware &fw, host::BootMessageSim &msg);
};

class NoScreenTest : public HealthTest, public ::testing::WithParamInterface<NoScreenCase> {};

// Without a console or a message service nothing is shown and nothing
// waits; the failure is still reported, and nothing is put off either.
TEST_P(NoScreenTest, ReportsButShowsNothing) {
  SataDrive &d = FailingDrive();
  GetParam().setup(fw, msg);
  PressF1();
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  ExpectReports(status_codes, 1);
  ExpectNothingShown();
  EXPECT_EQ(fw.key_script.size(), 1u);
  EXPECT_EQ(fw.Tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoScreenTest,
    ::testing::Values(
        NoScreenCase{"NoConOut", [](host::Firmware &fw, host::BootMessageSim &) { fw.SetConOut(false); }},
        NoScreenCase{"NoMessageProtocol", [](host::Firmware &, host::BootMessageSim &m) { m.Uninstall(); }},
        NoScreenCase{"MessageLookupFails",
                     [](host::Firmware &fw, host::BootMessageSim &) {
                       // The status code protocol is found first; the next lookup is the screen's.
                       fw.Fail(Svc::LocateProtocol, EFI_NOT_FOUND, 2);
                     }}),
    CaseName());

// The message service is looked up at every warning, not kept from the first.
TEST_F(HealthCheckTest, MessageServiceIsLookedUpAtEveryWarning) {
  SataDrive &d = FailingDrive();
  PressF1();
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  ExpectScreen(u"\n\rPort 2 : X");
  msg.Uninstall();
  msg.calls.clear();
  PressF1();
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_TRUE(msg.calls.empty());
  EXPECT_EQ(fw.key_script.size(), 1u) << "no wait without a screen";
  ExpectReports(status_codes, 2);
}

// ---- S.M.A.R.T. enable and autosave -------------------------------------------

struct SataCase {
  const char *name;
  void (*setup)(SataDrive &d);
  std::vector<UINT8> features;  // the sub-commands the drive receives, in order
  EFI_STATUS expected;
};

class SataCommandsTest : public HealthTest, public ::testing::WithParamInterface<SataCase> {};

// A healthy drive: which commands reach it before the verdict, and what an
// error or warning of one of them does. Every block before the verdict is a
// non-data S.M.A.R.T. block; the autosave block carries 0xF1 as a 16-bit
// count. After a verdict read, a drive with S.M.A.R.T. gets READ DATA (the
// report's signs) through the data-in command.
TEST_P(SataCommandsTest, EnableAutosaveAndVerdict) {
  const SataCase &c = GetParam();
  SataDrive &d = ahci.AddDrive();
  c.setup(d);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), c.expected);
  EXPECT_EQ(Features(d), c.features);
  for (const auto &r : d.Received()) {
    if (r.block.Features == 0xD0) {
      EXPECT_EQ(r.slot, AtaSlot::DataIn);
      UINT32 byte_count = r.block.ByteCount;  // a packed member: copied first
      EXPECT_EQ(byte_count, 512u);
      continue;
    }
    std::array<UINT8, sizeof(ATA_COMMAND_BLOCK)> bytes{};
    bytes[12] = r.block.Features;
    bytes[18] = 0x4F;
    bytes[20] = 0xC2;
    bytes[23] = 0xB0;
    if (r.block.Features == 0xD2) bytes[14] = 0xF1;
    EXPECT_EQ(r.slot, AtaSlot::NonData);
    EXPECT_EQ(r.Bytes(), bytes) << "sub-command " << int(r.block.Features);
  }
  EXPECT_TRUE(status_codes.reports.empty());
  EXPECT_TRUE(msg.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SataCommandsTest,
    ::testing::Values(
        SataCase{"SmartUnsupported", [](SataDrive &d) { d.SetSmartSupported(false); }, {0xDA}, EFI_SUCCESS},
        SataCase{"AlreadyEnabled", [](SataDrive &) {}, {0xD2, 0xDA, 0xD0}, EFI_SUCCESS},
        SataCase{"Off", [](SataDrive &d) { d.SetSmartEnabled(false); }, {0xD8, 0xD2, 0xDA, 0xD0}, EFI_SUCCESS},
        SataCase{"EnableWarningSkipsAutosave",
                 [](SataDrive &d) {
                   d.SetSmartEnabled(false);
                   d.FailCommand(AtaSlot::NonData, 0xD8, EFI_WARN_WRITE_FAILURE, 1);
                 },
                 {0xD8, 0xDA, 0xD0},
                 EFI_SUCCESS},
        SataCase{"EnableFails",
                 [](SataDrive &d) {
                   d.SetSmartEnabled(false);
                   d.FailCommand(AtaSlot::NonData, 0xD8, EFI_DEVICE_ERROR, 1);
                 },
                 {0xD8},
                 EFI_DEVICE_ERROR},
        SataCase{"AutosaveWarningIsNoError",
                 [](SataDrive &d) { d.FailCommand(AtaSlot::NonData, 0xD2, EFI_WARN_WRITE_FAILURE, 1); },
                 {0xD2, 0xDA, 0xD0},
                 EFI_SUCCESS},
        SataCase{"AutosaveFails", [](SataDrive &d) { d.FailCommand(AtaSlot::NonData, 0xD2, EFI_TIMEOUT, 1); },
                 {0xD2}, EFI_TIMEOUT},
        SataCase{"VerdictFails", [](SataDrive &d) { d.FailCommand(AtaSlot::NonData, 0xDA, EFI_ABORTED, 1); },
                 {0xD2, 0xDA}, EFI_ABORTED},
        SataCase{"NoCommandFunction", [](SataDrive &d) { d.Functions().NonData = nullptr; }, {}, EFI_UNSUPPORTED}),
    CaseName());

// A verdict that fails on a failing drive reports and shows nothing.
TEST_F(HealthCheckTest, FailedVerdictReportsNothing) {
  SataDrive &d = FailingDrive();
  d.FailCommand(AtaSlot::NonData, 0xDA, EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_DEVICE_ERROR);
  EXPECT_TRUE(status_codes.reports.empty());
  ExpectNothingShown();
}

// ---- Kinds the check leaves alone ---------------------------------------------

struct KindCase {
  const char *name;
  DEVICE_KIND kind;
  UINT32 device_type;
};

class LeftAloneTest : public HealthTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(LeftAloneTest, NothingIsSent) {
  const KindCase &c = GetParam();
  SataDrive &d = FailingDrive();
  d.SetDeviceType(c.device_type);
  d.SetSmartEnabled(false);
  EXPECT_EQ(Check(d.Device(), c.kind), EFI_SUCCESS);
  EXPECT_TRUE(d.Received().empty());
  EXPECT_EQ(fw.Calls(Svc::GetVariable), 0u);
  EXPECT_TRUE(status_codes.reports.empty());
  ExpectNothingShown();
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftAloneTest,
                         ::testing::Values(KindCase{"Atapi", KIND_AHCI, 1}, KindCase{"OtherDeviceType", KIND_AHCI, 5},
                                           KindCase{"Kind3", 3, 0}, KindCase{"KindNvmeScan", KIND_NVME_SCAN, 0},
                                           KindCase{"Kind5", 5, 0}, KindCase{"KindAllOnes", 0xFFFFFFFF, 0}),
                         CaseName());

// A parallel-ATA record gets no command: the verdict cannot be read while
// checking is on, and nothing is asked when it is off.
TEST_F(HealthCheckTest, IdeDeviceIsUnsupportedWhileCheckingIsOn) {
  std::array<UINT8, 0x400> ide_record;
  ide_record.fill(0xFF);  // IDENTIFY-like bytes that a SATA record would carry must not be read
  EXPECT_EQ(Check(ide_record.data(), KIND_IDE), EFI_UNSUPPORTED);
  SetSwitch(kSetupSize, 0);
  EXPECT_EQ(Check(ide_record.data(), KIND_IDE), EFI_SUCCESS);
  EXPECT_TRUE(status_codes.reports.empty());
  ExpectNothingShown();
}

TEST_F(HealthCheckTest, MissingRecordsAreInvalidParameters) {
  host::NvmeSim nvme(fw, {.install_pass_thru = false});
  nvme.Record()->PassThru = nullptr;
  EXPECT_EQ(Check(nullptr, KIND_AHCI), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Check(nullptr, KIND_NVME), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Check(nvme.Device(), KIND_NVME), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(nvme.received.empty());
  EXPECT_TRUE(status_codes.reports.empty());
}

// ---- The SATA verdict from the received FIS -----------------------------------

struct FisCase {
  const char *name;
  SataDrive::FisAnswer answer;
  UINT8 lba_mid, lba_high;
  bool exceeded;
};

class FisVerdictTest : public HealthTest, public ::testing::WithParamInterface<FisCase> {};

TEST_P(FisVerdictTest, ExceededUnlessTheHealthyPair) {
  const FisCase &c = GetParam();
  SataDrive &d = ahci.AddDrive(2);
  d.SetName(u"X");
  d.fis_answer = c.answer;
  d.status_lba_mid = c.lba_mid;
  d.status_lba_high = c.lba_high;
  PressF1();
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  if (c.exceeded) {
    ExpectReports(status_codes, 1);
    ExpectScreen(u"\n\rPort 2 : X");
  } else {
    EXPECT_TRUE(status_codes.reports.empty());
    ExpectNothingShown();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FisVerdictTest,
    ::testing::Values(FisCase{"Healthy", SataDrive::FisAnswer::Written, 0x4F, 0xC2, false},
                      FisCase{"ThresholdSignature", SataDrive::FisAnswer::Written, 0xF4, 0x2C, true},
                      FisCase{"MidDiffers", SataDrive::FisAnswer::Written, 0xF4, 0xC2, true},
                      FisCase{"HighDiffers", SataDrive::FisAnswer::Written, 0x4F, 0x2C, true},
                      FisCase{"PairSwapped", SataDrive::FisAnswer::Written, 0xC2, 0x4F, true},
                      FisCase{"Zero", SataDrive::FisAnswer::Written, 0x00, 0x00, true},
                      FisCase{"NotARegisterFis", SataDrive::FisAnswer::WrongType, 0xF4, 0x2C, false},
                      FisCase{"NothingWritten", SataDrive::FisAnswer::NotWritten, 0xF4, 0x2C, false},
                      FisCase{"AllOnes", SataDrive::FisAnswer::Written, 0xFF, 0xFF, true},
                      FisCase{"MidOnly", SataDrive::FisAnswer::Written, 0x4F, 0x00, true},
                      FisCase{"HighOnly", SataDrive::FisAnswer::Written, 0x00, 0xC2, true},
                      FisCase{"NotARegisterFisHealthyPair", SataDrive::FisAnswer::WrongType, 0x4F, 0xC2, false},
                      FisCase{"NotARegisterFisAllOnes", SataDrive::FisAnswer::WrongType, 0xFF, 0xFF, false}),
    CaseName());

// IDENTIFY all 0x00: no S.M.A.R.T. command but the verdict; all 0xFF:
// S.M.A.R.T. on already, so the autosave and the verdict.
TEST_F(HealthCheckTest, IdentifyAllZeroOrAllOnes) {
  for (UINT8 fill : {0x00, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(fill));
    SataDrive &d = ahci.AddDrive(static_cast<UINT8>(fill));
    std::memset(d.Record()->IdentifyData, fill, sizeof d.Record()->IdentifyData);
    EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
    std::vector<UINT8> expect = fill == 0 ? std::vector<UINT8>{0xDA} : std::vector<UINT8>({0xD2, 0xDA, 0xD0});
    EXPECT_EQ(Features(d), expect);
  }
  EXPECT_TRUE(status_codes.reports.empty());
}

// A received-FIS area whose D2H slot holds a FIS of another type (or
// rubbish) says nothing, whatever its LBA bytes: no report, no screen.
TEST_F(HealthCheckTest, OtherFisTypesGiveNoVerdict) {
  for (UINT8 type : {0x00, 0x27, 0x39, 0x41, 0x46, 0x58, 0x5F, 0xA1, 0xC5, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(type));
    SataDrive &d = ahci.AddDrive(static_cast<UINT8>(type));
    d.fis_answer = SataDrive::FisAnswer::WrongType;
    d.wrong_fis_type = type;
    d.SetThresholdExceeded(true);
    EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  }
  EXPECT_TRUE(status_codes.reports.empty());
  ExpectNothingShown();
}

// ---- The NVMe verdict -------------------------------------------------------------

struct CriticalWarningCase {
  const char *name;
  UINT8 critical_warning;
  bool exceeded;
};

class NvmeVerdictTest : public HealthTest, public ::testing::WithParamInterface<CriticalWarningCase> {};

// A KIND_NVME record: one log read of the SMART / Health log through the
// record's pass-thru instance, without the scan's Identify; the failing drive
// is named by the bus driver's string table.
TEST_P(NvmeVerdictTest, CriticalWarningBitsZeroToFour) {
  const CriticalWarningCase &c = GetParam();
  host::NvmeSim nvme(fw, {.install_pass_thru = false});
  nvme.SetCriticalWarning(c.critical_warning);
  PressF1();
  EXPECT_EQ(Check(nvme.Device(), KIND_NVME), EFI_SUCCESS);
  // The log, then Identify Controller for the report's serial number.
  ASSERT_EQ(nvme.received.size(), 2u);
  EXPECT_EQ(nvme.received[0].Opcode(), 0x02);
  EXPECT_EQ(nvme.received[0].namespace_id, 0xFFFFFFFFu);
  EXPECT_EQ(nvme.received[1].Opcode(), 0x06);
  if (c.exceeded) {
    ExpectReports(status_codes, 1);
    ExpectScreen(u"\n\rNVMe Disk 0");
  } else {
    EXPECT_TRUE(status_codes.reports.empty());
    ExpectNothingShown();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NvmeVerdictTest,
                         ::testing::Values(CriticalWarningCase{"None", 0x00, false},
                                           CriticalWarningCase{"Bit5Only", 0x20, false},
                                           CriticalWarningCase{"Bits5To7", 0xE0, false},
                                           CriticalWarningCase{"Bit0", 0x01, true},
                                           CriticalWarningCase{"Bit1", 0x02, true},
                                           CriticalWarningCase{"Bit2", 0x04, true},
                                           CriticalWarningCase{"Bit3", 0x08, true},
                                           CriticalWarningCase{"Bit4", 0x10, true},
                                           CriticalWarningCase{"Bit4AndBit5", 0x30, true}),
                         CaseName());

TEST_F(HealthCheckTest, NvmeLogReadFailureIsDeviceError) {
  host::NvmeSim nvme(fw, {.install_pass_thru = false});
  nvme.SetCriticalWarning(0x01);
  nvme.Fail(0x02, EFI_TIMEOUT);
  EXPECT_EQ(Check(nvme.Device(), KIND_NVME), EFI_DEVICE_ERROR);
  EXPECT_TRUE(status_codes.reports.empty());
  ExpectNothingShown();
}

// ---- The "Setup" switch -------------------------------------------------------------

struct SwitchCase {
  const char *name;
  bool present;
  size_t size;
  UINT8 value;  // byte 4501 when the variable holds it
  bool checked;
};

class SwitchTest : public HealthTest, public ::testing::WithParamInterface<SwitchCase> {};

// A failing drive is enabled and autosaved whatever the switch says; its
// verdict is read unless the switch is readable and zero.
TEST_P(SwitchTest, OffSkipsOnlyTheVerdict) {
  const SwitchCase &c = GetParam();
  // A zero at 4501 left from an earlier read must not count for a shorter variable.
  SetSwitch(kSetupSize, 0);
  ASSERT_FALSE(SmartCheckEnabled());
  fw.DeleteVar(u"Setup", gSetupVariableGuid);
  if (c.present) SetSwitch(c.size, c.value);
  SataDrive &d = FailingDrive();
  PressF1();
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  if (c.checked) {
    EXPECT_EQ(Features(d), (std::vector<UINT8>{0xD2, 0xDA, 0xD0}));
    ExpectReports(status_codes, 1);
    ExpectScreen(u"\n\rPort 2 : X");
  } else {
    EXPECT_EQ(Features(d), (std::vector<UINT8>{0xD2}));
    EXPECT_TRUE(status_codes.reports.empty());
    ExpectNothingShown();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest,
                         ::testing::Values(SwitchCase{"Off", true, kSetupSize, 0, false},
                                           SwitchCase{"On", true, kSetupSize, 1, true},
                                           SwitchCase{"Missing", false, 0, 0, true},
                                           SwitchCase{"TooLarge", true, kSetupSize + 1, 0, true},
                                           SwitchCase{"TooShort", true, kSwitchOffset, 0, true},
                                           SwitchCase{"ShortestHoldingTheByte", true, kSwitchOffset + 1, 0, false}),
                         CaseName());

// ---- The warning put off until READY_NOTIFY_PROTOCOL -----------------------------

struct DeferredCase {
  const char *name;
  DEVICE_KIND kind;
};

class DeferredWarningTest : public HealthTest, public ::testing::WithParamInterface<DeferredCase> {
 protected:
  // The drive of the case, failing; returns the record to hand over, the
  // device the warning names and its device line.
  void MakeFailing(VOID **record, VOID **device, std::u16string *line) {
    if (GetParam().kind == KIND_AHCI) {
      SataDrive &d = FailingDrive();
      *record = *device = d.Device();
      *line = u"\n\rPort 2 : X";
    } else {
      // Not on a pass-thru handle: the scan does not see it.
      nvme_.emplace(fw, host::NvmeSim::Options{.install_pass_thru = false});
      nvme_->SetCriticalWarning(0x01);
      *record = nvme_->Device();
      *device = nvme_->PassThru();
      *line = u"\n\rNVMe Disk 0";
    }
  }
  std::optional<host::NvmeSim> nvme_;
};

// Without a keyboard the check reports at once and arms a one-shot event
// with a 16-byte zeroed context {kind, device}. The first installation of
// READY_NOTIFY_PROTOCOL shows the warning (at TPL_CALLBACK, dropped for the
// screen) and releases both; a second one shows nothing.
TEST_P(DeferredWarningTest, ShownOnceWhenReadyIsInstalled) {
  VOID *record = nullptr, *device = nullptr;
  std::u16string line;
  MakeFailing(&record, &device, &line);
  fw.SetConIn(false);
  auto before = fw.LiveBlockList();

  EXPECT_EQ(Check(record, GetParam().kind), EFI_SUCCESS);
  ExpectReports(status_codes, 1);
  ExpectNothingShown();
  EXPECT_EQ(NewEvents(), 1u);
  ASSERT_EQ(LeakedBlocks(), 1u);
  auto after = fw.LiveBlockList();
  const void *context = nullptr;
  for (const void *b : after)
    if (std::find(before.begin(), before.end(), b) == before.end()) context = b;
  ASSERT_EQ(fw.BlockSize(context), 16u);
  std::array<UINT8, 16> expected{};
  UINT32 kind = GetParam().kind;
  std::memcpy(expected.data(), &kind, 4);
  std::memcpy(expected.data() + 8, &device, 8);
  std::array<UINT8, 16> actual;
  std::memcpy(actual.data(), context, 16);
  EXPECT_EQ(actual, expected);

  fw.SetConIn(true);
  PressF1();
  size_t trace_from = fw.TplTrace().size();
  SignalReady();
  ExpectScreen(line);
  EXPECT_EQ(TraceSince(fw, trace_from), ScreenTrace(TPL_CALLBACK));
  EXPECT_TRUE(fw.key_script.empty());
  EXPECT_EQ(NewEvents(), 0u);
  EXPECT_EQ(LeakedBlocks(), 0u);

  msg.calls.clear();
  PressF1();
  SignalReady();
  EXPECT_TRUE(msg.calls.empty());
  EXPECT_EQ(fw.key_script.size(), 1u);
  ExpectReports(status_codes, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeferredWarningTest,
                         ::testing::Values(DeferredCase{"Sata", KIND_AHCI}, DeferredCase{"Nvme", KIND_NVME}),
                         CaseName());

// Nothing is shown before READY_NOTIFY_PROTOCOL, however long it takes.
TEST_F(HealthCheckTest, DeferredWarningWaitsForReady) {
  SataDrive &d = FailingDrive();
  fw.SetConIn(false);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  fw.SetConIn(true);
  fw.BootServices()->RestoreTPL(TPL_APPLICATION);  // lets pending notifications run
  EXPECT_TRUE(msg.calls.empty());
  EXPECT_EQ(NewEvents(), 1u);
  WarningLeftArmed();
}

// Still no keyboard when READY_NOTIFY_PROTOCOL comes: the line and the
// warning are shown without the prompt and without a wait, once.
TEST_F(HealthCheckTest, DeferredWarningWithoutKeyboardDoesNotWait) {
  SataDrive &d = FailingDrive();
  fw.SetConIn(false);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  SignalReady();
  ExpectScreen(u"\n\rPort 2 : X", /*with_prompt=*/false);
  EXPECT_EQ(fw.Calls(Svc::ReadKeyStroke), 0u);
  EXPECT_TRUE(fw.Stalls().empty());
  SignalReady();
  EXPECT_EQ(msg.Lines().size(), 2u);
}

// READY_NOTIFY_PROTOCOL installed again while the put-off warning waits for
// F1 (the wait runs at TPL_APPLICATION, where notifications run): the
// warning is not shown again and its context is freed once.
TEST_F(HealthCheckTest, ReadyInstalledAgainDuringTheWaitShowsNothingMore) {
  SataDrive &d = FailingDrive();
  fw.SetConIn(false);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  fw.SetConIn(true);
  bool installed_again = false;
  fw.on_stall = [&](UINTN) {
    if (installed_again) return;
    installed_again = true;
    SignalReady();
  };
  PressF1();
  PressF1();
  SignalReady();
  fw.on_stall = nullptr;
  EXPECT_TRUE(installed_again);
  ExpectScreen(u"\n\rPort 2 : X");
  EXPECT_EQ(fw.key_script.size(), 1u);
  EXPECT_EQ(fw.BadFrees(), 0u);
  EXPECT_EQ(NewEvents(), 0u);
}

// No ConOut when the put-off warning fires: nothing is shown, and the
// warning is not put off again.
TEST_F(HealthCheckTest, DeferredWarningWithoutConOutIsDropped) {
  SataDrive &d = FailingDrive();
  fw.SetConIn(false);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  fw.SetConIn(true);
  fw.SetConOut(false);
  PressF1();
  SignalReady();
  ExpectNothingShown();
  EXPECT_EQ(NewEvents(), 0u);
  fw.SetConOut(true);
  SignalReady();
  EXPECT_TRUE(msg.calls.empty());
  ExpectReports(status_codes, 1);
}

// Two drives put off: each is shown once at READY_NOTIFY_PROTOCOL.
TEST_F(HealthCheckTest, TwoDeferredWarningsAreEachShownOnce) {
  SataDrive &a = FailingDrive(1);
  SataDrive &b = FailingDrive(3);
  fw.SetConIn(false);
  EXPECT_EQ(Check(a.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(Check(b.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(NewEvents(), 2u);
  fw.SetConIn(true);
  PressF1();
  PressF1();
  SignalReady();
  SignalReady();
  std::vector<std::u16string> lines = msg.Lines();
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), u"\n\rPort 1 : X"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), u"\n\rPort 3 : X"), 1);
  EXPECT_TRUE(fw.key_script.empty());
  ExpectReports(status_codes, 2);
}

struct ScheduleFailureCase {
  const char *name;
  Svc service;
  int nth = 1;  // which call of the check fails
};

class ScheduleFailureTest : public HealthTest, public ::testing::WithParamInterface<ScheduleFailureCase> {};

// A warning that cannot be put off: the error comes back, and whatever was
// created for it (context, event) is released; nothing shows up later.
TEST_P(ScheduleFailureTest, ReleasesWhatWasCreated) {
  SataDrive &d = FailingDrive();
  fw.SetConIn(false);
  fw.Fail(GetParam().service, EFI_OUT_OF_RESOURCES, GetParam().nth);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_OUT_OF_RESOURCES);
  ExpectReports(status_codes, 1);
  EXPECT_EQ(LeakedBlocks(), 0u);
  EXPECT_EQ(NewEvents(), 0u);
  fw.SetConIn(true);
  SignalReady();
  EXPECT_TRUE(msg.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, ScheduleFailureTest,
                         ::testing::Values(ScheduleFailureCase{"AllocatePool", Svc::AllocatePool, 2},  // after the data page's
                                           ScheduleFailureCase{"CreateEvent", Svc::CreateEvent},
                                           ScheduleFailureCase{"RegisterProtocolNotify", Svc::RegisterProtocolNotify}),
                         CaseName());

}  // namespace
