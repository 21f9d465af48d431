// Pool of the simulated firmware: every block tracked, filled on allocation.
#include "host/firmware.h"

#include <cstdlib>
#include <cstring>

#include "host/firmware_internal.h"

namespace host {

// ---- Pool -------------------------------------------------------------------
EFI_STATUS Firmware::DoAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  EFI_STATUS st;
  if (ShouldFail(Svc::AllocatePool, &st)) return st;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (type != EfiBootServicesData) ++foreign_pool_types_;
  void *p = FirmwareAllocate(size);
  *buffer = p;
  return EFI_SUCCESS;
}

void *Firmware::FirmwareAllocate(size_t size) {
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) std::abort();
  std::memset(p, kPoolFill, size);
  blocks_[p] = size;
  return p;
}

EFI_STATUS Firmware::DoFreePool(VOID *buffer) {
  EFI_STATUS st;
  if (ShouldFail(Svc::FreePool, &st)) return st;
  auto it = blocks_.find(buffer);
  if (it == blocks_.end()) {
    ++bad_frees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  blocks_.erase(it);
  return EFI_SUCCESS;
}

size_t Firmware::BlockSize(const void *p) const {
  auto it = blocks_.find(p);
  return it == blocks_.end() ? 0 : it->second;
}

std::vector<const void *> Firmware::LiveBlockList() const {
  std::vector<const void *> out;
  for (auto &b : blocks_) out.push_back(b.first);
  return out;
}

}  // namespace host
