// Pool of the simulated firmware: every block tracked, filled on allocation,
// overwritten when freed and kept back from the C library for a while.
#include "host/firmware.h"

#include <cstdlib>
#include <cstring>

#include "host/firmware_internal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define HOST_POOL_ASAN 1
#endif
#endif
#if !defined(HOST_POOL_ASAN) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HOST_POOL_ASAN 1
#endif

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
  live_bytes_ += size;
  if (live_bytes_ > peak_bytes_) peak_bytes_ = live_bytes_;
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
  size_t size = it->second;
  blocks_.erase(it);
  live_bytes_ -= size;
  Quarantine(buffer, size);
  return EFI_SUCCESS;
}

void Firmware::Quarantine(void *p, size_t size) {
  std::memset(p, kFreedFill, size);
#ifdef HOST_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(p, size == 0 ? 1 : size);
#endif
  quarantine_.emplace_back(p, size);
  quarantine_bytes_ += size;
  while (quarantine_bytes_ > kQuarantineBytes && !quarantine_.empty()) {
    auto [old, old_size] = quarantine_.front();
    quarantine_.pop_front();
    quarantine_bytes_ -= old_size;
#ifdef HOST_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(old, old_size == 0 ? 1 : old_size);
#endif
    std::free(old);
  }
}

void Firmware::ReleaseQuarantine() {
  for (auto [p, size] : quarantine_) {
#ifdef HOST_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, size == 0 ? 1 : size);
#endif
    std::free(p);
  }
  quarantine_.clear();
  quarantine_bytes_ = 0;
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
