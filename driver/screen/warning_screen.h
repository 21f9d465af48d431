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

// Shows the device line, the warning and (with a keyboard) the F1 prompt,
// and waits for F1. Device is the SATA record (KIND_AHCI) or the pass-thru
// instance (KIND_NVME, KIND_NVME_SCAN).
VOID ShowSmartWarning(DEVICE_KIND Kind, VOID *Device);

// Event notification: closes its event, shows the warning of its
// DeferredWarning context, then frees the context; a warning is shown once.
VOID EFIAPI DeferredWarningNotify(EFI_EVENT Event, VOID *Context);
