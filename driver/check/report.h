// The check's report for the operating system: the "DiskSmartReport"
// variable (DISK_SMART_REPORT, DiskSmartPlatform.h), kept in gDriver.Report
// and published again, whole, after every change.
#pragma once
#include "entry/driver.h"

// Records one check. Handle and Port: the disk's handle and, for SATA, its
// port. Found: the identity and signs the check read (SerialNumber on; its
// Present says which), zero elsewhere. The disk's entry is the one of the
// same handle, port and serial number (an empty serial number, on either
// side, matches any); a new one otherwise. The entry's port-multiplier port
// is that of the SATA node (ATA pass-thru's) that ends the handle's device
// path, else 0xFFFF: the same for every disk of a handle, so no part of the
// match.
// Its device path goes into the entry (a new entry whose handle has none:
// an empty path); a disk checked again whose path cannot be had or no
// longer fits keeps the one it had. Model: the drive's name as its bus
// driver gives it, or the model number the scan read; its first 40
// characters, each outside printable ASCII (0x20-0x7E) as '?' (null: none).
// Status: the check's status (an error gives the verdict unknown). Detail:
// the Critical Warning byte (NVMe) or 1/0 for threshold exceeded or not
// (SATA); any of bits 0-4 makes the verdict failing. A failing entry stays
// failing, with its detail, whatever a later check of the disk finds
// (DiskSmartPlatform.h says why). Found goes into a new entry, and into a
// known one when Status is not an error (a check whose verdict could not be
// read keeps the identity and signs the entry had).
// A new disk past the last entry, or a new one whose device path does not
// fit or is malformed, is left out and the header says so. Nothing the
// check does depends on it: a failed publication changes nothing but the
// variable.
VOID ReportCheck(EFI_HANDLE Handle, UINT8 Port, DEVICE_KIND Kind, EFI_STATUS Status, UINT8 Detail, const CHAR16 *Model,
                 const DISK_SMART_REPORT_ENTRY &Found);

// Forgets the handle of the entries of a disk whose record goes away (the
// same handle and port): they stay in the report, and a later disk on the
// same handle value gets its own.
VOID ReportForget(EFI_HANDLE Handle, UINT8 Port);

// Records that a check found the "Setup" switch off.
VOID ReportCheckOff();
