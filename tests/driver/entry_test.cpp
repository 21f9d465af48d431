// Start-up on the host firmware: what it leaves in place, and how each
// failing step ends it.
#include <vector>

#include "health/health.h"
#include "tests/driver/driver_fixture.h"

namespace {

using host::Svc;

class StartupTest : public DriverTest {};

TEST_F(StartupTest, LeavesHooksPackageAndScanEventInPlace) {
  ASSERT_EQ(Start(), EFI_SUCCESS);

  VOID *iface = nullptr;
  ASSERT_EQ(fw.BootServices()->LocateProtocol(&gDiskSmartHooksProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto *hooks = static_cast<DISK_SMART_HOOKS_PROTOCOL *>(iface);
  EXPECT_EQ(hooks->Enabled, TRUE);
  EXPECT_EQ(hooks->InstallDeviceInterface, &InstallDeviceInterface);
  EXPECT_EQ(hooks->UninstallDeviceInterface, &UninstallDeviceInterface);
  EXPECT_EQ(hooks->CheckDeviceHealth, &CheckDeviceHealth);
  EXPECT_TRUE(fw.IsLive(hooks));
  EXPECT_EQ(fw.BlockSize(hooks), 32u);
  EXPECT_EQ(fw.LiveBlocks(), 1u);
  EXPECT_EQ(fw.ForeignPoolTypes(), 0u);

  // The package is registered and string 2 comes back through the string protocol.
  ASSERT_EQ(fw.PackageLists(), 1u);
  CHAR16 text[64] = {};
  UINTN size = sizeof text;
  ASSERT_EQ(fw.HiiString()->GetString(fw.HiiString(), "en-US", gDriver.HiiHandle, 2, text, &size, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(U(text), u"S.M.A.R.T Status Bad, Backup and Replace.");
  EXPECT_EQ(gDriver.HiiString, fw.HiiString());

  // Each installation of the ready-notify protocol runs the scan once, at TPL_CALLBACK.
  EXPECT_TRUE(fw.EventLive(gDriver.ScanEvent));
  EXPECT_EQ(fw.Calls(Svc::LocateHandleBuffer), 0u);
  static int ready_a, ready_b;
  fw.InstallNew(gReadyNotifyProtocolGuid, &ready_a);
  EXPECT_EQ(fw.Calls(Svc::LocateHandleBuffer), 1u);
  fw.InstallNew(gReadyNotifyProtocolGuid, &ready_b);
  EXPECT_EQ(fw.Calls(Svc::LocateHandleBuffer), 2u);
  EXPECT_EQ(fw.LiveBlocks(), 1u);
}

TEST_F(StartupTest, MissingPackageListFailsWithOpenProtocolStatusAndInstallsNothing) {
  EFI_HANDLE bare = fw.CreateImageHandle(nullptr);
  EXPECT_EQ(DiskSmartEntry(bare, fw.SystemTable()), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.HandlesWith(gDiskSmartHooksProtocolGuid).empty());
  EXPECT_EQ(fw.PackageLists(), 0u);
  EXPECT_EQ(fw.LiveEvents(), 0u);
  EXPECT_EQ(fw.LiveBlocks(), 0u);
}

// Each failing step returns its status, and no later step runs.
struct FailingStep {
  const char *name;
  Svc service;
  int nth;
  EFI_STATUS status;
  bool hooks_installed;  // whether the hooks protocol is in place afterwards
  bool event_created;    // whether the scan event is left open
};

class StartupFailureTest : public DriverTest, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(StartupFailureTest, ReturnsStepStatusAndStops) {
  const FailingStep &step = GetParam();
  fw.Fail(step.service, step.status, step.nth);
  EXPECT_EQ(Start(), step.status);
  EXPECT_EQ(fw.HandlesWith(gDiskSmartHooksProtocolGuid).size(), step.hooks_installed ? 1u : 0u);
  EXPECT_TRUE(fw.HandlesWith(gDriverHealthProtocolGuid).empty()) << "driver health on a failed start-up";
  EXPECT_EQ(fw.LiveEvents(), step.event_created ? 1u : 0u);
  // The image is unloaded after an error: nothing of it stays in pool.
  EXPECT_EQ(fw.LiveBlocks(), 0u);
  EXPECT_EQ(fw.BadFrees(), 0u);
  bool after_hooks = step.service == Svc::CreateEvent || step.service == Svc::RegisterProtocolNotify;
  if (!after_hooks) EXPECT_EQ(fw.Calls(Svc::InstallProtocolInterface), 0u);
  if (!after_hooks) EXPECT_EQ(fw.Calls(Svc::CreateEvent), 0u);
  EXPECT_EQ(fw.Calls(Svc::RegisterProtocolNotify), step.service == Svc::RegisterProtocolNotify ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailureTest,
    ::testing::Values(FailingStep{"OpenPackageList", Svc::OpenProtocol, 1, EFI_ACCESS_DENIED, false, false},
                      FailingStep{"LocateDatabase", Svc::LocateProtocol, 2, EFI_NOT_FOUND, false, false},
                      FailingStep{"NewPackageList", Svc::NewPackageList, 1, EFI_OUT_OF_RESOURCES, false, false},
                      FailingStep{"AllocateHooks", Svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, false, false},
                      FailingStep{"CreateEvent", Svc::CreateEvent, 1, EFI_INVALID_PARAMETER, false, false},
                      FailingStep{"RegisterNotify", Svc::RegisterProtocolNotify, 1, EFI_OUT_OF_RESOURCES, false,
                                  false}),
    [](const ::testing::TestParamInfo<FailingStep> &info) { return std::string(info.param.name); });

TEST_F(StartupTest, MissingStringProtocolDoesNotStopStartup) {
  fw.RemoveAll(EFI_GUID EFI_HII_STRING_PROTOCOL_GUID);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gDriver.HiiString, nullptr);
  EXPECT_EQ(fw.HandlesWith(gDiskSmartHooksProtocolGuid).size(), 1u);
}

// A hooks protocol whose installation failed is not taken out again.
TEST_F(StartupTest, LateFailureAfterFailedHooksInstallationUninstallsNothing) {
  fw.Fail(Svc::InstallProtocolInterface, EFI_OUT_OF_RESOURCES);
  fw.Fail(Svc::CreateEvent, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.Calls(Svc::UninstallProtocolInterface), 0u);
  EXPECT_EQ(fw.LiveBlocks(), 0u);
}

// A late failure whose clean-up the firmware refuses (the hooks protocol
// stays installed) leaves the hooks record in pool: the protocol never
// points at freed memory.
TEST_F(StartupTest, RefusedUninstallKeepsTheHooksRecord) {
  fw.Fail(Svc::RegisterProtocolNotify, EFI_OUT_OF_RESOURCES);
  fw.Fail(Svc::UninstallProtocolInterface, EFI_ACCESS_DENIED);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  std::vector<EFI_HANDLE> hooks = fw.HandlesWith(gDiskSmartHooksProtocolGuid);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_TRUE(fw.IsLive(fw.Lookup(hooks[0], gDiskSmartHooksProtocolGuid)));
  EXPECT_EQ(fw.LiveBlocks(), 1u);
  EXPECT_EQ(fw.LiveEvents(), 0u);
  EXPECT_EQ(gDriver.Hooks, nullptr);
}

TEST_F(StartupTest, FailedHooksInstallationStillArmsTheScan) {
  fw.Fail(Svc::InstallProtocolInterface, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(fw.HandlesWith(gDiskSmartHooksProtocolGuid).empty());
  static int ready;
  fw.InstallNew(gReadyNotifyProtocolGuid, &ready);
  EXPECT_EQ(fw.Calls(Svc::LocateHandleBuffer), 1u);
}

TEST_F(StartupTest, MissingDatabaseFailsWithNotFound) {
  fw.RemoveAll(EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID);
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.LiveBlocks(), 0u);
}

}  // namespace
