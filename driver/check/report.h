// The check's report for the operating system: the "DiskSmartReport"
// variable (DISK_SMART_REPORT, DiskSmartPlatform.h), kept in gDriver.Report
// and published again, whole, after every change.
#pragma once
#include "entry/driver.h"

// Records one check. Handle and Port: the disk's handle and, for SATA, its
// port (disks of one controller may share the controller's handle); a disk
// checked again (the same handle and port) has its entry updated. Its device
// path goes into the entry (none: an empty path); a disk checked again whose
// path no longer fits keeps the one it had. Model: the drive's name as its
// bus driver gives it, or the model number the scan read; its first 40
// characters, each outside printable ASCII (0x20-0x7E) as '?' (null: none).
// Status: the check's status (an error gives the verdict unknown). Detail: the Critical Warning byte (NVMe) or 1/0 for threshold
// exceeded or not (SATA); any of bits 0-4 makes the verdict failing. A new
// disk past the last entry, or a new one whose device path does not fit or
// is malformed, is left out and the header says so. Nothing the check does
// depends on it: a failed publication changes nothing but the variable.
VOID ReportCheck(EFI_HANDLE Handle, UINT8 Port, DEVICE_KIND Kind, EFI_STATUS Status, UINT8 Detail, const CHAR16 *Model);

// Records that a check found the "Setup" switch off.
VOID ReportCheckOff();
