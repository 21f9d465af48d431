// Event groups (CreateEventEx) and the GUIDs of the ones this system waits for.
#pragma once
#include "uefi/base.h"

typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);

// Signalled by the boot manager just before it starts a boot option.
#define EFI_EVENT_GROUP_READY_TO_BOOT \
  {0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}}
// The UEFI shell's protocol: present once the shell runs.
#define EFI_SHELL_PROTOCOL_GUID \
  {0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}}
