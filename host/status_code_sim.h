// A simulated EFI_STATUS_CODE_RUNTIME_PROTOCOL that records every
// ReportStatusCode call. It can be installed and removed at any moment and
// made to fail. One at a time (ReportStatusCode carries no interface
// pointer, so calls reach the one alive); destroy it before its firmware.
#pragma once
#include <vector>

#include "host/firmware.h"
#include "uefi/status_code.h"

namespace host {

class StatusCodeSim {
 public:
  struct Report {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    UINT32 instance;
    const EFI_GUID *caller_id;
    const EFI_STATUS_CODE_DATA *data;
    EFI_STATUS returned;  // what the call answered (injected failures included)
    // The report itself, without what it answered.
    bool SameReport(const Report &o) const {
      return type == o.type && value == o.value && instance == o.instance && caller_id == o.caller_id &&
             data == o.data;
    }
  };

  explicit StatusCodeSim(Firmware &fw);
  ~StatusCodeSim();
  StatusCodeSim(const StatusCodeSim &) = delete;
  StatusCodeSim &operator=(const StatusCodeSim &) = delete;

  // Installs the protocol on a handle of its own / removes it again.
  void Install();
  void Uninstall();
  bool Installed() const { return handle_ != nullptr; }

  // The next `times` calls (times < 0: every call) answer `status`; they are
  // still recorded.
  void FailReports(EFI_STATUS status, int times = 1);

  std::vector<Report> reports;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol{};

  // Called by the protocol's entry point.
  EFI_STATUS OnReport(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                      const EFI_GUID *caller_id, const EFI_STATUS_CODE_DATA *data);

 private:
  Firmware &fw_;
  EFI_HANDLE handle_ = nullptr;
  EFI_STATUS fail_status_ = EFI_SUCCESS;
  int fail_times_ = 0;
};

}  // namespace host
