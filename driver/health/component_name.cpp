// EFI_COMPONENT_NAME2_PROTOCOL: the driver's name from its string package,
// and each checked disk's name from its report entry. The names stay the
// driver's (gHealth): a later call rewrites the same storage. A language is
// supported when the package has it, as a tag of its list.
#include "health/health.h"

#include "lib/format.h"

const EFI_COMPONENT_NAME2_PROTOCOL kComponentName = {GetDriverName, GetControllerName, gHealth.Languages};

namespace {

constexpr EFI_STRING_ID kStringDriverName = 10;

}  // namespace

// The string of the package in Language itself (the string protocol takes
// no other form of the tag), read into module storage.
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HII_STRING_PROTOCOL *hii = gDriver.HiiString;
  UINTN size = sizeof(gHealth.DriverName);
  if (EFI_ERROR(hii->GetString(hii, Language, gDriver.HiiHandle, kStringDriverName, gHealth.DriverName, &size,
                               nullptr)))
    return EFI_UNSUPPORTED;
  *DriverName = gHealth.DriverName;
  return EFI_SUCCESS;
}

// A disk handle: "MODEL (NVMe)", "MODEL (SATA port N)" or "MODEL (IDE)",
// the model without its trailing spaces, in every language the driver's
// name is in. Several disks on one handle (SATA disks of one controller):
// the first failing one is named, else the first, with " +N" for the others.
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName) {
  if (ControllerHandle == nullptr || ControllerName == nullptr) return EFI_INVALID_PARAMETER;
  HEALTH_DISKS found = FindDisks(ControllerHandle, nullptr);
  if (found.Disks == 0 || ChildHandle != nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = GetDriverName(This, Language, ControllerName);
  if (EFI_ERROR(status)) return status;

  const DISK_SMART_REPORT_ENTRY &entry = gDriver.Report.Entries[found.Named];
  CHAR16 *name = gHealth.ControllerNames[found.Named];
  CHAR16 *end = name;
  for (UINTN i = 0; i < DISK_SMART_REPORT_MODEL_BYTES && entry.Model[i] != 0; ++i)
    *end++ = static_cast<CHAR16>(entry.Model[i]);
  while (end != name && end[-1] == u' ') --end;
  // The boot screen's formatter, which the driver carries anyway.
  if (entry.Kind == KIND_AHCI)
    end += FormatPlainTextUnbounded(end, u" (SATA port %d)", entry.Port);
  else
    end += FormatPlainTextUnbounded(end, entry.Kind == KIND_IDE ? u" (IDE)" : u" (NVMe)");
  if (found.Disks > 1) FormatPlainTextUnbounded(end, u" +%d", static_cast<INT32>(found.Disks - 1));
  else *end = 0;
  *ControllerName = name;
  return EFI_SUCCESS;
}
