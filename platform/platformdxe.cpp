// DiskSmartPlatformDxe: the platform's part for DiskSmartDxe in firmware
// that has none of it (OVMF), as a DXE driver dispatched from the firmware
// volume. It is the reference for what a platform provides:
//
//  - BOOT_MESSAGE_PROTOCOL from its start: each line goes to ConOut (when
//    there is one) as a boot screen shows it, the screen cleared before the
//    first line (lib/boot_message_service.h);
//  - READY_NOTIFY_PROTOCOL, installed once, on a handle of its own, when
//    the boot manager first signals the ready-to-boot event group: by then
//    BDS has connected the consoles (ConIn and ConOut are set), so the
//    driver's NVMe scan and the warnings put off for a console run there,
//    before the first boot option starts. Loaded from the UEFI shell (the
//    shell protocol exists), the boot is past that point: it installs the
//    protocol at once;
//  - the disk controllers connected: a boot manager that boots fast (a boot
//    order naming only the boot disk, a kernel started straight from the
//    firmware) connects only the devices on its way, and a disk whose
//    controller nobody connects is never checked. Just before it installs
//    READY_NOTIFY_PROTOCOL it connects every PCI mass-storage controller
//    that no driver manages yet (lib/connect_storage.h), once, unless
//    gDiskSmartConnectStorage (platformdxe.h) is 0;
//  - the "Setup" switch: it writes no "Setup" variable. A platform's own
//    setup owns that variable and its layout; one that exists is left
//    alone, and a missing one reads as "on", which is what this platform
//    wants. A "Setup" variable written by any other means (the shell's
//    setvar, a prepared variable store) is what the driver reads.
//
// Its entry point needs no protocol (dependency expression TRUE); it has no
// unload: what it installs points into the image.
#include "uefi/base.h"
#include "uefi/event_group.h"
#include "uefi/system_table.h"

#include "lib/boot_message_service.h"
#include "lib/connect_storage.h"
#include "lib/guid.h"
#include "platform/platformdxe.h"

extern "C" PLATFORM_PATCHABLE UINT32 gDiskSmartConnectStorage = DISK_SMART_CONNECT_STORAGE_DEFAULT;

namespace {

EFI_GUID gReadyToBootGroupGuid = EFI_EVENT_GROUP_READY_TO_BOOT;
EFI_GUID gShellProtocolGuid = EFI_SHELL_PROTOCOL_GUID;

struct PLATFORM_DXE {
  EFI_BOOT_SERVICES *Bs;
  EFI_EVENT ReadyToBootEvent;
  EFI_HANDLE MessageHandle;
  EFI_HANDLE ReadyHandle;  // set once READY_NOTIFY_PROTOCOL is installed
  bool StorageConnected;   // the storage controllers' connection has run
};

PLATFORM_DXE gPlatformDxe;

// The storage controllers first (once), then READY_NOTIFY_PROTOCOL (once).
VOID InstallReadyNotify() {
  if (!gPlatformDxe.StorageConnected) {
    gPlatformDxe.StorageConnected = true;
    if (gDiskSmartConnectStorage != 0) ConnectStorageControllers(gPlatformDxe.Bs, nullptr, nullptr, nullptr);
  }
  if (gPlatformDxe.ReadyHandle != nullptr) return;
  EFI_HANDLE handle = nullptr;
  if (!EFI_ERROR(gPlatformDxe.Bs->InstallProtocolInterface(&handle, &gReadyNotifyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                           nullptr)))
    gPlatformDxe.ReadyHandle = handle;
}

// The boot manager signals the ready-to-boot group before each boot option
// it tries. The event is closed once READY_NOTIFY_PROTOCOL is in place; a
// refused installation is tried again at the next signal.
VOID EFIAPI ReadyToBootNotify(EFI_EVENT Event, VOID *Context) {
  InstallReadyNotify();
  if (gPlatformDxe.ReadyHandle != nullptr && !EFI_ERROR(gPlatformDxe.Bs->CloseEvent(Event)))
    gPlatformDxe.ReadyToBootEvent = nullptr;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PlatformDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  gPlatformDxe = {};
  gPlatformDxe.Bs = bs;
  gBootMessageService = {};
  gBootMessageService.St = SystemTable;
  gBootMessageService.Plain = true;
  EFI_STATUS status = bs->InstallProtocolInterface(&gPlatformDxe.MessageHandle, &gBootMessageProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &gBootMessage);
  if (EFI_ERROR(status)) return status;

  VOID *shell = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&gShellProtocolGuid, nullptr, &shell)) && shell != nullptr) {
    InstallReadyNotify();
    return EFI_SUCCESS;
  }
  status = reinterpret_cast<EFI_CREATE_EVENT_EX>(bs->CreateEventEx)(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, nullptr, &gReadyToBootGroupGuid,
      &gPlatformDxe.ReadyToBootEvent);
  if (EFI_ERROR(status)) {
    // The image is unloaded on an error: nothing may point into it. Should
    // the message protocol not come off, the image stays (without its ready
    // notification) rather than leave it pointing into freed memory.
    gPlatformDxe.ReadyToBootEvent = nullptr;
    if (EFI_ERROR(bs->UninstallProtocolInterface(gPlatformDxe.MessageHandle, &gBootMessageProtocolGuid,
                                                 &gBootMessage)))
      return EFI_SUCCESS;
    gPlatformDxe.MessageHandle = nullptr;
  }
  return status;
}
