// The check's report for the operating system (DISK_SMART_REPORT).
#include "check/report.h"

#include "check/health_check.h"
#include "uefi/device_path.h"

namespace {

constexpr UINTN kPathTooLong = DISK_SMART_REPORT_PATH_BYTES + 1;

// The size of a device path, end node included; kPathTooLong when it does
// not fit or holds a node shorter than a node header. No byte past the
// field's size is read: a node header is read only where it fits.
UINTN PathSize(const UINT8 *path) {
  UINTN size = 0;
  while (size + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= DISK_SMART_REPORT_PATH_BYTES) {
    UINTN node = path[size + 2] | (path[size + 3] << 8);
    if (node < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    UINT8 type = path[size];
    UINT8 sub_type = path[size + 1];
    size += node;
    if (size > DISK_SMART_REPORT_PATH_BYTES) break;
    if (type == END_DEVICE_PATH_TYPE && sub_type == END_ENTIRE_DEVICE_PATH_SUBTYPE) return size;
  }
  return kPathTooLong;
}

EFI_STATUS Write(UINT32 Attributes, UINTN Size) {
  return gDriver.RuntimeServices->SetVariable(const_cast<CHAR16 *>(DISK_SMART_REPORT_VARIABLE_NAME),
                                              &gReportVariableGuid, Attributes, Size, &gDriver.Report);
}

// Writes the report. The boot's first write removes whatever variable of the
// name was there before (one left by an earlier boot or written by the OS,
// whatever its attributes); a write that fails removes it too, so that no
// report rather than an old one is left.
VOID Publish() {
  DISK_SMART_REPORT_HEADER &header = gDriver.Report.Header;
  if (header.Signature == 0) Write(0, 0);
  header.Signature = DISK_SMART_REPORT_SIGNATURE;
  header.Version = DISK_SMART_REPORT_VERSION;
  header.HeaderSize = sizeof(DISK_SMART_REPORT_HEADER);
  header.EntrySize = sizeof(DISK_SMART_REPORT_ENTRY);
  header.TotalSize = sizeof(DISK_SMART_REPORT_HEADER) + header.EntryCount * sizeof(DISK_SMART_REPORT_ENTRY);
  if (EFI_ERROR(Write(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, header.TotalSize))) Write(0, 0);
}

}  // namespace

VOID ReportCheck(EFI_HANDLE Handle, UINT8 Port, DEVICE_KIND Kind, EFI_STATUS Status, UINT8 Detail,
                 const CHAR16 *Model) {
  DISK_SMART_REPORT_HEADER &header = gDriver.Report.Header;
  UINTN i = 0;
  while (i < header.EntryCount && (gDriver.ReportHandles[i] != Handle || gDriver.Report.Entries[i].Port != Port)) ++i;
  VOID *interface = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(gDriver.BootServices->HandleProtocol(Handle, &gDevicePathProtocolGuid, &interface)) &&
      interface != nullptr)
    size = PathSize(static_cast<const UINT8 *>(interface));
  BOOLEAN fits = size <= DISK_SMART_REPORT_PATH_BYTES;
  if (i == header.EntryCount) {
    if (i == DISK_SMART_REPORT_MAX_ENTRIES || !fits) {
      header.Flags |= DISK_SMART_REPORT_LEFT_OUT;
      Publish();
      return;
    }
    gDriver.ReportHandles[i] = Handle;
    ++header.EntryCount;
  }
  DISK_SMART_REPORT_ENTRY &entry = gDriver.Report.Entries[i];
  // A disk checked again keeps its entry's device path when the one it has
  // now does not fit: the disk is the same (its handle and port).
  if (fits) {
    const UINT8 *path = static_cast<const UINT8 *>(interface);
    for (UINTN n = 0; n < DISK_SMART_REPORT_PATH_BYTES; ++n) entry.DevicePath[n] = n < size ? path[n] : 0;
    entry.DevicePathSize = static_cast<UINT16>(size);
  }
  entry.Kind = static_cast<UINT8>(Kind);
  entry.Port = Port;
  entry.Verdict = DISK_SMART_REPORT_UNKNOWN;
  entry.Detail = 0;
  if (!EFI_ERROR(Status)) {
    entry.Detail = Detail;
    entry.Verdict = (Detail & NVME_CRITICAL_WARNING_MASK) != 0 ? DISK_SMART_REPORT_FAILING : DISK_SMART_REPORT_PASSED;
  }
  // Printable ASCII only: any other character becomes '?'.
  UINTN n = 0;
  for (; Model != nullptr && n < DISK_SMART_REPORT_MODEL_BYTES && Model[n] != 0; ++n)
    entry.Model[n] = Model[n] >= 0x20 && Model[n] <= 0x7E ? static_cast<CHAR8>(Model[n]) : '?';
  for (; n < DISK_SMART_REPORT_MODEL_BYTES; ++n) entry.Model[n] = 0;
  Publish();
}

VOID ReportCheckOff() {
  gDriver.Report.Header.Flags |= DISK_SMART_REPORT_CHECK_OFF;
  Publish();
}
