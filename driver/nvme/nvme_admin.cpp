// Identify Controller and Get Log Page through NVMe pass-thru.
#include "nvme/nvme_admin.h"

static_assert(sizeof(DRIVER_GLOBALS::ModelName) == (sizeof(NVME_IDENTIFY_CONTROLLER::MN) + 1) * sizeof(CHAR16));
static_assert(sizeof(DRIVER_GLOBALS::ScanSerialNumber) == sizeof(NVME_IDENTIFY_CONTROLLER::SN) &&
              sizeof(DRIVER_GLOBALS::ScanFirmwareRevision) == sizeof(NVME_IDENTIFY_CONTROLLER::FR));
// The serial number and firmware revision are zeroed as one run of bytes.
static_assert(offsetof(DRIVER_GLOBALS, ScanFirmwareRevision) ==
              offsetof(DRIVER_GLOBALS, ScanSerialNumber) + sizeof(DRIVER_GLOBALS::ScanSerialNumber));

EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, VOID *Buffer, UINT64 *BufferSize) {
  if (PassThru == nullptr || PassThru->Mode == nullptr || (Buffer != nullptr && BufferSize == nullptr))
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;

  PoolBlock block(bs);
  const NVME_IDENTIFY_CONTROLLER *data = nullptr;
  UINT32 length = 0;
  EFI_STATUS status = NvmeReadIdentifyController(PassThru, NVME_COMMAND_TIMEOUT, &block, &data, &length);
  if (EFI_ERROR(status) || Buffer == nullptr) return status;
  if (*BufferSize < sizeof(*data)) return EFI_BAD_BUFFER_SIZE;
  __builtin_memcpy(Buffer, data, sizeof(*data));
  *BufferSize = length;
  return status;
}

EFI_STATUS NvmeGetLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT8 LogId, VOID *Buffer,
                          UINT32 DwordCount, const UINT32 *ScanNamespace) {
  // NUMD holds the count minus 1 in 16 bits: a count of 0 or above 65536
  // would ask the drive for a transfer the buffer was not sized for.
  if (PassThru == nullptr || Buffer == nullptr || DwordCount == 0 || DwordCount > NVME_LOG_MAX_DWORDS)
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;

  if (ScanNamespace != nullptr) {
    __builtin_memset(gDriver.ScanSerialNumber, 0, sizeof gDriver.ScanSerialNumber + sizeof gDriver.ScanFirmwareRevision);
    PoolBlock identify(bs);
    EFI_STATUS status = identify.Allocate(sizeof(NVME_IDENTIFY_CONTROLLER));
    if (EFI_ERROR(status)) return status;
    UINT64 size = sizeof(NVME_IDENTIFY_CONTROLLER);
    status = NvmeIdentifyController(PassThru, identify.Get(), &size);
    if (EFI_ERROR(status)) return status;
    const NVME_IDENTIFY_CONTROLLER *data = identify.As<NVME_IDENTIFY_CONTROLLER>();
    for (UINTN i = 0; i < sizeof data->MN; ++i) gDriver.ModelName[i] = static_cast<CHAR16>(data->MN[i]);
    __builtin_memcpy(gDriver.ScanSerialNumber, data->SN, sizeof data->SN);
    __builtin_memcpy(gDriver.ScanFirmwareRevision, data->FR, sizeof data->FR);
    gDriver.ModelName[sizeof(NVME_IDENTIFY_CONTROLLER::MN)] = 0;
  }  // the model number block is released before the log command

  NVME_ADMIN_COMMAND admin;
  NvmeBuildGetLogPage(&admin, LogId, Buffer, DwordCount, NVME_COMMAND_TIMEOUT);
  return NvmeSendAdminCommand(PassThru, &admin);
}
