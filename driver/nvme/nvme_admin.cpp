// Identify Controller and Get Log Page through NVMe pass-thru.
#include "nvme/nvme_admin.h"

static_assert(sizeof(DRIVER_GLOBALS::ModelName) == (NVME_MODEL_NUMBER_LENGTH + 1) * sizeof(CHAR16));

namespace {

// The three records of one command, zeroed in full and linked together.
struct NVME_ADMIN_RECORDS {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
};

VOID ZeroRecords(NVME_ADMIN_RECORDS *Records) {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  bs->SetMem(&Records->Packet, sizeof(Records->Packet), 0);
  bs->SetMem(&Records->Command, sizeof(Records->Command), 0);
  bs->SetMem(&Records->Completion, sizeof(Records->Completion), 0);
}

// The packet fields both commands share: admin queue, one-second timeout,
// no metadata, the call's own command and completion records.
VOID FillPacket(NVME_ADMIN_RECORDS *Records, VOID *TransferBuffer, UINT32 TransferLength) {
  Records->Packet.CommandTimeout = NVME_COMMAND_TIMEOUT;
  Records->Packet.TransferBuffer = TransferBuffer;
  Records->Packet.TransferLength = TransferLength;
  Records->Packet.QueueType = NVME_ADMIN_QUEUE;
  Records->Packet.NvmeCmd = &Records->Command;
  Records->Packet.NvmeCompletion = &Records->Completion;
}

// The first address at or after Start that is a multiple of Align (> 1).
UINT8 *AlignUp(UINT8 *Start, UINT32 Align) {
  UINTN address = reinterpret_cast<UINTN>(Start);
  UINTN skip = (Align - address % Align) % Align;
  return Start + skip;
}

}  // namespace

EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, VOID *Buffer, UINT64 *BufferSize) {
  if (PassThru == nullptr || PassThru->Mode == nullptr || (Buffer != nullptr && BufferSize == nullptr))
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;

  NVME_ADMIN_RECORDS records;
  ZeroRecords(&records);

  // The transfer block: IoAlign bytes longer when the controller asks for
  // an alignment, so that an aligned 4096-byte window always fits in it.
  UINT32 align = PassThru->Mode->IoAlign;
  UINTN block_size = NVME_IDENTIFY_DATA_SIZE + (align > 1 ? align : 0);
  VOID *block = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, block_size, &block);
  if (EFI_ERROR(status)) return status;
  bs->SetMem(block, block_size, 0);
  UINT8 *transfer = static_cast<UINT8 *>(block);
  if (align > 1) transfer = AlignUp(transfer, align);

  records.Command.Cdw0 = NVME_ADMIN_IDENTIFY;
  records.Command.Flags = CDW10_VALID;
  records.Command.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;
  FillPacket(&records, transfer, NVME_IDENTIFY_DATA_SIZE);

  status = PassThru->PassThru(PassThru, records.Command.Nsid, &records.Packet, nullptr);
  if (!EFI_ERROR(status) && Buffer != nullptr) {
    if (*BufferSize < NVME_IDENTIFY_DATA_SIZE) {
      status = EFI_BAD_BUFFER_SIZE;
    } else {
      bs->CopyMem(Buffer, transfer, NVME_IDENTIFY_DATA_SIZE);
      *BufferSize = records.Packet.TransferLength;
    }
  }
  bs->FreePool(block);
  return status;
}

EFI_STATUS NvmeGetLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT8 LogId, VOID *Buffer,
                          UINT32 DwordCount, const UINT32 *ScanNamespace) {
  // NUMD holds the count minus 1 in 16 bits: a count of 0 or above 65536
  // would ask the drive for a transfer the buffer was not sized for.
  if (PassThru == nullptr || Buffer == nullptr || DwordCount == 0 || DwordCount > NVME_LOG_MAX_DWORDS)
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;

  NVME_ADMIN_RECORDS records;
  ZeroRecords(&records);

  if (ScanNamespace != nullptr) {
    VOID *identify = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, NVME_IDENTIFY_DATA_SIZE, &identify);
    if (EFI_ERROR(status)) return status;
    UINT64 size = NVME_IDENTIFY_DATA_SIZE;
    status = NvmeIdentifyController(PassThru, identify, &size);
    if (EFI_ERROR(status)) {
      bs->FreePool(identify);
      return status;
    }
    const UINT8 *model = static_cast<const UINT8 *>(identify) + NVME_MODEL_NUMBER_OFFSET;
    for (UINT32 i = 0; i < NVME_MODEL_NUMBER_LENGTH; ++i) gDriver.ModelName[i] = static_cast<CHAR16>(model[i]);
    gDriver.ModelName[NVME_MODEL_NUMBER_LENGTH] = 0;
    bs->FreePool(identify);
  }

  records.Command.Cdw0 = NVME_ADMIN_GET_LOG_PAGE;
  records.Command.Flags = CDW10_VALID | CDW11_VALID | CDW12_VALID | CDW13_VALID;
  records.Command.Nsid = 0xFFFFFFFF;
  records.Command.Cdw10 = ((DwordCount - 1) << 16) | LogId;
  FillPacket(&records, Buffer, DwordCount * 4);

  return PassThru->PassThru(PassThru, records.Command.Nsid, &records.Packet, nullptr);
}
