// Start-up: saves the service tables, registers the string package,
// installs driver health and component name 2 on the image handle and the
// hooks protocol, and arms the NVMe scan.
#include "entry/driver.h"
#include "health/health.h"
#include "lib/pool_block.h"

DRIVER_GLOBALS gDriver;

extern "C" EFI_STATUS EFIAPI DiskSmartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gDriver.ImageHandle = ImageHandle;
  gDriver.SystemTable = SystemTable;
  gDriver.BootServices = SystemTable->BootServices;
  gDriver.RuntimeServices = SystemTable->RuntimeServices;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;

  // Without a string protocol the driver still works; lookups yield nothing.
  VOID *hii_string = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&gHiiStringProtocolGuid, nullptr, &hii_string))) hii_string = nullptr;
  gDriver.HiiString = static_cast<EFI_HII_STRING_PROTOCOL *>(hii_string);

  VOID *package_list = nullptr;
  EFI_STATUS status = bs->OpenProtocol(ImageHandle, &gHiiPackageListProtocolGuid, &package_list, ImageHandle,
                                       nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;

  VOID *database = nullptr;
  status = bs->LocateProtocol(&gHiiDatabaseProtocolGuid, nullptr, &database);
  if (EFI_ERROR(status)) return status;
  auto *db = static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
  status = db->NewPackageList(db, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(package_list), nullptr,
                              &gDriver.HiiHandle);
  if (EFI_ERROR(status)) return status;

  // The hooks record: kept for the whole boot once start-up has succeeded.
  PoolBlock hooks(bs);
  status = hooks.Allocate(sizeof(DISK_SMART_HOOKS_PROTOCOL));
  if (EFI_ERROR(status)) return status;
  gDriver.Hooks = hooks.As<DISK_SMART_HOOKS_PROTOCOL>();
  gDriver.Hooks->InstallDeviceInterface = InstallDeviceInterface;
  gDriver.Hooks->UninstallDeviceInterface = UninstallDeviceInterface;
  gDriver.Hooks->CheckDeviceHealth = CheckDeviceHealth;
  gDriver.Hooks->Enabled = TRUE;

  // A failed installation leaves a driver that still scans NVMe controllers.
  gDriver.HooksHandle = nullptr;
  EFI_STATUS installed = bs->InstallProtocolInterface(&gDriver.HooksHandle, &gDiskSmartHooksProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, gDriver.Hooks);

  status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NvmeScanNotify, nullptr, &gDriver.ScanEvent);
  if (!EFI_ERROR(status)) {
    status = bs->RegisterProtocolNotify(&gReadyNotifyProtocolGuid, gDriver.ScanEvent, &gDriver.ScanRegistration);
    if (!EFI_ERROR(status)) {
      hooks.Keep();
      // Last, as nothing can fail after it: without them (switched off or
      // refused) the driver still checks.
      InstallHealthProtocols();
      return status;
    }
    bs->CloseEvent(gDriver.ScanEvent);
    gDriver.ScanEvent = nullptr;
  }
  // The firmware unloads the image on an error: nothing that points into it
  // may stay behind. A hooks record the firmware refuses to take away stays
  // in pool: an installed interface must never be freed memory.
  if (!EFI_ERROR(installed) &&
      EFI_ERROR(bs->UninstallProtocolInterface(gDriver.HooksHandle, &gDiskSmartHooksProtocolGuid, gDriver.Hooks)))
    hooks.Keep();
  gDriver.Hooks = nullptr;
  gDriver.HooksHandle = nullptr;
  return status;
}
