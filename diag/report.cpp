#include "diag/report.h"

namespace diag {

namespace {

void CopyText(char *to, UINTN size, const char *a, const char *b) {
  UINTN n = 0;
  for (const char *s = a; s != nullptr && *s != 0 && n + 1 < size; ++s) to[n++] = *s;
  for (const char *s = b; s != nullptr && *s != 0 && n + 1 < size; ++s) to[n++] = *s;
  to[n] = 0;
}

const char *WhenFailedText(WHEN_FAILED w, bool json) {
  switch (w) {
    case FAILED_NOW: return json ? "now" : "FAILING_NOW";
    case FAILED_PAST: return json ? "past" : "In_the_past";
    default: return json ? "" : "-";
  }
}

// smartctl's flag letters: P prefailure, O online, S speed, R error rate, C event count, K self-preserving.
void FlagString(UINT16 flags, char *s) {
  const char letters[6] = {'P', 'O', 'S', 'R', 'C', 'K'};
  for (int i = 0; i < 6; ++i) s[i] = (flags & (1u << i)) ? letters[i] : '-';
  s[6] = ' ';
  s[7] = 0;
}

UINT32 AttributeBits(const ATA_SMART_DATA &d) {
  UINT32 bits = 0;
  for (UINTN i = 0; i < d.Count; ++i) {
    WHEN_FAILED w = AttributeWhenFailed(d.Attribute[i]);
    if (w == FAILED_NOW) bits |= kExitAttrNow;
    if (w == FAILED_PAST) bits |= kExitAttrPast;
  }
  return bits;
}

void Duration(Writer &w, UINT32 ms) {
  UINT32 days = ms / 86400000u;
  UINT32 rest = ms % 86400000u;
  if (days != 0) w.Dec(days).Str("d+");
  w.Dec(rest / 3600000u, 2, '0').Char(':').Dec(rest / 60000u % 60, 2, '0').Char(':');
  w.Dec(rest / 1000u % 60, 2, '0').Char('.').Dec(rest % 1000u, 3, '0');
}

// smartctl's "Error: UNC 8 sectors at LBA = 0x00001000 = 4096": the error
// bits the failing command defines, then its sector count and the LBA
// where the command carries them; empty for a command without a meaning
// for the bits.
void ErrorDescription(const ERROR_ENTRY &e, char *text, UINTN size) {
  text[0] = 0;
  ERROR_MEANING m;
  if (e.CommandCount == 0 || !ErrorMeaning(e.Command[0].Command, e.Command[0].Features, &m)) return;
  char bits[kErrorBitsTextSize];
  ErrorBitsText(e.Error, m, bits);
  TEXT_BUFFER sink = {text, size, 0};
  Writer w(&TEXT_BUFFER::Put, &sink);
  w.Str("Error: ").Str(bits);
  if (m.Sectors && e.Count != 0) w.Char(' ').Dec(e.Count).Str(" sectors");
  if (m.Lba) w.Str(" at LBA = ").Hex0x(ErrorLba(e), 8).Str(" = ").Dec(ErrorLba(e));
}

// A decimal number given as digits, with a comma every three ("17,179,869,184").
void Grouped(Writer &w, const char *digits) {
  UINTN n = 0;
  while (digits[n] != 0) ++n;
  for (UINTN i = 0; i < n; ++i) {
    if (i != 0 && (n - i) % 3 == 0) w.Char(',');
    w.Char(digits[i]);
  }
}

// An information line's label, its value from column 19 (one blank after a longer label).
Writer &Label(Writer &w, const char *label) {
  UINTN n = 0;
  while (label[n] != 0) ++n;
  w.Str(label);
  return w.Spaces(n < 18 ? static_cast<int>(18 - n) : 1);
}

bool IsZero128(const UINT8 *v) {
  for (int i = 0; i < 16; ++i)
    if (v[i] != 0) return false;
  return true;
}

// {"blocks": n, "bytes": n * size}, the bytes exact past 64 bits.
void JsonBlocks(Json &j, const char *key, UINT64 blocks, UINT32 size) {
  UINT8 bytes[16];
  BlocksToBytes(blocks, size, bytes);
  char digits[40];
  Uint128ToDecimal(bytes, digits);
  j.Begin(key).Num("blocks", blocks).Digits("bytes", digits).End();
}

void TextBytes(Writer &w, UINT64 blocks, UINT32 size) {
  UINT8 bytes[16];
  BlocksToBytes(blocks, size, bytes);
  char digits[40];
  Uint128ToDecimal(bytes, digits);
  Grouped(w, digits);
}

}  // namespace

void Note(REPORT &r, const char *severity, const char *text, const char *more) {
  if (r.J == nullptr) {
    r.W->Str(text);
    if (more != nullptr) r.W->Str(more);
    r.W->Nl();
    return;
  }
  if (r.MessageCount == kMaxMessages) return;
  MESSAGE &m = r.Message[r.MessageCount++];
  m.Severity = severity;
  CopyText(m.Text, kMessageLength, text, more);
}

void JsonTrailer(REPORT &r) {
  Json &j = *r.J;
  j.Begin("smartctl");
  j.Num("exit_status", r.Exit);
  if (r.MessageCount != 0) {
    j.BeginArray("messages");
    for (UINTN i = 0; i < r.MessageCount; ++i)
      j.Begin().Str("string", r.Message[i].Text).Str("severity", r.Message[i].Severity).End();
    j.EndArray();
  }
  j.End();
}

void ShowAttributes(REPORT &r, const ATA_SMART_DATA &d) {
  r.Exit |= AttributeBits(d);
  if (!d.ChecksumOk) {
    r.Exit |= kExitCommandFailed;
    Note(r, "warning", "Warning! SMART Attribute Data Structure error: invalid SMART checksum.");
  }
  if (d.ThresholdsRead && !d.ThresholdsChecksumOk) {
    r.Exit |= kExitCommandFailed;
    Note(r, "warning", "Warning! SMART Attribute Thresholds Structure error: invalid SMART checksum.");
  }
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("ata_smart_attributes").Num("revision", d.Revision).BeginArray("table");
    for (UINTN i = 0; i < d.Count; ++i) {
      const ATA_ATTRIBUTE &a = d.Attribute[i];
      const char *name = AttributeName(a.Id, d.Rotation);
      char flags[8];
      FlagString(a.Flags, flags);
      char raw[kRawTextSize];
      UINT64 rawValue = AttributeRaw(a);
      AttributeRawText(a, raw);
      j.Begin().Num("id", a.Id).Str("name", name != nullptr ? name : "Unknown_Attribute");
      j.Num("value", a.Value).Num("worst", a.Worst);
      if (a.HasThreshold) j.Num("thresh", a.Threshold);
      j.Str("when_failed", WhenFailedText(AttributeWhenFailed(a), true));
      j.Begin("flags").Num("value", a.Flags).Str("string", flags);
      j.Bool("prefailure", a.Flags & kAttrPrefailure).Bool("updated_online", a.Flags & kAttrOnline);
      j.Bool("performance", a.Flags & kAttrPerformance).Bool("error_rate", a.Flags & kAttrErrorRate);
      j.Bool("event_count", a.Flags & kAttrEventCount).Bool("auto_keep", a.Flags & kAttrSelfPreserving).End();
      j.Begin("raw").Num("value", rawValue).Str("string", raw).End();
      j.End();
    }
    j.EndArray().End();
    return;
  }
  Writer &w = *r.W;
  w.Str("SMART Attributes Data Structure revision number: ").Dec(d.Revision).Nl();
  w.Str("Vendor Specific SMART Attributes with Thresholds:").Nl();
  w.Str("ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE").Nl();
  for (UINTN i = 0; i < d.Count; ++i) {
    const ATA_ATTRIBUTE &a = d.Attribute[i];
    const char *name = AttributeName(a.Id, d.Rotation);
    w.Dec(a.Id, 3).Char(' ').Left(name != nullptr ? name : "Unknown_Attribute", 24);
    w.Hex0x(a.Flags, 4).Str("   ").Dec(a.Value, 3, '0').Str("   ").Dec(a.Worst, 3, '0').Str("   ");
    if (a.HasThreshold)
      w.Dec(a.Threshold, 3, '0');
    else
      w.Str("---");
    w.Str("    ").Left(a.Flags & kAttrPrefailure ? "Pre-fail" : "Old_age", 10);
    w.Left(a.Flags & kAttrOnline ? "Always" : "Offline", 9);
    WHEN_FAILED when = AttributeWhenFailed(a);
    if (when == FAILED_NEVER)
      w.Left("    -", 12);
    else
      w.Left(WhenFailedText(when, false), 12);
    char raw[kRawTextSize];
    AttributeRawText(a, raw);
    w.Str(raw).Nl();
  }
  if (d.Count == 0) w.Str("(no attributes)").Nl();
}

void JsonAtaSummary(REPORT &r, const ATA_SMART_DATA &d) {
  if (r.J == nullptr) return;
  Json &j = *r.J;
  // As smartctl: the first 194, else 190, whose byte 0 is a temperature (1..127).
  const ATA_ATTRIBUTE *t = nullptr;
  const UINT8 temperatures[2] = {194, 190};
  for (UINT8 id : temperatures)
    for (UINTN i = 0; t == nullptr && i < d.Count; ++i)
      if (d.Attribute[i].Id == id && d.Attribute[i].Raw[0] >= 1 && d.Attribute[i].Raw[0] <= 127) t = &d.Attribute[i];
  if (t != nullptr) j.Begin("temperature").Num("current", t->Raw[0]).End();
  // 9's hours as its default format (raw24(raw8)) reads them, bytes 0-2,
  // given when byte 3 is 0 (as smartctl); 12 when it fits 32 bits.
  const ATA_ATTRIBUTE *hours = nullptr, *cycles = nullptr;
  for (UINTN i = d.Count; i-- > 0;) {
    if (d.Attribute[i].Id == 9) hours = &d.Attribute[i];
    if (d.Attribute[i].Id == 12) cycles = &d.Attribute[i];
  }
  if (hours != nullptr && hours->Raw[3] == 0) j.Begin("power_on_time").Num("hours", AttributeRaw(*hours) & 0xFFFFFFu).End();
  if (cycles != nullptr && AttributeRaw(*cycles) <= 0xFFFFFFFFu) j.Num("power_cycle_count", AttributeRaw(*cycles));
}

void ShowCapabilities(REPORT &r, const ATA_SMART_DATA &d, UINT8 progress, EFI_STATUS progressStatus,
                      const ATA_IDENTITY *identity) {
  bool inProgress = (d.SelfTestStatus >> 4) == 0xF;
  UINT8 remaining = static_cast<UINT8>((d.SelfTestStatus & 0x0F) * 10);
  if (!d.ChecksumOk) r.Exit |= kExitCommandFailed;
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("ata_smart_data");
    j.Begin("offline_data_collection");
    j.Begin("status").Num("value", d.OfflineStatus).Str("string", OfflineStatusPhrase(d.OfflineStatus));
    if (OfflineStatusPassed(d.OfflineStatus) >= 0) j.Bool("passed", OfflineStatusPassed(d.OfflineStatus) == 1);
    j.End();
    j.Num("completion_seconds", d.OfflineSeconds).End();
    char phrase[kStatusPhraseSize];
    SelfTestStatusPhrase(d.SelfTestStatus, phrase);
    j.Begin("self_test").Begin("status").Num("value", d.SelfTestStatus);
    if (phrase[0] != 0) j.Str("string", phrase);
    if (inProgress) j.Num("remaining_percent", remaining);
    if (SelfTestStatusPassed(d.SelfTestStatus) >= 0) j.Bool("passed", SelfTestStatusPassed(d.SelfTestStatus) == 1);
    j.End();
    j.Begin("polling_minutes").Num("short", d.ShortMinutes).Num("extended", d.ExtendedMinutes);
    if (d.OfflineCapability & 0x20) j.Num("conveyance", d.ConveyanceMinutes);
    j.End();
    if (progress <= 100) j.Num("progress_percent", progress);
    j.End();
    j.Begin("capabilities").BeginArray("values").Num(nullptr, d.OfflineCapability).Num(nullptr, d.SmartCapability).EndArray();
    j.Bool("exec_offline_immediate_supported", d.OfflineCapability & 0x01);
    j.Bool("offline_is_aborted_upon_new_cmd", d.OfflineCapability & 0x04);
    j.Bool("offline_surface_scan_supported", d.OfflineCapability & 0x08);
    j.Bool("self_tests_supported", d.OfflineCapability & 0x10);
    j.Bool("conveyance_self_test_supported", d.OfflineCapability & 0x20);
    j.Bool("selective_self_test_supported", d.OfflineCapability & kOfflineSelective);
    j.Bool("attribute_autosave_enabled", d.SmartCapability & 0x0002);
    j.Bool("error_logging_supported", d.ErrorLogCapability & 0x01);
    if (identity != nullptr) j.Bool("gp_logging_supported", identity->GpLogging);
    j.End().End();
    if (identity != nullptr && identity->Sct != 0) {
      j.Begin("ata_sct_capabilities").Num("value", identity->Sct);
      j.Bool("error_recovery_control_supported", identity->Sct & 0x0008);
      j.Bool("feature_control_supported", identity->Sct & 0x0010);
      j.Bool("data_table_supported", identity->Sct & 0x0020).End();
    }
    if (!d.ChecksumOk) Note(r, "warning", "Warning! SMART Attribute Data Structure error: invalid SMART checksum.");
    return;
  }
  Writer &w = *r.W;
  if (!d.ChecksumOk) Note(r, "warning", "Warning! SMART Attribute Data Structure error: invalid SMART checksum.");
  w.Str("General SMART Values:").Nl();
  w.Str("Offline data collection status:  (").Hex0x(d.OfflineStatus, 2).Str(")\t").Str(OfflineStatusText(d.OfflineStatus)).Nl();
  w.Str("Self-test execution status:      (").Dec(d.SelfTestStatus, 4).Str(")\t").Str(SelfTestStatusText(d.SelfTestStatus)).Nl();
  if (inProgress) w.Str("\t\t\t\t\t").Dec(remaining).Str("% of test remaining.").Nl();
  w.Str("Total time to complete Offline data collection: (").Dec(d.OfflineSeconds, 5).Str(") seconds.").Nl();
  w.Str("Offline data collection capabilities: (").Hex0x(d.OfflineCapability, 2).Str(")");
  w.Str(d.OfflineCapability & 0x01 ? "\tSMART execute Offline immediate." : "\tNo SMART execute Offline immediate.").Nl();
  w.Str(d.OfflineCapability & 0x10 ? "\t\t\t\t\tSelf-test supported." : "\t\t\t\t\tNo Self-test supported.").Nl();
  w.Str(d.OfflineCapability & 0x20 ? "\t\t\t\t\tConveyance Self-test supported." : "\t\t\t\t\tNo Conveyance Self-test supported.").Nl();
  w.Str(d.OfflineCapability & kOfflineSelective ? "\t\t\t\t\tSelective Self-test supported." : "\t\t\t\t\tNo Selective Self-test supported.").Nl();
  w.Str("SMART capabilities:            (").Hex0x(d.SmartCapability, 4).Str(")");
  w.Str(d.SmartCapability & 0x0001 ? "\tSaves SMART data before entering power-saving mode." : "\tDoes not save SMART data before entering power-saving mode.").Nl();
  w.Str(d.SmartCapability & 0x0002 ? "\t\t\t\t\tSupports SMART auto save timer." : "\t\t\t\t\tNo SMART auto save timer.").Nl();
  w.Str("Error logging capability:        (").Hex0x(d.ErrorLogCapability, 2).Str(")");
  w.Str(d.ErrorLogCapability & 0x01 ? "\tError logging supported." : "\tError logging NOT supported.").Nl();
  if (identity != nullptr)
    w.Str(identity->GpLogging ? "\t\t\t\t\tGeneral Purpose Logging supported." : "\t\t\t\t\tNo General Purpose Logging support.").Nl();
  w.Str("Short self-test routine recommended polling time: (").Dec(d.ShortMinutes, 4).Str(") minutes.").Nl();
  w.Str("Extended self-test routine recommended polling time: (").Dec(d.ExtendedMinutes, 4).Str(") minutes.").Nl();
  if (d.OfflineCapability & 0x20)
    w.Str("Conveyance self-test routine recommended polling time: (").Dec(d.ConveyanceMinutes, 4).Str(") minutes.").Nl();
  w.Str("Self-test progress: ");
  if (progress <= 100 && progressStatus == 0)
    w.Dec(progress).Str("% done").Str(inProgress ? " (running)." : " (no test running).").Nl();
  else
    w.Str("none: the last self-test was aborted, interrupted or failed.").Nl();
}

void ShowSelfTestLog(REPORT &r, const SELF_TEST_LOG &log) {
  if (log.Failed > log.Outdated) r.Exit |= kExitSelfTestLog;
  if (!log.ChecksumOk) {
    r.Exit |= kExitCommandFailed;
    Note(r, "warning", "Warning! SMART Self-Test Log Structure error: invalid SMART checksum.");
  }
  if (!log.IndexValid) {
    r.Exit |= kExitCommandFailed;
    Note(r, "warning", "Warning! SMART Self-Test Log Structure error: the index of the newest entry is past the end; no entry shown.");
  }
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("ata_smart_self_test_log").Begin("standard").Num("revision", log.Revision);
    if (log.Count != 0) {
      j.BeginArray("table");
      for (UINTN i = 0; i < log.Count; ++i) {
        const SELF_TEST_ENTRY &e = log.Entry[i];
        j.Begin();
        char type[kSelfTestTypeSize];
        j.Begin("type").Num("value", e.Type).Str("string", SelfTestTypeText(e.Type, type)).End();
        j.Begin("status").Num("value", e.Status).Str("string", SelfTestResultText(e.Status));
        if ((e.Status & 0x0F) != 0) j.Num("remaining_percent", (e.Status & 0x0F) * 10);
        if (SelfTestEntryPassed(e.Status) >= 0) j.Bool("passed", SelfTestEntryPassed(e.Status) == 1);
        j.End();
        j.Num("lifetime_hours", e.Hours);
        if (SelfTestFailed(e.Status) && e.Lba != 0xFFFFFFFFu) j.Num("lba", e.Lba);
        j.End();
      }
      j.EndArray();
    }
    j.Num("count", log.Count);
    if (log.Count != 0) j.Num("error_count_total", log.Failed).Num("error_count_outdated", log.Outdated);
    j.End().End();
    return;
  }
  Writer &w = *r.W;
  w.Str("SMART Self-test log structure revision number ").Dec(log.Revision).Nl();
  if (log.Count == 0) {
    w.Str("No self-tests have been logged.  [To run self-tests, use: DiskSmartDiag -t]").Nl();
    return;
  }
  w.Str("Num  Test_Description    Status                  Remaining  LifeTime(hours)  LBA_of_first_error").Nl();
  for (UINTN i = 0; i < log.Count; ++i) {
    const SELF_TEST_ENTRY &e = log.Entry[i];
    char type[kSelfTestTypeSize];
    w.Char('#').Dec(i + 1, 2).Str("  ").Left(SelfTestTypeText(e.Type, type), 20).Left(SelfTestResultText(e.Status), 30);
    w.Dec((e.Status & 0x0F) * 10, 2, '0').Str("%  ").Dec(e.Hours, 8).Str("         ");
    if (SelfTestFailed(e.Status) && e.Lba != 0xFFFFFFFFu)
      w.Dec(e.Lba);
    else
      w.Char('-');
    w.Nl();
  }
  if (log.Failed != 0) {
    w.Dec(log.Failed).Str(" of ").Dec(log.Count).Str(" failed self-tests");
    if (log.Outdated != 0) w.Str(" (").Dec(log.Outdated).Str(" outdated by a newer successful extended test)");
    w.Str(".").Nl();
  }
}

void ShowErrorLog(REPORT &r, const ERROR_LOG &log) {
  if (log.ErrorCount != 0 || log.Count != 0) r.Exit |= kExitErrorLog;
  if (!log.ChecksumOk) {
    r.Exit |= kExitCommandFailed;
    Note(r, "warning", "Warning! SMART ErrorLog Structure error: invalid SMART checksum.");
  }
  if (!log.IndexValid) {
    r.Exit |= kExitCommandFailed;
    Note(r, "warning", "Warning! SMART ErrorLog Structure error: the index of the newest entry is past the end; no entry shown.");
  }
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("ata_smart_error_log").Begin("summary").Num("revision", log.Version).Num("count", log.ErrorCount);
    if (log.Count != 0) {
      j.Num("logged_count", log.Count).BeginArray("table");
      for (UINTN i = 0; i < log.Count; ++i) {
        const ERROR_ENTRY &e = log.Entry[i];
        char desc[96];
        ErrorDescription(e, desc, sizeof desc);
        j.Begin().Num("error_number", e.Number).Num("lifetime_hours", e.Hours);
        j.Begin("completion_registers").Num("error", e.Error).Num("status", e.Status).Num("count", e.Count);
        j.Num("lba", Lba24(e.LbaLow, e.LbaMid, e.LbaHigh)).Num("device", e.Device).End();
        if (desc[0] != 0) j.Str("error_description", desc);
        j.BeginArray("previous_commands");
        for (UINTN c = 0; c < e.CommandCount; ++c) {
          const ERROR_COMMAND &cmd = e.Command[c];
          char name[kCommandNameSize];
          bool named = AtaCommandText(cmd.Command, cmd.Features, name);
          j.Begin().Begin("registers").Num("command", cmd.Command).Num("features", cmd.Features);
          j.Num("count", cmd.Count).Num("lba", Lba24(cmd.LbaLow, cmd.LbaMid, cmd.LbaHigh)).Num("device", cmd.Device).Num("device_control", cmd.DeviceControl).End();
          j.Num("powerup_milliseconds", cmd.TimestampMs);
          if (named) j.Str("command_name", name);
          j.End();
        }
        j.EndArray().End();
      }
      j.EndArray();
    }
    j.End().End();
    return;
  }
  Writer &w = *r.W;
  w.Str("SMART Error Log Version: ").Dec(log.Version).Nl();
  if (log.ErrorCount == 0 && log.Count == 0) {
    w.Str("No Errors Logged").Nl();
    return;
  }
  w.Str("ATA Error Count: ").Dec(log.ErrorCount);
  if (log.ErrorCount > log.Count) w.Str(" (device log contains only the most recent ").Dec(log.Count).Str(" errors)");
  w.Nl();
  for (UINTN i = 0; i < log.Count; ++i) {
    const ERROR_ENTRY &e = log.Entry[i];
    char desc[96];
    ErrorDescription(e, desc, sizeof desc);
    w.Nl().Str("Error ").Dec(e.Number).Str(" occurred at disk power-on lifetime: ").Dec(e.Hours).Str(" hours (");
    w.Dec(e.Hours / 24).Str(" days + ").Dec(e.Hours % 24).Str(" hours)").Nl();
    w.Str("  When the command that caused the error occurred, the device was ").Str(ErrorStateText(e.State)).Str(".").Nl().Nl();
    w.Str("  After command completion occurred, registers were:").Nl();
    w.Str("  ER ST SC SN CL CH DH").Nl().Str("  -- -- -- -- -- -- --").Nl();
    w.Str("  ").Hex(e.Error, 2).Char(' ').Hex(e.Status, 2).Char(' ').Hex(e.Count, 2).Char(' ').Hex(e.LbaLow, 2);
    w.Char(' ').Hex(e.LbaMid, 2).Char(' ').Hex(e.LbaHigh, 2).Char(' ').Hex(e.Device, 2);
    if (desc[0] != 0) w.Str("  ").Str(desc);
    w.Nl();
    if (e.CommandCount == 0) continue;
    w.Nl().Str("  Commands leading to the command that caused the error were:").Nl();
    w.Str("  CR FR SC SN CL CH DH DC   Powered_Up_Time  Command/Feature_Name").Nl();
    w.Str("  -- -- -- -- -- -- -- --  ----------------  --------------------").Nl();
    for (UINTN c = 0; c < e.CommandCount; ++c) {
      const ERROR_COMMAND &cmd = e.Command[c];
      w.Str("  ").Hex(cmd.Command, 2).Char(' ').Hex(cmd.Features, 2).Char(' ').Hex(cmd.Count, 2).Char(' ');
      w.Hex(cmd.LbaLow, 2).Char(' ').Hex(cmd.LbaMid, 2).Char(' ').Hex(cmd.LbaHigh, 2).Char(' ').Hex(cmd.Device, 2);
      w.Char(' ').Hex(cmd.DeviceControl, 2).Str("  ");
      // Right-align the time in 16 columns.
      char t[24];
      TEXT_BUFFER sink = {t, sizeof t, 0};
      t[0] = 0;
      {
        Writer tw(&TEXT_BUFFER::Put, &sink);
        Duration(tw, cmd.TimestampMs);
      }
      w.Right(t, 16).Str("  ");
      char name[kCommandNameSize];
      w.Str(AtaCommandText(cmd.Command, cmd.Features, name) ? name : "[unknown command]").Nl();
    }
  }
}

void ShowNvmeHealth(REPORT &r, const NVME_HEALTH &h) {
  char text[40];
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("nvme_smart_health_information_log");
    j.Num("critical_warning", h.CriticalWarning);
    j.Signed("temperature", KelvinToCelsius(h.TemperatureK));
    j.Num("available_spare", h.AvailableSpare).Num("available_spare_threshold", h.SpareThreshold);
    j.Num("percentage_used", h.PercentUsed);
    const struct {
      const char *Key;
      const UINT8 *Value;
    } counters[] = {{"data_units_read", h.DataUnitsRead},     {"data_units_written", h.DataUnitsWritten},
                    {"host_reads", h.HostReads},              {"host_writes", h.HostWrites},
                    {"controller_busy_time", h.BusyTime},     {"power_cycles", h.PowerCycles},
                    {"power_on_hours", h.PowerOnHours},       {"unsafe_shutdowns", h.UnsafeShutdowns},
                    {"media_errors", h.MediaErrors},          {"num_err_log_entries", h.ErrorLogEntries}};
    for (const auto &c : counters) {
      Uint128ToDecimal(c.Value, text);
      j.Digits(c.Key, text);
    }
    j.Num("warning_temp_time", h.WarningTempMinutes).Num("critical_comp_time", h.CriticalTempMinutes);
    bool anySensor = false;
    for (UINTN i = 0; i < kNvmeSensors; ++i) anySensor = anySensor || h.SensorK[i] != 0;
    if (anySensor) {
      j.BeginArray("temperature_sensors");
      for (UINTN i = 0; i < kNvmeSensors; ++i)
        if (h.SensorK[i] != 0) j.Signed(nullptr, KelvinToCelsius(h.SensorK[i]));
      j.EndArray();
    }
    if (h.Tmt1Count != 0 || h.Tmt1Seconds != 0) j.Num("thermal_temp1_transition_count", h.Tmt1Count).Num("thermal_temp1_total_time", h.Tmt1Seconds);
    if (h.Tmt2Count != 0 || h.Tmt2Seconds != 0) j.Num("thermal_temp2_transition_count", h.Tmt2Count).Num("thermal_temp2_total_time", h.Tmt2Seconds);
    j.End();
    if (h.TemperatureK != 0) j.Begin("temperature").Signed("current", KelvinToCelsius(h.TemperatureK)).End();
    bool fits;
    UINT64 hours = Counter64(h.PowerOnHours, &fits);
    if (fits) j.Begin("power_on_time").Num("hours", hours).End();
    UINT64 cycles = Counter64(h.PowerCycles, &fits);
    if (fits) j.Num("power_cycle_count", cycles);
    return;
  }
  Writer &w = *r.W;
  w.Str("SMART/Health Information (NVMe Log 0x02)").Nl();
  w.Left("Critical Warning:", 36).Hex0x(h.CriticalWarning, 2).Nl();
  for (UINTN bit = 0; bit < 8; ++bit)
    if (h.CriticalWarning & (1u << bit)) w.Str("  - ").Str(NvmeWarningText(bit)).Nl();
  w.Left("Temperature:", 36);
  if (h.TemperatureK == 0) w.Str("-").Nl();
  else w.Signed(KelvinToCelsius(h.TemperatureK)).Str(" Celsius").Nl();
  w.Left("Available Spare:", 36).Dec(h.AvailableSpare).Str("%").Nl();
  w.Left("Available Spare Threshold:", 36).Dec(h.SpareThreshold).Str("%").Nl();
  w.Left("Percentage Used:", 36).Dec(h.PercentUsed).Str("%").Nl();
  const struct {
    const char *Label;
    const UINT8 *Value;
  } counters[] = {{"Data Units Read:", h.DataUnitsRead},
                  {"Data Units Written:", h.DataUnitsWritten},
                  {"Host Read Commands:", h.HostReads},
                  {"Host Write Commands:", h.HostWrites},
                  {"Controller Busy Time:", h.BusyTime},
                  {"Power Cycles:", h.PowerCycles},
                  {"Power On Hours:", h.PowerOnHours},
                  {"Unsafe Shutdowns:", h.UnsafeShutdowns},
                  {"Media and Data Integrity Errors:", h.MediaErrors},
                  {"Error Information Log Entries:", h.ErrorLogEntries}};
  for (const auto &c : counters) {
    Uint128ToDecimal(c.Value, text);
    w.Left(c.Label, 36).Str(text).Nl();
  }
  w.Left("Warning  Comp. Temperature Time:", 36).Dec(h.WarningTempMinutes).Nl();
  w.Left("Critical Comp. Temperature Time:", 36).Dec(h.CriticalTempMinutes).Nl();
  for (UINTN i = 0; i < kNvmeSensors; ++i) {
    if (h.SensorK[i] == 0) continue;
    char label[32] = "Temperature Sensor ";
    label[19] = static_cast<char>('1' + i);
    label[20] = ':';
    label[21] = 0;
    w.Left(label, 36).Signed(KelvinToCelsius(h.SensorK[i])).Str(" Celsius").Nl();
  }
  if (h.Tmt1Count != 0 || h.Tmt1Seconds != 0) {
    w.Left("Thermal Temp. 1 Transition Count:", 36).Dec(h.Tmt1Count).Nl();
    w.Left("Thermal Temp. 1 Total Time:", 36).Dec(h.Tmt1Seconds).Nl();
  }
  if (h.Tmt2Count != 0 || h.Tmt2Seconds != 0) {
    w.Left("Thermal Temp. 2 Transition Count:", 36).Dec(h.Tmt2Count).Nl();
    w.Left("Thermal Temp. 2 Total Time:", 36).Dec(h.Tmt2Seconds).Nl();
  }
}

void ShowAtaInfo(REPORT &r, const ATA_IDENTITY &id) {
  char version[kStatusPhraseSize];
  AtaVersionText(id.Major, id.Minor, version);
  if (r.J != nullptr) {
    Json &j = *r.J;
    JsonBlocks(j, "user_capacity", id.Blocks, id.LogicalSize);
    j.Num("logical_block_size", id.LogicalSize).Num("physical_block_size", id.PhysicalSize);
    if (id.Rotation == 1) j.Num("rotation_rate", 0);
    else if (id.Rotation != 0) j.Num("rotation_rate", id.Rotation);
    if (version[0] != 0) j.Begin("ata_version").Str("string", version).Num("major_value", id.Major).Num("minor_value", id.Minor).End();
    if (id.SmartKnown) j.Begin("smart_support").Bool("available", id.SmartSupported).Bool("enabled", id.SmartEnabled).End();
    j.Begin("trim").Bool("supported", id.Trim);
    if (id.Trim) j.Bool("deterministic", id.TrimDeterministic).Bool("zeroed", id.TrimZeroed);
    j.End();
    if (id.AdditionalProductId[0] != 0) j.Str("ata_additional_product_id", id.AdditionalProductId);
    return;
  }
  Writer &w = *r.W;
  Label(w, "User Capacity:");
  TextBytes(w, id.Blocks, id.LogicalSize);
  w.Str(" bytes").Nl();
  if (id.PhysicalSize == id.LogicalSize) {
    Label(w, "Sector Size:").Dec(id.LogicalSize).Str(" bytes logical/physical").Nl();
  } else {
    Label(w, "Sector Sizes:").Dec(id.LogicalSize).Str(" bytes logical, ").Dec(id.PhysicalSize).Str(" bytes physical").Nl();
  }
  if (id.Rotation == 1) Label(w, "Rotation Rate:").Str("Solid State Device").Nl();
  else if (id.Rotation != 0) Label(w, "Rotation Rate:").Dec(id.Rotation).Str(" rpm").Nl();
  if (version[0] != 0) Label(w, "ATA Version is:").Str(version).Nl();
  if (id.SmartKnown) {
    Label(w, "SMART support is:").Str(id.SmartSupported ? "Available - device has SMART capability." : "Unavailable - device lacks SMART capability.").Nl();
    if (id.SmartSupported) Label(w, "SMART support is:").Str(id.SmartEnabled ? "Enabled" : "Disabled").Nl();
  }
}

void ShowNvmeInfo(REPORT &r, const NVME_CONTROLLER_INFO &c, const NVME_NAMESPACE_INFO *ns, UINTN count,
                  bool namespacesRead) {
  char version[16];
  NvmeVersionText(c.Version, version);
  char total[40];
  Uint128ToDecimal(c.TotalCapacity, total);
  // One namespace: the disk's capacity is that namespace's, as for a SATA disk.
  const NVME_NAMESPACE_INFO *only = namespacesRead && count == 1 && ns[0].LbaSize != 0 ? &ns[0] : nullptr;
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("nvme_pci_vendor").Num("id", c.VendorId).Num("subsystem_id", c.SubsystemVendorId).End();
    if (!IsZero128(c.TotalCapacity)) j.Digits("nvme_total_capacity", total);
    if (c.Version != 0) j.Begin("nvme_version").Str("string", version).Num("value", c.Version).End();
    j.Num("nvme_number_of_namespaces", c.Namespaces);
    if (namespacesRead) {
      j.BeginArray("nvme_namespaces");
      for (UINTN i = 0; i < count; ++i) {
        const NVME_NAMESPACE_INFO &n = ns[i];
        j.Begin().Num("id", n.Id);
        JsonBlocks(j, "size", n.Size, n.LbaSize);
        JsonBlocks(j, "capacity", n.Capacity, n.LbaSize);
        JsonBlocks(j, "utilization", n.Utilization, n.LbaSize);
        j.Num("formatted_lba_size", n.LbaSize).End();
      }
      j.EndArray();
    }
    if (only != nullptr) {
      JsonBlocks(j, "user_capacity", only->Size, only->LbaSize);
      j.Num("logical_block_size", only->LbaSize);
    }
    j.Begin("smart_support").Bool("available", true).Bool("enabled", true).End();
    return;
  }
  Writer &w = *r.W;
  if (c.VendorId == c.SubsystemVendorId) {
    Label(w, "PCI Vendor/Subsystem ID:").Hex0x(c.VendorId, 4).Nl();
  } else {
    Label(w, "PCI Vendor ID:").Hex0x(c.VendorId, 4).Nl();
    Label(w, "PCI Vendor Subsystem ID:").Hex0x(c.SubsystemVendorId, 4).Nl();
  }
  if (!IsZero128(c.TotalCapacity)) {
    Label(w, "Total NVM Capacity:");
    Grouped(w, total);
    w.Str(" bytes").Nl();
  }
  if (c.Version != 0) Label(w, "NVMe Version:").Str(version).Nl();
  Label(w, "Number of Namespaces:").Dec(c.Namespaces).Nl();
  for (UINTN i = 0; namespacesRead && i < count; ++i) {
    const NVME_NAMESPACE_INFO &n = ns[i];
    char label[48];
    auto named = [&](const char *what) -> Writer & {
      TEXT_BUFFER sink = {label, sizeof label, 0};
      {
        Writer lw(&TEXT_BUFFER::Put, &sink);
        lw.Str("Namespace ").Dec(n.Id).Char(' ').Str(what);
      }
      return Label(w, label);
    };
    if (n.Size == n.Capacity) {
      TextBytes(named("Size/Capacity:"), n.Size, n.LbaSize);
      w.Str(" bytes").Nl();
    } else {
      TextBytes(named("Size:"), n.Size, n.LbaSize);
      w.Str(" bytes").Nl();
      TextBytes(named("Capacity:"), n.Capacity, n.LbaSize);
      w.Str(" bytes").Nl();
    }
    if (n.Utilization != n.Size) {
      TextBytes(named("Utilization:"), n.Utilization, n.LbaSize);
      w.Str(" bytes").Nl();
    }
    named("Formatted LBA Size:").Dec(n.LbaSize).Nl();
  }
}

// The Critical Warning bits that smart_status.nvme names one by one.
constexpr UINT32 kNvmeNamedWarnings = NVME_CRITICAL_WARNING_SPARE | NVME_CRITICAL_WARNING_TEMPERATURE |
                                      NVME_CRITICAL_WARNING_RELIABILITY | NVME_CRITICAL_WARNING_READ_ONLY |
                                      NVME_CRITICAL_WARNING_VOLATILE_BACKUP | NVME_CRITICAL_WARNING_PMR_READ_ONLY;
static_assert(kNvmeNamedWarnings == 0x3F);

void ShowVerdict(REPORT &r, bool exceeded, const UINT8 *nvmeWarning) {
  if (exceeded) r.Exit |= kExitFailing;
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("smart_status").Bool("passed", !exceeded);
    if (nvmeWarning != nullptr) {
      UINT8 v = *nvmeWarning;
      j.Begin("nvme").Num("value", v);
      if (v != 0) {
        j.Bool("spare_below_threshold", v & NVME_CRITICAL_WARNING_SPARE);
        j.Bool("temperature_above_or_below_threshold", v & NVME_CRITICAL_WARNING_TEMPERATURE);
        j.Bool("reliability_degraded", v & NVME_CRITICAL_WARNING_RELIABILITY);
        j.Bool("media_read_only", v & NVME_CRITICAL_WARNING_READ_ONLY);
        j.Bool("volatile_memory_backup_failed", v & NVME_CRITICAL_WARNING_VOLATILE_BACKUP);
        j.Bool("persistent_memory_region_unreliable", v & NVME_CRITICAL_WARNING_PMR_READ_ONLY);
        // The bits none of those names (6 and 7, reserved), as they stand in the byte.
        j.Num("other", v & ~kNvmeNamedWarnings & 0xFF);
      }
      j.End();
    }
    j.End();
    return;
  }
  Writer &w = *r.W;
  w.Str("SMART overall-health self-assessment test result: ").Str(exceeded ? "FAILED!" : "PASSED").Nl();
  if (nvmeWarning != nullptr && *nvmeWarning != 0) {
    for (UINTN bit = 0; bit < 8; ++bit)
      if (*nvmeWarning & (1u << bit)) w.Str("- ").Str(NvmeWarningText(bit)).Nl();
  }
  if (exceeded) w.Str("Drive failure expected in less than 24 hours. SAVE ALL DATA.").Nl();
}

void ShowRaw(REPORT &r, UINT8 address, UINTN count, const UINT8 *data, UINTN size) {
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("raw_log").Num("address", address).Num("count", count).Num("size", size);
    // The bytes as one hexadecimal string, two digits a byte.
    Writer &w = *r.W;
    j.Digits("hex", "");
    w.Char('"');
    for (UINTN i = 0; i < size; ++i) w.Hex(data[i], 2);
    w.Char('"');
    j.End();
    return;
  }
  Writer &w = *r.W;
  for (UINTN off = 0; off < size; off += 16) {
    w.Hex(off, 4).Str(": ");
    for (UINTN i = 0; i < 16; ++i) {
      if (off + i < size) w.Hex(data[off + i], 2).Char(' ');
      else w.Str("   ");
    }
    w.Char('|');
    for (UINTN i = 0; i < 16 && off + i < size; ++i) {
      UINT8 c = data[off + i];
      w.Char(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    w.Char('|').Nl();
  }
}

}  // namespace diag
