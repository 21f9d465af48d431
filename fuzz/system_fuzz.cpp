// Fuzzes the whole system on the host firmware: the input chooses the disks
// (SATA drives on an AHCI bus driver, NVMe controllers with their
// namespaces, ATA pass-thru devices for the bridge), what each answers, the
// variables ("Setup", "PlatformLang", the bridge's NVMe setting), the
// consoles and the keys pressed, which service calls fail (and how), and a
// sequence of steps: start-up of the driver and of the bridge, the hooks,
// the DISK_SMART_PROTOCOL operations, READY_NOTIFY (the scan and the put-off
// warnings), controllers and disks arriving (the bridge's notifications),
// going away (a disconnect through the driver model, the bridge's Stop
// first) and coming back, and the bridge's unload.
//
// After every step: no bad free, no foreign pool type, no TPL fault, back at
// TPL_APPLICATION, no interface half-installed, the bridge's lists and
// markers consistent, its BY_DRIVER holds those of its records, no command
// reaching a controller that went away, the bridge's events and binding
// gone once it is unloaded, no failing drive answered as healthy, and the pool
// holding exactly what the system keeps (the hooks record, the bridge's
// records, the interfaces, one block per put-off warning, the records the
// bridge leaves to such warnings, whatever the firmware refused to free).
// A fault prints what was seen and traps.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tests/driver/system_world.h"

namespace {

using host::Svc;

// Reads the input from the front, in the order the scenario is built, so
// that a seed can be written by hand (fuzz/system_seeds.py writes the
// seeds): an integer in [min, max] takes as many bytes as the span needs,
// little-endian, taken modulo the span; a bool is one byte's low bit; past
// the end everything reads as zero (the minimum).
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T ConsumeIntegralInRange(T min, T max) {
    uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
    size_t bytes = span < 0x100 ? 1 : span < 0x10000 ? 2 : span < 0x100000000ull ? 4 : 8;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    if (span != UINT64_MAX) v %= span + 1;
    return static_cast<T>(static_cast<uint64_t>(min) + v);
  }
  template <typename T>
  T ConsumeIntegral() {
    return ConsumeIntegralInRange<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
  bool ConsumeBool() { return (Byte() & 1) != 0; }
  template <typename T>
  std::vector<T> ConsumeBytes(size_t n) {
    std::vector<T> out;
    for (size_t i = 0; i < n && pos_ < size_; ++i) out.push_back(static_cast<T>(Byte()));
    return out;
  }
  // A length byte (cut at max), then that many bytes.
  std::string ConsumeRandomLengthString(size_t max) {
    size_t n = std::min<size_t>(Byte(), max);
    std::string out;
    for (size_t i = 0; i < n && pos_ < size_; ++i) out.push_back(static_cast<char>(Byte()));
    return out;
  }
  template <typename T>
  T PickValueInArray(std::initializer_list<T> values) {
    size_t i = ConsumeIntegralInRange<size_t>(0, values.size() - 1);
    return *(values.begin() + i);
  }
  size_t remaining_bytes() const { return size_ - pos_; }

 private:
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};
using FuzzedDataProvider = Input;

const EFI_GUID kSmartGuid = DISK_SMART_PROTOCOL_GUID;

struct Injection {
  size_t at;
  EFI_STATUS status;
};

struct Run {
  sys::World w;
  std::vector<Injection> injections;
  size_t from_on = SIZE_MAX;  // every call from here on fails
  size_t refused_frees = 0;
  size_t refused_closes = 0;
  bool ata_disconnected = false;
  std::set<size_t> nvme_removed;  // NVMe controllers whose pass-thru a disconnect took
  bool driver_started = false;
  bool bridge_started = false;
  std::set<const void *> left_to_warnings;  // bridge records an unload or a Stop left in pool
  std::set<const void *> deferred_listed;   // listed records a put-off warning may hold, at the last check
  std::vector<bool> sata_failing;
  std::vector<bool> nvme_failing;
  std::vector<UINT8> verdicts;  // each report entry's verdict at the last check
};

// The boot-time report as the driver holds it: entries only added, a
// failing one failing for good, fields within their rules (text printable
// and zero after it, Present only the bits the driver writes).
void ReportFaults(Run &r, sys::Faults &f) {
  const DISK_SMART_REPORT &report = gDriver.Report;
  UINTN count = report.Header.EntryCount;
  if (count > DISK_SMART_REPORT_MAX_ENTRIES || count < r.verdicts.size()) {
    f.push_back("the report's entries went from " + std::to_string(r.verdicts.size()) + " to " + std::to_string(count));
    return;
  }
  auto text_ok = [](const CHAR8 *t, size_t size) {
    size_t n = 0;
    while (n < size && t[n] != 0) {
      if (t[n] < 0x20 || t[n] > 0x7E) return false;
      ++n;
    }
    for (; n < size; ++n)
      if (t[n] != 0) return false;
    return true;
  };
  const UINT32 written = 0x1FFFu & ~DISK_SMART_REPORT_HAS_PREFAIL_AT_THRESHOLD;
  for (UINTN i = 0; i < count; ++i) {
    const DISK_SMART_REPORT_ENTRY &e = report.Entries[i];
    std::string at = "report entry " + std::to_string(i) + ": ";
    if (e.Verdict > DISK_SMART_REPORT_UNKNOWN) f.push_back(at + "a verdict of " + std::to_string(e.Verdict));
    if (i < r.verdicts.size() && r.verdicts[i] == DISK_SMART_REPORT_FAILING && e.Verdict != DISK_SMART_REPORT_FAILING)
      f.push_back(at + "failing before, " + std::to_string(e.Verdict) + " now");
    if ((e.Present & ~written) != 0) f.push_back(at + "Present bits the driver does not write");
    if (!text_ok(e.SerialNumber, sizeof e.SerialNumber) || !text_ok(e.FirmwareRevision, sizeof e.FirmwareRevision) ||
        !text_ok(e.Model, sizeof e.Model))
      f.push_back(at + "text outside printable ASCII or not zero after it");
    if (e.SerialNumber[0] == ' ' || e.FirmwareRevision[0] == ' ') f.push_back(at + "identity text with a leading blank");
    if (e.DevicePathSize > DISK_SMART_REPORT_PATH_BYTES || e.Reserved != 0) f.push_back(at + "path size or reserved");
  }
  r.verdicts.clear();
  for (UINTN i = 0; i < count; ++i) r.verdicts.push_back(report.Entries[i].Verdict);
}

[[noreturn]] void Fault(const sys::Faults &faults, const char *step) {
  std::fprintf(stderr, "system_fuzz: after %s:\n", step);
  for (auto &f : faults) std::fprintf(stderr, "  %s\n", f.c_str());
  __builtin_trap();
}

size_t Interfaces(Run &r) { return r.w.fw.HandlesWith(kSmartGuid).size() - r.w.foreign_interfaces.size(); }

// The bridge's records a put-off warning may hold, listed now.
std::set<const void *> DeferredListed() {
  std::set<const void *> out;
  for (BRIDGE_SATA_DEVICE *d = gDiskSmartBridge.SataDevices; d != nullptr; d = d->Next)
    if (d->MayBeDeferred) out.insert(d);
  for (BRIDGE_NVME_CONTROLLER *c = gDiskSmartBridge.NvmeControllers; c != nullptr; c = c->Next)
    if (c->MayBeDeferred) out.insert(c);
  return out;
}

void Check(Run &r, const char *step) {
  sys::World &w = r.w;
  sys::Faults f;
  // Such a record that left the list (unload, Stop) stays in pool, as documented.
  std::set<const void *> listed = DeferredListed();
  for (const void *p : r.deferred_listed)
    if (listed.count(p) == 0) r.left_to_warnings.insert(p);
  r.deferred_listed = listed;
  sys::FirmwareFaults(w.fw, f, false);
  sys::InterfaceFaults(w, f);
  sys::BridgeFaults(w, f);
  // A bridge that took the hooks of a start-up that failed afterwards (the
  // documented order) holds a dead record: nothing more can be checked.
  bool stale = gDiskSmartBridge.Hooks != nullptr && !w.fw.IsLive(gDiskSmartBridge.Hooks);
  // The bridge's holds: one per tracked SATA device and per NVMe
  // controller, and those whose close the firmware refused.
  size_t holds = 0;
  for (BRIDGE_SATA_DEVICE *d = gDiskSmartBridge.SataDevices; d != nullptr; d = d->Next) holds += d->Tracked ? 1 : 0;
  for (BRIDGE_NVME_CONTROLLER *c = gDiskSmartBridge.NvmeControllers; c != nullptr; c = c->Next) ++holds;
  if (w.BridgeOpens() < holds || w.BridgeOpens() > holds + r.refused_closes)
    f.push_back("protocols held BY_DRIVER by the bridge: " + std::to_string(w.BridgeOpens()) + ", its records' " +
                std::to_string(holds) + ", refused closes " + std::to_string(r.refused_closes));
  if (w.driver_model.OpenCount() != w.BridgeOpens()) f.push_back("a BY_DRIVER open of an agent other than the bridge");
  if (!stale) {
    size_t kept_events = (gDriver.ScanEvent != nullptr && w.fw.EventLive(gDriver.ScanEvent) ? 1 : 0);
    for (EFI_EVENT e : {gDiskSmartBridge.HooksEvent, gDiskSmartBridge.DiskEvent, gDiskSmartBridge.NvmeEvent}) {
      if (e == nullptr) continue;
      ++kept_events;
      if (!w.fw.EventLive(e)) f.push_back("the bridge keeps an event that is not open");
    }
    // Each event beyond those is a put-off warning with its block.
    size_t warnings = w.fw.LiveEvents() >= kept_events ? w.fw.LiveEvents() - kept_events : 0;
    if (w.fw.LiveEvents() < kept_events) f.push_back("fewer events open than the system keeps");
    size_t orphans = 0;
    for (const void *p : r.left_to_warnings) orphans += w.fw.IsLive(p) ? 1 : 0;
    size_t want = sys::HooksRecords(w) + w.BridgeRecords() + Interfaces(r) + warnings + orphans +
                  r.refused_frees;
    if (w.fw.LiveBlocks() != want)
      f.push_back("pool blocks live " + std::to_string(w.fw.LiveBlocks()) + ", kept " + std::to_string(want) +
                  " (hooks " + std::to_string(gDriver.Hooks != nullptr) + ", bridge records " +
                  std::to_string(w.BridgeRecords()) + ", interfaces " + std::to_string(Interfaces(r)) +
                  ", put-off warnings " + std::to_string(warnings) + ", left to warnings " + std::to_string(orphans) +
                  ", refused frees " + std::to_string(r.refused_frees) + ")");
  }
  ReportFaults(r, f);
  if (!f.empty()) Fault(f, step);
}

void BuildSata(Run &r, FuzzedDataProvider &in) {
  int drives = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < drives; ++i) {
    host::SataDrive &d = r.w.ahci.AddDrive(in.ConsumeIntegral<UINT8>());
    r.w.sata_drives.push_back(&d);
    UINT8 flags = in.ConsumeIntegral<UINT8>();
    d.SetSmartSupported(flags & 1);
    d.SetSelfTestSupported(flags & 2);
    d.SetSmartEnabled(flags & 4);
    bool exceeded = flags & 8;
    d.SetThresholdExceeded(exceeded);
    d.fis_answer = static_cast<host::SataDrive::FisAnswer>((flags >> 4) % 3);
    if (flags & 0x40) {
      d.status_lba_mid = in.ConsumeIntegral<UINT8>();
      d.status_lba_high = in.ConsumeIntegral<UINT8>();
      exceeded = !(d.status_lba_mid == 0x4F && d.status_lba_high == 0xC2);
    }
    if (flags & 0x80) d.SetDeviceType(1);
    // Failing when RETURN STATUS leaves a D2H FIS that says so.
    r.sata_failing.push_back(exceeded && d.fis_answer == host::SataDrive::FisAnswer::Written);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 1: d.RemoveName(); break;
      case 2: d.RemoveNameEntry(); break;
      case 3: {
        std::string name = in.ConsumeRandomLengthString(48);
        d.SetName(std::u16string(name.begin(), name.end()));
        break;
      }
      default: break;
    }
    std::vector<UINT8> page = in.ConsumeBytes<UINT8>(in.ConsumeIntegralInRange(0, 512));
    std::copy(page.begin(), page.end(), d.smart_data.begin());
    if (in.ConsumeBool()) d.logs[0x80] = std::vector<UINT8>(512, in.ConsumeIntegral<UINT8>());
  }
}

void BuildNvme(Run &r, FuzzedDataProvider &in) {
  int controllers = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < controllers; ++i) {
    host::NvmeSim::Options options;
    options.io_align = in.PickValueInArray<UINT32>({0, 1, 4, 8, 512});
    host::NvmeSim &n = r.w.AddNvme(options);
    UINT8 warning = in.ConsumeIntegral<UINT8>();
    n.SetCriticalWarning(warning);
    r.nvme_failing.push_back((warning & 0x1F) != 0);
    int namespaces = in.ConsumeIntegralInRange(0, 4);
    n.namespaces.clear();
    // Ascending ids, as a controller lists them (a provider whose
    // GetNextNamespace never ends would hold the scan's documented loop).
    UINT32 id = 0;
    for (int k = 0; k < namespaces; ++k) n.namespaces.push_back(id += in.ConsumeIntegralInRange<UINT32>(1, 64));
    UINT8 flags = in.ConsumeIntegral<UINT8>();
    if (flags & 1) n.AddExclusionMarker();
    if (flags & 2) {
      std::array<UINT8, 40> model{};
      std::vector<UINT8> bytes = in.ConsumeBytes<UINT8>(40);
      std::copy(bytes.begin(), bytes.end(), model.begin());
      n.SetModelNumberBytes(model);
    }
    if (flags & 4) n.RemoveName();
    if (flags & 8) n.ReportTransferLength(0x02, in.ConsumeIntegral<UINT32>());
    if (flags & 16) n.ReportTransferLength(0x06, in.ConsumeIntegral<UINT32>());
    if (flags & 32) r.w.InstallForeignInterface(n.Handle());
  }
}

void BuildAta(Run &r, FuzzedDataProvider &in) {
  int devices = in.ConsumeIntegralInRange(0, 4);
  if (devices == 0) return;
  host::AtaPassThruSim::Options options;
  options.io_align = in.PickValueInArray<UINT32>({0, 1, 2, 4, 16});
  options.restart_on_first = in.ConsumeBool();
  if (in.ConsumeBool()) options.attributes = EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL;
  host::AtaPassThruSim &ata = r.w.Ata(options);
  ata.abort_answers_success = in.ConsumeBool();
  ata.write_status_block = !in.ConsumeBool() || !in.ConsumeBool();
  for (int i = 0; i < devices; ++i) {
    UINT16 port = in.ConsumeIntegralInRange<UINT16>(0, 5);
    UINT16 pmp = in.ConsumeBool() ? EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER : in.ConsumeIntegralInRange<UINT16>(0, 2);
    if (ata.Find(port, pmp) != nullptr) continue;
    UINT8 flags = in.ConsumeIntegral<UINT8>();
    if (flags & 1) {
      ata.AddAtapi(port, pmp, flags & 2);
      continue;
    }
    host::SimAtaDevice &d = ata.AddDisk(port, pmp, flags & 2);
    d.exceeded = flags & 4;
    d.SetSmartBits(flags & 8, flags & 16, flags & 32);
    d.smart_enabled = flags & 32;
    if (flags & 64) d.SetModel(in.ConsumeRandomLengthString(48));
    if ((flags & 128) && d.child != nullptr) ata.AddPartition(d);
  }
}

void BuildVariables(Run &r, FuzzedDataProvider &in) {
  UINT8 flags = in.ConsumeIntegral<UINT8>();
  if (flags & 1) {
    size_t size = in.PickValueInArray<size_t>({0, 1, 4501, 4502, 4929, 4930, 65536});
    std::vector<UINT8> data(size, 0x01);
    if (size > 4501) data[4501] = in.ConsumeIntegral<UINT8>();
    r.w.fw.SetVar(u"Setup", gSetupVariableGuid, data);
  }
  if (flags & 2) {
    std::vector<UINT8> lang = in.ConsumeBytes<UINT8>(in.ConsumeIntegralInRange(0, 24));
    r.w.fw.SetVar(u"PlatformLang", gEfiGlobalVariableGuid, lang);
  }
  if (flags & 4) r.w.fw.SetVar(BRIDGE_NVME_SETTING_NAME, gBridgeVendorGuid, in.ConsumeBytes<UINT8>(in.ConsumeIntegralInRange(0, 2)));
  if (flags & 8) r.w.fw.SetConIn(false);
  if (flags & 16) r.w.fw.SetConOut(false);
  if (flags & 32) r.w.msg.Uninstall();
  if (flags & 64) r.w.status_codes.Uninstall();
  r.w.fw.keyboard_device_error = flags & 128;
  int keys = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < keys; ++i) {
    EFI_STATUS st = in.PickValueInArray<EFI_STATUS>({EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_READY, EFI_DEVICE_ERROR});
    r.w.fw.key_script.push_back({st, {in.ConsumeIntegralInRange<UINT16>(0, 0x17), in.ConsumeIntegral<CHAR16>()}});
  }
  r.w.QueueF1(64);  // every warning's wait ends
  r.w.fw.max_empty_reads = 200;
}

void BuildFailures(Run &r, FuzzedDataProvider &in) {
  int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) {
    size_t at = in.ConsumeIntegralInRange<size_t>(0, 600);
    r.injections.push_back({at, static_cast<EFI_STATUS>(in.ConsumeIntegralInRange(0, 3))});  // a choice, below
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0) r.from_on = in.ConsumeIntegralInRange<size_t>(0, 600);
  // CloseEvent of an open event never fails on firmware (its only status
  // is EFI_SUCCESS), and an event it kept would run again: not failed here.
  r.w.fw.decide = [&r](Svc s, size_t index) -> EFI_STATUS {
    std::vector<EFI_STATUS> statuses = sys::StatusesOf(s);
    if (statuses.empty() || s == Svc::CloseEvent) return EFI_SUCCESS;
    EFI_STATUS st = EFI_SUCCESS;
    if (index >= r.from_on) st = statuses.front();
    for (const Injection &i : r.injections)
      if (i.at == index) st = statuses[static_cast<size_t>(i.status) % statuses.size()];
    if (EFI_ERROR(st) && s == Svc::FreePool) ++r.refused_frees;
    if (EFI_ERROR(st) && s == Svc::CloseProtocol) ++r.refused_closes;
    return st;
  };
}

// ---- Steps ----

VOID *DeviceOf(Run &r, size_t pick, DEVICE_KIND *kind) {
  size_t sata = r.w.sata_drives.size(), nvme = r.w.nvme.size();
  if (sata + nvme == 0) return nullptr;
  pick %= sata + nvme;
  if (pick < sata) {
    *kind = KIND_AHCI;
    return r.w.sata_drives[pick]->Device();
  }
  *kind = KIND_NVME;
  return r.w.nvme[pick - sata]->Device();
}

bool Failing(Run &r, size_t pick) {
  size_t sata = r.w.sata_drives.size();
  pick %= sata + r.w.nvme.size();
  return pick < sata ? r.sata_failing[pick] : r.nvme_failing[pick - sata];
}

// The bridge's records, after the simulated bus drivers' devices: their
// interfaces are anyone's to call (their hooks are the bridge's alone).
VOID *BridgeRecordOf(size_t pick, DEVICE_KIND *kind) {
  for (BRIDGE_SATA_DEVICE *d = gDiskSmartBridge.SataDevices; d != nullptr; d = d->Next)
    if (pick-- == 0) {
      *kind = KIND_AHCI;
      return &d->Record;
    }
  for (BRIDGE_NVME_CONTROLLER *c = gDiskSmartBridge.NvmeControllers; c != nullptr; c = c->Next)
    if (pick-- == 0) {
      *kind = KIND_NVME;
      return &c->Record;
    }
  return nullptr;
}

void Operate(Run &r, FuzzedDataProvider &in) {
  size_t pick = in.ConsumeIntegral<UINT8>();
  DEVICE_KIND kind = KIND_IDE;
  bool bridge = pick >= 0x80 && r.w.BridgeRecords() != 0;
  VOID *device = bridge ? BridgeRecordOf((pick - 0x80) % r.w.BridgeRecords(), &kind) : DeviceOf(r, pick, &kind);
  if (device == nullptr) return;
  VOID *slot = kind == KIND_AHCI ? static_cast<DISK_SMART_SATA_RECORD *>(device)->SmartInterface
                                 : static_cast<DISK_SMART_NVME_RECORD *>(device)->SmartInterface;
  if (slot == nullptr) return;
  auto *p = static_cast<DISK_SMART_PROTOCOL *>(slot);
  UINT8 buffer[512 * 4];
  std::memset(buffer, 0, sizeof buffer);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: {
      UINT16 minutes = 0;
      p->RunSelfTest(p, in.ConsumeBool(), &minutes);
      break;
    }
    case 1: {
      UINT8 percent = 0;
      p->QuerySelfTest(p, &percent);
      break;
    }
    case 2: {
      BOOLEAN exceeded = FALSE;
      EFI_STATUS st = p->QueryHealth(p, &exceeded);
      if (!EFI_ERROR(st) && !bridge && Failing(r, pick) && !exceeded) {
        // An AHCI drive's verdict is its RETURN STATUS FIS; an NVMe one's
        // the log's Critical Warning, unless the controller reported fewer
        // bytes than asked (then the log is what it is).
        Fault({"a failing drive answered as healthy by QueryHealth"}, "QueryHealth");
      }
      break;
    }
    case 3:
      p->IssueSmartSubcommand(p, in.ConsumeIntegral<UINT8>(), in.ConsumeIntegral<UINT8>(), in.ConsumeIntegral<UINT8>());
      break;
    case 4:
      p->ReadSmartSectors(p, in.ConsumeIntegral<UINT8>(), buffer, in.ConsumeIntegral<UINT8>(),
                          in.ConsumeIntegralInRange<UINT8>(0, 4));
      break;
    case 5:
      p->WriteSmartSectors(p, in.ConsumeIntegral<UINT8>(), buffer, in.ConsumeIntegral<UINT8>(),
                           in.ConsumeIntegralInRange<UINT8>(0, 4));
      break;
    case 6:
      p->StopSelfTest(p);
      break;
    default: {
      VOID *page = nullptr;
      p->FetchSmartData(p, &page);
      if (page != nullptr) {
        if (!r.w.fw.IsLive(page)) Fault({"FetchSmartData handed over no live block"}, "FetchSmartData");
        r.w.fw.BootServices()->FreePool(page);  // (a refusal is counted by `decide`)
      }
      break;
    }
  }
}

// A controller or disk appears: a new NVMe controller (its pass-thru
// installed once it answers as chosen), or the child handle with disk
// information of an ATA disk that had none (the ATA bus driver reaching it).
void Arrive(Run &r, FuzzedDataProvider &in) {
  sys::World &w = r.w;
  if (in.ConsumeBool()) {
    if (w.nvme.size() >= 6) return;
    host::NvmeSim::Options options;
    options.install_pass_thru = false;
    host::NvmeSim &n = w.AddNvme(options);
    UINT8 warning = in.ConsumeIntegral<UINT8>();
    n.SetCriticalWarning(warning);
    r.nvme_failing.push_back((warning & 0x1F) != 0);
    n.InstallPassThru();
    return;
  }
  if (!w.ata || r.ata_disconnected) return;
  for (UINT16 port = 0; port <= 5; ++port) {
    for (UINT16 pmp : {UINT16{EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER}, UINT16{0}, UINT16{1}, UINT16{2}}) {
      host::SimAtaDevice *d = w.ata->Find(port, pmp);
      if (d != nullptr && d->child == nullptr && !d->atapi) {
        w.ata->AddChild(*d);
        return;
      }
    }
  }
}

// Something goes away through the driver model (the bridge's Stop first
// where it holds it): the ATA controller's drivers stop, an NVMe
// controller's pass-thru is taken away, or DisconnectController asks the
// drivers of an NVMe controller or of an ATA disk's child handle.
void Disconnect(Run &r, FuzzedDataProvider &in) {
  sys::World &w = r.w;
  size_t pick = in.ConsumeIntegral<UINT8>();
  EFI_BOOT_SERVICES *bs = w.fw.BootServices();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      if (w.ata && !r.ata_disconnected) r.ata_disconnected = w.DisconnectAta() == EFI_SUCCESS;
      break;
    case 1: {
      if (w.nvme.empty()) break;
      size_t i = pick % w.nvme.size();
      if (r.nvme_removed.count(i) != 0) break;
      if (w.Remove(w.nvme[i]->Handle(), gBridgeNvmePassThruProtocolGuid, w.nvme[i]->PassThru()) == EFI_SUCCESS)
        r.nvme_removed.insert(i);
      break;
    }
    case 2:
      if (!w.nvme.empty()) bs->DisconnectController(w.nvme[pick % w.nvme.size()]->Handle(), nullptr, nullptr);
      break;
    default:
      if (!w.ata) break;
      for (UINT16 port = 0; port <= 5; ++port)
        for (UINT16 pmp : {UINT16{EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER}, UINT16{0}, UINT16{1}, UINT16{2}}) {
          host::SimAtaDevice *d = w.ata->Find(port, pmp);
          if (d != nullptr && d->child != nullptr && pick-- == 0) bs->DisconnectController(d->child, nullptr, nullptr);
        }
      break;
  }
}

void Step(Run &r, FuzzedDataProvider &in) {
  sys::World &w = r.w;
  switch (in.ConsumeIntegralInRange(0, 11)) {
    case 0:
      if (r.driver_started) break;
      r.driver_started = true;
      w.StartDriver();
      Check(r, "driver start-up");
      break;
    case 1:
      if (r.bridge_started) break;
      r.bridge_started = true;
      if (EFI_ERROR(w.StartBridge())) {
        // The firmware unloads an image whose start failed: nothing of it may stay.
        if (w.BridgeRecords() != 0 || gDiskSmartBridge.HooksEvent != nullptr || gDiskSmartBridge.DiskEvent != nullptr ||
            gDiskSmartBridge.NvmeEvent != nullptr)
          Fault({"a failed bridge start left records or events"}, "bridge start");
        gDiskSmartBridge.ImageHandle = nullptr;  // gone: no unload, no arrivals
      }
      Check(r, "bridge start");
      break;
    case 2: {
      if (gDiskSmartBridge.ImageHandle == nullptr) break;
      if (!EFI_ERROR(w.UnloadBridge())) {
        if (w.BridgeRecords() != 0 || gDiskSmartBridge.HooksEvent != nullptr || gDiskSmartBridge.DiskEvent != nullptr ||
            gDiskSmartBridge.NvmeEvent != nullptr || w.fw.Lookup(w.bridge_image, gBridgeDriverBindingProtocolGuid) != nullptr)
          Fault({"an unload that succeeded left records, events or the driver binding"}, "bridge unload");
      }
      Check(r, "bridge unload");
      break;
    }
    case 3:
    case 4:
    case 5: {
      if (gDriver.Hooks == nullptr || !w.fw.IsLive(gDriver.Hooks)) break;
      DEVICE_KIND kind = KIND_IDE;
      VOID *device = DeviceOf(r, in.ConsumeIntegral<UINT8>(), &kind);
      if (device == nullptr) break;
      DISK_SMART_HOOKS_PROTOCOL *hooks = gDriver.Hooks;
      int op = in.ConsumeIntegralInRange(0, 2);
      EFI_STATUS st = op == 0   ? hooks->InstallDeviceInterface(device, kind)
                      : op == 1 ? hooks->UninstallDeviceInterface(device, kind)
                                : hooks->CheckDeviceHealth(device, kind);
      if (std::getenv("SYSTEM_FUZZ_SUMMARY") != nullptr)
        std::fprintf(stderr, "system_fuzz: hook %d on %p kind %u: 0x%llx\n", op, device, kind,
                     static_cast<unsigned long long>(st));
      if (op == 0 && EFI_ERROR(st)) {
        EFI_HANDLE handle = kind == KIND_AHCI ? static_cast<DISK_SMART_SATA_RECORD *>(device)->DeviceHandle
                                              : static_cast<DISK_SMART_NVME_RECORD *>(device)->ControllerHandle;
        VOID *slot = kind == KIND_AHCI ? static_cast<DISK_SMART_SATA_RECORD *>(device)->SmartInterface
                                       : static_cast<DISK_SMART_NVME_RECORD *>(device)->SmartInterface;
        void *installed = w.fw.Lookup(handle, kSmartGuid);
        if (slot == nullptr && installed != nullptr && !w.Foreign(installed))
          w.slot_emptied_interfaces.insert(installed);
      }
      Check(r, op == 0 ? "InstallDeviceInterface" : op == 1 ? "UninstallDeviceInterface" : "CheckDeviceHealth");
      break;
    }
    case 6:
    case 7:
      if (gDriver.Hooks == nullptr) break;
      Operate(r, in);
      Check(r, "a DISK_SMART_PROTOCOL operation");
      break;
    case 8:
      // Put-off warnings show on the platform's screen, with ConIn back.
      if (in.ConsumeBool()) w.fw.SetConIn(true);
      w.SignalReady();
      Check(r, "READY_NOTIFY");
      break;
    case 9:
      Arrive(r, in);
      Check(r, "an arrival");
      break;
    case 10:
      Disconnect(r, in);
      Check(r, "a disconnect");
      break;
    default:
      // Everything taken away comes back: the ATA controller's pass-thru and
      // its disks' child handles, the NVMe controllers' pass-thru.
      if (w.ata && r.ata_disconnected) w.ata->Connect();
      r.ata_disconnected = false;
      for (size_t i : r.nvme_removed) {
        EFI_HANDLE handle = w.nvme[i]->Handle();
        w.fw.Install(&handle, gBridgeNvmePassThruProtocolGuid, w.nvme[i]->PassThru());
      }
      r.nvme_removed.clear();
      Check(r, "a reconnect");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  Run r;
  BuildSata(r, in);
  BuildNvme(r, in);
  BuildAta(r, in);
  BuildVariables(r, in);
  BuildFailures(r, in);
  int steps = in.ConsumeIntegralInRange(1, 12);
  for (int i = 0; i < steps && in.remaining_bytes() > 0; ++i) {
    Step(r, in);
    // The documented order of start-up: a bridge that took the hooks of a
    // start-up that failed afterwards holds a dead record; stop there.
    if (gDiskSmartBridge.Hooks != nullptr && !r.w.fw.IsLive(gDiskSmartBridge.Hooks)) break;
  }
  r.w.fw.decide = nullptr;
  if (std::getenv("SYSTEM_FUZZ_SUMMARY") != nullptr)  // to see what a seed does
    std::fprintf(stderr, "system_fuzz: %zu calls, %zu warning(s) shown, %zu report(s), %zu bridge record(s), %zu interface(s)\n",
                 r.w.fw.CallLog().size(), r.w.WarningsShown(), r.w.status_codes.reports.size(), r.w.BridgeRecords(),
                 Interfaces(r));
  return 0;
}
