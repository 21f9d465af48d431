// Identify Controller, Identify Namespace and Get Log Page: the records, the transfer block.
#include "lib/nvme_command.h"

namespace {

// Zeroes the three records and fills what every admin command shares.
VOID BuildAdmin(NVME_ADMIN_COMMAND *Admin, UINT64 Timeout) {
  __builtin_memset(&Admin->Packet, 0, sizeof(Admin->Packet));
  __builtin_memset(&Admin->Command, 0, sizeof(Admin->Command));
  __builtin_memset(&Admin->Completion, 0, sizeof(Admin->Completion));
  Admin->Packet.CommandTimeout = Timeout;
  Admin->Packet.QueueType = NVME_ADMIN_QUEUE;
  Admin->Packet.NvmeCmd = &Admin->Command;
  Admin->Packet.NvmeCompletion = &Admin->Completion;
}

// The first address at or after Start that is a multiple of Align (> 1).
UINT8 *AlignUp(UINT8 *Start, UINT32 Align) {
  UINTN address = reinterpret_cast<UINTN>(Start);
  return Start + (Align - address % Align) % Align;
}

// Identify: Cdw0 06h, Flags CDW10_VALID, the namespace in Nsid, CNS in
// Cdw10 (controller id 0); 4096 bytes into Transfer.
VOID BuildIdentify(NVME_ADMIN_COMMAND *Admin, UINT32 NamespaceId, UINT32 Cns, VOID *Transfer, UINT64 Timeout) {
  BuildAdmin(Admin, Timeout);
  Admin->Packet.TransferBuffer = Transfer;
  Admin->Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Admin->Command.Cdw0 = NVME_ADMIN_IDENTIFY;
  Admin->Command.Flags = CDW10_VALID;
  Admin->Command.Nsid = NamespaceId;
  Admin->Command.Cdw10 = Cns;
}

// Identify into a new block of Block (see NvmeReadIdentifyController):
// the data in *Data, PassThru's TransferLength in *TransferLength (optional).
EFI_STATUS ReadIdentify(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 NamespaceId, UINT32 Cns,
                        UINT64 Timeout, PoolBlock *Block, const VOID **Data, UINT32 *TransferLength) {
  // IoAlign bytes longer when the controller asks for an alignment, so
  // that an aligned 4096-byte window always fits in the block.
  UINT32 align = PassThru->Mode != nullptr ? PassThru->Mode->IoAlign : 0;
  UINTN size = NVME_IDENTIFY_DATA_SIZE + (align > 1 ? align : 0);
  EFI_STATUS status = Block->Allocate(size);
  if (EFI_ERROR(status)) return status;
  __builtin_memset(Block->Get(), 0, size);
  UINT8 *transfer = Block->As<UINT8>();
  if (align > 1) transfer = AlignUp(transfer, align);

  NVME_ADMIN_COMMAND admin;
  BuildIdentify(&admin, NamespaceId, Cns, transfer, Timeout);
  status = NvmeSendAdminCommand(PassThru, &admin);
  if (EFI_ERROR(status)) return status;
  *Data = transfer;
  if (TransferLength != nullptr) *TransferLength = admin.Packet.TransferLength;
  return status;
}

}  // namespace

VOID NvmeBuildIdentifyNamespace(NVME_ADMIN_COMMAND *Admin, UINT32 NamespaceId, VOID *Transfer, UINT64 Timeout) {
  BuildIdentify(Admin, NamespaceId, NVME_IDENTIFY_CNS_NAMESPACE, Transfer, Timeout);
}

VOID NvmeBuildIdentifyController(NVME_ADMIN_COMMAND *Admin, VOID *Transfer, UINT64 Timeout) {
  BuildIdentify(Admin, 0, NVME_IDENTIFY_CNS_CONTROLLER, Transfer, Timeout);
}

VOID NvmeBuildGetLogPage(NVME_ADMIN_COMMAND *Admin, UINT8 LogId, VOID *Buffer, UINT32 DwordCount, UINT64 Timeout) {
  BuildAdmin(Admin, Timeout);
  Admin->Packet.TransferBuffer = Buffer;
  Admin->Packet.TransferLength = DwordCount * 4;
  Admin->Command.Cdw0 = NVME_ADMIN_GET_LOG_PAGE;
  Admin->Command.Flags = CDW10_VALID | CDW11_VALID | CDW12_VALID | CDW13_VALID;
  Admin->Command.Nsid = NVME_ALL_NAMESPACES;
  Admin->Command.Cdw10 = ((DwordCount - 1) << 16) | LogId;
}

EFI_STATUS NvmeSendAdminCommand(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, NVME_ADMIN_COMMAND *Admin) {
  return PassThru->PassThru(PassThru, Admin->Command.Nsid, &Admin->Packet, nullptr);
}

EFI_STATUS NvmeReadIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT64 Timeout,
                                      PoolBlock *Block, const NVME_IDENTIFY_CONTROLLER **Data,
                                      UINT32 *TransferLength) {
  const VOID *data = nullptr;
  EFI_STATUS status = ReadIdentify(PassThru, 0, NVME_IDENTIFY_CNS_CONTROLLER, Timeout, Block, &data, TransferLength);
  if (!EFI_ERROR(status)) *Data = static_cast<const NVME_IDENTIFY_CONTROLLER *>(data);
  return status;
}

EFI_STATUS NvmeReadIdentifyNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 NamespaceId,
                                     UINT64 Timeout, PoolBlock *Block, const NVME_IDENTIFY_NAMESPACE **Data) {
  const VOID *data = nullptr;
  EFI_STATUS status = ReadIdentify(PassThru, NamespaceId, NVME_IDENTIFY_CNS_NAMESPACE, Timeout, Block, &data, nullptr);
  if (!EFI_ERROR(status)) *Data = static_cast<const NVME_IDENTIFY_NAMESPACE *>(data);
  return status;
}
