// The platform's boot-screen text service. Its operations take no
// interface pointer; the driver uses slots 1 and 5 of the table.
#pragma once
#include <stddef.h>

#include "entry/driver.h"

typedef EFI_STATUS(EFIAPI *BOOT_MESSAGE_SHOW_MESSAGE)(CHAR16 *Text);
typedef EFI_STATUS(EFIAPI *BOOT_MESSAGE_PREPARE_MESSAGES)();

struct BOOT_MESSAGE_PROTOCOL {
  VOID *Slot0;
  BOOT_MESSAGE_SHOW_MESSAGE ShowMessage;  // puts one line of text on the boot screen
  VOID *Slot2;
  VOID *Slot3;
  VOID *Slot4;
  BOOT_MESSAGE_PREPARE_MESSAGES PrepareMessages;  // called once before the first line
};
static_assert(offsetof(BOOT_MESSAGE_PROTOCOL, ShowMessage) == 8);
static_assert(offsetof(BOOT_MESSAGE_PROTOCOL, PrepareMessages) == 40);
static_assert(sizeof(BOOT_MESSAGE_PROTOCOL) == 48);
