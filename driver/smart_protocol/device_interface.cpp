// Per-device S.M.A.R.T. interface: installed and removed through the hooks.
#include "entry/driver.h"

EFI_STATUS EFIAPI InstallDeviceInterface(VOID *Device, DEVICE_KIND Kind) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI UninstallDeviceInterface(VOID *Device, DEVICE_KIND Kind) { return EFI_SUCCESS; }
