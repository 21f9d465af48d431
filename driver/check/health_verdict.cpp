// The health verdict of one drive, for the boot-time check and for the
// per-device interface.
#include "ata/smart_block.h"
#include "check/health_check.h"
#include "check/signs.h"
#include "nvme/nvme_admin.h"

namespace {

constexpr UINT16 kHealthySignature = (SMART_LBA_HIGH << 8) | SMART_LBA_MID;

// The port's D2H register FIS says the threshold is exceeded.
bool FisSaysExceeded(const DISK_SMART_SATA_RECORD *record) {
  const UINT8 *fis = record->ReceivedFis;
  if (fis == nullptr || fis[DISK_SMART_FIS_D2H_OFFSET] != DISK_SMART_FIS_D2H_TYPE) return false;
  UINT16 signature =
      static_cast<UINT16>((fis[DISK_SMART_FIS_LBA_HIGH_OFFSET] << 8) | fis[DISK_SMART_FIS_LBA_MID_OFFSET]);
  return signature != kHealthySignature;
}

}  // namespace

EFI_STATUS ReadHealthVerdict(VOID *Device, DEVICE_KIND Kind, BOOLEAN *Exceeded, UINT8 *CriticalWarning,
                             DISK_SMART_REPORT_ENTRY *Signs) {
  if (Kind == KIND_IDE || Kind == KIND_AHCI) {
    ATA_COMMAND_BLOCK block;
    SmartBlock(&block, SMART_RETURN_STATUS);
    EFI_STATUS status = SendSmartBlock(Device, Kind, block, ATA_SEND_NON_DATA);
    if (EFI_ERROR(status)) return status;
    *Exceeded = (Kind == KIND_AHCI && FisSaysExceeded(static_cast<DISK_SMART_SATA_RECORD *>(Device))) ? TRUE : FALSE;
    return status;
  }
  NVME_SMART_HEALTH_LOG log;
  __builtin_memset(&log, 0, sizeof log);
  EFI_STATUS status = NvmeGetLogPage(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Device),
                                     NVME_LOG_SMART_HEALTH, &log, NVME_SMART_HEALTH_LOG_DWORDS, nullptr);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  *Exceeded = (log.CriticalWarning & NVME_CRITICAL_WARNING_MASK) != 0 ? TRUE : FALSE;
  if (CriticalWarning != nullptr) *CriticalWarning = log.CriticalWarning;
  if (Signs != nullptr) NvmeSigns(log, Signs);
  return status;
}
