// The failure sweep: every entry point of the driver and of the bridge is
// run once to list every call it makes that answers a status (boot
// services, variables, HII, consoles, status code, boot messages, the bus
// driver's commands, NVMe and ATA pass-thru), then once per call with that
// call failing (each status that service really answers), and once with
// every call from it on failing. Each run must leave no pool block but what
// the entry point hands over, no event it does not keep, no interface
// half-installed, the status of the failure, and never a failing drive
// passed as healthy or an operation reported done that did not happen.
// Each entry point prints one row: calls found, runs with a failure, and
// the outcomes by kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/driver/system_world.h"
#include "health/health.h"

namespace {

using host::Svc;
using sys::Expect;
using sys::Faults;
using sys::World;

using sys::StatusesOf;
using sys::StatusText;
const EFI_GUID kSmartGuid = DISK_SMART_PROTOCOL_GUID;

// The failures one run injected.
struct RunLog {
  std::vector<std::pair<Svc, EFI_STATUS>> injected;
  size_t Count(Svc s) const {
    size_t n = 0;
    for (auto &i : injected) n += i.first == s && EFI_ERROR(i.second) ? 1 : 0;
    return n;
  }
  bool Has(Svc s) const { return Count(s) != 0; }
  bool Gave(EFI_STATUS st) const {
    for (auto &i : injected)
      if (i.second == st) return true;
    return false;
  }
};

// The status of a failed entry point is the failing call's, or one the
// contract maps failures to.
void ExpectFailureStatus(Faults &f, const RunLog &log, EFI_STATUS st, std::vector<EFI_STATUS> mapped = {}) {
  bool ok = log.Gave(st);
  for (EFI_STATUS m : mapped) ok = ok || st == m;
  Expect(f, ok, "answered " + StatusText(st) + ", which no failed call gave");
}

// Pool and events: what is live afterwards is what the entry point keeps,
// plus whatever the firmware refused to free or close.
void ExpectHeld(Faults &f, World &w, const RunLog &log, size_t blocks, size_t events) {
  size_t want_blocks = blocks + log.Count(Svc::FreePool);
  size_t want_events = events + log.Count(Svc::CloseEvent);
  Expect(f, w.fw.LiveBlocks() == want_blocks,
         "pool blocks live: " + std::to_string(w.fw.LiveBlocks()) + ", kept by contract: " +
             std::to_string(want_blocks));
  Expect(f, w.fw.LiveEvents() == want_events,
         "events open: " + std::to_string(w.fw.LiveEvents()) + ", kept by contract: " + std::to_string(want_events));
}

size_t InstalledInterfaces(World &w) { return w.fw.HandlesWith(kSmartGuid).size() - w.foreign_interfaces.size(); }

// A failing drive whose verdict was read must be reported (or the report's
// look-up or the report itself refused): reports made or refused cover
// every such drive, and no drive is reported twice.
void ExpectReported(Faults &f, World &w, const RunLog &log, size_t failing_read) {
  size_t reports = w.status_codes.reports.size();
  Expect(f, reports + log.Count(Svc::LocateProtocol) >= failing_read,
         std::to_string(failing_read) + " failing drive(s) read, " + std::to_string(reports) + " report(s)");
  Expect(f, reports <= failing_read, "more reports than failing drives read");
  Expect(f, w.WarningsShown() <= failing_read, "more warnings than failing drives read");
}

// The boot-time report holds the one drive the check examined, failing when
// its verdict was read and unknown when not, whatever else failed; only a
// refused publication leaves no report.
void ExpectInReport(Faults &f, World &w, const RunLog &log, bool read) {
  if (log.Has(Svc::SetVariable)) return;
  const EFI_GUID guid = DISK_SMART_REPORT_VARIABLE_GUID;
  std::vector<UINT8> v = w.fw.Var(DISK_SMART_REPORT_VARIABLE_NAME, guid);
  Expect(f, v.size() == 24 + 224, "a report of " + std::to_string(v.size()) + " bytes for one drive");
  if (v.size() != 24 + 224) return;
  UINT8 want = read ? DISK_SMART_REPORT_FAILING : DISK_SMART_REPORT_UNKNOWN;
  Expect(f, v[24 + 1] == want, "the report's verdict is " + std::to_string(v[24 + 1]) + ", not " +
                                   std::to_string(want));
}

// An NVMe controller's SMART / Health log was read successfully.
bool LogRead(const host::NvmeSim &n) {
  for (auto &r : n.received)
    if (r.Opcode() == 0x02 && r.returned == EFI_SUCCESS) return true;
  return false;
}
// A SATA drive (AHCI bus) answered RETURN STATUS without an error.
bool VerdictRead(const host::SataDrive &d) {
  for (auto &r : d.Received())
    if (r.block.Features == 0xDA && !EFI_ERROR(r.returned)) return true;
  return false;
}
// An ATA pass-thru device answered RETURN STATUS.
bool VerdictRead(const host::AtaPassThruSim &a, UINT16 port) {
  for (auto &r : a.received)
    if (r.port == port && r.acb.AtaCommand == 0xB0 && r.acb.AtaFeatures == 0xDA && r.returned == EFI_SUCCESS)
      return true;
  return false;
}

// ---- Entry points ------------------------------------------------------------

struct EntryPoint {
  std::string name;
  std::function<void(World &)> prepare;  // runs with nothing failing, not swept
  // Runs the entry point, checks its contract, returns the outcome's kind.
  std::function<std::string(World &, const RunLog &, Faults &)> act;
};

DISK_SMART_PROTOCOL *InterfaceOf(VOID *slot) { return static_cast<DISK_SMART_PROTOCOL *>(slot); }

void StartDriverOk(World &w) {
  if (w.StartDriver() != EFI_SUCCESS || gDriver.Hooks == nullptr) {
    ADD_FAILURE() << "start-up failed while preparing";
  }
}

// A SATA drive on port 1 that says its threshold is exceeded, with
// S.M.A.R.T. off (so the check switches it on), a data page whose self-test
// byte says in progress with 30 % to go, and a log at 0x80.
host::SataDrive &FailingSata(World &w) {
  host::SataDrive &d = w.ahci.AddDrive(1);
  w.sata_drives.push_back(&d);
  d.SetName(u"Sata One");
  d.SetThresholdExceeded(true);
  d.SetSmartEnabled(false);
  for (size_t i = 0; i < d.smart_data.size(); ++i) d.smart_data[i] = static_cast<UINT8>(i * 7 + 3);
  d.smart_data[363] = 0xF3;
  d.smart_data[372] = 2;
  d.smart_data[373] = 40;
  d.logs[0x80] = std::vector<UINT8>(512, 0x5C);
  return d;
}

host::NvmeSim &FailingNvme(World &w, UINT8 warning = 0x04) {
  host::NvmeSim &n = w.AddNvme();
  n.SetCriticalWarning(warning);
  return n;
}

VOID *SataDevice(World &w) { return w.sata_drives.at(0)->Device(); }
VOID *NvmeDevice(World &w) { return w.nvme.at(0)->Device(); }
int g_ide_record = 0;

// Start-up installs the hooks protocol before it arms the scan, in that
// documented order; a bridge waiting for the hooks takes them (and hands its
// disks over) inside the installation, so a start-up that then fails
// leaves the bridge holding the hooks record the failed start-up freed.
// Kept as documented; the sweep names the outcome.
bool TookHooksOfFailedStart(World &w) {
  return gDiskSmartBridge.Hooks != nullptr && gDriver.Hooks == nullptr && !w.fw.IsLive(gDiskSmartBridge.Hooks);
}

std::string Kind(EFI_STATUS st) {
  if (st == EFI_SUCCESS) return "success";
  if (!EFI_ERROR(st)) return "warning";
  return "error " + StatusText(st);
}

// The entry point itself.
void AddStartUp(std::vector<EntryPoint> &all) {
  all.push_back({"start-up", [](World &) {},
                 [](World &w, const RunLog &log, Faults &f) {
                   EFI_STATUS st = w.StartDriver();
                   bool installed = !w.fw.HandlesWith(gDiskSmartHooksProtocolGuid).empty();
                   bool health = !w.fw.HandlesWith(gDriverHealthProtocolGuid).empty();
                   Expect(f, health == !w.fw.HandlesWith(gComponentName2ProtocolGuid).empty(),
                          "one of driver health and component name 2 installed without the other");
                   if (!EFI_ERROR(st)) {
                     Expect(f, w.fw.EventLive(gDriver.ScanEvent), "started without the scan armed");
                     Expect(f, health || gDriver.HiiString == nullptr || log.Has(Svc::GetLanguages) ||
                                log.Has(Svc::InstallMultipleProtocolInterfaces),
                            "started without driver health, which nothing refused");
                     Expect(f, installed || log.Has(Svc::InstallProtocolInterface),
                            "started without the hooks protocol, which nothing refused");
                     ExpectHeld(f, w, log, 1, 1);
                     return std::string(installed ? "started" : "started, scan only");
                   }
                   ExpectFailureStatus(f, log, st);
                   Expect(f, !health, "failed start-up left driver health installed");
                   Expect(f, gDriver.Hooks == nullptr, "failed start-up left its hooks record");
                   Expect(f, !installed || log.Has(Svc::UninstallProtocolInterface),
                          "failed start-up left the hooks protocol installed");
                   // A hooks protocol the firmware refused to take away keeps its record.
                   ExpectHeld(f, w, log, installed ? 1 : 0, 0);
                   return Kind(st);
                 }});
}

// The hooks' members for each kind of device.
void AddHookCalls(std::vector<EntryPoint> &all) {
  struct KindCase {
    const char *name;
    DEVICE_KIND kind;
  };
  for (KindCase k : {KindCase{"AHCI", KIND_AHCI}, KindCase{"NVMe", KIND_NVME}, KindCase{"IDE", KIND_IDE}}) {
    DEVICE_KIND kind = k.kind;
    auto prepare = [kind](World &w) {
      StartDriverOk(w);
      if (kind == KIND_AHCI) FailingSata(w).SetSmartEnabled(true);
      if (kind == KIND_NVME) FailingNvme(w);
    };
    auto device = [kind](World &w) -> VOID * {
      if (kind == KIND_AHCI) return SataDevice(w);
      if (kind == KIND_NVME) return NvmeDevice(w);
      return &g_ide_record;
    };
    auto slot = [kind](World &w) -> VOID * {
      if (kind == KIND_AHCI) return w.sata_drives[0]->Record()->SmartInterface;
      if (kind == KIND_NVME) return w.nvme[0]->Record()->SmartInterface;
      return nullptr;
    };
    all.push_back({std::string("InstallDeviceInterface ") + k.name, prepare,
                   [=](World &w, const RunLog &log, Faults &f) {
                     size_t before = w.fw.LiveBlocks();
                     EFI_STATUS st = gDriver.Hooks->InstallDeviceInterface(device(w), kind);
                     if (kind == KIND_IDE) {
                       Expect(f, st == EFI_NOT_FOUND, "IDE record: " + StatusText(st));
                       return Kind(st);
                     }
                     if (!EFI_ERROR(st)) {
                       Expect(f, slot(w) != nullptr && InstalledInterfaces(w) == 1, "success without the interface");
                       ExpectHeld(f, w, log, before + 1, w.fw.LiveEvents());
                     } else {
                       ExpectFailureStatus(f, log, st, {EFI_OUT_OF_RESOURCES});
                       Expect(f, slot(w) == nullptr && InstalledInterfaces(w) == 0, "failure left an interface");
                       ExpectHeld(f, w, log, before, w.fw.LiveEvents());
                     }
                     return Kind(st);
                   }});
    all.push_back({std::string("UninstallDeviceInterface ") + k.name,
                   [=](World &w) {
                     prepare(w);
                     if (kind != KIND_IDE && gDriver.Hooks->InstallDeviceInterface(device(w), kind) != EFI_SUCCESS)
                       ADD_FAILURE() << "installation failed while preparing";
                   },
                   [=](World &w, const RunLog &log, Faults &f) {
                     size_t before = w.fw.LiveBlocks();
                     EFI_STATUS st = gDriver.Hooks->UninstallDeviceInterface(device(w), kind);
                     if (kind == KIND_IDE) {
                       Expect(f, st == EFI_SUCCESS, "IDE record: " + StatusText(st));
                       return Kind(st);
                     }
                     if (!EFI_ERROR(st)) {
                       Expect(f, slot(w) == nullptr && InstalledInterfaces(w) == 0, "success left the interface");
                       ExpectHeld(f, w, log, before - 1, w.fw.LiveEvents());
                     } else {
                       ExpectFailureStatus(f, log, st);
                       Expect(f, slot(w) != nullptr && InstalledInterfaces(w) == 1, "failure took the interface away");
                       ExpectHeld(f, w, log, before, w.fw.LiveEvents());
                     }
                     return Kind(st);
                   }});
    // CheckDeviceHealth of a failing drive, with a keyboard (the warning at
    // once, F1 pressed) and without (the warning put off).
    for (bool con_in : {true, false}) {
      if (kind == KIND_IDE && !con_in) continue;
      all.push_back(
          {std::string("CheckDeviceHealth ") + k.name + (kind == KIND_IDE ? "" : con_in ? ", ConIn" : ", no ConIn"),
           [=](World &w) {
             StartDriverOk(w);
             if (kind == KIND_AHCI) FailingSata(w);
             if (kind == KIND_NVME) FailingNvme(w);
             w.QueueF1();
             if (!con_in) w.fw.SetConIn(false);
           },
           [=](World &w, const RunLog &log, Faults &f) {
             size_t blocks = w.fw.LiveBlocks(), events = w.fw.LiveEvents();
             EFI_STATUS st = gDriver.Hooks->CheckDeviceHealth(device(w), kind);
             if (kind == KIND_IDE) {
               Expect(f, st == EFI_UNSUPPORTED, "IDE record: " + StatusText(st));
               ExpectHeld(f, w, log, blocks, events);
               return Kind(st);
             }
             bool read = kind == KIND_AHCI ? VerdictRead(*w.sata_drives[0]) : LogRead(*w.nvme[0]);
             ExpectInReport(f, w, log, read);
             if (!EFI_ERROR(st)) {
               Expect(f, read, "success without the verdict read");
               ExpectReported(f, w, log, 1);
               // Without ConIn the warning is armed for the ready notification.
               ExpectHeld(f, w, log, blocks + (con_in ? 0 : 1), events + (con_in ? 0 : 1));
             } else {
               ExpectFailureStatus(f, log, st, kind == KIND_NVME ? std::vector<EFI_STATUS>{EFI_DEVICE_ERROR}
                                                                 : std::vector<EFI_STATUS>{});
               Expect(f, w.WarningsShown() == 0, "a warning shown for a check that failed");
               ExpectHeld(f, w, log, blocks, events);
             }
             return Kind(st);
           }});
    }
  }
}

// DISK_SMART_PROTOCOL's operations on a SATA and an NVMe interface.
void AddProtocolOperations(std::vector<EntryPoint> &all) {
  struct Op {
    const char *name;
    // Calls the operation; checks what a success (or a failure) must mean.
    std::function<EFI_STATUS(World &, DISK_SMART_PROTOCOL *, const RunLog &, Faults &)> call;
  };
  auto sata_ops = std::vector<Op>{
      {"QueryHealth",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         BOOLEAN exceeded = FALSE;
         EFI_STATUS st = p->QueryHealth(p, &exceeded);
         if (!EFI_ERROR(st)) Expect(f, exceeded == TRUE, "a failing drive answered as healthy");
         return st;
       }},
      {"RunSelfTest",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         UINT16 minutes = 0;
         EFI_STATUS st = p->RunSelfTest(p, FALSE, &minutes);
         if (!EFI_ERROR(st)) Expect(f, w.sata_drives[0]->self_test == host::SataDrive::SelfTest::Short, "no test started");
         return st;
       }},
      {"QuerySelfTest",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         UINT8 percent = 0;
         EFI_STATUS st = p->QuerySelfTest(p, &percent);
         if (!EFI_ERROR(st)) Expect(f, percent == 70, "percentage " + std::to_string(percent));
         if (EFI_ERROR(st)) Expect(f, st == EFI_DEVICE_ERROR || st == EFI_OUT_OF_RESOURCES, StatusText(st));
         return st;
       }},
      {"IssueSmartSubcommand",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         EFI_STATUS st = p->IssueSmartSubcommand(p, 0xD2, 0xF1, 0);
         if (!EFI_ERROR(st)) Expect(f, w.sata_drives[0]->autosave, "autosave not enabled");
         return st;
       }},
      {"ReadSmartSectors",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         std::vector<UINT8> buffer(512, 0);
         EFI_STATUS st = p->ReadSmartSectors(p, 0xD5, buffer.data(), 0x80, 1);
         if (!EFI_ERROR(st)) Expect(f, buffer == w.sata_drives[0]->logs[0x80], "not the log's bytes");
         return st;
       }},
      {"WriteSmartSectors",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         std::vector<UINT8> buffer(512, 0x3E);
         EFI_STATUS st = p->WriteSmartSectors(p, 0xD6, buffer.data(), 0x81, 1);
         if (!EFI_ERROR(st)) Expect(f, w.sata_drives[0]->logs[0x81] == buffer, "the log was not written");
         return st;
       }},
      {"StopSelfTest",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         EFI_STATUS st = p->StopSelfTest(p);
         bool sent = false;
         for (auto &r : w.sata_drives[0]->Received())
           sent = sent || (r.block.Features == 0xD4 && r.block.LbaLow == 0x7F && !EFI_ERROR(r.returned));
         if (!EFI_ERROR(st)) Expect(f, sent, "no abort reached the drive");
         return st;
       }},
      {"FetchSmartData",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         VOID *page = nullptr;
         EFI_STATUS st = p->FetchSmartData(p, &page);
         if (!EFI_ERROR(st)) {
           Expect(f, page != nullptr && std::memcmp(page, w.sata_drives[0]->smart_data.data(), 512) == 0,
                  "not the drive's data page");
         }
         if (page != nullptr) {
           Expect(f, w.fw.IsLive(page), "the buffer handed over is no live block");
           if (w.fw.IsLive(page)) w.fw.BootServices()->FreePool(page);
         }
         if (EFI_ERROR(st) && page == nullptr) Expect(f, st == EFI_OUT_OF_RESOURCES, "no buffer: " + StatusText(st));
         return st;
       }},
  };
  auto nvme_ops = std::vector<Op>{
      {"QueryHealth",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         BOOLEAN exceeded = FALSE;
         EFI_STATUS st = p->QueryHealth(p, &exceeded);
         if (!EFI_ERROR(st)) Expect(f, exceeded == TRUE, "a failing controller answered as healthy");
         if (EFI_ERROR(st)) Expect(f, st == EFI_DEVICE_ERROR, StatusText(st));
         return st;
       }},
      {"FetchSmartData",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         VOID *page = nullptr;
         EFI_STATUS st = p->FetchSmartData(p, &page);
         if (!EFI_ERROR(st)) Expect(f, page != nullptr && static_cast<UINT8 *>(page)[0] == 0x04, "not the log");
         if (page != nullptr && w.fw.IsLive(page)) w.fw.BootServices()->FreePool(page);
         return st;
       }},
      {"ReadSmartSectors",
       [](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
         std::vector<UINT8> buffer(512, 0xEE);
         EFI_STATUS st = p->ReadSmartSectors(p, 2, buffer.data(), 2, 128);
         if (!EFI_ERROR(st)) Expect(f, buffer[0] == 0x04 && buffer[1] == 0, "not the log");
         return st;
       }},
  };
  for (const char *name : {"RunSelfTest", "QuerySelfTest", "IssueSmartSubcommand", "WriteSmartSectors", "StopSelfTest"}) {
    std::string op = name;
    nvme_ops.push_back({name, [op](World &w, DISK_SMART_PROTOCOL *p, const RunLog &log, Faults &f) {
                          UINT16 minutes = 0;
                          UINT8 percent = 0, buffer[512] = {};
                          EFI_STATUS st = op == "RunSelfTest"            ? p->RunSelfTest(p, FALSE, &minutes)
                                          : op == "QuerySelfTest"        ? p->QuerySelfTest(p, &percent)
                                          : op == "IssueSmartSubcommand" ? p->IssueSmartSubcommand(p, 0xD2, 0xF1, 0)
                                          : op == "WriteSmartSectors"    ? p->WriteSmartSectors(p, 0xD6, buffer, 1, 1)
                                                                         : p->StopSelfTest(p);
                          Expect(f, st == EFI_UNSUPPORTED, "NVMe " + op + ": " + StatusText(st));
                          return st;
                        }});
  }
  for (bool nvme : {false, true}) {
    for (const Op &op : nvme ? nvme_ops : sata_ops) {
      all.push_back({std::string(op.name) + (nvme ? " NVMe" : " AHCI"),
                     [nvme](World &w) {
                       StartDriverOk(w);
                       VOID *device = nvme ? FailingNvme(w).Device() : FailingSata(w).Device();
                       if (!nvme) w.sata_drives[0]->SetSmartEnabled(true);
                       if (gDriver.Hooks->InstallDeviceInterface(device, nvme ? KIND_NVME : KIND_AHCI) != EFI_SUCCESS)
                         ADD_FAILURE() << "installation failed while preparing";
                     },
                     [nvme, call = op.call](World &w, const RunLog &log, Faults &f) {
                       size_t blocks = w.fw.LiveBlocks(), events = w.fw.LiveEvents();
                       VOID *slot = nvme ? w.nvme[0]->Record()->SmartInterface
                                         : w.sata_drives[0]->Record()->SmartInterface;
                       EFI_STATUS st = call(w, InterfaceOf(slot), log, f);
                       if (EFI_ERROR(st) && st != EFI_UNSUPPORTED)
                         ExpectFailureStatus(f, log, st, {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES});
                       ExpectHeld(f, w, log, blocks, events);
                       return Kind(st);
                     }});
    }
  }
}

// The NVMe scan at READY_NOTIFY.
void AddNvmeScan(std::vector<EntryPoint> &all) {
  for (int controllers : {1, 3}) {
    all.push_back({"NVMe scan, " + std::to_string(controllers) + " controller(s)",
                   [controllers](World &w) {
                     StartDriverOk(w);
                     for (int i = 0; i < controllers; ++i) {
                       host::NvmeSim &n = FailingNvme(w, i == 1 ? 0 : 0x02);  // the second one healthy
                       if (i == 2) n.namespaces = {1, 2};
                     }
                     w.QueueF1(controllers);
                   },
                   [controllers](World &w, const RunLog &log, Faults &f) {
                     size_t blocks = w.fw.LiveBlocks(), events = w.fw.LiveEvents();
                     w.SignalReady();
                     size_t failing_read = 0;
                     for (int i = 0; i < controllers; ++i) {
                       failing_read += i != 1 && LogRead(*w.nvme[i]) ? 1 : 0;
                       // A failed read is tried again on the next namespace; a good one ends the controller.
                       size_t good = 0;
                       for (auto &r : w.nvme[i]->received) good += r.Opcode() == 0x02 && r.returned == EFI_SUCCESS;
                       Expect(f, good <= 1, "a controller's log read twice in one scan");
                     }
                     ExpectReported(f, w, log, failing_read);
                     ExpectHeld(f, w, log, blocks, events);
                     return std::to_string(w.WarningsShown()) + " warning(s)";
                   }});
  }
}

// Driver health and component name 2 on a failing NVMe drive the check has
// read: the message list is the caller's (freed here), the names the
// driver's; a failure leaves no pool, and no unhealthy drive answered as
// healthy.
void AddHealthQueries(std::vector<EntryPoint> &all) {
  auto prepare = [](World &w) {
    StartDriverOk(w);
    FailingNvme(w);
    w.QueueF1();
    gDriver.Hooks->CheckDeviceHealth(NvmeDevice(w), KIND_NVME);
    if (gDriver.Report.Header.EntryCount != 1) ADD_FAILURE() << "no report entry while preparing";
  };
  all.push_back({"GetHealthStatus, failing drive", prepare, [](World &w, const RunLog &log, Faults &f) {
                   size_t blocks = w.fw.LiveBlocks(), events = w.fw.LiveEvents();
                   EFI_DRIVER_HEALTH_STATUS health = EfiDriverHealthStatusHealthy;
                   EFI_DRIVER_HEALTH_HII_MESSAGE *messages = nullptr;
                   EFI_HII_HANDLE form = &health;
                   EFI_STATUS st = kDriverHealth.GetHealthStatus(const_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(&kDriverHealth),
                                                                 gDriver.ReportHandles[0], nullptr, &health, &messages,
                                                                 &form);
                   if (EFI_ERROR(st)) {
                     ExpectFailureStatus(f, log, st, {EFI_OUT_OF_RESOURCES});
                     Expect(f, log.Has(Svc::AllocatePool), "failed with its list allocated");
                   } else {
                     Expect(f, health == EfiDriverHealthStatusFailed, "the failing drive answered as not failed");
                     Expect(f, messages != nullptr && messages[0].StringId == 2 && messages[1].HiiHandle == nullptr,
                            "not one message and the end");
                     Expect(f, form == nullptr, "a form handle");
                     if (messages != nullptr) w.fw.BootServices()->FreePool(messages);
                   }
                   ExpectHeld(f, w, log, blocks, events);
                   return Kind(st);
                 }});
  all.push_back({"Component name 2, driver and drive", prepare, [](World &w, const RunLog &log, Faults &f) {
                   size_t blocks = w.fw.LiveBlocks(), events = w.fw.LiveEvents();
                   auto *cn = const_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&kComponentName);
                   CHAR16 *driver = nullptr;
                   CHAR16 *drive = nullptr;
                   CHAR8 language[] = "en-US";
                   EFI_STATUS st = cn->GetDriverName(cn, language, &driver);
                   EFI_STATUS st2 = cn->GetControllerName(cn, gDriver.ReportHandles[0], nullptr, language, &drive);
                   for (EFI_STATUS s : {st, st2}) {
                     if (EFI_ERROR(s)) {
                       Expect(f, s == EFI_UNSUPPORTED, "answered " + StatusText(s));
                       Expect(f, log.Has(Svc::GetString), "unsupported with the string read");
                     }
                   }
                   if (!EFI_ERROR(st)) Expect(f, driver != nullptr && std::u16string(driver) == u"Disk S.M.A.R.T. Health", "the driver's name");
                   if (!EFI_ERROR(st2)) Expect(f, drive != nullptr && drive[0] != 0, "an empty drive name");
                   ExpectHeld(f, w, log, blocks, events);
                   return Kind(st) + ", " + Kind(st2);
                 }});
}

// The warning put off until READY_NOTIFY.
void AddDeferredWarning(std::vector<EntryPoint> &all) {
  all.push_back({"deferred warning at READY_NOTIFY",
                 [](World &w) {
                   StartDriverOk(w);
                   FailingSata(w);
                   w.fw.SetConIn(false);
                   if (gDriver.Hooks->CheckDeviceHealth(SataDevice(w), KIND_AHCI) != EFI_SUCCESS)
                     ADD_FAILURE() << "the check failed while preparing";
                   w.fw.SetConIn(true);
                   w.QueueF1();
                 },
                 [](World &w, const RunLog &log, Faults &f) {
                   size_t blocks = w.fw.LiveBlocks(), events = w.fw.LiveEvents();
                   w.SignalReady();
                   Expect(f, w.WarningsShown() <= 1, "the warning shown twice");
                   ExpectHeld(f, w, log, blocks - 1, events - 1);
                   if (!log.Has(Svc::CloseEvent)) {
                     auto decide = std::move(w.fw.decide);
                     w.fw.decide = nullptr;
                     size_t shown = w.msg.calls.size();
                     w.SignalReady();
                     Expect(f, w.msg.calls.size() == shown, "a second READY_NOTIFY showed the warning again");
                   }
                   return std::to_string(w.WarningsShown()) + " warning(s)";
                 }});
}

// ---- The bridge: set-ups and checks its groups share ----
// Two ATA disks on an ATA pass-thru controller (port 0 failing, port 2
// healthy, each with its own child handle) and a failing NVMe controller.
const auto disks = [](World &w) {
  host::AtaPassThruSim &ata = w.Ata();
  ata.AddDisk(0).exceeded = true;
  ata.AddDisk(2);
  FailingNvme(w);
  w.QueueF1(2);
};
// What the system holds: the driver's hooks record, the bridge's records,
// the interfaces; the scan event, the bridge's wait for the hooks.
// The bridge keeps, while loaded, its driver binding, the notifications
// of new disk information and NVMe pass-thru instances (and of the hooks,
// until they come), and a BY_DRIVER hold on what each record was made
// from (a tracked disk's information, an NVMe controller's pass-thru);
// what the firmware refused to close stays too.
const auto held = [](World &w, const RunLog &log, Faults &f) {
  size_t blocks = sys::HooksRecords(w) + w.BridgeRecords() + InstalledInterfaces(w);
  size_t events = gDriver.ScanEvent != nullptr ? 1 : 0;
  size_t holds = 0;
  for (EFI_EVENT e : {gDiskSmartBridge.HooksEvent, gDiskSmartBridge.DiskEvent, gDiskSmartBridge.NvmeEvent}) {
    if (e == nullptr) continue;
    ++events;
    Expect(f, w.fw.EventLive(e), "the bridge keeps an event that is not open");
  }
  for (BRIDGE_SATA_DEVICE *d = gDiskSmartBridge.SataDevices; d != nullptr; d = d->Next) holds += d->Tracked ? 1 : 0;
  for (BRIDGE_NVME_CONTROLLER *c = gDiskSmartBridge.NvmeControllers; c != nullptr; c = c->Next) ++holds;
  Expect(f, w.BridgeOpens() == holds + log.Count(Svc::CloseProtocol),
         "protocols held BY_DRIVER by the bridge: " + std::to_string(w.BridgeOpens()) + ", kept by contract: " +
             std::to_string(holds + log.Count(Svc::CloseProtocol)));
  Expect(f, w.driver_model.OpenCount() == w.BridgeOpens(), "a BY_DRIVER open of an agent other than the bridge");
  // (After the documented-order case the hand-over's put-off warnings
  // stay armed for a driver that is gone: not counted again here.)
  if (!TookHooksOfFailedStart(w)) ExpectHeld(f, w, log, blocks, events);
  if (gDiskSmartBridge.Hooks != nullptr && !TookHooksOfFailedStart(w))
    Expect(f, w.fw.IsLive(gDiskSmartBridge.Hooks), "the bridge holds hooks that are no live block");
};
// A start that fails has the image unloaded at once: nothing that points
// into it may stay (but what the firmware refused to take away).
const auto failed_start = [](World &w, const RunLog &log, EFI_STATUS st, Faults &f) {
  ExpectFailureStatus(f, log, st);
  Expect(f, w.BridgeRecords() == 0, "a failed start kept records");
  Expect(f, gDiskSmartBridge.HooksEvent == nullptr && gDiskSmartBridge.DiskEvent == nullptr &&
                gDiskSmartBridge.NvmeEvent == nullptr,
         "a failed start left an event open");
  Expect(f, w.fw.Lookup(w.bridge_image, gBridgeDriverBindingProtocolGuid) == nullptr ||
                log.Has(Svc::UninstallProtocolInterface),
         "a failed start left the driver binding installed");
};
const auto verdicts = [](World &w, const RunLog &log, Faults &f) {
  size_t failing = (VerdictRead(*w.ata, 0) ? 1 : 0) + (LogRead(*w.nvme[0]) ? 1 : 0);
  ExpectReported(f, w, log, failing);
};
// Everything the bridge tells apart: a controller that wants 4-byte
// alignment (bounce buffers), a disk without a child handle (the
// controller's handle instead), an ATAPI device, two disks behind a port
// multiplier, a partition; NVMe controllers with three namespaces, with
// the scan's exclusion marker already, and with another bus driver's
// interface.
const auto varied = [](World &w) {
  host::AtaPassThruSim::Options options;
  options.io_align = 4;
  host::AtaPassThruSim &ata = w.Ata(options);
  host::SimAtaDevice &d0 = ata.AddDisk(0);
  d0.exceeded = true;
  ata.AddPartition(d0);
  ata.AddDisk(1, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, false).exceeded = true;
  ata.AddAtapi(3);
  ata.AddDisk(4, 0);
  ata.AddDisk(4, 1).exceeded = true;
  host::NvmeSim::Options nvme_options;
  nvme_options.io_align = 8;
  host::NvmeSim &n0 = w.AddNvme(nvme_options);
  n0.SetCriticalWarning(0x01);
  n0.namespaces = {1, 2, 3};
  w.AddNvme().AddExclusionMarker();
  host::NvmeSim &n2 = w.AddNvme();
  n2.SetCriticalWarning(0x08);
  w.InstallForeignInterface(n2.Handle());
  w.QueueF1(8);
};
// With ConIn absent the warnings are put off; they are shown (and their
// records freed) at the next READY_NOTIFY, with nothing failing.
const auto settle = [](World &w, bool con_in) {
  if (con_in) return;
  w.fw.decide = nullptr;
  w.fw.SetConIn(true);
  w.QueueF1(8);
  w.SignalReady();
};
const auto varied_verdicts = [](World &w, const RunLog &log, Faults &f) {
  size_t failing = 0;
  for (UINT16 port : {0, 1}) failing += VerdictRead(*w.ata, port) ? 1 : 0;
  for (auto &r : w.ata->received)
    failing += r.port == 4 && r.pmp == 1 && r.acb.AtaFeatures == 0xDA && r.returned == EFI_SUCCESS ? 1 : 0;
  failing += LogRead(*w.nvme[0]) ? 1 : 0;
  ExpectReported(f, w, log, failing);
};
// The unload; one that fails is followed by one with nothing failing,
// which takes the rest.
const auto unload = [](World &w, const RunLog &log, Faults &f) {
  EFI_STATUS st = w.UnloadBridge();
  // Unloaded, nothing of the bridge's stays: records, interfaces, events, binding.
  auto gone = [](World &w, Faults &f) {
    Expect(f, w.BridgeRecords() == 0 && InstalledInterfaces(w) == 0, "unloaded, records left");
    Expect(f, gDiskSmartBridge.HooksEvent == nullptr && gDiskSmartBridge.DiskEvent == nullptr &&
                  gDiskSmartBridge.NvmeEvent == nullptr,
           "unloaded, an event left open");
    Expect(f, w.fw.Lookup(w.bridge_image, gBridgeDriverBindingProtocolGuid) == nullptr,
           "unloaded, the driver binding left installed");
  };
  if (!EFI_ERROR(st)) {
    gone(w, f);
  } else {
    ExpectFailureStatus(f, log, st, {EFI_ACCESS_DENIED});
  }
  held(w, log, f);
  if (EFI_ERROR(st) && !log.Has(Svc::FreePool)) {
    w.fw.decide = nullptr;
    Expect(f, w.UnloadBridge() == EFI_SUCCESS, "a second unload failed");
    gone(w, f);
    held(w, log, f);
  }
  return Kind(st);
};

// The bridge's start, hand-over and unload.
void AddBridgeStartAndUnload(std::vector<EntryPoint> &all) {
  for (bool con_in : {true, false}) {
    std::string suffix = con_in ? ", ConIn" : ", no ConIn";
    all.push_back({"bridge start, varied devices" + suffix,
                   [con_in](World &w) {
                     varied(w);
                     StartDriverOk(w);
                     if (!con_in) w.fw.SetConIn(false);
                   },
                   [con_in](World &w, const RunLog &log, Faults &f) {
                     EFI_STATUS st = w.StartBridge();
                     if (EFI_ERROR(st)) failed_start(w, log, st, f);
                     varied_verdicts(w, log, f);
                     settle(w, con_in);
                     held(w, log, f);
                     return Kind(st) + ", " + std::to_string(w.BridgeRecords()) + " record(s)";
                   }});
    all.push_back({"bridge hand-over, varied devices" + suffix,
                   [con_in](World &w) {
                     varied(w);
                     if (!con_in) w.fw.SetConIn(false);
                     if (w.StartBridge() != EFI_SUCCESS) ADD_FAILURE() << "bridge start failed while preparing";
                   },
                   [con_in](World &w, const RunLog &log, Faults &f) {
                     EFI_STATUS st = w.StartDriver();
                     if (EFI_ERROR(st)) ExpectFailureStatus(f, log, st);
                     varied_verdicts(w, log, f);
                     if (!TookHooksOfFailedStart(w)) settle(w, con_in);
                     held(w, log, f);
                     if (TookHooksOfFailedStart(w))
                       return std::string("driver failed after the bridge took the hooks (documented order)");
                     return "driver " + Kind(st) + ", " + std::to_string(w.BridgeRecords()) + " record(s)";
                   }});
  }
  all.push_back({"bridge unload, varied devices",
                 [](World &w) {
                   varied(w);
                   StartDriverOk(w);
                   if (w.StartBridge() != EFI_SUCCESS) ADD_FAILURE() << "bridge start failed while preparing";
                 },
                 unload});
  all.push_back({"bridge start, hooks there (hand-over)",
                 [](World &w) {
                   disks(w);
                   StartDriverOk(w);
                 },
                 [](World &w, const RunLog &log, Faults &f) {
                   EFI_STATUS st = w.StartBridge();
                   if (EFI_ERROR(st)) failed_start(w, log, st, f);
                   held(w, log, f);
                   verdicts(w, log, f);
                   return Kind(st) + ", " + std::to_string(w.BridgeRecords()) + " record(s)";
                 }});
  all.push_back({"bridge start, hooks later",
                 [](World &w) { disks(w); },
                 [](World &w, const RunLog &log, Faults &f) {
                   EFI_STATUS st = w.StartBridge();
                   if (EFI_ERROR(st)) failed_start(w, log, st, f);
                   if (!EFI_ERROR(st)) Expect(f, gDiskSmartBridge.HooksEvent != nullptr, "started without the wait");
                   held(w, log, f);
                   return Kind(st);
                 }});
  all.push_back({"bridge hand-over at the hooks' installation",
                 [](World &w) {
                   disks(w);
                   if (w.StartBridge() != EFI_SUCCESS) ADD_FAILURE() << "bridge start failed while preparing";
                 },
                 [](World &w, const RunLog &log, Faults &f) {
                   EFI_STATUS st = w.StartDriver();
                   if (EFI_ERROR(st)) ExpectFailureStatus(f, log, st);
                   held(w, log, f);
                   verdicts(w, log, f);
                   if (TookHooksOfFailedStart(w)) return std::string("driver failed after the bridge took the hooks (documented order)");
                   return "driver " + Kind(st) + ", " + std::to_string(w.BridgeRecords()) + " record(s)";
                 }});
  all.push_back({"bridge unload",
                 [](World &w) {
                   disks(w);
                   StartDriverOk(w);
                   if (w.StartBridge() != EFI_SUCCESS || w.BridgeRecords() != 3)
                     ADD_FAILURE() << "bridge start failed while preparing";
                 },
                 unload});
}

// Arrivals after the bridge's start.
void AddBridgeArrivals(std::vector<EntryPoint> &all) {
  // Arrivals after the start: a disk's child handle with its disk
  // information (the ATA bus driver reaching a disk it had not connected),
  // an NVMe controller's pass-thru.
  all.push_back({"bridge hand-over at a disk information notification",
                 [](World &w) {
                   host::AtaPassThruSim &ata = w.Ata();
                   ata.AddDisk(0, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, false).exceeded = true;
                   ata.AddDisk(2);
                   w.QueueF1(2);
                   StartDriverOk(w);
                   if (w.StartBridge() != EFI_SUCCESS || w.BridgeRecords() != 1)
                     ADD_FAILURE() << "bridge start failed while preparing";
                 },
                 [](World &w, const RunLog &log, Faults &f) {
                   w.ata->AddChild(*w.ata->Find(0, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER));
                   held(w, log, f);
                   ExpectReported(f, w, log, VerdictRead(*w.ata, 0) ? 1 : 0);
                   return std::to_string(w.BridgeRecords()) + " record(s)";
                 }});
  all.push_back({"bridge hand-over at an NVMe pass-thru notification",
                 [](World &w) {
                   StartDriverOk(w);
                   if (w.StartBridge() != EFI_SUCCESS) ADD_FAILURE() << "bridge start failed while preparing";
                   w.QueueF1(1);
                 },
                 [](World &w, const RunLog &log, Faults &f) {
                   host::NvmeSim::Options options;
                   options.install_pass_thru = false;
                   host::NvmeSim &n = w.AddNvme(options);
                   n.SetCriticalWarning(0x04);
                   n.InstallPassThru();
                   held(w, log, f);
                   ExpectReported(f, w, log, LogRead(*w.nvme[0]) ? 1 : 0);
                   return std::to_string(w.BridgeRecords()) + " record(s)";
                 }});
}

// Going away: the ATA controller's drivers stop (its disks' child handles
// lose their disk information, then it loses its pass-thru), the NVMe
// controller loses its pass-thru; the bridge's Stop comes first each time.
// A disconnect the bridge's Stop refused leaves the controller as it was.
const auto disconnect = [](World &w, const RunLog &log, Faults &f) {
  EFI_STATUS ata = w.DisconnectAta();
  EFI_STATUS nvme = w.Remove(w.nvme[0]->Handle(), gBridgeNvmePassThruProtocolGuid, w.nvme[0]->PassThru());
  for (EFI_STATUS st : {ata, nvme})
    if (EFI_ERROR(st)) ExpectFailureStatus(f, log, st, {EFI_ACCESS_DENIED});
  held(w, log, f);
  return "ATA " + Kind(ata) + ", NVMe " + Kind(nvme) + ", " + std::to_string(w.BridgeRecords()) + " record(s)";
};
const auto handed = [](World &w) {
  disks(w);
  StartDriverOk(w);
  if (w.StartBridge() != EFI_SUCCESS || w.BridgeRecords() != 3) ADD_FAILURE() << "bridge start failed while preparing";
};

// Controllers and disks going away under the bridge.
void AddBridgeDepartures(std::vector<EntryPoint> &all) {
  all.push_back({"bridge Stop at a disconnect", handed, disconnect});
  // Without an ATA bus driver (no child handles) the disks' records are on
  // the controller's handle, untracked: nothing stops them, and a check
  // after the disconnect must not reach the controller that went away.
  all.push_back({"bridge disconnect without an ATA bus driver, then a check",
                 [](World &w) {
                   host::AtaPassThruSim &ata = w.Ata();
                   ata.AddDisk(0, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, false).exceeded = true;
                   ata.AddDisk(2, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, false);
                   w.QueueF1(2);
                   StartDriverOk(w);
                   if (w.StartBridge() != EFI_SUCCESS || w.BridgeRecords() != 2)
                     ADD_FAILURE() << "bridge start failed while preparing";
                 },
                 [](World &w, const RunLog &log, Faults &f) {
                   EFI_STATUS st = w.DisconnectAta();
                   if (EFI_ERROR(st)) ExpectFailureStatus(f, log, st);
                   size_t refused = 0;
                   for (BRIDGE_SATA_DEVICE *d = gDiskSmartBridge.SataDevices; d != nullptr; d = d->Next)
                     refused += !EFI_ERROR(st) && EFI_ERROR(gDriver.Hooks->CheckDeviceHealth(&d->Record, KIND_AHCI));
                   Expect(f, EFI_ERROR(st) || refused == w.BridgeRecords(), "a check of a disk whose controller went away");
                   held(w, log, f);
                   return "disconnect " + Kind(st) + ", " + std::to_string(refused) + " check(s) refused";
                 }});
  all.push_back({"bridge Stop through DisconnectController", handed,
                 [](World &w, const RunLog &log, Faults &f) {
                   EFI_BOOT_SERVICES *bs = w.fw.BootServices();
                   EFI_STATUS nvme = bs->DisconnectController(w.nvme[0]->Handle(), w.bridge_image, nullptr);
                   EFI_STATUS disk = bs->DisconnectController(w.ata->Find(0, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER)->child,
                                                              nullptr, nullptr);
                   // (A Stop that could not take the exclusion marker away answers EFI_ACCESS_DENIED.)
                   for (EFI_STATUS st : {nvme, disk})
                     if (EFI_ERROR(st)) ExpectFailureStatus(f, log, st, {EFI_ACCESS_DENIED});
                   if (!EFI_ERROR(nvme) && !EFI_ERROR(disk) && !log.Has(Svc::CloseProtocol))
                     Expect(f, w.BridgeRecords() == 1, "stopped, but the records stay");
                   held(w, log, f);
                   return "NVMe " + Kind(nvme) + ", disk " + Kind(disk) + ", " + std::to_string(w.BridgeRecords()) +
                          " record(s)";
                 }});
  all.push_back({"bridge hand-over again at a reconnect",
                 [](World &w) {
                   handed(w);
                   if (w.DisconnectAta() != EFI_SUCCESS ||
                       w.Remove(w.nvme[0]->Handle(), gBridgeNvmePassThruProtocolGuid, w.nvme[0]->PassThru()) !=
                           EFI_SUCCESS ||
                       w.BridgeRecords() != 0)
                     ADD_FAILURE() << "disconnect failed while preparing";
                   // The reports and commands of the first hand-over are not this one's.
                   w.status_codes.reports.clear();
                   w.ata->received.clear();
                   w.nvme[0]->received.clear();
                   w.msg.calls.clear();
                   w.QueueF1(2);
                 },
                 [](World &w, const RunLog &log, Faults &f) {
                   w.ata->Connect();
                   EFI_HANDLE handle = w.nvme[0]->Handle();
                   w.fw.Install(&handle, gBridgeNvmePassThruProtocolGuid, w.nvme[0]->PassThru());
                   held(w, log, f);
                   verdicts(w, log, f);
                   return std::to_string(w.BridgeRecords()) + " record(s)";
                 }});
}

// The entry points: one group a row, each adding its named cases.
void (*const kEntryPointGroups[])(std::vector<EntryPoint> &) = {
    AddStartUp,         AddHookCalls,            AddProtocolOperations, AddNvmeScan,
    AddDeferredWarning, AddBridgeStartAndUnload, AddBridgeArrivals,     AddBridgeDepartures,
    AddHealthQueries,
};

std::vector<EntryPoint> EntryPoints() {
  std::vector<EntryPoint> all;
  for (auto add : kEntryPointGroups) add(all);
  return all;
}

// ---- The sweep -----------------------------------------------------------------

struct Row {
  size_t found = 0;     // calls that answer a status
  size_t untyped = 0;   // calls without one (TPL, CopyMem, SetMem)
  size_t failed = 0;    // runs with a failure
  size_t pairs = 0;     // of them, runs with two
  std::map<std::string, size_t> outcomes;
};

enum class Mode { Baseline, One, FromOn, Pair };

// Entry points with no more calls than this are also run with every pair
// of failures: the first call failing, then each call of that run after it
// (which reaches the clean-up paths a single failure opens: a refused
// removal after a failed step, a refused free after a failed command).
constexpr size_t kPairedUpTo = 100;

class FailureSweep : public ::testing::TestWithParam<EntryPoint> {
 protected:
  // One run; returns its outcome and records the calls of the baseline.
  std::string RunOnce(Mode mode, size_t at, EFI_STATUS status, std::vector<Svc> *calls, size_t *untyped,
                      size_t second = 0) {
    const EntryPoint &e = GetParam();
    World w;
    e.prepare(w);
    size_t base = w.fw.DecidableCalls();
    size_t log_base = w.fw.CallLog().size();
    RunLog log;
    w.fw.decide = [&](Svc s, size_t index) -> EFI_STATUS {
      size_t i = index - base;
      if (calls != nullptr) calls->push_back(s);
      EFI_STATUS st = EFI_SUCCESS;
      if ((mode == Mode::One || mode == Mode::Pair) && i == at) st = status;
      if (mode == Mode::Pair && i == second) {
        std::vector<EFI_STATUS> v = StatusesOf(s);
        if (!v.empty()) st = v.front();
      }
      if (mode == Mode::FromOn && i >= at) {
        std::vector<EFI_STATUS> v = StatusesOf(s);
        if (!v.empty()) st = v.front();
      }
      if (st != EFI_SUCCESS) log.injected.push_back({s, st});
      return st;
    };
    Faults faults;
    std::string outcome = e.act(w, log, faults);
    w.fw.decide = nullptr;
    if (untyped != nullptr) *untyped = w.fw.CallLog().size() - log_base - (w.fw.DecidableCalls() - base);
    sys::FirmwareFaults(w.fw, faults);
    sys::InterfaceFaults(w, faults);
    sys::BridgeFaults(w, faults);
    if (!faults.empty()) {
      std::string what;
      for (auto &f : faults) what += "\n  " + f;
      std::string run = mode == Mode::Baseline ? "nothing failing"
                        : mode == Mode::One
                            ? "call " + std::to_string(at) + " failing with " + StatusText(status)
                        : mode == Mode::Pair
                            ? "call " + std::to_string(at) + " failing with " + StatusText(status) + " and call " +
                                  std::to_string(second)
                            : "every call from " + std::to_string(at) + " on failing";
      ADD_FAILURE() << e.name << ", " << run << ":" << what;
    }
    return outcome;
  }
};

TEST_P(FailureSweep, EveryCallFailedInTurn) {
  const EntryPoint &e = GetParam();
  Row row;
  std::vector<Svc> calls;
  std::string baseline = RunOnce(Mode::Baseline, 0, EFI_SUCCESS, &calls, &row.untyped);
  row.found = calls.size();
  row.outcomes[baseline]++;
  for (size_t i = 0; i < calls.size(); ++i) {
    for (EFI_STATUS st : StatusesOf(calls[i])) {
      row.outcomes[RunOnce(Mode::One, i, st, nullptr, nullptr)]++;
      ++row.failed;
    }
    row.outcomes[RunOnce(Mode::FromOn, i, EFI_SUCCESS, nullptr, nullptr)]++;
    ++row.failed;
  }
  if (calls.size() <= kPairedUpTo) {
    for (size_t i = 0; i < calls.size(); ++i) {
      std::vector<EFI_STATUS> statuses = StatusesOf(calls[i]);
      if (statuses.empty()) continue;
      std::vector<Svc> after;
      RunOnce(Mode::One, i, statuses.front(), &after, nullptr);
      for (size_t j = i + 1; j < after.size(); ++j) {
        if (StatusesOf(after[j]).empty()) continue;
        row.outcomes[RunOnce(Mode::Pair, i, statuses.front(), nullptr, nullptr, j)]++;
        ++row.failed;
        ++row.pairs;
      }
    }
  }
  std::map<Svc, size_t> by_service;
  for (Svc s : calls) by_service[s]++;
  std::string services, outcomes;
  for (auto &[s, n] : by_service) services += std::string(services.empty() ? "" : ", ") + host::SvcName(s) + " " + std::to_string(n);
  for (auto &[o, n] : row.outcomes) outcomes += std::string(outcomes.empty() ? "" : "; ") + o + ": " + std::to_string(n);
  std::printf("| %s | %zu (+%zu without a status) | %zu (%zu of two) | %s |\n|   calls: %s |\n", e.name.c_str(),
              row.found, row.untyped, row.failed, row.pairs, outcomes.c_str(), services.c_str());
}

using ::PrintTo;

INSTANTIATE_TEST_SUITE_P(EntryPoints, FailureSweep, ::testing::ValuesIn(EntryPoints()), CaseName());

}  // namespace
