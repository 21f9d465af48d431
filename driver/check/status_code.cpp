// The failure status code, reported through the platform's status code
// runtime protocol.
#include "check/status_code.h"

EFI_STATUS ReportSmartFailure() {
  if (gDriver.StatusCode == nullptr) {
    VOID *protocol = nullptr;
    EFI_STATUS status = gDriver.BootServices->LocateProtocol(&gStatusCodeRuntimeProtocolGuid, nullptr, &protocol);
    if (EFI_ERROR(status)) return status;
    // An installation without an interface cannot take a report; the next
    // report looks again.
    if (protocol == nullptr) return EFI_NOT_FOUND;
    gDriver.StatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL *>(protocol);
  }
  return gDriver.StatusCode->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                                              EFI_IO_BUS_ATA_ATAPI | EFI_IOB_ATA_BUS_SMART_OVERTHRESHOLD, 0,
                                              nullptr, nullptr);
}
