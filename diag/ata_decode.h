// Decoders of the ATA S.M.A.R.T. pages DiskSmartDiag shows: the data page
// (READ DATA), the thresholds page (READ THRESHOLDS), the S.M.A.R.T.
// self-test log (log 06h) and the summary error log (log 01h). Each takes a
// 512-byte buffer and fills a plain record; nothing allocates, and every
// index and count read from a page is checked against the page's own size
// (hostile pages decode to fewer entries and a flag, never to a read past
// the buffer).
#pragma once
#include "uefi/base.h"

namespace diag {

constexpr UINTN kAtaPageSize = 512;
constexpr UINTN kAtaAttributeSlots = 30;
constexpr UINTN kSelfTestSlots = 21;
constexpr UINTN kErrorLogSlots = 5;
constexpr UINTN kErrorCommands = 5;

// Logs and sub-commands of S.M.A.R.T. used by the tool.
constexpr UINT8 kSmartReadData = 0xD0;
constexpr UINT8 kSmartReadThresholds = 0xD1;
constexpr UINT8 kSmartReadLog = 0xD5;
constexpr UINT8 kLogSummaryError = 0x01;
constexpr UINT8 kLogSelfTest = 0x06;

// The 512 bytes sum to 0 modulo 256.
bool AtaChecksumOk(const UINT8 *page);

struct ATA_ATTRIBUTE {
  UINT8 Id;
  UINT16 Flags;
  UINT8 Value;
  UINT8 Worst;
  UINT8 Raw[6];
  UINT8 Threshold;
  bool HasThreshold;  // the thresholds page names this id
};

// Attribute flag bits.
constexpr UINT16 kAttrPrefailure = 0x0001;
constexpr UINT16 kAttrOnline = 0x0002;
constexpr UINT16 kAttrPerformance = 0x0004;
constexpr UINT16 kAttrErrorRate = 0x0008;
constexpr UINT16 kAttrEventCount = 0x0010;
constexpr UINT16 kAttrSelfPreserving = 0x0020;

// Off-line capability bits (data page byte 367).
constexpr UINT8 kOfflineSelective = 0x40;  // selective self-test

struct ATA_SMART_DATA {
  UINT16 Revision;
  UINTN Count;  // attributes with a non-zero id, in page order
  ATA_ATTRIBUTE Attribute[kAtaAttributeSlots];
  UINT8 OfflineStatus;       // byte 362
  UINT8 SelfTestStatus;      // byte 363
  UINT16 OfflineSeconds;     // bytes 364-365
  UINT8 OfflineCapability;   // byte 367
  UINT16 SmartCapability;    // bytes 368-369
  UINT8 ErrorLogCapability;  // byte 370
  UINT8 ShortMinutes;        // byte 372
  UINT16 ExtendedMinutes;    // byte 373, or bytes 375-376 when it is 0xFF
  UINT8 ConveyanceMinutes;   // byte 374
  UINT16 Rotation;  // IDENTIFY word 217 when known (the default names depend on it), else 0
  bool ChecksumOk;
  bool ThresholdsRead;
  bool ThresholdsChecksumOk;
};

void DecodeSmartData(const UINT8 *page, ATA_SMART_DATA *out);
// Takes each attribute's threshold from a READ THRESHOLDS page, by id.
void ApplyThresholds(const UINT8 *page, ATA_SMART_DATA *data);

// smartctl's default name of an attribute id for a drive of this rotation
// rate (IDENTIFY word 217; 0: not known), or null for an id not in its
// default table. A name of the other kind of drive gives
// "Unknown_SSD_Attribute" on a solid-state drive (1) and
// "Unknown_HDD_Attribute" on a rotating one (0401h-FFFEh).
const char *AttributeName(UINT8 id, UINT16 rotation);
// The raw value as smartctl's default table formats it (Text at least
// kRawTextSize bytes):
// - 3: raw16(avg16): word 0, then "(Average w1)" when word 1 is not 0;
// - 5, 196: raw16(raw16): word 0, then "(w2 w1)" when either is not 0;
// - 9, 240: raw24(raw8): bytes 0-2, then "(b5 b4 b3)" when any is not 0;
// - 190, 194: tempminmax: byte 0 (signed), then "(Min/Max lo/hi)" where a
//   layout of the other bytes brackets it (see the definition), else
//   "(b5 b4 b3 b2 b1)" with byte 0 unsigned;
// - any other id: the 48-bit number.
constexpr UINTN kRawTextSize = 48;
void AttributeRawText(const ATA_ATTRIBUTE &a, char *Text);
// Raw value as 48 bits, little-endian.
UINT64 AttributeRaw(const ATA_ATTRIBUTE &a);

enum WHEN_FAILED { FAILED_NEVER, FAILED_NOW, FAILED_PAST };
// Only an attribute with a threshold above 0 and a valid normalised value
// (1..253) can fail: now when value <= threshold, in the past when worst <= threshold.
WHEN_FAILED AttributeWhenFailed(const ATA_ATTRIBUTE &a);

// Text of the off-line data collection and self-test execution status bytes:
// the sentences of the text output.
const char *OfflineStatusText(UINT8 status);
const char *SelfTestStatusText(UINT8 status);  // by the high nibble
// The short phrases smartctl's JSON carries in the same places ("was
// completed without error", "completed without error", "in progress, 30%
// remaining"; the self-test's empty for 9h-Eh, which smartctl gives none).
// Text holds at least kStatusPhraseSize bytes.
constexpr UINTN kStatusPhraseSize = 64;
const char *OfflineStatusPhrase(UINT8 status);
void SelfTestStatusPhrase(UINT8 status, char *Text);
// The verdict the status byte carries, if any: 1 passed, 0 failed, -1 none
// (off-line: 02h completed without error passes, 06h aborted by the device
// with a fatal error fails; self-test: 0 passes, 4 to 8 fail, 3 has none
// though it counts as failed in the log).
int OfflineStatusPassed(UINT8 status);
int SelfTestStatusPassed(UINT8 status);

// What IDENTIFY DEVICE says about the drive beside its strings (ACS words).
struct ATA_IDENTITY {
  UINT64 Blocks;          // user-addressable logical sectors: words 100-103 with 48-bit addressing, else 60-61
  UINT32 LogicalSize;     // bytes: 512, or words 117-118 (in words) when word 106 says so
  UINT32 PhysicalSize;    // bytes: LogicalSize << word 106 bits 0-3 when word 106 bit 13 is set
  UINT16 Rotation;        // word 217: 0 not reported, 1 not rotating (solid state), else rpm
  UINT16 Major;           // word 80 (0 when it is 0000h or FFFFh: not reported)
  UINT16 Minor;           // word 81 as it stands (FFFFh too, as smartctl's minor_value gives it)
  bool SmartKnown;        // word 82 is valid (neither 0000h nor FFFFh)
  bool SmartSupported;    // word 82 bit 0
  bool SmartEnabled;      // word 85 bit 0
  bool GpLogging;         // word 84 bit 5 (or its copy, word 87 bit 5): the GPL feature set
  bool Trim;              // word 169 bit 0: DATA SET MANAGEMENT's TRIM
  bool TrimDeterministic; // word 69 bit 14: deterministic data after TRIM
  bool TrimZeroed;        // word 69 bit 5: zeroes after TRIM
  UINT16 Sct;             // word 206 when bit 0 (SCT Command Transport) is set, else 0
  char AdditionalProductId[9];  // words 170-173 (blanks on both sides dropped; empty for FFFFh words)
};
// identify: the 512 bytes of IDENTIFY DEVICE (words little-endian).
void DecodeIdentify(const UINT8 *identify, ATA_IDENTITY *out);
// The newest standard bit set in the major version word ("ACS-3",
// "ATA/ATAPI-7"), or null when none is.
const char *AtaMajorName(UINT16 major);
// smartctl's `ata_version.string`: the standard's name, then "(minor
// revision not indicated)" when the minor word says nothing, else the minor
// code in hexadecimal. Text holds at least kStatusPhraseSize bytes; empty
// when the major word names no standard.
void AtaVersionText(UINT16 major, UINT16 minor, char *Text);

struct SELF_TEST_ENTRY {
  UINT8 Type;        // the sub-command's LBA low: 1 short, 2 extended, ...
  UINT8 Status;      // high nibble: result; low nibble: remaining tenths
  UINT16 Hours;      // power-on hours at the test
  UINT8 Checkpoint;
  UINT32 Lba;        // first failing LBA
};

struct SELF_TEST_LOG {
  UINT16 Revision;
  UINT8 Index;     // byte 508: the newest descriptor, 1..21; 0 for none
  bool IndexValid;
  UINTN Count;     // newest first
  SELF_TEST_ENTRY Entry[kSelfTestSlots];
  bool ChecksumOk;
  UINTN Failed;    // failed tests (status 3..8)
  UINTN Outdated;  // of those, older than the newest extended test that passed
};

void DecodeSelfTestLog(const UINT8 *page, SELF_TEST_LOG *out);
// smartctl's name of a self-test type, or "Vendor (0xdf)" (40h-7Eh,
// 90h-FFh) and "Reserved (0x05)" for the others; into Text
// (kSelfTestTypeSize bytes), which it returns.
constexpr UINTN kSelfTestTypeSize = 24;
const char *SelfTestTypeText(UINT8 type, char *Text);
const char *SelfTestResultText(UINT8 status);
bool SelfTestFailed(UINT8 status);  // 3 to 8: counted as failed, the LBA shown
// An entry's `passed` as smartctl gives it: 1 for 0 and 9-F, 0 for 4-8, -1
// (none) for 1, 2 and 3 (a fatal error counts as failed but has no verdict).
int SelfTestEntryPassed(UINT8 status);

struct ERROR_COMMAND {
  UINT8 DeviceControl, Features, Count, LbaLow, LbaMid, LbaHigh, Device, Command;
  UINT32 TimestampMs;
};

struct ERROR_ENTRY {
  UINTN Number;        // 1 for the first error the drive recorded
  UINTN CommandCount;  // newest first: Command[0] is the one that failed
  ERROR_COMMAND Command[kErrorCommands];
  UINT8 Error, Count, LbaLow, LbaMid, LbaHigh, Device, Status, State;
  UINT16 Hours;
};

struct ERROR_LOG {
  UINT8 Version;
  UINT8 Index;  // byte 1: the newest entry, 1..5; 0 for none
  bool IndexValid;
  UINT16 ErrorCount;  // bytes 452-453: errors the drive has counted
  UINTN Count;        // entries decoded, newest first
  ERROR_ENTRY Entry[kErrorLogSlots];
  bool ChecksumOk;
};

void DecodeErrorLog(const UINT8 *page, ERROR_LOG *out);
// 28-bit LBA of the error registers.
UINT32 ErrorLba(const ERROR_ENTRY &e);
// The 24 bits of three LBA registers (low, mid, high): smartctl's
// registers.lba in JSON, without the device register's bits.
UINT32 Lba24(UINT8 low, UINT8 mid, UINT8 high);

// What the error register means for the command that failed, as smartctl
// reads it: the name of each bit (bit 0 first; null: not defined for the
// command), and whether the description gives the sector count and the LBA.
struct ERROR_MEANING {
  const char *const *Bits;
  bool NoIcrc;   // bit 7 is not named (PIO commands)
  bool Sectors;  // READ DMA, READ DMA EXT, WRITE DMA EXT: the count register, when it is not 0
  bool Lba;      // the commands that address sectors
};
// False for a command whose error bits smartctl does not describe (the
// description is then left out); SMART's depend on its sub-command (features).
bool ErrorMeaning(UINT8 command, UINT8 features, ERROR_MEANING *out);
// The bits set in `error` that the meaning names, bit 7 first,
// comma-separated ("ICRC, ABRT"), into Text (kErrorBitsTextSize bytes).
constexpr UINTN kErrorBitsTextSize = 64;
void ErrorBitsText(UINT8 error, const ERROR_MEANING &m, char *Text);

// The name of a command, with the sub-command of SET FEATURES and SMART
// from the features register ("SET FEATURES [Set transfer mode]", "SMART
// READ LOG"), into Text (kCommandNameSize bytes); false (Text empty) for a
// command not in the table.
constexpr UINTN kCommandNameSize = 64;
bool AtaCommandText(UINT8 command, UINT8 features, char *Text);
const char *ErrorStateText(UINT8 state);

// ATA strings (model, serial, firmware): words of two bytes each, first
// character in the high byte; trailing blanks dropped. Text holds 2*words+1.
void AtaString(const UINT8 *identify, UINTN firstWord, UINTN words, char *Text);

}  // namespace diag
