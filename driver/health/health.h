// Driver health and component name 2 on the driver's image handle: the
// verdicts of the boot-time check (gDriver.Report) as the boot manager and
// its setup page show them, and the names they show them under.
//
// Both read only the report table: a handle that is no checked disk costs
// a scan of that table and nothing else (no pool, no service call).
#pragma once
#include "entry/driver.h"
#include "uefi/driver_health.h"

DISKSMART_GUID(DriverHealthProtocolGuid, EFI_DRIVER_HEALTH_PROTOCOL_GUID)
DISKSMART_GUID(ComponentName2ProtocolGuid, EFI_COMPONENT_NAME2_PROTOCOL_GUID)

// 1 (any value but 0, the default) installs both protocols at start-up; 0
// leaves them out, for a platform that shows the driver's failures its own
// way. A patchable value (DISK_SMART_DRIVER_HEALTH_SYMBOL, the kit's
// PcdDiskSmartDriverHealth; scripts/f1-timeout.py --symbol sets it).
extern "C" DISKSMART_PATCHABLE UINT32 gDiskSmartDriverHealth;

// Room for a controller name: a model of 40 characters, " (SATA port 255)",
// " +31" for the handle's other disks, and the NUL; for the driver's name
// (a longer one in the package is not given); for the package's language
// list (a longer one leaves both protocols out).
constexpr UINTN kControllerNameChars = 64;
constexpr UINTN kDriverNameChars = 48;
constexpr UINTN kLanguageListBytes = 48;

struct HEALTH_GLOBALS {
  // The package's languages, SupportedLanguages of component name 2.
  CHAR8 Languages[kLanguageListBytes];
  // The names handed out, which stay the driver's: the driver's name, and
  // each disk's controller name in the slot of its report entry.
  CHAR16 DriverName[kDriverNameChars];
  CHAR16 ControllerNames[DISK_SMART_REPORT_MAX_ENTRIES][kControllerNameChars];
};
extern HEALTH_GLOBALS gHealth;

// The two interfaces (read-only: the firmware only reads them).
extern const EFI_DRIVER_HEALTH_PROTOCOL kDriverHealth;
extern const EFI_COMPONENT_NAME2_PROTOCOL kComponentName;

// Installs both protocols on the image handle, the last step of a start-up
// (nothing after it can fail), unless gDiskSmartDriverHealth is 0, the
// firmware has no string protocol or the package's language list does not
// fit. A refusal leaves the driver without them.
VOID InstallHealthProtocols();

// The report's disks on Handle (null: every disk): how many, how many of
// them failing, and the entry of the first failing one (else the first).
// Messages, when not null, receives a message for each failing disk, at
// most Room of them (the count stops there), and the null entry after them.
struct HEALTH_DISKS {
  UINTN Disks;
  UINTN Failing;
  UINTN Named;
};
HEALTH_DISKS FindDisks(EFI_HANDLE Handle, EFI_DRIVER_HEALTH_HII_MESSAGE *Messages,
                       UINTN Room = DISK_SMART_REPORT_MAX_ENTRIES);

// The protocols' members (driver_health.cpp, component_name.cpp).
EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                  EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                  EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList, EFI_HII_HANDLE *FormHiiHandle);
EFI_STATUS EFIAPI RepairHealth(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                               EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify);
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName);
