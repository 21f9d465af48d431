// The two NVMe admin commands the driver sends, through a controller's
// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL: Identify Controller and Get Log Page.
//
// Each command is built on the stack of its operation (packet, command and
// completion records zeroed in full first), sent without an event on the
// admin queue with a one-second timeout, and has completed when PassThru
// returns. The completion record is never read: PassThru's status alone says
// whether the command succeeded. Every pool block is released before the
// operation returns.
//
//   UINT8 log[NVME_SMART_HEALTH_LOG_SIZE] = {};
//   status = NvmeGetLogPage(pass_thru, NVME_LOG_SMART_HEALTH, log, NVME_SMART_HEALTH_LOG_DWORDS, nullptr);
//
// The scan passes the namespace it is on; the read then first identifies
// the controller and refreshes gDriver.ModelName with its model number.
#pragma once
#include "entry/driver.h"

// Admin opcodes.
#define NVME_ADMIN_GET_LOG_PAGE 0x02
#define NVME_ADMIN_IDENTIFY 0x06

// Identify: CNS 01h (the controller; controller id 0), 4096 bytes of data,
// the Model Number field at bytes 24..63.
#define NVME_IDENTIFY_CNS_CONTROLLER 0x01
#define NVME_IDENTIFY_DATA_SIZE 4096u
#define NVME_MODEL_NUMBER_OFFSET 24u
#define NVME_MODEL_NUMBER_LENGTH 40u

// The SMART / Health Information log: id 2, 512 bytes (128 dwords), the
// Critical Warning byte first.
#define NVME_LOG_SMART_HEALTH 0x02
#define NVME_SMART_HEALTH_LOG_SIZE 512u
#define NVME_SMART_HEALTH_LOG_DWORDS 128u

// The Get Log Page dword count travels as count - 1 in 16 bits.
#define NVME_LOG_MAX_DWORDS 0x10000u

// PassThru's timeout for every command, in 100 ns units: one second.
#define NVME_COMMAND_TIMEOUT 10000000ull

// Every command goes to PassThru with the namespace id that its own Nsid
// carries: 0 (the controller) for Identify, 0xFFFFFFFF (all namespaces) for
// the log. Pass-thru providers refuse an admin command whose Nsid differs
// from the namespace id it is sent to (OVMF's answers EFI_INVALID_PARAMETER).
//
// Reads the 4096-byte Identify Controller data into a pool block aligned to
// the controller's Mode->IoAlign (allocated, zeroed, and released on every
// path).
//   Buffer null: the command is sent, nothing is copied, PassThru's status
//     is returned; BufferSize is not read.
//   *BufferSize below 4096: EFI_BAD_BUFFER_SIZE after the command has been
//     sent; Buffer and *BufferSize stay untouched.
//   Otherwise 4096 bytes are copied to Buffer, *BufferSize becomes the
//     TransferLength that PassThru left in the packet, and PassThru's status
//     is returned.
// Results before anything is sent: EFI_INVALID_PARAMETER for a null
// instance or Mode, or a buffer without a size; the allocation's status
// when the block cannot be had. An error of PassThru is returned unchanged.
EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, VOID *Buffer, UINT64 *BufferSize);

// Reads DwordCount dwords of log LogId straight into Buffer (which must hold
// DwordCount * 4 bytes; it is neither copied nor realigned) and returns
// PassThru's status.
//   ScanNamespace null: only the log command is sent.
//   ScanNamespace given (the namespace the scan is on): first
//     NvmeIdentifyController into a 4096-byte pool block. If that fails its
//     status is returned, the log is not asked for and gDriver.ModelName
//     keeps its text; otherwise ModelName becomes bytes 24..63 of the data,
//     each widened to CHAR16 as an unsigned value (blanks kept), with a 0 at
//     [40], and the block is released before the log command is sent.
// EFI_INVALID_PARAMETER, with nothing sent: a null instance or Buffer, or a
// DwordCount of 0 or above 65536 (the command cannot express it).
EFI_STATUS NvmeGetLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT8 LogId, VOID *Buffer,
                          UINT32 DwordCount, const UINT32 *ScanNamespace);
