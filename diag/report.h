// DiskSmartDiag's sections, as text (smartctl's tables) or as JSON
// (smartctl's keys), over decoded pages; the exit bits each section sets.
// Pure functions of their inputs and the writer: the host tests render
// real-world and hostile pages through them.
#pragma once
#include "diag/ata_decode.h"
#include "diag/nvme_decode.h"
#include "diag/out.h"

namespace diag {

// The exit status, smartctl's bit mask.
constexpr UINT32 kExitCommandLine = 0x01;    // the command line could not be understood
constexpr UINT32 kExitNoDisk = 0x02;         // the disk could not be found or opened
constexpr UINT32 kExitCommandFailed = 0x04;  // a command failed, or a page's checksum is wrong
constexpr UINT32 kExitFailing = 0x08;        // the health verdict says failing
constexpr UINT32 kExitAttrNow = 0x10;        // an attribute is at or below its threshold
constexpr UINT32 kExitAttrPast = 0x20;       // an attribute was at or below its threshold in the past
constexpr UINT32 kExitErrorLog = 0x40;       // the error log has entries
constexpr UINT32 kExitSelfTestLog = 0x80;    // the self-test log records a failure

constexpr UINTN kMaxMessages = 16;
constexpr UINTN kMessageLength = 160;

struct MESSAGE {
  const char *Severity;  // "information", "warning", "error"
  char Text[kMessageLength];
};

// One run's output: text lines, or one JSON document whose messages are
// collected and written at its end.
struct REPORT {
  Writer *W;
  Json *J;  // null: text
  UINT32 Exit;
  UINTN MessageCount;
  MESSAGE Message[kMaxMessages];
};

// A message line: printed at once as text, or kept for the JSON document's
// "smartctl.messages". `more` (optional) is appended to the text.
void Note(REPORT &r, const char *severity, const char *text, const char *more = nullptr);
// The messages and the exit status: "smartctl": {"exit_status", "messages"}.
void JsonTrailer(REPORT &r);

// --- SATA ---
// -A: attributes with thresholds (sets 0x10, 0x20, and 0x04 for a bad checksum).
void ShowAttributes(REPORT &r, const ATA_SMART_DATA &d);
// -c: general S.M.A.R.T. values; progress is QuerySelfTest's percentage (255: none).
// identity (optional) adds the General Purpose Logging capability.
void ShowCapabilities(REPORT &r, const ATA_SMART_DATA &d, UINT8 progress, EFI_STATUS progressStatus,
                      const ATA_IDENTITY *identity = nullptr);
// -i: capacity, sector sizes, rotation rate, ATA version and S.M.A.R.T.
// support from IDENTIFY DEVICE (the lines after the strings).
void ShowAtaInfo(REPORT &r, const ATA_IDENTITY &id);
// -l selftest (sets 0x80, and 0x04 for a bad checksum or index).
void ShowSelfTestLog(REPORT &r, const SELF_TEST_LOG &log);
// -l error (sets 0x40, and 0x04 for a bad checksum or index).
void ShowErrorLog(REPORT &r, const ERROR_LOG &log);
// Temperature, power-on hours and power cycles from the attributes (JSON only).
void JsonAtaSummary(REPORT &r, const ATA_SMART_DATA &d);

// --- NVMe ---
// -i: the PCI ids, total capacity, version and namespace count of Identify
// Controller, and each active namespace (count of them in ns; namespacesRead
// false when they could not be read, which leaves nvme_namespaces out).
void ShowNvmeInfo(REPORT &r, const NVME_CONTROLLER_INFO &c, const NVME_NAMESPACE_INFO *ns, UINTN count,
                  bool namespacesRead);
// -A: every field of the SMART / Health log.
void ShowNvmeHealth(REPORT &r, const NVME_HEALTH &h);

// -H: the verdict (sets 0x08 when failing). warning: the NVMe Critical
// Warning byte (null for SATA) listed bit by bit (in JSON, a flag for each
// defined bit under smart_status.nvme when any bit is set, and "other": the
// reserved bits 6 and 7 as they stand in the byte).
void ShowVerdict(REPORT &r, bool exceeded, const UINT8 *nvmeWarning);

// -r: a hex dump of `size` bytes; JSON: "raw_log" with the bytes as hex text.
void ShowRaw(REPORT &r, UINT8 address, UINTN count, const UINT8 *data, UINTN size);

}  // namespace diag
