// Stall of the simulated firmware: recorded, never waited.
#include "host/firmware.h"


#include "host/firmware_internal.h"

namespace host {

EFI_STATUS Firmware::DoStall(UINTN microseconds) {
  EFI_STATUS st;
  if (ShouldFail(Svc::Stall, &st)) return st;
  stalls_.push_back(microseconds);
  if (on_stall) on_stall(microseconds);
  return EFI_SUCCESS;
}

}  // namespace host
