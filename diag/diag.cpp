// DiskSmartDiag: a disk-health tool for the UEFI shell over DISK_SMART_PROTOCOL,
// with smartctl's options, tables, JSON keys and exit bits (usage: -h).
//
// Arguments come from EFI_SHELL_PARAMETERS_PROTOCOL on the image handle;
// everything is written to ConOut, so the shell's `>` redirection catches it.
// The exit status is smartctl's bit mask as the application's EFI_STATUS,
// with the error bit when any bit is set: OVMF's shell shows an
// application's status without the error bit in %lasterror% (EFI_ABORTED
// gives 0x15), so a script sees the mask itself ("0x8").
//
// Beside the interface's own operations, the tool reads the model, serial
// number and firmware revision of each disk from the record the interface's
// Device member names: a SATA disk's IDENTIFY data held in its device record,
// or, for NVMe, Identify Controller sent through the pass-thru instance that
// Device is (with Identify Namespace of each active namespace for -i and
// -a). It registers nothing and frees every buffer before it returns.
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/nvme_pass_thru.h"
#include "uefi/shell.h"
#include "uefi/system_table.h"

#include "DiskSmartProtocol.h"
#include "diag/args.h"
#include "diag/ata_decode.h"
#include "diag/ata_selective.h"
#include "diag/boot_report.h"
#include "diag/nvme_decode.h"
#include "diag/out.h"
#include "diag/report.h"
#include "lib/ata_identify.h"
#include "lib/format.h"
#include "lib/guid.h"
#include "lib/nvme_command.h"

using namespace diag;

namespace {

EFI_GUID gDiagShellParametersGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
EFI_GUID gDiagShellGuid = EFI_SHELL_PROTOCOL_GUID;
EFI_GUID gDiagPathToTextGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
EFI_GUID gDiagDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

constexpr UINTN kPathText = 160;
// Namespace ids asked of GetNextNamespace at most (a provider that never
// says EFI_NOT_FOUND ends there).
constexpr UINTN kMaxNamespaceIds = 1024;

struct CONSOLE {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
};

// ASCII to CHAR16 for ConOut; a line end becomes CR LF.
void ConsoleSink(void *context, const char *text, UINTN length) {
  auto *c = static_cast<CONSOLE *>(context);
  if (c->Out == nullptr) return;
  CHAR16 buf[130];
  UINTN n = 0;
  for (UINTN i = 0; i < length; ++i) {
    if (n >= 126) {
      buf[n] = 0;
      c->Out->OutputString(c->Out, buf);
      n = 0;
    }
    if (text[i] == '\n') buf[n++] = u'\r';
    buf[n++] = static_cast<UINT8>(text[i]);
  }
  buf[n] = 0;
  if (n != 0) c->Out->OutputString(c->Out, buf);
}

// The text fields of IDENTIFY DEVICE and Identify Controller have the same sizes.
static_assert(2 * ATA_IDENTIFY_MODEL_NUMBER.Words == sizeof(NVME_IDENTIFY_CONTROLLER::MN));
static_assert(2 * ATA_IDENTIFY_SERIAL_NUMBER.Words == sizeof(NVME_IDENTIFY_CONTROLLER::SN));
static_assert(2 * ATA_IDENTIFY_FIRMWARE_REVISION.Words == sizeof(NVME_IDENTIFY_CONTROLLER::FR));

struct DISK {
  EFI_HANDLE Handle;
  DISK_SMART_PROTOCOL *Smart;
  char Model[sizeof(NVME_IDENTIFY_CONTROLLER::MN) + 1];
  char Serial[sizeof(NVME_IDENTIFY_CONTROLLER::SN) + 1];
  char Firmware[sizeof(NVME_IDENTIFY_CONTROLLER::FR) + 1];
  char Path[kPathText];
  // SATA: IDENTIFY DEVICE beside the strings.
  ATA_IDENTITY Identity;
  bool HaveIdentity;
  // NVMe: Identify Controller beside the strings, or why it is missing.
  NVME_CONTROLLER_INFO Controller;
  bool HaveController;
  EFI_STATUS IdentifyStatus;
};

struct APP {
  EFI_HANDLE Image;
  EFI_SYSTEM_TABLE *St;
  EFI_BOOT_SERVICES *Bs;
  REPORT *R;
  DISK *Disks;
  UINTN Count;
};

void *Allocate(APP &a, UINTN size) {
  VOID *p = nullptr;
  if (EFI_ERROR(a.Bs->AllocatePool(EfiBootServicesData, size, &p))) return nullptr;
  return p;
}

void Zero(void *p, UINTN n) {
  auto *b = static_cast<UINT8 *>(p);
  for (UINTN i = 0; i < n; ++i) b[i] = 0;
}

void Ascii(const CHAR16 *from, char *to, UINTN size) {
  UINTN n = 0;
  for (; from != nullptr && from[n] != 0 && n + 1 < size; ++n) to[n] = from[n] < 0x80 ? static_cast<char>(from[n]) : '?';
  to[n] = 0;
}

const char *StatusName(EFI_STATUS s) {
  const CHAR8 *name = GetStatusName(s);
  return name != nullptr ? reinterpret_cast<const char *>(name) : "an unknown status";
}

// A note with a status name: "<text> (EFI_DEVICE_ERROR)".
void NoteStatus(REPORT &r, const char *severity, const char *text, EFI_STATUS s) {
  char more[64] = " (";
  UINTN n = 2;
  for (const char *p = StatusName(s); *p != 0 && n < 60; ++p) more[n++] = *p;
  more[n++] = ')';
  more[n] = 0;
  Note(r, severity, text, more);
}

// --- Disk list ---

EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThruOf(DISK &d) {
  auto *pt = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(d.Smart->Device);
  if (pt == nullptr || pt->Mode == nullptr || pt->PassThru == nullptr) return nullptr;
  return pt;
}

void NvmeIdentify(APP &a, DISK &d) {
  d.IdentifyStatus = EFI_NOT_FOUND;  // no pass-thru instance to ask
  auto *pt = PassThruOf(d);
  if (pt == nullptr) return;
  PoolBlock block(a.Bs);
  const NVME_IDENTIFY_CONTROLLER *data = nullptr;
  d.IdentifyStatus = NvmeReadIdentifyController(pt, NVME_COMMAND_TIMEOUT, &block, &data, nullptr);
  if (EFI_ERROR(d.IdentifyStatus)) return;
  NvmeString(data->SN, sizeof data->SN, d.Serial);
  NvmeString(data->MN, sizeof data->MN, d.Model);
  NvmeString(data->FR, sizeof data->FR, d.Firmware);
  DecodeNvmeController(*data, &d.Controller);
  d.HaveController = true;
}

void AtaText(const UINT8 *identify, ATA_IDENTIFY_TEXT field, char *Text) {
  AtaString(identify, field.Word, field.Words, Text);
}

// Identify Namespace (CNS 00h) of each namespace id the pass-thru reports,
// into a new pool array of the active ones (*list, for the caller to free).
// False, with a note, when nothing can be shown; a namespace whose command
// fails is noted and left out.
bool ReadNamespaces(APP &a, DISK &d, NVME_NAMESPACE_INFO **list, UINTN *count) {
  REPORT &r = *a.R;
  *list = nullptr;
  *count = 0;
  auto *pt = PassThruOf(d);
  if (pt == nullptr || pt->GetNextNamespace == nullptr) return false;
  UINTN ids = 0;
  UINT32 id = NVME_ALL_NAMESPACES;  // asks for the first
  for (UINT32 last = 0; ids < kMaxNamespaceIds && !EFI_ERROR(pt->GetNextNamespace(pt, &id)); last = id, ++ids)
    if (id == 0 || id == NVME_ALL_NAMESPACES || id <= last) break;  // ids only grow
  if (ids == 0) return true;
  PoolBlock records(a.Bs);
  if (EFI_ERROR(records.Allocate(ids * sizeof(NVME_NAMESPACE_INFO)))) {
    r.Exit |= kExitCommandFailed;
    Note(r, "error", "out of memory for the namespaces; none shown");
    return false;
  }
  auto *out = records.As<NVME_NAMESPACE_INFO>();
  id = NVME_ALL_NAMESPACES;
  for (UINTN k = 0; k < ids && !EFI_ERROR(pt->GetNextNamespace(pt, &id)); ++k) {
    PoolBlock block(a.Bs);
    const NVME_IDENTIFY_NAMESPACE *data = nullptr;
    EFI_STATUS s = NvmeReadIdentifyNamespace(pt, id, NVME_COMMAND_TIMEOUT, &block, &data);
    if (EFI_ERROR(s)) {
      r.Exit |= kExitCommandFailed;
      NoteStatus(r, "warning", "Identify Namespace failed; a namespace is left out", s);
      continue;
    }
    if (DecodeNvmeNamespace(*data, id, &out[*count])) ++*count;
  }
  *list = static_cast<NVME_NAMESPACE_INFO *>(records.Keep());
  return true;
}

void DescribeDisk(APP &a, DISK &d) {
  if (d.Smart->Kind == KIND_AHCI && d.Smart->Device != nullptr) {
    const UINT8 *id = static_cast<const DISK_SMART_SATA_RECORD *>(d.Smart->Device)->IdentifyData;
    AtaText(id, ATA_IDENTIFY_MODEL_NUMBER, d.Model);
    AtaText(id, ATA_IDENTIFY_SERIAL_NUMBER, d.Serial);
    AtaText(id, ATA_IDENTIFY_FIRMWARE_REVISION, d.Firmware);
    DecodeIdentify(id, &d.Identity);
    d.HaveIdentity = true;
  } else if (d.Smart->Kind == KIND_NVME) {
    NvmeIdentify(a, d);
  }
  VOID *path = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *toText = nullptr;
  if (!EFI_ERROR(a.Bs->HandleProtocol(d.Handle, &gDiagDevicePathGuid, &path)) && path != nullptr &&
      !EFI_ERROR(a.Bs->LocateProtocol(&gDiagPathToTextGuid, nullptr, reinterpret_cast<VOID **>(&toText))) &&
      toText != nullptr) {
    CHAR16 *text = toText->ConvertDevicePathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path), FALSE, FALSE);
    if (text != nullptr) {
      Ascii(text, d.Path, kPathText);
      a.Bs->FreePool(text);
    }
  }
  if (d.Path[0] == 0) Ascii(path == nullptr ? u"(no device path)" : u"(no text for the device path)", d.Path, kPathText);
}

bool FindDisks(APP &a) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS s = a.Bs->LocateHandleBuffer(ByProtocol, &gDiskSmartProtocolGuid, nullptr, &count, &handles);
  if (EFI_ERROR(s) || handles == nullptr || count == 0) {
    if (handles != nullptr) a.Bs->FreePool(handles);
    return true;  // no disk: an empty list
  }
  a.Disks = static_cast<DISK *>(Allocate(a, count * sizeof(DISK)));
  if (a.Disks == nullptr) {
    a.Bs->FreePool(handles);
    return false;
  }
  for (UINTN i = 0; i < count; ++i) {
    VOID *iface = nullptr;
    if (EFI_ERROR(a.Bs->HandleProtocol(handles[i], &gDiskSmartProtocolGuid, &iface)) || iface == nullptr) continue;
    auto *smart = static_cast<DISK_SMART_PROTOCOL *>(iface);
    if (smart->Signature != DISK_SMART_PROTOCOL_SIGNATURE) continue;
    DISK &d = a.Disks[a.Count++];
    Zero(&d, sizeof d);
    d.Handle = handles[i];
    d.Smart = smart;
    DescribeDisk(a, d);
  }
  a.Bs->FreePool(handles);
  return true;
}

const char *KindText(const DISK &d) { return d.Smart->Kind == KIND_NVME ? "NVMe" : "SATA"; }

// A disk number, or a mapping name whose handle (or a handle on its path) carries the interface.
DISK *SelectDisk(APP &a, const CHAR16 *word, char *name, UINTN nameSize) {
  REPORT &r = *a.R;
  Ascii(word, name, nameSize);
  UINTN n = 0;
  while (word[n] != 0) ++n;
  UINT64 number;
  if (ParseNumber(word, n, ~0ull, &number)) {
    if (number < a.Count) return &a.Disks[number];
    char text[96] = "DISK ";
    UINTN k = 5;
    for (const char *p = name; *p != 0 && k < 40; ++p) text[k++] = *p;
    text[k] = 0;
    Note(r, "error", text, a.Count == 0 ? ": no such disk (no disk carries DISK_SMART_PROTOCOL)"
                                        : ": no such disk (see the list: disks are numbered from 0)");
    r.Exit |= kExitNoDisk;
    return nullptr;
  }
  EFI_SHELL_PROTOCOL *shell = nullptr;
  if (EFI_ERROR(a.Bs->LocateProtocol(&gDiagShellGuid, nullptr, reinterpret_cast<VOID **>(&shell))) || shell == nullptr) {
    Note(r, "error", "no shell protocol: give the disk's number from the list");
    r.Exit |= kExitNoDisk;
    return nullptr;
  }
  // The name as typed, then with the colon the shell's own mapping names end with, or without it.
  CHAR16 other[40];
  UINTN k = 0;
  for (; k < n && k < 36; ++k) other[k] = word[k];
  if (k > 0 && other[k - 1] == u':') --k;
  else other[k++] = u':';
  other[k] = 0;
  const EFI_DEVICE_PATH_PROTOCOL *path = shell->GetDevicePathFromMap(word);
  if (path == nullptr) path = shell->GetDevicePathFromMap(other);
  if (path == nullptr) {
    Note(r, "error", name, ": not a disk number and no such mapping (see the shell's map -b)");
    r.Exit |= kExitNoDisk;
    return nullptr;
  }
  auto *rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  EFI_HANDLE handle = nullptr;
  if (!EFI_ERROR(a.Bs->LocateDevicePath(&gDiskSmartProtocolGuid, &rest, &handle)))
    for (UINTN i = 0; i < a.Count; ++i)
      if (a.Disks[i].Handle == handle) return &a.Disks[i];
  Note(r, "error", name, ": no disk with DISK_SMART_PROTOCOL on this mapping's device path");
  r.Exit |= kExitNoDisk;
  return nullptr;
}

// --- Commands ---

// The verdict, or false with the status noted.
bool Verdict(APP &a, DISK &d, bool *exceeded) {
  BOOLEAN e = FALSE;
  EFI_STATUS s = d.Smart->QueryHealth(d.Smart, &e);
  if (EFI_ERROR(s)) return false;
  *exceeded = e != FALSE;
  return true;
}

void ListDisks(APP &a) {
  REPORT &r = *a.R;
  if (r.J != nullptr) r.J->BeginArray("devices");
  else if (a.Count == 0) r.W->Str("No disk carries DISK_SMART_PROTOCOL.").Nl();
  else r.W->Str("DISK KIND MODEL                                    VERDICT  DEVICE PATH").Nl();
  for (UINTN i = 0; i < a.Count; ++i) {
    DISK &d = a.Disks[i];
    bool exceeded = false;
    bool known = Verdict(a, d, &exceeded);
    if (!known) r.Exit |= kExitCommandFailed;
    if (known && exceeded) r.Exit |= kExitFailing;
    const char *verdict = !known ? "UNKNOWN" : exceeded ? "FAILED!" : "PASSED";
    if (r.J != nullptr) {
      char number[24];
      UINT8 v[16] = {static_cast<UINT8>(i), static_cast<UINT8>(i >> 8)};
      Uint128ToDecimal(v, number);
      Json &j = *r.J;
      j.Begin().Str("name", number).Str("info_name", d.Path).Str("type", d.Smart->Kind == KIND_NVME ? "nvme" : "sat");
      j.Str("protocol", d.Smart->Kind == KIND_NVME ? "NVMe" : "ATA").Str("model_name", d.Model);
      if (known) j.Begin("smart_status").Bool("passed", !exceeded).End();
      j.End();
    } else {
      r.W->Dec(i, 4).Char(' ').Left(KindText(d), 5).Left(d.Model[0] != 0 ? d.Model : "(unknown model)", 41);
      r.W->Left(verdict, 9).Str(d.Path).Nl();
    }
  }
  if (r.J != nullptr) r.J->EndArray();
}

// The lines of -i after the strings: IDENTIFY DEVICE's, or Identify
// Controller's and each active namespace's (Identify Namespace is sent here).
void InfoDetails(APP &a, DISK &d) {
  REPORT &r = *a.R;
  if (d.Smart->Kind != KIND_NVME) {
    if (d.HaveIdentity) ShowAtaInfo(r, d.Identity);
    return;
  }
  if (!d.HaveController) {
    r.Exit |= kExitCommandFailed;
    NoteStatus(r, "error", "Identify Controller failed; no controller or namespace data shown", d.IdentifyStatus);
    return;
  }
  NVME_NAMESPACE_INFO *ns = nullptr;
  UINTN count = 0;
  bool read = ReadNamespaces(a, d, &ns, &count);
  ShowNvmeInfo(r, d.Controller, ns, count, read);
  if (ns != nullptr) a.Bs->FreePool(ns);
}

// The information section; full: with InfoDetails (-i, -a).
void Info(APP &a, DISK &d, const char *name, bool full) {
  REPORT &r = *a.R;
  if (r.J != nullptr) {
    Json &j = *r.J;
    j.Begin("device").Str("name", name).Str("info_name", d.Path);
    j.Str("type", d.Smart->Kind == KIND_NVME ? "nvme" : "sat").Str("protocol", d.Smart->Kind == KIND_NVME ? "NVMe" : "ATA").End();
    j.Str("model_name", d.Model).Str("serial_number", d.Serial).Str("firmware_version", d.Firmware);
    if (full) InfoDetails(a, d);
    return;
  }
  Writer &w = *r.W;
  w.Str("=== START OF INFORMATION SECTION ===").Nl();
  w.Left(d.Smart->Kind == KIND_NVME ? "Model Number:" : "Device Model:", 18).Str(d.Model).Nl();
  w.Left("Serial Number:", 18).Str(d.Serial).Nl();
  w.Left("Firmware Version:", 18).Str(d.Firmware).Nl();
  if (full) InfoDetails(a, d);
  w.Left("Device type:", 18).Str(d.Smart->Kind == KIND_NVME ? "NVMe" : "SATA").Nl();
  w.Left("Device path:", 18).Str(d.Path).Nl().Nl();
}

// The SATA data page (FetchSmartData) with the thresholds applied; false with a note when it cannot be read.
bool ReadAtaData(APP &a, DISK &d, ATA_SMART_DATA *data) {
  REPORT &r = *a.R;
  VOID *page = nullptr;
  EFI_STATUS s = d.Smart->FetchSmartData(d.Smart, &page);
  if (EFI_ERROR(s) || page == nullptr) {
    if (page != nullptr) a.Bs->FreePool(page);
    r.Exit |= kExitCommandFailed;
    NoteStatus(r, "error", "Read SMART Data failed", s);
    return false;
  }
  DecodeSmartData(static_cast<UINT8 *>(page), data);
  a.Bs->FreePool(page);
  UINT8 *thresholds = static_cast<UINT8 *>(Allocate(a, kAtaPageSize));
  if (thresholds == nullptr) {
    r.Exit |= kExitCommandFailed;
    Note(r, "error", "out of memory for the thresholds page; no thresholds shown");
    return true;
  }
  s = d.Smart->ReadSmartSectors(d.Smart, kSmartReadThresholds, thresholds, 0, 1);
  if (EFI_ERROR(s)) {
    r.Exit |= kExitCommandFailed;
    NoteStatus(r, "warning", "Read SMART Thresholds failed; no thresholds shown", s);
  } else {
    ApplyThresholds(thresholds, data);
  }
  a.Bs->FreePool(thresholds);
  return true;
}

// One 512-byte ATA log sector (READ LOG), or null with a note.
UINT8 *ReadAtaLog(APP &a, DISK &d, UINT8 log, const char *what) {
  UINT8 *page = static_cast<UINT8 *>(Allocate(a, kAtaPageSize));
  if (page == nullptr) {
    a.R->Exit |= kExitCommandFailed;
    Note(*a.R, "error", what, " (out of memory)");
    return nullptr;
  }
  Zero(page, kAtaPageSize);
  EFI_STATUS s = d.Smart->ReadSmartSectors(d.Smart, kSmartReadLog, page, log, 1);
  if (EFI_ERROR(s)) {
    a.R->Exit |= kExitCommandFailed;
    NoteStatus(*a.R, "error", what, s);
    a.Bs->FreePool(page);
    return nullptr;
  }
  return page;
}

bool NotForNvme(APP &a, DISK &d, const char *option) {
  if (d.Smart->Kind != KIND_NVME) return false;
  a.R->Exit |= kExitCommandFailed;
  Note(*a.R, "error", option, " is an ATA command: this disk is an NVMe drive, which has no ATA self-tests or ATA logs");
  return true;
}

void Health(APP &a, DISK &d) {
  REPORT &r = *a.R;
  bool exceeded = false;
  BOOLEAN e = FALSE;
  EFI_STATUS s = d.Smart->QueryHealth(d.Smart, &e);
  if (EFI_ERROR(s)) {
    r.Exit |= kExitCommandFailed;
    NoteStatus(r, "error", "SMART overall-health self-assessment: the drive did not answer", s);
    return;
  }
  exceeded = e != FALSE;
  UINT8 warning = 0;
  bool haveWarning = false;
  if (d.Smart->Kind == KIND_NVME) {
    VOID *log = nullptr;
    if (!EFI_ERROR(d.Smart->FetchSmartData(d.Smart, &log)) && log != nullptr) {
      warning = static_cast<const NVME_SMART_HEALTH_LOG *>(log)->CriticalWarning;
      haveWarning = true;
    }
    if (log != nullptr) a.Bs->FreePool(log);
  }
  ShowVerdict(r, exceeded, haveWarning ? &warning : nullptr);
}

void NvmeAttributes(APP &a, DISK &d) {
  VOID *log = nullptr;
  EFI_STATUS s = d.Smart->FetchSmartData(d.Smart, &log);
  if (EFI_ERROR(s) || log == nullptr) {
    a.R->Exit |= kExitCommandFailed;
    NoteStatus(*a.R, "error", "Read NVMe SMART/Health Information failed", s);
  } else {
    NVME_HEALTH h;
    DecodeNvmeHealth(static_cast<UINT8 *>(log), &h);
    ShowNvmeHealth(*a.R, h);
  }
  if (log != nullptr) a.Bs->FreePool(log);
}

void StartTest(APP &a, DISK &d, bool extended, const CHAR16 *word) {
  REPORT &r = *a.R;
  UINT16 minutes = 0;
  EFI_STATUS s = d.Smart->RunSelfTest(d.Smart, extended ? TRUE : FALSE, &minutes);
  const char *kind = extended ? "Extended" : "Short";
  if (EFI_ERROR(s)) {
    r.Exit |= kExitCommandFailed;
    NoteStatus(r, "error", extended ? "Execute SMART Extended self-test routine failed" : "Execute SMART Short self-test routine failed", s);
    return;
  }
  if (minutes == 0) {
    // No polling time recorded with the interface: the data page's own.
    VOID *page = nullptr;
    if (!EFI_ERROR(d.Smart->FetchSmartData(d.Smart, &page)) && page != nullptr) {
      ATA_SMART_DATA data;
      DecodeSmartData(static_cast<UINT8 *>(page), &data);
      if (data.ChecksumOk) minutes = extended ? data.ExtendedMinutes : data.ShortMinutes;
    }
    if (page != nullptr) a.Bs->FreePool(page);
  }
  char name[40];
  Ascii(word, name, sizeof name);
  if (r.J != nullptr) {
    r.J->Begin("ata_smart_self_test_started").Str("type", extended ? "long" : "short").Num("polling_minutes", minutes).End();
    return;
  }
  Writer &w = *r.W;
  w.Str("=== START OF OFFLINE IMMEDIATE AND SELF-TEST SECTION ===").Nl();
  w.Str("Drive command \"Execute SMART ").Str(kind).Str(" self-test routine immediately in off-line mode\" successful.").Nl();
  w.Str("Testing has begun.").Nl();
  if (minutes != 0)
    w.Str("Please wait ").Dec(minutes).Str(" minutes for test to complete.").Nl();
  else
    w.Str("The drive gives no polling time: look again in a minute.").Nl();
  w.Str("Progress: DiskSmartDiag -c ").Str(name).Str("; result: DiskSmartDiag -l selftest ").Str(name).Nl();
  w.Str("Use DiskSmartDiag -X ").Str(name).Str(" to abort test.").Nl();
}

void AbortTest(APP &a, DISK &d) {
  EFI_STATUS s = d.Smart->StopSelfTest(d.Smart);
  if (EFI_ERROR(s)) {
    a.R->Exit |= kExitCommandFailed;
    NoteStatus(*a.R, "error", "Abort SMART off-line mode self-test routine failed: the drive refused (is a self-test running?)", s);
    return;
  }
  if (a.R->J != nullptr) a.R->J->Bool("ata_smart_self_test_aborted", true);
  else a.R->W->Str("Self-testing aborted!").Nl();
}

void RawLog(APP &a, DISK &d, const OPTIONS &o) {
  bool nvme = d.Smart->Kind == KIND_NVME;
  UINTN count = o.RawCount != 0 ? o.RawCount : nvme ? NVME_SMART_HEALTH_LOG_DWORDS : 1;
  UINTN size = nvme ? count * 4 : count * kAtaPageSize;
  UINT8 *buf = static_cast<UINT8 *>(Allocate(a, size));
  if (buf == nullptr) {
    a.R->Exit |= kExitCommandFailed;
    Note(*a.R, "error", "out of memory for the log");
    return;
  }
  Zero(buf, size);
  EFI_STATUS s = d.Smart->ReadSmartSectors(d.Smart, nvme ? NVME_ADMIN_GET_LOG_PAGE : kSmartReadLog, buf, o.RawLog,
                                           static_cast<UINT8>(count));
  if (EFI_ERROR(s)) {
    a.R->Exit |= kExitCommandFailed;
    NoteStatus(*a.R, "error", nvme ? "Get Log Page failed" : "READ LOG failed", s);
  } else {
    if (a.R->J == nullptr) {
      a.R->W->Str(nvme ? "NVMe log page " : "ATA log ").Hex0x(o.RawLog, 2).Str(", ").Dec(count);
      a.R->W->Str(nvme ? " dwords (" : (count == 1 ? " sector (" : " sectors (")).Dec(size).Str(" bytes):").Nl();
    }
    ShowRaw(*a.R, o.RawLog, count, buf, size);
  }
  a.Bs->FreePool(buf);
}

void Usage(Writer &w) {
  w.Str("Usage: DiskSmartDiag [OPTIONS] [DISK]\n"
        "  (no option)        list the disks that carry DISK_SMART_PROTOCOL\n"
        "  -i DISK            information: model, capacity, sector sizes, versions, namespaces\n"
        "  -H DISK            health verdict\n"
        "  -A DISK            attributes (SATA) or SMART/Health log (NVMe)\n"
        "  -c DISK            self-test capability, polling times, status and progress (SATA)\n"
        "  -t short|long DISK start a self-test (SATA)\n"
        "  -X DISK            abort the running self-test (SATA)\n"
        "  -l selftest DISK   self-test log (SATA)\n"
        "  -l error DISK      summary error log (SATA)\n"
        "  -l selective DISK  selective self-test log (SATA)\n"
        "  -r LOG[,COUNT] DISK  a log read raw: SATA READ LOG, COUNT sectors (1-255, default 1);\n"
        "                     NVMe Get Log Page, COUNT dwords (1-255, default 128)\n"
        "  -a DISK            -i -H -c -A -l error -l selftest -l selective\n"
        "  -j                 one JSON document (smartctl's keys) instead of text\n"
        "  --report           what DiskSmartDxe's check found at boot (DiskSmartReport)\n"
        "  -h, -?             this help\n"
        "DISK: its number in the list (from 0) or a mapping name such as blk0.\n"
        "Exit status (%lasterror%), smartctl's bits: 0x01 command line, 0x02 no such disk,\n"
        "0x04 command failed or bad checksum, 0x08 failing, 0x10 attribute at or below threshold,\n"
        "0x20 attribute below threshold in the past, 0x40 error log has entries,\n"
        "0x80 self-test log records a failure.\n");
}

void Run(APP &a, const OPTIONS &o) {
  REPORT &r = *a.R;
  if (o.Help) {
    if (r.J == nullptr) Usage(*r.W);
    return;
  }
  if (o.BootReport) {
    BootReport(r, a.St);
    return;
  }
  if (!AnyCommand(o) && o.Disk == nullptr) {
    ListDisks(a);
    return;
  }
  char name[40];
  DISK *d = SelectDisk(a, o.Disk, name, sizeof name);
  if (d == nullptr) return;
  Info(a, *d, name, o.Info);
  if (!AnyCommand(o)) {
    // A disk and nothing to ask it, as smartctl answers a device alone: the
    // disk is there and opened (the lines every command prints), and how to see more.
    if (r.J == nullptr) r.W->Str("Use 'DiskSmartDiag.efi -a ").Str(name).Str("' to print all of its S.M.A.R.T. information.").Nl();
    return;
  }
  bool nvme = d->Smart->Kind == KIND_NVME;
  bool all = o.Health && o.Attributes && o.Capabilities && o.SelfTestLog && o.ErrorLog;
  if (r.J == nullptr && (o.Health || o.Attributes || o.Capabilities || o.SelfTestLog || o.ErrorLog || o.SelectiveLog))
    r.W->Str("=== START OF READ SMART DATA SECTION ===").Nl();
  if (o.Health) {
    Health(a, *d);
    if (r.J == nullptr) r.W->Nl();
  }
  ATA_SMART_DATA data;
  bool haveData = false;
  if (!nvme && (o.Capabilities || o.Attributes || o.SelectiveLog)) haveData = ReadAtaData(a, *d, &data);
  if (haveData && d->HaveIdentity) data.Rotation = d->Identity.Rotation;
  if (o.Capabilities && !(nvme && all) && !NotForNvme(a, *d, "-c")) {
    if (haveData) {
      UINT8 percent = 255;
      EFI_STATUS s = d->Smart->QuerySelfTest(d->Smart, &percent);
      ShowCapabilities(r, data, percent, s, d->HaveIdentity ? &d->Identity : nullptr);
      if (r.J == nullptr) r.W->Nl();
    }
  }
  if (o.Attributes) {
    if (nvme) {
      NvmeAttributes(a, *d);
    } else if (haveData) {
      ShowAttributes(r, data);
      JsonAtaSummary(r, data);
    }
    if (r.J == nullptr) r.W->Nl();
  }
  if (o.ErrorLog && !(nvme && all) && !NotForNvme(a, *d, "-l error")) {
    if (UINT8 *page = ReadAtaLog(a, *d, kLogSummaryError, "Read SMART Error Log failed")) {
      ERROR_LOG log;
      DecodeErrorLog(page, &log);
      ShowErrorLog(r, log);
      a.Bs->FreePool(page);
      if (r.J == nullptr) r.W->Nl();
    }
  }
  if (o.SelfTestLog && !(nvme && all) && !NotForNvme(a, *d, "-l selftest")) {
    if (UINT8 *page = ReadAtaLog(a, *d, kLogSelfTest, "Read SMART Self-test Log failed")) {
      SELF_TEST_LOG log;
      DecodeSelfTestLog(page, &log);
      ShowSelfTestLog(r, log);
      a.Bs->FreePool(page);
      if (r.J == nullptr) r.W->Nl();
    }
  }
  // With -a only where the data page says the drive has selective self-tests,
  // as smartctl's -a; asked for alone, said when it has none.
  if (o.SelectiveLog && !(nvme && all) && !NotForNvme(a, *d, "-l selective") && haveData) {
    if ((data.OfflineCapability & kOfflineSelective) == 0) {
      if (!all) Note(r, "information", "Selective Self-tests/Logging not supported");
    } else if (UINT8 *page = ReadAtaLog(a, *d, kLogSelective, "Read SMART Selective Self-test Log failed")) {
      SELECTIVE_LOG log;
      DecodeSelectiveLog(page, &log);
      ShowSelectiveLog(r, log, data.SelfTestStatus);
      a.Bs->FreePool(page);
      if (r.J == nullptr) r.W->Nl();
    }
  }
  if (o.Raw) RawLog(a, *d, o);
  if (o.Test != 0 && !NotForNvme(a, *d, "-t")) StartTest(a, *d, o.Test == 2, o.Disk);
  if (o.Abort && !NotForNvme(a, *d, "-X")) AbortTest(a, *d);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DiskSmartDiagEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CONSOLE console = {SystemTable->ConOut};
  Writer w(&ConsoleSink, &console);
  static REPORT report;  // about 2.5 KiB of messages: off the stack
  report = REPORT{};
  report.W = &w;
  APP a = {ImageHandle, SystemTable, SystemTable->BootServices, &report, nullptr, 0};

  EFI_SHELL_PARAMETERS_PROTOCOL *params = nullptr;
  UINTN argc = 1;
  CHAR16 *const *argv = nullptr;
  if (!EFI_ERROR(a.Bs->HandleProtocol(ImageHandle, &gDiagShellParametersGuid, reinterpret_cast<VOID **>(&params))) &&
      params != nullptr && params->Argv != nullptr) {
    argc = params->Argc;
    argv = params->Argv;
  }
  OPTIONS o;
  bool parsed = ParseArguments(argc, argv, &o);
  // -j is honoured even on a bad command line, so a script still gets JSON.
  bool json = o.Json;
  if (!parsed)
    for (UINTN i = 1; i < argc; ++i)
      if (argv[i] != nullptr && argv[i][0] == u'-' && argv[i][1] == u'j' && argv[i][2] == 0) json = true;
  Json j(w);
  if (json) {
    report.J = &j;
    j.Begin().BeginArray("json_format_version").Num(nullptr, 1).Num(nullptr, 0).EndArray();
  } else {
    w.Str("DiskSmartDiag 1.0 over DISK_SMART_PROTOCOL (smartctl's options; -h for help)").Nl().Nl();
  }
  if (!parsed) {
    report.Exit |= kExitCommandLine;
    char word[48];
    Ascii(o.ErrorWord, word, sizeof word);
    char text[kMessageLength] = "Bad command line: ";
    UINTN n = 18;
    for (const char *p = o.Error; *p != 0 && n + 1 < kMessageLength; ++p) text[n++] = *p;
    text[n] = 0;
    if (word[0] != 0) {
      const char *sep = ": ";
      for (const char *p = sep; *p != 0 && n + 1 < kMessageLength; ++p) text[n++] = *p;
      for (const char *p = word; *p != 0 && n + 1 < kMessageLength; ++p) text[n++] = *p;
      text[n] = 0;
    }
    Note(report, "error", text, json ? nullptr : " (DiskSmartDiag -h for help)");
  } else if (!FindDisks(a)) {
    report.Exit |= kExitCommandFailed;
    Note(report, "error", "out of memory for the disk list");
  } else {
    Run(a, o);
  }
  if (json) {
    JsonTrailer(report);
    j.End();
  }
  w.Flush();
  if (a.Disks != nullptr) a.Bs->FreePool(a.Disks);
  // An error status whenever a bit is set, so that a caller of StartImage
  // sees the failure; the shell drops the error bit for %lasterror%.
  return report.Exit == 0 ? EFI_SUCCESS : EFIERR(static_cast<EFI_STATUS>(report.Exit));
}
