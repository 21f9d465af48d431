/*
 * Reads the selective self-test log page into a plain record and prints that record as JSON or as
 * a text table. Decoding copies fixed offsets and judges nothing: a bad checksum is only recorded,
 * and the printing side does not look at it, so a caller that cares must test ChecksumOk itself.
 * The status byte shown for the span under test is not in the log, so the caller passes it in
 * beside the record.
 */
#include "diag/ata_selective.h"

#include "diag/bytes.h"

namespace diag {

namespace {

// smartctl's words for the span being read, by the status byte's high nibble.
const char *SpanStatusText(UINT8 status) {
  // Only the high nibble selects the text; 9h to Eh fall to the default.
  switch (status >> 4) {
    case 0x0: return "Completed";
    case 0x1: return "Aborted_by_host";
    case 0x2: return "Interrupted";
    case 0x3: return "Fatal_error";
    case 0x4: return "Completed_unknown_failure";
    case 0x5: return "Completed_electrical_failure";
    case 0x6: return "Completed_servo/seek_failure";
    case 0x7: return "Completed_read_failure";
    case 0x8: return "Completed_handling_damage??";
    case 0xF: return "Self_test_in_progress";
    default: return "Unknown_status ";
  }
}

// Decimal digits needed to print v; 0 still takes one.
UINTN Digits(UINT64 v) {
  UINTN n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

// Page must hold the full 512 bytes, as the checksum covers them all.
void DecodeSelectiveLog(const UINT8 *page, SELECTIVE_LOG *out) {
  *out = SELECTIVE_LOG{};
  out->Revision = Le16(page);
  for (UINTN i = 0; i < kSelectiveSpans; ++i) {
    // Each span is two 8-byte LBAs, so span i starts at 2 + 16 * i: the first has Min at byte 2
    // and Max at byte 10, the second at 18 and 26.
    out->Span[i].Min = Le64(page + 2 + 16 * i);
    out->Span[i].Max = Le64(page + 10 + 16 * i);
  }
  out->CurrentLba = Le64(page + 492);
  out->CurrentSpan = Le16(page + 500);
  out->Flags = Le16(page + 502);
  out->PendingMinutes = Le16(page + 508);
  out->ChecksumOk = AtaChecksumOk(page);
}

void ShowSelectiveLog(REPORT &r, const SELECTIVE_LOG &log, UINT8 selfTestStatus) {
  // End of the 65536-sector block that starts at CurrentLba (0 gives 0-65535); it is not cut to
  // the span's Max.
  UINT64 currentMax = log.CurrentLba + 0xFFFF;
  bool scan = (log.Flags & kSelectiveScanRemainder) != 0;
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("ata_smart_selective_self_test_log").Num("revision", log.Revision).BeginArray("table");
    for (UINTN i = 0; i < kSelectiveSpans; ++i) {
      // CurrentSpan counts from 1, so 0 marks no row as current.
      bool current = log.CurrentSpan == i + 1;
      j.Begin().Num("lba_min", log.Span[i].Min).Num("lba_max", log.Span[i].Max);
      j.Begin("status").Num("value", selfTestStatus).Str("string", current ? SpanStatusText(selfTestStatus) : "Not_testing");
      if (current) j.Num("remaining_percent", selfTestStatus & 0x0F);
      j.End();
      if (current) j.Num("current_lba_min", log.CurrentLba).Num("current_lba_max", currentMax);
      j.End();
    }
    j.EndArray();
    j.Begin("flags").Num("value", log.Flags).Bool("remainder_scan_enabled", scan);
    // The two scan states are given only when the remainder scan is enabled.
    if (scan) {
      j.Bool("remainder_scan_active", log.Flags & kSelectiveScanActive);
      j.Bool("power_up_scan_pending", log.Flags & kSelectiveScanPending);
    }
    j.End();
    j.Num("power_up_scan_resume_minutes", log.PendingMinutes).End();
    return;
  }
  // With J null, W must be set.
  Writer &w = *r.W;
  UINTN width = 7;  // the headings' width, more for longer numbers
  // One width serves both LBA columns, so headings and rows line up.
  for (const SELECTIVE_SPAN &s : log.Span) {
    if (Digits(s.Min) > width) width = Digits(s.Min);
    if (Digits(s.Max) > width) width = Digits(s.Max);
  }
  int cw = static_cast<int>(width);
  w.Str("SMART Selective self-test log data structure revision number ").Dec(log.Revision).Nl();
  w.Str(" SPAN  ").Right("MIN_LBA", cw).Str("  ").Right("MAX_LBA", cw).Str("  CURRENT_TEST_STATUS").Nl();
  for (UINTN i = 0; i < kSelectiveSpans; ++i) {
    w.Dec(i + 1, 5).Str("  ").Dec(log.Span[i].Min, cw).Str("  ").Dec(log.Span[i].Max, cw).Str("  ");
    if (log.CurrentSpan == i + 1) {
      // The low nibble is tenths remaining: status F3h prints "Self_test_in_progress [30% left]".
      w.Str(SpanStatusText(selfTestStatus)).Str(" [").Dec((selfTestStatus & 0x0F) * 10, 2, '0').Str("% left] (");
      w.Dec(log.CurrentLba).Char('-').Dec(currentMax).Char(')').Nl();
    } else {
      w.Str("Not_testing").Nl();
    }
  }
  w.Str("Selective self-test flags (").Hex0x(log.Flags).Str("):").Nl();
  // Active is tested before pending, so it wins when both bits are set.
  if (scan && (log.Flags & kSelectiveScanActive))
    w.Str("  Currently read-scanning the remainder of the disk.").Nl();
  else if (scan && (log.Flags & kSelectiveScanPending))
    w.Str("  Read-scan of remainder of disk interrupted; will resume ").Dec(log.PendingMinutes).Str(" min after power-up.").Nl();
  else if (scan)
    w.Str("  After scanning selected spans, read-scan remainder of disk.").Nl();
  else
    w.Str("  After scanning selected spans, do NOT read-scan remainder of disk.").Nl();
  w.Str("If Selective self-test is pending on power-up, resume after ").Dec(log.PendingMinutes).Str(" minute delay.").Nl();
}

}  // namespace diag
