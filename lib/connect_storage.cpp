// The PCI mass-storage controllers, connected (connect_storage.h).
#include "lib/connect_storage.h"

EFI_STATUS ConnectStorageControllers(EFI_BOOT_SERVICES *Bs, STORAGE_CONNECT_COUNTS *Counts,
                                     STORAGE_CONNECT_REPORT Report, VOID *Context) {
  STORAGE_CONNECT_COUNTS counts = {};
  EFI_GUID pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;
  UINTN found = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = Bs->LocateHandleBuffer(ByProtocol, &pci_io_guid, nullptr, &found, &handles);
  if (status == EFI_NOT_FOUND) {
    found = 0;
    handles = nullptr;
    status = EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    if (Counts != nullptr) *Counts = counts;
    return status;
  }
  for (UINTN i = 0; i < found; ++i) {
    VOID *iface = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(handles[i], &pci_io_guid, &iface)) || iface == nullptr) continue;
    auto *pci_io = static_cast<EFI_PCI_IO_PROTOCOL *>(iface);
    ++counts.Functions;
    UINT8 class_code[3] = {0, 0, 0};
    if (EFI_ERROR(pci_io->Pci.Read(pci_io, EfiPciIoWidthUint8, PCI_CLASS_CODE_OFFSET, 3, class_code))) continue;
    if (class_code[2] != PCI_CLASS_MASS_STORAGE) continue;
    ++counts.Storage;
    EFI_STATUS connected = Bs->ConnectController(handles[i], nullptr, nullptr, FALSE);
    if (!EFI_ERROR(connected))
      ++counts.Connected;
    else if (connected == EFI_NOT_FOUND)
      ++counts.NoDriver;
    else
      ++counts.Refused;
    if (Report != nullptr) Report(Context, handles[i], pci_io, class_code, connected);
  }
  if (handles != nullptr) Bs->FreePool(handles);
  if (Counts != nullptr) *Counts = counts;
  return EFI_SUCCESS;
}
