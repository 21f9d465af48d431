// The simulated firmware itself: the behaviours the driver's tests rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "host/firmware.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define HOST_TEST_ASAN 1
#endif
#endif

namespace {

using host::Firmware;
using host::Svc;

EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kGuidB = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(HostFirmware, PoolTracksBlocksAndInjectsNthFailure) {
  Firmware fw;
  auto *bs = fw.BootServices();
  VOID *a = nullptr, *b = nullptr, *c = nullptr;
  fw.Fail(Svc::AllocatePool, EFI_OUT_OF_RESOURCES, 2);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &c), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveBlocks(), 2u);
  EXPECT_EQ(static_cast<UINT8 *>(a)[3], Firmware::kPoolFill);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.BadFrees(), 1u);
  EXPECT_EQ(bs->FreePool(c), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveBlocks(), 0u);
}

// A block read after FreePool finds the freed fill, not its old bytes, and
// its memory is not handed out again while the firmware lives (the sanitized
// build reports such a read instead: the block is poisoned).
TEST(HostFirmware, FreedPoolIsOverwrittenAndKeptBack) {
  Firmware fw;
  auto *bs = fw.BootServices();
  VOID *a = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &a), EFI_SUCCESS);
  std::memset(a, 0x5A, 64);
  ASSERT_EQ(bs->FreePool(a), EFI_SUCCESS);
  static_assert(Firmware::kFreedFill != Firmware::kPoolFill);
#ifdef HOST_TEST_ASAN
  EXPECT_TRUE(__asan_address_is_poisoned(a));
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<UINT8 *>(a) + 63));
#else
  for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<volatile UINT8 *>(a)[i], Firmware::kFreedFill) << i;
#endif
  for (int i = 0; i < 100; ++i) {
    VOID *b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &b), EFI_SUCCESS);
    EXPECT_NE(b, a);
    ASSERT_EQ(bs->FreePool(b), EFI_SUCCESS);
  }
}

int g_notified = 0;
EFI_TPL g_notify_tpl = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *ctx) {
  ++g_notified;
  g_notify_tpl = Firmware::Current().Tpl();
}

TEST(HostFirmware, ProtocolNotifyRunsAtEventTplAfterEachInstall) {
  Firmware fw;
  auto *bs = fw.BootServices();
  g_notified = 0;
  EFI_EVENT ev = nullptr;
  VOID *reg = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &ev), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, ev, &reg), EFI_SUCCESS);
  EXPECT_EQ(g_notified, 0);
  int x, y;
  fw.InstallNew(kGuidA, &x);
  EXPECT_EQ(g_notified, 1);
  EXPECT_EQ(g_notify_tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  VOID *found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reg, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &x);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reg, &found), EFI_NOT_FOUND);
  fw.InstallNew(kGuidB, &y);
  EXPECT_EQ(g_notified, 1);
  // At TPL_NOTIFY the notification waits until the TPL drops.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  fw.InstallNew(kGuidA, &y);
  EXPECT_EQ(g_notified, 1);
  bs->RestoreTPL(old);
  EXPECT_EQ(g_notified, 2);
  EXPECT_EQ(bs->CloseEvent(ev), EFI_SUCCESS);
  fw.InstallNew(kGuidA, &x);
  EXPECT_EQ(g_notified, 2);
  EXPECT_EQ(bs->CloseEvent(ev), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.TplViolations(), 0u);
}

TEST(HostFirmware, MultipleInterfacesInstallAndUninstallTogether) {
  Firmware fw;
  auto *bs = fw.BootServices();
  int x, y;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kGuidA, &x, &kGuidB, &y, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.Lookup(h, kGuidA), &x);
  EXPECT_EQ(fw.Lookup(h, kGuidB), &y);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kGuidA, &x, nullptr), EFI_ALREADY_STARTED);
  VOID *iface = nullptr;
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &y, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &x, &kGuidB, &y, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw.HandleValid(h));
  EXPECT_EQ(bs->HandleProtocol(fw.InstallNew(kGuidB, &y), &kGuidA, &iface), EFI_UNSUPPORTED);
}

TEST(HostFirmware, GetVariableFollowsTheTwoCallSizeRule) {
  Firmware fw;
  EFI_GUID g = kGuidA;
  fw.SetVar(u"Setup", g, {1, 2, 3});
  UINTN size = 0;
  CHAR16 name[] = u"Setup";
  EXPECT_EQ(fw.RuntimeServices()->GetVariable(name, &g, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  UINT8 data[3] = {};
  EXPECT_EQ(fw.RuntimeServices()->GetVariable(name, &g, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(data[2], 3);
  CHAR16 other[] = u"Other";
  EXPECT_EQ(fw.RuntimeServices()->GetVariable(other, &g, nullptr, &size, data), EFI_NOT_FOUND);
}

// A variable keeps its attributes: a rewrite with others is refused and
// changes nothing; a deletion takes any.
TEST(HostFirmware, SetVariableKeepsAVariablesAttributes) {
  Firmware fw;
  EFI_GUID g = kGuidA;
  CHAR16 name[] = u"Kept";
  constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  fw.SetVar(u"Kept", g, {1}, kVolatile | EFI_VARIABLE_NON_VOLATILE);
  UINT8 two = 2;
  EFI_RUNTIME_SERVICES *rt = fw.RuntimeServices();
  EXPECT_EQ(rt->SetVariable(name, &g, kVolatile, 1, &two), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.Var(u"Kept", g), std::vector<UINT8>{1});
  EXPECT_EQ(rt->SetVariable(name, &g, kVolatile | EFI_VARIABLE_NON_VOLATILE, 1, &two), EFI_SUCCESS);
  EXPECT_EQ(fw.Var(u"Kept", g), std::vector<UINT8>{2});
  EXPECT_EQ(rt->SetVariable(name, &g, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw.HasVar(u"Kept", g));
  EXPECT_EQ(rt->SetVariable(name, &g, kVolatile, 1, &two), EFI_SUCCESS);
  EXPECT_EQ(fw.VarAttributes(u"Kept", g), kVolatile);
}

}  // namespace
