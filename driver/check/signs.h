// What the report says about a drive beside its verdict: its identity
// (serial number, firmware revision, world-wide name) and the early signs
// of wear (DISK_SMART_REPORT_ENTRY from SerialNumber on). None of it
// changes a verdict: a read that fails leaves its fields absent.
#pragma once
#include "entry/driver.h"
#include "lib/nvme_command.h"

// Count bytes of drive text into a report field of Size bytes: leading and
// trailing blanks (and zeros) removed, any byte outside 0x20-0x7E as '?',
// zero after it.
VOID ReportText(CHAR8 *Field, UINTN Size, const UINT8 *Text, UINTN Count);

// SATA: serial number, firmware revision and world-wide name (words
// 108-111, when word 87, or else word 84, says it is there: bit 8 of a word
// whose bits 15-14 are 01b) from the IDENTIFY data.
VOID AtaIdentity(const UINT8 *Identify, DISK_SMART_REPORT_ENTRY *Found);

// SATA: S.M.A.R.T. READ DATA (one 512-byte command into pool). With a
// valid page (its checksum byte makes the sum 0): raw values of attributes
// 5, 187, 188, 197, 198, 9 (low 32 bits) and 194 else 190 (raw byte 0, signed), each
// present only when the page lists it, and HAS_SIGNS_READ. A failed
// allocation, command or checksum leaves *Found as it was.
VOID ReadAtaSigns(VOID *Device, DISK_SMART_REPORT_ENTRY *Found);

// NVMe: serial number and firmware revision of the Identify Controller data.
VOID NvmeIdentity(const UINT8 *SerialNumber, const UINT8 *FirmwareRevision, DISK_SMART_REPORT_ENTRY *Found);

// NVMe: one Identify Controller command (its block from pool) for them; a
// failure leaves *Found as it was.
VOID ReadNvmeIdentity(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, DISK_SMART_REPORT_ENTRY *Found);

// NVMe: the signs of a SMART / Health log read (no command): spare, its
// threshold, percentage used, composite temperature (when reported), power-on
// hours, media errors, error-log entries and unsafe shutdowns (128-bit
// counters saturating at 2^64 - 1), and HAS_SIGNS_READ.
VOID NvmeSigns(const NVME_SMART_HEALTH_LOG &Log, DISK_SMART_REPORT_ENTRY *Found);
