// Variable store of the simulated firmware (GetVariable / SetVariable).
#include "host/firmware.h"

#include <cstring>

#include "host/firmware_internal.h"

namespace host {

std::string GuidKey(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), sizeof g); }

// ---- Variables ------------------------------------------------------------
void Firmware::SetVar(const std::u16string &name, const EFI_GUID &guid, const std::vector<UINT8> &data,
                      UINT32 attributes) {
  variables_[{name, GuidKey(guid)}] = {attributes, data};
}

void Firmware::DeleteVar(const std::u16string &name, const EFI_GUID &guid) { variables_.erase({name, GuidKey(guid)}); }

bool Firmware::HasVar(const std::u16string &name, const EFI_GUID &guid) const {
  return variables_.count({name, GuidKey(guid)}) != 0;
}

std::vector<UINT8> Firmware::Var(const std::u16string &name, const EFI_GUID &guid) const {
  auto it = variables_.find({name, GuidKey(guid)});
  return it == variables_.end() ? std::vector<UINT8>{} : it->second.second;
}

UINT32 Firmware::VarAttributes(const std::u16string &name, const EFI_GUID &guid) const {
  auto it = variables_.find({name, GuidKey(guid)});
  return it == variables_.end() ? 0 : it->second.first;
}

EFI_STATUS Firmware::DoGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                   VOID *data) {
  EFI_STATUS st;
  if (ShouldFail(Svc::GetVariable, &st)) return st;
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  auto it = variables_.find({std::u16string(name), GuidKey(*guid)});
  if (it == variables_.end()) return EFI_NOT_FOUND;
  const auto &value = it->second.second;
  if (*size < value.size()) {
    *size = value.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !value.empty()) return EFI_INVALID_PARAMETER;
  if (!value.empty()) std::memcpy(data, value.data(), value.size());
  *size = value.size();
  if (attributes != nullptr) *attributes = it->second.first;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                   const VOID *data) {
  EFI_STATUS st;
  if (ShouldFail(Svc::SetVariable, &st)) return st;
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (size == 0 || attributes == 0) {
    variables_.erase({std::u16string(name), GuidKey(*guid)});
    return EFI_SUCCESS;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  // A variable is rewritten only with the attributes it has (deleting it
  // takes any). One look-up serves the check and the write, and a rewrite
  // reuses the stored bytes' vector: the store's own cost is no part of what
  // the benchmark counts for the driver.
  auto *bytes = static_cast<const UINT8 *>(data);
  auto [it, added] = variables_.try_emplace({std::u16string(name), GuidKey(*guid)}, attributes, std::vector<UINT8>{});
  if (!added && it->second.first != attributes) return EFI_INVALID_PARAMETER;
  it->second.second.assign(bytes, bytes + size);
  return EFI_SUCCESS;
}

}  // namespace host
