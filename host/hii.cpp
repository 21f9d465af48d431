// HII database and string protocol of the simulated firmware: package lists
// parsed as the database reads them, languages and strings.
#include "host/firmware.h"

#include <cstring>
#include <memory>

#include "host/firmware_internal.h"

namespace host {

using detail::ReadLe;

// ---- HII ----------------------------------------------------------------------
// Parses a package list the way the HII database reads it: the header, then
// packages up to the end package; string packages are read block by block.
EFI_STATUS Firmware::DoNewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HII_HANDLE *handle) {
  EFI_STATUS st;
  if (ShouldFail(Svc::NewPackageList, &st)) return st;
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  const auto *base = reinterpret_cast<const UINT8 *>(list);
  UINT32 total = ReadLe<UINT32>(base + 16);
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_INVALID_PARAMETER;
  auto parsed = std::make_unique<PackageList>();
  size_t pos = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  bool ended = false;
  while (pos + 4 <= total) {
    UINT32 word = ReadLe<UINT32>(base + pos);
    UINT32 length = word & 0xFFFFFF;
    UINT8 type = static_cast<UINT8>(word >> 24);
    if (length < 4 || pos + length > total) return EFI_INVALID_PARAMETER;
    const UINT8 *pkg = base + pos;
    if (type == EFI_HII_PACKAGE_END) {
      ended = true;
      break;
    }
    if (type == EFI_HII_PACKAGE_STRINGS) {
      if (length < 47) return EFI_INVALID_PARAMETER;
      UINT32 hdr_size = ReadLe<UINT32>(pkg + 4);
      UINT32 info = ReadLe<UINT32>(pkg + 8);
      if (hdr_size < 47 || hdr_size > length || info < hdr_size || info > length) return EFI_INVALID_PARAMETER;
      StringPackage sp;
      for (size_t i = 46; i < hdr_size && pkg[i] != 0; ++i) sp.language.push_back(static_cast<char>(pkg[i]));
      EFI_STRING_ID id = 1;
      size_t b = info;
      for (;;) {
        if (b >= length) return EFI_INVALID_PARAMETER;
        UINT8 block = pkg[b++];
        if (block == EFI_HII_SIBT_END) break;
        if (block == EFI_HII_SIBT_STRING_UCS2) {
          std::u16string s;
          for (;;) {
            if (b + 2 > length) return EFI_INVALID_PARAMETER;
            char16_t c = ReadLe<UINT16>(pkg + b);
            b += 2;
            if (c == 0) break;
            s.push_back(c);
          }
          sp.strings[id++] = s;
        } else if (block == EFI_HII_SIBT_SKIP1) {
          if (b + 1 > length) return EFI_INVALID_PARAMETER;
          id = static_cast<EFI_STRING_ID>(id + pkg[b]);
          b += 1;
        } else if (block == EFI_HII_SIBT_SKIP2) {
          if (b + 2 > length) return EFI_INVALID_PARAMETER;
          id = static_cast<EFI_STRING_ID>(id + ReadLe<UINT16>(pkg + b));
          b += 2;
        } else {
          return EFI_INVALID_PARAMETER;  // block types this database does not read
        }
      }
      parsed->string_packages.push_back(std::move(sp));
    }
    pos += length;
  }
  if (!ended) return EFI_INVALID_PARAMETER;
  package_lists_.push_back(std::move(parsed));
  *handle = package_lists_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoGetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size) {
  EFI_STATUS st;
  if (ShouldFail(Svc::GetLanguages, &st)) return st;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const PackageList *list = nullptr;
  for (auto &p : package_lists_)
    if (p.get() == handle) list = p.get();
  if (list == nullptr) return EFI_NOT_FOUND;
  std::string all;
  for (auto &sp : list->string_packages) {
    if (&sp != &list->string_packages.front()) all += ';';  // also after an empty tag
    all += sp.language;
  }
  UINTN needed = all.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (languages == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(languages, all.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoGetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                                 UINTN *size) {
  EFI_STATUS st;
  if (ShouldFail(Svc::GetString, &st)) return st;
  if (language == nullptr || size == nullptr || id == 0) return EFI_INVALID_PARAMETER;
  const PackageList *list = nullptr;
  for (auto &p : package_lists_)
    if (p.get() == handle) list = p.get();
  if (list == nullptr) return EFI_NOT_FOUND;
  for (auto &sp : list->string_packages) {
    if (sp.language != language) continue;
    auto it = sp.strings.find(id);
    if (it == sp.strings.end()) return EFI_NOT_FOUND;
    UINTN needed = (it->second.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (string == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(string, it->second.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  return EFIERR(32);  // EFI_INVALID_LANGUAGE
}

bool Firmware::PackageString(EFI_HII_HANDLE handle, const std::string &language, EFI_STRING_ID id,
                             std::u16string *out) const {
  for (auto &p : package_lists_) {
    if (p.get() != handle) continue;
    for (auto &sp : p->string_packages) {
      if (sp.language != language) continue;
      auto it = sp.strings.find(id);
      if (it == sp.strings.end()) return false;
      *out = it->second;
      return true;
    }
  }
  return false;
}

}  // namespace host
