// The bridge's entry point, the wait for the hooks protocol, the hand-over
// and the unload.
#include "efi/bridge/bridge.h"

DISK_SMART_BRIDGE_GLOBALS gDiskSmartBridge;

namespace {

// Releases every item of a list that Release (item) lets go (a success);
// the others stay. An item a deferred warning may hold leaves the list but
// keeps its pool. Returns the first refusal.
template <typename T, typename F>
EFI_STATUS ReleaseList(T **Head, F Release) {
  EFI_STATUS result = EFI_SUCCESS;
  while (*Head != nullptr) {
    T *item = *Head;
    EFI_STATUS status = Release(item);
    if (EFI_ERROR(status)) {
      if (!EFI_ERROR(result)) result = status;
      Head = &item->Next;
      continue;
    }
    *Head = item->Next;
    if (!item->MayBeDeferred) BridgeFree(item);
  }
  return result;
}

// The interface goes before the record.
EFI_STATUS ReleaseSata(BRIDGE_SATA_DEVICE *Device) {
  return gDiskSmartBridge.Hooks->UninstallDeviceInterface(&Device->Record, KIND_AHCI);
}

// The interface, then the exclusion marker, go before the record.
EFI_STATUS ReleaseNvme(BRIDGE_NVME_CONTROLLER *Controller) {
  EFI_STATUS status = gDiskSmartBridge.Hooks->UninstallDeviceInterface(&Controller->Record, KIND_NVME);
  if (EFI_ERROR(status)) return status;
  BridgeRemoveNvmeMarker(Controller);
  return Controller->MarkerInstalled ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

}  // namespace

BOOLEAN BridgeCheck(VOID *Record, DEVICE_KIND Kind) {
  BOOLEAN withoutConIn = gDiskSmartBridge.SystemTable->ConIn == nullptr;
  gDiskSmartBridge.Hooks->CheckDeviceHealth(Record, Kind);
  return withoutConIn;
}

VOID BridgeHandOver() {
  if (gDiskSmartBridge.HandedOver || gDiskSmartBridge.Hooks == nullptr) return;
  gDiskSmartBridge.HandedOver = TRUE;
  BridgeHandOverSata();
  BridgeHandOverNvme();
}

VOID EFIAPI BridgeHooksNotify(EFI_EVENT Event, VOID *Context) {
  VOID *hooks = nullptr;
  if (EFI_ERROR(gDiskSmartBridge.BootServices->LocateProtocol(&gBridgeHooksProtocolGuid,
                                                              gDiskSmartBridge.HooksRegistration, &hooks)) ||
      hooks == nullptr)
    return;
  gDiskSmartBridge.BootServices->CloseEvent(Event);
  gDiskSmartBridge.HooksEvent = nullptr;
  gDiskSmartBridge.HooksRegistration = nullptr;
  gDiskSmartBridge.Hooks = static_cast<DISK_SMART_HOOKS_PROTOCOL *>(hooks);
  BridgeHandOver();
}

extern "C" EFI_STATUS EFIAPI DiskSmartBridgeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gDiskSmartBridge.ImageHandle = ImageHandle;
  gDiskSmartBridge.SystemTable = SystemTable;
  gDiskSmartBridge.BootServices = SystemTable->BootServices;
  gDiskSmartBridge.RuntimeServices = SystemTable->RuntimeServices;
  EFI_BOOT_SERVICES *bs = gDiskSmartBridge.BootServices;

  VOID *image = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(ImageHandle, &gBridgeLoadedImageProtocolGuid, &image)) && image != nullptr)
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(image)->Unload = reinterpret_cast<VOID *>(DiskSmartBridgeUnload);

  VOID *hooks = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&gBridgeHooksProtocolGuid, nullptr, &hooks)) && hooks != nullptr) {
    gDiskSmartBridge.Hooks = static_cast<DISK_SMART_HOOKS_PROTOCOL *>(hooks);
    BridgeHandOver();
    return EFI_SUCCESS;
  }

  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BridgeHooksNotify, nullptr,
                                      &gDiskSmartBridge.HooksEvent);
  if (EFI_ERROR(status)) {
    gDiskSmartBridge.HooksEvent = nullptr;
    return status;
  }
  status = bs->RegisterProtocolNotify(&gBridgeHooksProtocolGuid, gDiskSmartBridge.HooksEvent,
                                      &gDiskSmartBridge.HooksRegistration);
  if (EFI_ERROR(status)) {
    bs->CloseEvent(gDiskSmartBridge.HooksEvent);
    gDiskSmartBridge.HooksEvent = nullptr;
    gDiskSmartBridge.HooksRegistration = nullptr;
  }
  return status;
}

EFI_STATUS EFIAPI DiskSmartBridgeUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS result = EFI_SUCCESS;
  if (gDiskSmartBridge.Hooks != nullptr) {
    EFI_STATUS sata = ReleaseList(&gDiskSmartBridge.SataDevices, ReleaseSata);
    EFI_STATUS nvme = ReleaseList(&gDiskSmartBridge.NvmeControllers, ReleaseNvme);
    result = EFI_ERROR(sata) ? sata : nvme;
  }
  if (EFI_ERROR(result)) return result;
  if (gDiskSmartBridge.HooksEvent != nullptr) {
    gDiskSmartBridge.BootServices->CloseEvent(gDiskSmartBridge.HooksEvent);
    gDiskSmartBridge.HooksEvent = nullptr;
    gDiskSmartBridge.HooksRegistration = nullptr;
  }
  return EFI_SUCCESS;
}
