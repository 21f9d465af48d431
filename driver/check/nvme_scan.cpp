// NVMe pass-thru scan, run at each installation of the ready-notify protocol.
#include "entry/driver.h"

VOID EFIAPI NvmeScanNotify(EFI_EVENT Event, VOID *Context) {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gNvmePassThruProtocolGuid, nullptr, &count, &handles)) ||
      count == 0)
    return;
  bs->FreePool(handles);
}
