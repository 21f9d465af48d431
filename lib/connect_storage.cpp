// The PCI mass-storage controllers, connected (connect_storage.h).
#include "lib/connect_storage.h"

#include "uefi/ata_pass_thru.h"

namespace {

constexpr UINT16 kFirst = 0xFFFF;
// Bounds of the ATA enumeration, against a protocol that never ends it.
constexpr UINTN kMaxPorts = 256;
constexpr UINTN kMaxDevicesPerPort = 16;

// What the open list of one protocol of a handle shows.
struct OPEN_USE {
  bool Known;       // OpenProtocolInformation answered
  bool ByDriver;    // an agent holds it BY_DRIVER
  UINTN Children;   // child handles holding it BY_CHILD_CONTROLLER (each once)
};

OPEN_USE OpenUse(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle, EFI_GUID *Protocol) {
  OPEN_USE use = {};
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  // The buffer is the caller's only on success.
  if (EFI_ERROR(Bs->OpenProtocolInformation(Handle, Protocol, &entries, &count))) return use;
  use.Known = entries != nullptr || count == 0;
  for (UINTN i = 0; use.Known && i < count; ++i) {
    if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) use.ByDriver = true;
    if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) continue;
    bool seen = false;
    for (UINTN j = 0; j < i && !seen; ++j)
      seen = (entries[j].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
             entries[j].ControllerHandle == entries[i].ControllerHandle;
    if (!seen) ++use.Children;
  }
  if (entries != nullptr) Bs->FreePool(entries);
  return use;
}

// The ATA devices the logical ATA pass-thru instance of the controller
// enumerates; false when it cannot tell (then the controller is connected).
bool CountAtaDevices(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINTN *Devices) {
  UINTN devices = 0;
  UINT16 port = kFirst;
  for (UINTN p = 0;; ++p) {
    if (p == kMaxPorts) return false;
    UINT16 previousPort = port;
    EFI_STATUS status = PassThru->GetNextPort(PassThru, &port);
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) return false;
    if (p != 0 && port == previousPort) break;
    UINT16 pmp = kFirst;
    for (UINTN d = 0;; ++d) {
      if (d == kMaxDevicesPerPort) return false;
      UINT16 previous = pmp;
      status = PassThru->GetNextDevice(PassThru, port, &pmp);
      if (status == EFI_NOT_FOUND) break;
      if (EFI_ERROR(status)) return false;
      // A device without a port multiplier is 0xFFFF, which also starts the
      // enumeration: seeing it (or any device) again ends the port.
      if (d != 0 && (pmp == previous || pmp == kFirst)) break;
      ++devices;
    }
  }
  *Devices = devices;
  return true;
}

// Whether a driver already manages the controller, so that connecting it
// again would add nothing: an agent holds its PCI I/O BY_DRIVER or a child
// handle holds it BY_CHILD_CONTROLLER; and, where it is an ATA controller
// (its handle carries a logical ATA pass-thru instance), every device that
// instance enumerates has a child handle already. A boot that connected
// only the boot disk's device path leaves its controller's other disks
// without one: OVMF's ATA bus driver then made the boot disk's child alone.
// What cannot be told (a call that fails) counts as not managed.
bool Managed(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller, EFI_GUID *PciIoGuid) {
  OPEN_USE pci = OpenUse(Bs, Controller, PciIoGuid);
  if (!pci.Known || (!pci.ByDriver && pci.Children == 0)) return false;
  EFI_GUID ata_guid = EFI_ATA_PASS_THRU_PROTOCOL_GUID;
  VOID *iface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Controller, &ata_guid, &iface)) || iface == nullptr) return true;
  auto *ata = static_cast<EFI_ATA_PASS_THRU_PROTOCOL *>(iface);
  if (ata->Mode == nullptr || (ata->Mode->Attributes & EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL) == 0 ||
      ata->GetNextPort == nullptr || ata->GetNextDevice == nullptr)
    return true;  // no bus driver makes children of a physical-only instance
  UINTN devices = 0;
  if (!CountAtaDevices(ata, &devices)) return false;
  if (devices == 0) return true;
  OPEN_USE bus = OpenUse(Bs, Controller, &ata_guid);
  return bus.Known && bus.Children >= devices;
}

}  // namespace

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
    EFI_STATUS connected = EFI_ALREADY_STARTED;
    if (Managed(Bs, handles[i], &pci_io_guid)) {
      ++counts.Managed;
    } else {
      connected = Bs->ConnectController(handles[i], nullptr, nullptr, FALSE);
      if (!EFI_ERROR(connected))
        ++counts.Connected;
      else if (connected == EFI_NOT_FOUND)
        ++counts.NoDriver;
      else
        ++counts.Refused;
    }
    if (Report != nullptr) Report(Context, handles[i], pci_io, class_code, connected);
  }
  if (handles != nullptr) Bs->FreePool(handles);
  if (Counts != nullptr) *Counts = counts;
  return EFI_SUCCESS;
}
