// Protocol database of the simulated firmware: handles, installation and
// removal, notifications, open, handle searches and look-ups.
#include "host/firmware.h"

#include <algorithm>
#include <memory>

#include "host/firmware_internal.h"

namespace host {

using detail::SameGuid;

// ---- Protocol database --------------------------------------------------
Firmware::Handle *Firmware::FindHandle(EFI_HANDLE h) const {
  for (auto &p : handles_)
    if (p.get() == h) return p.get();
  return nullptr;
}

bool Firmware::HandleValid(EFI_HANDLE handle) const { return FindHandle(handle) != nullptr; }

void Firmware::NotifyInstalled(const EFI_GUID &guid, void *iface) {
  std::vector<EFI_EVENT> to_signal;
  for (auto &r : registrations_) {
    if (!SameGuid(r->guid, guid)) continue;
    r->fresh.push_back(iface);
    to_signal.push_back(r->event);
  }
  for (EFI_EVENT e : to_signal) {
    auto it = events_.find(e);
    if (it == events_.end()) continue;
    if (!it->second->pending) {
      it->second->pending = true;
      it->second->order = ++signal_order_;
    }
  }
  Dispatch();
}

EFI_STATUS Firmware::DoInstall(EFI_HANDLE *handle, const EFI_GUID *guid, VOID *iface, bool notify) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &p : h->protocols)
      if (SameGuid(p.guid, *guid)) return EFI_INVALID_PARAMETER;
  } else {
    handles_.push_back(std::make_unique<Handle>());
    h = handles_.back().get();
    *handle = h;
  }
  h->protocols.push_back(Protocol{*guid, iface});
  if (notify) NotifyInstalled(*guid, iface);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoUninstall(EFI_HANDLE handle, const EFI_GUID *guid, VOID *iface) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
    if (SameGuid(it->guid, *guid) && it->iface == iface) {
      h->protocols.erase(it);
      for (auto &r : registrations_) {
        auto &fresh = r->fresh;
        fresh.erase(std::remove(fresh.begin(), fresh.end(), iface), fresh.end());
      }
      if (h->protocols.empty()) {
        ClearOpenEntries(h);
        handles_.erase(std::find_if(handles_.begin(), handles_.end(),
                                    [&](const std::unique_ptr<Handle> &p) { return p.get() == h; }));
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface) {
  return DoInstall(handle, &guid, iface, true);
}

EFI_STATUS Firmware::Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
  return DoUninstall(handle, &guid, iface);
}

EFI_HANDLE Firmware::InstallNew(const EFI_GUID &guid, void *iface) {
  EFI_HANDLE h = nullptr;
  DoInstall(&h, &guid, iface, true);
  return h;
}

void *Firmware::Lookup(EFI_HANDLE handle, const EFI_GUID &guid) const {
  Handle *h = FindHandle(handle);
  if (h == nullptr) return nullptr;
  for (auto &p : h->protocols)
    if (SameGuid(p.guid, guid)) return p.iface;
  return nullptr;
}

std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (auto &h : handles_)
    for (auto &p : h->protocols)
      if (SameGuid(p.guid, guid)) out.push_back(h.get());
  return out;
}

void Firmware::RemoveAll(const EFI_GUID &guid) {
  for (EFI_HANDLE h : HandlesWith(guid)) DoUninstall(h, &guid, Lookup(h, guid));
}

EFI_STATUS Firmware::DoHandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface) {
  EFI_STATUS st;
  if (ShouldFail(Svc::HandleProtocol, &st)) return st;
  if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &p : h->protocols) {
    if (SameGuid(p.guid, *guid)) {
      *iface = p.iface;
      return EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS Firmware::DoRegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event, VOID **registration) {
  EFI_STATUS st;
  if (ShouldFail(Svc::RegisterProtocolNotify, &st)) return st;
  if (guid == nullptr || registration == nullptr || !EventLive(event)) return EFI_INVALID_PARAMETER;
  registrations_.push_back(std::make_unique<Registration>(Registration{*guid, event, {}}));
  *registration = registrations_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoOpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface, EFI_HANDLE agent,
                                    EFI_HANDLE controller, UINT32 attributes) {
  EFI_STATUS st;
  if (ShouldFail(Svc::OpenProtocol, &st)) return st;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && iface == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL || attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL ||
      attributes == EFI_OPEN_PROTOCOL_BY_DRIVER || attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER ||
      attributes == (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE) ||
      attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) {
    if (agent != nullptr && FindHandle(agent) == nullptr) return EFI_INVALID_PARAMETER;
  } else if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &p : h->protocols) {
    if (SameGuid(p.guid, *guid)) {
      if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = p.iface;
      return EFI_SUCCESS;
    }
  }
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS Firmware::DoLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key,
                                          UINTN *count, EFI_HANDLE **buffer) {
  EFI_STATUS st;
  if (ShouldFail(Svc::LocateHandleBuffer, &st)) return st;
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  if (type == AllHandles) {
    for (auto &h : handles_) found.push_back(h.get());
  } else if (type == ByProtocol) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    found = HandlesWith(*guid);
  } else {
    return EFI_UNSUPPORTED;
  }
  *count = 0;
  if (found.empty()) return EFI_NOT_FOUND;
  auto *out = static_cast<EFI_HANDLE *>(FirmwareAllocate(found.size() * sizeof(EFI_HANDLE)));
  std::copy(found.begin(), found.end(), out);
  *count = found.size();
  *buffer = out;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoLocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **iface) {
  EFI_STATUS st;
  if (ShouldFail(Svc::LocateProtocol, &st)) return st;
  if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  if (registration != nullptr) {
    for (auto &r : registrations_) {
      if (r.get() != registration) continue;
      if (r->fresh.empty()) break;
      *iface = r->fresh.front();
      r->fresh.pop_front();
      return EFI_SUCCESS;
    }
    *iface = nullptr;
    return EFI_NOT_FOUND;
  }
  for (auto &h : handles_) {
    for (auto &p : h->protocols) {
      if (SameGuid(p.guid, *guid)) {
        *iface = p.iface;
        return EFI_SUCCESS;
      }
    }
  }
  *iface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::DoInstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &pairs) {
  EFI_STATUS st;
  if (ShouldFail(Svc::InstallMultipleProtocolInterfaces, &st)) return st;
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE original = *handle;
  // Check first, so that a failure installs nothing.
  if (original != nullptr) {
    Handle *h = FindHandle(original);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &pr : pairs)
      for (auto &p : h->protocols)
        if (SameGuid(p.guid, *pr.first)) return EFI_ALREADY_STARTED;
  }
  for (size_t i = 0; i < pairs.size(); ++i)
    for (size_t j = i + 1; j < pairs.size(); ++j)
      if (SameGuid(*pairs[i].first, *pairs[j].first)) return EFI_INVALID_PARAMETER;
  for (auto &pr : pairs) DoInstall(handle, pr.first, pr.second, false);
  for (auto &pr : pairs) NotifyInstalled(*pr.first, pr.second);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoUninstallMultiple(EFI_HANDLE handle,
                                         const std::vector<std::pair<EFI_GUID *, VOID *>> &pairs) {
  EFI_STATUS st;
  if (ShouldFail(Svc::UninstallMultipleProtocolInterfaces, &st)) return st;
  Handle *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &pr : pairs) {
    bool found = false;
    for (auto &p : h->protocols)
      if (SameGuid(p.guid, *pr.first) && p.iface == pr.second) found = true;
    if (!found) return EFI_INVALID_PARAMETER;
  }
  for (auto &pr : pairs) DoUninstall(handle, pr.first, pr.second);
  return EFI_SUCCESS;
}

// ---- ConnectController --------------------------------------------------
void Firmware::SetConnectHandler(EFI_HANDLE controller, std::function<EFI_STATUS(bool)> handler) {
  connect_handlers_[controller] = std::move(handler);
}

void Firmware::ClearConnectHandler(EFI_HANDLE controller) { connect_handlers_.erase(controller); }

EFI_STATUS Firmware::DoConnectController(EFI_HANDLE controller, EFI_HANDLE *driver,
                                         EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  EFI_STATUS st;
  if (ShouldFail(Svc::ConnectController, &st)) return st;
  EFI_STATUS returned = EFI_NOT_FOUND;
  if (FindHandle(controller) == nullptr) {
    returned = EFI_INVALID_PARAMETER;
  } else {
    auto it = connect_handlers_.find(controller);
    if (it != connect_handlers_.end()) {
      auto handler = it->second;  // the handler may replace itself
      returned = handler(recursive != 0);
    }
  }
  connect_calls_.push_back(ConnectCall{controller, driver != nullptr, remaining != nullptr, recursive != 0, tpl_,
                                       returned});
  return returned;
}

}  // namespace host
