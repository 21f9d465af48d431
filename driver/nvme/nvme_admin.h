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

// The command records, the Identify Controller and SMART / Health layouts
// and their constants are the images' shared ones.
#include "lib/nvme_command.h"

// Every command goes to PassThru with the namespace id that its own Nsid
// carries: 0 (the controller) for Identify, 0xFFFFFFFF (all namespaces) for
// the log (NvmeSendAdminCommand).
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
//     [40], ScanSerialNumber and ScanFirmwareRevision the SN and FR bytes
//     (zeroed first, so they stay zero when the Identify fails), and the
//     block is released before the log command is sent.
// EFI_INVALID_PARAMETER, with nothing sent: a null instance or Buffer, or a
// DwordCount of 0 or above 65536 (the command cannot express it).
EFI_STATUS NvmeGetLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT8 LogId, VOID *Buffer,
                          UINT32 DwordCount, const UINT32 *ScanNamespace);
