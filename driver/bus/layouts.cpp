// The layouts that cross to the bus drivers, pinned for x86-64.
#include <stddef.h>

#include "entry/driver.h"

static_assert(sizeof(DISK_SMART_HOOKS_PROTOCOL) == 32);
static_assert(offsetof(DISK_SMART_HOOKS_PROTOCOL, InstallDeviceInterface) == 0);
static_assert(offsetof(DISK_SMART_HOOKS_PROTOCOL, UninstallDeviceInterface) == 8);
static_assert(offsetof(DISK_SMART_HOOKS_PROTOCOL, CheckDeviceHealth) == 16);
static_assert(offsetof(DISK_SMART_HOOKS_PROTOCOL, Enabled) == 24);

static_assert(sizeof(ATA_COMMAND_BLOCK) == 49);
static_assert(offsetof(ATA_COMMAND_BLOCK, DataBuffer) == 0);
static_assert(offsetof(ATA_COMMAND_BLOCK, ByteCount) == 8);
static_assert(offsetof(ATA_COMMAND_BLOCK, Features) == 12);
static_assert(offsetof(ATA_COMMAND_BLOCK, SectorCount) == 14);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaLow) == 16);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaMid) == 18);
static_assert(offsetof(ATA_COMMAND_BLOCK, LbaHigh) == 20);
static_assert(offsetof(ATA_COMMAND_BLOCK, Command) == 23);
static_assert(offsetof(ATA_COMMAND_BLOCK, Reserved24) == 24);

static_assert(offsetof(DISK_SMART_AHCI_FUNCTIONS, DataIn) == 0xa0);
static_assert(offsetof(DISK_SMART_AHCI_FUNCTIONS, DataTransfer) == 0xa8);
static_assert(offsetof(DISK_SMART_AHCI_FUNCTIONS, NonData) == 0xb0);

static_assert(offsetof(DISK_SMART_SATA_RECORD, DeviceHandle) == 0x000);
static_assert(offsetof(DISK_SMART_SATA_RECORD, Port) == 0x008);
static_assert(offsetof(DISK_SMART_SATA_RECORD, DeviceType) == 0x018);
static_assert(offsetof(DISK_SMART_SATA_RECORD, IdentifyData) == 0x023);
static_assert(offsetof(DISK_SMART_SATA_RECORD, NameTable) == 0x228);
static_assert(offsetof(DISK_SMART_SATA_RECORD, ReceivedFis) == 0x348);
static_assert(offsetof(DISK_SMART_SATA_RECORD, Functions) == 0x350);
static_assert(offsetof(DISK_SMART_SATA_RECORD, SmartInterface) == 0x378);
static_assert(sizeof(DISK_SMART_SATA_RECORD) == 0x380);

static_assert(offsetof(DISK_SMART_NVME_RECORD, ControllerHandle) == 0x018);
static_assert(offsetof(DISK_SMART_NVME_RECORD, PassThru) == 0x130);
static_assert(offsetof(DISK_SMART_NVME_RECORD, SmartInterface) == 0x138);
static_assert(sizeof(DISK_SMART_NVME_RECORD) == 0x140);

static_assert(sizeof(DISK_SMART_STRING_TABLE_ENTRY) == 16);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == DISK_SMART_NVME_PASS_THRU_CONTROLLER_OFFSET);
