// DiskSmartPlatformDxe on the host firmware: what its entry point leaves
// in place (and takes away again when a step fails), and what the
// ready-to-boot signal does: the PCI mass-storage controllers connected once,
// then READY_NOTIFY_PROTOCOL installed once.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/firmware.h"
#include "host/pci_io_sim.h"
#include "lib/boot_message_service.h"
#include "lib/guid.h"
#include "platform/platformdxe.h"
#include "uefi/event_group.h"

namespace {

using host::PciIoSim;
using host::Svc;

const EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
const EFI_GUID kShellGuid = EFI_SHELL_PROTOCOL_GUID;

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

// The ready-to-boot signal with each of its calls failing in turn:
// READY_NOTIFY_PROTOCOL is installed (at the latest at the next signal), no
// controller is connected twice, every storage controller but one whose
// look-up, class code read or connection failed is connected, and no pool is
// left over.
TEST(PlatformDxeReadySweep, EachFailingCallStillEndsInOneReadySignalAndNoSecondConnection) {
  auto run = [](size_t fail_at, size_t *calls, Svc *failed) {
    host::Firmware fw;
    EFI_HANDLE image = fw.CreateImageHandle(nullptr);
    std::vector<std::unique_ptr<PciIoSim>> sims;
    for (const Function &f : kMachine) {
      PciIoSim::Options o;
      o.class_code = f.class_code;
      sims.push_back(std::make_unique<PciIoSim>(fw, o));
    }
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
    *calls = fw.DecidableCalls() - base;
    fw.SignalGroup(kReadyToBoot);
    EXPECT_EQ(fw.HandlesWith(gReadyNotifyProtocolGuid).size(), 1u);
    EXPECT_EQ(fw.GroupEvents(kReadyToBoot), 0u);
    // (A refused FreePool keeps its block, whoever asks.)
    EXPECT_EQ(fw.LiveBlocks(), blocks + (*failed == Svc::FreePool ? 1 : 0)) << host::SvcName(*failed);
    size_t missed = 0;
    for (size_t i = 0; i < sims.size(); ++i) {
      EXPECT_LE(sims[i]->connects, kMachine[i].storage ? 1u : 0u) << "function " << i;
      if (kMachine[i].storage && sims[i]->connects == 0) ++missed;
    }
    // A failed handle search connects none; any other failure, one at most.
    if (*failed == Svc::LocateHandleBuffer)
      EXPECT_EQ(missed, 5u);
    else if (*failed == Svc::Count)
      EXPECT_EQ(missed, 0u);
    else
      EXPECT_LE(missed, 1u);
    sims.clear();
  };
  size_t total = 0;
  Svc none = Svc::Count;
  run(~size_t{0}, &total, &none);
  ASSERT_GE(total, 10u);
  for (size_t k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    size_t calls = 0;
    Svc failed = Svc::Count;
    run(k, &calls, &failed);
    EXPECT_NE(failed, Svc::Count);
  }
}

}  // namespace
