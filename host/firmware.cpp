// The simulated firmware: the current firmware, the EFIAPI trampolines, the
// service tables they fill, construction, and the loader's image handle. Each
// service behind the trampolines has a file of its own (pool.cpp, events.cpp,
// protocols.cpp, variables.cpp, hii.cpp, console.cpp, timing.cpp,
// failures.cpp).
#include "host/firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/firmware_internal.h"
#include "uefi/event_group.h"

namespace host {
namespace detail {
namespace {
Firmware *g_current = nullptr;
}  // namespace

Firmware &F() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "host::Firmware: service called with no firmware current\n");
    std::abort();
  }
  return *g_current;
}
}  // namespace detail

namespace {
using detail::F;
using detail::g_current;
using detail::ReadLe;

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
EFI_STATUS EFIAPI CreateEventExT(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                                  const EFI_GUID *group, EFI_EVENT *event) {
  return F().DoCreateEventEx(type, tpl, fn, ctx, group, event);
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
EFI_STATUS EFIAPI ConnectControllerT(EFI_HANDLE controller, EFI_HANDLE *driver, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                     BOOLEAN recursive) {
  return F().DoConnectController(controller, driver, remaining, recursive);
}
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

}  // namespace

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
  bs.CreateEventEx = reinterpret_cast<VOID *>(static_cast<EFI_CREATE_EVENT_EX>(CreateEventExT));
  bs.SignalEvent = SignalEventT;
  bs.CloseEvent = CloseEventT;
  bs.InstallProtocolInterface = InstallProtocolInterfaceT;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceT;
  bs.HandleProtocol = HandleProtocolT;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyT;
  bs.Stall = StallT;
  bs.ConnectController = ConnectControllerT;
  bs.OpenProtocol = OpenProtocolT;
  bs.CloseProtocol = CloseProtocolT;
  bs.OpenProtocolInformation = detail::OpenProtocolInformationT;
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
  ReleaseQuarantine();
  g_current = nullptr;
}

Firmware &Firmware::Current() { return F(); }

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
