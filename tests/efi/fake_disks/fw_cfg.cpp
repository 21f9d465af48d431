// QEMU's fw_cfg device: the signature, the file directory, a file's bytes.
#include "tests/efi/fake_disks/fw_cfg.h"

namespace {

constexpr UINT16 kSelectSignature = 0x0000;
constexpr UINT16 kSelectFileDirectory = 0x0019;
constexpr UINTN kFileNameBytes = 56;

#if defined(__x86_64__)
constexpr UINT16 kSelectorPort = 0x510;
constexpr UINT16 kDataPort = 0x511;

void Select(UINT16 Key) { __asm__ volatile("outw %0, %1" : : "a"(Key), "Nd"(kSelectorPort)); }

UINT8 ReadByte() {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(kDataPort));
  return value;
}
#elif defined(__aarch64__)
constexpr UINTN kBase = 0x09020000;

void Select(UINT16 Key) {
  // The selector register is big-endian.
  *reinterpret_cast<volatile UINT16 *>(kBase + 8) = static_cast<UINT16>((Key >> 8) | (Key << 8));
}

UINT8 ReadByte() { return *reinterpret_cast<volatile UINT8 *>(kBase); }
#else
#error "fw_cfg: x86-64 or AArch64"
#endif

UINT32 ReadBigEndian(UINTN Bytes) {
  UINT32 value = 0;
  for (UINTN i = 0; i < Bytes; ++i) value = (value << 8) | ReadByte();
  return value;
}

void Skip(UINT32 Bytes) {
  for (UINT32 i = 0; i < Bytes; ++i) ReadByte();
}

}  // namespace

BOOLEAN FwCfgReadFile(const char *Name, UINT8 *Buffer, UINT32 Capacity, UINT32 *Size) {
  Select(kSelectSignature);
  if (ReadByte() != 'Q' || ReadByte() != 'E' || ReadByte() != 'M' || ReadByte() != 'U') return FALSE;
  Select(kSelectFileDirectory);
  UINT32 count = ReadBigEndian(4);
  for (UINT32 f = 0; f < count; ++f) {
    UINT32 size = ReadBigEndian(4);
    UINT16 select = static_cast<UINT16>(ReadBigEndian(2));
    Skip(2);
    BOOLEAN same = TRUE;
    UINTN i = 0;
    for (; i < kFileNameBytes; ++i) {
      UINT8 c = ReadByte();
      if (same && static_cast<UINT8>(Name[i]) != c) same = FALSE;
      if (c == 0) {
        ++i;
        break;
      }
    }
    Skip(static_cast<UINT32>(kFileNameBytes - i));
    if (!same) continue;
    Select(select);
    for (UINT32 b = 0; b < size && b < Capacity; ++b) Buffer[b] = ReadByte();
    *Size = size;
    return TRUE;
  }
  return FALSE;
}
