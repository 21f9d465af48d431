// DiskSmartFakeDisks: the disks of the fw_cfg tables handed to the hooks, and
// their commands answered from the tables (tests/efi/fake_disks/fake_disks.h).
#include <stddef.h>

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/system_table.h"

#include "DiskSmartHooks.h"
#include "lib/console.h"
#include "tests/efi/fake_disks/fake_disks.h"
#include "tests/efi/fake_disks/fw_cfg.h"

namespace {

// The vendor node that starts each fake disk's device path: a bus of its own.
constexpr EFI_GUID kFakeBusGuid = {0x6C0E3A52, 0x2B7D, 0x4F1A, {0x9E, 0x41, 0x5D, 0x8A, 0x17, 0xC3, 0x60, 0x2F}};
constexpr char kTableFile[] = "opt/disksmart/disks";
constexpr UINT32 kTableCapacity = 8192;

constexpr UINT8 kAtaIdentify = 0xEC;
constexpr UINT8 kAtaSmart = 0xB0;
constexpr UINT8 kSmartReadData = 0xD0;
constexpr UINT8 kSmartReadThresholds = 0xD1;
constexpr UINT8 kSmartAutosave = 0xD2;
constexpr UINT8 kSmartOfflineImmediate = 0xD4;
constexpr UINT8 kSmartEnable = 0xD8;
constexpr UINT8 kSmartReturnStatus = 0xDA;
constexpr UINT8 kStatusReady = 0x50;  // DRDY, DSC
constexpr UINT8 kStatusError = 0x51;  // ... and ERR
constexpr UINT8 kErrorAbort = 0x04;

#pragma pack(push, 1)
struct VENDOR_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
struct FAKE_DISK_PATH {
  VENDOR_NODE Vendor;
  SATA_DEVICE_PATH Sata;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(VENDOR_NODE) == 20);
static_assert(sizeof(FAKE_DISK_PATH) == 34);

// One disk: the record first (the hooks get the address of the whole).
struct FAKE_DISK {
  DISK_SMART_SATA_RECORD Record;
  DISK_SMART_AHCI_FUNCTIONS Functions;
  DISK_SMART_STRING_TABLE_ENTRY NameTable[2];
  CHAR16 Name[41];
  CHAR8 Language[6];
  alignas(8) UINT8 ReceivedFis[0x100];
  FAKE_DISK_PATH Path;
  FAKE_DISK_TABLE Table;
  BOOLEAN SmartEnabled;
};
static_assert(offsetof(FAKE_DISK, Record) == 0);

FAKE_DISK *DiskOf(DISK_SMART_SATA_RECORD *Record) { return reinterpret_cast<FAKE_DISK *>(Record); }

void Copy(VOID *To, const VOID *From, UINTN Bytes) {
  for (UINTN i = 0; i < Bytes; ++i) static_cast<UINT8 *>(To)[i] = static_cast<const UINT8 *>(From)[i];
}

// The D2H register FIS a command leaves: status, error, and LBA mid / high.
void Finish(FAKE_DISK *Disk, UINT8 Status, UINT8 Error, UINT8 LbaMid, UINT8 LbaHigh) {
  UINT8 *fis = Disk->ReceivedFis + DISK_SMART_FIS_D2H_OFFSET;
  for (UINTN i = 0; i < 20; ++i) fis[i] = 0;
  fis[0] = DISK_SMART_FIS_D2H_TYPE;
  fis[2] = Status;
  fis[3] = Error;
  Disk->ReceivedFis[DISK_SMART_FIS_LBA_MID_OFFSET] = LbaMid;
  Disk->ReceivedFis[DISK_SMART_FIS_LBA_HIGH_OFFSET] = LbaHigh;
}

EFI_STATUS Abort(FAKE_DISK *Disk) {
  Finish(Disk, kStatusError, kErrorAbort, 0, 0);
  return EFI_DEVICE_ERROR;
}

// A 512-byte page into the command's buffer.
EFI_STATUS Page(FAKE_DISK *Disk, const ATA_COMMAND_BLOCK &Block, BOOLEAN Data, const UINT8 *Page) {
  if (!Data || Block.DataBuffer == nullptr || Block.ByteCount < 512) return Abort(Disk);
  Copy(Block.DataBuffer, Page, 512);
  Finish(Disk, kStatusReady, 0, Block.LbaMid, Block.LbaHigh);
  return EFI_SUCCESS;
}

EFI_STATUS Run(DISK_SMART_SATA_RECORD *Record, const ATA_COMMAND_BLOCK &Block, BOOLEAN Data, BOOLEAN ToDevice) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  FAKE_DISK *disk = DiskOf(Record);
  UINT8 page[512];
  if (Block.Command == kAtaIdentify && !ToDevice) {
    FakeDisksIdentify(&disk->Table, page);
    return Page(disk, Block, Data, page);
  }
  if (Block.Command != kAtaSmart || Block.LbaMid != 0x4F || Block.LbaHigh != 0xC2 || ToDevice) return Abort(disk);
  switch (Block.Features) {
    case kSmartEnable:
      disk->SmartEnabled = TRUE;
      break;
    case kSmartAutosave:
    case kSmartOfflineImmediate:
      if (!disk->SmartEnabled) return Abort(disk);
      break;
    case kSmartReturnStatus:
      if (!disk->SmartEnabled) return Abort(disk);
      // LBA mid / high: 4Fh C2h passed, F4h 2Ch a threshold exceeded.
      if (disk->Table.Failing)
        Finish(disk, kStatusReady, 0, 0xF4, 0x2C);
      else
        Finish(disk, kStatusReady, 0, 0x4F, 0xC2);
      return EFI_SUCCESS;
    case kSmartReadData:
      if (!disk->SmartEnabled) return Abort(disk);
      FakeDisksDataPage(&disk->Table, page);
      return Page(disk, Block, Data, page);
    case kSmartReadThresholds:
      if (!disk->SmartEnabled) return Abort(disk);
      FakeDisksThresholdsPage(&disk->Table, page);
      return Page(disk, Block, Data, page);
    default:
      return Abort(disk);
  }
  if (Data && Block.ByteCount != 0) return Abort(disk);
  Finish(disk, kStatusReady, 0, Block.LbaMid, Block.LbaHigh);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DataIn(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block, BOOLEAN ToDevice) {
  return Run(Record, Block, TRUE, ToDevice);
}

EFI_STATUS EFIAPI NonData(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block) {
  return Run(Record, Block, FALSE, FALSE);
}

void Build(FAKE_DISK *Disk, const FAKE_DISK_TABLE &Table, UINT8 Port) {
  Copy(&Disk->Table, &Table, sizeof Table);
  Disk->SmartEnabled = !Table.SmartOff;
  FakeDisksIdentify(&Table, Disk->Record.IdentifyData);
  Disk->Record.Port = Port;
  Disk->Record.DeviceType = 0;
  // The name: the model, trailing blanks cut.
  UINTN n = sizeof Table.Model;
  while (n > 0 && Table.Model[n - 1] == ' ') --n;
  for (UINTN i = 0; i < n; ++i) Disk->Name[i] = static_cast<UINT8>(Table.Model[i]);
  Disk->Name[n] = 0;
  Copy(Disk->Language, "en-US", 6);
  Disk->NameTable[0] = {Disk->Language, Disk->Name};
  Disk->Record.NameTable = Disk->NameTable;
  Disk->Record.ReceivedFis = Disk->ReceivedFis;
  Disk->Functions.DataIn = DataIn;
  Disk->Functions.DataTransfer = DataIn;
  Disk->Functions.NonData = NonData;
  Disk->Record.Functions = &Disk->Functions;
  Disk->Path.Vendor.Header = {HARDWARE_DEVICE_PATH, 0x04, {sizeof(VENDOR_NODE), 0}};
  Disk->Path.Vendor.Guid = kFakeBusGuid;
  Disk->Path.Sata.Header = {MESSAGING_DEVICE_PATH, MSG_SATA_DP, {sizeof(SATA_DEVICE_PATH), 0}};
  Disk->Path.Sata.HBAPortNumber = Port;
  Disk->Path.Sata.PortMultiplierPortNumber = 0xFFFF;
  Disk->Path.Sata.Lun = 0;
  Disk->Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FakeDisksEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  EFI_GUID hooksGuid = DISK_SMART_HOOKS_PROTOCOL_GUID;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  VOID *iface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&hooksGuid, nullptr, &iface)) || iface == nullptr) {
    Line(SystemTable).Add("FAKEDISKS error: no hooks protocol").Print();
    return EFI_NOT_FOUND;
  }
  auto *hooks = static_cast<DISK_SMART_HOOKS_PROTOCOL *>(iface);
  VOID *text = nullptr;
  VOID *tables = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, kTableCapacity, &text))) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, FAKE_DISKS_MAX * sizeof(FAKE_DISK_TABLE), &tables))) {
    bs->FreePool(text);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 size = 0;
  UINT32 count = 0;
  auto *table = static_cast<FAKE_DISK_TABLE *>(tables);
  if (FwCfgReadFile(kTableFile, static_cast<UINT8 *>(text), kTableCapacity, &size))
    count = FakeDisksParse(static_cast<UINT8 *>(text), size < kTableCapacity ? size : kTableCapacity, table);
  else
    Line(SystemTable).Add("FAKEDISKS no fw_cfg file ").Add(kTableFile).Print();
  bs->FreePool(text);
  // The driver stays once a disk is handed over: the disks' commands are its code.
  EFI_STATUS result = EFI_SUCCESS;
  for (UINT32 i = 0; i < count; ++i) {
    VOID *block = nullptr;
    if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, sizeof(FAKE_DISK), &block))) {
      if (i == 0) result = EFI_OUT_OF_RESOURCES;
      break;
    }
    auto *disk = static_cast<FAKE_DISK *>(block);
    for (UINTN b = 0; b < sizeof(FAKE_DISK); ++b) static_cast<UINT8 *>(block)[b] = 0;
    Build(disk, table[i], static_cast<UINT8>(i));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->InstallProtocolInterface(&handle, &pathGuid, EFI_NATIVE_INTERFACE, &disk->Path);
    if (EFI_ERROR(status)) {
      bs->FreePool(block);
      if (i == 0) result = status;
      break;
    }
    disk->Record.DeviceHandle = handle;
    EFI_STATUS installed = hooks->InstallDeviceInterface(&disk->Record, KIND_AHCI);
    EFI_STATUS checked = hooks->CheckDeviceHealth(&disk->Record, KIND_AHCI);
    CHAR16 serial[21];
    UINTN n = 0;
    for (; n < 20; ++n) serial[n] = static_cast<UINT8>(table[i].Serial[n]);
    while (n > 0 && serial[n - 1] == u' ') --n;
    serial[n] = 0;
    Line(SystemTable)
        .Add("FAKEDISKS disk ").Dec(i).Add(" serial ").Add(serial).Add(": interface ").Hex(installed)
        .Add(", check ").Hex(checked)
        .Print();
  }
  bs->FreePool(tables);
  return result;
}
