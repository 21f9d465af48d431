// Connecting the disk controllers a boot did not connect. Firmware that
// boots fast (a boot order naming only the boot disk, a kernel started
// straight from the firmware) connects just the devices on its way; the
// driver sees only the disks whose controllers were connected. Shared by
// the platform driver (DiskSmartPlatformDxe.efi) and the shell-run platform
// stand-in (DiskSmartPlatform.efi), which both call it once, before their
// first installation of READY_NOTIFY_PROTOCOL.
#pragma once
#include "uefi/base.h"
#include "uefi/pci_io.h"
#include "uefi/system_table.h"

// What one call did.
struct STORAGE_CONNECT_COUNTS {
  UINTN Functions;  // PCI functions looked at (handles with PCI I/O)
  UINTN Storage;    // of those, mass-storage controllers (base class 01h)
  UINTN Managed;    // left alone: a driver manages them already
  UINTN Connected;  // ConnectController succeeded
  UINTN NoDriver;   // ConnectController found no driver (EFI_NOT_FOUND)
  UINTN Refused;    // ConnectController answered another error
};

// Told about each mass-storage controller after its ConnectController:
// its handle, PCI I/O instance, class code bytes (programming interface,
// sub-class, base class) and what ConnectController answered, or
// EFI_ALREADY_STARTED for a controller left alone (not asked).
typedef VOID (*STORAGE_CONNECT_REPORT)(VOID *Context, EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo,
                                       const UINT8 *ClassCode, EFI_STATUS Status);

// Connects every PCI mass-storage controller (class 01h: IDE, SCSI, RAID,
// SATA, SAS, NVM Express ...) that no driver manages yet to the drivers
// that take the controller itself: its bus driver, which makes a handle for each disk with its
// pass-thru and disk information, and the hooks bridge. Not recursively:
// the disks' partitions and file systems are not started, the check needs
// none of them (the boot manager connects the boot disk's as it would).
// A controller a driver manages already is left alone: an agent holds its
// PCI I/O BY_DRIVER, or a child handle BY_CHILD_CONTROLLER
// (OpenProtocolInformation), and, on an ATA controller (a logical ATA
// pass-thru instance on its handle), every device that instance enumerates
// has its child handle (a boot that connected only the boot disk's device
// path leaves the other disks of its controller without one). A call that
// fails there counts as not managed: the controller is connected. So on a
// boot that connected every controller (OVMF with no boot order) nothing is
// connected again; the cost is one OpenProtocolInformation per controller
// and, per ATA controller, its enumeration and one more. A controller whose
// class code cannot be read, that no driver takes or whose connection fails
// is skipped and the others go on. Call at TPL_CALLBACK or below. Counts
// and Report may be null. Answers the handle search's error (nothing is
// connected then), EFI_SUCCESS otherwise (no PCI function at all included).
EFI_STATUS ConnectStorageControllers(EFI_BOOT_SERVICES *Bs, STORAGE_CONNECT_COUNTS *Counts,
                                     STORAGE_CONNECT_REPORT Report, VOID *Context);
