// The NVMe admin commands the images send through a controller's
// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, and the data they read: Identify
// Controller (opcode 06h, CNS 01h), Identify Namespace (CNS 00h) and Get
// Log Page (opcode 02h), chiefly of the SMART / Health Information log (log
// 02h). Layouts and values are those of the NVM Express Base Specification
// (Identify Controller data structure; Identify Namespace data structure of
// the NVM command set; SMART / Health Information log page; the Get Log
// Page and Identify command dwords).
//
// One command travels in three records, built here and handed to PassThru:
//
//   NVME_ADMIN_COMMAND admin;
//   NvmeBuildGetLogPage(&admin, NVME_LOG_SMART_HEALTH, &log, NVME_SMART_HEALTH_LOG_DWORDS, NVME_COMMAND_TIMEOUT);
//   status = NvmeSendAdminCommand(pass_thru, &admin);
//
// Identify Controller needs a transfer buffer aligned as the controller
// asks (Mode->IoAlign); NvmeReadIdentifyController allocates, builds and
// sends it in one call:
//
//   PoolBlock block(bs);
//   const NVME_IDENTIFY_CONTROLLER *data = nullptr;
//   status = NvmeReadIdentifyController(pass_thru, NVME_COMMAND_TIMEOUT, &block, &data, nullptr);
//   if (!EFI_ERROR(status)) ... data->MN ...   // the block goes with `block`
#pragma once
#include <stddef.h>

#include "lib/pool_block.h"
#include "uefi/base.h"
#include "uefi/nvme_pass_thru.h"
#include "uefi/system_table.h"

// Admin opcodes.
#define NVME_ADMIN_GET_LOG_PAGE 0x02
#define NVME_ADMIN_IDENTIFY 0x06

// Identify: CNS 01h selects the Identify Controller data structure, CNS 00h
// the Identify Namespace data structure of the namespace in Nsid.
#define NVME_IDENTIFY_CNS_CONTROLLER 0x01
#define NVME_IDENTIFY_CNS_NAMESPACE 0x00
#define NVME_IDENTIFY_DATA_SIZE 4096u

// Get Log Page: the SMART / Health Information log, 512 bytes.
#define NVME_LOG_SMART_HEALTH 0x02
#define NVME_SMART_HEALTH_LOG_SIZE 512u
#define NVME_SMART_HEALTH_LOG_DWORDS (NVME_SMART_HEALTH_LOG_SIZE / 4)
// The dword count travels as count - 1 in 16 bits (NUMDL).
#define NVME_LOG_MAX_DWORDS 0x10000u
// Nsid of a command about the controller as a whole, all namespaces.
#define NVME_ALL_NAMESPACES 0xFFFFFFFFu

// PassThru's timeout in 100 ns units: one second.
#define NVME_COMMAND_TIMEOUT 10000000ull

// Critical Warning bits of the SMART / Health log (byte 0).
#define NVME_CRITICAL_WARNING_SPARE 0x01            // available spare below its threshold
#define NVME_CRITICAL_WARNING_TEMPERATURE 0x02      // temperature beyond a threshold
#define NVME_CRITICAL_WARNING_RELIABILITY 0x04      // NVM subsystem reliability degraded
#define NVME_CRITICAL_WARNING_READ_ONLY 0x08        // media placed in read-only mode
#define NVME_CRITICAL_WARNING_VOLATILE_BACKUP 0x10  // volatile memory backup device failed
#define NVME_CRITICAL_WARNING_PMR_READ_ONLY 0x20    // persistent memory region read-only

// The Identify Controller data structure. Text fields are ASCII, padded
// with blanks, not terminated. Fields no image reads stay reserved bytes.
struct NVME_IDENTIFY_CONTROLLER {
  UINT16 VID;           // PCI vendor id
  UINT16 SSVID;         // PCI subsystem vendor id
  UINT8 SN[20];         // serial number
  UINT8 MN[40];         // model number
  UINT8 FR[8];          // firmware revision
  UINT8 RAB;            // recommended arbitration burst
  UINT8 IEEE[3];        // IEEE OUI identifier
  UINT8 CMIC;           // multi-path I/O and namespace sharing capabilities
  UINT8 MDTS;           // maximum data transfer size
  UINT16 CNTLID;        // controller id
  UINT32 VER;           // version
  UINT32 RTD3R;         // RTD3 resume latency
  UINT32 RTD3E;         // RTD3 entry latency
  UINT32 OAES;          // optional asynchronous events supported
  UINT32 CTRATT;        // controller attributes
  UINT8 Reserved100[156];
  UINT16 OACS;          // optional admin command support
  UINT8 ACL;            // abort command limit
  UINT8 AERL;           // asynchronous event request limit
  UINT8 FRMW;           // firmware updates
  UINT8 LPA;            // log page attributes
  UINT8 ELPE;           // error log page entries
  UINT8 NPSS;           // number of power states support
  UINT8 AVSCC;          // admin vendor specific command configuration
  UINT8 APSTA;          // autonomous power state transition attributes
  UINT16 WCTEMP;        // warning composite temperature threshold (kelvin)
  UINT16 CCTEMP;        // critical composite temperature threshold (kelvin)
  UINT8 Reserved270[10];
  UINT8 TNVMCAP[16];    // total NVM capacity, bytes (128 bits; 0: not reported)
  UINT8 UNVMCAP[16];    // unallocated NVM capacity, bytes
  UINT8 Reserved312[200];
  UINT8 SQES;           // submission queue entry size
  UINT8 CQES;           // completion queue entry size
  UINT16 MAXCMD;        // maximum outstanding commands
  UINT32 NN;            // number of namespaces
  UINT16 ONCS;          // optional NVM command support
  UINT8 Reserved522[1526];
  UINT8 PSD[32][32];    // power state descriptors 0 to 31
  UINT8 VS[1024];       // vendor specific
};
static_assert(sizeof(NVME_IDENTIFY_CONTROLLER) == NVME_IDENTIFY_DATA_SIZE);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, SSVID) == 2);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, SN) == 4);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, MN) == 24);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, FR) == 64);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, RAB) == 72);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, IEEE) == 73);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, CNTLID) == 78);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, VER) == 80);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, CTRATT) == 96);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, OACS) == 256);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, LPA) == 261);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, NPSS) == 263);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, WCTEMP) == 266);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, CCTEMP) == 268);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, TNVMCAP) == 280);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, UNVMCAP) == 296);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, SQES) == 512);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, NN) == 516);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, ONCS) == 520);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, PSD) == 2048);
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER, VS) == 3072);

// LBA formats the Identify Namespace data structure has room for (NLBAF
// counts from 0 and is at most 63).
#define NVME_LBA_FORMATS 64u

// One LBA Format entry: metadata bytes, LBA data size as a power of two
// (LBADS; below 9 the format is not usable), relative performance in bits 0-1 of RP.
struct NVME_LBA_FORMAT {
  UINT16 MS;
  UINT8 LBADS;
  UINT8 RP;
};
static_assert(sizeof(NVME_LBA_FORMAT) == 4);

// The Identify Namespace data structure (NVM command set). Counts are in
// logical blocks of the formatted LBA size. An inactive namespace id reads
// as all zeroes. Fields no image reads stay reserved bytes.
struct NVME_IDENTIFY_NAMESPACE {
  UINT64 NSZE;    // namespace size
  UINT64 NCAP;    // namespace capacity
  UINT64 NUSE;    // namespace utilization
  UINT8 NSFEAT;   // namespace features
  UINT8 NLBAF;    // number of LBA formats, zero-based
  UINT8 FLBAS;    // formatted LBA size: format index in bits 0-3, its upper bits in 5-6
  UINT8 MC;       // metadata capabilities
  UINT8 DPC;      // end-to-end data protection capabilities
  UINT8 DPS;      // end-to-end data protection type settings
  UINT8 NMIC;     // namespace multi-path I/O and sharing capabilities
  UINT8 RESCAP;   // reservation capabilities
  UINT8 Reserved32[72];
  UINT8 NGUID[16];  // namespace globally unique identifier
  UINT8 EUI64[8];   // IEEE extended unique identifier
  NVME_LBA_FORMAT LBAF[NVME_LBA_FORMATS];
  UINT8 Reserved384[2688];
  UINT8 VS[1024];   // vendor specific
};
static_assert(sizeof(NVME_IDENTIFY_NAMESPACE) == NVME_IDENTIFY_DATA_SIZE);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, NCAP) == 8);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, NUSE) == 16);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, NSFEAT) == 24);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, NLBAF) == 25);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, FLBAS) == 26);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, RESCAP) == 31);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, NGUID) == 104);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, EUI64) == 120);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, LBAF) == 128);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, Reserved384) == 384);
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE, VS) == 3072);

// The SMART / Health Information log page. Multi-byte fields are
// little-endian; the 128-bit counters are kept as their 16 bytes.
// Byte-packed: the composite temperature starts at byte 1.
#pragma pack(push, 1)
struct NVME_SMART_HEALTH_LOG {
  UINT8 CriticalWarning;            // NVME_CRITICAL_WARNING_* bits
  UINT16 CompositeTemperature;      // kelvin; 0: not reported
  UINT8 AvailableSpare;             // percent
  UINT8 AvailableSpareThreshold;    // percent
  UINT8 PercentageUsed;
  UINT8 EnduranceGroupCriticalWarningSummary;
  UINT8 Reserved7[25];
  UINT8 DataUnitsRead[16];          // thousands of 512-byte units
  UINT8 DataUnitsWritten[16];
  UINT8 HostReadCommands[16];
  UINT8 HostWriteCommands[16];
  UINT8 ControllerBusyTime[16];     // minutes
  UINT8 PowerCycles[16];
  UINT8 PowerOnHours[16];
  UINT8 UnsafeShutdowns[16];
  UINT8 MediaErrors[16];            // media and data integrity errors
  UINT8 ErrorLogEntries[16];        // error information log entries
  UINT32 WarningTemperatureTime;    // minutes
  UINT32 CriticalTemperatureTime;   // minutes
  UINT16 TemperatureSensor[8];      // kelvin; 0: no such sensor
  UINT32 ThermalTransitionCount[2]; // thermal management temperatures 1 and 2
  UINT32 ThermalTotalTime[2];       // seconds
  UINT8 Reserved232[280];
};
#pragma pack(pop)
static_assert(sizeof(NVME_SMART_HEALTH_LOG) == NVME_SMART_HEALTH_LOG_SIZE);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, CompositeTemperature) == 1);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, AvailableSpare) == 3);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, PercentageUsed) == 5);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, EnduranceGroupCriticalWarningSummary) == 6);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, DataUnitsRead) == 32);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, DataUnitsWritten) == 48);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, HostReadCommands) == 64);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, HostWriteCommands) == 80);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, ControllerBusyTime) == 96);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, PowerCycles) == 112);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, PowerOnHours) == 128);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, UnsafeShutdowns) == 144);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, MediaErrors) == 160);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, ErrorLogEntries) == 176);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, WarningTemperatureTime) == 192);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, CriticalTemperatureTime) == 196);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, TemperatureSensor) == 200);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, ThermalTransitionCount) == 216);
static_assert(offsetof(NVME_SMART_HEALTH_LOG, ThermalTotalTime) == 224);

// The three records of one admin command, local to the call that sends it.
struct NVME_ADMIN_COMMAND {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
};

// The builders zero the three records in full and set the command's fields and the packet's: the admin queue, Timeout
// (100 ns units), no metadata, the records linked together. Every other
// field and bit stays 0.
//
// Identify Controller: Cdw0 06h, Flags CDW10_VALID, Nsid 0, Cdw10 1 (CNS
// 01h, controller id 0); 4096 bytes into Transfer.
VOID NvmeBuildIdentifyController(NVME_ADMIN_COMMAND *Admin, VOID *Transfer, UINT64 Timeout);
// Identify Namespace: Cdw0 06h, Flags CDW10_VALID, Nsid NamespaceId, Cdw10 0
// (CNS 00h, controller id 0); 4096 bytes into Transfer.
VOID NvmeBuildIdentifyNamespace(NVME_ADMIN_COMMAND *Admin, UINT32 NamespaceId, VOID *Transfer, UINT64 Timeout);
// Get Log Page of log LogId for all namespaces: Cdw0 02h, Flags CDW10 to
// CDW13 valid, Nsid FFFFFFFFh, Cdw10 (DwordCount - 1) << 16 | LogId (its
// upper half in Cdw11 and the log page offset in Cdw12/13 are 0);
// DwordCount * 4 bytes into Buffer. DwordCount is 1 to NVME_LOG_MAX_DWORDS:
// the caller refuses any other.
VOID NvmeBuildGetLogPage(NVME_ADMIN_COMMAND *Admin, UINT8 LogId, VOID *Buffer, UINT32 DwordCount, UINT64 Timeout);

// PassThru, without an event, to the namespace id that the command's own
// Nsid carries: pass-thru providers refuse an admin command whose Nsid
// differs from the namespace it is sent to (OVMF's answers
// EFI_INVALID_PARAMETER). The command has completed when this returns; its
// status is PassThru's.
EFI_STATUS NvmeSendAdminCommand(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, NVME_ADMIN_COMMAND *Admin);

// Identify Controller into a new pool block held by Block (which holds none
// before): NVME_IDENTIFY_DATA_SIZE bytes, IoAlign bytes more when the
// controller's Mode asks for an alignment (IoAlign above 1), zeroed in full;
// the transfer buffer is the first address in it that is a multiple of
// IoAlign. Returns the allocation's error (nothing sent) or PassThru's
// status. On success *Data points to the data in the block and
// *TransferLength, when given, is the TransferLength that PassThru left in
// the packet. Whatever the result, the block is Block's to free.
EFI_STATUS NvmeReadIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT64 Timeout,
                                      PoolBlock *Block, const NVME_IDENTIFY_CONTROLLER **Data,
                                      UINT32 *TransferLength);
// Identify Namespace of NamespaceId the same way (a block of its own, sent
// to NamespaceId).
EFI_STATUS NvmeReadIdentifyNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 NamespaceId,
                                     UINT64 Timeout, PoolBlock *Block, const NVME_IDENTIFY_NAMESPACE **Data);
