// S.M.A.R.T. command blocks and their hand-over to the AHCI bus driver.
#include "ata/smart_block.h"

// The other builders call this first and add their own fields afterwards, because the zeroing
// would wipe anything set before it.
__attribute__((noinline)) VOID SmartBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand) {
  __builtin_memset(Block, 0, sizeof *Block);
  Block->Features = SubCommand;
  Block->LbaMid = SMART_LBA_MID;
  Block->LbaHigh = SMART_LBA_HIGH;
  Block->Command = ATA_CMD_SMART;
}

VOID SmartNonDataBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand, UINT8 SectorCount, UINT8 LbaLow) {
  SmartBlock(Block, SubCommand);
  // With 0xD2, a SectorCount of 0xF1 is stored and LbaLow stays 0; with 0xD8 both stay 0, whatever
  // was passed.
  if (SubCommand == SMART_ATTRIBUTE_AUTOSAVE) Block->SectorCount = SectorCount;
  if (SubCommand == SMART_EXECUTE_OFF_LINE_IMMEDIATE) Block->LbaLow = LbaLow;
}

// The data fields shared by every block with a data phase.
static VOID SetData(ATA_COMMAND_BLOCK *Block, VOID *Buffer, UINT8 LbaLow, UINT8 Sectors, UINT32 ByteCount) {
  Block->DataBuffer = Buffer;
  Block->ByteCount = ByteCount;
  Block->SectorCount = Sectors;
  Block->LbaLow = LbaLow;
}

VOID SmartReadDataBlock(ATA_COMMAND_BLOCK *Block, VOID *Buffer) {
  SmartBlock(Block, SMART_READ_DATA);
  // SectorCount stays 0 although one sector is read, so ByteCount alone carries the length.
  SetData(Block, Buffer, 0, 0, SMART_SECTOR_SIZE);
}

VOID SmartReadSectorsBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand, VOID *Buffer, UINT8 LogAddress,
                           UINT8 Count) {
  SmartBlock(Block, SubCommand);
  if (SubCommand == SMART_READ_LOG) {
    // Raised before both uses, so the sector and byte counts agree: 0 gives 1 and 512, 255 gives
    // 255 and 130560.
    UINT8 sectors = Count == 0 ? 1 : Count;
    SetData(Block, Buffer, LogAddress, sectors, sectors * SMART_SECTOR_SIZE);
  } else {
    SetData(Block, Buffer, 0, 0, SMART_SECTOR_SIZE);
  }
}

VOID SmartWriteSectorsBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand, VOID *Buffer, UINT8 LogAddress,
                            UINT8 Count) {
  SmartBlock(Block, SubCommand);
  // Unlike the log read, a Count of 0 is not raised to 1; a Count of 3 gives 1536 bytes.
  SetData(Block, Buffer, LogAddress, Count, Count * SMART_SECTOR_SIZE);
}

namespace {

// The senders' one body: the record's command of the route, handed a copy
// of the block of its own (the bus driver gets a fresh copy, and whatever it
// does to it stays there).
EFI_STATUS Send(DISK_SMART_SATA_RECORD *Record, const ATA_COMMAND_BLOCK &Block, ATA_SEND_ROUTE Route) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  const DISK_SMART_AHCI_FUNCTIONS *functions = Record->Functions;
  if (functions == nullptr) return EFI_UNSUPPORTED;
  if (Route == ATA_SEND_NON_DATA) {
    if (functions->NonData == nullptr) return EFI_UNSUPPORTED;
    return functions->NonData(Record, Block);
  }
  // Reads and writes share DataTransfer and differ only in the last argument of the call below,
  // which is true for ATA_SEND_WRITE alone.
  DISK_SMART_ATA_DATA_COMMAND command = Route == ATA_SEND_DATA_IN ? functions->DataIn : functions->DataTransfer;
  if (command == nullptr) return EFI_UNSUPPORTED;
  return command(Record, Block, Route == ATA_SEND_WRITE);
}

}  // namespace

EFI_STATUS SendNonDataCommand(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block) {
  return Send(Record, Block, ATA_SEND_NON_DATA);
}

EFI_STATUS SendDataInCommand(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block) {
  return Send(Record, Block, ATA_SEND_DATA_IN);
}

EFI_STATUS SendDataTransferCommand(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block, BOOLEAN ToDevice) {
  return Send(Record, Block, ToDevice ? ATA_SEND_WRITE : ATA_SEND_READ);
}

// Device must be a SATA record, since the kind is fixed here rather than asked of the caller; null
// comes back as EFI_INVALID_PARAMETER from Send.
EFI_STATUS SmartReadDataPage(VOID *Device, VOID *Page) {
  ATA_COMMAND_BLOCK block;
  SmartReadDataBlock(&block, Page);
  return SendSmartBlock(Device, KIND_AHCI, block, ATA_SEND_DATA_IN);
}

EFI_STATUS SendSmartBlock(VOID *Device, DEVICE_KIND Kind, const ATA_COMMAND_BLOCK &Block, ATA_SEND_ROUTE Route) {
  // Must precede the cast below: Device is untyped, and another kind's record would be read with
  // the wrong layout.
  if (Kind != KIND_AHCI) return EFI_UNSUPPORTED;
  // Send takes any route it does not name as a data-transfer read, so a value of 4 has to be
  // stopped here.
  if (Route > ATA_SEND_WRITE) return EFI_INVALID_PARAMETER;
  return Send(static_cast<DISK_SMART_SATA_RECORD *>(Device), Block, Route);
}
