// DiskSmartVariableLimit: a test application run from the shell, without the
// driver, that measures what the firmware's variable service takes for the
// boot-time report's variable: L"DiskSmartReport" of its vendor GUID, volatile,
// boot-service and runtime access, as the driver writes it.
//
//   VARLIMIT largest report 7192 bytes: status 0x0, read back 7192 bytes, same
//   VARLIMIT QueryVariableInfo(BS+RT): maximum variable size M, storage S, remaining R
//   VARLIMIT largest accepted N bytes, N+1 bytes: status 0x...
//
// The first line writes the largest report of the current layout (a header
// and DISK_SMART_REPORT_MAX_ENTRIES entries of the largest entry size) and
// reads it back; the last is a bisection between 0 and kCeiling bytes of the
// largest size SetVariable accepts for that name. Each accepted write is
// removed again, and the variable is absent at the end.
#include "uefi/base.h"
#include "uefi/system_table.h"

#include "DiskSmartPlatform.h"
#include "lib/console.h"

namespace {

constexpr UINT32 kAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kLargestReport = DISK_SMART_REPORT_MAX_SIZE;
static_assert(kLargestReport == sizeof(DISK_SMART_REPORT) && kLargestReport == 7192);
constexpr UINTN kCeiling = 256 * 1024;  // above any variable store of OVMF or AAVMF

typedef EFI_STATUS(EFIAPI *QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);

struct Target {
  EFI_RUNTIME_SERVICES *Rt;
  CHAR16 *Name;
  EFI_GUID Guid;
  UINT8 *Buffer;
};

EFI_STATUS Write(Target &t, UINTN size) { return t.Rt->SetVariable(t.Name, &t.Guid, kAttributes, size, t.Buffer); }

void Remove(Target &t) { t.Rt->SetVariable(t.Name, &t.Guid, kAttributes, 0, nullptr); }

// A report header of the largest report (the entries stay a byte pattern).
void FillReport(UINT8 *b, UINTN size) {
  for (UINTN i = 0; i < size; ++i) b[i] = static_cast<UINT8>(i * 7 + 1);
  auto put = [b](UINTN at, UINT32 v, UINTN bytes) {
    for (UINTN i = 0; i < bytes; ++i) b[at + i] = static_cast<UINT8>(v >> (8 * i));
  };
  put(0x00, DISK_SMART_REPORT_SIGNATURE, 4);
  put(0x04, 2, 2);
  put(0x06, DISK_SMART_REPORT_HEADER_SIZE, 2);
  put(0x08, DISK_SMART_REPORT_ENTRY_SIZE, 2);
  put(0x0A, DISK_SMART_REPORT_MAX_ENTRIES, 2);
  put(0x0C, kLargestReport, 4);
  put(0x10, 0, 4);
  put(0x14, 0, 4);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VariableLimitEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  static CHAR16 name[] = DISK_SMART_REPORT_VARIABLE_NAME;
  Target t{SystemTable->RuntimeServices, name, DISK_SMART_REPORT_VARIABLE_GUID, nullptr};
  VOID *block = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, kCeiling + 1, &block))) {
    Line(SystemTable).Add("VARLIMIT error: no pool for the buffer").Print();
    return EFI_OUT_OF_RESOURCES;
  }
  t.Buffer = static_cast<UINT8 *>(block);
  VOID *readBlock = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, kLargestReport, &readBlock))) {
    bs->FreePool(block);
    Line(SystemTable).Add("VARLIMIT error: no pool for the buffer").Print();
    return EFI_OUT_OF_RESOURCES;
  }
  auto *readBack = static_cast<UINT8 *>(readBlock);
  FillReport(t.Buffer, kCeiling + 1);
  Remove(t);

  // The largest report, written and read back.
  EFI_STATUS status = Write(t, kLargestReport);
  Line line(SystemTable);
  line.Add("VARLIMIT largest report ").Dec(kLargestReport).Add(" bytes: status ").Hex(status);
  if (!EFI_ERROR(status)) {
    UINTN size = kLargestReport;
    UINT32 attributes = 0;
    EFI_STATUS read = t.Rt->GetVariable(t.Name, &t.Guid, &attributes, &size, readBack);
    bool same = !EFI_ERROR(read) && size == kLargestReport && attributes == kAttributes;
    for (UINTN i = 0; same && i < size; ++i) same = readBack[i] == t.Buffer[i];
    line.Add(", read back ").Dec(size).Add(" bytes, attributes ").Hex(attributes).Add(same ? ", same" : ", DIFFERENT");
    Remove(t);
  }
  line.Print();
  bs->FreePool(readBlock);

  auto query = reinterpret_cast<QUERY_VARIABLE_INFO>(t.Rt->QueryVariableInfo);
  if (query != nullptr && t.Rt->Hdr.Revision >= (2u << 16)) {
    UINT64 storage = 0, remaining = 0, largest = 0;
    EFI_STATUS q = query(kAttributes, &storage, &remaining, &largest);
    Line(SystemTable)
        .Add("VARLIMIT QueryVariableInfo(BS+RT): status ").Hex(q).Add(", maximum variable size ").Dec(largest)
        .Add(", storage ").Dec(storage).Add(", remaining ").Dec(remaining)
        .Print();
  }

  // Bisection: `good` is accepted (0 bytes removes, which succeeds or finds
  // nothing), `bad` is not; the first refusal's status is kept.
  UINTN good = 0, bad = kCeiling + 1;
  EFI_STATUS refusal = EFI_SUCCESS;
  EFI_STATUS top = Write(t, kCeiling);
  if (!EFI_ERROR(top)) {
    good = kCeiling;
    Remove(t);
  } else {
    bad = kCeiling;
    refusal = top;
  }
  while (bad - good > 1) {
    UINTN mid = good + (bad - good) / 2;
    EFI_STATUS s = Write(t, mid);
    if (EFI_ERROR(s)) {
      bad = mid;
      refusal = s;
    } else {
      good = mid;
      Remove(t);
    }
  }
  Line result(SystemTable);
  result.Add("VARLIMIT largest accepted ").Dec(good).Add(" bytes");
  if (bad <= kCeiling) {
    result.Add(", ").Dec(bad).Add(" bytes: status ").Hex(refusal);
  } else {
    result.Add(" (the ceiling of the search)");
  }
  result.Print();
  Remove(t);
  bs->FreePool(block);
  return EFI_SUCCESS;
}
