// --report: what DiskSmartDxe's boot-time check found, from its
// "DiskSmartReport" variable (DISK_SMART_REPORT, DiskSmartPlatform.h), as a
// table or as JSON with the keys of the disk list and of os/disksmart-report.
#pragma once
#include "uefi/system_table.h"

#include "diag/report.h"

namespace diag {

// The text of a device path of `Size` bytes into Text (terminated; empty
// when there is none).
typedef void (*PATH_TEXT)(void *Context, const UINT8 *Path, UINTN Size, char *Text, UINTN TextSize);

// Renders the variable's data (null: there is none, exit bit 0x02) and
// attributes. A report that cannot be read, or whose attributes are not
// boot-service and runtime access alone (a non-volatile one is not the
// driver's, which rebuilds it at every boot), is one error message and exit
// bit 0x04; a disk whose check failed sets 0x04, a failing one 0x08.
void ShowBootReport(REPORT &r, UINT32 Attributes, const UINT8 *Data, UINTN Size, PATH_TEXT PathText, void *Context);

// Reads the variable (its size first, then into pool freed before it returns)
// and renders it, device paths through EFI_DEVICE_PATH_TO_TEXT_PROTOCOL.
void BootReport(REPORT &r, EFI_SYSTEM_TABLE *St);

}  // namespace diag
