#include "host/status_code_sim.h"

#include <cstdio>
#include <cstdlib>

#include "entry/driver.h"

namespace host {
namespace {

StatusCodeSim *g_sim = nullptr;

EFI_STATUS EFIAPI ReportStatusCodeT(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                    CONST EFI_GUID *caller_id, EFI_STATUS_CODE_DATA *data) {
  if (g_sim == nullptr) {
    std::fprintf(stderr, "host::StatusCodeSim: ReportStatusCode called after the protocol went away\n");
    std::abort();
  }
  return g_sim->OnReport(type, value, instance, caller_id, data);
}

}  // namespace

StatusCodeSim::StatusCodeSim(Firmware &fw) : fw_(fw) {
  if (g_sim != nullptr) {
    std::fprintf(stderr, "host::StatusCodeSim: only one at a time\n");
    std::abort();
  }
  g_sim = this;
  protocol.ReportStatusCode = ReportStatusCodeT;
}

StatusCodeSim::~StatusCodeSim() {
  Uninstall();
  g_sim = nullptr;
}

void StatusCodeSim::Install() {
  if (handle_ == nullptr) handle_ = fw_.InstallNew(gStatusCodeRuntimeProtocolGuid, &protocol);
}

void StatusCodeSim::Uninstall() {
  if (handle_ != nullptr) fw_.Uninstall(handle_, gStatusCodeRuntimeProtocolGuid, &protocol);
  handle_ = nullptr;
}

void StatusCodeSim::FailReports(EFI_STATUS status, int times) {
  fail_status_ = status;
  fail_times_ = times;
}

EFI_STATUS StatusCodeSim::OnReport(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID *caller_id, const EFI_STATUS_CODE_DATA *data) {
  EFI_STATUS returned = fw_.Decide(Svc::ReportStatusCode);
  if (EFI_ERROR(returned)) {
    // decided by the firmware: recorded like the failures of FailReports
  } else if (fail_times_ != 0) {
    returned = fail_status_;
    if (fail_times_ > 0) --fail_times_;
  }
  reports.push_back(Report{type, value, instance, caller_id, data, returned});
  return returned;
}

}  // namespace host
