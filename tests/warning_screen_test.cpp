// The warning screen: the device line of each kind, texts and names that
// are missing, pool failures while the line is built, and the ends of the F1
// wait.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/nvme_sim.h"
#include "screen/warning_screen.h"
#include "tests/health_fixture.h"

namespace {

using ::PrintTo;
using host::NvmeSim;
using host::SataDrive;
using host::Svc;

// One failing drive of each kind the screen names, the NVMe controller off
// the pass-thru handles so that nothing else reaches it.
class WarningScreenTest : public HealthTest {
 protected:
  SataDrive &sata = FailingDrive(2);
  NvmeSim nvme{fw, {.install_pass_thru = false}};

  void SetUp() override {
    HealthTest::SetUp();
    nvme.SetCriticalWarning(0x01);
    nvme.SetName(u"Disk N");
  }
  // Shows the warning for one drive as the check and the scan do.
  void Warn(DEVICE_KIND kind) {
    if (kind == KIND_NVME_SCAN) {
      const char16_t model[] = u"Model M                                 ";
      static_assert(sizeof model / sizeof model[0] == 41);
      for (size_t i = 0; i < 41; ++i) gDriver.ModelName[i] = model[i];
      ShowSmartWarning(KIND_NVME_SCAN, nvme.PassThru());
    } else {
      EXPECT_EQ(Check(kind == KIND_AHCI ? sata.Device() : nvme.Device(), kind), EFI_SUCCESS);
    }
  }
};

// ---- Pool failures while the device line is built -------------------------------

struct AllocationCase {
  const char *name;
  DEVICE_KIND kind;
  std::set<std::u16string> lines;  // the device line, also with string 4 missing
  size_t line_buffers;             // allocations of the line itself
};

class LineAllocationTest : public WarningScreenTest, public ::testing::WithParamInterface<AllocationCase> {};

// Every allocation of the screen failing in turn: a buffer of the device
// line ends the screen before anything is shown and without a wait; a string
// lookup yields an empty text in its place. Nothing leaks either way.
TEST_P(LineAllocationTest, EachAllocationFailingInTurn) {
  const AllocationCase &c = GetParam();
  PressF1();
  size_t before = fw.Calls(Svc::AllocatePool);
  Warn(c.kind);
  size_t allocations = fw.Calls(Svc::AllocatePool) - before;
  ASSERT_GT(allocations, c.line_buffers);

  size_t nothing_shown = 0;
  for (size_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    msg.calls.clear();
    fw.key_script.clear();
    PressF1();
    fw.Fail(Svc::AllocatePool, EFI_OUT_OF_RESOURCES, static_cast<int>(n));
    Warn(c.kind);
    fw.ClearFailures();
    EXPECT_EQ(LeakedBlocks(), 0u);
    EXPECT_EQ(fw.BadFrees(), 0u);
    if (msg.calls.empty()) {
      ++nothing_shown;
      EXPECT_EQ(fw.key_script.size(), 1u) << "no wait without a screen";
      continue;
    }
    std::vector<std::u16string> lines = msg.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(c.lines.count(lines[0]), 1u) << "device line";
    EXPECT_TRUE(lines[1] == kWarningText || lines[1].empty());
    EXPECT_TRUE(lines[2] == kPressF1Text || lines[2].empty());
    EXPECT_TRUE(fw.key_script.empty());
  }
  EXPECT_EQ(nothing_shown, c.line_buffers);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineAllocationTest,
    ::testing::Values(AllocationCase{"Sata", KIND_AHCI, {u"\n\rPort 2 : X", u"\n\r 2 : X"}, 2},
                      AllocationCase{"Nvme", KIND_NVME, {u"\n\rDisk N"}, 1},
                      AllocationCase{"NvmeScan", KIND_NVME_SCAN, {u"\n\rModel M                                 "}, 1}),
    CaseName());

// ---- Texts that cannot be fetched -------------------------------------------------

struct MissingTextCase {
  const char *name;
  void (*setup)(host::Firmware &fw);
  std::vector<std::u16string> lines;
};

class MissingTextTest : public WarningScreenTest, public ::testing::WithParamInterface<MissingTextCase> {};

// A string the HII lookup does not yield shows as an empty text; the
// screen and the wait go on. Strings are fetched in the order 4, 2, 3, each
// asked for its size first.
TEST_P(MissingTextTest, ShowsAnEmptyText) {
  GetParam().setup(fw);
  PressF1();
  Warn(KIND_AHCI);
  EXPECT_EQ(msg.Lines(), GetParam().lines);
  EXPECT_TRUE(fw.key_script.empty()) << "the wait still ends on F1";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingTextTest,
    ::testing::Values(
        MissingTextCase{"String4",
                        [](host::Firmware &fw) { fw.Fail(Svc::GetString, EFI_NOT_FOUND, 1); },
                        {u"\n\r 2 : X", kWarningText, kPressF1Text}},
        MissingTextCase{"String2",
                        [](host::Firmware &fw) { fw.Fail(Svc::GetString, EFI_NOT_FOUND, 3); },
                        {u"\n\rPort 2 : X", u"", kPressF1Text}},
        MissingTextCase{"String3",
                        [](host::Firmware &fw) { fw.Fail(Svc::GetString, EFI_NOT_FOUND, 5); },
                        {u"\n\rPort 2 : X", kWarningText, u""}},
        MissingTextCase{"NoStringProtocol", [](host::Firmware &) { gDriver.HiiString = nullptr; },
                        {u"\n\r 2 : X", u"", u""}}),
    CaseName());

// ---- Drive names ------------------------------------------------------------------

struct NameCase {
  const char *name;
  DEVICE_KIND kind;
  std::function<void(SataDrive &, NvmeSim &)> setup;
  std::u16string line;
};

class DriveNameTest : public WarningScreenTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DriveNameTest, DeviceLine) {
  const NameCase &c = GetParam();
  c.setup(sata, nvme);
  PressF1();
  Warn(c.kind);
  ExpectScreen(c.line);
}

const std::u16string kLongName(300, u'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, DriveNameTest,
    ::testing::Values(
        NameCase{"SataNoTable", KIND_AHCI, [](SataDrive &d, NvmeSim &) { d.RemoveName(); }, u"\n\rPort 2 : "},
        NameCase{"SataNoEntry", KIND_AHCI, [](SataDrive &d, NvmeSim &) { d.RemoveNameEntry(); }, u"\n\rPort 2 : "},
        NameCase{"SataNullText", KIND_AHCI,
                 [](SataDrive &d, NvmeSim &) { d.Record()->NameTable[0].UnicodeString = nullptr; }, u"\n\rPort 2 : "},
        NameCase{"SataEmpty", KIND_AHCI, [](SataDrive &d, NvmeSim &) { d.SetName(u""); }, u"\n\rPort 2 : "},
        NameCase{"SataLong", KIND_AHCI, [](SataDrive &d, NvmeSim &) { d.SetName(kLongName); },
                 u"\n\rPort 2 : " + kLongName},
        NameCase{"NvmeNoTable", KIND_NVME, [](SataDrive &, NvmeSim &n) { n.RemoveName(); }, u"\n\r"},
        NameCase{"NvmeNoController", KIND_NVME, [](SataDrive &, NvmeSim &n) { n.RemoveController(); }, u"\n\r"},
        NameCase{"NvmeLong", KIND_NVME, [](SataDrive &, NvmeSim &n) { n.SetName(kLongName); }, u"\n\r" + kLongName},
        NameCase{"NvmeScanModelNotTheName", KIND_NVME_SCAN, [](SataDrive &, NvmeSim &) {},
                 u"\n\rModel M                                 "}),
    CaseName());

// ---- The end of the F1 wait ---------------------------------------------------------

struct KeyboardCase {
  const char *name;
  std::vector<host::KeyRead> reads;
  bool device_error_mode;
  size_t expected_reads;
};

class KeyboardTest : public WarningScreenTest, public ::testing::WithParamInterface<KeyboardCase> {};

// F1 ends the wait whatever its character; so does any keyboard error but
// "no key yet", so that a broken keyboard cannot hold the boot.
TEST_P(KeyboardTest, WaitEnds) {
  const KeyboardCase &c = GetParam();
  for (const auto &r : c.reads) fw.key_script.push_back(r);
  fw.keyboard_device_error = c.device_error_mode;
  Warn(KIND_AHCI);
  ExpectScreen(u"\n\rPort 2 : X");
  EXPECT_EQ(fw.Calls(Svc::ReadKeyStroke), c.expected_reads);
  EXPECT_EQ(fw.Stalls().size(), c.expected_reads);
  EXPECT_TRUE(fw.key_script.empty());
  EXPECT_EQ(fw.Tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

constexpr EFI_INPUT_KEY kKeyA{SCAN_NULL, u'a'};

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardTest,
    ::testing::Values(
        KeyboardCase{"F1WithACharacter", {{EFI_SUCCESS, {SCAN_F1, u'1'}}}, false, 1},
        KeyboardCase{"F1AfterNotReady", {{EFI_NOT_READY, {}}, {EFI_NOT_READY, {}}, {EFI_SUCCESS, {SCAN_F1, 0}}}, false, 3},
        KeyboardCase{"DeviceError", {{EFI_SUCCESS, kKeyA}, {EFI_DEVICE_ERROR, {}}}, false, 2},
        KeyboardCase{"OtherError", {{EFI_SUCCESS, kKeyA}, {EFI_UNSUPPORTED, {}}}, false, 2},
        KeyboardCase{"TimeoutAfterNotReady", {{EFI_NOT_READY, {}}, {EFI_TIMEOUT, {SCAN_F1, 0}}}, false, 2},
        KeyboardCase{"BrokenKeyboard", {{EFI_SUCCESS, kKeyA}}, true, 2}),
    CaseName());

}  // namespace
