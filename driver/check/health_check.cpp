// Device health check, called by the bus drivers for each disk they find.
#include "check/health_check.h"

#include "ata/smart_block.h"
#include "bus/records.h"
#include "check/report.h"
#include "check/signs.h"
#include "check/smart_switch.h"
#include "check/status_code.h"
#include "lib/pool_block.h"
#include "nvme/nvme_admin.h"
#include "screen/warning_screen.h"

namespace {

// Switches S.M.A.R.T. on when the drive has it off, then enables attribute
// autosave. A warning from the enable skips the autosave; a warning goes on
// to the verdict like a success.
EFI_STATUS EnableSmart(VOID *Device, DEVICE_KIND Kind, const UINT8 *identify) {
  ATA_COMMAND_BLOCK block;
  if (!AtaIdentifyFlag(identify, ATA_IDENTIFY_SMART_ENABLED)) {
    SmartBlock(&block, SMART_ENABLE_OPERATIONS);
    EFI_STATUS status = SendSmartBlock(Device, Kind, block, ATA_SEND_NON_DATA);
    if (status != EFI_SUCCESS) return status;
  }
  SmartAutosaveBlock(&block, SMART_AUTOSAVE_ENABLE);
  return SendSmartBlock(Device, Kind, block, ATA_SEND_NON_DATA);
}

// Arms a one-shot warning for when the ready-notify protocol is installed.
// A failure releases what was created so far: the event here, the context
// by its guard.
EFI_STATUS ScheduleWarning(VOID *Device, DEVICE_KIND Kind) {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  PoolBlock context(bs);
  EFI_STATUS status = context.Allocate(sizeof(DeferredWarning));
  if (EFI_ERROR(status)) return status;
  __builtin_memset(context.Get(), 0, sizeof(DeferredWarning));
  auto *warning = context.As<DeferredWarning>();
  warning->Kind = Kind;
  warning->Device = Device;

  EFI_EVENT event = nullptr;
  status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DeferredWarningNotify, warning, &event);
  if (EFI_ERROR(status)) return status;
  VOID *registration = nullptr;
  status = bs->RegisterProtocolNotify(&gReadyNotifyProtocolGuid, event, &registration);
  if (EFI_ERROR(status)) {
    bs->CloseEvent(event);
    return status;
  }
  context.Keep();  // the event's, until its warning has been shown
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI CheckDeviceHealth(VOID *Device, DEVICE_KIND Kind) {
  UINT8 identify[ATA_IDENTIFY_DATA_SIZE];
  __builtin_memset(identify, 0, sizeof identify);
  // What the report names the disk by: its handle, port and name.
  EFI_HANDLE handle = nullptr;
  UINT8 port = 0;
  const CHAR16 *name = nullptr;
  BOOLEAN exceeded = FALSE;
  UINT8 critical_warning = 0;
  // Identity and signs for the report.
  DISK_SMART_REPORT_ENTRY found = {};
  if (Kind == KIND_AHCI) {
    if (Device == nullptr) return EFI_INVALID_PARAMETER;
    auto *record = static_cast<DISK_SMART_SATA_RECORD *>(Device);
    __builtin_memcpy(identify, record->IdentifyData, sizeof identify);
    if (record->DeviceType != 0) return EFI_SUCCESS;  // not an ATA hard disk
    handle = record->DeviceHandle;
    port = record->Port;
    name = SataDriveName(record);
    AtaIdentity(identify, &found);
  } else if (Kind == KIND_NVME) {
    if (Device == nullptr) return EFI_INVALID_PARAMETER;
    handle = static_cast<DISK_SMART_NVME_RECORD *>(Device)->ControllerHandle;
    Device = static_cast<DISK_SMART_NVME_RECORD *>(Device)->PassThru;
    if (Device == nullptr) return EFI_INVALID_PARAMETER;
    name = NvmeDriveName(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Device));
  } else if (Kind != KIND_IDE) {
    return EFI_SUCCESS;
  }

  // Only a SATA record fills the IDENTIFY copy.
  EFI_STATUS status = EFI_SUCCESS;
  bool smart = AtaIdentifyFlag(identify, ATA_IDENTIFY_SMART_SUPPORTED);
  if (smart) status = EnableSmart(Device, Kind, identify);

  if (!EFI_ERROR(status)) {
    if (!SmartCheckEnabled()) return EFI_SUCCESS;
    status = ReadHealthVerdict(Device, Kind, &exceeded, &critical_warning, &found);
    // SATA with S.M.A.R.T.: the data page, one command more; NVMe: the
    // serial number and firmware revision, one Identify Controller.
    if (smart && !EFI_ERROR(status)) ReadAtaSigns(Device, &found);
    if (Kind == KIND_NVME) ReadNvmeIdentity(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Device), &found);
  }
  // An IDE record names no handle: such a disk is not in the report.
  if (Kind != KIND_IDE)
    ReportCheck(handle, port, Kind, status, Kind == KIND_AHCI ? exceeded : critical_warning, name, found);
  if (EFI_ERROR(status)) return status;
  if (!exceeded) return EFI_SUCCESS;

  ReportSmartFailure();
  if (gDriver.SystemTable->ConIn != nullptr) {
    ShowSmartWarning(Kind, Device);
    return EFI_SUCCESS;
  }
  return ScheduleWarning(Device, Kind);
}
