// The simulated firmware: trampolines and the stateful fake behind them.
#include "host/firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

Firmware *g_current = nullptr;

Firmware &F() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "host::Firmware: service called with no firmware current\n");
    std::abort();
  }
  return *g_current;
}

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- Boot services trampolines ------------------------------------------
EFI_TPL EFIAPI RaiseTplT(EFI_TPL t) { return F().DoRaiseTpl(t); }
VOID EFIAPI RestoreTplT(EFI_TPL t) { F().DoRestoreTpl(t); }
EFI_STATUS EFIAPI AllocatePoolT(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  return F().DoAllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI FreePoolT(VOID *buffer) { return F().DoFreePool(buffer); }
EFI_STATUS EFIAPI CreateEventT(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, EFI_EVENT *event) {
  return F().DoCreateEvent(type, tpl, fn, ctx, event);
}
EFI_STATUS EFIAPI SignalEventT(EFI_EVENT event) { return F().DoSignalEvent(event); }
EFI_STATUS EFIAPI CloseEventT(EFI_EVENT event) { return F().DoCloseEvent(event); }
EFI_STATUS EFIAPI InstallProtocolInterfaceT(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                            VOID *iface) {
  EFI_STATUS st;
  if (F().ShouldFail(Svc::InstallProtocolInterface, &st)) return st;
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return F().DoInstall(handle, guid, iface, true);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceT(EFI_HANDLE handle, EFI_GUID *guid, VOID *iface) {
  EFI_STATUS st;
  if (F().ShouldFail(Svc::UninstallProtocolInterface, &st)) return st;
  return F().DoUninstall(handle, guid, iface);
}
EFI_STATUS EFIAPI HandleProtocolT(EFI_HANDLE handle, EFI_GUID *guid, VOID **iface) {
  return F().DoHandleProtocol(handle, guid, iface);
}
EFI_STATUS EFIAPI RegisterProtocolNotifyT(EFI_GUID *guid, EFI_EVENT event, VOID **registration) {
  return F().DoRegisterProtocolNotify(guid, event, registration);
}
EFI_STATUS EFIAPI StallT(UINTN us) { return F().DoStall(us); }
EFI_STATUS EFIAPI OpenProtocolT(EFI_HANDLE handle, EFI_GUID *guid, VOID **iface, EFI_HANDLE agent,
                                EFI_HANDLE controller, UINT32 attributes) {
  return F().DoOpenProtocol(handle, guid, iface, agent, controller, attributes);
}
EFI_STATUS EFIAPI CloseProtocolT(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  EFI_STATUS st;
  if (F().ShouldFail(Svc::CloseProtocol, &st)) return st;
  return F().Lookup(handle, *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI LocateHandleBufferT(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *count,
                                      EFI_HANDLE **buffer) {
  return F().DoLocateHandleBuffer(type, guid, key, count, buffer);
}
EFI_STATUS EFIAPI LocateProtocolT(EFI_GUID *guid, VOID *registration, VOID **iface) {
  return F().DoLocateProtocol(guid, registration, iface);
}
// The GUID / interface pairs of a variadic call, up to the null GUID.
std::vector<std::pair<EFI_GUID *, VOID *>> ProtocolPairs(__builtin_ms_va_list &ap) {
  std::vector<std::pair<EFI_GUID *, VOID *>> pairs;
  for (;;) {
    EFI_GUID *guid = __builtin_va_arg(ap, EFI_GUID *);
    if (guid == nullptr) break;
    VOID *iface = __builtin_va_arg(ap, VOID *);
    pairs.emplace_back(guid, iface);
  }
  return pairs;
}
EFI_STATUS EFIAPI InstallMultipleT(EFI_HANDLE *handle, ...) {
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  auto pairs = ProtocolPairs(ap);
  __builtin_ms_va_end(ap);
  return F().DoInstallMultiple(handle, pairs);
}
EFI_STATUS EFIAPI UninstallMultipleT(EFI_HANDLE handle, ...) {
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  auto pairs = ProtocolPairs(ap);
  __builtin_ms_va_end(ap);
  return F().DoUninstallMultiple(handle, pairs);
}
VOID EFIAPI CopyMemT(VOID *dst, VOID *src, UINTN n) {
  F().ShouldFail(Svc::CopyMem, nullptr);
  std::memmove(dst, src, n);
}
VOID EFIAPI SetMemT(VOID *dst, UINTN n, UINT8 v) {
  F().ShouldFail(Svc::SetMem, nullptr);
  std::memset(dst, v, n);
}

// ---- Runtime services trampolines ---------------------------------------
EFI_STATUS EFIAPI GetVariableT(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) {
  return F().DoGetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI SetVariableT(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size, VOID *data) {
  return F().DoSetVariable(name, guid, attributes, size, data);
}

// ---- HII trampolines ----------------------------------------------------
EFI_STATUS EFIAPI NewPackageListT(CONST EFI_HII_DATABASE_PROTOCOL *, CONST EFI_HII_PACKAGE_LIST_HEADER *list,
                                  EFI_HANDLE, EFI_HII_HANDLE *handle) {
  return F().DoNewPackageList(list, handle);
}
EFI_STATUS EFIAPI GetLanguagesT(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE handle, CHAR8 *languages,
                                UINTN *size) {
  return F().DoGetLanguages(handle, languages, size);
}
EFI_STATUS EFIAPI GetStringT(CONST EFI_HII_STRING_PROTOCOL *, CONST CHAR8 *language, EFI_HII_HANDLE handle,
                             EFI_STRING_ID id, EFI_STRING string, UINTN *size, EFI_FONT_INFO **font) {
  return F().DoGetString(language, handle, id, string, size);
}

// ---- Console trampolines ------------------------------------------------
EFI_STATUS EFIAPI ReadKeyStrokeT(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  return F().DoReadKeyStroke(key);
}
EFI_STATUS EFIAPI InputResetT(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutputStringT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text) { return F().DoOutputString(text); }
EFI_STATUS EFIAPI OutputResetT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

const char *kSvcNames[] = {"RaiseTPL", "RestoreTPL", "AllocatePool", "FreePool", "CreateEvent", "SignalEvent",
                           "CloseEvent", "InstallProtocolInterface", "UninstallProtocolInterface",
                           "HandleProtocol", "RegisterProtocolNotify", "OpenProtocol", "CloseProtocol",
                           "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces",
                           "UninstallMultipleProtocolInterfaces", "Stall", "CopyMem", "SetMem", "GetVariable",
                           "SetVariable", "NewPackageList", "GetLanguages", "GetString", "ReadKeyStroke",
                           "OutputString"};
static_assert(sizeof(kSvcNames) / sizeof(kSvcNames[0]) == static_cast<size_t>(Svc::Count));

template <typename T>
T ReadLe(const UINT8 *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

const char *SvcName(Svc s) { return kSvcNames[static_cast<int>(s)]; }

std::string GuidKey(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), sizeof g); }

Firmware::Firmware() {
  if (g_current != nullptr) {
    std::fprintf(stderr, "host::Firmware: only one firmware may be current\n");
    std::abort();
  }
  g_current = this;

  auto &bs = boot_services_;
  bs.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  bs.Hdr.HeaderSize = sizeof bs;
  bs.RaiseTPL = RaiseTplT;
  bs.RestoreTPL = RestoreTplT;
  bs.AllocatePool = AllocatePoolT;
  bs.FreePool = FreePoolT;
  bs.CreateEvent = CreateEventT;
  bs.SignalEvent = SignalEventT;
  bs.CloseEvent = CloseEventT;
  bs.InstallProtocolInterface = InstallProtocolInterfaceT;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceT;
  bs.HandleProtocol = HandleProtocolT;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyT;
  bs.Stall = StallT;
  bs.OpenProtocol = OpenProtocolT;
  bs.CloseProtocol = CloseProtocolT;
  bs.LocateHandleBuffer = LocateHandleBufferT;
  bs.LocateProtocol = LocateProtocolT;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleT;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleT;
  bs.CopyMem = CopyMemT;
  bs.SetMem = SetMemT;

  auto &rt = runtime_services_;
  rt.Hdr.Signature = 0x56524553544e5552ULL;  // "RUNTSERV"
  rt.Hdr.HeaderSize = sizeof rt;
  rt.GetVariable = GetVariableT;
  rt.SetVariable = SetVariableT;

  hii_database_.NewPackageList = NewPackageListT;
  hii_string_.GetString = GetStringT;
  hii_string_.GetLanguages = GetLanguagesT;

  con_in_.Reset = InputResetT;
  con_in_.ReadKeyStroke = ReadKeyStrokeT;
  con_out_.Reset = OutputResetT;
  con_out_.OutputString = OutputStringT;
  con_out_.Mode = &con_out_mode_;

  auto &st = system_table_;
  st.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  st.Hdr.HeaderSize = sizeof st;
  st.BootServices = &boot_services_;
  st.RuntimeServices = &runtime_services_;
  SetConIn(true);
  SetConOut(true);

  InstallNew(EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID, &hii_database_);
  InstallNew(EFI_GUID EFI_HII_STRING_PROTOCOL_GUID, &hii_string_);
}

Firmware::~Firmware() {
  for (auto &b : blocks_) std::free(const_cast<void *>(b.first));
  blocks_.clear();
  g_current = nullptr;
}

Firmware &Firmware::Current() { return F(); }

// ---- Failure injection ------------------------------------------------------
void Firmware::Fail(Svc s, EFI_STATUS status, int nth, int times) {
  failures_[static_cast<int>(s)].push_back(Failure{status, nth - 1, times});
}

void Firmware::ClearFailures() { failures_.clear(); }

void Firmware::Count(Svc s) {
  ++calls_[static_cast<int>(s)];
  call_log_.push_back(s);
}

bool Firmware::ShouldFail(Svc s, EFI_STATUS *status) {
  Count(s);
  auto it = failures_.find(static_cast<int>(s));
  if (it == failures_.end()) return false;
  bool fail = false;
  for (auto &f : it->second) {
    if (f.times == 0) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (!fail) {
      fail = true;
      if (status != nullptr) *status = f.status;
      if (f.times > 0) --f.times;
    }
  }
  return fail;
}

// ---- TPL --------------------------------------------------------------------
EFI_TPL Firmware::DoRaiseTpl(EFI_TPL tpl) {
  Count(Svc::RaiseTPL);
  EFI_TPL old = tpl_;
  tpl_trace_.push_back(TplStep{true, tpl, old});
  if (tpl < old) ++tpl_violations_;
  tpl_ = tpl;
  return old;
}

void Firmware::DoRestoreTpl(EFI_TPL tpl) {
  Count(Svc::RestoreTPL);
  tpl_trace_.push_back(TplStep{false, tpl, tpl_});
  if (tpl > tpl_) ++tpl_violations_;
  tpl_ = tpl;
  Dispatch();
}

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

// ---- Events -------------------------------------------------------------
EFI_STATUS Firmware::DoCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, EFI_EVENT *event) {
  EFI_STATUS st;
  if (ShouldFail(Svc::CreateEvent, &st)) return st;
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0) {
    if (fn == nullptr) return EFI_INVALID_PARAMETER;
    if (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY) return EFI_INVALID_PARAMETER;
  }
  auto e = std::make_unique<Event>(Event{type, tpl, fn, ctx, false, 0});
  void *key = e.get();
  events_[key] = std::move(e);
  *event = key;
  return EFI_SUCCESS;
}

bool Firmware::EventLive(EFI_EVENT e) const { return events_.count(e) != 0; }

EFI_STATUS Firmware::DoSignalEvent(EFI_EVENT event) {
  EFI_STATUS st;
  if (ShouldFail(Svc::SignalEvent, &st)) return st;
  auto it = events_.find(event);
  if (it == events_.end()) return EFI_INVALID_PARAMETER;
  Event &e = *it->second;
  if ((e.type & EVT_NOTIFY_SIGNAL) != 0 && !e.pending) {
    e.pending = true;
    e.order = ++signal_order_;
  }
  Dispatch();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoCloseEvent(EFI_EVENT event) {
  EFI_STATUS st;
  if (ShouldFail(Svc::CloseEvent, &st)) return st;
  auto it = events_.find(event);
  if (it == events_.end()) return EFI_INVALID_PARAMETER;
  registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                      [&](const std::unique_ptr<Registration> &r) { return r->event == event; }),
                       registrations_.end());
  events_.erase(it);
  return EFI_SUCCESS;
}

// Runs pending notifications whose TPL is above the current one, highest
// TPL first, each at its own TPL.
void Firmware::Dispatch() {
  if (dispatching_) return;
  dispatching_ = true;
  for (;;) {
    Event *next = nullptr;
    void *next_key = nullptr;
    for (auto &kv : events_) {
      Event *e = kv.second.get();
      if (!e->pending || e->tpl <= tpl_) continue;
      if (next == nullptr || e->tpl > next->tpl || (e->tpl == next->tpl && e->order < next->order)) {
        next = e;
        next_key = kv.first;
      }
    }
    if (next == nullptr) break;
    next->pending = false;
    EFI_TPL saved = tpl_;
    tpl_ = next->tpl;
    EFI_EVENT_NOTIFY fn = next->fn;
    void *ctx = next->ctx;
    dispatching_ = false;  // a notification may signal further events
    fn(next_key, ctx);
    dispatching_ = true;
    tpl_ = saved;
  }
  dispatching_ = false;
}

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

EFI_STATUS Firmware::DoStall(UINTN microseconds) {
  EFI_STATUS st;
  if (ShouldFail(Svc::Stall, &st)) return st;
  stalls_.push_back(microseconds);
  if (on_stall) on_stall(microseconds);
  return EFI_SUCCESS;
}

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
  auto *bytes = static_cast<const UINT8 *>(data);
  variables_[{std::u16string(name), GuidKey(*guid)}] = {attributes, std::vector<UINT8>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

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

// ---- Consoles -----------------------------------------------------------------
void Firmware::SetConIn(bool present) { system_table_.ConIn = present ? &con_in_ : nullptr; }
void Firmware::SetConOut(bool present) { system_table_.ConOut = present ? &con_out_ : nullptr; }

EFI_STATUS Firmware::DoReadKeyStroke(EFI_INPUT_KEY *key) {
  EFI_STATUS st;
  if (ShouldFail(Svc::ReadKeyStroke, &st)) return st;
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (!key_script.empty()) {
    KeyRead r = key_script.front();
    key_script.pop_front();
    if (!EFI_ERROR(r.status)) *key = r.key;
    return r.status;
  }
  if (keyboard_device_error) return EFI_DEVICE_ERROR;
  if (++empty_reads_ > max_empty_reads) {
    runaway_reads = true;
    return EFI_DEVICE_ERROR;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Firmware::DoOutputString(const CHAR16 *text) {
  EFI_STATUS st;
  if (ShouldFail(Svc::OutputString, &st)) return st;
  if (text != nullptr) console_text += text;
  return EFI_SUCCESS;
}

// ---- Image handle ---------------------------------------------------------------
EFI_HANDLE Firmware::CreateImageHandle(const void *package_list) {
  static EFI_GUID image_marker = {0x2A6E5E10, 0x51A3, 0x4C2B, {0x9D, 0x11, 0x7A, 0x0E, 0x3C, 0x55, 0x42, 0x01}};
  EFI_HANDLE h = InstallNew(image_marker, nullptr);
  if (package_list != nullptr) {
    // The loader publishes its own copy of the resource data.
    const auto *hdr = static_cast<const UINT8 *>(package_list);
    UINT32 length = ReadLe<UINT32>(hdr + 16);
    image_packages_.push_back(std::make_unique<UINT8[]>(length));
    std::memcpy(image_packages_.back().get(), package_list, length);
    Install(&h, EFI_GUID EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, image_packages_.back().get());
  }
  return h;
}

}  // namespace host
