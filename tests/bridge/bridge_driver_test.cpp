// The bridge with the real driver: start-up of both images on the host
// firmware, the simulated pass-thru controllers as the standard disk
// drivers, and DISK_SMART_PROTOCOL used on the handles the bridge chose.
#include <cstring>
#include <string>

#include "bridge/bridge.h"
#include "host/ata_pass_thru_sim.h"
#include "health/health.h"
#include "host/nvme_sim.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/health_fixture.h"

#include "DiskSmartPlatform.h"
#include "DiskSmartProtocol.h"

namespace {

const EFI_GUID kSmartProtocolGuid = DISK_SMART_PROTOCOL_GUID;

// The bridge's image on the host firmware beside the driver's, its state
// reset for each test.
class BridgeImage {
 public:
  explicit BridgeImage(host::Firmware &fw) : fw_(fw) {
    gDiskSmartBridge = DISK_SMART_BRIDGE_GLOBALS{};
    image_ = fw.InstallNew(gBridgeLoadedImageProtocolGuid, &loaded_);
  }
  ~BridgeImage() { gDiskSmartBridge = DISK_SMART_BRIDGE_GLOBALS{}; }
  EFI_STATUS Start() { return DiskSmartBridgeEntry(image_, fw_.SystemTable()); }
  EFI_STATUS Unload() { return reinterpret_cast<EFI_IMAGE_UNLOAD>(loaded_.Unload)(image_); }

 private:
  host::Firmware &fw_;
  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_HANDLE image_ = nullptr;
};

class BridgeDriverTest : public DriverTest {
 protected:
  EFI_STATUS StartBridge() { return bridge.Start(); }
  EFI_STATUS UnloadBridge() { return bridge.Unload(); }
  DISK_SMART_PROTOCOL *SmartOn(EFI_HANDLE h) const { return static_cast<DISK_SMART_PROTOCOL *>(fw.Lookup(h, kSmartProtocolGuid)); }

  BridgeImage bridge{fw};
};

// The interface lands on the SATA disk's own handle and on the NVMe
// controller's handle, and its operations reach the drives through the
// bridge, whichever image starts first.
TEST_F(BridgeDriverTest, InterfaceWorksThroughTheBridge) {
  for (bool bridge_first : {false, true}) {
    SCOPED_TRACE(bridge_first ? "bridge first" : "driver first");
    host::AtaPassThruSim sata(fw);
    host::SimAtaDevice &disk = sata.AddDisk(1);
    for (int i = 0; i < 512; ++i) disk.smart_data[i] = static_cast<UINT8>(i + 1);
    disk.smart_data[372] = 2;
    disk.smart_data[373] = 33;
    host::NvmeSim drive(fw);
    drive.SetCriticalWarning(0x04);

    gDiskSmartBridge = DISK_SMART_BRIDGE_GLOBALS{};
    size_t before = fw.LiveBlocks();
    if (bridge_first) ASSERT_EQ(StartBridge(), EFI_SUCCESS);
    StartOk();
    if (!bridge_first) ASSERT_EQ(StartBridge(), EFI_SUCCESS);

    DISK_SMART_PROTOCOL *smart = SmartOn(disk.child);
    ASSERT_NE(smart, nullptr);
    EXPECT_EQ(smart->Kind, KIND_AHCI);
    EXPECT_EQ(smart->ShortSelfTestMinutes, 2) << "the data page came through the bridge's data-in";
    EXPECT_EQ(smart->ExtendedSelfTestMinutes, 33);
    BOOLEAN exceeded = TRUE;
    EXPECT_EQ(smart->QueryHealth(smart, &exceeded), EFI_SUCCESS);
    EXPECT_FALSE(exceeded);
    disk.exceeded = true;
    EXPECT_EQ(smart->QueryHealth(smart, &exceeded), EFI_SUCCESS);
    EXPECT_TRUE(exceeded);
    VOID *page = nullptr;
    EXPECT_EQ(smart->FetchSmartData(smart, &page), EFI_SUCCESS);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(0, std::memcmp(page, disk.smart_data.data(), 512));
    fw.BootServices()->FreePool(page);
    UINT16 minutes = 0;
    EXPECT_EQ(smart->RunSelfTest(smart, FALSE, &minutes), EFI_SUCCESS);
    EXPECT_EQ(smart->StopSelfTest(smart), EFI_SUCCESS);
    EXPECT_EQ(disk.offline_modes, (std::vector<UINT8>{1, 0x7F}));

    DISK_SMART_PROTOCOL *nvme_smart = SmartOn(drive.Handle());
    ASSERT_NE(nvme_smart, nullptr);
    EXPECT_EQ(nvme_smart->Kind, KIND_NVME);
    EXPECT_EQ(nvme_smart->Device, static_cast<VOID *>(&gDiskSmartBridge.NvmeControllers->PassThru));
    EXPECT_EQ(nvme_smart->QueryHealth(nvme_smart, &exceeded), EFI_SUCCESS);
    EXPECT_TRUE(exceeded) << "the log read went through the forwarding instance";

    // Unload takes both interfaces away and leaves only the driver's hooks record.
    EXPECT_EQ(UnloadBridge(), EFI_SUCCESS);
    EXPECT_EQ(SmartOn(disk.child), nullptr);
    EXPECT_EQ(SmartOn(drive.Handle()), nullptr);
    EXPECT_EQ(fw.LiveBlocks(), before + 1);
    EXPECT_TRUE(fw.IsLive(gDriver.Hooks));
    EXPECT_EQ(fw.BadFrees(), 0u);

    gDriver = DRIVER_GLOBALS{};
    gDriver.SystemTable = fw.SystemTable();
    gDriver.BootServices = fw.BootServices();
    gDriver.RuntimeServices = fw.RuntimeServices();
    gDriver.HiiString = fw.HiiString();
    fw.RemoveAll(gDiskSmartHooksProtocolGuid);
  }
}

// The boot-time check of every device the bridge hands over: a failing SATA
// disk gets S.M.A.R.T. autosave and RETURN STATUS through ATA pass-thru, one
// report and the warning with its port and model number; the healthy NVMe
// controller beside it, checked through the forwarding instance, none.
class BridgeHealthTest : public HealthTest {
 protected:
  void TearDown() override {
    ASSERT_EQ(bridge.Unload(), EFI_SUCCESS);
    HealthTest::TearDown();
  }
  EFI_STATUS StartBridge() { return bridge.Start(); }

  BridgeImage bridge{fw};
};

TEST_F(BridgeHealthTest, FailingSataDiskIsReportedAndShown) {
  host::AtaPassThruSim sata(fw);
  host::SimAtaDevice &disk = sata.AddDisk(4);
  disk.SetModel("QEMU HARDDISK");
  disk.exceeded = true;
  host::NvmeSim drive(fw);
  QueueKey(SCAN_NULL, u'a');
  PressF1();
  ASSERT_EQ(StartBridge(), EFI_SUCCESS);

  EXPECT_TRUE(disk.autosave);
  EXPECT_EQ(sata.Count(0xB0, 0xD2), 1u);
  EXPECT_EQ(sata.Count(0xB0, 0xDA), 1u);
  ASSERT_EQ(status_codes.reports.size(), 1u);
  EXPECT_EQ(status_codes.reports[0].value, 0x02081002u);
  ExpectScreen(u"\n\rPort 4 : QEMU HARDDISK");
  EXPECT_EQ(drive.CountOpcode(0x02), 1u) << "the NVMe log was read through the bridge";
  EXPECT_TRUE(fw.key_script.empty()) << "the wait ended at F1";
}

// Standard firmware without an ATA bus driver: the bridge gives every disk of
// a controller the controller's handle. Each disk still has its own entry in
// the boot-time report, told apart by its port: the failing one on port 0 is
// not hidden by the healthy one checked after it on port 1.
TEST_F(BridgeHealthTest, DisksSharingTheControllersHandleEachHaveAnEntry) {
  host::AtaPassThruSim sata(fw);
  host::SimAtaDevice &worn = sata.AddDisk(0, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, false);
  worn.SetModel("Worn Disk");
  worn.exceeded = true;
  sata.AddDisk(1, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, false).SetModel("Fine Disk");
  PressF1();
  ASSERT_EQ(StartBridge(), EFI_SUCCESS);
  ASSERT_EQ(status_codes.reports.size(), 1u);
  ExpectScreen(u"\n\rPort 0 : Worn Disk");

  std::vector<UINT8> raw = fw.Var(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
  ASSERT_EQ(raw.size(), sizeof(DISK_SMART_REPORT_HEADER) + 2 * sizeof(DISK_SMART_REPORT_ENTRY));
  DISK_SMART_REPORT report{};
  std::memcpy(&report, raw.data(), raw.size());
  EXPECT_EQ(report.Header.Flags, 0u);
  struct Expected {
    UINT8 port, verdict;
    const char *model;
  };
  const Expected expected[] = {{0, DISK_SMART_REPORT_FAILING, "Worn Disk"}, {1, DISK_SMART_REPORT_PASSED, "Fine Disk"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const DISK_SMART_REPORT_ENTRY &e = report.Entries[i];
    EXPECT_EQ(e.Kind, KIND_AHCI);
    EXPECT_EQ(e.Port, expected[i].port);
    EXPECT_EQ(e.Verdict, expected[i].verdict);
    EXPECT_STREQ(std::string(e.Model, strnlen(e.Model, sizeof e.Model)).c_str(), expected[i].model);
  }
  EXPECT_EQ(report.Entries[0].DevicePathSize, report.Entries[1].DevicePathSize) << "both the controller's path";
}

// Two disks behind a port multiplier on one port, sharing the controller's
// handle (no ATA bus driver): one entry each, told apart by their serial
// numbers, and driver health Failed for the handle whichever is checked last.
TEST_F(BridgeHealthTest, DisksBehindAPortMultiplierOnOneHandle) {
  host::AtaPassThruSim sata(fw);
  host::SimAtaDevice &worn = sata.AddDisk(2, 0, false);
  worn.SetModel("Worn Disk");
  worn.SetSerial("WORN-0001");
  worn.exceeded = true;
  host::SimAtaDevice &fine = sata.AddDisk(2, 1, false);
  fine.SetModel("Fine Disk");
  fine.SetSerial("FINE-0002");
  PressF1();
  ASSERT_EQ(StartBridge(), EFI_SUCCESS);
  ASSERT_EQ(status_codes.reports.size(), 1u);

  std::vector<UINT8> raw = fw.Var(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
  ASSERT_EQ(raw.size(), sizeof(DISK_SMART_REPORT_HEADER) + 2 * sizeof(DISK_SMART_REPORT_ENTRY));
  DISK_SMART_REPORT report{};
  std::memcpy(&report, raw.data(), raw.size());
  EXPECT_EQ(report.Entries[0].Port, 2);
  EXPECT_EQ(report.Entries[1].Port, 2);
  EXPECT_EQ(report.Entries[0].Verdict, DISK_SMART_REPORT_FAILING);
  EXPECT_EQ(report.Entries[1].Verdict, DISK_SMART_REPORT_PASSED);
  EXPECT_STREQ(report.Entries[0].SerialNumber, "WORN-0001");
  EXPECT_STREQ(report.Entries[1].SerialNumber, "FINE-0002");
  // The controller's path ends in no SATA node: the driver cannot tell the
  // port-multiplier port.
  EXPECT_EQ(report.Entries[0].PortMultiplierPort, 0xFFFF);

  auto *health = const_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(&kDriverHealth);
  EFI_DRIVER_HEALTH_STATUS status = EfiDriverHealthStatusHealthy;
  EXPECT_EQ(health->GetHealthStatus(health, sata.Handle(), nullptr, &status, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(status, EfiDriverHealthStatusFailed);
}

// A disk on its own handle: the port-multiplier port from the SATA node
// that ends its device path, as ATA pass-thru builds it.
TEST_F(BridgeHealthTest, PortMultiplierPortFromTheDisksPath) {
  host::AtaPassThruSim sata(fw);
  sata.AddDisk(3, 1, true).SetSerial("OWN-3-1");
  sata.AddDisk(4, EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, true).SetSerial("OWN-4");
  ASSERT_EQ(StartBridge(), EFI_SUCCESS);
  std::vector<UINT8> raw = fw.Var(DISK_SMART_REPORT_VARIABLE_NAME, gReportVariableGuid);
  ASSERT_EQ(raw.size(), sizeof(DISK_SMART_REPORT_HEADER) + 2 * sizeof(DISK_SMART_REPORT_ENTRY));
  DISK_SMART_REPORT report{};
  std::memcpy(&report, raw.data(), raw.size());
  EXPECT_EQ(report.Entries[0].PortMultiplierPort, 1);
  EXPECT_EQ(report.Entries[1].PortMultiplierPort, 0xFFFF);
  EXPECT_STREQ(report.Entries[0].SerialNumber, "OWN-3-1");
}

}  // namespace
