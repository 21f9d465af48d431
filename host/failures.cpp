// Failure injection and call counting of the simulated firmware.
#include "host/firmware.h"


#include "host/firmware_internal.h"

namespace host {

namespace {
const char *kSvcNames[] = {"RaiseTPL", "RestoreTPL", "AllocatePool", "FreePool", "CreateEvent", "SignalEvent",
                           "CloseEvent", "InstallProtocolInterface", "UninstallProtocolInterface",
                           "HandleProtocol", "RegisterProtocolNotify", "OpenProtocol", "CloseProtocol",
                           "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces",
                           "UninstallMultipleProtocolInterfaces", "Stall", "CopyMem", "SetMem", "GetVariable",
                           "SetVariable", "NewPackageList", "GetLanguages", "GetString", "ReadKeyStroke",
                           "OutputString"};
static_assert(sizeof(kSvcNames) / sizeof(kSvcNames[0]) == static_cast<size_t>(Svc::Count));
}  // namespace

const char *SvcName(Svc s) { return kSvcNames[static_cast<int>(s)]; }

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

}  // namespace host
