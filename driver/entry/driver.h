// Module-wide state of the driver and the GUIDs it uses. Everything here is
// constant-initialised (no constructors run); start-up fills the saved
// references, and each other member is written only where its comment says.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/hii.h"
#include "uefi/nvme_pass_thru.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"

#include "lib/guid.h"

// A patchable value: a 32-bit global whose initial value integrators set in
// the built image file. In the image it is read-only data (its initial
// value lies in the file); the host tests write it. Read through a
// volatile access, so that the compiler keeps no copy of the initial value.
#if defined(_WIN64)
#define DISKSMART_PATCHABLE const volatile
#else
#define DISKSMART_PATCHABLE volatile
#endif

struct DRIVER_GLOBALS {
  // Saved at start-up, read everywhere afterwards.
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_HII_STRING_PROTOCOL *HiiString;  // null when the firmware has none
  EFI_HII_HANDLE HiiHandle;
  DISK_SMART_HOOKS_PROTOCOL *Hooks;
  EFI_HANDLE HooksHandle;
  EFI_EVENT ScanEvent;
  VOID *ScanRegistration;
  // Set by the first successful status code lookup, never cleared.
  EFI_STATUS_CODE_RUNTIME_PROTOCOL *StatusCode;
  // Looked up at every warning.
  VOID *BootMessage;
  // Model number of the controller last identified by the scan; its
  // serial number and firmware revision as the data holds them, zero from
  // the start of each scan read until its Identify has succeeded.
  CHAR16 ModelName[41];
  UINT8 ScanSerialNumber[20];
  UINT8 ScanFirmwareRevision[8];
  // The report of the checks (check/report.h): zero until the first one;
  // the handle of each entry's disk beside it.
  DISK_SMART_REPORT Report;
  EFI_HANDLE ReportHandles[DISK_SMART_REPORT_MAX_ENTRIES];
};

extern DRIVER_GLOBALS gDriver;

// The firmware's GUIDs the driver uses, beside the public ones (lib/guid.h).
DISKSMART_GUID(HiiStringProtocolGuid, EFI_HII_STRING_PROTOCOL_GUID)
DISKSMART_GUID(HiiDatabaseProtocolGuid, EFI_HII_DATABASE_PROTOCOL_GUID)
DISKSMART_GUID(HiiPackageListProtocolGuid, EFI_HII_PACKAGE_LIST_PROTOCOL_GUID)
DISKSMART_GUID(NvmePassThruProtocolGuid, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID)
DISKSMART_GUID(StatusCodeRuntimeProtocolGuid, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID)
DISKSMART_GUID(EfiGlobalVariableGuid, EFI_GLOBAL_VARIABLE_GUID)
DISKSMART_GUID(DevicePathProtocolGuid, EFI_DEVICE_PATH_PROTOCOL_GUID)

// The image's entry point.
extern "C" EFI_STATUS EFIAPI DiskSmartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Hook members and the scan notification (defined in their own folders).
EFI_STATUS EFIAPI InstallDeviceInterface(VOID *Device, DEVICE_KIND Kind);
EFI_STATUS EFIAPI UninstallDeviceInterface(VOID *Device, DEVICE_KIND Kind);
EFI_STATUS EFIAPI CheckDeviceHealth(VOID *Device, DEVICE_KIND Kind);
VOID EFIAPI NvmeScanNotify(EFI_EVENT Event, VOID *Context);
