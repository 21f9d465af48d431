// Fuzzes ChooseBestLanguage on arbitrary supported lists and candidates.
//
// Input: a flag byte (bits 0-1: 1 to 4 candidates; bit 2: the supported
// list itself as a last candidate, as the string lookup passes it), then per
// candidate a length byte and that many bytes, then the supported list (the
// rest). Every text lies in a heap block of exactly its bytes, with no NUL
// added, so the sanitizer sees any read past one.
//
// Checked for every input: the result is none or a new, NUL-terminated copy
// of one whole entry of the supported list, in a block of exactly its length
// + 1; with the list as last candidate and a non-empty first entry, there is
// always a result; nothing stays allocated after the result is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "text/hii_string.h"

DRIVER_GLOBALS gDriver;

namespace {

std::map<void *, size_t> gBlocks;

EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) std::abort();
  std::memset(*Buffer, 0xAF, Size);  // as uninitialised pool may look
  gBlocks[*Buffer] = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzFreePool(VOID *Buffer) {
  if (gBlocks.erase(Buffer) != 1) std::abort();
  std::free(Buffer);
  return EFI_SUCCESS;
}

VOID EFIAPI FuzzCopyMem(VOID *Destination, VOID *Source, UINTN Length) { std::memmove(Destination, Source, Length); }
VOID EFIAPI FuzzSetMem(VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }

EFI_BOOT_SERVICES gBootServices;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::unique_ptr<CHAR8[]> Exact(const uint8_t *data, size_t size) {
  std::unique_ptr<CHAR8[]> copy(new CHAR8[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return copy;
}

size_t Length(const CHAR8 *text, size_t size) {
  size_t n = 0;
  while (n < size && text[n] != 0) ++n;
  return n;
}

// Whether result is exactly one entry of the list list[0 .. length).
bool IsWholeEntry(const CHAR8 *list, size_t length, const CHAR8 *result, size_t result_length) {
  for (size_t start = 0; start < length;) {
    size_t end = start;
    while (end < length && list[end] != ';') ++end;
    if (end - start == result_length && result_length != 0 && std::memcmp(list + start, result, result_length) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gBootServices.AllocatePool = FuzzAllocatePool;
  gBootServices.FreePool = FuzzFreePool;
  gBootServices.CopyMem = FuzzCopyMem;
  gBootServices.SetMem = FuzzSetMem;
  gDriver.BootServices = &gBootServices;

  if (size == 0) return -1;
  size_t at = 0;
  uint8_t flags = data[at++];
  size_t count = 1 + (flags & 3);
  bool list_last = (flags & 4) != 0;

  std::vector<std::unique_ptr<CHAR8[]>> texts;
  std::vector<LANGUAGE_TEXT> candidates;
  for (size_t k = 0; k < count; ++k) {
    size_t length = at < size ? data[at++] : 0;
    if (length > size - at) length = size - at;
    texts.push_back(Exact(data + at, length));
    candidates.push_back({texts.back().get(), length});
    at += length;
  }
  size_t supported_size = size - at;
  std::unique_ptr<CHAR8[]> supported = Exact(data + at, supported_size);
  LANGUAGE_TEXT list{supported.get(), supported_size};
  if (list_last) candidates.push_back(list);
  candidates.push_back({nullptr, 0});

  CHAR8 *chosen = ChooseBestLanguage(list, candidates.data());
  size_t list_length = Length(supported.get(), supported_size);
  if (chosen == nullptr) {
    // The list's own first entry always fits itself.
    size_t first = 0;
    while (first < list_length && supported[first] != ';') ++first;
    Check(!(list_last && first != 0));
  } else {
    Check(gBlocks.count(chosen) == 1);
    size_t block = gBlocks[chosen];
    Check(block >= 1 && chosen[block - 1] == 0);
    size_t chosen_length = std::strlen(chosen);
    Check(chosen_length == block - 1);
    Check(IsWholeEntry(supported.get(), list_length, chosen, chosen_length));
    FuzzFreePool(chosen);
  }
  Check(gBlocks.empty());
  return 0;
}
