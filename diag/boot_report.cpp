#include "diag/boot_report.h"

#include "uefi/device_path.h"
#include "uefi/shell.h"

#include "DiskSmartHooks.h"
#include "DiskSmartPlatform.h"

namespace diag {

namespace {

EFI_GUID gBootReportGuid = DISK_SMART_REPORT_VARIABLE_GUID;
EFI_GUID gBootReportPathToTextGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
constexpr UINTN kPathText = 160;

UINT32 Get(const UINT8 *p, UINTN bytes) {
  UINT32 v = 0;
  for (UINTN i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Why a report cannot be read, or null.
const char *Malformed(UINT32 attributes, const UINT8 *d, UINTN size) {
  if (attributes != (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))
    return "its attributes are not boot-service and runtime access alone: not this boot's report";
  if (size < sizeof(DISK_SMART_REPORT_HEADER)) return "shorter than its header";
  if (Get(d, 4) != DISK_SMART_REPORT_SIGNATURE) return "not its signature";
  UINTN header = Get(d + 6, 2), entry = Get(d + 8, 2), count = Get(d + 10, 2), total = Get(d + 12, 4);
  if (Get(d + 4, 2) < 1 || header < sizeof(DISK_SMART_REPORT_HEADER) || entry < sizeof(DISK_SMART_REPORT_ENTRY))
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
  UINTN header = Get(d + 6, 2), entry = Get(d + 8, 2), count = Get(d + 10, 2);
  UINT32 flags = Get(d + 16, 4);
  if (r.J != nullptr) {
    r.J->Begin("disksmart_boot_report").Num("version", Get(d + 4, 2));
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
    UINTN n = 0;
    for (; n < DISK_SMART_REPORT_MODEL_BYTES && e[86 + n] != 0; ++n)
      model[n] = e[86 + n] >= 0x20 && e[86 + n] < 0x7F ? static_cast<char>(e[86 + n]) : '?';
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
    if (verdict == DISK_SMART_REPORT_FAILING) r.Exit |= kExitFailing;
    if (verdict == DISK_SMART_REPORT_UNKNOWN) r.Exit |= kExitCommandFailed;
    if (r.J != nullptr) {
      Json &j = *r.J;
      j.Begin().Begin("device").Str("info_name", path).Str("type", nvme ? "nvme" : "sat");
      j.Str("protocol", nvme ? "NVMe" : "ATA").End().Str("model_name", model);
      if (verdict != DISK_SMART_REPORT_UNKNOWN) {
        j.Begin("smart_status").Bool("passed", verdict == DISK_SMART_REPORT_PASSED).End();
        if (nvme) j.Begin("nvme_smart_health_information_log").Num("critical_warning", detail).End();
      }
      const char *word = verdict == DISK_SMART_REPORT_PASSED ? "passed" : verdict == DISK_SMART_REPORT_FAILING ? "failing" : "unknown";
      j.Begin("disksmart_boot_check").Str("verdict", word).Num("detail", detail).End().End();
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
