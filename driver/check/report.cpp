// The check's report for the operating system (DISK_SMART_REPORT).
#include "check/report.h"

#include "check/health_check.h"
#include "uefi/device_path.h"

namespace {

constexpr UINTN kPathTooLong = DISK_SMART_REPORT_PATH_BYTES + 1;
// Identity and signs: from SerialNumber to the entry's end.
constexpr UINTN kIdentityStart = offsetof(DISK_SMART_REPORT_ENTRY, SerialNumber);


// The size of a device path, end node included; kPathTooLong when it does
// not fit or holds a node shorter than a node header. No byte past the
// field's size is read: a node header is read only where it fits. *Last:
// the offset of the last node before the end.
UINTN PathSize(const UINT8 *path, UINTN *last) {
  UINTN size = 0;
  while (size + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= DISK_SMART_REPORT_PATH_BYTES) {
    UINTN node = path[size + 2] | (path[size + 3] << 8);
    if (node < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    UINT8 type = path[size];
    UINT8 sub_type = path[size + 1];
    if (type == END_DEVICE_PATH_TYPE && sub_type == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return size + node <= DISK_SMART_REPORT_PATH_BYTES ? size + node : kPathTooLong;
    *last = size;
    size += node;
  }
  return kPathTooLong;
}

bool SameSerial(const CHAR8 *a, const CHAR8 *b) {
  return a[0] == 0 || b[0] == 0 || __builtin_memcmp(a, b, DISK_SMART_REPORT_SERIAL_BYTES) == 0;
}

// The entry of the disk, or EntryCount.
UINTN Find(EFI_HANDLE Handle, UINT8 Port, const CHAR8 *SerialNumber) {
  UINTN i = 0;
  for (; i < gDriver.Report.Header.EntryCount; ++i) {
    const DISK_SMART_REPORT_ENTRY &e = gDriver.Report.Entries[i];
    if (gDriver.ReportHandles[i] == Handle && e.Port == Port && SameSerial(e.SerialNumber, SerialNumber)) break;
  }
  return i;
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
                 const CHAR16 *Model, const DISK_SMART_REPORT_ENTRY &Found) {
  DISK_SMART_REPORT_HEADER &header = gDriver.Report.Header;
  VOID *interface = nullptr;
  UINTN size = kPathTooLong;
  UINTN last = 0;
  BOOLEAN found_path = !EFI_ERROR(gDriver.BootServices->HandleProtocol(Handle, &gDevicePathProtocolGuid, &interface));
  const UINT8 *path = static_cast<const UINT8 *>(interface);
  if (!found_path || path == nullptr) size = 0;
  else size = PathSize(path, &last);
  BOOLEAN fits = size <= DISK_SMART_REPORT_PATH_BYTES;
  // The port-multiplier port of a SATA node that ends the path.
  UINT16 pmp = DISK_SMART_REPORT_NO_PORT_MULTIPLIER;
  if (fits && size != 0 && path[last] == MESSAGING_DEVICE_PATH && path[last + 1] == MSG_SATA_DP &&
      path[last + 2] >= sizeof(SATA_DEVICE_PATH))
    pmp = static_cast<UINT16>(path[last + 6] | path[last + 7] << 8);
  UINTN i = Find(Handle, Port, Found.SerialNumber);
  BOOLEAN known = i < header.EntryCount;
  if (!known) {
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
  // now cannot be had or does not fit: the disk is the same.
  if (fits && (found_path || !known)) {
    __builtin_memset(entry.DevicePath, 0, sizeof entry.DevicePath);
    if (size != 0) __builtin_memcpy(entry.DevicePath, path, size);
    entry.DevicePathSize = static_cast<UINT16>(size);
    entry.PortMultiplierPort = pmp;
  }
  entry.Kind = static_cast<UINT8>(Kind);
  entry.Port = Port;
  UINT8 verdict = DISK_SMART_REPORT_UNKNOWN;
  if (EFI_ERROR(Status)) Detail = 0;
  else verdict = (Detail & NVME_CRITICAL_WARNING_MASK) != 0 ? DISK_SMART_REPORT_FAILING : DISK_SMART_REPORT_PASSED;
  // Failing stays failing for the boot (DiskSmartPlatform.h).
  if (entry.Verdict != DISK_SMART_REPORT_FAILING || verdict == DISK_SMART_REPORT_FAILING || !known) {
    entry.Verdict = verdict;
    entry.Detail = Detail;
  }
  // Printable ASCII only: any other character becomes '?'.
  UINTN n = 0;
  for (; Model != nullptr && n < DISK_SMART_REPORT_MODEL_BYTES && Model[n] != 0; ++n)
    entry.Model[n] = Model[n] >= 0x20 && Model[n] <= 0x7E ? static_cast<CHAR8>(Model[n]) : '?';
  for (; n < DISK_SMART_REPORT_MODEL_BYTES; ++n) entry.Model[n] = 0;
  // Identity and signs: a new entry's as found, a known one's only from a
  // check that read the verdict (a failed re-check keeps what was known).
  if (!EFI_ERROR(Status) || !known) __builtin_memcpy(entry.SerialNumber, Found.SerialNumber, sizeof entry - kIdentityStart);
  Publish();
}

VOID ReportForget(EFI_HANDLE Handle, UINT8 Port) {
  for (UINTN i = 0; i < gDriver.Report.Header.EntryCount; ++i)
    if (gDriver.ReportHandles[i] == Handle && gDriver.Report.Entries[i].Port == Port) gDriver.ReportHandles[i] = nullptr;
}

VOID ReportCheckOff() {
  gDriver.Report.Header.Flags |= DISK_SMART_REPORT_CHECK_OFF;
  Publish();
}
