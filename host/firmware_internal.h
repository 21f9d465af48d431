// Helpers shared by the files of the simulated firmware (host/*.cpp); not
// for the tests.
#pragma once

#include <cstring>

#include "uefi/base.h"
#include "uefi/system_table.h"

namespace host {
class Firmware;
namespace detail {

// The current firmware; aborts when there is none.
Firmware &F();

inline bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <typename T>
T ReadLe(const UINT8 *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The boot service's trampoline (host/open_information.cpp).
EFI_STATUS EFIAPI OpenProtocolInformationT(EFI_HANDLE handle, EFI_GUID *guid,
                                           EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);

}  // namespace detail
}  // namespace host
