// NVMe pass-thru scan, run at each installation of the ready-notify protocol.
#include "entry/driver.h"

VOID EFIAPI NvmeScanNotify(EFI_EVENT Event, VOID *Context) {}
