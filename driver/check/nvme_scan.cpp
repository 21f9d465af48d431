// NVMe pass-thru scan, run at each installation of the ready-notify protocol.
#include "check/health_check.h"
#include "check/report.h"
#include "check/signs.h"
#include "check/smart_switch.h"
#include "check/status_code.h"
#include "nvme/nvme_admin.h"
#include "screen/warning_screen.h"

namespace {

// Examines the namespaces of one controller until a log read succeeds. The
// SMART / Health log read for the scan is the controller's own (all
// namespaces), so one read answers for the controller: reading it again for
// each further namespace would only repeat the same report and screen (and
// firmware may list every namespace id the controller allows, active or not).
VOID ScanController(EFI_HANDLE handle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pass_thru) {
  NVME_SMART_HEALTH_LOG log;
  __builtin_memset(&log, 0, sizeof log);
  UINT32 namespace_id = 0xFFFFFFFF;
  while (!EFI_ERROR(pass_thru->GetNextNamespace(pass_thru, &namespace_id))) {
    if (SmartCheckEnabled()) {
      UINT32 scan_namespace = namespace_id;
      EFI_STATUS status =
          NvmeGetLogPage(pass_thru, NVME_LOG_SMART_HEALTH, &log, NVME_SMART_HEALTH_LOG_DWORDS, &scan_namespace);
      DISK_SMART_REPORT_ENTRY found = {};
      NvmeIdentity(gDriver.ScanSerialNumber, gDriver.ScanFirmwareRevision, &found);
      if (!EFI_ERROR(status)) NvmeSigns(log, &found);
      ReportCheck(handle, 0, KIND_NVME_SCAN, status, log.CriticalWarning, gDriver.ModelName, found);
      if (!EFI_ERROR(status)) {
        if ((log.CriticalWarning & NVME_CRITICAL_WARNING_MASK) != 0) {
          ReportSmartFailure();
          if (gDriver.SystemTable->ConIn != nullptr) ShowSmartWarning(KIND_NVME_SCAN, pass_thru);
        }
        return;
      }
    }
    // Switched off, or the read failed: on to the next namespace.
    __builtin_memset(&log, 0, sizeof log);
  }
}

}  // namespace

VOID EFIAPI NvmeScanNotify(EFI_EVENT Event, VOID *Context) {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gNvmePassThruProtocolGuid, nullptr, &count, &handles)))
    return;
  for (UINTN i = 0; i < count; ++i) {
    VOID *iface = nullptr;
    if (!EFI_ERROR(bs->HandleProtocol(handles[i], &gNvmeScanExcludeProtocolGuid, &iface))) continue;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gNvmePassThruProtocolGuid, &iface)) || iface == nullptr) continue;
    ScanController(handles[i], static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(iface));
  }
  bs->FreePool(handles);
}
