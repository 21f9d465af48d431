// OpenProtocolInformation of the simulated firmware: the open entries tests
// put on a handle's protocol (firmware.h).
#include <algorithm>

#include "host/firmware.h"
#include "host/firmware_internal.h"

namespace host {

using detail::SameGuid;

void Firmware::AddOpenEntry(EFI_HANDLE handle, const EFI_GUID &guid, const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &entry) {
  open_entries_.push_back(OpenEntry{handle, guid, entry});
}

void Firmware::ClearOpenEntries(EFI_HANDLE handle) {
  open_entries_.erase(std::remove_if(open_entries_.begin(), open_entries_.end(),
                                     [&](const OpenEntry &e) { return e.handle == handle; }),
                      open_entries_.end());
}

EFI_STATUS Firmware::DoOpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *guid,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  EFI_STATUS st;
  if (ShouldFail(Svc::OpenProtocolInformation, &st)) return st;
  if (guid == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  if (Lookup(handle, *guid) == nullptr) return EFI_NOT_FOUND;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> found;
  for (const OpenEntry &e : open_entries_)
    if (e.handle == handle && SameGuid(e.guid, *guid)) found.push_back(e.entry);
  // A block also for no entry: the receiver frees whatever it is given.
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      FirmwareAllocate(std::max<size_t>(found.size(), 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  std::copy(found.begin(), found.end(), out);
  *entries = out;
  *count = found.size();
  return EFI_SUCCESS;
}

namespace detail {
EFI_STATUS EFIAPI OpenProtocolInformationT(EFI_HANDLE handle, EFI_GUID *guid,
                                           EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  return F().DoOpenProtocolInformation(handle, guid, entries, count);
}
}  // namespace detail

}  // namespace host
