// The UEFI driver model's binding protocol (through which DisconnectController
// and the removal of a protocol that an agent opened BY_DRIVER ask that agent
// to stop), and the disk information protocol a disk's bus driver puts on
// the disk's handle.
#pragma once
#include <stddef.h>

#include "uefi/base.h"
#include "uefi/system_table.h"

#define EFI_DRIVER_BINDING_PROTOCOL_GUID \
  {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}}
#define EFI_DISK_INFO_PROTOCOL_GUID \
  {0xD432A67F, 0x14DC, 0x484B, {0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27}}

struct EFI_DRIVER_BINDING_PROTOCOL;
// Supported and Start.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_CONNECT)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_CONNECT Supported;
  EFI_DRIVER_BINDING_CONNECT Start;
  EFI_DRIVER_BINDING_STOP Stop;
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Stop) == 0x10);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 0x18);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 0x20);
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 0x30);
