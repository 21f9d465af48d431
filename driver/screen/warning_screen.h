// The boot-screen warning for a drive whose threshold is exceeded, and the
// notification that shows a warning put off until a keyboard is there.
#pragma once
#include "entry/driver.h"

// The context of a put-off warning: 16 bytes of pool.
struct DeferredWarning {
  UINT32 Kind;
  VOID *Device;
};
static_assert(sizeof(DeferredWarning) == 16);

// Seconds the F1 prompt waits before the boot goes on as if F1 had been
// pressed; 0 (the default) waits for F1 as long as it takes. Integrators set
// it in the built image file without rebuilding: in the image it is
// read-only data whose initial value lies in the file at the offset of the
// symbol gDiskSmartF1Timeout (the link map DiskSmartDxe.map gives its
// address; scripts/f1-timeout.py reads and sets it), which is why the driver
// reads it through a volatile access (DISKSMART_PATCHABLE, entry/driver.h). The host tests set it.
extern "C" DISKSMART_PATCHABLE UINT32 gDiskSmartF1Timeout;

// Shows the device line, the warning and (with a keyboard) the F1 prompt,
// and waits for F1 (or the time-out, counted down on ConOut). Device is the
// SATA record (KIND_AHCI) or the pass-thru instance (KIND_NVME,
// KIND_NVME_SCAN).
VOID ShowSmartWarning(DEVICE_KIND Kind, VOID *Device);

// Event notification: closes its event, shows the warning of its
// DeferredWarning context, then frees the context; a warning is shown once.
VOID EFIAPI DeferredWarningNotify(EFI_EVENT Event, VOID *Context);
