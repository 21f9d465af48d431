// Per-device S.M.A.R.T. interface: installed and removed through the hooks,
// and its eight operations.
#include "ata/smart_block.h"
#include "bus/records.h"
#include "check/health_check.h"
#include "check/report.h"
#include "lib/pool_block.h"
#include "nvme/nvme_admin.h"
#include "text/hii_string.h"

namespace {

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


// A S.M.A.R.T. sector from pool; any failure is EFI_OUT_OF_RESOURCES.
EFI_STATUS AllocatePage(PoolBlock *page) {
  return EFI_ERROR(page->Allocate(SMART_SECTOR_SIZE)) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}


EFI_STATUS EFIAPI IssueSmartSubcommand(DISK_SMART_PROTOCOL *This, UINT8 SubCommand, UINT8 SectorCount,
                                       UINT8 LbaLow) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (This->Kind == KIND_NVME) return EFI_UNSUPPORTED;
  auto *record = static_cast<DISK_SMART_SATA_RECORD *>(This->Device);
  // The record's IDENTIFY copy says whether S.M.A.R.T. is on: it is switched
  // on only when off, and everything else is sent only when it is on.
  bool enabled = AtaIdentifyFlag(record->IdentifyData, ATA_IDENTIFY_SMART_ENABLED);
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
  PoolBlock page(gDriver.BootServices);
  if (EFI_ERROR(AllocatePage(&page))) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = SmartReadDataPage(This->Device, page.Get());
  if (EFI_ERROR(status)) {
    *Percent = kPercentUnknown;
    return EFI_DEVICE_ERROR;
  }
  UINT8 execution = page.As<UINT8>()[kSelfTestStatusByte];
  UINT8 state = static_cast<UINT8>(execution >> 4);
  UINT8 remaining = static_cast<UINT8>(execution & 0x0F);
  if (state == kSelfTestCompleted || state == kSelfTestInProgress) {
    // Tenths still to run, as a percentage done, in 8-bit arithmetic.
    *Percent = static_cast<UINT8>(static_cast<UINT8>(10 - remaining) * 10);
  } else {
    *Percent = kPercentUnknown;
    status = EFI_DEVICE_ERROR;
  }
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
  PoolBlock page(gDriver.BootServices);
  EFI_STATUS status = AllocatePage(&page);
  *Buffer = page.Keep();  // the caller's from here, also when the read fails; null without one
  if (EFI_ERROR(status)) return status;
  if (This->Kind == KIND_NVME)
    return NvmeGetLogPage(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(This->Device), NVME_LOG_SMART_HEALTH,
                          *Buffer, NVME_SMART_HEALTH_LOG_DWORDS, nullptr);
  return SmartReadDataPage(This->Device, *Buffer);
}

}  // namespace

EFI_STATUS EFIAPI InstallDeviceInterface(VOID *Device, DEVICE_KIND Kind) {
  if (Device == nullptr && (Kind == KIND_AHCI || Kind == KIND_NVME)) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  EFI_HANDLE handle = nullptr;
  VOID **slot = nullptr;
  VOID *device = Device;
  UINT8 identify[ATA_IDENTIFY_DATA_SIZE];
  UINT32 device_type = 0;
  if (Kind == KIND_AHCI) {
    auto *record = static_cast<DISK_SMART_SATA_RECORD *>(Device);
    handle = record->DeviceHandle;
    slot = &record->SmartInterface;
    __builtin_memcpy(identify, record->IdentifyData, sizeof identify);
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

  // The READ DATA page with the self-test polling times: freed on every return.
  PoolBlock page(bs);
  if (Kind == KIND_AHCI) {
    if (device_type != 0) return status;  // ATAPI: no interface
    if (AtaIdentifyFlag(identify, ATA_IDENTIFY_SMART_SUPPORTED) &&
        AtaIdentifyFlag(identify, ATA_IDENTIFY_SMART_SELF_TEST_SUPPORTED)) {
      if (EFI_ERROR(AllocatePage(&page))) return EFI_OUT_OF_RESOURCES;
      status = SmartReadDataPage(Device, page.Get());
      if (EFI_ERROR(status)) return status;
    }
  }

  // The interface: kept once it is installed.
  PoolBlock allocated(bs);
  status = allocated.Allocate(sizeof(DISK_SMART_PROTOCOL));
  if (EFI_ERROR(status)) return status;
  auto *iface = allocated.As<DISK_SMART_PROTOCOL>();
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
  if (page.Get() != nullptr) {
    const UINT8 *data = page.As<const UINT8>();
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
    *slot = nullptr;
    return status;
  }
  allocated.Keep();  // lives until UninstallDeviceInterface
  return status;
}

EFI_STATUS EFIAPI UninstallDeviceInterface(VOID *Device, DEVICE_KIND Kind) {
  if (Device == nullptr && (Kind == KIND_AHCI || Kind == KIND_NVME)) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  VOID **slot = nullptr;
  // The report forgets the disk's handle (its entry stays).
  UINT8 port = 0;
  if (Kind == KIND_AHCI) {
    auto *record = static_cast<DISK_SMART_SATA_RECORD *>(Device);
    handle = record->DeviceHandle;
    slot = &record->SmartInterface;
    port = record->Port;
  } else if (Kind == KIND_NVME) {
    auto *record = static_cast<DISK_SMART_NVME_RECORD *>(Device);
    handle = record->ControllerHandle;
    slot = &record->SmartInterface;
  }
  ReportForget(handle, port);
  if (slot == nullptr || *slot == nullptr || handle == nullptr) return EFI_SUCCESS;
  EFI_STATUS status =
      gDriver.BootServices->UninstallMultipleProtocolInterfaces(handle, &gDiskSmartProtocolGuid, *slot, nullptr);
  if (status == EFI_SUCCESS) {
    FreeIfAny(*slot);
    *slot = nullptr;
  }
  return status;
}
