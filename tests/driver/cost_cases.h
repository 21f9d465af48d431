// What each operation of the driver costs on the host platform: device
// commands, firmware service calls, pool blocks and peak pool bytes. The
// same operations, on the same set-ups, serve the cost test
// (tests/driver/cost_test.cpp, which fails when a count grows) and the benchmark
// (bench/, `make bench`, which times them and counts their instructions).
//
// A Rig is a started driver on a fresh host firmware with a boot message
// service, a status code protocol, an AHCI bus driver, and a 4,929-byte
// "Setup" variable whose switch byte is on. A case adds its devices, then
// runs its operation any number of times; every run costs the same.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ata/smart_block.h"
#include "check/signs.h"
#include "entry/driver.h"
#include "health/health.h"
#include "host/ahci_sim.h"
#include "host/boot_message_sim.h"
#include "host/firmware.h"
#include "host/nvme_sim.h"
#include "host/status_code_sim.h"
#include "host/string_package.h"
#include "text/hii_string.h"
#include "tests/driver/ata_pages.h"

namespace cost {

// What one run of an operation cost.
struct Counters {
  size_t commands = 0;    // ATA blocks the drives received plus NVMe PassThru calls
  size_t calls = 0;       // boot, runtime, HII and console service calls (pool and TPL included)
  size_t blocks = 0;      // pool blocks allocated
  size_t peak_bytes = 0;  // most pool bytes held at once beyond what was held before
};

constexpr size_t kSetupSize = 4929;
constexpr size_t kSwitchOffset = 4501;
constexpr EFI_STRING_ID kWarningString = 2;

class Rig {
 public:
  Rig() {
    gDriver = DRIVER_GLOBALS{};
    std::vector<UINT8> setup(kSetupSize, 0x01);
    fw.SetVar(u"Setup", gSetupVariableGuid, setup);
    started = DiskSmartEntry(fw.CreateImageHandle(kDiskSmartStringPackage), fw.SystemTable());
    msg.Install();
    status_codes.Install();
  }
  ~Rig() { gDriver = DRIVER_GLOBALS{}; }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  // An NVMe controller with `namespaces` namespaces (ids 1..n), healthy.
  host::NvmeSim &AddNvme(UINT32 namespaces = 1) {
    nvme.push_back(std::make_unique<host::NvmeSim>(fw));
    host::NvmeSim &c = *nvme.back();
    c.namespaces.clear();
    for (UINT32 id = 1; id <= namespaces; ++id) c.namespaces.push_back(id);
    c.SetModelNumber("Bench NVMe");
    return c;
  }

  size_t Commands() const {
    size_t n = ahci.received.size();
    for (const auto &c : nvme) n += c->received.size();
    return n;
  }

  // Drops what the simulated devices and services recorded, so that a long
  // run does not grow them (the firmware's own call log stays).
  void ClearLogs() {
    ahci.received.clear();
    for (auto &c : nvme) {
      c->received.clear();
      c->next_namespace_calls.clear();
    }
    msg.calls.clear();
    status_codes.reports.clear();
    fw.console_text.clear();
  }

  Counters Measure(const std::function<void()> &op) {
    size_t commands = Commands();
    size_t calls = fw.FirmwareCalls();
    size_t blocks = fw.Calls(host::Svc::AllocatePool);
    size_t live = fw.LiveBytes();
    fw.ResetPoolPeak();
    op();
    return Counters{Commands() - commands, fw.FirmwareCalls() - calls, fw.Calls(host::Svc::AllocatePool) - blocks,
                    fw.PeakBytes() - live};
  }

  host::Firmware fw;
  host::AhciSim ahci{fw};
  host::BootMessageSim msg{fw};
  host::StatusCodeSim status_codes{fw};
  std::vector<std::unique_ptr<host::NvmeSim>> nvme;
  EFI_STATUS started = EFI_NOT_STARTED;
  // The device a case works on, and its interface once installed.
  host::SataDrive *sata = nullptr;
  DISK_SMART_PROTOCOL *smart = nullptr;
  // Statuses of the last run, for the test to check.
  EFI_STATUS status = EFI_NOT_STARTED;
};

struct Case {
  std::string name;
  // Devices and state; runs once on a new rig.
  std::function<void(Rig &)> setup;
  // The operation; every run costs the same.
  std::function<void(Rig &)> run;
  // The fewest commands the behaviour allows (SIZE_MAX: no such figure).
  size_t min_commands = SIZE_MAX;
};

inline EFI_STATUS Check(Rig &r, VOID *device, DEVICE_KIND kind) {
  return gDriver.Hooks->CheckDeviceHealth(device, kind);
}

// A SATA drive with DISK_SMART_PROTOCOL on its handle.
inline void SataWithInterface(Rig &r) {
  r.sata = &r.ahci.AddDrive(1);
  gDriver.Hooks->InstallDeviceInterface(r.sata->Device(), KIND_AHCI);
  r.smart = static_cast<DISK_SMART_PROTOCOL *>(r.sata->Record()->SmartInterface);
}

inline void NvmeWithInterface(Rig &r) {
  host::NvmeSim &c = r.AddNvme();
  gDriver.Hooks->InstallDeviceInterface(c.Device(), KIND_NVME);
  r.smart = static_cast<DISK_SMART_PROTOCOL *>(c.Record()->SmartInterface);
}

inline void FreeResult(VOID *p) {
  if (p != nullptr) gDriver.BootServices->FreePool(p);
}

// A scan with `controllers` healthy controllers of `namespaces` namespaces each.
inline Case Scan(UINT32 controllers, UINT32 namespaces) {
  return Case{"NVMe scan, " + std::to_string(controllers) + " controller(s) x " + std::to_string(namespaces) +
                  " namespace(s)",
              [=](Rig &r) {
                for (UINT32 i = 0; i < controllers; ++i) r.AddNvme(namespaces);
              },
              [](Rig &r) {
                NvmeScanNotify(nullptr, nullptr);
                r.status = EFI_SUCCESS;
              },
              size_t{2} * controllers};
}

// A failing NVMe drive, checked (its warning answered with F1): the driver
// is not healthy, so the boot manager asks about every handle.
inline void FailingNvmeChecked(Rig &r) {
  host::NvmeSim &c = r.AddNvme();
  c.SetCriticalWarning(0x04);
  r.fw.key_script.push_back({EFI_SUCCESS, {SCAN_F1, 0}});
  Check(r, c.Device(), KIND_NVME);
}

// GetHealthStatus as the boot manager calls it (a message list asked for,
// and freed); a handle that is no disk answers EFI_UNSUPPORTED.
inline EFI_STATUS AskHealth(EFI_HANDLE controller) {
  auto *p = const_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(&kDriverHealth);
  EFI_DRIVER_HEALTH_STATUS health;
  EFI_DRIVER_HEALTH_HII_MESSAGE *messages = nullptr;
  EFI_HII_HANDLE form = nullptr;
  EFI_STATUS st = p->GetHealthStatus(p, controller, nullptr, &health, &messages, &form);
  FreeResult(messages);
  return st;
}

inline std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"SATA check, healthy",
                   [](Rig &r) { r.sata = &r.ahci.AddDrive(1); },
                   [](Rig &r) { r.status = Check(r, r.sata->Device(), KIND_AHCI); }, 3});
  cases.push_back({"SATA check, healthy, S.M.A.R.T. off",
                   [](Rig &r) {
                     r.sata = &r.ahci.AddDrive(1);
                     r.sata->SetSmartEnabled(false);
                   },
                   [](Rig &r) {
                     r.status = Check(r, r.sata->Device(), KIND_AHCI);
                     r.sata->SetSmartEnabled(false);
                   },
                   4});
  cases.push_back({"NVMe check, healthy", [](Rig &r) { r.AddNvme(); },
                   [](Rig &r) { r.status = Check(r, r.nvme[0]->Device(), KIND_NVME); }, 2});
  cases.push_back({"Failing SATA drive: report, warning, F1",
                   [](Rig &r) {
                     r.sata = &r.ahci.AddDrive(1);
                     r.sata->SetName(u"Bench SATA");
                     r.sata->SetThresholdExceeded(true);
                   },
                   [](Rig &r) {
                     r.fw.key_script.push_back({EFI_SUCCESS, {SCAN_F1, 0}});
                     r.status = Check(r, r.sata->Device(), KIND_AHCI);
                   },
                   3});
  // What the report's signs add to each SATA check: READ DATA and the walk
  // of its page (a drive's page of 22 attributes, every sign among them).
  cases.push_back({"SATA signs: READ DATA and its page",
                   [](Rig &r) {
                     r.sata = &r.ahci.AddDrive(1);
                     std::vector<ata_pages::Attribute> page;
                     for (UINT8 id : {1, 3, 4, 5, 7, 9, 10, 12, 183, 184, 187, 188, 189, 190, 191, 192, 193, 194, 197,
                                      198, 199, 240})
                       page.push_back({id, 0x0000'1234'5678ull + id});
                     r.sata->smart_data = ata_pages::SmartPage(page);
                   },
                   [](Rig &r) {
                     DISK_SMART_REPORT_ENTRY found = {};
                     ReadAtaSigns(r.sata->Device(), &found);
                     r.status = (found.Present & DISK_SMART_REPORT_HAS_SIGNS_READ) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
                   },
                   1});
  cases.push_back({"String lookup", [](Rig &) {},
                   [](Rig &r) {
                     CHAR16 *text = HiiGetDriverString(gDriver.HiiHandle, kWarningString, nullptr);
                     r.status = text != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
                     FreeResult(text);
                   }});
  cases.push_back({"InstallDeviceInterface + UninstallDeviceInterface, SATA",
                   [](Rig &r) { r.sata = &r.ahci.AddDrive(1); },
                   [](Rig &r) {
                     r.status = gDriver.Hooks->InstallDeviceInterface(r.sata->Device(), KIND_AHCI);
                     if (r.status == EFI_SUCCESS)
                       r.status = gDriver.Hooks->UninstallDeviceInterface(r.sata->Device(), KIND_AHCI);
                   },
                   1});
  cases.push_back({"RunSelfTest, SATA", SataWithInterface, [](Rig &r) {
                     UINT16 minutes = 0;
                     r.status = r.smart->RunSelfTest(r.smart, FALSE, &minutes);
                   }, 1});
  cases.push_back({"QuerySelfTest, SATA", SataWithInterface, [](Rig &r) {
                     UINT8 percent = 0;
                     r.status = r.smart->QuerySelfTest(r.smart, &percent);
                   }, 1});
  cases.push_back({"QueryHealth, SATA", SataWithInterface, [](Rig &r) {
                     BOOLEAN exceeded = FALSE;
                     r.status = r.smart->QueryHealth(r.smart, &exceeded);
                   }, 1});
  cases.push_back({"IssueSmartSubcommand, SATA", SataWithInterface, [](Rig &r) {
                     r.status = r.smart->IssueSmartSubcommand(r.smart, SMART_ATTRIBUTE_AUTOSAVE, SMART_AUTOSAVE_ENABLE, 0);
                   }, 1});
  cases.push_back({"ReadSmartSectors, SATA", SataWithInterface, [](Rig &r) {
                     UINT8 sector[512];
                     r.status = r.smart->ReadSmartSectors(r.smart, SMART_READ_LOG, sector, 0x80, 1);
                   }, 1});
  cases.push_back({"WriteSmartSectors, SATA", SataWithInterface, [](Rig &r) {
                     UINT8 sector[512] = {};
                     r.status = r.smart->WriteSmartSectors(r.smart, SMART_WRITE_LOG, sector, 0x80, 1);
                   }, 1});
  cases.push_back({"StopSelfTest, SATA", SataWithInterface, [](Rig &r) {
                     r.status = r.smart->StopSelfTest(r.smart);
                   }, 1});
  cases.push_back({"FetchSmartData, SATA", SataWithInterface, [](Rig &r) {
                     VOID *data = nullptr;
                     r.status = r.smart->FetchSmartData(r.smart, &data);
                     FreeResult(data);
                   }, 1});
  cases.push_back({"QueryHealth, NVMe", NvmeWithInterface, [](Rig &r) {
                     BOOLEAN exceeded = FALSE;
                     r.status = r.smart->QueryHealth(r.smart, &exceeded);
                   }, 1});
  cases.push_back({"ReadSmartSectors, NVMe", NvmeWithInterface, [](Rig &r) {
                     UINT8 log[512];
                     r.status = r.smart->ReadSmartSectors(r.smart, 2, log, 2, 128);
                   }, 1});
  cases.push_back({"FetchSmartData, NVMe", NvmeWithInterface, [](Rig &r) {
                     VOID *data = nullptr;
                     r.status = r.smart->FetchSmartData(r.smart, &data);
                     FreeResult(data);
                   }, 1});
  cases.push_back({"GetHealthStatus, a handle that is no disk", FailingNvmeChecked, [](Rig &r) {
                     static int foreign;
                     r.status = AskHealth(&foreign) == EFI_UNSUPPORTED ? EFI_SUCCESS : EFI_ABORTED;
                   }});
  cases.push_back({"GetHealthStatus, the driver as a whole", FailingNvmeChecked,
                   [](Rig &r) { r.status = AskHealth(nullptr); }});
  cases.push_back({"GetHealthStatus, the failing drive (list freed)", FailingNvmeChecked,
                   [](Rig &r) { r.status = AskHealth(gDriver.ReportHandles[0]); }});
  cases.push_back({"GetControllerName, the failing drive", FailingNvmeChecked, [](Rig &r) {
                     auto *p = const_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&kComponentName);
                     CHAR16 *name = nullptr;
                     CHAR8 language[] = "en-US";
                     r.status = p->GetControllerName(p, gDriver.ReportHandles[0], nullptr, language, &name);
                   }});
  cases.push_back(Scan(1, 1));
  cases.push_back(Scan(2, 1));
  cases.push_back(Scan(1, 2));
  return cases;
}

}  // namespace cost
