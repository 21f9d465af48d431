// DiskSmartDiag's JSON against Debian's smartctl on the same pages: each
// case's pages are written to a folder with the tool's sections rendered
// from them (-i's details, -c, -A, -l error, -l selftest, -l selective), and
// tests/diag/smartctl_compare.py runs smartctl over the pages (its ATA
// ioctls answered from the files) and compares every key both give. The
// cases: QEMU's SATA disk as the tool reads it in OVMF, a solid-state and a
// rotating drive whose pages use every default format's bytes and the
// identify words the keys come from, and seeded random attribute tables.
// Skipped where smartctl or a C compiler is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diag/ata_decode.h"
#include "diag/ata_selective.h"
#include "diag/report.h"
#include "tests/diag/diag_fixture.h"

using namespace diag;
using namespace diag_test;
namespace fs = std::filesystem;

namespace {

struct Attribute {
  UINT8 Id;
  UINT16 Flags;
  UINT8 Value, Worst, Thresh;
  UINT64 Raw;
};

struct Drive {
  std::string Name;
  std::vector<std::pair<int, UINT16>> Words;  // IDENTIFY words beside the common ones
  std::vector<Attribute> Attributes;
  UINT8 OfflineCapability = 0x5B;
  UINT8 SelfTestStatus = 0x00;
  Page ErrorLog, SelfTestLog, SelectiveLog;
};

Page Identify(const Drive &d) {
  Page p;
  auto word = [&](int w, UINT16 v) { p.Put16(2 * static_cast<size_t>(w), v); };
  const std::string model = std::string("DISKSMART TEST DRIVE") + std::string(20, ' ');  // 40 characters
  for (int i = 0; i < 20; ++i) word(27 + i, static_cast<UINT16>((model[2 * i] << 8) | model[2 * i + 1]));
  for (int i = 0; i < 10; ++i) word(10 + i, 0x2020);
  for (int i = 0; i < 4; ++i) word(23 + i, 0x2020);
  word(0, 0x0040);
  word(49, 0x0300);
  word(80, 0x07F0);
  word(82, 0x746B);
  word(83, 0x7501);
  word(84, 0x4163);
  word(85, 0x7469);
  word(86, 0xB401);
  word(87, 0x4163);
  word(100, 0x8000);
  word(106, 0x4000);
  for (auto [w, v] : d.Words) word(w, v);
  p[510] = 0xA5;
  p.Seal();
  return p;
}

void Write(const fs::path &file, const Page &p) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(p.data()), 512);
}

// The case's folder: its pages and the tool's JSON of them.
void WriteCase(const fs::path &dir, const Drive &d) {
  fs::create_directories(dir);
  Page data, thresholds;
  data.Put16(0, 0x0010);
  thresholds.Put16(0, 0x0010);
  for (size_t i = 0; i < d.Attributes.size(); ++i) {
    const Attribute &a = d.Attributes[i];
    size_t at = 2 + 12 * i;
    data[at] = a.Id;
    data.Put16(at + 1, a.Flags);
    data[at + 3] = a.Value;
    data[at + 4] = a.Worst;
    for (int k = 0; k < 6; ++k) data[at + 5 + k] = static_cast<UINT8>(a.Raw >> (8 * k));
    thresholds[at] = a.Id;
    thresholds[at + 1] = a.Thresh;
  }
  data[362] = 0x82;
  data[363] = d.SelfTestStatus;
  data.Put16(364, 600);
  data[367] = d.OfflineCapability;
  data.Put16(368, 0x0003);
  data[370] = 0x01;
  data[372] = 2;
  data[373] = 30;
  data[374] = 5;
  data.Seal();
  thresholds.Seal();
  Page directory;  // the SMART logs the drive has: 01h, 06h, 09h, one sector each
  directory[0] = 1;
  directory[2 * kLogSummaryError] = 1;
  directory[2 * kLogSelfTest] = 1;
  directory[2 * kLogSelective] = 1;
  directory.Seal();
  Page identify = Identify(d);
  Write(dir / "identify.bin", identify);
  Write(dir / "data.bin", data);
  Write(dir / "thresholds.bin", thresholds);
  Write(dir / "log00.bin", directory);
  Write(dir / "log01.bin", d.ErrorLog);
  Write(dir / "log06.bin", d.SelfTestLog);
  Write(dir / "log09.bin", d.SelectiveLog);

  ATA_IDENTITY id;
  DecodeIdentify(identify.data(), &id);
  ATA_SMART_DATA smart;
  DecodeSmartData(data.data(), &smart);
  ApplyThresholds(thresholds.data(), &smart);
  smart.ThresholdsRead = true;
  smart.Rotation = id.Rotation;
  ERROR_LOG errors;
  DecodeErrorLog(d.ErrorLog.data(), &errors);
  SELF_TEST_LOG tests;
  DecodeSelfTestLog(d.SelfTestLog.data(), &tests);
  SELECTIVE_LOG selective;
  DecodeSelectiveLog(d.SelectiveLog.data(), &selective);
  Rendered json = Render(true, [&](REPORT &r) {
    ShowAtaInfo(r, id);
    ShowCapabilities(r, smart, 255, 0, &id);
    ShowAttributes(r, smart);
    JsonAtaSummary(r, smart);
    ShowErrorLog(r, errors);
    ShowSelfTestLog(r, tests);
    if (smart.OfflineCapability & kOfflineSelective) ShowSelectiveLog(r, selective, smart.SelfTestStatus);
  });
  std::ofstream(dir / "tool.json") << json.Text;
}

Page EmptyLog(UINT8 revision) {
  Page p;
  p[0] = revision;
  p.Seal();
  return p;
}

// The summary error log: five entries, each a failing command in the last
// command structure and a command before it.
Page ErrorLog() {
  struct Entry {
    UINT8 Command, Features, Error, Count;
  };
  const Entry entries[5] = {{0x60, 0x00, 0x84, 0x08}, {0xC8, 0x00, 0x40, 0xC8}, {0xEF, 0x03, 0x04, 0x00},
                            {0xB0, 0xD5, 0x04, 0x01}, {0x35, 0x00, 0x10, 0x00}};
  Page p;
  p[0] = 1;
  p[1] = 5;
  for (size_t e = 0; e < 5; ++e) {
    size_t at = 2 + 90 * e;
    UINT32 lba = 0x07FFAA67u - static_cast<UINT32>(e);
    for (size_t c = 3; c < 5; ++c) {
      size_t q = at + 12 * c;
      p[q + 1] = c == 4 ? entries[e].Features : 0x10;
      p[q + 2] = entries[e].Count;
      p[q + 3] = static_cast<UINT8>(lba);
      p[q + 4] = static_cast<UINT8>(lba >> 8);
      p[q + 5] = static_cast<UINT8>(lba >> 16);
      p[q + 6] = static_cast<UINT8>(0x40 | (lba >> 24));
      p[q + 7] = c == 4 ? entries[e].Command : 0xEF;
      p.Put32(q + 8, 90061001u + static_cast<UINT32>(100 * c));
    }
    size_t r = at + 60;
    p[r + 1] = entries[e].Error;
    p[r + 2] = entries[e].Count;
    p[r + 3] = static_cast<UINT8>(lba);
    p[r + 4] = static_cast<UINT8>(lba >> 8);
    p[r + 5] = static_cast<UINT8>(lba >> 16);
    p[r + 6] = static_cast<UINT8>(0x40 | (lba >> 24));
    p[r + 7] = 0x51;
    p[r + 27] = static_cast<UINT8>(e);
    p.Put16(r + 28, static_cast<UINT16>(21000 + e));
  }
  p.Put16(452, 9);
  p.Seal();
  return p;
}

// A self-test log of vendor, reserved and standard types, every status.
Page SelfTestLog() {
  Page p;
  p.Put16(0, 1);
  const UINT8 types[16] = {0x01, 0x02, 0x81, 0xDF, 0x40, 0x05, 0x7F, 0x84, 0x03, 0x90, 0x82, 0x01, 0x02, 0x80, 0xFF, 0x04};
  for (size_t i = 0; i < 16; ++i) {
    size_t at = 2 + 24 * i;
    p[at] = types[i];
    p[at + 1] = static_cast<UINT8>((i << 4) | (i % 10));
    p.Put16(at + 2, static_cast<UINT16>(1000 + i));
    p.Put32(at + 5, 123456u + static_cast<UINT32>(i));
  }
  p[508] = 16;
  p.Seal();
  return p;
}

Page SelectiveLog(UINT16 span, UINT16 flags) {
  Page p;
  p.Put16(0, 1);
  p.Put64(2, 100);
  p.Put64(10, 200);
  p.Put64(18, 123456789012ull);
  p.Put64(26, 999999999999ull);
  p.Put64(492, 150);
  p.Put16(500, span);
  p.Put16(502, flags);
  p.Put16(508, 60);
  p.Seal();
  return p;
}

// The default formats' bytes at their edges, and the ids whose names depend on the drive's kind.
std::vector<Attribute> EdgeAttributes() {
  return {{3, 0x0027, 100, 100, 21, 0x0000FFFF00B4ull},    {5, 0x0033, 100, 100, 36, 0x060504030201ull},
          {9, 0x0032, 90, 90, 0, 0x0022690084DDull},        {190, 0x0022, 65, 60, 45, 0x0027001C0023ull},
          {194, 0x0022, 65, 60, 0, 0x001300000023ull},      {196, 0x0032, 100, 100, 0, 0x000100000000ull},
          {240, 0x0032, 100, 100, 0, 0xFFFFFFFFFFFFull},   {180, 0x0013, 100, 100, 10, 1},
          {202, 0x0032, 100, 100, 0, 2},                    {230, 0x0032, 100, 100, 0, 3},
          {233, 0x0032, 99, 99, 0, 4},                      {170, 0x0033, 100, 100, 10, 5},
          {178, 0x0032, 100, 100, 0, 6},                    {12, 0x0032, 100, 100, 0, 0xFFFFFFFFFFFFull},
          {231, 0x0013, 100, 100, 0, 7},                    {254, 0x0032, 100, 100, 0, 8}};
}

}  // namespace

TEST(DiagSmartctl, SharedKeysAgreeWithSmartctl) {
  fs::path root = fs::temp_directory_path() / ("diag_smartctl_" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::vector<Drive> drives;

  // QEMU's SATA disk as DiskSmartDiag reads it in OVMF (tests/qemu/diag_json.args).
  Drive qemu;
  qemu.Name = "qemu";
  qemu.Words = {{81, 0x0016}, {80, 0x00F0}, {169, 0x0001}, {69, 0x4000}};
  qemu.Attributes = {{1, 0x0003, 100, 100, 6, 0},       {3, 0x0003, 100, 100, 0, 16},
                     {4, 0x0002, 100, 100, 20, 100},    {5, 0x0003, 100, 100, 36, 0},
                     {9, 0x0003, 100, 100, 0, 1},       {12, 0x0003, 100, 100, 0, 0},
                     {190, 0x0003, 69, 69, 50, 0x1F1F001Full}};
  qemu.OfflineCapability = 0x19;
  qemu.ErrorLog = EmptyLog(1);
  qemu.SelfTestLog = EmptyLog(1);
  qemu.SelectiveLog = EmptyLog(1);
  drives.push_back(qemu);

  Drive ssd;
  ssd.Name = "ssd";
  ssd.Words = {{217, 0x0001}, {81, 0xFFFF}, {169, 0x0001}, {69, 0x4020}, {206, 0x003D},
               {170, 0x4142}, {171, 0x4344}, {172, 0x2020}, {173, 0x2020}};
  ssd.Attributes = EdgeAttributes();
  ssd.SelfTestStatus = 0xF3;
  ssd.ErrorLog = ErrorLog();
  ssd.SelfTestLog = SelfTestLog();
  ssd.SelectiveLog = SelectiveLog(1, 0x0012);
  drives.push_back(ssd);

  Drive hdd = ssd;
  hdd.Name = "hdd";
  hdd.Words = {{217, 7200}, {81, 0x006D}, {206, 0x0001}};
  hdd.SelfTestStatus = 0x25;
  hdd.SelectiveLog = SelectiveLog(2, 0x000A);
  drives.push_back(hdd);

  // Random attribute tables: the default formats' ids and 22 others, each
  // once, in a random order; bytes biased to the values the formats test.
  std::mt19937 random(20270104);
  const UINT8 edges[] = {0, 0, 0, 1, 25, 39, 40, 120, 121, 0x7F, 0x80, 0xC4, 0xC3, 0xFE};
  for (int n = 0; n < 12; ++n) {
    Drive d;
    d.Name = "random" + std::to_string(n);
    d.Words = {{217, static_cast<UINT16>(n % 3 == 0 ? 1 : n % 3 == 1 ? 5400 : 0)}};
    std::vector<UINT8> ids = {3, 5, 9, 12, 190, 194, 196, 240};
    while (ids.size() < 30) {
      UINT8 id = static_cast<UINT8>(1 + random() % 254);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::shuffle(ids.begin(), ids.end(), random);
    for (UINT8 id : ids) {
      UINT64 raw = 0;
      for (int k = 0; k < 6; ++k) {
        UINT8 b = random() % 3 == 0 ? static_cast<UINT8>(random()) : edges[random() % sizeof edges];
        if (k % 2 == 1 && b >= 0xFE) b = 0;  // bytes 1, 3, 5 of FEh-FFh beside a negative byte: a 16-bit minimum (a stated departure)
        raw |= static_cast<UINT64>(b) << (8 * k);
      }
      d.Attributes.push_back({id, static_cast<UINT16>(random() & 0x3F), 100, 100, 0, raw});
    }
    d.ErrorLog = EmptyLog(1);
    d.SelfTestLog = EmptyLog(1);
    d.SelectiveLog = EmptyLog(1);
    drives.push_back(d);
  }

  std::string command = "python3 " + std::string(DISKSMART_SOURCE_DIR) + "/tests/diag/smartctl_compare.py " +
                        std::string(DISKSMART_SOURCE_DIR) + "/tests/diag/smartctl_pages_shim.c";
  for (const Drive &d : drives) {
    WriteCase(root / d.Name, d);
    command += " " + (root / d.Name).string();
  }
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  int status = pclose(pipe);
  if (std::getenv("DISKSMART_KEEP_PAGES") == nullptr) fs::remove_all(root);  // kept: to run smartctl on them again
  else std::printf("pages kept in %s\n", root.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  std::printf("%s", output.c_str());
}
