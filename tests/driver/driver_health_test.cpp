// Driver health and component name 2 (driver/health/): what the boot
// manager and its setup page are told of the disks the boot-time check read,
// on a started driver with real checks, and on report tables laid out by
// hand where several disks share one handle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "health/health.h"
#include "host/nvme_sim.h"
#include "tests/driver/health_fixture.h"

namespace {

using host::Svc;

auto *kHealth = const_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(&kDriverHealth);
auto *kNames = const_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&kComponentName);
CHAR8 kEnUs[] = "en-US";
constexpr EFI_STRING_ID kWarningId = 2;

// What GetHealthStatus answered, the message list copied and freed.
struct Health {
  EFI_STATUS status = EFI_NOT_STARTED;
  EFI_DRIVER_HEALTH_STATUS health = EfiDriverHealthStatusRebootRequired;
  bool list = false;  // a list was handed over
  std::vector<EFI_DRIVER_HEALTH_HII_MESSAGE> messages;
  bool form_cleared = false;
};

class DriverHealthTest : public HealthTest {
 protected:
  Health Query(EFI_HANDLE controller, EFI_HANDLE child = nullptr) {
    Health h;
    EFI_DRIVER_HEALTH_HII_MESSAGE *list = reinterpret_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(&h);
    EFI_HII_HANDLE form = &h;
    h.status = kHealth->GetHealthStatus(kHealth, controller, child, &h.health, &list, &form);
    if (h.status != EFI_SUCCESS) return h;
    h.form_cleared = form == nullptr;
    if (list != nullptr) {
      h.list = true;
      EXPECT_TRUE(fw.IsLive(list)) << "the list is a pool block of its own";
      for (EFI_DRIVER_HEALTH_HII_MESSAGE *m = list; m->HiiHandle != nullptr; ++m) h.messages.push_back(*m);
      fw.BootServices()->FreePool(list);
    }
    return h;
  }
  std::u16string Text(const EFI_DRIVER_HEALTH_HII_MESSAGE &m) {
    std::u16string text;
    EXPECT_TRUE(fw.PackageString(m.HiiHandle, "en-US", m.StringId, &text));
    return text;
  }
  std::u16string ControllerName(EFI_HANDLE controller, EFI_STATUS want = EFI_SUCCESS) {
    CHAR16 *name = nullptr;
    EXPECT_EQ(kNames->GetControllerName(kNames, controller, nullptr, kEnUs, &name), want);
    return U(name);
  }
  host::NvmeSim &Nvme(const std::u16string &name, UINT8 warning) {
    nvme_.push_back(std::make_unique<host::NvmeSim>(fw));
    nvme_.back()->SetName(name);
    nvme_.back()->SetCriticalWarning(warning);
    return *nvme_.back();
  }
  // A failing NVMe drive (warning 0x04), a healthy SATA disk on port 0 and
  // one whose verdict cannot be read, each checked.
  void ThreeDisks() {
    host::NvmeSim &n = Nvme(u"QEMU NVMe Ctrl", 0x04);
    PressF1();
    ASSERT_EQ(Check(n.Device(), KIND_NVME), EFI_SUCCESS);
    host::SataDrive &good = ahci.AddDrive(0);
    good.SetName(u"QEMU HARDDISK");
    ASSERT_EQ(Check(good.Device(), KIND_AHCI), EFI_SUCCESS);
    host::SataDrive &unread = ahci.AddDrive(1);
    unread.SetName(u"Unread");
    fw.Fail(Svc::SataCommand, EFI_DEVICE_ERROR, 1, 100);
    Check(unread.Device(), KIND_AHCI);
    fw.Fail(Svc::SataCommand, EFI_SUCCESS, 1, 0);
    ASSERT_EQ(gDriver.Report.Header.EntryCount, 3u);
    ASSERT_EQ(gDriver.Report.Entries[2].Verdict, DISK_SMART_REPORT_UNKNOWN);
    nvme_handle = n.Handle();
    good_handle = good.Handle();
    unread_handle = unread.Handle();
  }
  // Report entries laid out by hand: {handle, kind, port, verdict, model}.
  struct Disk {
    EFI_HANDLE handle;
    UINT8 kind;
    UINT8 port;
    UINT8 verdict;
    const char *model;
  };
  void Table(std::initializer_list<Disk> disks) {
    gDriver.Report = DISK_SMART_REPORT{};
    for (const Disk &d : disks) {
      UINT32 i = gDriver.Report.Header.EntryCount++;
      DISK_SMART_REPORT_ENTRY &e = gDriver.Report.Entries[i];
      e.Kind = d.kind;
      e.Port = d.port;
      e.Verdict = d.verdict;
      e.Detail = d.verdict == DISK_SMART_REPORT_FAILING ? static_cast<UINT8>(0x10 + i) : 0;
      std::memcpy(e.Model, d.model, strnlen(d.model, sizeof e.Model));
      gDriver.ReportHandles[i] = d.handle;
    }
  }

  std::vector<std::unique_ptr<host::NvmeSim>> nvme_;
  EFI_HANDLE nvme_handle = nullptr, good_handle = nullptr, unread_handle = nullptr;
  int a_ = 0, b_ = 0, other_ = 0;
  EFI_HANDLE a = &a_, b = &b_, other = &other_;
};

TEST_F(DriverHealthTest, BothProtocolsOnTheImageHandle) {
  EXPECT_EQ(fw.Lookup(Image(), gDriverHealthProtocolGuid), &kDriverHealth);
  EXPECT_EQ(fw.Lookup(Image(), gComponentName2ProtocolGuid), &kComponentName);
  EXPECT_STREQ(kComponentName.SupportedLanguages, "en-US") << "the package's languages";
  EXPECT_EQ(gDiskSmartDriverHealth, DISK_SMART_DRIVER_HEALTH_DEFAULT) << "on by default, as the header says";
}

// Start-up leaves both out, and keeps nothing for them, when they are
// switched off, the firmware has no string protocol, or it refuses them.
struct LeftOut {
  const char *name;
  std::function<void(host::Firmware &)> setup;
};
class HealthLeftOutTest : public DriverTest, public ::testing::WithParamInterface<LeftOut> {};
TEST_P(HealthLeftOutTest, StartsWithoutThem) {
  GetParam().setup(fw);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  gDiskSmartDriverHealth = 1;
  EXPECT_TRUE(fw.HandlesWith(gDriverHealthProtocolGuid).empty());
  EXPECT_TRUE(fw.HandlesWith(gComponentName2ProtocolGuid).empty());
  EXPECT_EQ(fw.HandlesWith(gDiskSmartHooksProtocolGuid).size(), 1u) << "the driver works on";
  EXPECT_EQ(fw.LiveBlocks(), 1u) << "the hooks record alone";
}
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthLeftOutTest,
    ::testing::Values(LeftOut{"SwitchedOff", [](host::Firmware &) { gDiskSmartDriverHealth = 0; }},
                      LeftOut{"NoStringProtocol",
                              [](host::Firmware &f) { f.RemoveAll(EFI_GUID EFI_HII_STRING_PROTOCOL_GUID); }},
                      LeftOut{"LanguagesUnread",
                              [](host::Firmware &f) { f.Fail(Svc::GetLanguages, EFI_OUT_OF_RESOURCES); }},
                      LeftOut{"Refused", [](host::Firmware &f) {
                                f.Fail(Svc::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES);
                              }}),
    [](const ::testing::TestParamInfo<LeftOut> &info) { return std::string(info.param.name); });

TEST_F(DriverHealthTest, FailingDiskFailsWithTheWarningOthersAreHealthy) {
  ThreeDisks();
  Health all = Query(nullptr);
  EXPECT_EQ(all.status, EFI_SUCCESS);
  EXPECT_EQ(all.health, EfiDriverHealthStatusFailed) << "cumulative: one disk failing";
  EXPECT_FALSE(all.list);

  Health failing = Query(nvme_handle);
  ASSERT_EQ(failing.status, EFI_SUCCESS);
  EXPECT_EQ(failing.health, EfiDriverHealthStatusFailed);
  EXPECT_TRUE(failing.form_cleared);
  ASSERT_EQ(failing.messages.size(), 1u);
  EXPECT_EQ(failing.messages[0].HiiHandle, gDriver.HiiHandle);
  EXPECT_EQ(Text(failing.messages[0]), kWarningText);
  EXPECT_EQ(failing.messages[0].MessageCode, 0x04u) << "the Critical Warning byte";

  for (EFI_HANDLE h : {good_handle, unread_handle}) {
    Health healthy = Query(h);
    EXPECT_EQ(healthy.status, EFI_SUCCESS);
    EXPECT_EQ(healthy.health, EfiDriverHealthStatusHealthy) << "passed, or not read";
    EXPECT_FALSE(healthy.list);
    EXPECT_TRUE(healthy.form_cleared);
  }
}

// With no disk checked the driver manages no device: EFI_UNSUPPORTED for
// the whole driver as for a handle, also with the Setup switch off.
TEST_F(DriverHealthTest, UnsupportedWhileNoDiskWasChecked) {
  EXPECT_EQ(Query(nullptr).status, EFI_UNSUPPORTED) << "nothing checked yet";

  SetSwitch(4929, 0);
  host::SataDrive &d = FailingDrive(0);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  EXPECT_EQ(Query(nullptr).status, EFI_UNSUPPORTED) << "the Setup switch off: nothing read";
  EXPECT_EQ(Query(d.Handle()).status, EFI_UNSUPPORTED);

  SetSwitch(4929, 1);
  d.SetThresholdExceeded(false);
  EXPECT_EQ(Check(d.Device(), KIND_AHCI), EFI_SUCCESS);
  Health one = Query(nullptr);
  EXPECT_EQ(one.status, EFI_SUCCESS);
  EXPECT_EQ(one.health, EfiDriverHealthStatusHealthy) << "one disk, passed";
}

// The caller's arguments, and handles that are no checked disk.
TEST_F(DriverHealthTest, ArgumentsAndForeignHandles) {
  ThreeDisks();
  EFI_DRIVER_HEALTH_HII_MESSAGE *list = nullptr;
  EXPECT_EQ(kHealth->GetHealthStatus(kHealth, nvme_handle, nullptr, nullptr, &list, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(kHealth->GetHealthStatus(kHealth, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  Health foreign = Query(other);
  EXPECT_EQ(foreign.status, EFI_UNSUPPORTED);
  EXPECT_EQ(foreign.health, EfiDriverHealthStatusRebootRequired) << "nothing written";
  EXPECT_EQ(Query(nvme_handle, other).status, EFI_UNSUPPORTED) << "a child: the driver makes none";
  EXPECT_EQ(Query(nullptr, other).health, EfiDriverHealthStatusFailed) << "no controller: the child is not looked at";

  // No list asked for: the status alone, nothing allocated.
  size_t allocations = fw.Calls(Svc::AllocatePool);
  EFI_DRIVER_HEALTH_STATUS health = EfiDriverHealthStatusHealthy;
  EXPECT_EQ(kHealth->GetHealthStatus(kHealth, nvme_handle, nullptr, &health, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(health, EfiDriverHealthStatusFailed);
  EXPECT_EQ(fw.Calls(Svc::AllocatePool), allocations);

  fw.Fail(Svc::AllocatePool, EFI_OUT_OF_RESOURCES);
  Health refused = Query(nvme_handle);
  EXPECT_EQ(refused.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(refused.health, EfiDriverHealthStatusRebootRequired) << "nothing written";

  EXPECT_EQ(kHealth->Repair(kHealth, nvme_handle, nullptr, nullptr), EFI_UNSUPPORTED);
}

// Several disks on one handle (SATA disks of one controller): one message
// for each failing one, in table order; the name picks the first failing.
// Any value of the switch but 0 installs both (the kit's check sets 2).
class HealthSwitchTest : public DriverTest, public ::testing::WithParamInterface<UINT32> {};
TEST_P(HealthSwitchTest, AnyValueButZeroInstallsThem) {
  gDiskSmartDriverHealth = GetParam();
  EXPECT_EQ(Start(), EFI_SUCCESS);
  gDiskSmartDriverHealth = 1;
  EXPECT_EQ(fw.HandlesWith(gDriverHealthProtocolGuid).size(), 1u);
  EXPECT_EQ(fw.HandlesWith(gComponentName2ProtocolGuid).size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Values, HealthSwitchTest, ::testing::Values(1u, 2u, 0xFFFFFFFFu));

// A notification that AllocatePool runs (at TPL_CALLBACK, the scan's or a
// bus driver's check) may add a failing disk on the handle between the
// count and the fill: the list holds what it was sized for and no more.
TEST_F(DriverHealthTest, FailingDiskAddedWhileTheListIsAllocated) {
  host::SataDrive &first = FailingDrive(0);
  host::SataDrive &second = FailingDrive(1);
  second.Record()->DeviceHandle = first.Handle();  // as a bridge gives a controller's disks
  PressF1();
  ASSERT_EQ(Check(first.Device(), KIND_AHCI), EFI_SUCCESS);
  bool added = false;
  fw.decide = [&](Svc svc, size_t) {
    if (svc == Svc::AllocatePool && !added) {
      added = true;
      PressF1();
      EXPECT_EQ(Check(second.Device(), KIND_AHCI), EFI_SUCCESS);
    }
    return EFI_SUCCESS;
  };
  Health h = Query(first.Handle());
  fw.decide = nullptr;
  ASSERT_TRUE(added);
  ASSERT_EQ(gDriver.Report.Header.EntryCount, 2u);
  EXPECT_EQ(h.status, EFI_SUCCESS);
  EXPECT_EQ(h.health, EfiDriverHealthStatusFailed);
  EXPECT_EQ(h.messages.size(), 1u) << "as many as the list was allocated for";
  EXPECT_EQ(Query(first.Handle()).messages.size(), 2u) << "both, asked again";
}

// A name handed out stays as it was when another disk's is asked for: each
// disk's name has storage of its own.
TEST_F(DriverHealthTest, NameHandedOutStaysWhenAnotherIsAsked) {
  ThreeDisks();
  CHAR16 *nvme = nullptr;
  CHAR16 *sata = nullptr;
  ASSERT_EQ(kNames->GetControllerName(kNames, nvme_handle, nullptr, kEnUs, &nvme), EFI_SUCCESS);
  ASSERT_EQ(kNames->GetControllerName(kNames, good_handle, nullptr, kEnUs, &sata), EFI_SUCCESS);
  EXPECT_EQ(U(nvme), u"QEMU NVMe Ctrl (NVMe)");
  EXPECT_EQ(U(sata), u"QEMU HARDDISK (SATA port 0)");
  ASSERT_EQ(kNames->GetControllerName(kNames, unread_handle, nullptr, kEnUs, &sata), EFI_SUCCESS);
  EXPECT_EQ(U(nvme), u"QEMU NVMe Ctrl (NVMe)");
}

TEST_F(DriverHealthTest, DisksSharingAHandle) {
  Table({{a, KIND_AHCI, 0, DISK_SMART_REPORT_PASSED, "Disk Zero"},
         {b, KIND_NVME, 0, DISK_SMART_REPORT_FAILING, "Elsewhere"},
         {a, KIND_AHCI, 3, DISK_SMART_REPORT_FAILING, "Disk Three"},
         {a, KIND_AHCI, 5, DISK_SMART_REPORT_UNKNOWN, "Disk Five"},
         {a, KIND_AHCI, 7, DISK_SMART_REPORT_FAILING, "Disk Seven"}});
  Health h = Query(a);
  ASSERT_EQ(h.status, EFI_SUCCESS);
  EXPECT_EQ(h.health, EfiDriverHealthStatusFailed);
  ASSERT_EQ(h.messages.size(), 2u);
  EXPECT_EQ(h.messages[0].MessageCode, 0x12u) << "entry 2";
  EXPECT_EQ(h.messages[1].MessageCode, 0x14u) << "entry 4";
  for (auto &m : h.messages) EXPECT_EQ(m.StringId, kWarningId);
  EXPECT_EQ(ControllerName(a), u"Disk Three (SATA port 3) +3");
  EXPECT_EQ(ControllerName(b), u"Elsewhere (NVMe)");

  Table({{a, KIND_AHCI, 4, DISK_SMART_REPORT_PASSED, "First"}, {a, KIND_AHCI, 6, DISK_SMART_REPORT_UNKNOWN, "Next"}});
  EXPECT_EQ(Query(a).health, EfiDriverHealthStatusHealthy);
  EXPECT_EQ(Query(nullptr).health, EfiDriverHealthStatusHealthy);
  EXPECT_EQ(ControllerName(a), u"First (SATA port 4) +1") << "none failing: the first";
}

TEST_F(DriverHealthTest, ControllerNamesOfCheckedDisks) {
  ThreeDisks();
  EXPECT_EQ(ControllerName(nvme_handle), u"QEMU NVMe Ctrl (NVMe)");
  EXPECT_EQ(ControllerName(good_handle), u"QEMU HARDDISK (SATA port 0)");
  EXPECT_EQ(ControllerName(other, EFI_UNSUPPORTED), u"");
  CHAR16 *name = nullptr;
  EXPECT_EQ(kNames->GetControllerName(kNames, nvme_handle, other, kEnUs, &name), EFI_UNSUPPORTED);
  EXPECT_EQ(kNames->GetControllerName(kNames, nullptr, nullptr, kEnUs, &name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(kNames->GetControllerName(kNames, nvme_handle, nullptr, kEnUs, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(kNames->GetControllerName(kNames, nvme_handle, nullptr, nullptr, &name), EFI_INVALID_PARAMETER);
  CHAR8 french[] = "fr-FR";
  EXPECT_EQ(kNames->GetControllerName(kNames, nvme_handle, nullptr, french, &name), EFI_UNSUPPORTED);
}

// Models as the report holds them: space-padded (the scan's model number),
// all 40 bytes used with no NUL, empty; the longest name fits its slot.
TEST_F(DriverHealthTest, ModelEdges) {
  std::string full(40, 'M');
  std::string padded = "Padded" + std::string(34, ' ');
  Table({{a, KIND_NVME_SCAN, 0, DISK_SMART_REPORT_FAILING, padded.c_str()},
         {b, KIND_IDE, 0, DISK_SMART_REPORT_UNKNOWN, ""}});
  for (UINT32 i = 0; i < 30; ++i) {
    UINT32 n = gDriver.Report.Header.EntryCount++;
    gDriver.Report.Entries[n] = DISK_SMART_REPORT_ENTRY{};
    gDriver.Report.Entries[n].Kind = KIND_AHCI;
    gDriver.Report.Entries[n].Port = static_cast<UINT8>(255 - i);
    std::memcpy(gDriver.Report.Entries[n].Model, full.data(), 40);
    gDriver.ReportHandles[n] = other;
  }
  EXPECT_EQ(ControllerName(a), u"Padded (NVMe)");
  EXPECT_EQ(ControllerName(b), u" (IDE)");
  std::u16string longest = ControllerName(other);
  EXPECT_EQ(longest, std::u16string(40, u'M') + u" (SATA port 255) +29");
  EXPECT_LT(longest.size(), kControllerNameChars);
}

TEST_F(DriverHealthTest, DriverNameFromThePackageInItsLanguageOnly) {
  CHAR16 *name = nullptr;
  ASSERT_EQ(kNames->GetDriverName(kNames, kEnUs, &name), EFI_SUCCESS);
  EXPECT_EQ(U(name), u"Disk S.M.A.R.T. Health");
  std::u16string packaged;
  ASSERT_TRUE(fw.PackageString(gDriver.HiiHandle, "en-US", 10, &packaged));
  EXPECT_EQ(U(name), packaged) << "the package's string";
  CHAR16 *again = nullptr;
  ASSERT_EQ(kNames->GetDriverName(kNames, kEnUs, &again), EFI_SUCCESS);
  EXPECT_EQ(again, name) << "the same storage, nothing to free";

  for (const char *tag : {"fr-FR", "en", ""}) {
    std::string copy = tag;
    EXPECT_EQ(kNames->GetDriverName(kNames, copy.data(), &name), EFI_UNSUPPORTED) << tag;
  }
  EXPECT_EQ(kNames->GetDriverName(kNames, nullptr, &name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(kNames->GetDriverName(kNames, kEnUs, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
