// S.M.A.R.T. command blocks for SATA drives, and their hand-over to the AHCI
// bus driver that owns the drive.
//
// Every ATA command the driver sends is a S.M.A.R.T. command: Command 0xB0,
// LbaMid 0x4F, LbaHigh 0xC2, the sub-command in Features. A block is built on
// the stack of the operation that sends it, by exactly one builder below
// (each zeroes all 49 bytes first), and is
// handed over by value: the bus driver works on its own copy and nothing
// comes back through the block.
//
//   ATA_COMMAND_BLOCK block;
//   SmartBlock(&block, SMART_RETURN_STATUS);
//   status = SendSmartBlock(Device, Kind, block, ATA_SEND_NON_DATA);
//
// Which builder for which operation:
//   RETURN STATUS, ENABLE OPERATIONS     SmartBlock(b, sub-command)
//   ATTRIBUTE AUTOSAVE (count)           SmartAutosaveBlock(b, count)
//   EXECUTE OFF-LINE IMMEDIATE (mode)    SmartOfflineImmediateBlock(b, mode), e.g. the abort
//   any non-data sub-command of a caller SmartNonDataBlock(b, sub-command, count, lba low)
//   the driver's own 512-byte READ DATA  SmartReadDataBlock(b, buffer)
//   reads of data or log sectors         SmartReadSectorsBlock(b, sub-command, buffer, address, count)
//   writes of log sectors                SmartWriteSectorsBlock(b, sub-command, buffer, address, count)
//
// How it is sent (the route of SendSmartBlock):
//   no data phase                        ATA_SEND_NON_DATA    non-data command (slot 0xb0)
//   SmartReadDataBlock                   ATA_SEND_DATA_IN     data-in command (0xa0), ToDevice FALSE
//   SmartReadSectorsBlock                ATA_SEND_READ        data-transfer command (0xa8), ToDevice FALSE
//   SmartWriteSectorsBlock               ATA_SEND_WRITE       data-transfer command (0xa8), ToDevice TRUE
#pragma once
#include "entry/driver.h"

// S.M.A.R.T. sub-commands (the Features register).
enum SMART_SUBCOMMAND : UINT8 {
  SMART_READ_DATA = 0xD0,
  SMART_ATTRIBUTE_AUTOSAVE = 0xD2,
  SMART_EXECUTE_OFF_LINE_IMMEDIATE = 0xD4,
  SMART_READ_LOG = 0xD5,
  SMART_WRITE_LOG = 0xD6,
  SMART_ENABLE_OPERATIONS = 0xD8,
  SMART_DISABLE_OPERATIONS = 0xD9,
  SMART_RETURN_STATUS = 0xDA,
};

// The S.M.A.R.T. register pattern, and what a healthy drive hands back in
// LBA mid / LBA high after RETURN STATUS.
#define ATA_CMD_SMART 0xB0
#define SMART_LBA_MID 0x4F
#define SMART_LBA_HIGH 0xC2

// ATTRIBUTE AUTOSAVE count: enable.
#define SMART_AUTOSAVE_ENABLE 0xF1
// EXECUTE OFF-LINE IMMEDIATE modes (the LbaLow register).
#define SMART_SHORT_SELF_TEST_OFF_LINE 0x01
#define SMART_EXTENDED_SELF_TEST_OFF_LINE 0x02
#define SMART_ABORT_SELF_TEST 0x7F

// One sector of S.M.A.R.T. data or log.
#define SMART_SECTOR_SIZE 512u

// ---- Builders ---------------------------------------------------------------
// Each writes all 49 bytes of *Block; every byte not named stays 0.

// The pattern alone: zeroes the block, then Features = SubCommand, LbaMid
// 0x4F, LbaHigh 0xC2, Command 0xB0. No data buffer. Complete as it is for
// RETURN STATUS and ENABLE OPERATIONS.
VOID SmartBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand);

// A non-data sub-command as a caller names it: SectorCount is set only for
// ATTRIBUTE AUTOSAVE (0xD2) and LbaLow only for EXECUTE OFF-LINE IMMEDIATE
// (0xD4); the other argument is ignored.
VOID SmartNonDataBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand, UINT8 SectorCount, UINT8 LbaLow);

// ATTRIBUTE AUTOSAVE with Count in SectorCount (16 bits: high byte 0).
inline VOID SmartAutosaveBlock(ATA_COMMAND_BLOCK *Block, UINT8 Count) {
  SmartNonDataBlock(Block, SMART_ATTRIBUTE_AUTOSAVE, Count, 0);
}

// EXECUTE OFF-LINE IMMEDIATE with Mode in LbaLow (1 short, 2 extended, 0x7F abort).
inline VOID SmartOfflineImmediateBlock(ATA_COMMAND_BLOCK *Block, UINT8 Mode) {
  SmartNonDataBlock(Block, SMART_EXECUTE_OFF_LINE_IMMEDIATE, 0, Mode);
}

// READ DATA of the 512-byte page into Buffer (which must hold 512 bytes).
VOID SmartReadDataBlock(ATA_COMMAND_BLOCK *Block, VOID *Buffer);

// A read of S.M.A.R.T. sectors into Buffer. READ LOG (0xD5): LbaLow =
// LogAddress, SectorCount = n and ByteCount = n * 512, where n is Count or 1
// when Count is 0. Any other sub-command: ByteCount 512, SectorCount and
// LbaLow 0, whatever Count and LogAddress say. Buffer must hold ByteCount.
VOID SmartReadSectorsBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand, VOID *Buffer, UINT8 LogAddress,
                           UINT8 Count);

// A write of Count sectors from Buffer, whatever the sub-command: LbaLow =
// LogAddress, SectorCount = Count, ByteCount = Count * 512. A Count of 0
// stays 0 (0 sectors, 0 bytes).
VOID SmartWriteSectorsBlock(ATA_COMMAND_BLOCK *Block, UINT8 SubCommand, VOID *Buffer, UINT8 LogAddress,
                            UINT8 Count);

// ---- Senders ----------------------------------------------------------------
// Each hands the block by value to one command of the record's function
// table and returns that command's status unchanged (a positive warning is
// returned as it came). A null record gives EFI_INVALID_PARAMETER; a
// function table or command entry that the bus driver left null gives
// EFI_UNSUPPORTED. Nothing else is checked: these are for callers that have
// already established that the device is a SATA record.

// The non-data command (slot 0xb0).
EFI_STATUS SendNonDataCommand(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block);
// The data-in command (slot 0xa0), ToDevice FALSE.
EFI_STATUS SendDataInCommand(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block);
// The data-transfer command (slot 0xa8); ToDevice TRUE moves Buffer to the drive.
EFI_STATUS SendDataTransferCommand(DISK_SMART_SATA_RECORD *Record, ATA_COMMAND_BLOCK Block, BOOLEAN ToDevice);

// The S.M.A.R.T. READ DATA page of a SATA drive into Page (512 bytes),
// through the data-in command (SendSmartBlock, KIND_AHCI).
EFI_STATUS SmartReadDataPage(VOID *Device, VOID *Page);

// Which command of the bus driver a block goes to.
enum ATA_SEND_ROUTE : UINT32 {
  ATA_SEND_NON_DATA,  // non-data command
  ATA_SEND_DATA_IN,   // data-in command, ToDevice FALSE
  ATA_SEND_READ,      // data-transfer command, ToDevice FALSE
  ATA_SEND_WRITE,     // data-transfer command, ToDevice TRUE
};

// The one place where the kind rule is applied: a block goes to the bus
// driver only for KIND_AHCI, where Device is the SATA record; every other
// kind answers EFI_UNSUPPORTED with nothing called. Otherwise as the sender
// of the route, which hands the bus driver a copy of its own (the block is
// taken by reference here only so that no caller pays for one more copy).
EFI_STATUS SendSmartBlock(VOID *Device, DEVICE_KIND Kind, const ATA_COMMAND_BLOCK &Block, ATA_SEND_ROUTE Route);
