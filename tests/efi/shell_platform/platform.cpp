// DiskSmartPlatform: an EFI application that plays the platform's part for
// the driver in firmware that has none of it (OVMF). Run from the shell after
// the driver has been loaded, it
//   - installs BOOT_MESSAGE_PROTOCOL, whose lines go to ConOut, each one also
//     as a "[boot message]" line that shows its characters exactly;
//   - records every status code the firmware's report-status-code router
//     delivers (through EFI_RSC_HANDLER_PROTOCOL) and prints them as
//     "STATUS CODE type=... value=... instance=..." lines;
//   - optionally puts NVME_SCAN_EXCLUDE_PROTOCOL on every NVMe pass-thru
//     handle (-exclude) and writes the "Setup" variable (-setup off|on);
//   - first connects every PCI mass-storage controller that no driver
//     manages yet (lib/connect_storage.h), as the platform driver does at
//     ready-to-boot, before it records status codes or loads a driver, and
//     lists them with what ConnectController answered, or that one was
//     left alone ("PLATFORM storage controller ...") before its summary lines;
//   - installs READY_NOTIFY_PROTOCOL on a new handle, which runs the driver's
//     NVMe scan (and any warning put off for it) inside that call;
//   - then takes away everything it registered and returns.
//
// Options (from the shell's command line):
//   -exclude           the exclusion marker on every NVMe pass-thru handle
//   -setup off|on      "Setup" variable, volatile, byte 4501 = 0 or 1
//   -setup-size N      size of the "Setup" variable written (default 4929)
//   -ready N           install READY_NOTIFY_PROTOCOL N times (default 1)
//   -no-connect        leave the storage controllers as the boot left them
//   -echo-check        report one status code of its own first (progress
//                      code 0x0000CAFE, instance 7), to show the echo works
//   -plain             boot messages as a boot screen shows them: the screen
//                      cleared before the first line, the lines alone
//   -load FILE         load and start the driver FILE (from this image's own
//                      file system) while the protocols above are in place,
//                      before READY_NOTIFY_PROTOCOL; up to 4, in order
//   -soak N            after the -ready rounds, install READY_NOTIFY_PROTOCOL
//                      N more times (1 to 1000) without a line between, with
//                      the boot services' AllocatePool, FreePool and
//                      LocateHandleBuffer wrapped (table and CRC restored
//                      after): prints the scans seen (NVMe pass-thru handle
//                      searches), the allocations and frees, and the blocks
//                      allocated in those rounds still live at their end
//
// The image is unloaded when it returns, so nothing that points into it (the
// message protocol, the status code callback) may be left registered.
#include "uefi/base.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"

#include "lib/boot_message_service.h"
#include "lib/connect_storage.h"
#include "lib/console.h"
#include "lib/file_path.h"
#include "lib/guid.h"
#include "uefi/nvme_pass_thru.h"
#include "uefi/status_code.h"

namespace {

DISKSMART_GUID(NvmePassThruProtocolGuid, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID)
DISKSMART_GUID(StatusCodeRuntimeProtocolGuid, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID)

constexpr UINTN kSetupSize = DISK_SMART_SETUP_VARIABLE_SIZE;
constexpr UINTN kSetupSwitchOffset = DISK_SMART_SETUP_SWITCH_OFFSET;
constexpr UINTN kMaxRecords = 32;
constexpr UINTN kMaxLoads = 4;
constexpr UINTN kMaxFileName = 64;
constexpr UINTN kMaxSoak = 1000;
constexpr UINTN kMaxWatched = 256;
constexpr UINTN kMaxControllers = 16;

struct STATUS_CODE_RECORD {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
};

struct OPTIONS {
  bool Exclude;
  bool SetSetup;
  UINT8 SetupSwitch;
  UINTN SetupSize;
  UINTN ReadyCount;
  bool EchoCheck;
  bool Plain;
  UINTN LoadCount;
  CHAR16 Loads[kMaxLoads][kMaxFileName + 1];
  UINTN SoakCount;
  bool NoConnect;
};

// One storage controller as the connection found it.
struct CONTROLLER_RECORD {
  UINTN Segment, Bus, Device, Function;  // all ~0 when GetLocation failed
  UINT8 ClassCode[3];
  EFI_STATUS Status;
};

// Module-wide state: the callbacks (message protocol, status code handler)
// have no context argument. Constant-initialised.
struct PLATFORM {
  EFI_SYSTEM_TABLE *St;
  EFI_BOOT_SERVICES *Bs;
  // Written by the status code callback, at any TPL; read at TPL_APPLICATION.
  STATUS_CODE_RECORD Records[kMaxRecords];
  volatile UINTN Recorded;  // reports received, also those past the table
  UINTN Printed;
  // The storage controllers' connection: whether it ran, what it found.
  bool Connected;
  EFI_STATUS ConnectStatus;
  STORAGE_CONNECT_COUNTS Counts;
  CONTROLLER_RECORD Controllers[kMaxControllers];
  UINTN ControllerCount;  // also those past the table
};

PLATFORM gPlatform;

// --- Status codes --------------------------------------------------------

EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  EFI_TPL old = gPlatform.Bs->RaiseTPL(TPL_HIGH_LEVEL);
  UINTN slot = gPlatform.Recorded;
  if (slot < kMaxRecords) gPlatform.Records[slot] = {CodeType, Value, Instance};
  gPlatform.Recorded = slot + 1;
  gPlatform.Bs->RestoreTPL(old);
  return EFI_SUCCESS;
}

EFI_TPL CurrentTpl() {
  EFI_TPL tpl = gPlatform.Bs->RaiseTPL(TPL_HIGH_LEVEL);
  gPlatform.Bs->RestoreTPL(tpl);
  return tpl;
}

// Prints the reports received since the last call; only where printing is safe.
void PrintStatusCodes() {
  if (CurrentTpl() > TPL_CALLBACK) return;
  while (gPlatform.Printed < gPlatform.Recorded) {
    UINTN i = gPlatform.Printed++;
    if (i >= kMaxRecords) {
      Line(gPlatform.St).Add("STATUS CODE (not kept: the table holds ").Dec(kMaxRecords).Add(")").Print();
      continue;
    }
    const STATUS_CODE_RECORD &r = gPlatform.Records[i];
    Line(gPlatform.St).Add("STATUS CODE type=").Hex(r.Type, 8).Add(" value=").Hex(r.Value, 8).Add(" instance=")
        .Dec(r.Instance).Print();
  }
}

// --- Command line --------------------------------------------------------

bool SameText(const CHAR16 *s, UINTN n, const char *word) {
  UINTN i = 0;
  for (; i < n && word[i] != 0; ++i)
    if (s[i] != static_cast<CHAR16>(word[i])) return false;
  return i == n && word[i] == 0;
}

bool ParseNumber(const CHAR16 *s, UINTN n, UINTN *value) {
  if (n == 0 || n > 9) return false;
  UINTN v = 0;
  for (UINTN i = 0; i < n; ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    v = v * 10 + (s[i] - u'0');
  }
  *value = v;
  return true;
}

// Splits the command line into words separated by blanks; `next` walks it.
struct Words {
  const CHAR16 *Text;
  UINTN Size;  // characters
  UINTN Pos;
  bool Next(const CHAR16 **word, UINTN *length) {
    while (Pos < Size && (Text[Pos] == u' ' || Text[Pos] == u'\t')) ++Pos;
    if (Pos >= Size || Text[Pos] == 0) return false;
    *word = Text + Pos;
    while (Pos < Size && Text[Pos] != 0 && Text[Pos] != u' ' && Text[Pos] != u'\t') ++Pos;
    *length = static_cast<UINTN>(Text + Pos - *word);
    return true;
  }
};

void PrintWord(const char *before, const CHAR16 *word, UINTN length) {
  Line line(gPlatform.St);
  line.Add(before);
  for (UINTN i = 0; i < length; ++i) line.Char(word[i]);
  line.Print();
}

// The options of the shell's command line; false (after a message) on a bad one.
bool ParseOptions(EFI_HANDLE image, OPTIONS *o) {
  *o = {};
  o->SetupSwitch = 1;
  o->SetupSize = kSetupSize;
  o->ReadyCount = 1;
  EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  VOID *iface = nullptr;
  if (EFI_ERROR(gPlatform.Bs->HandleProtocol(image, &loaded_image_guid, &iface)) || iface == nullptr) return true;
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(iface);
  if (loaded->LoadOptions == nullptr) return true;
  Words words = {static_cast<const CHAR16 *>(loaded->LoadOptions), loaded->LoadOptionsSize / sizeof(CHAR16), 0};
  const CHAR16 *w = nullptr;
  UINTN n = 0;
  bool first = true;
  while (words.Next(&w, &n)) {
    // The shell passes the command's own name first.
    if (first && w[0] != u'-') {
      first = false;
      continue;
    }
    first = false;
    const CHAR16 *value = nullptr;
    UINTN value_length = 0;
    if (SameText(w, n, "-exclude")) {
      o->Exclude = true;
    } else if (SameText(w, n, "-plain")) {
      o->Plain = true;
    } else if (SameText(w, n, "-no-connect")) {
      o->NoConnect = true;
    } else if (SameText(w, n, "-echo-check")) {
      o->EchoCheck = true;
    } else if (SameText(w, n, "-load")) {
      if (!words.Next(&value, &value_length) || value_length > kMaxFileName || o->LoadCount == kMaxLoads) {
        Line(gPlatform.St).Add("PLATFORM error: -load takes a file name of up to ").Dec(kMaxFileName)
            .Add(" characters, at most ").Dec(kMaxLoads).Add(" times").Print();
        return false;
      }
      CHAR16 *name = o->Loads[o->LoadCount++];
      for (UINTN i = 0; i < value_length; ++i) name[i] = value[i];
      name[value_length] = 0;
    } else if (SameText(w, n, "-setup")) {
      if (!words.Next(&value, &value_length) ||
          !(SameText(value, value_length, "off") || SameText(value, value_length, "on"))) {
        Line(gPlatform.St).Add("PLATFORM error: -setup takes off or on").Print();
        return false;
      }
      o->SetSetup = true;
      o->SetupSwitch = SameText(value, value_length, "on") ? 1 : 0;
    } else if (SameText(w, n, "-setup-size")) {
      if (!words.Next(&value, &value_length) || !ParseNumber(value, value_length, &o->SetupSize) ||
          o->SetupSize == 0 || o->SetupSize > 2 * kSetupSize) {
        Line(gPlatform.St).Add("PLATFORM error: -setup-size takes a size from 1 to ").Dec(2 * kSetupSize).Print();
        return false;
      }
    } else if (SameText(w, n, "-soak")) {
      if (!words.Next(&value, &value_length) || !ParseNumber(value, value_length, &o->SoakCount) ||
          o->SoakCount == 0 || o->SoakCount > kMaxSoak) {
        Line(gPlatform.St).Add("PLATFORM error: -soak takes a count from 1 to ").Dec(kMaxSoak).Print();
        return false;
      }
    } else if (SameText(w, n, "-ready")) {
      if (!words.Next(&value, &value_length) || !ParseNumber(value, value_length, &o->ReadyCount) ||
          o->ReadyCount == 0 || o->ReadyCount > 8) {
        Line(gPlatform.St).Add("PLATFORM error: -ready takes a count from 1 to 8").Print();
        return false;
      }
    } else {
      PrintWord("PLATFORM error: unknown option ", w, n);
      return false;
    }
  }
  return true;
}

// --- Platform steps ------------------------------------------------------

void Failure(const char *what, EFI_STATUS status) {
  Line(gPlatform.St).Add("PLATFORM error: ").Add(what).Add(" returned ").Hex(status).Print();
}

EFI_STATUS WriteSetup(const OPTIONS &o) {
  VOID *buffer = nullptr;
  EFI_STATUS status = gPlatform.Bs->AllocatePool(EfiBootServicesData, o.SetupSize, &buffer);
  if (EFI_ERROR(status)) {
    Failure("AllocatePool", status);
    return status;
  }
  auto *bytes = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < o.SetupSize; ++i) bytes[i] = 0;
  if (kSetupSwitchOffset < o.SetupSize) bytes[kSetupSwitchOffset] = o.SetupSwitch;
  CHAR16 name[] = u"Setup";
  status = gPlatform.St->RuntimeServices->SetVariable(
      name, &gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, o.SetupSize, buffer);
  gPlatform.Bs->FreePool(buffer);
  if (EFI_ERROR(status)) {
    Failure("SetVariable(Setup)", status);
    return status;
  }
  Line line(gPlatform.St);
  line.Add("PLATFORM Setup variable: ").Dec(o.SetupSize).Add(" bytes, byte ").Dec(kSetupSwitchOffset);
  if (kSetupSwitchOffset < o.SetupSize)
    line.Add(" = ").Dec(o.SetupSwitch);
  else
    line.Add(" absent");
  line.Print();
  return EFI_SUCCESS;
}

// The exclusion marker on every NVMe pass-thru handle. The handles that got it
// are kept in *marked (a pool buffer, or null) for RemoveMarkers.
EFI_STATUS AddMarkers(EFI_HANDLE **marked, UINTN *count) {
  *marked = nullptr;
  *count = 0;
  UINTN found = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = gPlatform.Bs->LocateHandleBuffer(ByProtocol, &gNvmePassThruProtocolGuid, nullptr, &found,
                                                       &handles);
  if (status == EFI_NOT_FOUND) found = 0;
  else if (EFI_ERROR(status)) {
    Failure("LocateHandleBuffer(NVMe pass-thru)", status);
    return status;
  }
  UINTN done = 0;
  for (UINTN i = 0; i < found; ++i) {
    EFI_HANDLE handle = handles[i];
    status = gPlatform.Bs->InstallProtocolInterface(&handle, &gNvmeScanExcludeProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    nullptr);
    if (EFI_ERROR(status)) {
      Failure("InstallProtocolInterface(NVME_SCAN_EXCLUDE_PROTOCOL)", status);
      continue;
    }
    handles[done++] = handles[i];
  }
  Line(gPlatform.St).Add("PLATFORM exclusion marker on ").Dec(done).Add(" of ").Dec(found)
      .Add(" NVMe pass-thru handles").Print();
  if (done == 0 && handles != nullptr) {
    gPlatform.Bs->FreePool(handles);
    handles = nullptr;
  }
  *marked = handles;
  *count = done;
  return done == found ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS RemoveMarkers(EFI_HANDLE *marked, UINTN count) {
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    EFI_STATUS status = gPlatform.Bs->UninstallProtocolInterface(marked[i], &gNvmeScanExcludeProtocolGuid, nullptr);
    if (EFI_ERROR(status)) {
      Failure("UninstallProtocolInterface(NVME_SCAN_EXCLUDE_PROTOCOL)", status);
      result = status;
    }
  }
  if (marked != nullptr) gPlatform.Bs->FreePool(marked);
  return result;
}

// A report of the platform's own through the status code runtime protocol.
void ReportEchoCheck() {
  VOID *iface = nullptr;
  EFI_STATUS status = gPlatform.Bs->LocateProtocol(&gStatusCodeRuntimeProtocolGuid, nullptr, &iface);
  if (EFI_ERROR(status)) {
    Failure("LocateProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL)", status);
    return;
  }
  status = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL *>(iface)->ReportStatusCode(EFI_PROGRESS_CODE, 0xCAFE, 7,
                                                                                    nullptr, nullptr);
  if (EFI_ERROR(status)) Failure("ReportStatusCode", status);
}

// Loads and starts one driver image; it stays resident when its entry succeeds.
EFI_STATUS LoadDriver(EFI_HANDLE image, const CHAR16 *name) {
  EFI_DEVICE_PATH_PROTOCOL *path = FileDevicePath(gPlatform.Bs, image, name);
  if (path == nullptr) {
    Line(gPlatform.St).Add("PLATFORM error: no device path for ").Add(name).Print();
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE child = nullptr;
  EFI_STATUS status = gPlatform.Bs->LoadImage(FALSE, image, path, nullptr, 0, &child);
  gPlatform.Bs->FreePool(path);
  if (EFI_ERROR(status)) {
    Line(gPlatform.St).Add("PLATFORM error: LoadImage(").Add(name).Add(") returned ").Hex(status).Print();
    return status;
  }
  Line(gPlatform.St).Add("PLATFORM starting ").Add(name).Print();
  status = gPlatform.Bs->StartImage(child, nullptr, nullptr);
  PrintStatusCodes();
  if (EFI_ERROR(status)) {
    Line(gPlatform.St).Add("PLATFORM error: StartImage(").Add(name).Add(") returned ").Hex(status).Print();
    return status;
  }
  Line(gPlatform.St).Add("PLATFORM started ").Add(name).Print();
  return EFI_SUCCESS;
}

// --- The storage controllers ----------------------------------------------

VOID RecordController(VOID *Context, EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo, const UINT8 *ClassCode,
                      EFI_STATUS Status) {
  UINTN slot = gPlatform.ControllerCount++;
  if (slot >= kMaxControllers) return;
  CONTROLLER_RECORD &r = gPlatform.Controllers[slot];
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &r.Segment, &r.Bus, &r.Device, &r.Function)))
    r.Segment = r.Bus = r.Device = r.Function = ~UINTN{0};
  for (UINTN i = 0; i < 3; ++i) r.ClassCode[i] = ClassCode[i];
  r.Status = Status;
}

// Nothing is printed here, so that the lines of the run stay as they were;
// PrintControllers tells afterwards.
void ConnectStorage() {
  gPlatform.Connected = true;
  gPlatform.ConnectStatus = ConnectStorageControllers(gPlatform.Bs, &gPlatform.Counts, RecordController, nullptr);
}

void PrintControllers() {
  if (!gPlatform.Connected) return;
  if (EFI_ERROR(gPlatform.ConnectStatus)) {
    Failure("LocateHandleBuffer(PCI I/O)", gPlatform.ConnectStatus);
    return;
  }
  for (UINTN i = 0; i < gPlatform.ControllerCount && i < kMaxControllers; ++i) {
    const CONTROLLER_RECORD &r = gPlatform.Controllers[i];
    Line line(gPlatform.St);
    // Located as the shell's device paths show it: Pci(device,function) on a bus.
    line.Add("PLATFORM storage controller ");
    if (r.Segment == ~UINTN{0})
      line.Add("(no location)");
    else
      line.Add("segment ").Hex(r.Segment).Add(" bus ").Hex(r.Bus).Add(" Pci(").Hex(r.Device).Add(",")
          .Hex(r.Function).Add(")");
    line.Add(", class ").Hex(r.ClassCode[2], 2).Add(" ").Hex(r.ClassCode[1], 2).Add(" ").Hex(r.ClassCode[0], 2);
    if (r.Status == EFI_ALREADY_STARTED)
      line.Add(": managed by a driver, left alone").Print();
    else
      line.Add(": ConnectController returned ").Hex(r.Status).Print();
  }
  const STORAGE_CONNECT_COUNTS &c = gPlatform.Counts;
  Line(gPlatform.St).Add("PLATFORM storage controllers: ").Dec(c.Storage).Add(" of ").Dec(c.Functions)
      .Add(" PCI functions, ").Dec(c.Managed).Add(" left alone, ").Dec(c.Connected).Add(" connected, ").Dec(c.NoDriver).Add(" without a driver, ")
      .Dec(c.Refused).Add(" refused").Print();
}

// One installation of READY_NOTIFY_PROTOCOL on a new handle, which runs the
// driver's notifications, then its removal.
EFI_STATUS SignalReady(UINTN round) {
  EFI_HANDLE handle = nullptr;
  Line(gPlatform.St).Add("PLATFORM installing READY_NOTIFY_PROTOCOL (").Dec(round).Add(")").Print();
  EFI_STATUS status =
      gPlatform.Bs->InstallProtocolInterface(&handle, &gReadyNotifyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  PrintStatusCodes();
  if (EFI_ERROR(status)) {
    Failure("InstallProtocolInterface(READY_NOTIFY_PROTOCOL)", status);
    return status;
  }
  Line(gPlatform.St).Add("PLATFORM READY_NOTIFY_PROTOCOL installed (").Dec(round).Add(")").Print();
  status = gPlatform.Bs->UninstallProtocolInterface(handle, &gReadyNotifyProtocolGuid, nullptr);
  if (EFI_ERROR(status)) Failure("UninstallProtocolInterface(READY_NOTIFY_PROTOCOL)", status);
  return status;
}

// --- The soak: READY_NOTIFY_PROTOCOL again and again, pool watched ---------

// What the wrapped services saw. Written by the wrappers at any TPL (under
// TPL_HIGH_LEVEL), read at TPL_APPLICATION once the table is restored.
struct POOL_WATCH {
  EFI_ALLOCATE_POOL AllocatePool;  // the firmware's own entries
  EFI_FREE_POOL FreePool;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  VOID *Live[kMaxWatched];  // blocks allocated while watched, not yet freed
  UINTN LiveCount;
  UINTN Untracked;  // allocations past the table (counted as live for good)
  UINTN Allocations;
  UINTN Frees;       // of blocks allocated while watched
  UINTN OtherFrees;  // of blocks from elsewhere (the firmware's handle buffers)
  UINTN Scans;       // handle searches for NVMe pass-thru, one per scan
};

POOL_WATCH gWatch;

EFI_STATUS EFIAPI WatchAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  EFI_STATUS status = gWatch.AllocatePool(Type, Size, Buffer);
  if (!EFI_ERROR(status) && Buffer != nullptr) {
    EFI_TPL old = gPlatform.Bs->RaiseTPL(TPL_HIGH_LEVEL);
    ++gWatch.Allocations;
    if (gWatch.LiveCount < kMaxWatched)
      gWatch.Live[gWatch.LiveCount++] = *Buffer;
    else
      ++gWatch.Untracked;
    gPlatform.Bs->RestoreTPL(old);
  }
  return status;
}

EFI_STATUS EFIAPI WatchFreePool(VOID *Buffer) {
  EFI_TPL old = gPlatform.Bs->RaiseTPL(TPL_HIGH_LEVEL);
  bool found = false;
  for (UINTN i = 0; i < gWatch.LiveCount && !found; ++i) {
    if (gWatch.Live[i] != Buffer) continue;
    gWatch.Live[i] = gWatch.Live[--gWatch.LiveCount];
    found = true;
  }
  if (found)
    ++gWatch.Frees;
  else
    ++gWatch.OtherFrees;
  gPlatform.Bs->RestoreTPL(old);
  return gWatch.FreePool(Buffer);
}

EFI_STATUS EFIAPI WatchLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                          UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (SearchType == ByProtocol && Protocol != nullptr) {
    const UINT8 *a = reinterpret_cast<const UINT8 *>(Protocol);
    const UINT8 *b = reinterpret_cast<const UINT8 *>(&gNvmePassThruProtocolGuid);
    bool same = true;
    for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) same = same && a[i] == b[i];
    if (same) {
      EFI_TPL old = gPlatform.Bs->RaiseTPL(TPL_HIGH_LEVEL);
      ++gWatch.Scans;
      gPlatform.Bs->RestoreTPL(old);
    }
  }
  return gWatch.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

// Puts the wrappers into the boot services table (or the firmware's entries
// back) and brings its CRC up to date.
void WatchPool(bool on) {
  EFI_BOOT_SERVICES *bs = gPlatform.Bs;
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  if (on) {
    gWatch = {};
    gWatch.AllocatePool = bs->AllocatePool;
    gWatch.FreePool = bs->FreePool;
    gWatch.LocateHandleBuffer = bs->LocateHandleBuffer;
    bs->AllocatePool = WatchAllocatePool;
    bs->FreePool = WatchFreePool;
    bs->LocateHandleBuffer = WatchLocateHandleBuffer;
  } else {
    bs->AllocatePool = gWatch.AllocatePool;
    bs->FreePool = gWatch.FreePool;
    bs->LocateHandleBuffer = gWatch.LocateHandleBuffer;
  }
  bs->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  bs->CalculateCrc32(bs, bs->Hdr.HeaderSize, &crc);
  bs->Hdr.CRC32 = crc;
  bs->RestoreTPL(old);
}

// N installations of READY_NOTIFY_PROTOCOL, each removed again, with nothing
// printed in between (the console's own pool use stays out of the count).
EFI_STATUS Soak(UINTN rounds) {
  Line(gPlatform.St).Add("PLATFORM soak: installing READY_NOTIFY_PROTOCOL ").Dec(rounds).Add(" times").Print();
  EFI_STATUS result = EFI_SUCCESS;
  UINTN done = 0;
  WatchPool(true);
  for (UINTN round = 0; round < rounds && !EFI_ERROR(result); ++round) {
    EFI_HANDLE handle = nullptr;
    result = gPlatform.Bs->InstallProtocolInterface(&handle, &gReadyNotifyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    if (EFI_ERROR(result)) break;
    result = gPlatform.Bs->UninstallProtocolInterface(handle, &gReadyNotifyProtocolGuid, nullptr);
    ++done;
  }
  WatchPool(false);
  PrintStatusCodes();
  if (EFI_ERROR(result)) Failure("soak: READY_NOTIFY_PROTOCOL", result);
  Line(gPlatform.St).Add("PLATFORM soak: ").Dec(done).Add(" installations, ").Dec(gWatch.Scans).Add(" scans, ")
      .Dec(gWatch.Allocations).Add(" allocations, ").Dec(gWatch.Frees + gWatch.OtherFrees).Add(" frees (")
      .Dec(gWatch.OtherFrees).Add(" of blocks from elsewhere), ").Dec(gWatch.LiveCount + gWatch.Untracked)
      .Add(" blocks still live").Print();
  return result;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PlatformEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gPlatform.St = SystemTable;
  gPlatform.Bs = SystemTable->BootServices;
  Line(gPlatform.St).Add("PLATFORM start").Print();
  OPTIONS o;
  if (!ParseOptions(ImageHandle, &o)) return EFI_INVALID_PARAMETER;
  Line options(gPlatform.St);
  options.Add("PLATFORM options: exclude=").Add(o.Exclude ? "yes" : "no").Add(" setup=")
      .Add(o.SetSetup ? (o.SetupSwitch ? "on" : "off") : "untouched").Add(" ready=").Dec(o.ReadyCount)
      .Add(o.EchoCheck ? " echo-check" : "").Add(o.Plain ? " plain" : "").Add(o.LoadCount > 0 ? " loads=" : "");
  for (UINTN i = 0; i < o.LoadCount; ++i) options.Add(i > 0 ? "," : "").Add(o.Loads[i]);
  options.Add(o.NoConnect ? " no-connect" : "").Print();
  EFI_STATUS result = EFI_SUCCESS;
  gBootMessageService.St = SystemTable;
  gBootMessageService.Plain = o.Plain;
  gBootMessageService.BeforeOutput = PrintStatusCodes;

  if (o.SetSetup) {
    EFI_STATUS status = WriteSetup(o);
    if (EFI_ERROR(status)) return status;
  }

  // The storage controllers, before anything of this run is watched: a
  // controller connected again re-runs its bus driver, whose progress codes
  // are the boot's, not the driver's.
  if (!o.NoConnect) ConnectStorage();

  // The status code handler: every report from here on is recorded.
  EFI_GUID rsc_guid = EFI_RSC_HANDLER_PROTOCOL_GUID;
  VOID *iface = nullptr;
  EFI_RSC_HANDLER_PROTOCOL *rsc = nullptr;
  EFI_STATUS status = gPlatform.Bs->LocateProtocol(&rsc_guid, nullptr, &iface);
  if (EFI_ERROR(status)) {
    Failure("LocateProtocol(EFI_RSC_HANDLER_PROTOCOL)", status);
    return status;
  }
  rsc = static_cast<EFI_RSC_HANDLER_PROTOCOL *>(iface);
  // At TPL_HIGH_LEVEL the router calls the handler at once, inside the report.
  status = rsc->Register(RecordStatusCode, TPL_HIGH_LEVEL);
  if (EFI_ERROR(status)) {
    Failure("EFI_RSC_HANDLER_PROTOCOL.Register", status);
    return status;
  }

  EFI_HANDLE message_handle = nullptr;
  status = gPlatform.Bs->InstallProtocolInterface(&message_handle, &gBootMessageProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &gBootMessage);
  if (EFI_ERROR(status)) {
    Failure("InstallProtocolInterface(BOOT_MESSAGE_PROTOCOL)", status);
    rsc->Unregister(RecordStatusCode);
    return status;
  }

  EFI_HANDLE *marked = nullptr;
  UINTN marked_count = 0;
  if (o.Exclude) result = AddMarkers(&marked, &marked_count);
  if (o.EchoCheck) ReportEchoCheck();
  for (UINTN i = 0; i < o.LoadCount; ++i) {
    status = LoadDriver(ImageHandle, o.Loads[i]);
    if (EFI_ERROR(status)) result = status;
  }

  for (UINTN round = 1; round <= o.ReadyCount; ++round) {
    status = SignalReady(round);
    if (EFI_ERROR(status)) result = status;
  }
  if (o.SoakCount > 0) {
    status = Soak(o.SoakCount);
    if (EFI_ERROR(status)) result = status;
  }

  // Everything that points into this image goes before it is unloaded.
  status = RemoveMarkers(marked, marked_count);
  if (EFI_ERROR(status)) result = status;
  status = gPlatform.Bs->UninstallProtocolInterface(message_handle, &gBootMessageProtocolGuid, &gBootMessage);
  if (EFI_ERROR(status)) {
    Failure("UninstallProtocolInterface(BOOT_MESSAGE_PROTOCOL)", status);
    result = status;
  }
  status = rsc->Unregister(RecordStatusCode);
  if (EFI_ERROR(status)) {
    Failure("EFI_RSC_HANDLER_PROTOCOL.Unregister", status);
    result = status;
  }
  PrintStatusCodes();

  PrintControllers();
  Line(gPlatform.St).Add("PLATFORM status codes: ").Dec(gPlatform.Recorded).Print();
  Line(gPlatform.St).Add("PLATFORM boot messages: ").Dec(gBootMessageService.Prepares)
      .Add(" prepared, ").Dec(gBootMessageService.Lines)
      .Add(" lines").Print();
  Line(gPlatform.St).Add("PLATFORM done: ").Add(EFI_ERROR(result) ? "with errors" : "Success").Print();
  return result;
}
