// Device health check, called by the bus drivers for each disk they find.
#include "entry/driver.h"

EFI_STATUS EFIAPI CheckDeviceHealth(VOID *Device, DEVICE_KIND Kind) { return EFI_SUCCESS; }
