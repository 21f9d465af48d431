// The bridge with the real driver: start-up of both images on the host
// firmware, the simulated pass-thru controllers as the standard disk
// drivers, and DISK_SMART_PROTOCOL used on the handles the bridge chose.
#include <cstring>

#include "efi/bridge/bridge.h"
#include "host/ata_pass_thru_sim.h"
#include "host/nvme_sim.h"
#include "tests/driver_fixture.h"

#include "DiskSmartProtocol.h"

namespace {

const EFI_GUID kSmartProtocolGuid = DISK_SMART_PROTOCOL_GUID;

class BridgeDriverTest : public DriverTest {
 protected:
  BridgeDriverTest() {
    gDiskSmartBridge = DISK_SMART_BRIDGE_GLOBALS{};
    bridge_image_ = fw.InstallNew(gBridgeLoadedImageProtocolGuid, &bridge_loaded_);
  }
  ~BridgeDriverTest() override { gDiskSmartBridge = DISK_SMART_BRIDGE_GLOBALS{}; }

  EFI_STATUS StartBridge() { return DiskSmartBridgeEntry(bridge_image_, fw.SystemTable()); }
  EFI_STATUS UnloadBridge() { return reinterpret_cast<EFI_IMAGE_UNLOAD>(bridge_loaded_.Unload)(bridge_image_); }
  DISK_SMART_PROTOCOL *SmartOn(EFI_HANDLE h) const { return static_cast<DISK_SMART_PROTOCOL *>(fw.Lookup(h, kSmartProtocolGuid)); }

 private:
  EFI_LOADED_IMAGE_PROTOCOL bridge_loaded_{};
  EFI_HANDLE bridge_image_ = nullptr;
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

}  // namespace
