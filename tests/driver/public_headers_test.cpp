// The public headers as C++ callers see them: one definition of each layout,
// shared with the driver, and the C objects agree with it.
#include <gtest/gtest.h>

#include <cstddef>

#include "entry/driver.h"
#include "DiskSmartPlatform.h"
#include "DiskSmartProtocol.h"

extern "C" int DiskSmartHeadersCompileAsC(void);
extern "C" int DiskSmartHooksAlone(void);
extern "C" int DiskSmartWithOwnTypes(void);
extern "C" int DiskSmartProtocolAloneCxx(void);
extern "C" int DiskSmartPlatformAlone(void);

static_assert(sizeof(DISK_SMART_PROTOCOL) == 88);
static_assert(offsetof(DISK_SMART_PROTOCOL, Device) == 72);
static_assert(offsetof(DISK_SMART_PROTOCOL, Kind) == 84);
static_assert(sizeof(BOOT_MESSAGE_PROTOCOL) == 48);
static_assert(offsetof(BOOT_MESSAGE_PROTOCOL, ShowMessage) == 0x08);
static_assert(offsetof(BOOT_MESSAGE_PROTOCOL, PrepareMessages) == 0x28);
static_assert(sizeof(DISK_SMART_REPORT_HEADER) == 24);
static_assert(offsetof(DISK_SMART_REPORT_HEADER, EntryCount) == 0x0A);
static_assert(offsetof(DISK_SMART_REPORT_HEADER, TotalSize) == 0x0C);
static_assert(offsetof(DISK_SMART_REPORT_HEADER, Flags) == 0x10);
static_assert(sizeof(DISK_SMART_REPORT_ENTRY) == DISK_SMART_REPORT_ENTRY_SIZE && DISK_SMART_REPORT_ENTRY_SIZE == 224);
static_assert(offsetof(DISK_SMART_REPORT_ENTRY, DevicePathSize) == 0x04);
static_assert(offsetof(DISK_SMART_REPORT_ENTRY, DevicePath) == 0x06);
static_assert(offsetof(DISK_SMART_REPORT_ENTRY, Model) == 0x56);
static_assert(sizeof(DISK_SMART_REPORT) == DISK_SMART_REPORT_MAX_SIZE && DISK_SMART_REPORT_MAX_SIZE == 7192);
static_assert(offsetof(DISK_SMART_REPORT_ENTRY, PortMultiplierPort) == 0x7E && offsetof(DISK_SMART_REPORT_ENTRY, Counters) == 0xB8);

TEST(PublicHeaders, CAndCxxAgreeOnLayouts) {
  EXPECT_EQ(DiskSmartHeadersCompileAsC(), static_cast<int>(sizeof(DISK_SMART_PROTOCOL)));
  EXPECT_EQ(DiskSmartHooksAlone(), static_cast<int>(sizeof(DISK_SMART_HOOKS_PROTOCOL)));
  EXPECT_EQ(DiskSmartWithOwnTypes(), 0xF1DB + 16);
  EXPECT_EQ(DiskSmartProtocolAloneCxx(), 88);
  EXPECT_EQ(DiskSmartPlatformAlone(), 0xDBC9 + 48 + 6);
}
