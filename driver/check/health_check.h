// The boot-time health check of one drive, and its health verdict.
#pragma once
#include "entry/driver.h"
#include "lib/nvme_command.h"

// Critical Warning bits of the SMART / Health log that count as failing
// (bits 5 to 7 do not).
#define NVME_CRITICAL_WARNING_MASK                                                                    \
  (NVME_CRITICAL_WARNING_SPARE | NVME_CRITICAL_WARNING_TEMPERATURE | NVME_CRITICAL_WARNING_RELIABILITY | \
   NVME_CRITICAL_WARNING_READ_ONLY | NVME_CRITICAL_WARNING_VOLATILE_BACKUP)
static_assert(NVME_CRITICAL_WARNING_MASK == 0x1F);

// The verdict of one drive. Device is the SATA record (KIND_IDE, KIND_AHCI)
// or the pass-thru instance (KIND_NVME, KIND_NVME_SCAN). *Exceeded is
// written only when the result is not an error.
//   SATA: S.M.A.R.T. RETURN STATUS; exceeded when the port's D2H register
//     FIS (type 0x34) holds anything but 0x4F/0xC2 in LBA mid/high. The
//     command's status is returned.
//   NVMe: the SMART / Health log; exceeded when any of bits 0-4 of its
//     Critical Warning byte is set. A failed read gives EFI_DEVICE_ERROR.
//     *CriticalWarning, when given, becomes that byte with *Exceeded; the
//     log's signs go into *Signs, when given (NvmeSigns).
EFI_STATUS ReadHealthVerdict(VOID *Device, DEVICE_KIND Kind, BOOLEAN *Exceeded, UINT8 *CriticalWarning = nullptr,
                             DISK_SMART_REPORT_ENTRY *Signs = nullptr);
