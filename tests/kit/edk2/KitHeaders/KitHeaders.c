/** @file
  A platform component built from the DiskSmart kit: the kit's headers after
  EDK II's <Uefi.h>, the GUIDs from the kit's package (AutoGen). Every layout
  the headers fix is checked here as the platform's compiler sees it; the
  GUIDs are compared when the component runs, and it prints one line per
  GUID and a summary ("KITHEADERS: ...").
**/

#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiLib.h>

#include <Protocol/DiskSmartHooks.h>
#include <Protocol/DiskSmartProtocol.h>
#include <Protocol/DiskSmartPlatform.h>

//
// The headers take the platform's types once <Uefi.h> has defined EFIAPI.
//
STATIC_ASSERT (sizeof (DEVICE_KIND) == 4, "DEVICE_KIND");
STATIC_ASSERT (sizeof (VOID *) == 8 && sizeof (EFI_HANDLE) == 8, "x64 pointers");
STATIC_ASSERT (sizeof (CHAR16) == 2, "CHAR16");

#define AT(Type, Member, Offset) \
  STATIC_ASSERT (OFFSET_OF (Type, Member) == (Offset), #Type "." #Member)

//
// The layouts every checker of the public headers holds them to (the table
// is the project's tests/c/public_layouts.h, put beside this file).
//
#define LAYOUT_SIZE(Type, Bytes)         STATIC_ASSERT (sizeof (Type) == (Bytes), #Type " size");
#define LAYOUT_AT(Type, Member, Offset)  AT (Type, Member, Offset);
#include "public_layouts.h"

STATIC_ASSERT (DISK_SMART_PROTOCOL_REVISION == 1, "revision");
STATIC_ASSERT (DISK_SMART_PROTOCOL_SIGNATURE == SIGNATURE_32 ('S', 'M', 'R', 'T'), "signature");

//
// A bus driver's name table is EDK II's Unicode string table.
//
STATIC_ASSERT (sizeof (DISK_SMART_STRING_TABLE_ENTRY) == sizeof (EFI_UNICODE_STRING_TABLE), "string table entry");
AT (DISK_SMART_STRING_TABLE_ENTRY, Language, OFFSET_OF (EFI_UNICODE_STRING_TABLE, Language));
AT (DISK_SMART_STRING_TABLE_ENTRY, UnicodeString, OFFSET_OF (EFI_UNICODE_STRING_TABLE, UnicodeString));

STATIC_ASSERT (
  KIND_IDE == 0 && KIND_AHCI == 1 && KIND_NVME == 2 && KIND_NVME_SCAN == 4,
  "device kinds"
  );

STATIC_ASSERT (DISK_SMART_SETUP_SWITCH_OFFSET < DISK_SMART_SETUP_VARIABLE_SIZE, "Setup switch inside the variable");
STATIC_ASSERT (DISK_SMART_SETUP_VARIABLE_SIZE == 4929 && DISK_SMART_SETUP_SWITCH_OFFSET == 4501, "Setup variable");
//
// The variable name is CHAR16 text to the platform's compiler: 19 characters and a NUL.
//
STATIC_ASSERT (sizeof (DISK_SMART_BRIDGE_NVME_VARIABLE_NAME) == 20 * sizeof (CHAR16), "bridge variable name");
STATIC_ASSERT (DISK_SMART_F1_TIMEOUT_DEFAULT == 0, "F1 time-out default");
STATIC_ASSERT (DISK_SMART_DRIVER_HEALTH_DEFAULT == 1, "driver health default");

//
// The boot-time report the driver publishes, as the operating system reads it.
//
STATIC_ASSERT (DISK_SMART_REPORT_SIGNATURE == SIGNATURE_32 ('D', 'S', 'R', 'P'), "report signature");
STATIC_ASSERT (sizeof (DISK_SMART_REPORT_VARIABLE_NAME) == 16 * sizeof (CHAR16), "report variable name");

typedef struct {
  CONST CHAR16      *Name;
  CONST EFI_GUID    *Declared;    // the package's, through AutoGen
  EFI_GUID          Header;       // the header's macro
} KIT_GUID;

STATIC CONST KIT_GUID  mKitGuids[] = {
  { L"gDiskSmartHooksProtocolGuid",           &gDiskSmartHooksProtocolGuid,           DISK_SMART_HOOKS_PROTOCOL_GUID             },
  { L"gDiskSmartProtocolGuid",                &gDiskSmartProtocolGuid,                DISK_SMART_PROTOCOL_GUID                   },
  { L"gDiskSmartReadyNotifyProtocolGuid",     &gDiskSmartReadyNotifyProtocolGuid,     DISK_SMART_READY_NOTIFY_PROTOCOL_GUID      },
  { L"gDiskSmartBootMessageProtocolGuid",     &gDiskSmartBootMessageProtocolGuid,     DISK_SMART_BOOT_MESSAGE_PROTOCOL_GUID      },
  { L"gDiskSmartNvmeScanExcludeProtocolGuid", &gDiskSmartNvmeScanExcludeProtocolGuid, DISK_SMART_NVME_SCAN_EXCLUDE_PROTOCOL_GUID },
  { L"gDiskSmartSetupVariableGuid",           &gDiskSmartSetupVariableGuid,           DISK_SMART_SETUP_VARIABLE_GUID             },
  { L"gDiskSmartBridgeVariableGuid",          &gDiskSmartBridgeVariableGuid,          DISK_SMART_BRIDGE_VARIABLE_GUID            },
  { L"gDiskSmartReportVariableGuid",          &gDiskSmartReportVariableGuid,          DISK_SMART_REPORT_VARIABLE_GUID            },
};

STATIC
VOID
Say (
  IN EFI_SYSTEM_TABLE  *SystemTable,
  IN CONST CHAR16      *Text
  )
{
  SystemTable->ConOut->OutputString (SystemTable->ConOut, (CHAR16 *)Text);
}

EFI_STATUS
EFIAPI
KitHeadersMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINTN  Index;
  UINTN  Differ;

  Differ = 0;
  for (Index = 0; Index < ARRAY_SIZE (mKitGuids); Index++) {
    Say (SystemTable, L"KITHEADERS: ");
    Say (SystemTable, mKitGuids[Index].Name);
    if (CompareGuid (mKitGuids[Index].Declared, &mKitGuids[Index].Header)) {
      Say (SystemTable, L" as the header defines it\r\n");
    } else {
      Say (SystemTable, L" DIFFERS from the header\r\n");
      Differ++;
    }
  }

  Say (SystemTable, Differ == 0 ? L"KITHEADERS: every GUID as the headers define it\r\n" : L"KITHEADERS: FAIL\r\n");
  return Differ == 0 ? EFI_SUCCESS : EFI_INCOMPATIBLE_VERSION;
}
