// DiskSmartDiag's NVMe SMART / Health log decoder and section, the verdict
// line, and the output helpers (128-bit numbers, JSON text).
#include <gtest/gtest.h>

#include "diag/nvme_decode.h"
#include "diag/report.h"
#include "host/firmware.h"
#include "lib/nvme_command.h"
#include "tests/diag/diag_fixture.h"

using namespace diag;
using namespace diag_test;

namespace {

bool Has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

void Put128(std::vector<UINT8> &log, size_t at, UINT64 lo, UINT64 hi = 0) {
  for (int i = 0; i < 8; ++i) {
    log[at + i] = static_cast<UINT8>(lo >> (8 * i));
    log[at + 8 + i] = static_cast<UINT8>(hi >> (8 * i));
  }
}

// A Samsung 970 EVO Plus after a year and a half in a laptop.
std::vector<UINT8> LaptopLog() {
  std::vector<UINT8> log(512, 0);
  log[1] = 0x3F;  // 319 K
  log[2] = 0x01;
  log[3] = 100;
  log[4] = 10;
  log[5] = 3;
  Put128(log, 32, 29386458);
  Put128(log, 48, 41012877);
  Put128(log, 64, 412309871);
  Put128(log, 80, 920331781);
  Put128(log, 96, 1822);
  Put128(log, 112, 1411);
  Put128(log, 128, 3307);
  Put128(log, 144, 97);
  Put128(log, 160, 0);
  Put128(log, 176, 2154);
  log[192] = 2;  // warning temperature time: 2 minutes
  log[200] = 0x3F;
  log[201] = 0x01;  // sensor 1: 46 C
  log[202] = 0x4B;
  log[203] = 0x01;  // sensor 2: 58 C
  return log;
}

TEST(DiagNvmeHealth, EveryFieldByName) {
  std::vector<UINT8> raw = LaptopLog();
  NVME_HEALTH h;
  DecodeNvmeHealth(raw.data(), &h);
  EXPECT_EQ(h.TemperatureK, 319);
  EXPECT_EQ(KelvinToCelsius(h.TemperatureK), 46);
  EXPECT_EQ(h.SensorK[1], 331);
  Rendered text = Render(false, [&](REPORT &r) { ShowNvmeHealth(r, h); });
  EXPECT_EQ(text.Exit, 0u);
  EXPECT_TRUE(Has(text.Text,
                  "SMART/Health Information (NVMe Log 0x02)\n"
                  "Critical Warning:                   0x00\n"
                  "Temperature:                        46 Celsius\n"
                  "Available Spare:                    100%\n"
                  "Available Spare Threshold:          10%\n"
                  "Percentage Used:                    3%\n"
                  "Data Units Read:                    29386458\n"
                  "Data Units Written:                 41012877\n"
                  "Host Read Commands:                 412309871\n"
                  "Host Write Commands:                920331781\n"
                  "Controller Busy Time:               1822\n"
                  "Power Cycles:                       1411\n"
                  "Power On Hours:                     3307\n"
                  "Unsafe Shutdowns:                   97\n"
                  "Media and Data Integrity Errors:    0\n"
                  "Error Information Log Entries:      2154\n"
                  "Warning  Comp. Temperature Time:    2\n"
                  "Critical Comp. Temperature Time:    0\n"
                  "Temperature Sensor 1:               46 Celsius\n"
                  "Temperature Sensor 2:               58 Celsius\n"))
      << text.Text;
  EXPECT_FALSE(Has(text.Text, "Temperature Sensor 3"));
  Rendered json = Render(true, [&](REPORT &r) { ShowNvmeHealth(r, h); });
  std::string why;
  EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why;
  EXPECT_TRUE(Has(json.Text, "\"nvme_smart_health_information_log\": {\n    \"critical_warning\": 0,\n"
                             "    \"temperature\": 46,\n    \"available_spare\": 100,\n"
                             "    \"available_spare_threshold\": 10,\n    \"percentage_used\": 3,\n"
                             "    \"data_units_read\": 29386458,"))
      << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"num_err_log_entries\": 2154,\n    \"warning_temp_time\": 2,\n    \"critical_comp_time\": 0,\n"
                             "    \"temperature_sensors\": [\n      46,\n      58\n    ]"));
  EXPECT_TRUE(Has(json.Text, "\"temperature\": {\n    \"current\": 46\n  }"));
  EXPECT_TRUE(Has(json.Text, "\"power_on_time\": {\n    \"hours\": 3307\n  }"));
  EXPECT_TRUE(Has(json.Text, "\"power_cycle_count\": 1411"));
}

TEST(DiagNvmeHealth, EachWarningBitIsNamedAndFailsTheVerdict) {
  const char *const names[] = {"available spare has fallen below threshold", "temperature is above or below thresholds",
                               "NVM subsystem reliability has been degraded", "media has been placed in read only mode",
                               "volatile memory backup device has failed", "persistent memory region has become read-only"};
  for (UINTN bit = 0; bit < 6; ++bit) {
    std::vector<UINT8> raw = LaptopLog();
    raw[0] = static_cast<UINT8>(1u << bit);
    NVME_HEALTH h;
    DecodeNvmeHealth(raw.data(), &h);
    Rendered text = Render(false, [&](REPORT &r) {
      ShowVerdict(r, true, &raw[0]);
      ShowNvmeHealth(r, h);
    });
    EXPECT_EQ(text.Exit, kExitFailing) << bit;
    EXPECT_TRUE(Has(text.Text, "SMART overall-health self-assessment test result: FAILED!\n- " + std::string(names[bit]) + "\n"))
        << bit << "\n" << text.Text;
    EXPECT_TRUE(Has(text.Text, "  - " + std::string(names[bit]) + "\n")) << bit;
    Rendered json = Render(true, [&](REPORT &r) { ShowVerdict(r, true, &raw[0]); });
    EXPECT_TRUE(JsonCheck::Valid(json.Text));
    EXPECT_TRUE(Has(json.Text, "\"smart_status\": {\n    \"passed\": false,\n    \"nvme\": {\n      \"value\": " +
                                   std::to_string(1u << bit)))
        << json.Text;
    EXPECT_TRUE(Has(json.Text, "\"other\": 0\n")) << json.Text;
  }
}

// smart_status.nvme.other: the reserved bits 6 and 7 as they stand in the
// byte, beside the six named flags, as smartctl prints it; a drive with no
// warning has the value alone.
TEST(DiagNvmeHealth, ReservedWarningBitsGoUnderOther) {
  const struct {
    UINT8 Warning;
    const char *Other;  // null: no "other" key
    bool Spare;
    UINTN Reserved;  // "reserved warning bit" lines in the text
  } rows[] = {
      {0x40, "64", false, 1}, {0x80, "128", false, 1}, {0xC1, "192", true, 2}, {0x3F, "0", true, 0}, {0x00, nullptr, false, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(static_cast<unsigned>(row.Warning));
    Rendered json = Render(true, [&](REPORT &r) { ShowVerdict(r, false, &row.Warning); });
    std::string why;
    EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why;
    if (row.Other == nullptr) {
      EXPECT_FALSE(Has(json.Text, "\"other\"")) << json.Text;
      EXPECT_FALSE(Has(json.Text, "spare_below_threshold")) << json.Text;
    } else {
      EXPECT_TRUE(Has(json.Text, "\"persistent_memory_region_unreliable\": " +
                                     std::string((row.Warning & 0x20) != 0 ? "true" : "false") +
                                     ",\n      \"other\": " + row.Other + "\n    }"))
          << json.Text;
      EXPECT_TRUE(Has(json.Text, "\"spare_below_threshold\": " + std::string(row.Spare ? "true" : "false")))
          << json.Text;
    }
    Rendered text = Render(false, [&](REPORT &r) { ShowVerdict(r, false, &row.Warning); });
    UINTN lines = 0;
    for (std::string::size_type at = 0; (at = text.Text.find("- reserved warning bit\n", at)) != std::string::npos; ++at)
      ++lines;
    EXPECT_EQ(lines, row.Reserved) << text.Text;
  }
}

TEST(DiagNvmeHealth, AllOnesLogStaysReadable) {
  std::vector<UINT8> raw(512, 0xFF);
  NVME_HEALTH h;
  DecodeNvmeHealth(raw.data(), &h);
  Rendered text = Render(false, [&](REPORT &r) { ShowNvmeHealth(r, h); });
  EXPECT_TRUE(Has(text.Text, "Data Units Read:                    340282366920938463463374607431768211455\n"));
  EXPECT_TRUE(Has(text.Text, "  - reserved warning bit\n"));
  EXPECT_TRUE(Has(text.Text, "Temperature Sensor 8:               65262 Celsius\n"));
  Rendered json = Render(true, [&](REPORT &r) { ShowNvmeHealth(r, h); });
  std::string why;
  EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why;
  // Counters past 64 bits stay exact in the log object and are left out of
  // the 64-bit summaries.
  EXPECT_TRUE(Has(json.Text, "\"power_on_hours\": 340282366920938463463374607431768211455"));
  EXPECT_FALSE(Has(json.Text, "\"power_on_time\""));
}

TEST(DiagNvmeHealth, ZeroTemperatureIsNotReported) {
  std::vector<UINT8> raw(512, 0);
  NVME_HEALTH h;
  DecodeNvmeHealth(raw.data(), &h);
  Rendered text = Render(false, [&](REPORT &r) { ShowNvmeHealth(r, h); });
  EXPECT_TRUE(Has(text.Text, "Temperature:                        -\n"));
  EXPECT_FALSE(Has(Render(true, [&](REPORT &r) { ShowNvmeHealth(r, h); }).Text, "\"current\""));
}

TEST(DiagVerdict, SataPassesAndFails) {
  Rendered ok = Render(false, [&](REPORT &r) { ShowVerdict(r, false, nullptr); });
  EXPECT_EQ(ok.Text, "SMART overall-health self-assessment test result: PASSED\n");
  EXPECT_EQ(ok.Exit, 0u);
  Rendered bad = Render(false, [&](REPORT &r) { ShowVerdict(r, true, nullptr); });
  EXPECT_EQ(bad.Exit, kExitFailing);
  EXPECT_TRUE(Has(bad.Text, "Drive failure expected in less than 24 hours. SAVE ALL DATA."));
  EXPECT_TRUE(Has(Render(true, [&](REPORT &r) { ShowVerdict(r, false, nullptr); }).Text,
                  "\"smart_status\": {\n    \"passed\": true\n  }"));
}

TEST(DiagOutput, Uint128Decimal) {
  struct Case {
    UINT64 Lo, Hi;
    const char *Text;
  };
  const Case cases[] = {{0, 0, "0"},
                        {9, 0, "9"},
                        {~0ull, 0, "18446744073709551615"},
                        {0, 1, "18446744073709551616"},
                        {~0ull, ~0ull, "340282366920938463463374607431768211455"}};
  for (const Case &c : cases) {
    std::vector<UINT8> v(16);
    Put128(v, 0, c.Lo, c.Hi);
    char text[41];
    EXPECT_EQ(Uint128ToDecimal(v.data(), text), strlen(c.Text));
    EXPECT_STREQ(text, c.Text);
  }
}

TEST(DiagOutput, JsonEscapesAndNests) {
  std::string out;
  {
    Writer w(&StringSink, &out);
    Json j(w);
    j.Begin().Str("model", "A \"quoted\"\\name\x01\xC3").BeginArray("empty").EndArray().Begin("none").End();
    j.BeginArray("list").Num(nullptr, 1).Signed(nullptr, -273).Bool(nullptr, false).EndArray().End();
  }
  EXPECT_EQ(out,
            "{\n  \"model\": \"A \\\"quoted\\\"\\\\name\\u0001\\u00c3\",\n  \"empty\": [],\n  \"none\": {},\n"
            "  \"list\": [\n    1,\n    -273,\n    false\n  ]\n}\n");
  EXPECT_TRUE(JsonCheck::Valid(out));
}

TEST(DiagOutput, WriterColumnsAndLongText) {
  std::string out;
  {
    Writer w(&StringSink, &out);
    w.Dec(7, 3).Char('|').Dec(7, 3, '0').Char('|').Hex0x(0x2F, 4).Char('|').Left("ab", 4).Char('|').Right("ab", 4);
    w.Char('|').Signed(-5).Char('|').Signed(INT64_MIN);
    for (int i = 0; i < 300; ++i) w.Char('x');  // past the writer's buffer
  }
  EXPECT_EQ(out.substr(0, 50), "  7|007|0x002f|ab  |  ab|-5|-9223372036854775808xx");
  EXPECT_EQ(out.size(), 48u + 300u);
}

// --- Identify Controller and Identify Namespace ---

TEST(DiagNvmeIdentify, NamespaceFormatsAndSizes) {
  struct Case {
    const char *Name;
    UINT8 Nlbaf, Flbas;
    UINTN Format;  // where LBADS goes
    UINT8 Lbads;
    UINT32 LbaSize;
  };
  const Case cases[] = {
      {"format 0, 512 bytes", 0, 0x00, 0, 9, 512},
      {"format 1, 4096 bytes, metadata bit set", 1, 0x11, 1, 12, 4096},
      {"index past NLBAF", 1, 0x02, 2, 12, 0},
      {"LBADS below 9: not usable", 0, 0x00, 0, 8, 0},
      {"17 formats: bits 5-6 above bits 0-3", 16, 0x20, 16, 12, 4096},
      {"bits 5-6 ignored with 16 formats or fewer", 15, 0x21, 1, 13, 8192},
  };
  for (const Case &c : cases) {
    NVME_IDENTIFY_NAMESPACE ns = {};
    ns.NSZE = 1000;
    ns.NCAP = 900;
    ns.NUSE = 10;
    ns.NLBAF = c.Nlbaf;
    ns.FLBAS = c.Flbas;
    ns.LBAF[c.Format].LBADS = c.Lbads;
    NVME_NAMESPACE_INFO info;
    EXPECT_TRUE(DecodeNvmeNamespace(ns, 7, &info)) << c.Name;
    EXPECT_EQ(info.Id, 7u);
    EXPECT_EQ(info.Size, 1000u);
    EXPECT_EQ(info.Capacity, 900u);
    EXPECT_EQ(info.Utilization, 10u);
    EXPECT_EQ(info.LbaSize, c.LbaSize) << c.Name;
  }
  NVME_IDENTIFY_NAMESPACE inactive = {};
  NVME_NAMESPACE_INFO info;
  EXPECT_FALSE(DecodeNvmeNamespace(inactive, 2, &info));
}

TEST(DiagNvmeIdentify, BytesPast64BitsAndVersions) {
  UINT8 v[16];
  char text[41];
  BlocksToBytes(0xFFFFFFFFFFFFFFFFull, 4096, v);  // 2^64 - 1 blocks of 2^12 bytes
  Uint128ToDecimal(v, text);
  EXPECT_STREQ(text, "75557863725914323415040");
  BlocksToBytes(1000215216, 512, v);
  Uint128ToDecimal(v, text);
  EXPECT_STREQ(text, "512110190592");
  struct Version {
    UINT32 Value;
    const char *Text;
  };
  for (const Version &c : {Version{0x10300, "1.3"}, Version{0x20000, "2.0"}, Version{0x10401, "1.4.1"},
                           Version{0xFFFFFFFF, "65535.255.255"}}) {
    char t[16];
    NvmeVersionText(c.Value, t);
    EXPECT_STREQ(t, c.Text);
  }
}

// A Dell enterprise drive's controller as its published `smartctl -a -j`
// shows it (64 namespace ids, 7.68 TB, NVMe 2.0, subsystem vendor apart),
// one namespace of it, and a controller that reports no version or capacity.
TEST(DiagNvmeIdentify, ControllerInfoInJsonAndText) {
  std::vector<UINT8> id(4096, 0);
  auto put = [&](size_t at, UINT64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) id[at + i] = static_cast<UINT8>(value >> (8 * i));
  };
  put(0, 7695, 2);
  put(2, 4136, 2);
  put(80, 0x20000, 4);
  put(280, 7681501126656ull, 8);
  put(516, 64, 4);
  NVME_CONTROLLER_INFO c;
  DecodeNvmeController(*reinterpret_cast<const NVME_IDENTIFY_CONTROLLER *>(id.data()), &c);
  EXPECT_EQ(c.VendorId, 7695);
  EXPECT_EQ(c.Namespaces, 64u);
  NVME_NAMESPACE_INFO ns = {1, 1875366486, 1875366486, 94109328, 4096};
  Rendered json = Render(true, [&](REPORT &r) { ShowNvmeInfo(r, c, &ns, 1, true); });
  std::string why;
  EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why;
  EXPECT_TRUE(Has(json.Text, "\"nvme_pci_vendor\": {\n    \"id\": 7695,\n    \"subsystem_id\": 4136\n  },\n"
                             "  \"nvme_total_capacity\": 7681501126656,\n  \"nvme_version\": {\n    \"string\": \"2.0\",\n"
                             "    \"value\": 131072\n  },\n  \"nvme_number_of_namespaces\": 64,"))
      << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"user_capacity\": {\n    \"blocks\": 1875366486,\n    \"bytes\": 7681501126656\n  },\n"
                             "  \"logical_block_size\": 4096,"));
  Rendered text = Render(false, [&](REPORT &r) { ShowNvmeInfo(r, c, &ns, 1, true); });
  EXPECT_TRUE(Has(text.Text, "PCI Vendor ID:    0x1e0f\nPCI Vendor Subsystem ID: 0x1028\n"
                             "Total NVM Capacity: 7,681,501,126,656 bytes\nNVMe Version:     2.0\n"
                             "Number of Namespaces: 64\nNamespace 1 Size/Capacity: 7,681,501,126,656 bytes\n"
                             "Namespace 1 Utilization: 385,471,807,488 bytes\nNamespace 1 Formatted LBA Size: 4096\n"))
      << text.Text;
  // Nothing reported: the keys are left out; namespaces unreadable: no array, no capacity.
  std::vector<UINT8> blank(4096, 0);
  DecodeNvmeController(*reinterpret_cast<const NVME_IDENTIFY_CONTROLLER *>(blank.data()), &c);
  json = Render(true, [&](REPORT &r) { ShowNvmeInfo(r, c, nullptr, 0, false); });
  EXPECT_TRUE(JsonCheck::Valid(json.Text));
  EXPECT_FALSE(Has(json.Text, "nvme_total_capacity"));
  EXPECT_FALSE(Has(json.Text, "nvme_version"));
  EXPECT_FALSE(Has(json.Text, "nvme_namespaces"));
  EXPECT_FALSE(Has(json.Text, "user_capacity"));
  EXPECT_TRUE(Has(json.Text, "\"nvme_number_of_namespaces\": 0,"));
  // Read, but none active: an empty array.
  json = Render(true, [&](REPORT &r) { ShowNvmeInfo(r, c, nullptr, 0, true); });
  EXPECT_TRUE(Has(json.Text, "\"nvme_namespaces\": [],"));
}

TEST(DiagNvmeIdentify, IdentifyNamespaceCommand) {
  host::Firmware fw;
  NVME_ADMIN_COMMAND c;
  memset(&c, 0xA5, sizeof c);
  UINT8 buffer[16];
  NvmeBuildIdentifyNamespace(&c, 3, buffer, NVME_COMMAND_TIMEOUT);
  EXPECT_EQ(c.Command.Cdw0, 0x06u);
  EXPECT_EQ(c.Command.Flags, CDW10_VALID);
  EXPECT_EQ(c.Command.Nsid, 3u);
  EXPECT_EQ(c.Command.Cdw10, 0u);  // CNS 00h, controller id 0
  for (UINT32 dw : {c.Command.Cdw2, c.Command.Cdw3, c.Command.Cdw11, c.Command.Cdw12, c.Command.Cdw13,
                    c.Command.Cdw14, c.Command.Cdw15})
    EXPECT_EQ(dw, 0u);
  EXPECT_EQ(c.Packet.CommandTimeout, 10000000ull);
  EXPECT_EQ(c.Packet.TransferBuffer, buffer);
  EXPECT_EQ(c.Packet.TransferLength, 4096u);
  EXPECT_EQ(c.Packet.MetadataBuffer, nullptr);
  EXPECT_EQ(c.Packet.MetadataLength, 0u);
  EXPECT_EQ(c.Packet.QueueType, NVME_ADMIN_QUEUE);
  EXPECT_EQ(c.Packet.NvmeCmd, &c.Command);
  EXPECT_EQ(c.Packet.NvmeCompletion, &c.Completion);
  EXPECT_EQ(c.Completion.DW0 | c.Completion.DW1 | c.Completion.DW2 | c.Completion.DW3, 0u);
}

}  // namespace
