/*
 * DiskSmartDxe: DISK_SMART_PROTOCOL, the per-disk S.M.A.R.T. interface that
 * the driver publishes on each disk handed over by a bus driver (the SATA
 * device handle, or the NVMe controller handle). C99 and C++; x86-64.
 *
 * Locate it on the disk's handle by DISK_SMART_PROTOCOL_GUID. Every operation
 * takes the interface itself first and returns an EFI_STATUS.
 */
#ifndef DISK_SMART_PROTOCOL_H_
#define DISK_SMART_PROTOCOL_H_

#include "DiskSmartHooks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* {FFBD9AD2-F1DB-4F92-A649-EB9EEDEA86B5} */
#define DISK_SMART_PROTOCOL_GUID \
  {0xFFBD9AD2, 0xF1DB, 0x4F92, {0xA6, 0x49, 0xEB, 0x9E, 0xED, 0xEA, 0x86, 0xB5}}

#define DISK_SMART_PROTOCOL_REVISION 1
#define DISK_SMART_PROTOCOL_SIGNATURE 0x54524D53u /* "SMRT" in memory order */

typedef struct DISK_SMART_PROTOCOL_ DISK_SMART_PROTOCOL;

/* Starts the short (Extended FALSE) or extended self-test in the background;
   PollingMinutes receives the drive's recommended polling time, also when
   the drive refuses. SATA only. */
typedef EFI_STATUS(EFIAPI *DISK_SMART_RUN_SELF_TEST)(DISK_SMART_PROTOCOL *This, BOOLEAN Extended,
                                                     UINT16 *PollingMinutes);
/* Progress of the running or last self-test in percent; 255 and
   EFI_DEVICE_ERROR when it was aborted, interrupted or failed. SATA only. */
typedef EFI_STATUS(EFIAPI *DISK_SMART_QUERY_SELF_TEST)(DISK_SMART_PROTOCOL *This, UINT8 *Percent);
/* The drive's health verdict: Exceeded is TRUE when a threshold is exceeded. */
typedef EFI_STATUS(EFIAPI *DISK_SMART_QUERY_HEALTH)(DISK_SMART_PROTOCOL *This, BOOLEAN *Exceeded);
/* Sends one non-data S.M.A.R.T. sub-command (SectorCount is used for 0xD2,
   LbaLow for 0xD4). 0xD8 is sent only to a drive recorded as off, every
   other sub-command only to a drive recorded as on. SATA only. */
typedef EFI_STATUS(EFIAPI *DISK_SMART_ISSUE_SMART_SUBCOMMAND)(DISK_SMART_PROTOCOL *This, UINT8 SubCommand,
                                                              UINT8 SectorCount, UINT8 LbaLow);
/* SATA: reads Count (0 counts as 1) log sectors of LogAddress for 0xD5,
   512 bytes for any other sub-command. NVMe: SubCommand 2 reads log page
   LogAddress, Count dwords (0 counts as 1). */
typedef EFI_STATUS(EFIAPI *DISK_SMART_READ_SMART_SECTORS)(DISK_SMART_PROTOCOL *This, UINT8 SubCommand,
                                                          VOID *Buffer, UINT8 LogAddress, UINT8 Count);
/* Writes Count x 512 bytes to log LogAddress with SubCommand (0xD6 is
   WRITE LOG). SATA only. */
typedef EFI_STATUS(EFIAPI *DISK_SMART_WRITE_SMART_SECTORS)(DISK_SMART_PROTOCOL *This, UINT8 SubCommand,
                                                           VOID *Buffer, UINT8 LogAddress, UINT8 Count);
/* Aborts the self-test in progress. SATA only. */
typedef EFI_STATUS(EFIAPI *DISK_SMART_STOP_SELF_TEST)(DISK_SMART_PROTOCOL *This);
/* A new 512-byte pool buffer with the S.M.A.R.T. data page (SATA) or the
   SMART / Health Information log (NVMe). The caller frees it with FreePool,
   also when the read failed. */
typedef EFI_STATUS(EFIAPI *DISK_SMART_FETCH_SMART_DATA)(DISK_SMART_PROTOCOL *This, VOID **Buffer);

/* The interface, 88 bytes. Every member is written once, at installation. */
struct DISK_SMART_PROTOCOL_ {
  UINT8 Revision;                                   /* 0: DISK_SMART_PROTOCOL_REVISION */
  UINT8 Reserved1[3];                               /* 1: not written */
  UINT32 Signature;                                 /* 4: DISK_SMART_PROTOCOL_SIGNATURE */
  DISK_SMART_RUN_SELF_TEST RunSelfTest;             /* 8 */
  DISK_SMART_QUERY_SELF_TEST QuerySelfTest;         /* 16 */
  DISK_SMART_QUERY_HEALTH QueryHealth;              /* 24 */
  DISK_SMART_ISSUE_SMART_SUBCOMMAND IssueSmartSubcommand; /* 32 */
  DISK_SMART_READ_SMART_SECTORS ReadSmartSectors;   /* 40 */
  DISK_SMART_WRITE_SMART_SECTORS WriteSmartSectors; /* 48 */
  DISK_SMART_STOP_SELF_TEST StopSelfTest;           /* 56 */
  DISK_SMART_FETCH_SMART_DATA FetchSmartData;       /* 64 */
  VOID *Device;                                     /* 72: SATA record, or NVMe pass-thru instance */
  UINT8 ShortSelfTestMinutes;                       /* 80: recommended polling time, minutes */
  UINT8 Reserved2;                                  /* 81: not written */
  UINT16 ExtendedSelfTestMinutes;                   /* 82: recommended polling time, minutes */
  DEVICE_KIND Kind;                                 /* 84: KIND_AHCI or KIND_NVME */
};

#ifdef __cplusplus
}
#endif

#endif /* DISK_SMART_PROTOCOL_H_ */
