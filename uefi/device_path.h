// Device paths (UEFI 2.x, device path chapter) and the Block I/O protocol
// GUID. Only the node types the project builds or compares are declared.
#pragma once
#include <stddef.h>

#include "base.h"
#include "system_table.h"

#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
#define EFI_BLOCK_IO_PROTOCOL_GUID \
  {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

// Node types and sub-types.
#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_SATA_DP 0x12
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF

// A SATA device: HBA port, port multiplier port (0xFFFF: none), LUN.
#pragma pack(push, 1)
struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
#pragma pack(pop)
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(offsetof(SATA_DEVICE_PATH, HBAPortNumber) == 4);
static_assert(offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber) == 6);
static_assert(offsetof(SATA_DEVICE_PATH, Lun) == 8);
