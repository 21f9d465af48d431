// DiskSmartHealthCount: a test-only boot-service driver that counts the
// calls the boot manager makes to DiskSmartDxe's driver health protocol.
//
// Loaded the first time (`load DiskSmartHealthCount.efi`), it puts a
// counting interface in place of the driver's (ReinstallProtocolInterface on
// the one handle with EFI_DRIVER_HEALTH_PROTOCOL) that passes every call on
// and stays resident. Loaded again (the shell's next start, after a boot
// attempt), it finds its own interface there and prints what it counted,
// then shuts the machine down:
//   HEALTHCOUNT rounds R, calls N (whole W, controllers C, pairs P;
//   unsupported U, failed F), last round L calls, cycles T
// A round begins with each call for the driver as a whole (ControllerHandle
// null), as the boot manager's every collection of the drivers' health does;
// cycles (x64: the time-stamp counter) are those spent in the driver's calls.
#include "uefi/base.h"
#include "uefi/driver_health.h"
#include "uefi/system_table.h"

#include "lib/console.h"

namespace {

constexpr UINT64 kSignature = 0x544E554F43485344ull;  // "DSHCOUNT"

struct COUNTING_HEALTH {
  EFI_DRIVER_HEALTH_PROTOCOL Protocol;  // first: the interface installed
  UINT64 Signature;
  EFI_DRIVER_HEALTH_PROTOCOL *Original;
  UINT64 Rounds, Calls, Whole, Controllers, Pairs, Unsupported, Failed, LastRound, Cycles;
};

UINT64 Cycles() {
#if defined(__x86_64__)
  return __builtin_readcyclecounter();
#else
  return 0;
#endif
}

EFI_STATUS EFIAPI CountedGetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                         EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                         EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList,
                                         EFI_HII_HANDLE *FormHiiHandle) {
  auto *c = reinterpret_cast<COUNTING_HEALTH *>(This);
  if (ControllerHandle == nullptr) {
    ++c->Whole;
    ++c->Rounds;
    c->LastRound = 0;
  } else if (ChildHandle == nullptr) {
    ++c->Controllers;
  } else {
    ++c->Pairs;
  }
  ++c->Calls;
  ++c->LastRound;
  UINT64 start = Cycles();
  EFI_STATUS status =
      c->Original->GetHealthStatus(c->Original, ControllerHandle, ChildHandle, HealthStatus, MessageList, FormHiiHandle);
  c->Cycles += Cycles() - start;
  if (status == EFI_UNSUPPORTED) ++c->Unsupported;
  if (status == EFI_SUCCESS && *HealthStatus == EfiDriverHealthStatusFailed) ++c->Failed;
  return status;
}

EFI_STATUS EFIAPI CountedRepair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify) {
  auto *c = reinterpret_cast<COUNTING_HEALTH *>(This);
  return c->Original->Repair(c->Original, ControllerHandle, ChildHandle, RepairNotify);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HealthCountEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  EFI_GUID guid = EFI_DRIVER_HEALTH_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles)) || count != 1) {
    Line(SystemTable).Add("HEALTHCOUNT error: not one driver health handle").Print();
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE handle = handles[0];
  bs->FreePool(handles);
  VOID *iface = nullptr;
  bs->HandleProtocol(handle, &guid, &iface);
  auto *installed = static_cast<COUNTING_HEALTH *>(iface);
  // (The first instance's functions are at other addresses than this one's:
  // its interface is known by the signature after the protocol's members,
  // read from the driver's own interface too, which ends in its code.)
  if (installed->Signature == kSignature) {
    Line(SystemTable)
        .Add("HEALTHCOUNT rounds ").Dec(installed->Rounds).Add(", calls ").Dec(installed->Calls)
        .Add(" (whole ").Dec(installed->Whole).Add(", controllers ").Dec(installed->Controllers)
        .Add(", pairs ").Dec(installed->Pairs).Add("; unsupported ").Dec(installed->Unsupported)
        .Add(", failed ").Dec(installed->Failed).Add("), last round ").Dec(installed->LastRound)
        .Add(" calls, cycles ").Dec(installed->Cycles)
        .Print();
    SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  }
  VOID *block = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, sizeof(COUNTING_HEALTH), &block))) return EFI_OUT_OF_RESOURCES;
  auto *c = static_cast<COUNTING_HEALTH *>(block);
  *c = COUNTING_HEALTH{{CountedGetHealthStatus, CountedRepair}, kSignature,
                       static_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(iface), 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EFI_STATUS status = bs->ReinstallProtocolInterface(handle, &guid, iface, &c->Protocol);
  Line(SystemTable).Add("HEALTHCOUNT counting: ").Hex(status).Print();
  return status;
}
