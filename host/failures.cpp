// Failure injection and call counting of the simulated firmware.
#include "host/firmware.h"


#include "host/firmware_internal.h"

namespace host {

namespace {
const char *kSvcNames[] = {"RaiseTPL", "RestoreTPL", "AllocatePool", "FreePool", "CreateEvent", "CreateEventEx",
                           "SignalEvent", "CloseEvent", "InstallProtocolInterface", "UninstallProtocolInterface",
                           "HandleProtocol", "RegisterProtocolNotify", "OpenProtocol", "CloseProtocol",
                           "OpenProtocolInformation", "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces",
                           "UninstallMultipleProtocolInterfaces", "ConnectController", "Stall", "CopyMem", "SetMem",
                           "GetVariable", "SetVariable", "NewPackageList", "GetLanguages", "GetString",
                           "ReadKeyStroke", "OutputString", "ReportStatusCode", "ShowMessage", "PrepareMessages",
                           "SataCommand", "NvmePassThru", "NvmeGetNextNamespace", "AtaPassThru", "AtaGetNextPort",
                           "AtaGetNextDevice", "AtaBuildDevicePath", "PciIoRead"};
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
  if (ProviderService(s)) ++provider_calls_;
  call_log_.push_back(s);
}

bool Firmware::ShouldFail(Svc s, EFI_STATUS *status, EFI_STATUS *warning) {
  Count(s);
  if (warning != nullptr) *warning = EFI_SUCCESS;
  if (status == nullptr) return false;  // a service without a status (CopyMem, SetMem): counted only
  size_t index = decidable_calls_++;
  auto it = failures_.find(static_cast<int>(s));
  if (it != failures_.end()) {
    bool fail = false;
    for (auto &f : it->second) {
      if (f.times == 0) continue;
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      if (!fail) {
        fail = true;
        *status = f.status;
        if (f.times > 0) --f.times;
      }
    }
    if (fail) return true;
  }
  if (!decide) return false;
  EFI_STATUS decided = decide(s, index);
  if (EFI_ERROR(decided)) {
    *status = decided;
    return true;
  }
  if (warning != nullptr) *warning = decided;
  return false;
}

EFI_STATUS Firmware::Decide(Svc s) {
  EFI_STATUS status = EFI_SUCCESS, warning = EFI_SUCCESS;
  if (ShouldFail(s, &status, &warning)) return status;
  return warning;
}

}  // namespace host
