// The UEFI Shell's protocols as a shell application uses them (UEFI Shell
// specification 2.x): EFI_SHELL_PARAMETERS_PROTOCOL on the application's
// image handle, and EFI_SHELL_PROTOCOL for mapping names. Only the members
// the project calls are typed; the others are kept as untyped slots. Also
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL (UEFI 2.x, device path chapter).
#pragma once
#include <stddef.h>

#include "base.h"
#include "system_table.h"

#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID \
  {0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}}
#define EFI_SHELL_PROTOCOL_GUID \
  {0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}}
#define EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID \
  {0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}}

// Argv[0] is the application's own path; quotes are already removed.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);

// The device path of a mapping ("blk0", "fs0"), owned by the shell; null
// when there is no such mapping.
typedef const EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_SHELL_GET_DEVICE_PATH_FROM_MAP)(const CHAR16 *Mapping);

struct EFI_SHELL_PROTOCOL {
  VOID *Execute;
  VOID *GetEnv;
  VOID *SetEnv;
  VOID *GetAlias;
  VOID *SetAlias;
  VOID *GetHelpText;
  EFI_SHELL_GET_DEVICE_PATH_FROM_MAP GetDevicePathFromMap;
  // Later members are not used.
};
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetDevicePathFromMap) == 48);

// A new pool string the caller frees; null on failure.
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  VOID *ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);
