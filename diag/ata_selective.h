// The selective self-test log (SMART log 09h): the five spans a selective
// self-test reads, the span and LBA it has reached, and its flags; shown
// as smartctl's -l selective shows it, in text and JSON
// (ata_smart_selective_self_test_log).
#pragma once
#include "diag/report.h"

namespace diag {

constexpr UINT8 kLogSelective = 0x09;
constexpr UINTN kSelectiveSpans = 5;

struct SELECTIVE_SPAN {
  UINT64 Min, Max;  // first and last LBA
};

struct SELECTIVE_LOG {
  UINT16 Revision;                         // bytes 0-1
  SELECTIVE_SPAN Span[kSelectiveSpans];    // bytes 2-81
  UINT64 CurrentLba;                       // bytes 492-499
  UINT16 CurrentSpan;                      // bytes 500-501: 1..5 while one is read (else none)
  UINT16 Flags;                            // bytes 502-503
  UINT16 PendingMinutes;                   // bytes 508-509: delay after power-up before a pending test resumes
  bool ChecksumOk;
};

// Flag bits.
constexpr UINT16 kSelectiveScanRemainder = 0x0002;  // read-scan the rest of the disk after the spans
constexpr UINT16 kSelectiveScanPending = 0x0008;    // that scan is pending (resumes after power-up)
constexpr UINT16 kSelectiveScanActive = 0x0010;     // that scan is running

void DecodeSelectiveLog(const UINT8 *page, SELECTIVE_LOG *out);

// -l selective: each span with the self-test execution status byte of the
// data page (byte 363) for the span being read ("Completed [00% left]
// (150-65685)": the current LBA and the 65,536 sectors from it) and
// Not_testing for the others, then the flags. smartctl gives the status's
// low nibble itself as remaining_percent in JSON (the text shows tenths as
// a percentage). A wrong checksum is not flagged, as smartctl does not.
void ShowSelectiveLog(REPORT &r, const SELECTIVE_LOG &log, UINT8 selfTestStatus);

}  // namespace diag
