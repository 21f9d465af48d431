/*
 * DiskSmartDxe: what a platform provides to the driver and the bridge, and
 * what it may set. C99 and C++; x86-64 (every offset below is for that
 * target).
 *
 *  - READY_NOTIFY_PROTOCOL: installed by the platform (with a null
 *    interface) once consoles and NVMe controllers are available; each
 *    installation runs the NVMe scan and shows warnings put off until then.
 *  - BOOT_MESSAGE_PROTOCOL: the platform's boot-screen text service.
 *  - NVME_SCAN_EXCLUDE_PROTOCOL: a marker (null interface) on an NVMe
 *    pass-thru handle that the driver's own scan must leave alone.
 *  - The "Setup" variable: its byte DISK_SMART_SETUP_SWITCH_OFFSET, when the
 *    variable holds it and it is 0, switches the boot-time check off.
 *  - "DiskSmartBridgeNvme": the bridge's one-byte setting; 0 leaves every
 *    NVMe controller to the driver's own scan.
 *  - "DiskSmartReport": what the boot-time check found, published by the
 *    driver as a volatile variable (boot-service and runtime access) that
 *    the operating system reads; its layout is below.
 *  - Patchable values: 32-bit values in the images' read-only data whose
 *    initial value lies in the image file (the kit's INFs list them under
 *    [PatchPcd] with their offsets).
 *
 * When UEFI headers are already included (EFIAPI is defined), their types
 * are used; otherwise DiskSmartBase.h defines the few it needs.
 */
#ifndef DISK_SMART_PLATFORM_H_
#define DISK_SMART_PLATFORM_H_

#include "DiskSmartBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* {DBC9FD21-FAD8-45B0-9E78-27158867CC93} */
#define DISK_SMART_READY_NOTIFY_PROTOCOL_GUID \
  {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}}

/* {AFA4CF3F-AF71-4C30-A4FB-2910E771F9B0} */
#define DISK_SMART_NVME_SCAN_EXCLUDE_PROTOCOL_GUID \
  {0xAFA4CF3F, 0xAF71, 0x4C30, {0xA4, 0xFB, 0x29, 0x10, 0xE7, 0x71, 0xF9, 0xB0}}

/* {8A91B1E1-56C7-4ADC-ABEB-1C2CA1729EFF} */
#define DISK_SMART_BOOT_MESSAGE_PROTOCOL_GUID \
  {0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}}

/* The platform's boot-screen text service. Its operations take no interface
 * pointer; the driver calls PrepareMessages once before its first line, then
 * ShowMessage for each line. The other slots are the platform's own. */
typedef EFI_STATUS(EFIAPI *BOOT_MESSAGE_SHOW_MESSAGE)(CHAR16 *Text);
typedef EFI_STATUS(EFIAPI *BOOT_MESSAGE_PREPARE_MESSAGES)(void);

/* 48 bytes. */
typedef struct {
  VOID *Slot0;                                   /* 0x00 */
  BOOT_MESSAGE_SHOW_MESSAGE ShowMessage;         /* 0x08: one line of text on the boot screen */
  VOID *Slot2;                                   /* 0x10 */
  VOID *Slot3;                                   /* 0x18 */
  VOID *Slot4;                                   /* 0x20 */
  BOOT_MESSAGE_PREPARE_MESSAGES PrepareMessages; /* 0x28: before the first line */
} BOOT_MESSAGE_PROTOCOL;

/* The "Setup" variable (name L"Setup"), {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}. */
#define DISK_SMART_SETUP_VARIABLE_GUID \
  {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}}
#define DISK_SMART_SETUP_VARIABLE_SIZE 4929u  /* the bytes the driver reads */
#define DISK_SMART_SETUP_SWITCH_OFFSET 4501u  /* 0 there: no boot-time check */

/* The bridge's setting: L"DiskSmartBridgeNvme", one byte, of
 * {5B0F3A6E-9C2D-4E81-B7A4-3D6C9E12F0A5}. 0 leaves every NVMe controller to
 * the driver's own scan; any other value, or no readable one-byte variable,
 * lets the bridge hand them over. */
#define DISK_SMART_BRIDGE_VARIABLE_GUID \
  {0x5B0F3A6E, 0x9C2D, 0x4E81, {0xB7, 0xA4, 0x3D, 0x6C, 0x9E, 0x12, 0xF0, 0xA5}}
#ifdef __cplusplus
#define DISK_SMART_BRIDGE_NVME_VARIABLE_NAME u"DiskSmartBridgeNvme"
#else
#define DISK_SMART_BRIDGE_NVME_VARIABLE_NAME L"DiskSmartBridgeNvme" /* CHAR16 text under -fshort-wchar */
#endif

/* The check's report: L"DiskSmartReport" of {0C63364F-E599-4E5E-B5B2-5D3E7B6D030A},
 * attributes EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS
 * (never non-volatile: rebuilt at every boot; the driver removes any variable
 * of the name before its first write of the boot, and after a write that
 * fails). Published again after every check: a header, then EntryCount
 * entries of EntrySize bytes, one per disk checked.
 * Little-endian; a reader takes HeaderSize and EntrySize from the header
 * (later versions may add fields at the end of either) and reads Version 1
 * (EntrySize >= 128: the first 128 bytes below, 0x7E reserved and read as
 * 0xFFFF) and Version 2 (EntrySize >= 224).
 *
 * An entry's key: the disk's handle, Port and, where both are known,
 * SerialNumber. Disks on one handle, as a bridge gives the disks of a
 * controller that no ATA bus driver serves (behind a port multiplier too),
 * differ in their port or serial number; PortMultiplierPort is read from the
 * handle's device path, the same for every disk of a handle, and tells a
 * reader which device of the port a disk on its own handle is. A disk
 * checked again updates its entry, by these rules:
 *  - a failing verdict stays failing for the rest of the boot, whatever a
 *    later check finds: a later read that fails (what a dying drive does)
 *    gives no verdict, and one that passes does not undo a prediction the
 *    drive has made (its warning was shown; a passing re-check of a drive
 *    that predicted its failure, or whose NVMe temperature bit cleared by
 *    itself, does not make the drive healthy again, and the operating system
 *    should see what the firmware warned of);
 *  - its device path stays when the new one cannot be had or does not fit;
 *  - identity fields stay when the new check could not read them, the signs
 *    when their page could not be read (DISK_SMART_REPORT_HAS_SIGNS_READ).
 * An entry stays when its disk goes away (its handle is forgotten, so that a
 * later device with the same handle value gets an entry of its own). */
#define DISK_SMART_REPORT_VARIABLE_GUID \
  {0x0C63364F, 0xE599, 0x4E5E, {0xB5, 0xB2, 0x5D, 0x3E, 0x7B, 0x6D, 0x03, 0x0A}}
#ifdef __cplusplus
#define DISK_SMART_REPORT_VARIABLE_NAME u"DiskSmartReport"
#else
#define DISK_SMART_REPORT_VARIABLE_NAME L"DiskSmartReport" /* CHAR16 text under -fshort-wchar */
#endif
#define DISK_SMART_REPORT_SIGNATURE 0x50525344u /* "DSRP" */
#define DISK_SMART_REPORT_VERSION 2u
#define DISK_SMART_REPORT_HEADER_SIZE 24u
#define DISK_SMART_REPORT_ENTRY_SIZE 224u     /* version 2; version 1: 128 */
#define DISK_SMART_REPORT_ENTRY_SIZE_V1 128u
#define DISK_SMART_REPORT_MAX_ENTRIES 32u
#define DISK_SMART_REPORT_MAX_SIZE 7192u      /* 24 + 32 * 224 */
#define DISK_SMART_REPORT_PATH_BYTES 80u  /* a longer (or malformed) device path leaves its disk out */
#define DISK_SMART_REPORT_MODEL_BYTES 40u
#define DISK_SMART_REPORT_SERIAL_BYTES 20u
#define DISK_SMART_REPORT_FIRMWARE_BYTES 8u
#define DISK_SMART_REPORT_COUNTERS 5u
#define DISK_SMART_REPORT_NO_PORT_MULTIPLIER 0xFFFFu

/* Header flags. */
#define DISK_SMART_REPORT_CHECK_OFF 0x01u    /* the "Setup" switch was off: that check read nothing */
#define DISK_SMART_REPORT_LEFT_OUT 0x02u     /* a disk was left out: the report was full, or its path too long or malformed */

/* Entry verdicts. */
#define DISK_SMART_REPORT_PASSED 0u
#define DISK_SMART_REPORT_FAILING 1u   /* threshold exceeded: the boot-time warning was raised */
#define DISK_SMART_REPORT_UNKNOWN 2u   /* a command of the check failed: no verdict */

/* Present: which of the fields from WorldWideName on hold a value. A field
 * whose bit is clear is 0; an attribute absent from a SATA drive's data page
 * leaves its bit clear ("absent" told apart from 0). */
#define DISK_SMART_REPORT_HAS_WWN 0x0001u
#define DISK_SMART_REPORT_HAS_POWER_ON_HOURS 0x0002u
#define DISK_SMART_REPORT_HAS_TEMPERATURE 0x0004u
#define DISK_SMART_REPORT_HAS_AVAILABLE_SPARE 0x0008u
#define DISK_SMART_REPORT_HAS_AVAILABLE_SPARE_THRESHOLD 0x0010u
#define DISK_SMART_REPORT_HAS_PERCENTAGE_USED 0x0020u
#define DISK_SMART_REPORT_HAS_PREFAIL_AT_THRESHOLD 0x0040u
#define DISK_SMART_REPORT_HAS_SIGNS_READ 0x0080u /* the SATA data page / NVMe SMART / Health log was read */
#define DISK_SMART_REPORT_HAS_COUNTER(i) (0x0100u << (i)) /* Counters[i], i = 0..4 */

/* Counters: SATA attribute raw values (48 bits) / NVMe log counters
 * (128-bit counters saturate at 2^64 - 1). */
#define DISK_SMART_REPORT_REALLOCATED_SECTORS 0u     /* SATA 5 */
#define DISK_SMART_REPORT_REPORTED_UNCORRECTABLE 1u  /* SATA 187 */
#define DISK_SMART_REPORT_COMMAND_TIMEOUTS 2u        /* SATA 188 */
#define DISK_SMART_REPORT_PENDING_SECTORS 3u         /* SATA 197 */
#define DISK_SMART_REPORT_OFFLINE_UNCORRECTABLE 4u   /* SATA 198 */
#define DISK_SMART_REPORT_MEDIA_ERRORS 0u            /* NVMe Media and Data Integrity Errors */
#define DISK_SMART_REPORT_ERROR_LOG_ENTRIES 1u       /* NVMe Number of Error Information Log Entries */
#define DISK_SMART_REPORT_UNSAFE_SHUTDOWNS 2u        /* NVMe Unsafe Shutdowns */

/* 24 bytes. */
typedef struct {
  UINT32 Signature;  /* 0x00: DISK_SMART_REPORT_SIGNATURE */
  UINT16 Version;    /* 0x04: DISK_SMART_REPORT_VERSION */
  UINT16 HeaderSize; /* 0x06: 24 */
  UINT16 EntrySize;  /* 0x08: 224 (version 1: 128) */
  UINT16 EntryCount; /* 0x0A */
  UINT32 TotalSize;  /* 0x0C: HeaderSize + EntryCount * EntrySize, the variable's size */
  UINT32 Flags;      /* 0x10: DISK_SMART_REPORT_CHECK_OFF, DISK_SMART_REPORT_LEFT_OUT */
  UINT32 Reserved;   /* 0x14: 0 */
} DISK_SMART_REPORT_HEADER;

/* 224 bytes (version 2); the first 128 are version 1's but for 0x7E. Text
 * fields: ASCII, leading and trailing blanks removed, any byte outside
 * 0x20-0x7E as '?', zero after it (empty: not known). */
typedef struct {
  UINT8 Kind;            /* 0x00: KIND_AHCI (SATA), KIND_NVME (NVMe handed over), KIND_NVME_SCAN (found by the scan) */
  UINT8 Verdict;         /* 0x01: DISK_SMART_REPORT_PASSED, _FAILING, _UNKNOWN */
  UINT8 Detail;          /* 0x02: NVMe: the Critical Warning byte; SATA: 1 threshold exceeded, 0 not */
  UINT8 Port;            /* 0x03: SATA: the disk's port on its AHCI controller; NVMe: 0 */
  UINT16 DevicePathSize; /* 0x04: bytes of DevicePath used, end node included; 0: the disk's handle has none */
  UINT8 DevicePath[DISK_SMART_REPORT_PATH_BYTES];  /* 0x06: the disk's EFI_DEVICE_PATH_PROTOCOL, zero after it */
  CHAR8 Model[DISK_SMART_REPORT_MODEL_BYTES];      /* 0x56: model number, ASCII (as the driver has it: trailing blanks kept), zero after it */
  UINT16 PortMultiplierPort; /* 0x7E: SATA: the port-multiplier port of the SATA node that ends the disk's device
                                path (as ATA pass-thru builds it), 0xFFFF for a disk attached directly or whose path
                                has no such node; NVMe: 0xFFFF */
  CHAR8 SerialNumber[DISK_SMART_REPORT_SERIAL_BYTES];       /* 0x80: SATA IDENTIFY words 10-19; NVMe Identify Controller SN */
  CHAR8 FirmwareRevision[DISK_SMART_REPORT_FIRMWARE_BYTES]; /* 0x94: SATA words 23-26; NVMe FR */
  UINT32 Present;        /* 0x9C: DISK_SMART_REPORT_HAS_* */
  UINT64 WorldWideName;  /* 0xA0: SATA: IDENTIFY words 108-111, word 108 the most significant (NAA in the top
                            nibble), when word 87 (else 84) says it is there; NVMe: not read */
  UINT64 PowerOnHours;   /* 0xA8: SATA attribute 9, the low 32 bits of its raw value; NVMe Power On Hours (saturating) */
  INT16 Temperature;     /* 0xB0: degrees Celsius: SATA attribute 194, else 190 (raw byte 0, signed); NVMe Composite
                            Temperature - 273 */
  UINT8 AvailableSpare;           /* 0xB2: NVMe, percent */
  UINT8 AvailableSpareThreshold;  /* 0xB3: NVMe, percent */
  UINT8 PercentageUsed;           /* 0xB4: NVMe, as the drive gives it (may exceed 100) */
  UINT8 PrefailAtThreshold;       /* 0xB5: SATA, 1 when a pre-failure attribute is at or below its threshold
                                     (not written by this driver: RETURN STATUS's verdict says the same) */
  UINT16 Reserved;                /* 0xB6: 0 */
  UINT64 Counters[DISK_SMART_REPORT_COUNTERS]; /* 0xB8: DISK_SMART_REPORT_REALLOCATED_SECTORS ... */
} DISK_SMART_REPORT_ENTRY;

/* The whole variable at its largest: 7,192 bytes. */
typedef struct {
  DISK_SMART_REPORT_HEADER Header;
  DISK_SMART_REPORT_ENTRY Entries[DISK_SMART_REPORT_MAX_ENTRIES];
} DISK_SMART_REPORT;

/* Patchable values: the symbols whose initial values lie in the image file,
 * with their INF [PatchPcd] names.
 *  DiskSmartDxe.efi, gDiskSmartF1Timeout (PcdDiskSmartF1Timeout, UINT32):
 *  seconds the F1 prompt waits before the boot goes on; 0 waits for F1. */
#define DISK_SMART_F1_TIMEOUT_SYMBOL "gDiskSmartF1Timeout"
#define DISK_SMART_F1_TIMEOUT_DEFAULT 0u
/*  DiskSmartDxe.efi, gDiskSmartDriverHealth (PcdDiskSmartDriverHealth,
 *  UINT32): 1 (any value but 0) installs EFI_DRIVER_HEALTH_PROTOCOL and
 *  EFI_COMPONENT_NAME2_PROTOCOL on the driver's image handle; 0 leaves
 *  them out (a platform that shows the failures its own way). */
#define DISK_SMART_DRIVER_HEALTH_SYMBOL "gDiskSmartDriverHealth"
#define DISK_SMART_DRIVER_HEALTH_DEFAULT 1u
/*  DiskSmartPlatformDxe.efi, gDiskSmartConnectStorage
 *  (PcdDiskSmartConnectStorage, UINT32): 1 (any value but 0) connects every
 *  PCI mass-storage controller that no driver manages yet at the first
 *  ready-to-boot signal, before
 *  READY_NOTIFY_PROTOCOL is installed; 0 leaves them as the boot connected
 *  them. */
#define DISK_SMART_CONNECT_STORAGE_SYMBOL "gDiskSmartConnectStorage"
#define DISK_SMART_CONNECT_STORAGE_DEFAULT 1u

#ifdef __cplusplus
}
#endif

#endif /* DISK_SMART_PLATFORM_H_ */
