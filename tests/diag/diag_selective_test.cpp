// The selective self-test log (SMART log 09h) as smartctl 7.3 shows the same
// page: the span being read with the data page's self-test status, the
// other spans Not_testing, the flags' sentences and keys, LBAs of 64 bits.
#include <gtest/gtest.h>

#include "diag/ata_selective.h"
#include "tests/diag/diag_fixture.h"

using namespace diag;
using namespace diag_test;

namespace {

// Builds selective self-test log pages, decodes each one and checks how it is shown as text and as
// JSON. A table of cases drives the single test: SelectivePage lays out the page,
// DecodeSelectiveLog reads it, and ShowSelectiveLog combines it with a self-test status that does
// not come from this log. That status applies to the span the log names as current, and the others
// are shown as not being tested. The expected strings are fragments, so a case spells out just the
// part it is about.
struct Span {
  UINT64 Min, Max;
};

// Spans are pairs of 64-bit values, 16 bytes apart from offset 2. The log has room for five, and
// those not given stay at zero. currentSpan counts from 1, with 0 meaning that no span is being
// read.
Page SelectivePage(std::vector<Span> spans, UINT64 current, UINT16 currentSpan, UINT16 flags, UINT16 minutes) {
  Page p;
  p.Put16(0, 1);
  for (size_t i = 0; i < spans.size(); ++i) {
    p.Put64(2 + 16 * i, spans[i].Min);
    p.Put64(10 + 16 * i, spans[i].Max);
  }
  p.Put64(492, current);
  p.Put16(500, currentSpan);
  p.Put16(502, flags);
  p.Put16(508, minutes);
  // Sealing must come last, since the checksum covers the bytes written above and the test expects
  // it to be right.
  p.Seal();
  return p;
}

bool Has(const std::string &t, const std::string &p) { return t.find(p) != std::string::npos; }

TEST(DiagSelectiveLog, SpansStatusAndFlags) {
  struct Case {
    const char *Name;
    Page P;
    // The high four bits are the state and the low four the tenths still to do: 0xF3 is in
    // progress with 30% left, 0x25 interrupted with 50% left. The JSON gives the low digit as it
    // is, so 3 and not 30.
    UINT8 SelfTestStatus;
    const char *Text;
    const char *Json;
  };
  // The current range runs from the current LBA to 65535 above it, so 150 gives 150-65685, and the
  // edges case ends exactly at 2^64 - 1 without wrapping. In the flags, 0x02 enables the remainder
  // scan, 0x08 marks it pending and 0x10 active. 0x0A is therefore a pending scan and 0x12 a
  // running one, while 0x18 lacks the enabling bit and reads as no scan.
  const Case cases[] = {
      {"in progress", SelectivePage({{100, 200}}, 150, 1, 0x0000, 7), 0xF3,
       " SPAN  MIN_LBA  MAX_LBA  CURRENT_TEST_STATUS\n"
       "    1      100      200  Self_test_in_progress [30% left] (150-65685)\n"
       "    2        0        0  Not_testing\n"
       "    3        0        0  Not_testing\n"
       "    4        0        0  Not_testing\n"
       "    5        0        0  Not_testing\n"
       "Selective self-test flags (0x0):\n"
       "  After scanning selected spans, do NOT read-scan remainder of disk.\n"
       "If Selective self-test is pending on power-up, resume after 7 minute delay.\n",
       "\"table\": [\n      {\n        \"lba_min\": 100,\n        \"lba_max\": 200,\n        \"status\": {\n"
       "          \"value\": 243,\n          \"string\": \"Self_test_in_progress\",\n          \"remaining_percent\": 3\n"
       "        },\n        \"current_lba_min\": 150,\n        \"current_lba_max\": 65685\n      },\n      {\n"
       "        \"lba_min\": 0,\n        \"lba_max\": 0,\n        \"status\": {\n          \"value\": 243,\n"
       "          \"string\": \"Not_testing\"\n        }\n      },"},
      // Numbers wider than the headings widen the columns.
      {"wide", SelectivePage({{1, 2}, {123456789012ull, 999999999999ull}}, 150, 2, 0x0002, 7), 0x00,
       " SPAN       MIN_LBA       MAX_LBA  CURRENT_TEST_STATUS\n"
       "    1             1             2  Not_testing\n"
       "    2  123456789012  999999999999  Completed [00% left] (150-65685)\n",
       "\"flags\": {\n      \"value\": 2,\n      \"remainder_scan_enabled\": true,\n"
       "      \"remainder_scan_active\": false,\n      \"power_up_scan_pending\": false\n    },\n"
       "    \"power_up_scan_resume_minutes\": 7\n"},
      {"scan pending", SelectivePage({{5, 6}}, 150, 1, 0x000A, 60), 0x25,
       "    1        5        6  Interrupted [50% left] (150-65685)\n"
       "    2        0        0  Not_testing\n"
       "    3        0        0  Not_testing\n"
       "    4        0        0  Not_testing\n"
       "    5        0        0  Not_testing\n"
       "Selective self-test flags (0xa):\n"
       "  Read-scan of remainder of disk interrupted; will resume 60 min after power-up.\n"
       "If Selective self-test is pending on power-up, resume after 60 minute delay.\n",
       "\"string\": \"Interrupted\",\n          \"remaining_percent\": 5\n"},
      {"scanning", SelectivePage({{0, 0}}, 150, 0, 0x0012, 7), 0x00,
       "Selective self-test flags (0x12):\n  Currently read-scanning the remainder of the disk.\n",
       "\"value\": 18,\n      \"remainder_scan_enabled\": true,\n      \"remainder_scan_active\": true,\n"
       "      \"power_up_scan_pending\": false\n"},
      // Pending or active without the scan bit say nothing of a scan.
      {"no scan", SelectivePage({{5, 6}}, 150, 1, 0x0018, 7), 0x00,
       "Selective self-test flags (0x18):\n  After scanning selected spans, do NOT read-scan remainder of disk.\n",
       "\"flags\": {\n      \"value\": 24,\n      \"remainder_scan_enabled\": false\n    },"},
      // The current LBA of 64 bits, its 65,536 sectors to the end of the range; a status smartctl does not name.
      {"edges", SelectivePage({{100, 200}}, 0xFFFFFFFFFFFF0000ull, 1, 0xFFFF, 7), 0x90,
       "Unknown_status  [00% left] (18446744073709486080-18446744073709551615)\n",
       "\"string\": \"Unknown_status \",\n          \"remaining_percent\": 0\n        },\n"
       "        \"current_lba_min\": 18446744073709486080,\n        \"current_lba_max\": 18446744073709551615\n"},
      // A span number past the fifth: every span Not_testing.
      {"span 6", SelectivePage({{5, 6}}, 150, 6, 0x0000, 7), 0x00,
       "    1        5        6  Not_testing\n", "\"string\": \"Not_testing\"\n"},
  };
  for (const Case &c : cases) {
    SELECTIVE_LOG log;
    DecodeSelectiveLog(c.P.data(), &log);
    EXPECT_TRUE(log.ChecksumOk) << c.Name;
    // The status is passed beside the log because it belongs to the SMART data page, which this
    // test does not build.
    Rendered text = Render(false, [&](REPORT &r) { ShowSelectiveLog(r, log, c.SelfTestStatus); });
    EXPECT_TRUE(Has(text.Text, "SMART Selective self-test log data structure revision number 1\n")) << c.Name;
    EXPECT_TRUE(Has(text.Text, c.Text)) << c.Name << "\n" << text.Text;
    // Showing the log leaves the exit code at 0 in each case, including the interrupted test and
    // the unknown status.
    EXPECT_EQ(text.Exit, 0u) << c.Name;
    Rendered json = Render(true, [&](REPORT &r) { ShowSelectiveLog(r, log, c.SelfTestStatus); });
    std::string why;
    EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << c.Name << ": " << why;
    EXPECT_TRUE(Has(json.Text, c.Json)) << c.Name << "\n" << json.Text;
    // The percentage belongs to the current span alone. In JSON the other spans still carry the
    // status value, but no remaining_percent.
    EXPECT_FALSE(Has(text.Text, "Not_testing [")) << c.Name;
  }
}

}  // namespace
