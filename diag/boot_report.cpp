#include "diag/boot_report.h"

#include <stddef.h>

#include "uefi/device_path.h"
#include "uefi/shell.h"

#include "DiskSmartHooks.h"
#include "DiskSmartPlatform.h"

namespace diag {

namespace {

EFI_GUID gBootReportGuid = DISK_SMART_REPORT_VARIABLE_GUID;
EFI_GUID gBootReportPathToTextGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
constexpr UINTN kPathText = 160;

UINT64 Get(const UINT8 *p, UINTN bytes) {
  UINT64 v = 0;
  for (UINTN i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// The entry size a version needs: version 1 the first 128 bytes, 2 and
// later the 224 of version 2 (a later version's larger entries are read for
// the fields this tool knows).
UINTN KnownEntry(UINTN version) {
  return version < 2 ? DISK_SMART_REPORT_ENTRY_SIZE_V1 : sizeof(DISK_SMART_REPORT_ENTRY);
}

// What a version-2 entry adds (identity and signs), read from its bytes;
// all absent for a version-1 entry.
struct SIGNS {
  char Serial[DISK_SMART_REPORT_SERIAL_BYTES + 1];
  char Firmware[DISK_SMART_REPORT_FIRMWARE_BYTES + 1];
  UINT32 Present;
  UINT64 Wwn;
  UINT64 PowerOnHours;
  INT64 Temperature;
  UINT8 Spare, SpareThreshold, Used, Prefail;
  UINT64 Counters[DISK_SMART_REPORT_COUNTERS];
};

void Text(const UINT8 *from, UINTN bytes, char *to) {
  UINTN n = 0;
  for (; n < bytes && from[n] != 0; ++n) to[n] = from[n] >= 0x20 && from[n] < 0x7F ? static_cast<char>(from[n]) : '?';
  to[n] = 0;
}

SIGNS ReadSigns(const UINT8 *e, UINTN version) {
  SIGNS s = {};
  if (version < 2) return s;
  Text(e + offsetof(DISK_SMART_REPORT_ENTRY, SerialNumber), DISK_SMART_REPORT_SERIAL_BYTES, s.Serial);
  Text(e + offsetof(DISK_SMART_REPORT_ENTRY, FirmwareRevision), DISK_SMART_REPORT_FIRMWARE_BYTES, s.Firmware);
  s.Present = static_cast<UINT32>(Get(e + offsetof(DISK_SMART_REPORT_ENTRY, Present), 4));
  s.Wwn = Get(e + offsetof(DISK_SMART_REPORT_ENTRY, WorldWideName), 8);
  s.PowerOnHours = Get(e + offsetof(DISK_SMART_REPORT_ENTRY, PowerOnHours), 8);
  s.Temperature = static_cast<INT16>(Get(e + offsetof(DISK_SMART_REPORT_ENTRY, Temperature), 2));
  s.Spare = e[offsetof(DISK_SMART_REPORT_ENTRY, AvailableSpare)];
  s.SpareThreshold = e[offsetof(DISK_SMART_REPORT_ENTRY, AvailableSpareThreshold)];
  s.Used = e[offsetof(DISK_SMART_REPORT_ENTRY, PercentageUsed)];
  s.Prefail = e[offsetof(DISK_SMART_REPORT_ENTRY, PrefailAtThreshold)];
  for (UINTN i = 0; i < DISK_SMART_REPORT_COUNTERS; ++i)
    s.Counters[i] = Get(e + offsetof(DISK_SMART_REPORT_ENTRY, Counters) + 8 * i, 8);
  return s;
}

// A percentage as a ratio 0-1 (95: "0.95", 100: "1", 255: "2.55").
const char *Ratio(UINT8 percent, char (&text)[8]) {
  UINTN t = 0;
  text[t++] = static_cast<char>('0' + percent / 100);
  UINT8 rest = percent % 100;
  if (rest != 0) {
    text[t++] = '.';
    text[t++] = static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) text[t++] = static_cast<char>('0' + rest % 10);
  }
  text[t] = 0;
  return text;
}

// The keys of the signs, one for each counter kind of each drive kind.
const char *const kSataCounters[DISK_SMART_REPORT_COUNTERS] = {
    "reallocated_sectors", "reported_uncorrectable", "command_timeouts", "pending_sectors", "offline_uncorrectable"};
const char *const kNvmeCounters[DISK_SMART_REPORT_COUNTERS] = {"media_errors", "error_log_entries", "unsafe_shutdowns",
                                                               nullptr, nullptr};
const char *const kSataWords[DISK_SMART_REPORT_COUNTERS] = {"reallocated", "reported uncorrectable",
                                                            "command timeouts", "pending", "offline uncorrectable"};
const char *const kNvmeWords[DISK_SMART_REPORT_COUNTERS] = {"media errors", "error log entries", "unsafe shutdowns",
                                                            nullptr, nullptr};

bool Has(const SIGNS &s, UINT32 bit) { return (s.Present & bit) != 0; }

void SignsJson(Json &j, const SIGNS &s, bool nvme) {
  char text[8];
  if (Has(s, DISK_SMART_REPORT_HAS_WWN)) {
    char wwn[17];
    TEXT_BUFFER sink = {wwn, sizeof wwn, 0};
    wwn[0] = 0;
    {
      Writer w(&TEXT_BUFFER::Put, &sink);
      w.Hex(s.Wwn, 16);
    }
    j.Str("wwn", wwn);
  }
  if (Has(s, DISK_SMART_REPORT_HAS_POWER_ON_HOURS)) j.Num("power_on_hours", s.PowerOnHours);
  if (Has(s, DISK_SMART_REPORT_HAS_TEMPERATURE)) j.Signed("temperature_celsius", s.Temperature);
  if (Has(s, DISK_SMART_REPORT_HAS_AVAILABLE_SPARE)) j.Digits("available_spare_ratio", Ratio(s.Spare, text));
  if (Has(s, DISK_SMART_REPORT_HAS_AVAILABLE_SPARE_THRESHOLD))
    j.Digits("available_spare_threshold_ratio", Ratio(s.SpareThreshold, text));
  if (Has(s, DISK_SMART_REPORT_HAS_PERCENTAGE_USED)) j.Digits("percentage_used_ratio", Ratio(s.Used, text));
  for (UINTN i = 0; i < DISK_SMART_REPORT_COUNTERS; ++i) {
    const char *key = (nvme ? kNvmeCounters : kSataCounters)[i];
    if (key != nullptr && Has(s, DISK_SMART_REPORT_HAS_COUNTER(i))) j.Num(key, s.Counters[i]);
  }
  if (Has(s, DISK_SMART_REPORT_HAS_PREFAIL_AT_THRESHOLD)) j.Bool("prefail_at_threshold", s.Prefail != 0);
}

// The second line of a disk in the table: its identity and signs, when the
// report has any.
void SignsText(Writer &w, const SIGNS &s, bool nvme) {
  if (s.Serial[0] == 0 && s.Firmware[0] == 0 && s.Present == 0) return;
  w.Str("          serial ").Str(s.Serial[0] != 0 ? s.Serial : "-").Str(", firmware ").Str(s.Firmware[0] != 0 ? s.Firmware : "-");
  if (Has(s, DISK_SMART_REPORT_HAS_WWN)) w.Str(", WWN ").Hex(s.Wwn, 16);
  if (Has(s, DISK_SMART_REPORT_HAS_POWER_ON_HOURS)) w.Str(", ").Dec(s.PowerOnHours).Str(" hours");
  if (Has(s, DISK_SMART_REPORT_HAS_TEMPERATURE)) w.Str(", ").Signed(s.Temperature).Str(" C");
  if (Has(s, DISK_SMART_REPORT_HAS_AVAILABLE_SPARE)) w.Str(", spare ").Dec(s.Spare).Str("%");
  if (Has(s, DISK_SMART_REPORT_HAS_AVAILABLE_SPARE_THRESHOLD)) w.Str(" (threshold ").Dec(s.SpareThreshold).Str("%)");
  if (Has(s, DISK_SMART_REPORT_HAS_PERCENTAGE_USED)) w.Str(", used ").Dec(s.Used).Str("%");
  for (UINTN i = 0; i < DISK_SMART_REPORT_COUNTERS; ++i) {
    const char *word = (nvme ? kNvmeWords : kSataWords)[i];
    if (word != nullptr && Has(s, DISK_SMART_REPORT_HAS_COUNTER(i))) w.Str(", ").Str(word).Str(" ").Dec(s.Counters[i]);
  }
  if (Has(s, DISK_SMART_REPORT_HAS_PREFAIL_AT_THRESHOLD) && s.Prefail != 0) w.Str(", pre-failure attribute at threshold");
  if (!Has(s, DISK_SMART_REPORT_HAS_SIGNS_READ)) w.Str(", signs not read");
  w.Nl();
}

// Why a report cannot be read, or null.
const char *Malformed(UINT32 attributes, const UINT8 *d, UINTN size) {
  if (attributes != (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))
    return "its attributes are not boot-service and runtime access alone: not this boot's report";
  if (size < sizeof(DISK_SMART_REPORT_HEADER)) return "shorter than its header";
  if (Get(d, 4) != DISK_SMART_REPORT_SIGNATURE) return "not its signature";
  UINTN header = Get(d + 6, 2), entry = Get(d + 8, 2), count = Get(d + 10, 2), total = Get(d + 12, 4);
  if (Get(d + 4, 2) < 1 || header < sizeof(DISK_SMART_REPORT_HEADER) || entry < KnownEntry(Get(d + 4, 2)))
    return "a layout this tool does not know";
  if (total != size) return "its total size is not the variable's";
  if (header + count * entry > total) return "its entries run past its total size";
  for (UINTN i = 0; i < count; ++i) {
    const UINT8 *e = d + header + i * entry;
    UINTN path = Get(e + 4, 2);
    if (e[1] > DISK_SMART_REPORT_UNKNOWN) return "an entry's verdict is none it knows";
    if (path > DISK_SMART_REPORT_PATH_BYTES) return "an entry's device path runs off its entry";
    // Nodes up to the end node, which ends the path.
    for (UINTN at = 0; path != 0;) {
      UINTN length = at + 4 <= path ? Get(e + 6 + at + 2, 2) : 0;
      if (length < 4 || at + length > path) return "an entry's device path runs off its entry";
      if (e[6 + at] == END_DEVICE_PATH_TYPE && e[6 + at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        if (at + length != path) return "an entry's device path runs off its entry";
        break;
      }
      at += length;
    }
  }
  return nullptr;
}

const char *KindName(UINT8 kind) {
  return kind == KIND_AHCI ? "SATA" : kind == KIND_NVME ? "NVMe" : kind == KIND_NVME_SCAN ? "NVMe-scan" : "other";
}

void PathToText(void *context, const UINT8 *path, UINTN size, char *text, UINTN text_size) {
  text[0] = 0;
  auto *st = static_cast<EFI_SYSTEM_TABLE *>(context);
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text = nullptr;
  if (size == 0 || EFI_ERROR(st->BootServices->LocateProtocol(&gBootReportPathToTextGuid, nullptr,
                                                               reinterpret_cast<VOID **>(&to_text))) ||
      to_text == nullptr)
    return;
  CHAR16 *wide = to_text->ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path), FALSE, FALSE);
  if (wide != nullptr) {
    UINTN n = 0;
    for (; wide[n] != 0 && n + 1 < text_size; ++n) text[n] = wide[n] < 0x80 ? static_cast<char>(wide[n]) : '?';
    text[n] = 0;
    st->BootServices->FreePool(wide);
  }
}

}  // namespace

void ShowBootReport(REPORT &r, UINT32 attributes, const UINT8 *d, UINTN size, PATH_TEXT path_text, void *context) {
  if (d == nullptr) {
    r.Exit |= kExitNoDisk;
    Note(r, "error", "No DiskSmartReport variable: the firmware has no DiskSmartDxe, or it checked no disk");
    return;
  }
  if (const char *why = Malformed(attributes, d, size)) {
    r.Exit |= kExitCommandFailed;
    Note(r, "error", "The DiskSmartReport variable cannot be read: ", why);
    return;
  }
  UINTN version = Get(d + 4, 2), header = Get(d + 6, 2), entry = Get(d + 8, 2), count = Get(d + 10, 2);
  UINT32 flags = static_cast<UINT32>(Get(d + 16, 4));
  if (r.J != nullptr) {
    r.J->Begin("disksmart_boot_report").Num("version", version);
    r.J->Bool("check_off", (flags & DISK_SMART_REPORT_CHECK_OFF) != 0);
    r.J->Bool("disks_left_out", (flags & DISK_SMART_REPORT_LEFT_OUT) != 0).End();
    r.J->BeginArray("devices");
  } else {
    r.W->Str("=== DISK HEALTH AT BOOT (DiskSmartReport) ===").Nl();
    if (flags & DISK_SMART_REPORT_CHECK_OFF)
      r.W->Str("The \"Setup\" switch was off at boot: the check read no disk's health.").Nl();
    if (flags & DISK_SMART_REPORT_LEFT_OUT)
      r.W->Str("Disks were left out: the report was full, or a device path too long.").Nl();
    if (count != 0) r.W->Str("KIND      MODEL                                    VERDICT                          DEVICE PATH").Nl();
  }
  for (UINTN i = 0; i < count; ++i) {
    const UINT8 *e = d + header + i * entry;
    UINT8 kind = e[0], verdict = e[1], detail = e[2];
    bool nvme = kind != KIND_AHCI;
    char model[DISK_SMART_REPORT_MODEL_BYTES + 1];
    Text(e + offsetof(DISK_SMART_REPORT_ENTRY, Model), DISK_SMART_REPORT_MODEL_BYTES, model);
    UINTN n = 0;
    while (model[n] != 0) ++n;
    while (n > 0 && model[n - 1] == ' ') --n;
    model[n] = 0;
    char path[kPathText];
    UINTN path_size = Get(e + 4, 2);
    path_text(context, e + 6, path_size, path, sizeof path);
    if (path[0] == 0) {
      const char *none = path_size == 0 ? "(no device path)" : "(no text for the device path)";
      for (n = 0; none[n] != 0; ++n) path[n] = none[n];
      path[n] = 0;
    }
    SIGNS signs = ReadSigns(e, version);
    if (verdict == DISK_SMART_REPORT_FAILING) r.Exit |= kExitFailing;
    if (verdict == DISK_SMART_REPORT_UNKNOWN) r.Exit |= kExitCommandFailed;
    if (r.J != nullptr) {
      Json &j = *r.J;
      j.Begin().Begin("device").Str("info_name", path).Str("type", nvme ? "nvme" : "sat");
      j.Str("protocol", nvme ? "NVMe" : "ATA").End().Str("model_name", model);
      if (signs.Serial[0] != 0) j.Str("serial_number", signs.Serial);
      if (signs.Firmware[0] != 0) j.Str("firmware_version", signs.Firmware);
      if (verdict != DISK_SMART_REPORT_UNKNOWN) {
        j.Begin("smart_status").Bool("passed", verdict == DISK_SMART_REPORT_PASSED).End();
        if (nvme) j.Begin("nvme_smart_health_information_log").Num("critical_warning", detail).End();
      }
      const char *word = verdict == DISK_SMART_REPORT_PASSED ? "passed" : verdict == DISK_SMART_REPORT_FAILING ? "failing" : "unknown";
      j.Begin("disksmart_boot_check").Str("verdict", word).Num("detail", detail);
      SignsJson(j, signs, nvme);
      j.End().End();
      continue;
    }
    Writer &w = *r.W;
    w.Left(KindName(kind), 10).Left(model[0] != 0 ? model : "(no model)", 41);
    char text[40];
    const char *word = verdict == DISK_SMART_REPORT_PASSED ? "PASSED" : verdict == DISK_SMART_REPORT_FAILING ? "FAILING" : "UNKNOWN (a command failed)";
    UINTN t = 0;
    for (const char *p = word; *p != 0; ++p) text[t++] = *p;
    if (verdict == DISK_SMART_REPORT_FAILING && !nvme) {
      for (const char *p = " (threshold exceeded)"; *p != 0; ++p) text[t++] = *p;
    } else if (verdict != DISK_SMART_REPORT_UNKNOWN && nvme && (detail != 0 || verdict == DISK_SMART_REPORT_FAILING)) {
      for (const char *p = " (critical warning 0x"; *p != 0; ++p) text[t++] = *p;
      text[t++] = "0123456789ABCDEF"[detail >> 4];
      text[t++] = "0123456789ABCDEF"[detail & 15];
      text[t++] = ')';
    }
    text[t] = 0;
    w.Left(text, 33);
    w.Str(path).Nl();
    SignsText(w, signs, nvme);
  }
  if (r.J != nullptr) r.J->EndArray();
}

void BootReport(REPORT &r, EFI_SYSTEM_TABLE *St) {
  CHAR16 *name = const_cast<CHAR16 *>(DISK_SMART_REPORT_VARIABLE_NAME);
  UINTN size = 0;
  UINT32 attributes = 0;
  VOID *data = nullptr;
  EFI_STATUS s = St->RuntimeServices->GetVariable(name, &gBootReportGuid, nullptr, &size, nullptr);
  if (s == EFI_BUFFER_TOO_SMALL && EFI_ERROR(St->BootServices->AllocatePool(EfiBootServicesData, size, &data))) {
    r.Exit |= kExitCommandFailed;
    Note(r, "error", "out of memory for the DiskSmartReport variable");
    return;
  }
  if (data != nullptr && EFI_ERROR(St->RuntimeServices->GetVariable(name, &gBootReportGuid, &attributes, &size, data))) {
    St->BootServices->FreePool(data);
    data = nullptr;
  }
  ShowBootReport(r, attributes, static_cast<const UINT8 *>(data), size, &PathToText, St);
  if (data != nullptr) St->BootServices->FreePool(data);
}

}  // namespace diag
