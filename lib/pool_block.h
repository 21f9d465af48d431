// A pool block that frees itself: how the images unwind what they allocate.
//
//   PoolBlock page(bs);
//   EFI_STATUS status = page.Allocate(512);
//   if (EFI_ERROR(status)) return status;
//   ...                          // every return from here frees the block
//   iface = page.Keep();         // handed over (installed): freed by no one here
//
// Keep() is also the way to leave a block in pool on purpose, for example
// an interface the firmware refused to uninstall: installed memory must
// never be freed. Release() frees it before the scope ends. Blocks come
// from AllocatePool (EfiBootServicesData) and go back through FreePool of
// the boot services the guard was made with. No copies: one owner.
#pragma once
#include "uefi/base.h"
#include "uefi/system_table.h"

class PoolBlock {
 public:
  explicit PoolBlock(EFI_BOOT_SERVICES *BootServices) : bs_(BootServices) {}
  ~PoolBlock() { Release(); }
  PoolBlock(const PoolBlock &) = delete;
  PoolBlock &operator=(const PoolBlock &) = delete;

  // A new block of Size bytes (the guard holds none before); the status of
  // AllocatePool. On an error the guard holds nothing.
  EFI_STATUS Allocate(UINTN Size) {
    VOID *block = nullptr;
    EFI_STATUS status = bs_->AllocatePool(EfiBootServicesData, Size, &block);
    if (!EFI_ERROR(status)) block_ = block;
    return status;
  }

  VOID *Get() const { return block_; }
  template <class T>
  T *As() const {
    return static_cast<T *>(block_);
  }
  EFI_BOOT_SERVICES *BootServices() const { return bs_; }

  // The block, no longer the guard's.
  VOID *Keep() {
    VOID *block = block_;
    block_ = nullptr;
    return block;
  }

  // Frees the block now (nothing when there is none).
  __attribute__((noinline)) VOID Release() {
    if (block_ != nullptr) bs_->FreePool(block_);
    block_ = nullptr;
  }

 private:
  EFI_BOOT_SERVICES *bs_;
  VOID *block_ = nullptr;
};
