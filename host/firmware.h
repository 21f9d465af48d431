// The host platform: a simulated UEFI firmware for the host tests.
//
// One host::Firmware object at a time is "current". It owns a real
// EFI_SYSTEM_TABLE with boot and runtime service tables whose entries are
// EFIAPI trampolines into that object, so the driver calls it exactly as it
// calls real firmware. It tracks every pool block, keeps a protocol database
// with handles and notifications, events with TPL-ordered dispatch, a
// variable store, an HII database and string protocol that parse real
// package lists, and consoles. Any service can be made to fail on demand.
// Never linked into an image.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/base.h"
#include "uefi/hii.h"
#include "uefi/system_table.h"

namespace host {

// Every service that failure injection and call counting know.
enum class Svc : int {
  RaiseTPL,
  RestoreTPL,
  AllocatePool,
  FreePool,
  CreateEvent,
  CreateEventEx,
  SignalEvent,
  CloseEvent,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  RegisterProtocolNotify,
  OpenProtocol,
  CloseProtocol,
  OpenProtocolInformation,
  LocateHandleBuffer,
  LocateProtocol,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  ConnectController,
  Stall,
  CopyMem,
  SetMem,
  GetVariable,
  SetVariable,
  NewPackageList,
  GetLanguages,
  GetString,
  ReadKeyStroke,
  OutputString,
  // Services of the simulated providers beside the firmware (host/*_sim.*),
  // counted and decided here like the firmware's own.
  ReportStatusCode,      // status code runtime protocol
  ShowMessage,           // boot message protocol
  PrepareMessages,
  SataCommand,           // an AHCI bus driver record's function table (data-in, data-transfer, non-data)
  NvmePassThru,          // NVMe pass-thru: PassThru
  NvmeGetNextNamespace,  //                 GetNextNamespace
  AtaPassThru,           // ATA pass-thru:  PassThru
  AtaGetNextPort,        //                 GetNextPort
  AtaGetNextDevice,      //                 GetNextDevice
  AtaBuildDevicePath,    //                 BuildDevicePath
  PciIoRead,             // PCI I/O: Pci.Read (configuration space)
  Count
};
const char *SvcName(Svc s);

// One TPL change made through RaiseTPL / RestoreTPL.
struct TplStep {
  bool raise;     // true: RaiseTPL, false: RestoreTPL
  EFI_TPL tpl;    // the argument
  EFI_TPL before; // the TPL before the call
  bool operator==(const TplStep &o) const { return raise == o.raise && tpl == o.tpl && before == o.before; }
};

// A scripted key read: ReadKeyStroke returns status and, on success, key.
struct KeyRead {
  EFI_STATUS status;
  EFI_INPUT_KEY key;
};

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  static Firmware &Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_services_; }

  // ---- Failure injection and call counting ----------------------------
  // The nth call from now (1 = the next one) of `s` returns `status`, and so
  // do the `times` - 1 calls after it (times < 0: every call from then on).
  // A failing call changes nothing.
  void Fail(Svc s, EFI_STATUS status, int nth = 1, int times = 1);
  void ClearFailures();
  size_t Calls(Svc s) const { return calls_[static_cast<int>(s)]; }
  // Every service call in order (RaiseTPL/RestoreTPL and pool included, and
  // the simulated providers' calls, from Svc::ReportStatusCode on).
  const std::vector<Svc> &CallLog() const { return call_log_; }
  static bool ProviderService(Svc s) { return s >= Svc::ReportStatusCode; }
  // Calls of the firmware's own services (the log without the providers').
  size_t FirmwareCalls() const { return call_log_.size() - provider_calls_; }

  // ---- Deciding any call (the failure sweep, the scenario fuzzer) -------
  // Called for every call that answers a status (every counted call but
  // RaiseTPL, RestoreTPL, CopyMem and SetMem), with its service and its
  // index among such calls since the firmware was made. It answers
  // EFI_SUCCESS to let the call run, an error to fail it (nothing done), or
  // a warning (positive) to let it run and answer that warning, for the
  // services that can (OutputString, ShowMessage, PrepareMessages,
  // SataCommand); elsewhere a warning runs the call as usual. Fail() takes
  // precedence.
  std::function<EFI_STATUS(Svc, size_t)> decide;
  size_t DecidableCalls() const { return decidable_calls_; }
  // Counts a call of a simulated provider and decides it (Fail() first,
  // then `decide`): an error means fail, a warning means run and answer it,
  // EFI_SUCCESS means run.
  EFI_STATUS Decide(Svc s);

  // ---- Pool -------------------------------------------------------------
  size_t LiveBlocks() const { return blocks_.size(); }
  bool IsLive(const void *p) const { return blocks_.count(p) != 0; }
  size_t BlockSize(const void *p) const;
  std::vector<const void *> LiveBlockList() const;
  // Frees that were not of a live block (must stay 0).
  size_t BadFrees() const { return bad_frees_; }
  // Allocations of a type other than EfiBootServicesData (must stay 0).
  size_t ForeignPoolTypes() const { return foreign_pool_types_; }
  // Bytes in live blocks, and the most there were since ResetPoolPeak().
  size_t LiveBytes() const { return live_bytes_; }
  size_t PeakBytes() const { return peak_bytes_; }
  void ResetPoolPeak() { peak_bytes_ = live_bytes_; }
  // New pool blocks are filled with this byte so that reliance on
  // uninitialised pool shows up.
  static constexpr UINT8 kPoolFill = 0xAF;
  // Freed blocks are overwritten with this byte and kept out of the C
  // library's hands until the firmware is destroyed (or the quarantine
  // outgrows kQuarantineBytes), so a read after FreePool finds this byte,
  // as it would on firmware that reuses freed pool at once. In the
  // sanitized build the kept blocks are poisoned as well.
  static constexpr UINT8 kFreedFill = 0xDF;
  static constexpr size_t kQuarantineBytes = size_t{64} << 20;
  // A block owned by the firmware but freed by its receiver (handle buffers).
  void *FirmwareAllocate(size_t size);

  // ---- Protocol database ------------------------------------------------
  // Direct access for tests; no counting, no injection, notifications fire.
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *iface);
  // Installs on a new handle and returns it.
  EFI_HANDLE InstallNew(const EFI_GUID &guid, void *iface);
  void *Lookup(EFI_HANDLE handle, const EFI_GUID &guid) const;
  // Handles carrying `guid`, in installation order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &guid) const;
  bool HandleValid(EFI_HANDLE handle) const;
  // Removes every installation of `guid` (e.g. to take the HII string protocol away).
  void RemoveAll(const EFI_GUID &guid);

  // ---- Events and TPL ---------------------------------------------------
  bool EventLive(EFI_EVENT e) const;
  size_t LiveEvents() const { return events_.size(); }
  EFI_TPL Tpl() const { return tpl_; }
  // Signals every event of an event group (CreateEventEx), as the boot
  // manager does for the ready-to-boot group before a boot option; false
  // when the group has no event.
  bool SignalGroup(const EFI_GUID &group);
  // Live events of a group.
  size_t GroupEvents(const EFI_GUID &group) const;
  const std::vector<TplStep> &TplTrace() const { return tpl_trace_; }
  // RaiseTPL below the current TPL or RestoreTPL above it (must stay 0).
  size_t TplViolations() const { return tpl_violations_; }
  const std::vector<UINTN> &Stalls() const { return stalls_; }
  // Called at every Stall, after it is recorded.
  std::function<void(UINTN)> on_stall;

  // ---- Variables --------------------------------------------------------
  void SetVar(const std::u16string &name, const EFI_GUID &guid, const std::vector<UINT8> &data,
              UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  void DeleteVar(const std::u16string &name, const EFI_GUID &guid);
  bool HasVar(const std::u16string &name, const EFI_GUID &guid) const;
  std::vector<UINT8> Var(const std::u16string &name, const EFI_GUID &guid) const;
  // The attributes the variable was set with (0: no such variable).
  UINT32 VarAttributes(const std::u16string &name, const EFI_GUID &guid) const;

  // ---- HII ----------------------------------------------------------------
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase() { return &hii_database_; }
  EFI_HII_STRING_PROTOCOL *HiiString() { return &hii_string_; }
  size_t PackageLists() const { return package_lists_.size(); }
  // A string of a registered package list, for assertions; empty optional
  // is reported as ok == false.
  bool PackageString(EFI_HII_HANDLE handle, const std::string &language, EFI_STRING_ID id,
                     std::u16string *out) const;

  // ---- Consoles -----------------------------------------------------------
  // Both consoles are present at start. Removing them leaves null pointers
  // in the system table.
  void SetConIn(bool present);
  void SetConOut(bool present);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn() { return &con_in_; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut() { return &con_out_; }
  // Key reads in order; when the script is empty ReadKeyStroke returns
  // EFI_NOT_READY, or EFI_DEVICE_ERROR in device-error mode.
  std::deque<KeyRead> key_script;
  bool keyboard_device_error = false;
  // A loop that keeps reading an empty keyboard is cut off with
  // EFI_DEVICE_ERROR after this many reads, and runaway_reads is set.
  size_t max_empty_reads = 100000;
  bool runaway_reads = false;
  std::u16string console_text;

  // ---- ConnectController --------------------------------------------------
  // What ConnectController does for a controller: the function gets the
  // Recursive argument and answers the call (host::PciIoSim sets one for
  // its function). A handle without one answers EFI_NOT_FOUND (no driver);
  // an invalid handle EFI_INVALID_PARAMETER.
  void SetConnectHandler(EFI_HANDLE controller, std::function<EFI_STATUS(bool recursive)> handler);
  void ClearConnectHandler(EFI_HANDLE controller);
  struct ConnectCall {
    EFI_HANDLE controller;
    bool driver_given;          // DriverImageHandle was not null
    bool remaining_path_given;  // RemainingDevicePath was not null
    bool recursive;
    EFI_TPL tpl;
    EFI_STATUS returned;
  };
  // Every ConnectController call that was not failed by injection, in order.
  const std::vector<ConnectCall> &ConnectCalls() const { return connect_calls_; }

  // ---- Open protocol information (host/open_information.cpp) -------------
  // What OpenProtocolInformation answers for a handle's protocol: the
  // entries a test puts here, as a driver's Start (BY_DRIVER) or a bus
  // driver's child handles (BY_CHILD_CONTROLLER) would leave them. OpenProtocol
  // and CloseProtocol do not change them; a handle's entries go with the
  // handle. The answer is a firmware-owned pool block (its receiver frees it),
  // allocated also for no entry; EFI_NOT_FOUND for a protocol the handle
  // does not carry.
  void AddOpenEntry(EFI_HANDLE handle, const EFI_GUID &guid, const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &entry);
  void ClearOpenEntries(EFI_HANDLE handle);
  EFI_STATUS DoOpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *guid,
                                       EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);

  // ---- Image handle -------------------------------------------------------
  // A handle standing for the driver's loaded image; carries the package
  // list protocol when a package list is given.
  EFI_HANDLE CreateImageHandle(const void *package_list);

  // ---- Internal (called by the trampolines) ------------------------------
  // Counts the call; true: fail it with *status. A service that can run and
  // answer a warning passes `warning`, which then holds the warning to
  // answer (EFI_SUCCESS: none).
  bool ShouldFail(Svc s, EFI_STATUS *status, EFI_STATUS *warning = nullptr);
  EFI_TPL DoRaiseTpl(EFI_TPL tpl);
  void DoRestoreTpl(EFI_TPL tpl);
  EFI_STATUS DoAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS DoFreePool(VOID *buffer);
  EFI_STATUS DoCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, EFI_EVENT *event);
  EFI_STATUS DoCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx, const EFI_GUID *group,
                             EFI_EVENT *event);
  EFI_STATUS DoConnectController(EFI_HANDLE controller, EFI_HANDLE *driver, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                 BOOLEAN recursive);
  EFI_STATUS DoSignalEvent(EFI_EVENT event);
  EFI_STATUS DoCloseEvent(EFI_EVENT event);
  EFI_STATUS DoInstall(EFI_HANDLE *handle, const EFI_GUID *guid, VOID *iface, bool notify);
  EFI_STATUS DoUninstall(EFI_HANDLE handle, const EFI_GUID *guid, VOID *iface);
  EFI_STATUS DoHandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface);
  EFI_STATUS DoRegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event, VOID **registration);
  EFI_STATUS DoOpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface, EFI_HANDLE agent,
                            EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS DoLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key, UINTN *count,
                                  EFI_HANDLE **buffer);
  EFI_STATUS DoLocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **iface);
  EFI_STATUS DoInstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &pairs);
  EFI_STATUS DoUninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &pairs);
  EFI_STATUS DoStall(UINTN microseconds);
  EFI_STATUS DoGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data);
  EFI_STATUS DoSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                           const VOID *data);
  EFI_STATUS DoNewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HII_HANDLE *handle);
  EFI_STATUS DoGetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size);
  EFI_STATUS DoGetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                         UINTN *size);
  EFI_STATUS DoReadKeyStroke(EFI_INPUT_KEY *key);
  EFI_STATUS DoOutputString(const CHAR16 *text);

 private:
  struct Protocol {
    EFI_GUID guid;
    void *iface;
  };
  struct Handle {
    std::vector<Protocol> protocols;
  };
  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY fn;
    void *ctx;
    bool pending;
    unsigned long long order;  // signal order, for dispatch among equal TPLs
    bool in_group;
    EFI_GUID group;
  };
  struct Registration {
    EFI_GUID guid;
    EFI_EVENT event;
    std::deque<void *> fresh;  // interfaces installed since, not yet located
  };
  struct StringPackage {
    std::string language;
    std::map<EFI_STRING_ID, std::u16string> strings;
  };
  struct PackageList {
    std::vector<StringPackage> string_packages;
  };
  struct Failure {
    EFI_STATUS status;
    int skip;
    int times;
  };

  Handle *FindHandle(EFI_HANDLE h) const;
  void Dispatch();
  void NotifyInstalled(const EFI_GUID &guid, void *iface);
  void Count(Svc s);

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_HII_DATABASE_PROTOCOL hii_database_{};
  EFI_HII_STRING_PROTOCOL hii_string_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};

  size_t calls_[static_cast<int>(Svc::Count)] = {};
  size_t decidable_calls_ = 0;
  size_t provider_calls_ = 0;
  std::vector<Svc> call_log_;
  std::map<int, std::vector<Failure>> failures_;

  std::map<const void *, size_t> blocks_;
  size_t live_bytes_ = 0;
  size_t peak_bytes_ = 0;
  std::deque<std::pair<void *, size_t>> quarantine_;  // freed blocks, oldest first
  size_t quarantine_bytes_ = 0;
  void Quarantine(void *p, size_t size);
  void ReleaseQuarantine();
  size_t bad_frees_ = 0;
  size_t foreign_pool_types_ = 0;

  std::vector<std::unique_ptr<Handle>> handles_;  // in creation order
  std::map<void *, std::unique_ptr<Event>> events_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  unsigned long long signal_order_ = 0;
  EFI_TPL tpl_ = TPL_APPLICATION;
  std::vector<TplStep> tpl_trace_;
  size_t tpl_violations_ = 0;
  bool dispatching_ = false;
  std::vector<UINTN> stalls_;
  std::map<EFI_HANDLE, std::function<EFI_STATUS(bool)>> connect_handlers_;
  std::vector<ConnectCall> connect_calls_;
  struct OpenEntry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY entry;
  };
  std::vector<OpenEntry> open_entries_;
  void MarkPending(Event &e);
  // CreateEvent and CreateEventEx (group: null for none) once not failed.
  EFI_STATUS NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, const EFI_GUID *group,
                      EFI_EVENT *event);
  size_t empty_reads_ = 0;

  std::map<std::pair<std::u16string, std::string>, std::pair<UINT32, std::vector<UINT8>>> variables_;
  std::vector<std::unique_ptr<PackageList>> package_lists_;
  std::vector<std::unique_ptr<UINT8[]>> image_packages_;
};

std::string GuidKey(const EFI_GUID &g);

}  // namespace host
