// The NVMe admin commands every image builds (lib/nvme_command.h): the three
// records byte for byte, what a simulated controller receives, and the
// Identify read's transfer block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/firmware.h"
#include "host/nvme_sim.h"
#include "lib/nvme_command.h"

namespace {

constexpr UINT8 kDirt = 0xA5;
constexpr UINT64 kOneSecond = 10000000;
constexpr UINT64 kThreeSeconds = 30000000;

// Records as a caller's stack may leave them: every byte, padding included, set.
NVME_ADMIN_COMMAND Dirty() {
  NVME_ADMIN_COMMAND admin;
  std::memset(&admin, kDirt, sizeof admin);
  return admin;
}

// What the builders must leave: all zero but the given fields, linked to
// `admin`'s own command and completion. Compared byte for byte, so a field
// or padding byte left over from before shows up.
NVME_ADMIN_COMMAND Expected(const NVME_ADMIN_COMMAND &admin, UINT8 opcode, UINT8 flags, UINT32 nsid, UINT32 cdw10,
                            VOID *transfer, UINT32 length, UINT64 timeout) {
  NVME_ADMIN_COMMAND e;
  std::memset(&e, 0, sizeof e);
  e.Command.Cdw0 = opcode;
  e.Command.Flags = flags;
  e.Command.Nsid = nsid;
  e.Command.Cdw10 = cdw10;
  e.Packet.CommandTimeout = timeout;
  e.Packet.TransferBuffer = transfer;
  e.Packet.TransferLength = length;
  e.Packet.QueueType = NVME_ADMIN_QUEUE;
  e.Packet.NvmeCmd = const_cast<EFI_NVM_EXPRESS_COMMAND *>(&admin.Command);
  e.Packet.NvmeCompletion = const_cast<EFI_NVM_EXPRESS_COMPLETION *>(&admin.Completion);
  return e;
}

void ExpectSameBytes(const NVME_ADMIN_COMMAND &got, const NVME_ADMIN_COMMAND &want) {
  auto bytes = [](const void *p, size_t n) {
    auto *b = static_cast<const UINT8 *>(p);
    return std::vector<UINT8>(b, b + n);
  };
  EXPECT_EQ(bytes(&got.Packet, sizeof got.Packet), bytes(&want.Packet, sizeof want.Packet)) << "packet";
  EXPECT_EQ(bytes(&got.Command, sizeof got.Command), bytes(&want.Command, sizeof want.Command)) << "command";
  EXPECT_EQ(bytes(&got.Completion, sizeof got.Completion), bytes(&want.Completion, sizeof want.Completion))
      << "completion";
}

class NvmeCommandTest : public ::testing::Test {
 protected:
  host::Firmware fw;
  host::NvmeSim nvme{fw};
};

// ---- The builders ----------------------------------------------------------------

struct LogCase {
  const char *name;
  UINT8 log_id;
  UINT32 dwords;
  UINT64 timeout;
  UINT32 cdw10;  // NUMDL in the upper half, LID in the low byte
};

TEST_F(NvmeCommandTest, GetLogPageRecordsHoldOnlyTheirFields) {
  const LogCase cases[] = {
      {"SmartHealth", NVME_LOG_SMART_HEALTH, NVME_SMART_HEALTH_LOG_DWORDS, kOneSecond, 0x007F0002},
      {"OneDword", 0x01, 1, kOneSecond, 0x00000001},
      {"LargestCount", 0xC0, NVME_LOG_MAX_DWORDS, kOneSecond, 0xFFFF00C0},
      {"VendorLogBridgeTimeout", 0xFF, 3, kThreeSeconds, 0x000200FF},
  };
  for (const LogCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UINT8> buffer(c.dwords * 4);
    NVME_ADMIN_COMMAND admin = Dirty();
    NvmeBuildGetLogPage(&admin, c.log_id, buffer.data(), c.dwords, c.timeout);
    ExpectSameBytes(admin, Expected(admin, 0x02, 0x3C, 0xFFFFFFFF, c.cdw10, buffer.data(), c.dwords * 4, c.timeout));
  }
}

TEST_F(NvmeCommandTest, IdentifyControllerRecordsHoldOnlyTheirFields) {
  for (UINT64 timeout : {kOneSecond, kThreeSeconds}) {
    SCOPED_TRACE(timeout);
    std::vector<UINT8> data(NVME_IDENTIFY_DATA_SIZE);
    NVME_ADMIN_COMMAND admin = Dirty();
    NvmeBuildIdentifyController(&admin, data.data(), timeout);
    ExpectSameBytes(admin, Expected(admin, 0x06, 0x04, 0, 1, data.data(), 4096, timeout));
  }
}

// ---- Sending ---------------------------------------------------------------------

// The controller refuses an admin command sent to another namespace than
// its Nsid, as OVMF's does: each command goes to its own.
TEST_F(NvmeCommandTest, CommandsGoToTheNamespaceTheirNsidNames) {
  nvme.SetCriticalWarning(NVME_CRITICAL_WARNING_TEMPERATURE | NVME_CRITICAL_WARNING_READ_ONLY);
  NVME_SMART_HEALTH_LOG log;
  std::memset(&log, kDirt, sizeof log);
  NVME_ADMIN_COMMAND admin;
  NvmeBuildGetLogPage(&admin, NVME_LOG_SMART_HEALTH, &log, NVME_SMART_HEALTH_LOG_DWORDS, kOneSecond);
  EXPECT_EQ(NvmeSendAdminCommand(nvme.PassThru(), &admin), EFI_SUCCESS);
  std::vector<UINT8> identify(NVME_IDENTIFY_DATA_SIZE);
  NvmeBuildIdentifyController(&admin, identify.data(), kOneSecond);
  EXPECT_EQ(NvmeSendAdminCommand(nvme.PassThru(), &admin), EFI_SUCCESS);

  ASSERT_EQ(nvme.received.size(), 2u);
  EXPECT_EQ(nvme.received[0].namespace_id, 0xFFFFFFFFu);
  EXPECT_EQ(nvme.received[1].namespace_id, 0u);
  for (const host::NvmeReceived &r : nvme.received) EXPECT_FALSE(r.with_event);
  // The log as the typed layout reads it.
  EXPECT_EQ(log.CriticalWarning, NVME_CRITICAL_WARNING_TEMPERATURE | NVME_CRITICAL_WARNING_READ_ONLY);
  EXPECT_EQ(static_cast<unsigned>(log.CompositeTemperature), 0u);
}

TEST_F(NvmeCommandTest, PassThruStatusComesBackUnchanged) {
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_INVALID_PARAMETER}) {
    SCOPED_TRACE(status);
    nvme.Fail(0x02, status);
    NVME_SMART_HEALTH_LOG log;
    NVME_ADMIN_COMMAND admin;
    NvmeBuildGetLogPage(&admin, NVME_LOG_SMART_HEALTH, &log, NVME_SMART_HEALTH_LOG_DWORDS, kOneSecond);
    EXPECT_EQ(NvmeSendAdminCommand(nvme.PassThru(), &admin), status);
  }
}

// ---- The Identify read -----------------------------------------------------------

TEST_F(NvmeCommandTest, IdentifyReadBlockFollowsIoAlign) {
  nvme.SetModelNumber("QEMU NVMe Ctrl");
  for (UINT32 align : {0u, 1u, 8u, 512u, 4096u}) {
    SCOPED_TRACE(align);
    nvme.received.clear();
    nvme.SetIoAlign(align);
    {
      PoolBlock block(fw.BootServices());
      const NVME_IDENTIFY_CONTROLLER *data = nullptr;
      UINT32 length = 0;
      EXPECT_EQ(NvmeReadIdentifyController(nvme.PassThru(), kOneSecond, &block, &data, &length), EFI_SUCCESS);
      ASSERT_EQ(nvme.received.size(), 1u);
      const host::NvmeReceived &r = nvme.received[0];
      EXPECT_EQ(r.pool_block, block.Get());
      EXPECT_EQ(r.pool_block_size, 4096u + (align > 1 ? align : 0));
      EXPECT_TRUE(r.pool_block_zeroed);
      EXPECT_TRUE(r.aligned);
      auto *start = static_cast<const UINT8 *>(block.Get());
      auto *transfer = static_cast<const UINT8 *>(r.TransferBuffer());
      EXPECT_LT(static_cast<size_t>(transfer - start), align > 1 ? align : 1u) << "the first such address";
      EXPECT_EQ(static_cast<const void *>(data), r.TransferBuffer());
      EXPECT_EQ(r.packet.CommandTimeout, kOneSecond);
      EXPECT_EQ(length, 4096u);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(data->MN), sizeof data->MN),
                "QEMU NVMe Ctrl" + std::string(26, ' '));
      EXPECT_EQ(fw.LiveBlocks(), 1u) << "the block is the guard's";
    }
    EXPECT_EQ(fw.LiveBlocks(), 0u);
  }
}

TEST_F(NvmeCommandTest, IdentifyReadReportsTheLengthPassThruLeft) {
  nvme.ReportTransferLength(0x06, 512);
  PoolBlock block(fw.BootServices());
  const NVME_IDENTIFY_CONTROLLER *data = nullptr;
  UINT32 length = 0;
  EXPECT_EQ(NvmeReadIdentifyController(nvme.PassThru(), kThreeSeconds, &block, &data, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 512u);
  ASSERT_EQ(nvme.received.size(), 1u);
  EXPECT_EQ(nvme.received[0].packet.CommandTimeout, kThreeSeconds);
  // The length is optional.
  PoolBlock again(fw.BootServices());
  EXPECT_EQ(NvmeReadIdentifyController(nvme.PassThru(), kOneSecond, &again, &data, nullptr), EFI_SUCCESS);
}

struct FailureCase {
  const char *name;
  bool allocation;  // else PassThru fails
  EFI_STATUS status;
  bool sent;
  bool block_held;
};

// Failures give their status, leave Data alone and nothing behind once
// the guard is gone.
TEST_F(NvmeCommandTest, IdentifyReadFailures) {
  const FailureCase cases[] = {
      {"NoPool", true, EFI_OUT_OF_RESOURCES, false, false},
      {"DeviceError", false, EFI_DEVICE_ERROR, true, true},
      {"Timeout", false, EFI_TIMEOUT, true, true},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    nvme.received.clear();
    if (c.allocation)
      fw.Fail(host::Svc::AllocatePool, c.status);
    else
      nvme.Fail(0x06, c.status);
    {
      PoolBlock block(fw.BootServices());
      const NVME_IDENTIFY_CONTROLLER *untouched = reinterpret_cast<const NVME_IDENTIFY_CONTROLLER *>(&block);
      const NVME_IDENTIFY_CONTROLLER *data = untouched;
      UINT32 length = 1234;
      EXPECT_EQ(NvmeReadIdentifyController(nvme.PassThru(), kOneSecond, &block, &data, &length), c.status);
      EXPECT_EQ(nvme.received.size(), c.sent ? 1u : 0u);
      EXPECT_EQ(block.Get() != nullptr, c.block_held);
      EXPECT_EQ(data, untouched);
      EXPECT_EQ(length, 1234u);
    }
    EXPECT_EQ(fw.LiveBlocks(), 0u);
    EXPECT_EQ(fw.BadFrees(), 0u);
  }
}

// ---- The layouts over bytes at any address ---------------------------------------

// The SMART / Health log is byte-packed: read in place from a buffer at an
// odd address (the sanitized build checks every access).
TEST_F(NvmeCommandTest, SmartHealthLogReadsInPlaceAtAnyAddress) {
  std::vector<UINT8> bytes(NVME_SMART_HEALTH_LOG_SIZE + 1, 0);
  UINT8 *page = bytes.data() + 1;
  page[0] = 0x11;
  page[1] = 0x3A;  // 0x013A = 314 K
  page[2] = 0x01;
  page[200] = 0x2C;  // sensor 1: 0x012C
  page[201] = 0x01;
  page[214] = 0x34;  // sensor 8: 0x1234
  page[215] = 0x12;
  page[228] = 0x78;  // thermal management temperature 2, total time
  page[231] = 0x01;
  const auto *log = reinterpret_cast<const NVME_SMART_HEALTH_LOG *>(page);
  EXPECT_EQ(log->CriticalWarning, 0x11);
  EXPECT_EQ(static_cast<unsigned>(log->CompositeTemperature), 314u);
  EXPECT_EQ(static_cast<unsigned>(log->TemperatureSensor[0]), 0x012Cu);
  EXPECT_EQ(static_cast<unsigned>(log->TemperatureSensor[7]), 0x1234u);
  EXPECT_EQ(static_cast<unsigned>(log->ThermalTotalTime[1]), 0x01000078u);
}

}  // namespace
