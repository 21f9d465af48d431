// DiskSmartFakeDisks: a test-only boot-service driver that plays an AHCI bus
// driver's part for SATA disks that exist only in its tables, so that a test
// chooses a disk's identity and S.M.A.R.T. data page (QEMU's disks carry
// neither). Its tables come from the fw_cfg file "opt/disksmart/disks", which
// the host may change between boots:
//
//   disk                          a new disk (the first line of a disk may omit it)
//   serial TEXT                   IDENTIFY words 10-19
//   firmware TEXT                 words 23-26
//   model TEXT                    words 27-46, and the record's name
//   wwn HEX                       words 108-111 (16 hexadecimal digits, NAA in the top nibble)
//   smart off                     S.M.A.R.T. supported but not enabled (the driver enables it)
//   status failing                RETURN STATUS answers "threshold exceeded"
//   attr ID RAW [VALUE [WORST [THRESHOLD]]]
//                                 an attribute of the data page (RAW decimal or 0x..., 48 bits;
//                                 VALUE and WORST 100 and THRESHOLD 0 unless given)
//
// Lines end at a line feed or ';' (QEMU's string= value holds no line feed).
// Each disk gets a handle of its own with the device path
// VenHw(kFakeBusGuid)/Sata(N,0xFFFF,0), is handed to the hooks
// (InstallDeviceInterface, then CheckDeviceHealth) at the driver's start,
// and stays. Its commands answer as a drive: IDENTIFY DEVICE, and the
// S.M.A.R.T. sub-commands ENABLE OPERATIONS, ATTRIBUTE AUTOSAVE, RETURN
// STATUS, READ DATA, READ THRESHOLDS, EXECUTE OFF-LINE IMMEDIATE; anything
// else is aborted (ERR in the status, EFI_DEVICE_ERROR). On ConOut, when
// there is one (loaded from the shell), one line per disk:
//   FAKEDISKS disk N serial S: interface STATUS, check STATUS
// (the hex statuses of InstallDeviceInterface and CheckDeviceHealth)
#pragma once
#include "uefi/base.h"

#include "DiskSmartHooks.h"

#define FAKE_DISKS_MAX 4u
#define FAKE_DISKS_MAX_ATTRIBUTES 30u  // the entries of a S.M.A.R.T. data page

struct FAKE_ATTRIBUTE {
  UINT8 Id;
  UINT8 Value;
  UINT8 Worst;
  UINT8 Threshold;
  UINT64 Raw;  // 48 bits
};

// One disk as the tables describe it.
struct FAKE_DISK_TABLE {
  CHAR8 Serial[20];
  CHAR8 Firmware[8];
  CHAR8 Model[40];
  UINT64 WorldWideName;  // 0: none
  BOOLEAN SmartOff;
  BOOLEAN Failing;
  UINT32 AttributeCount;
  FAKE_ATTRIBUTE Attributes[FAKE_DISKS_MAX_ATTRIBUTES];
};

// The disks of Text (Length bytes), at most FAKE_DISKS_MAX; returns how many.
// A line it does not know is ignored.
UINT32 FakeDisksParse(const UINT8 *Text, UINTN Length, FAKE_DISK_TABLE *Disks);

// The IDENTIFY DEVICE data of a disk (512 bytes), its integrity word set.
VOID FakeDisksIdentify(const FAKE_DISK_TABLE *Disk, UINT8 *Identify);

// The S.M.A.R.T. data page (READ DATA) or thresholds page (READ THRESHOLDS)
// of a disk (512 bytes, checksum in byte 511).
VOID FakeDisksDataPage(const FAKE_DISK_TABLE *Disk, UINT8 *Page);
VOID FakeDisksThresholdsPage(const FAKE_DISK_TABLE *Disk, UINT8 *Page);
