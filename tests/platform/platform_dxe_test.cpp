// DiskSmartPlatformDxe on the host firmware: what its entry point leaves
// in place (and takes away again when a step fails), and what the
// ready-to-boot signal does: the PCI mass-storage controllers no driver
// manages connected once, then READY_NOTIFY_PROTOCOL installed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "host/firmware.h"
#include "host/pci_io_sim.h"
#include "lib/boot_message_service.h"
#include "lib/guid.h"
#include "platform/platformdxe.h"
#include "uefi/ata_pass_thru.h"
#include "uefi/event_group.h"

namespace {

using host::PciIoSim;
using host::Svc;

const EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
const EFI_GUID kShellGuid = EFI_SHELL_PROTOCOL_GUID;
const EFI_GUID kPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
const EFI_GUID kAtaPassThruGuid = EFI_ATA_PASS_THRU_PROTOCOL_GUID;

// An agent's entry in a protocol's open list.
EFI_OPEN_PROTOCOL_INFORMATION_ENTRY Opened(UINT32 attributes, EFI_HANDLE agent, EFI_HANDLE controller) {
  return EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{agent, controller, attributes, 1};
}

// The enumeration of an ATA pass-thru instance on a controller's handle, as
// the AHCI driver that manages the controller publishes it: the devices
// (port, port-multiplier port) in order, each call counted; `fail_at` makes
// the nth GetNextPort / GetNextDevice call (1 = the first) answer
// EFI_DEVICE_ERROR.
struct AtaEnumeration {
  struct Device {
    UINT16 port, pmp;
  };
  std::vector<Device> devices;
  EFI_ATA_PASS_THRU_MODE mode{EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL, 0};
  EFI_ATA_PASS_THRU_PROTOCOL protocol{};
  size_t calls = 0;
  size_t fail_at = 0;

  AtaEnumeration() {
    protocol.Mode = &mode;
    protocol.GetNextPort = GetNextPort;
    protocol.GetNextDevice = GetNextDevice;
  }
  static AtaEnumeration *Of(EFI_ATA_PASS_THRU_PROTOCOL *p) {
    return reinterpret_cast<AtaEnumeration *>(reinterpret_cast<char *>(p) - offsetof(AtaEnumeration, protocol));
  }
  bool Failing() { return ++calls == fail_at; }
  static EFI_STATUS EFIAPI GetNextPort(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 *Port) {
    AtaEnumeration *e = Of(This);
    if (e->Failing()) return EFI_DEVICE_ERROR;
    for (const Device &d : e->devices)
      if (*Port == 0xFFFF || d.port > *Port) {
        *Port = d.port;
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI GetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 *Pmp) {
    AtaEnumeration *e = Of(This);
    if (e->Failing()) return EFI_DEVICE_ERROR;
    bool after = *Pmp == 0xFFFF;
    for (const Device &d : e->devices) {
      if (d.port != Port) continue;
      if (after) {
        *Pmp = d.pmp;
        return EFI_SUCCESS;
      }
      after = d.pmp == *Pmp;
    }
    return EFI_NOT_FOUND;
  }
};

// A machine's PCI functions: the storage controllers of every kind the
// platform part connects, and functions of other classes, one with
// sub-class 01h as IDE has.
struct Function {
  UINT32 class_code;
  bool storage;
};
const Function kMachine[] = {
    {PciIoSim::kVga, false},       {PciIoSim::kAhci, true},      {PciIoSim::kIsaBridge, false},
    {PciIoSim::kNvme, true},       {PciIoSim::kEthernet, false}, {PciIoSim::kIde, true},
    {PciIoSim::kXhci, false},      {PciIoSim::kRaid, true},      {PciIoSim::kSas, true},
};

// The firmware, with the platform part's patchable value at its default.
class PlatformDxeTest : public ::testing::Test {
 protected:
  PlatformDxeTest() {
    gDiskSmartConnectStorage = 1;
    image_ = fw.CreateImageHandle(nullptr);
  }
  ~PlatformDxeTest() override {
    controllers.clear();
    gDiskSmartConnectStorage = 1;
  }

  EFI_STATUS Start() { return PlatformDxeEntry(image_, fw.SystemTable()); }
  bool ReadyToBoot() { return fw.SignalGroup(kReadyToBoot); }
  size_t Installed(const EFI_GUID &guid) const { return fw.HandlesWith(guid).size(); }

  PciIoSim &Add(UINT32 class_code, EFI_STATUS connect_status = EFI_SUCCESS) {
    PciIoSim::Options o;
    o.class_code = class_code;
    o.device = controllers.size() + 1;
    o.connect_status = connect_status;
    controllers.push_back(std::make_unique<PciIoSim>(fw, o));
    PciIoSim &sim = *controllers.back();
    // READY_NOTIFY_PROTOCOL must come after every connection.
    sim.on_connect = [this](bool) { ready_before_connect_ += Installed(gReadyNotifyProtocolGuid); };
    return sim;
  }
  void AddMachine() {
    for (const Function &f : kMachine) Add(f.class_code);
  }
  // Each function connected as often as its class asks (once or never),
  // not recursively (the bus drivers alone, no partition or file system
  // driver of the disks), with no driver or device path named.
  void ExpectMachineConnectedOnce() {
    for (size_t i = 0; i < std::size(kMachine); ++i)
      EXPECT_EQ(controllers[i]->connects, kMachine[i].storage ? 1u : 0u) << "function " << i;
    for (const auto &call : fw.ConnectCalls()) {
      EXPECT_FALSE(call.recursive);
      EXPECT_FALSE(call.driver_given);
      EXPECT_FALSE(call.remaining_path_given);
      EXPECT_LE(call.tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    }
    EXPECT_EQ(ready_before_connect_, 0u);
  }

  host::Firmware fw;
  std::vector<std::unique_ptr<PciIoSim>> controllers;

 private:
  EFI_HANDLE image_ = nullptr;
  size_t ready_before_connect_ = 0;
};

TEST_F(PlatformDxeTest, EntryInstallsTheMessageServiceAndWaitsForReadyToBoot) {
  AddMachine();
  size_t blocks = fw.LiveBlocks();
  ASSERT_EQ(Start(), EFI_SUCCESS);

  auto handles = fw.HandlesWith(gBootMessageProtocolGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(fw.Lookup(handles[0], gBootMessageProtocolGuid), &gBootMessage);
  EXPECT_EQ(fw.GroupEvents(kReadyToBoot), 1u);
  EXPECT_EQ(fw.LiveEvents(), 1u);
  // Nothing more until the boot manager is ready to boot.
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 0u);
  EXPECT_TRUE(fw.ConnectCalls().empty());
  EXPECT_EQ(fw.LiveBlocks(), blocks);
}

TEST_F(PlatformDxeTest, ReadyToBootConnectsTheStorageControllersOnceThenSignalsReadyOnce) {
  AddMachine();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  size_t blocks = fw.LiveBlocks();

  ASSERT_TRUE(ReadyToBoot());
  ExpectMachineConnectedOnce();
  EXPECT_EQ(fw.ConnectCalls().size(), 5u);
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
  EXPECT_EQ(fw.GroupEvents(kReadyToBoot), 0u);  // closed
  EXPECT_EQ(fw.LiveBlocks(), blocks);           // the handle buffer freed

  // A failed boot option, and the boot manager signals the group again:
  // nobody of this part listens any more.
  EXPECT_FALSE(ReadyToBoot());
  ExpectMachineConnectedOnce();
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
  EXPECT_EQ(Installed(gBootMessageProtocolGuid), 1u);
}

TEST_F(PlatformDxeTest, AControllerNoDriverTakesOrWhoseDriverRefusesLeavesTheOthersConnected) {
  struct Case {
    const char *what;
    EFI_STATUS first;
  };
  const Case cases[] = {{"no driver", EFI_NOT_FOUND},
                        {"driver refuses", EFI_DEVICE_ERROR},
                        {"out of resources", EFI_OUT_OF_RESOURCES}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    controllers.clear();
    PciIoSim &failing = Add(PciIoSim::kNvme, c.first);
    PciIoSim &next = Add(PciIoSim::kAhci);
    PciIoSim &last = Add(PciIoSim::kNvme, c.first);
    PciIoSim &after = Add(PciIoSim::kSas);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ASSERT_TRUE(ReadyToBoot());
    EXPECT_EQ(failing.connects, 1u);
    EXPECT_EQ(next.connects, 1u);
    EXPECT_EQ(last.connects, 1u);
    EXPECT_EQ(after.connects, 1u);
    EXPECT_EQ(fw.HandlesWith(gReadyNotifyProtocolGuid).size(), 1u);
    // Clean up for the next case: what this part installed goes.
    fw.RemoveAll(gReadyNotifyProtocolGuid);
    fw.RemoveAll(gBootMessageProtocolGuid);
  }
}

TEST_F(PlatformDxeTest, AFunctionWhoseClassCodeCannotBeReadIsSkipped) {
  PciIoSim &unread = Add(PciIoSim::kNvme);
  PciIoSim &other = Add(PciIoSim::kNvme);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  fw.Fail(Svc::PciIoRead, EFI_DEVICE_ERROR);
  ASSERT_TRUE(ReadyToBoot());
  EXPECT_EQ(unread.connects, 0u);
  EXPECT_EQ(other.connects, 1u);
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
}

TEST_F(PlatformDxeTest, TheClassCodeIsReadAsThreeBytesAtOffset9) {
  PciIoSim &nvme = Add(PciIoSim::kNvme);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_TRUE(ReadyToBoot());
  ASSERT_EQ(nvme.reads.size(), 1u);
  EXPECT_EQ(nvme.reads[0].width, EfiPciIoWidthUint8);
  EXPECT_EQ(nvme.reads[0].offset, 9u);
  EXPECT_EQ(nvme.reads[0].count, 3u);
}

TEST_F(PlatformDxeTest, ValueZeroLeavesTheControllersAsTheBootLeftThem) {
  AddMachine();
  gDiskSmartConnectStorage = 0;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_TRUE(ReadyToBoot());
  EXPECT_TRUE(fw.ConnectCalls().empty());
  for (const auto &c : controllers) EXPECT_TRUE(c->reads.empty());
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
  EXPECT_EQ(fw.GroupEvents(kReadyToBoot), 0u);
}

TEST_F(PlatformDxeTest, NoPciFunctionAtAllStillSignalsReady) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_TRUE(ReadyToBoot());
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
}

TEST_F(PlatformDxeTest, LoadedFromTheShellItConnectsAndSignalsReadyAtOnce) {
  for (UINT32 value : {1u, 0u}) {
    SCOPED_TRACE(value);
    controllers.clear();
    AddMachine();
    EFI_HANDLE shell = fw.InstallNew(kShellGuid, &value);
    gDiskSmartConnectStorage = value;
    size_t calls = fw.ConnectCalls().size();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    if (value != 0)
      ExpectMachineConnectedOnce();
    else
      EXPECT_EQ(fw.ConnectCalls().size(), calls);
    EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
    EXPECT_EQ(Installed(gBootMessageProtocolGuid), 1u);
    EXPECT_EQ(fw.LiveEvents(), 0u);
    fw.Uninstall(shell, kShellGuid, &value);
    fw.RemoveAll(gReadyNotifyProtocolGuid);
    fw.RemoveAll(gBootMessageProtocolGuid);
  }
}

TEST_F(PlatformDxeTest, ARefusedReadyNotifyInstallationIsTriedAgainAtTheNextSignal) {
  AddMachine();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  fw.Fail(Svc::InstallProtocolInterface, EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(ReadyToBoot());
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 0u);
  EXPECT_EQ(fw.GroupEvents(kReadyToBoot), 1u);  // still listening

  ASSERT_TRUE(ReadyToBoot());
  EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
  EXPECT_EQ(fw.GroupEvents(kReadyToBoot), 0u);
  ExpectMachineConnectedOnce();  // not a second time
}

// How far a driver manages a storage controller, as the open lists of its
// handle show it, and whether the platform part connects it then. On an
// ordinary boot the boot manager has connected every controller; on a boot
// that connected only the boot disk's device path the boot disk's ATA
// controller has a child for that disk alone.
struct ManagedCase {
  const char *what;
  std::vector<UINT32> pci_opens;   // entries of PCI I/O's open list (attributes; a child of its own for each)
  bool ata;                        // an ATA pass-thru instance on the handle
  std::vector<AtaEnumeration::Device> ata_devices;
  size_t ata_children;             // child handles holding the pass-thru BY_CHILD_CONTROLLER
  bool child_opens_twice;          // the first child's entry twice (two opens, one child)
  UINT32 ata_attributes;
  bool connected;
};
const UINT32 kBoth = EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL;
const ManagedCase kManagedCases[] = {
    {"no open at all", {}, false, {}, 0, false, kBoth, true},
    {"opened to look only (GET_PROTOCOL, BY_HANDLE_PROTOCOL, TEST_PROTOCOL)",
     {EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, EFI_OPEN_PROTOCOL_TEST_PROTOCOL},
     false, {}, 0, false, kBoth, true},
    {"a driver BY_DRIVER", {EFI_OPEN_PROTOCOL_BY_DRIVER}, false, {}, 0, false, kBoth, false},
    {"a driver BY_DRIVER | EXCLUSIVE", {EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE}, false, {}, 0,
     false, kBoth, false},
    {"children only", {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER}, false, {}, 0, false, kBoth, false},
    {"ATA, every disk with its child", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true, {{0, 0xFFFF}, {1, 0xFFFF}}, 2, false,
     kBoth, false},
    {"ATA, disks behind a port multiplier, each with its child", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true,
     {{2, 0}, {2, 1}, {2, 2}}, 3, false, kBoth, false},
    {"ATA, the boot disk's child alone", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true, {{0, 0xFFFF}, {1, 0xFFFF}}, 1, false,
     kBoth, true},
    {"ATA, one child opened twice among two disks", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true, {{0, 0xFFFF}, {1, 0xFFFF}},
     1, true, kBoth, true},
    {"ATA, a disk behind a port multiplier without its child", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true,
     {{0, 0xFFFF}, {3, 0}, {3, 1}}, 2, false, kBoth, true},
    {"ATA, no device", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true, {}, 0, false, kBoth, false},
    {"ATA, a physical-only instance (no bus driver makes children)", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true,
     {{0, 0xFFFF}}, 0, false, EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL, false},
    {"ATA on an unmanaged controller", {}, true, {{0, 0xFFFF}}, 0, false, kBoth, true},
};

// Puts a case's open entries and ATA instance on a controller's handle.
void Manage(host::Firmware &fw, PciIoSim &sim, const ManagedCase &c, AtaEnumeration &ata) {
  for (UINT32 a : c.pci_opens) {
    EFI_HANDLE agent = fw.CreateImageHandle(nullptr);
    EFI_HANDLE child = a == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER ? fw.CreateImageHandle(nullptr) : sim.Handle();
    fw.AddOpenEntry(sim.Handle(), kPciIoGuid, Opened(a, agent, child));
  }
  if (!c.ata) return;
  ata.devices = c.ata_devices;
  ata.mode.Attributes = c.ata_attributes;
  EFI_HANDLE handle = sim.Handle();
  fw.Install(&handle, kAtaPassThruGuid, &ata.protocol);
  EFI_HANDLE bus = fw.CreateImageHandle(nullptr);
  fw.AddOpenEntry(sim.Handle(), kAtaPassThruGuid, Opened(EFI_OPEN_PROTOCOL_BY_DRIVER, bus, sim.Handle()));
  for (size_t i = 0; i < c.ata_children; ++i) {
    EFI_HANDLE child = fw.CreateImageHandle(nullptr);
    fw.AddOpenEntry(sim.Handle(), kAtaPassThruGuid, Opened(EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, bus, child));
    if (i == 0 && c.child_opens_twice)
      fw.AddOpenEntry(sim.Handle(), kAtaPassThruGuid, Opened(EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, bus, child));
  }
}

TEST_F(PlatformDxeTest, AControllerADriverManagesIsLeftAloneAndTheOthersAreConnected) {
  for (const ManagedCase &c : kManagedCases) {
    SCOPED_TRACE(c.what);
    controllers.clear();
    AtaEnumeration ata;
    PciIoSim &before = Add(PciIoSim::kNvme);  // unmanaged, on either side
    PciIoSim &sim = Add(c.ata ? PciIoSim::kAhci : PciIoSim::kNvme);
    PciIoSim &after = Add(PciIoSim::kSas);
    Manage(fw, sim, c, ata);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    size_t blocks = fw.LiveBlocks();
    size_t infos = fw.Calls(Svc::OpenProtocolInformation);
    ASSERT_TRUE(ReadyToBoot());
    EXPECT_EQ(sim.connects, c.connected ? 1u : 0u);
    EXPECT_EQ(before.connects, 1u);
    EXPECT_EQ(after.connects, 1u);
    EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
    EXPECT_EQ(fw.LiveBlocks(), blocks);  // every open list freed
    // PCI I/O's open list of each controller; the pass-thru's where there are devices to match.
    bool ata_list = c.ata && !c.pci_opens.empty() && !c.ata_devices.empty() &&
                    (c.ata_attributes & EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL) != 0;
    EXPECT_EQ(fw.Calls(Svc::OpenProtocolInformation) - infos, 3u + (ata_list ? 1 : 0));
    fw.RemoveAll(gReadyNotifyProtocolGuid);
    fw.RemoveAll(gBootMessageProtocolGuid);
    if (c.ata) fw.Uninstall(sim.Handle(), kAtaPassThruGuid, &ata.protocol);
  }
}

// What cannot be told counts as not managed: a failing open list or ATA
// enumeration connects the controller, and whatever list was handed out is
// freed.
TEST_F(PlatformDxeTest, AFailedLookAtAControllerConnectsItAndFreesWhatItGot) {
  struct Case {
    const char *what;
    size_t failing_info;      // nth OpenProtocolInformation call failing (0: none)
    EFI_STATUS info_status;
    size_t failing_ata_call;  // nth GetNextPort / GetNextDevice call failing (0: none)
  };
  const Case cases[] = {
      {"PCI I/O's open list refused", 1, EFI_OUT_OF_RESOURCES, 0},
      {"PCI I/O's open list not found", 1, EFI_NOT_FOUND, 0},
      {"the pass-thru's open list refused", 2, EFI_OUT_OF_RESOURCES, 0},
      {"the first port refused", 0, EFI_SUCCESS, 1},
      {"a device refused", 0, EFI_SUCCESS, 2},
      {"the repeat that ends the port refused", 0, EFI_SUCCESS, 3},
      {"the end of the ports refused", 0, EFI_SUCCESS, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    controllers.clear();
    AtaEnumeration ata;
    ata.fail_at = c.failing_ata_call;
    PciIoSim &sim = Add(PciIoSim::kAhci);
    // Every disk has its child: left alone when nothing fails.
    Manage(fw, sim, {"", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true, {{0, 0xFFFF}}, 1, false, kBoth, false}, ata);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    size_t blocks = fw.LiveBlocks();
    if (c.failing_info != 0) fw.Fail(Svc::OpenProtocolInformation, c.info_status, static_cast<int>(c.failing_info));
    ASSERT_TRUE(ReadyToBoot());
    EXPECT_EQ(sim.connects, 1u);
    EXPECT_EQ(fw.LiveBlocks(), blocks);
    EXPECT_EQ(fw.BadFrees(), 0u);
    EXPECT_EQ(Installed(gReadyNotifyProtocolGuid), 1u);
    fw.ClearFailures();
    fw.RemoveAll(gReadyNotifyProtocolGuid);
    fw.RemoveAll(gBootMessageProtocolGuid);
    fw.Uninstall(sim.Handle(), kAtaPassThruGuid, &ata.protocol);
  }
}

// What the look costs on an ordinary boot, where every controller is
// managed: no ConnectController; per controller one open list (and its
// FreePool) and one HandleProtocol for the ATA pass-thru more than the
// connection took; per ATA controller its enumeration (ports + devices +
// one end each) and the pass-thru's open list.
TEST_F(PlatformDxeTest, AnOrdinaryBootConnectsNothingAndTheLookCostsAFewCallsPerController) {
  AtaEnumeration ata;
  PciIoSim &nvme = Add(PciIoSim::kNvme);
  PciIoSim &ahci = Add(PciIoSim::kAhci);
  Add(PciIoSim::kEthernet);
  Manage(fw, nvme, {"", {EFI_OPEN_PROTOCOL_BY_DRIVER}, false, {}, 0, false, kBoth, false}, ata);
  Manage(fw, ahci, {"", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true, {{0, 0xFFFF}, {1, 0xFFFF}}, 2, false, kBoth, false},
         ata);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  size_t before[3] = {fw.Calls(Svc::OpenProtocolInformation), fw.Calls(Svc::HandleProtocol), fw.Calls(Svc::FreePool)};
  ASSERT_TRUE(ReadyToBoot());
  EXPECT_TRUE(fw.ConnectCalls().empty());
  EXPECT_EQ(fw.Calls(Svc::OpenProtocolInformation) - before[0], 3u);  // 2 PCI I/O lists, 1 pass-thru list
  EXPECT_EQ(fw.Calls(Svc::HandleProtocol) - before[1], 3u + 2u);       // PCI I/O of 3 functions, ATA of 2
  EXPECT_EQ(fw.Calls(Svc::FreePool) - before[2], 3u + 1u);             // the lists, the handle buffer
  EXPECT_EQ(ata.calls, 3u + 4u);  // ports 0, 1 and the end; per port its device and the repeat that ends it
  fw.Uninstall(ahci.Handle(), kAtaPassThruGuid, &ata.protocol);
}

// The entry point with each of its calls failing in turn: it either starts
// as usual or fails with nothing of it left behind (the image is unloaded).
TEST(PlatformDxeEntrySweep, EachFailingCallLeavesNothingInstalledOrAWorkingStart) {
  const EFI_GUID ready_to_boot = kReadyToBoot;
  size_t total = 0;
  {
    host::Firmware fw;
    EFI_HANDLE image = fw.CreateImageHandle(nullptr);
    size_t before = fw.DecidableCalls();
    ASSERT_EQ(PlatformDxeEntry(image, fw.SystemTable()), EFI_SUCCESS);
    total = fw.DecidableCalls() - before;
  }
  ASSERT_GE(total, 3u);  // the message service, the shell's look-up, the event
  size_t failed_starts = 0;
  for (size_t k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    host::Firmware fw;
    EFI_HANDLE image = fw.CreateImageHandle(nullptr);
    size_t blocks = fw.LiveBlocks();
    size_t at = fw.DecidableCalls() + k;
    Svc failed = Svc::Count;
    fw.decide = [&](Svc s, size_t index) -> EFI_STATUS {
      if (index != at) return EFI_SUCCESS;
      failed = s;
      return EFI_OUT_OF_RESOURCES;
    };
    EFI_STATUS status = PlatformDxeEntry(image, fw.SystemTable());
    fw.decide = nullptr;
    SCOPED_TRACE(host::SvcName(failed));
    if (EFI_ERROR(status)) {
      ++failed_starts;
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_TRUE(fw.HandlesWith(gBootMessageProtocolGuid).empty());
      EXPECT_EQ(fw.LiveEvents(), 0u);
      EXPECT_EQ(fw.LiveBlocks(), blocks);
    } else {
      EXPECT_EQ(fw.HandlesWith(gBootMessageProtocolGuid).size(), 1u);
      EXPECT_EQ(fw.GroupEvents(ready_to_boot), 1u);
    }
  }
  EXPECT_EQ(failed_starts, 2u);  // the message service's installation, the event's creation
}

// The event refused and then the message service's removal too: the image
// must not be unloaded under it, so it starts without its ready notification.
TEST(PlatformDxeEntrySweep, AMessageServiceThatWillNotComeOffKeepsTheImage) {
  host::Firmware fw;
  EFI_HANDLE image = fw.CreateImageHandle(nullptr);
  fw.Fail(Svc::CreateEventEx, EFI_OUT_OF_RESOURCES);
  fw.Fail(Svc::UninstallProtocolInterface, EFI_ACCESS_DENIED);
  EXPECT_EQ(PlatformDxeEntry(image, fw.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(fw.HandlesWith(gBootMessageProtocolGuid).size(), 1u);
  EXPECT_EQ(fw.LiveEvents(), 0u);
}

// The ready-to-boot signal on a machine `build` makes, once with no call
// failing and then once per call of the signal with that call failing
// (EFI_DEVICE_ERROR), each followed by a second signal: READY_NOTIFY_PROTOCOL
// is installed (at the latest at the second signal), no controller is
// connected twice and no pool is left over (a refused FreePool keeps its
// block, whoever asks); `check` is given the functions and the failed service
// (Svc::Count: none). Answers the services that were failed, in order.
using Machine = std::vector<std::unique_ptr<PciIoSim>>;
std::vector<Svc> SweepReadyToBoot(const std::function<void(host::Firmware &, Machine &)> &build,
                                  const std::function<void(const Machine &, Svc)> &check) {
  auto run = [&](size_t fail_at, Svc *failed) {
    host::Firmware fw;
    EFI_HANDLE image = fw.CreateImageHandle(nullptr);
    Machine sims;
    build(fw, sims);
    EXPECT_EQ(PlatformDxeEntry(image, fw.SystemTable()), EFI_SUCCESS);
    size_t blocks = fw.LiveBlocks();
    size_t base = fw.DecidableCalls();
    fw.decide = [&](Svc s, size_t index) -> EFI_STATUS {
      if (index != base + fail_at) return EFI_SUCCESS;
      *failed = s;
      return EFI_DEVICE_ERROR;
    };
    fw.SignalGroup(kReadyToBoot);
    fw.decide = nullptr;
    size_t calls = fw.DecidableCalls() - base;
    fw.SignalGroup(kReadyToBoot);
    EXPECT_EQ(fw.HandlesWith(gReadyNotifyProtocolGuid).size(), 1u);
    EXPECT_EQ(fw.GroupEvents(kReadyToBoot), 0u);
    EXPECT_EQ(fw.LiveBlocks(), blocks + (*failed == Svc::FreePool ? 1 : 0)) << host::SvcName(*failed);
    EXPECT_EQ(fw.BadFrees(), 0u);
    for (const auto &sim : sims) EXPECT_LE(sim->connects, 1u);
    check(sims, *failed);
    sims.clear();
    return calls;
  };
  Svc none = Svc::Count;
  size_t total = run(~size_t{0}, &none);
  EXPECT_GE(total, 8u);
  std::vector<Svc> failed_services;
  for (size_t k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    Svc failed = Svc::Count;
    run(k, &failed);
    EXPECT_NE(failed, Svc::Count);
    failed_services.push_back(failed);
  }
  return failed_services;
}

// Every storage controller but one whose look-up, class code read or
// connection failed is connected.
TEST(PlatformDxeReadySweep, EachFailingCallStillEndsInOneReadySignalAndNoSecondConnection) {
  auto failed = SweepReadyToBoot(
      [](host::Firmware &fw, Machine &sims) {
        for (const Function &f : kMachine) {
          PciIoSim::Options o;
          o.class_code = f.class_code;
          sims.push_back(std::make_unique<PciIoSim>(fw, o));
        }
      },
      [](const Machine &sims, Svc failed) {
        size_t missed = 0;
        for (size_t i = 0; i < sims.size(); ++i) {
          EXPECT_LE(sims[i]->connects, kMachine[i].storage ? 1u : 0u) << "function " << i;
          if (kMachine[i].storage && sims[i]->connects == 0) ++missed;
        }
        // A failed handle search connects none; any other failure, one at most.
        if (failed == Svc::LocateHandleBuffer)
          EXPECT_EQ(missed, 5u);
        else if (failed == Svc::Count)
          EXPECT_EQ(missed, 0u);
        else
          EXPECT_LE(missed, 1u);
      });
  EXPECT_GE(failed.size(), 10u);
}

// Managed controllers (an NVMe controller, an ATA controller with a child
// for each disk) beside one that is not: a failure either leaves a managed
// controller alone or connects it; the unmanaged one is connected unless the
// failure was on its own way; one failure changes the answer for one
// controller at most.
TEST(PlatformDxeReadySweep, EachFailingCallOnManagedControllersConnectsAtMostOnceAndFreesTheLists) {
  AtaEnumeration unused, ata;
  auto failed = SweepReadyToBoot(
      [&](host::Firmware &fw, Machine &sims) {
        for (UINT32 class_code : {PciIoSim::kNvme, PciIoSim::kAhci, PciIoSim::kNvme}) {
          PciIoSim::Options o;
          o.class_code = class_code;
          o.device = sims.size() + 1;
          sims.push_back(std::make_unique<PciIoSim>(fw, o));
        }
        Manage(fw, *sims[0], {"", {EFI_OPEN_PROTOCOL_BY_DRIVER}, false, {}, 0, false, kBoth, false}, unused);
        Manage(fw, *sims[1],
               {"", {EFI_OPEN_PROTOCOL_BY_DRIVER}, true, {{0, 0xFFFF}, {1, 0xFFFF}}, 2, false, kBoth, false}, ata);
      },
      [](const Machine &sims, Svc failed) {
        if (failed == Svc::Count) {
          EXPECT_EQ(sims[0]->connects, 0u);
          EXPECT_EQ(sims[1]->connects, 0u);
          EXPECT_EQ(sims[2]->connects, 1u);
        } else if (failed != Svc::LocateHandleBuffer) {
          EXPECT_LE(sims[0]->connects + sims[1]->connects + (1 - sims[2]->connects), 1u);
        }
      });
  // Three PCI I/O lists and the pass-thru's, each failed once.
  EXPECT_EQ(std::count(failed.begin(), failed.end(), Svc::OpenProtocolInformation), 4);
}

}  // namespace
