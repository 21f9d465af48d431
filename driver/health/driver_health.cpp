// EFI_DRIVER_HEALTH_PROTOCOL: the boot-time check's verdicts by disk handle,
// and the installation of both protocols on the image handle.
#include "health/health.h"

HEALTH_GLOBALS gHealth;
extern "C" DISKSMART_PATCHABLE UINT32 gDiskSmartDriverHealth = 1;

namespace {

// The warning's text, the message of every failing disk.
constexpr EFI_STRING_ID kStringWarning = 2;

}  // namespace

const EFI_DRIVER_HEALTH_PROTOCOL kDriverHealth = {GetHealthStatus, RepairHealth};

VOID InstallHealthProtocols() {
  EFI_HII_STRING_PROTOCOL *hii = gDriver.HiiString;
  if (gDiskSmartDriverHealth == 0 || hii == nullptr) return;
  UINTN size = kLanguageListBytes - 1;
  if (EFI_ERROR(hii->GetLanguages(hii, gDriver.HiiHandle, gHealth.Languages, &size))) return;
  EFI_HANDLE handle = gDriver.ImageHandle;
  gDriver.BootServices->InstallMultipleProtocolInterfaces(
      &handle, &gDriverHealthProtocolGuid, const_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(&kDriverHealth),
      &gComponentName2ProtocolGuid, const_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&kComponentName), nullptr);
}

HEALTH_DISKS FindDisks(EFI_HANDLE Handle, EFI_DRIVER_HEALTH_HII_MESSAGE *Messages, UINTN Room) {
  HEALTH_DISKS found = {0, 0, 0};
  UINTN count = gDriver.Report.Header.EntryCount;
  for (UINTN i = 0; i < count; ++i) {
    if (Handle != nullptr && gDriver.ReportHandles[i] != Handle) continue;
    const DISK_SMART_REPORT_ENTRY &entry = gDriver.Report.Entries[i];
    bool failing = entry.Verdict == DISK_SMART_REPORT_FAILING;
    if (found.Disks++ == 0 || (failing && found.Failing == 0)) found.Named = i;
    if (!failing) continue;
    // The code: the Critical Warning byte (NVMe) or 1 (SATA, threshold exceeded).
    // No more than Room of them: a failing disk may have been added since
    // the list was sized (a notification run by AllocatePool).
    if (found.Failing == Room) break;
    if (Messages != nullptr) Messages[found.Failing] = {gDriver.HiiHandle, kStringWarning, entry.Detail};
    ++found.Failing;
  }
  if (Messages != nullptr) Messages[found.Failing] = {nullptr, 0, 0};
  return found;
}

// ControllerHandle null: EFI_UNSUPPORTED when no disk was checked this boot
// (the driver manages no device), else Failed when any disk checked this
// boot is failing (ChildHandle is not looked at), no messages. A disk's
// handle: Failed when
// any of its disks is failing, with one message for each such disk (a new
// pool block, the caller's), Healthy when none is (passed or not read). No
// repair, no configuration form.
EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                  EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                  EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList, EFI_HII_HANDLE *FormHiiHandle) {
  if (HealthStatus == nullptr) return EFI_INVALID_PARAMETER;
  HEALTH_DISKS found = FindDisks(ControllerHandle, nullptr);
  if (found.Disks == 0 || (ControllerHandle != nullptr && ChildHandle != nullptr)) return EFI_UNSUPPORTED;
  VOID *messages = nullptr;
  if (ControllerHandle != nullptr && found.Failing != 0 && MessageList != nullptr) {
    if (EFI_ERROR(gDriver.BootServices->AllocatePool(
            EfiBootServicesData, (found.Failing + 1) * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE), &messages)))
      return EFI_OUT_OF_RESOURCES;
    FindDisks(ControllerHandle, static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(messages), found.Failing);
  }
  *HealthStatus = found.Failing != 0 ? EfiDriverHealthStatusFailed : EfiDriverHealthStatusHealthy;
  if (MessageList != nullptr) *MessageList = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(messages);
  if (FormHiiHandle != nullptr) *FormHiiHandle = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RepairHealth(EFI_DRIVER_HEALTH_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, EFI_DRIVER_HEALTH_REPAIR_NOTIFY) {
  return EFI_UNSUPPORTED;
}
