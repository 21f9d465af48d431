// Per-device S.M.A.R.T. interface: installed and removed through the hooks,
// and its eight operations.
#include "ata/smart_block.h"
#include "bus/records.h"
#include "check/health_check.h"
#include "nvme/nvme_admin.h"

namespace {

constexpr UINTN kIdentifySize = 512;
// Bytes of the S.M.A.R.T. READ DATA page.
constexpr UINTN kSelfTestStatusByte = 363;
constexpr UINTN kShortPollingByte = 372;
constexpr UINTN kExtendedPollingByte = 373;
constexpr UINTN kExtendedPollingWordLow = 375;
constexpr UINTN kExtendedPollingWordHigh = 376;
constexpr UINT8 kPollingInWord = 0xFF;
// Self-test execution status (high nibble of byte 363).
constexpr UINT8 kSelfTestCompleted = 0x0;
constexpr UINT8 kSelfTestInProgress = 0xF;
constexpr UINT8 kPercentUnknown = 255;
// The NVMe admin opcode that ReadSmartSectors serves on NVMe.
constexpr UINT8 kNvmeGetLogPageSubcommand = 2;


EFI_STATUS AllocatePage(VOID **page) {
  if (EFI_ERROR(gDriver.BootServices->AllocatePool(EfiBootServicesData, SMART_SECTOR_SIZE, page)))
    return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// The S.M.A.R.T. READ DATA page of a SATA drive, through the data-in command.
EFI_STATUS ReadDataPage(VOID *record, VOID *page) {
  ATA_COMMAND_BLOCK block;
  SmartReadDataBlock(&block, page);
  return SendSmartBlock(record, KIND_AHCI, block, ATA_SEND_DATA_IN);
}

EFI_STATUS EFIAPI IssueSmartSubcommand(DISK_SMART_PROTOCOL *This, UINT8 SubCommand, UINT8 SectorCount,
                                       UINT8 LbaLow) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (This->Kind == KIND_NVME) return EFI_UNSUPPORTED;
  auto *record = static_cast<DISK_SMART_SATA_RECORD *>(This->Device);
  // The record's IDENTIFY copy says whether S.M.A.R.T. is on: it is switched
  // on only when off, and everything else is sent only when it is on.
  bool enabled = IdentifyBit(record->IdentifyData, 85, 0);
  if (enabled == (SubCommand == SMART_ENABLE_OPERATIONS)) return EFI_UNSUPPORTED;
  ATA_COMMAND_BLOCK block;
  SmartNonDataBlock(&block, SubCommand, SectorCount, LbaLow);
  return SendSmartBlock(record, This->Kind, block, ATA_SEND_NON_DATA);
}

EFI_STATUS EFIAPI RunSelfTest(DISK_SMART_PROTOCOL *This, BOOLEAN Extended, UINT16 *PollingMinutes) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (This->Kind == KIND_NVME) return EFI_UNSUPPORTED;
  if (PollingMinutes == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = IssueSmartSubcommand(
      This, SMART_EXECUTE_OFF_LINE_IMMEDIATE, 0,
      Extended ? SMART_EXTENDED_SELF_TEST_OFF_LINE : SMART_SHORT_SELF_TEST_OFF_LINE);
  *PollingMinutes = Extended ? This->ExtendedSelfTestMinutes : static_cast<UINT16>(This->ShortSelfTestMinutes);
  return status;
}

EFI_STATUS EFIAPI QuerySelfTest(DISK_SMART_PROTOCOL *This, UINT8 *Percent) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (This->Kind == KIND_NVME) return EFI_UNSUPPORTED;
  if (Percent == nullptr) return EFI_INVALID_PARAMETER;
  VOID *page = nullptr;
  if (EFI_ERROR(AllocatePage(&page))) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = ReadDataPage(This->Device, page);
  if (EFI_ERROR(status)) {
    *Percent = kPercentUnknown;
    gDriver.BootServices->FreePool(page);
    return EFI_DEVICE_ERROR;
  }
  UINT8 execution = static_cast<UINT8 *>(page)[kSelfTestStatusByte];
  UINT8 state = static_cast<UINT8>(execution >> 4);
  UINT8 remaining = static_cast<UINT8>(execution & 0x0F);
  if (state == kSelfTestCompleted || state == kSelfTestInProgress) {
    // Tenths still to run, as a percentage done, in 8-bit arithmetic.
    *Percent = static_cast<UINT8>(static_cast<UINT8>(10 - remaining) * 10);
  } else {
    *Percent = kPercentUnknown;
    status = EFI_DEVICE_ERROR;
  }
  gDriver.BootServices->FreePool(page);
  return status;
}

EFI_STATUS EFIAPI QueryHealth(DISK_SMART_PROTOCOL *This, BOOLEAN *Exceeded) {
  if (This == nullptr || Exceeded == nullptr) return EFI_INVALID_PARAMETER;
  return ReadHealthVerdict(This->Device, This->Kind, Exceeded);
}

EFI_STATUS EFIAPI ReadSmartSectors(DISK_SMART_PROTOCOL *This, UINT8 SubCommand, VOID *Buffer, UINT8 LogAddress,
                                   UINT8 Count) {
  if (This == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (This->Kind == KIND_NVME) {
    if (SubCommand != kNvmeGetLogPageSubcommand) return EFI_UNSUPPORTED;
    return NvmeGetLogPage(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(This->Device), LogAddress, Buffer,
                          Count == 0 ? 1u : Count, nullptr);
  }
  ATA_COMMAND_BLOCK block;
  SmartReadSectorsBlock(&block, SubCommand, Buffer, LogAddress, Count);
  return SendSmartBlock(This->Device, This->Kind, block, ATA_SEND_READ);
}

EFI_STATUS EFIAPI WriteSmartSectors(DISK_SMART_PROTOCOL *This, UINT8 SubCommand, VOID *Buffer, UINT8 LogAddress,
                                    UINT8 Count) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (This->Kind == KIND_NVME) return EFI_UNSUPPORTED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  ATA_COMMAND_BLOCK block;
  SmartWriteSectorsBlock(&block, SubCommand, Buffer, LogAddress, Count);
  return SendSmartBlock(This->Device, This->Kind, block, ATA_SEND_WRITE);
}

EFI_STATUS EFIAPI StopSelfTest(DISK_SMART_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (This->Kind == KIND_NVME) return EFI_UNSUPPORTED;
  ATA_COMMAND_BLOCK block;
  SmartOfflineImmediateBlock(&block, SMART_ABORT_SELF_TEST);
  return SendSmartBlock(This->Device, This->Kind, block, ATA_SEND_NON_DATA);
}

// The buffer belongs to the caller as soon as it is allocated, also when
// the read fails. Without one the caller's pointer is null, so that a
// caller who frees after every error never frees a stale pointer of its own.
EFI_STATUS EFIAPI FetchSmartData(DISK_SMART_PROTOCOL *This, VOID **Buffer) {
  if (This == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(AllocatePage(Buffer))) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  if (This->Kind == KIND_NVME)
    return NvmeGetLogPage(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(This->Device), NVME_LOG_SMART_HEALTH,
                          *Buffer, NVME_SMART_HEALTH_LOG_DWORDS, nullptr);
  return ReadDataPage(This->Device, *Buffer);
}

}  // namespace

EFI_STATUS EFIAPI InstallDeviceInterface(VOID *Device, DEVICE_KIND Kind) {
  if (Device == nullptr && (Kind == KIND_AHCI || Kind == KIND_NVME)) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  EFI_HANDLE handle = nullptr;
  VOID **slot = nullptr;
  VOID *device = Device;
  UINT8 identify[kIdentifySize];
  UINT32 device_type = 0;
  if (Kind == KIND_AHCI) {
    auto *record = static_cast<DISK_SMART_SATA_RECORD *>(Device);
    handle = record->DeviceHandle;
    slot = &record->SmartInterface;
    bs->CopyMem(identify, record->IdentifyData, sizeof identify);
    device_type = record->DeviceType;
  } else if (Kind == KIND_NVME) {
    auto *record = static_cast<DISK_SMART_NVME_RECORD *>(Device);
    handle = record->ControllerHandle;
    slot = &record->SmartInterface;
    device = record->PassThru;
  }
  if (handle == nullptr) return EFI_NOT_FOUND;

  EFI_STATUS status =
      bs->OpenProtocol(handle, &gDiskSmartProtocolGuid, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(status)) return EFI_ALREADY_STARTED;

  VOID *page = nullptr;
  if (Kind == KIND_AHCI) {
    if (device_type != 0) return status;  // ATAPI: no interface
    if (IdentifyBit(identify, 82, 0) && IdentifyBit(identify, 84, 1)) {
      if (EFI_ERROR(AllocatePage(&page))) return EFI_OUT_OF_RESOURCES;
      status = ReadDataPage(Device, page);
      if (EFI_ERROR(status)) {
        bs->FreePool(page);
        return status;
      }
    }
  }

  VOID *allocated = nullptr;
  status = bs->AllocatePool(EfiBootServicesData, sizeof(DISK_SMART_PROTOCOL), &allocated);
  if (EFI_ERROR(status)) {
    if (page != nullptr) bs->FreePool(page);
    return status;
  }
  auto *iface = static_cast<DISK_SMART_PROTOCOL *>(allocated);
  iface->Revision = DISK_SMART_PROTOCOL_REVISION;
  iface->Signature = DISK_SMART_PROTOCOL_SIGNATURE;
  iface->RunSelfTest = RunSelfTest;
  iface->QuerySelfTest = QuerySelfTest;
  iface->QueryHealth = QueryHealth;
  iface->IssueSmartSubcommand = IssueSmartSubcommand;
  iface->ReadSmartSectors = ReadSmartSectors;
  iface->WriteSmartSectors = WriteSmartSectors;
  iface->StopSelfTest = StopSelfTest;
  iface->FetchSmartData = FetchSmartData;
  iface->ShortSelfTestMinutes = 0;
  iface->ExtendedSelfTestMinutes = 0;
  if (page != nullptr) {
    const UINT8 *data = static_cast<const UINT8 *>(page);
    iface->ShortSelfTestMinutes = data[kShortPollingByte];
    iface->ExtendedSelfTestMinutes =
        data[kExtendedPollingByte] == kPollingInWord
            ? static_cast<UINT16>(data[kExtendedPollingWordHigh] * 256 + data[kExtendedPollingWordLow])
            : data[kExtendedPollingByte];
  }
  iface->Device = device;
  *slot = iface;
  iface->Kind = Kind;

  status = bs->InstallMultipleProtocolInterfaces(&handle, &gDiskSmartProtocolGuid, iface, nullptr);
  if (EFI_ERROR(status)) {
    bs->FreePool(iface);
    *slot = nullptr;
  }
  if (page != nullptr) bs->FreePool(page);
  return status;
}

EFI_STATUS EFIAPI UninstallDeviceInterface(VOID *Device, DEVICE_KIND Kind) {
  if (Device == nullptr && (Kind == KIND_AHCI || Kind == KIND_NVME)) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  VOID **slot = nullptr;
  if (Kind == KIND_AHCI) {
    auto *record = static_cast<DISK_SMART_SATA_RECORD *>(Device);
    handle = record->DeviceHandle;
    slot = &record->SmartInterface;
  } else if (Kind == KIND_NVME) {
    auto *record = static_cast<DISK_SMART_NVME_RECORD *>(Device);
    handle = record->ControllerHandle;
    slot = &record->SmartInterface;
  }
  if (slot == nullptr || *slot == nullptr || handle == nullptr) return EFI_SUCCESS;
  EFI_STATUS status =
      gDriver.BootServices->UninstallMultipleProtocolInterfaces(handle, &gDiskSmartProtocolGuid, *slot, nullptr);
  if (status == EFI_SUCCESS) {
    gDriver.BootServices->FreePool(*slot);
    *slot = nullptr;
  }
  return status;
}
