// Module-wide state of the driver and the GUIDs it uses. Everything here is
// constant-initialised (no constructors run); start-up fills the saved
// references, and each other member is written only where its comment says.
#pragma once
#include "uefi/base.h"
#include "uefi/hii.h"
#include "uefi/nvme_pass_thru.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"

#include "DiskSmartHooks.h"
#include "DiskSmartProtocol.h"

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
  // Model number of the controller last identified by the scan.
  CHAR16 ModelName[41];
};

extern DRIVER_GLOBALS gDriver;

// The GUIDs, constants in read-only memory (the image has no initialised
// writable data, so its data section takes no room in the file). The
// firmware's services take a GUID as EFI_GUID * and only read it: each name
// is a reference to its constant with that type.
#define DISKSMART_GUID(Name, ...)                  \
  inline constexpr EFI_GUID k##Name = __VA_ARGS__; \
  inline EFI_GUID &g##Name = const_cast<EFI_GUID &>(k##Name);

DISKSMART_GUID(DiskSmartHooksProtocolGuid, DISK_SMART_HOOKS_PROTOCOL_GUID)
DISKSMART_GUID(DiskSmartProtocolGuid, DISK_SMART_PROTOCOL_GUID)
DISKSMART_GUID(ReadyNotifyProtocolGuid, {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}})
DISKSMART_GUID(HiiStringProtocolGuid, EFI_HII_STRING_PROTOCOL_GUID)
DISKSMART_GUID(HiiDatabaseProtocolGuid, EFI_HII_DATABASE_PROTOCOL_GUID)
DISKSMART_GUID(HiiPackageListProtocolGuid, EFI_HII_PACKAGE_LIST_PROTOCOL_GUID)
DISKSMART_GUID(NvmePassThruProtocolGuid, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID)
DISKSMART_GUID(StatusCodeRuntimeProtocolGuid, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID)
DISKSMART_GUID(NvmeScanExcludeProtocolGuid, {0xAFA4CF3F, 0xAF71, 0x4C30, {0xA4, 0xFB, 0x29, 0x10, 0xE7, 0x71, 0xF9, 0xB0}})
DISKSMART_GUID(BootMessageProtocolGuid, {0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}})
DISKSMART_GUID(SetupVariableGuid, {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}})
DISKSMART_GUID(EfiGlobalVariableGuid, EFI_GLOBAL_VARIABLE_GUID)
#undef DISKSMART_GUID

// The image's entry point.
extern "C" EFI_STATUS EFIAPI DiskSmartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Hook members and the scan notification (defined in their own folders).
EFI_STATUS EFIAPI InstallDeviceInterface(VOID *Device, DEVICE_KIND Kind);
EFI_STATUS EFIAPI UninstallDeviceInterface(VOID *Device, DEVICE_KIND Kind);
EFI_STATUS EFIAPI CheckDeviceHealth(VOID *Device, DEVICE_KIND Kind);
VOID EFIAPI NvmeScanNotify(EFI_EVENT Event, VOID *Context);
