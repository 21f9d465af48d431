// QEMU's firmware configuration device (fw_cfg), read by a test-only
// driver: the file directory and one file's bytes, by name. On x86-64 the
// device is at I/O ports 0x510 (selector, 16 bits) and 0x511 (data); on
// QEMU's AArch64 "virt" machine at MMIO 0x09020000 (data at +0, selector at
// +8, big-endian). The host puts a file there with
//   -fw_cfg name=opt/NAME,file=PATH    or    -fw_cfg name=opt/NAME,string=TEXT
#pragma once
#include "uefi/base.h"

// The bytes of the fw_cfg file Name, at most Capacity of them, into Buffer;
// *Size gets the file's size (which may exceed Capacity). FALSE when there is
// no fw_cfg device or no file of that name.
BOOLEAN FwCfgReadFile(const char *Name, UINT8 *Buffer, UINT32 Capacity, UINT32 *Size);
