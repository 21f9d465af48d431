// DiskSmartDiag's ATA decoders and sections on real-world pages (a healthy
// hard disk, a failing one, a self-test log that has wrapped, an error log
// with entries) and on hostile ones (checksums wrong, indexes past the end,
// all 0xFF).
#include <gtest/gtest.h>

#include <cstdio>

#include "diag/ata_decode.h"
#include "diag/report.h"
#include "tests/diag/diag_fixture.h"

using namespace diag;
using namespace diag_test;

namespace {

struct Attr {
  UINT8 Id;
  UINT16 Flags;
  UINT8 Value, Worst, Thresh;
  UINT64 Raw;
};

// A data page and a thresholds page with these attributes, slot by slot.
void BuildPages(const std::vector<Attr> &attrs, Page *data, Page *thresholds) {
  data->Put16(0, 0x0010);
  thresholds->Put16(0, 0x0010);
  for (size_t i = 0; i < attrs.size(); ++i) {
    size_t at = 2 + 12 * i;
    (*data)[at] = attrs[i].Id;
    data->Put16(at + 1, attrs[i].Flags);
    (*data)[at + 3] = attrs[i].Value;
    (*data)[at + 4] = attrs[i].Worst;
    for (int k = 0; k < 6; ++k) (*data)[at + 5 + k] = static_cast<UINT8>(attrs[i].Raw >> (8 * k));
    (*thresholds)[at] = attrs[i].Id;
    (*thresholds)[at + 1] = attrs[i].Thresh;
  }
  (*data)[362] = 0x82;
  (*data)[363] = 0x00;
  data->Put16(364, 11280);
  (*data)[367] = 0x7B;
  data->Put16(368, 0x0003);
  (*data)[370] = 0x01;
  (*data)[372] = 2;
  (*data)[373] = 0xFF;  // extended time in the word at 375
  data->Put16(375, 117);
  (*data)[374] = 5;
  data->Seal();
  thresholds->Seal();
}

// A WD Blue 1 TB desk drive after two and a half years.
const std::vector<Attr> kHealthy = {
    {1, 0x002F, 200, 200, 51, 0},      {3, 0x0027, 171, 170, 21, 2441}, {4, 0x0032, 100, 100, 0, 1051},
    {5, 0x0033, 200, 200, 140, 0},     {7, 0x002E, 200, 200, 0, 0},     {9, 0x0032, 71, 71, 0, 21503},
    {10, 0x0032, 100, 100, 0, 0},      {12, 0x0032, 100, 100, 0, 1046}, {194, 0x0022, 112, 97, 0, 31},
    {197, 0x0032, 200, 200, 0, 0},     {199, 0x0032, 200, 200, 0, 0},   {200, 0x0008, 200, 200, 0, 0},
    {0xE9, 0x0032, 100, 100, 0, 0x1234}};

// The same model worn out: reallocations exhausted (value 1 at threshold
// 140), the spin-up time once below its threshold, pending sectors.
const std::vector<Attr> kFailing = {
    {1, 0x002F, 199, 199, 51, 1532},   {3, 0x0027, 171, 20, 21, 2441},  {5, 0x0033, 1, 1, 140, 3952},
    {9, 0x0032, 40, 40, 0, 44012},     {187, 0x0032, 100, 100, 0, 91},  {197, 0x0032, 200, 200, 0, 24},
    {198, 0x0030, 200, 200, 0, 18}};

ATA_SMART_DATA Decode(const std::vector<Attr> &attrs) {
  Page data, thresholds;
  BuildPages(attrs, &data, &thresholds);
  ATA_SMART_DATA d;
  DecodeSmartData(data.data(), &d);
  ApplyThresholds(thresholds.data(), &d);
  return d;
}

bool Has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

TEST(DiagAtaData, HealthyDriveDecodesEveryFieldAndPasses) {
  ATA_SMART_DATA d = Decode(kHealthy);
  ASSERT_EQ(d.Count, kHealthy.size());
  EXPECT_TRUE(d.ChecksumOk);
  EXPECT_TRUE(d.ThresholdsChecksumOk);
  EXPECT_EQ(d.Revision, 0x10);
  EXPECT_EQ(d.Attribute[1].Id, 3);
  EXPECT_EQ(d.Attribute[1].Threshold, 21);
  EXPECT_EQ(AttributeRaw(d.Attribute[5]), 21503u);
  EXPECT_EQ(d.ShortMinutes, 2);
  EXPECT_EQ(d.ExtendedMinutes, 117);  // 0xFF at 373: the word at 375
  EXPECT_EQ(d.OfflineSeconds, 11280);

  Rendered text = Render(false, [&](REPORT &r) { ShowAttributes(r, d); });
  EXPECT_EQ(text.Exit, 0u);
  EXPECT_TRUE(Has(text.Text,
                  "  3 Spin_Up_Time            0x0027   171   170   021    Pre-fail  Always       -       2441\n"))
      << text.Text;
  EXPECT_TRUE(Has(text.Text,
                  "194 Temperature_Celsius     0x0022   112   097   000    Old_age   Always       -       31\n"));
  // A wear attribute from the name table.
  EXPECT_TRUE(Has(text.Text, "233 Media_Wearout_Indicator"));
  EXPECT_TRUE(Has(text.Text, "200 Multi_Zone_Error_Rate   0x0008   200   200   000    Old_age   Offline"));

  Rendered json = Render(true, [&](REPORT &r) {
    ShowAttributes(r, d);
    JsonAtaSummary(r, d);
  });
  std::string why;
  EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why << "\n" << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"id\": 9,\n        \"name\": \"Power_On_Hours\",\n        \"value\": 71,\n"
                             "        \"worst\": 71,\n        \"thresh\": 0,\n        \"when_failed\": \"\""))
      << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"string\": \"PO--CK \""));
  EXPECT_TRUE(Has(json.Text, "\"temperature\": {\n    \"current\": 31\n  }"));
  EXPECT_TRUE(Has(json.Text, "\"power_on_time\": {\n    \"hours\": 21503\n  }"));
  EXPECT_TRUE(Has(json.Text, "\"power_cycle_count\": 1046"));
  EXPECT_TRUE(Has(json.Text, "\"exit_status\": 0"));
}

// The raw values of smartctl's default formats, each row as smartctl 7.3
// prints the same bytes (raw bytes 0-5 written from the low end).
TEST(DiagAtaData, DefaultRawFormats) {
  struct Case {
    UINT8 Id;
    UINT64 Raw;
    const char *Text;
  };
  const Case cases[] = {
      // tempminmax (190, 194): byte 0, the lowest and highest in bytes 2 and 4, 1 and 2, or 2 and 3
      {194, 0x0027001C0023ull, "35 (Min/Max 28/39)"},
      {194, 0x001C00270023ull, "35 (Min/Max 28/39)"},     // the other way round
      {194, 0x001300000023ull, "35 (0 19 0 0 0)"},        // 19 does not bracket 35
      {190, 0x000000271C23ull, "35 (Min/Max 28/39)"},     // bytes 1 and 2
      {190, 0x0000271C0023ull, "35 (Min/Max 28/39)"},     // bytes 2 and 3
      {194, 0x030D2C280028ull, "40 (Min/Max 40/44 #781)"},  // bytes 2 and 3, a count in bytes 4-5
      {194, 0x00012C280028ull, "40 (Min/Max 40/44 #1)"},
      {194, 0x7FFF28140028ull, "40 (127 255 40 20 0)"},   // a count of 32767 is none
      {194, 0x0001271C0023ull, "35 (0 1 39 28 0)"},       // a count needs a highest of 40 or more
      {194, 0x007800C400C4ull, "-60 (Min/Max -60/120)"},  // signed, the range's both ends
      {194, 0x007900C400C4ull, "196 (0 121 0 196 0)"},    // past 120: bytes unsigned
      {194, 0x000000FF0000ull, "0 (0 0 0 255 0)"},        // -1/0 is no record
      {194, 0x00000000001Full, "31"},
      {194, 0x0000000000F0ull, "-16"},
      {190, 0x00001F1F001Full, "31 (Min/Max 31/31)"},     // QEMU's bytes
      {190, 0x0100001C0023ull, "35 (1 0 0 28 0)"},        // byte 5 set: no layout
      // raw16(avg16) (3): word 0, "(Average w1)"; word 2 is not shown
      {3, 0x000000BB00B4ull, "180 (Average 187)"},
      {3, 0xFFFF000000B4ull, "180"},
      {3, 0xFFFFFFFFFFFFull, "65535 (Average 65535)"},
      // raw16(raw16) (5, 196): word 0, "(w2 w1)" when either is not 0
      {5, 0x060504030201ull, "513 (1541 1027)"},
      {196, 0x000100000000ull, "0 (1 0)"},
      {5, 0x000000000008ull, "8"},
      // raw24(raw8) (9, 240): bytes 0-2, "(b5 b4 b3)" when any is not 0
      {9, 0x0022690084DDull, "34013 (0 34 105)"},
      {240, 0x060504030201ull, "197121 (6 5 4)"},
      {9, 0xFFFFFFFFFFFFull, "16777215 (255 255 255)"},
      {9, 0x000000FFFFFFull, "16777215"},
      {12, 0xFFFFFFFFFFFFull, "281474976710655"},         // raw48
  };
  for (const Case &c : cases) {
    ATA_SMART_DATA d = Decode({{c.Id, 0x0022, 100, 100, 0, c.Raw}});
    Rendered text = Render(false, [&](REPORT &r) { ShowAttributes(r, d); });
    EXPECT_TRUE(Has(text.Text, std::string("       -       ") + c.Text + "\n")) << c.Text << "\n" << text.Text;
    Rendered json = Render(true, [&](REPORT &r) { ShowAttributes(r, d); });
    EXPECT_TRUE(Has(json.Text, std::string("\"string\": \"") + c.Text + "\"")) << json.Text;
    EXPECT_TRUE(Has(json.Text, "\"value\": " + std::to_string(c.Raw) + ",")) << json.Text;
  }
}

// smartctl's default names where they depend on the drive's kind (IDENTIFY
// word 217: 1 solid state, 0401h-FFFEh a rotation rate).
TEST(DiagAtaData, DefaultNamesByKindOfDrive) {
  struct Case {
    UINT8 Id;
    UINT16 Rotation;
    const char *Name;
  };
  const Case cases[] = {
      {180, 0, "Unused_Rsvd_Blk_Cnt_Tot"},   {180, 1, "Unused_Rsvd_Blk_Cnt_Tot"},
      {180, 7200, "Unknown_HDD_Attribute"},  {180, 0x0401, "Unknown_HDD_Attribute"},
      {180, 0x0400, "Unused_Rsvd_Blk_Cnt_Tot"}, {180, 0xFFFF, "Unused_Rsvd_Blk_Cnt_Tot"},
      {202, 1, "Unknown_SSD_Attribute"},     {202, 5400, "Data_Address_Mark_Errs"},
      {230, 1, "Unknown_SSD_Attribute"},     {230, 0, "Head_Amplitude"},
      {240, 1, "Unknown_SSD_Attribute"},     {233, 0xFFFE, "Unknown_HDD_Attribute"},
      {178, 1, "Used_Rsvd_Blk_Cnt_Chip"},    {181, 7200, "Program_Fail_Cnt_Total"},
      {9, 1, "Power_On_Hours"},              {9, 7200, "Power_On_Hours"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(AttributeName(c.Id, c.Rotation), c.Name) << int(c.Id) << " " << c.Rotation;
  }
  // Not in smartctl's default table: shown by number.
  for (UINT8 id : {170, 171, 172, 173, 174, 185}) EXPECT_EQ(AttributeName(id, 1), nullptr) << int(id);
  ATA_SMART_DATA d = Decode({{202, 0x0032, 100, 100, 0, 1}, {240, 0x0032, 100, 100, 0, 0x060504030201ull}});
  d.Rotation = 1;
  Rendered text = Render(false, [&](REPORT &r) { ShowAttributes(r, d); });
  EXPECT_TRUE(Has(text.Text, "202 Unknown_SSD_Attribute   0x0032")) << text.Text;
  EXPECT_TRUE(Has(text.Text, "240 Unknown_SSD_Attribute   0x0032   100   100   000    Old_age   Always       -       197121 (6 5 4)\n"))
      << text.Text;
}

// temperature, power_on_time and power_cycle_count as smartctl 7.3 gives
// them for the same attributes: the first 194, else 190, whose byte 0 is
// 1..127; 9's bytes 0-2 when byte 3 is 0; 12 when it fits 32 bits.
TEST(DiagAtaData, SummaryKeysAsSmartctlGivesThem) {
  struct Case {
    std::vector<Attr> Attributes;
    const char *Json;     // null: the key is left out
    const char *Key;
  };
  const Case cases[] = {
      {{{194, 0x22, 100, 100, 0, 0}, {190, 0x22, 100, 100, 0, 25}}, "\"temperature\": {\n    \"current\": 25\n  }", "temperature"},
      {{{194, 0x22, 100, 100, 0, 200}, {190, 0x22, 100, 100, 0, 25}}, "\"current\": 25\n", "temperature"},
      {{{190, 0x22, 100, 100, 0, 30}, {194, 0x22, 100, 100, 0, 40}}, "\"current\": 40\n", "temperature"},
      {{{194, 0x22, 100, 100, 0, 127}}, "\"current\": 127\n", "temperature"},
      {{{194, 0x22, 100, 100, 0, 0xF0}}, nullptr, "temperature"},
      {{{9, 0x32, 100, 100, 0, 0x0022000084DDull}}, "\"power_on_time\": {\n    \"hours\": 34013\n  }", "power_on_time"},
      {{{9, 0x32, 100, 100, 0, 0x0000000184DDull}}, "\"hours\": 99549\n", "power_on_time"},
      {{{9, 0x32, 100, 100, 0, 0x0000690084DDull}}, nullptr, "power_on_time"},  // byte 3 set
      {{{12, 0x32, 100, 100, 0, 0xFFFFFFFFull}}, "\"power_cycle_count\": 4294967295", "power_cycle_count"},
      {{{12, 0x32, 100, 100, 0, 0x100000005ull}}, nullptr, "power_cycle_count"},
  };
  for (const Case &c : cases) {
    ATA_SMART_DATA d = Decode(c.Attributes);
    Rendered json = Render(true, [&](REPORT &r) { JsonAtaSummary(r, d); });
    if (c.Json != nullptr)
      EXPECT_TRUE(Has(json.Text, c.Json)) << c.Json << "\n" << json.Text;
    else
      EXPECT_FALSE(Has(json.Text, std::string("\"") + c.Key + "\"")) << json.Text;
  }
}

TEST(DiagAtaData, UnknownIdsAreShownByNumber) {
  ATA_SMART_DATA d = Decode({{0x99, 0x0032, 100, 100, 0, 7}});
  EXPECT_EQ(AttributeName(0x99, 0), nullptr);
  Rendered text = Render(false, [&](REPORT &r) { ShowAttributes(r, d); });
  EXPECT_TRUE(Has(text.Text, "153 Unknown_Attribute       0x0032")) << text.Text;
}

TEST(DiagAtaData, FailingDriveFlagsNowAndPast) {
  ATA_SMART_DATA d = Decode(kFailing);
  EXPECT_EQ(AttributeWhenFailed(d.Attribute[2]), FAILED_NOW);   // 5: 1 <= 140
  EXPECT_EQ(AttributeWhenFailed(d.Attribute[1]), FAILED_PAST);  // 3: worst 20 <= 21
  EXPECT_EQ(AttributeWhenFailed(d.Attribute[4]), FAILED_NEVER); // 187: threshold 0 never fails
  Rendered text = Render(false, [&](REPORT &r) { ShowAttributes(r, d); });
  EXPECT_EQ(text.Exit, kExitAttrNow | kExitAttrPast);
  EXPECT_TRUE(Has(text.Text, "  5 Reallocated_Sector_Ct   0x0033   001   001   140    Pre-fail  Always   FAILING_NOW 3952\n"))
      << text.Text;
  EXPECT_TRUE(Has(text.Text, "  3 Spin_Up_Time            0x0027   171   020   021    Pre-fail  Always   In_the_past 2441\n"));
  Rendered json = Render(true, [&](REPORT &r) { ShowAttributes(r, d); });
  EXPECT_TRUE(JsonCheck::Valid(json.Text));
  EXPECT_TRUE(Has(json.Text, "\"when_failed\": \"now\""));
  EXPECT_TRUE(Has(json.Text, "\"when_failed\": \"past\""));
  EXPECT_TRUE(Has(json.Text, "\"exit_status\": 48"));
}

// The verdict at the threshold's edges, on the worn-out drive's page with
// Reallocated_Sector_Ct (threshold 140) moved: a value equal to its
// threshold fails now (0x10, and not 0x20 although its worst is at the
// threshold too), one above it with a worst at it failed in the past.
TEST(DiagAtaData, ValuesAtTheThresholdFailNow) {
  struct Case {
    const char *Name;
    UINT8 Value, Worst;
    WHEN_FAILED When;
    const char *Column;    // the text table's WHEN_FAILED column
    const char *Json;      // when_failed
    UINT32 Exit;
  };
  const Case cases[] = {
      {"value and worst at the threshold", 140, 140, FAILED_NOW, "FAILING_NOW", "now", kExitAttrNow},
      {"value one below", 139, 139, FAILED_NOW, "FAILING_NOW", "now", kExitAttrNow},
      {"value at it, worst below", 140, 100, FAILED_NOW, "FAILING_NOW", "now", kExitAttrNow},
      {"worst at it, value above", 141, 140, FAILED_PAST, "In_the_past", "past", kExitAttrPast},
      {"both one above", 141, 141, FAILED_NEVER, "    -", "", 0},
  };
  for (const Case &c : cases) {
    std::vector<Attr> attrs = kFailing;
    attrs[2].Value = c.Value;  // id 5, threshold 140
    attrs[2].Worst = c.Worst;
    attrs[1].Worst = 170;      // spin-up time no longer failed in the past
    ATA_SMART_DATA d = Decode(attrs);
    ASSERT_EQ(d.Attribute[2].Id, 5) << c.Name;
    EXPECT_EQ(AttributeWhenFailed(d.Attribute[2]), c.When) << c.Name;
    Rendered text = Render(false, [&](REPORT &r) { ShowAttributes(r, d); });
    EXPECT_EQ(text.Exit, c.Exit) << c.Name;
    char value[4], worst[4];
    snprintf(value, sizeof value, "%03u", c.Value);
    snprintf(worst, sizeof worst, "%03u", c.Worst);
    std::string row = std::string("  5 Reallocated_Sector_Ct   0x0033   ") + value + "   " + worst +
                      "   140    Pre-fail  Always   " + c.Column;
    EXPECT_TRUE(Has(text.Text, row)) << c.Name << "\n" << text.Text;
    Rendered json = Render(true, [&](REPORT &r) { ShowAttributes(r, d); });
    EXPECT_TRUE(JsonCheck::Valid(json.Text)) << c.Name;
    EXPECT_TRUE(Has(json.Text, "\"thresh\": 140,\n        \"when_failed\": \"" + std::string(c.Json) + "\"")) << c.Name << "\n" << json.Text;
    EXPECT_TRUE(Has(json.Text, "\"exit_status\": " + std::to_string(c.Exit))) << c.Name;
  }
}

TEST(DiagAtaData, ValuesOutsideTheValidRangeNeverFail) {
  // 0 and 254/255 are not normalised values: no verdict from them.
  for (UINT8 v : {UINT8{0}, UINT8{0xFE}, UINT8{0xFF}}) {
    ATA_ATTRIBUTE a = {5, 0x0033, v, v, {}, 0xFF, true};
    EXPECT_EQ(AttributeWhenFailed(a), FAILED_NEVER) << int(v);
  }
  ATA_ATTRIBUTE noThreshold = {5, 0x0033, 1, 1, {}, 0, false};
  EXPECT_EQ(AttributeWhenFailed(noThreshold), FAILED_NEVER);
}

TEST(DiagAtaData, BadChecksumsAreShownAndFlagged) {
  Page data, thresholds;
  BuildPages(kHealthy, &data, &thresholds);
  data[511] ^= 0x01;
  thresholds[511] ^= 0x80;
  ATA_SMART_DATA d;
  DecodeSmartData(data.data(), &d);
  ApplyThresholds(thresholds.data(), &d);
  EXPECT_FALSE(d.ChecksumOk);
  EXPECT_FALSE(d.ThresholdsChecksumOk);
  EXPECT_EQ(d.Count, kHealthy.size());  // still shown
  Rendered text = Render(false, [&](REPORT &r) { ShowAttributes(r, d); });
  EXPECT_EQ(text.Exit, kExitCommandFailed);
  EXPECT_TRUE(Has(text.Text, "Warning! SMART Attribute Data Structure error: invalid SMART checksum.\n"));
  EXPECT_TRUE(Has(text.Text, "Warning! SMART Attribute Thresholds Structure error: invalid SMART checksum.\n"));
  EXPECT_TRUE(Has(text.Text, "Reallocated_Sector_Ct"));
  Rendered json = Render(true, [&](REPORT &r) { ShowAttributes(r, d); });
  EXPECT_TRUE(JsonCheck::Valid(json.Text));
  EXPECT_TRUE(Has(json.Text, "\"string\": \"Warning! SMART Attribute Data Structure error: invalid SMART checksum.\",\n"
                             "        \"severity\": \"warning\""))
      << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"exit_status\": 4"));
}

TEST(DiagAtaData, AllOnesPageStaysInBounds) {
  // 512 bytes of 0xFF sum to 0 modulo 256: the checksum holds, and every
  // slot names id 255 with invalid values that never count as failing.
  Page ff;
  std::fill(ff.B.begin(), ff.B.end(), 0xFF);
  ATA_SMART_DATA d;
  DecodeSmartData(ff.data(), &d);
  ApplyThresholds(ff.data(), &d);
  EXPECT_TRUE(d.ChecksumOk);
  EXPECT_EQ(d.Count, kAtaAttributeSlots);
  EXPECT_EQ(d.ExtendedMinutes, 0xFFFF);
  Rendered text = Render(false, [&](REPORT &r) {
    ShowAttributes(r, d);
    ShowCapabilities(r, d, 255, EFI_DEVICE_ERROR);
  });
  EXPECT_EQ(text.Exit, 0u);
  EXPECT_TRUE(Has(text.Text, "255 Unknown_Attribute       0xffff   255   255   255"));
  EXPECT_TRUE(Has(text.Text, "Self-test routine in progress."));
  EXPECT_TRUE(Has(text.Text, "Self-test progress: none"));
  EXPECT_TRUE(JsonCheck::Valid(Render(true, [&](REPORT &r) { ShowCapabilities(r, d, 255, EFI_DEVICE_ERROR); }).Text));
}

TEST(DiagAtaData, CapabilitiesShowPollingTimesAndProgress) {
  Page data, thresholds;
  BuildPages(kHealthy, &data, &thresholds);
  data[363] = 0xF3;  // in progress, 30 % left
  data.Seal();
  ATA_SMART_DATA d;
  DecodeSmartData(data.data(), &d);
  Rendered text = Render(false, [&](REPORT &r) { ShowCapabilities(r, d, 70, EFI_SUCCESS); });
  EXPECT_TRUE(Has(text.Text, "Self-test execution status:      ( 243)\tSelf-test routine in progress.\n"));
  EXPECT_TRUE(Has(text.Text, "30% of test remaining."));
  EXPECT_TRUE(Has(text.Text, "Short self-test routine recommended polling time: (   2) minutes.\n"));
  EXPECT_TRUE(Has(text.Text, "Extended self-test routine recommended polling time: ( 117) minutes.\n"));
  EXPECT_TRUE(Has(text.Text, "Conveyance self-test routine recommended polling time: (   5) minutes.\n"));
  EXPECT_TRUE(Has(text.Text, "Self-test progress: 70% done (running).\n"));
  Rendered json = Render(true, [&](REPORT &r) { ShowCapabilities(r, d, 70, EFI_SUCCESS); });
  EXPECT_TRUE(JsonCheck::Valid(json.Text));
  EXPECT_TRUE(Has(json.Text, "\"remaining_percent\": 30"));
  EXPECT_TRUE(Has(json.Text, "\"polling_minutes\": {\n        \"short\": 2,\n        \"extended\": 117,\n"
                             "        \"conveyance\": 5\n      }"))
      << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"self_tests_supported\": true"));
}

// The status bytes of the data page: the text output's sentence, smartctl's
// JSON phrase and its "passed" member (absent where the byte says neither).
TEST(DiagAtaData, StatusPhrasesAndVerdicts) {
  struct Offline {
    UINT8 Status;
    const char *Phrase;
    int Passed;
  };
  const Offline offline[] = {
      {0x00, "was never started", -1},
      {0x80, "was never started", -1},  // bit 7: automatic collection on, not part of the state
      {0x82, "was completed without error", 1},
      {0x03, "is in progress", -1},
      {0x84, "was suspended by an interrupting command from host", -1},
      {0x05, "was aborted by an interrupting command from host", -1},
      {0x86, "was aborted by the device with a fatal error", 0},
      {0x01, "is in a Reserved state", -1},
      {0x83, "is in a Reserved state", -1},  // in progress is 03h alone
      {0x87, "is in a Reserved state", -1},
      {0x45, "is in a Vendor Specific state", -1},
      {0xFF, "is in a Vendor Specific state", -1},
  };
  for (const Offline &c : offline) {
    EXPECT_STREQ(OfflineStatusPhrase(c.Status), c.Phrase) << int(c.Status);
    EXPECT_EQ(OfflineStatusPassed(c.Status), c.Passed) << int(c.Status);
    // The sentence of the text output is the phrase after the subject.
    EXPECT_EQ(std::string(OfflineStatusText(c.Status)), "Offline data collection activity " + std::string(c.Phrase) + ".");
  }
  struct SelfTest {
    UINT8 Status;
    const char *Phrase;
    int Passed;
  };
  const SelfTest tests[] = {
      {0x00, "completed without error", 1},
      {0x10, "was aborted by the host", -1},
      {0x20, "was interrupted by the host with a reset", -1},
      {0x30, "could not complete due to a fatal or unknown error", -1},  // no verdict, as smartctl
      {0x40, "completed with error (unknown test element)", 0},
      {0x50, "completed with error (electrical test element)", 0},
      {0x60, "completed with error (servo/seek test element)", 0},
      {0x79, "completed with error (read test element)", 0},
      {0x80, "completed with error (handling damage?)", 0},
      {0x90, "", -1},  // 9h-Eh: no phrase
      {0xE3, "", -1},
      {0xF9, "in progress, 90% remaining", -1},
      {0xF0, "in progress, 0% remaining", -1},
  };
  for (const SelfTest &c : tests) {
    char phrase[kStatusPhraseSize];
    SelfTestStatusPhrase(c.Status, phrase);
    EXPECT_STREQ(phrase, c.Phrase) << int(c.Status);
    EXPECT_EQ(SelfTestStatusPassed(c.Status), c.Passed) << int(c.Status);
  }
  // In the JSON document: the healthy drive's page (0x82, 0x00) and a failed read test.
  Page data, thresholds;
  BuildPages(kHealthy, &data, &thresholds);
  ATA_SMART_DATA d;
  DecodeSmartData(data.data(), &d);
  ATA_IDENTITY id = {};
  id.GpLogging = true;
  Rendered json = Render(true, [&](REPORT &r) { ShowCapabilities(r, d, 100, EFI_SUCCESS, &id); });
  EXPECT_TRUE(JsonCheck::Valid(json.Text));
  EXPECT_TRUE(Has(json.Text, "\"offline_data_collection\": {\n      \"status\": {\n        \"value\": 130,\n"
                             "        \"string\": \"was completed without error\",\n        \"passed\": true\n      },"))
      << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"self_test\": {\n      \"status\": {\n        \"value\": 0,\n"
                             "        \"string\": \"completed without error\",\n        \"passed\": true\n      },"));
  EXPECT_TRUE(Has(json.Text, "\"error_logging_supported\": true,\n      \"gp_logging_supported\": true\n"));
  Rendered text = Render(false, [&](REPORT &r) { ShowCapabilities(r, d, 100, EFI_SUCCESS, &id); });
  EXPECT_TRUE(Has(text.Text, "(0x82)\tOffline data collection activity was completed without error.\n"));
  EXPECT_TRUE(Has(text.Text, "\t\t\t\t\tGeneral Purpose Logging supported.\n"));
  data[363] = 0x79;
  data.Seal();
  DecodeSmartData(data.data(), &d);
  json = Render(true, [&](REPORT &r) { ShowCapabilities(r, d, 100, EFI_SUCCESS); });
  EXPECT_TRUE(Has(json.Text, "\"value\": 121,\n        \"string\": \"completed with error (read test element)\",\n"
                             "        \"passed\": false\n"));
  data[363] = 0x93;  // a value smartctl has no phrase for: no string
  data.Seal();
  DecodeSmartData(data.data(), &d);
  json = Render(true, [&](REPORT &r) { ShowCapabilities(r, d, 100, EFI_SUCCESS); });
  EXPECT_TRUE(Has(json.Text, "\"self_test\": {\n      \"status\": {\n        \"value\": 147\n      },")) << json.Text;
  EXPECT_FALSE(Has(json.Text, "gp_logging_supported"));  // no IDENTIFY data: left out
}

// --- IDENTIFY DEVICE ---

struct IdentifyWords {
  std::vector<std::pair<int, UINT16>> Words;
  std::vector<UINT8> Bytes() const {
    std::vector<UINT8> b(512, 0);
    for (auto [w, v] : Words) {
      b[2 * w] = static_cast<UINT8>(v);
      b[2 * w + 1] = static_cast<UINT8>(v >> 8);
    }
    return b;
  }
};

// Words 100-103 of a 48-bit sector count.
void Put48(IdentifyWords &id, UINT64 blocks) {
  for (int i = 0; i < 4; ++i) id.Words.push_back({100 + i, static_cast<UINT16>(blocks >> (16 * i))});
}

TEST(DiagAtaIdentify, CapacitySectorsRotationVersion) {
  struct Case {
    const char *Name;
    IdentifyWords Id;
    UINT64 Blocks;
    UINT32 Logical, Physical;
    const char *Json;  // what the JSON document must hold
    const char *Text;  // and the text
  };
  // A WD Green 2 TB (Advanced Format: 4096-byte physical sectors), as its
  // published `smartctl -a -j` shows it: ATA8-ACS without a minor revision.
  IdentifyWords wd = {{{80, 0x01FE}, {81, 0x0000}, {82, 0x746B}, {83, 0x7F61}, {84, 0x6123},
                       {85, 0x7469}, {87, 0x6123}, {106, 0x6003}, {217, 0x0000}}};
  Put48(wd, 3907029168ull);
  // A Samsung 860 EVO 500 GB: solid state (word 217 = 1), ACS-4 minor 005Eh.
  IdentifyWords evo = {{{80, 0x09FC}, {81, 0x005E}, {82, 0x746B}, {83, 0x7D61}, {84, 0x6163},
                        {85, 0x7469}, {87, 0x6163}, {106, 0x6000}, {217, 0x0001}}};
  Put48(evo, 976773168ull);
  // A 4Kn drive: 4096-byte logical sectors (words 117-118 count 16-bit words), 7200 rpm.
  IdentifyWords kn = {{{80, 0x07F0}, {81, 0x006D}, {82, 0x746B}, {83, 0x7D61}, {84, 0x6163},
                       {85, 0x7469}, {106, 0x5000}, {117, 2048}, {118, 0}, {217, 7200}}};
  Put48(kn, 2929721344ull);
  // Without 48-bit addressing: words 60-61; SMART present but off; no GPL; nothing valid in 106.
  IdentifyWords old = {{{60, 0x5E10}, {61, 0x0950}, {80, 0x007E}, {81, 0xFFFF}, {82, 0x0001},
                        {83, 0x4000}, {84, 0x4000}, {85, 0x0000}, {86, 0x0000}, {106, 0xFFFF}}};
  const Case cases[] = {
      {"WD20EARS", wd, 3907029168ull, 512, 4096,
       "\"user_capacity\": {\n    \"blocks\": 3907029168,\n    \"bytes\": 2000398934016\n  },\n"
       "  \"logical_block_size\": 512,\n  \"physical_block_size\": 4096,\n"
       "  \"ata_version\": {\n    \"string\": \"ATA8-ACS (minor revision not indicated)\",\n"
       "    \"major_value\": 510,\n    \"minor_value\": 0\n  },\n"
       "  \"smart_support\": {\n    \"available\": true,\n    \"enabled\": true\n  }",
       "User Capacity:    2,000,398,934,016 bytes\nSector Sizes:     512 bytes logical, 4096 bytes physical\n"
       "ATA Version is:   ATA8-ACS (minor revision not indicated)\n"
       "SMART support is: Available - device has SMART capability.\nSMART support is: Enabled\n"},
      {"860 EVO", evo, 976773168ull, 512, 512,
       "\"physical_block_size\": 512,\n  \"rotation_rate\": 0,\n  \"ata_version\": {\n"
       "    \"string\": \"ACS-4 (minor revision code 0x005e)\",\n    \"major_value\": 2556,\n    \"minor_value\": 94\n",
       "User Capacity:    500,107,862,016 bytes\nSector Size:      512 bytes logical/physical\n"
       "Rotation Rate:    Solid State Device\n"},
      {"4Kn", kn, 2929721344ull, 4096, 4096,
       "\"bytes\": 12000138625024\n  },\n  \"logical_block_size\": 4096,\n  \"physical_block_size\": 4096,\n"
       "  \"rotation_rate\": 7200,",
       "Rotation Rate:    7200 rpm\nATA Version is:   ACS-3 (minor revision code 0x006d)\n"},
      {"28-bit", old, 0x09505E10ull, 512, 512,
       "\"blocks\": 156261904,\n    \"bytes\": 80006094848\n  },\n  \"logical_block_size\": 512,\n"
       "  \"physical_block_size\": 512,\n  \"ata_version\": {\n"
       "    \"string\": \"ATA/ATAPI-6 (minor revision not indicated)\",\n"
       "    \"major_value\": 126,\n    \"minor_value\": 65535\n  },",  // word 81 FFFFh as it stands
       "ATA Version is:   ATA/ATAPI-6 (minor revision not indicated)\n"
       "SMART support is: Available - device has SMART capability.\nSMART support is: Disabled\n"},
  };
  for (const Case &c : cases) {
    std::vector<UINT8> bytes = c.Id.Bytes();
    ATA_IDENTITY id;
    DecodeIdentify(bytes.data(), &id);
    EXPECT_EQ(id.Blocks, c.Blocks) << c.Name;
    EXPECT_EQ(id.LogicalSize, c.Logical) << c.Name;
    EXPECT_EQ(id.PhysicalSize, c.Physical) << c.Name;
    Rendered json = Render(true, [&](REPORT &r) { ShowAtaInfo(r, id); });
    std::string why;
    EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << c.Name << ": " << why;
    EXPECT_TRUE(Has(json.Text, c.Json)) << c.Name << "\n" << json.Text;
    Rendered text = Render(false, [&](REPORT &r) { ShowAtaInfo(r, id); });
    EXPECT_TRUE(Has(text.Text, c.Text)) << c.Name << "\n" << text.Text;
  }
  ATA_IDENTITY id;
  std::vector<UINT8> bytes = wd.Bytes();
  DecodeIdentify(bytes.data(), &id);
  EXPECT_TRUE(id.GpLogging);
  bytes = old.Bytes();
  DecodeIdentify(bytes.data(), &id);
  EXPECT_FALSE(id.GpLogging);
  // Rotation not reported (0): no rotation_rate key and no line.
  Rendered wdJson = Render(true, [&](REPORT &r) {
    std::vector<UINT8> b = wd.Bytes();
    ATA_IDENTITY w;
    DecodeIdentify(b.data(), &w);
    ShowAtaInfo(r, w);
  });
  EXPECT_FALSE(Has(wdJson.Text, "rotation_rate"));
}

// The keys smartctl gives from IDENTIFY words 69, 169, 170-173 and 206
// (each row as smartctl 7.3 gives the same words): TRIM and what reads after
// it return, the additional product id, the SCT capabilities (with -c).
TEST(DiagAtaIdentify, TrimProductIdAndSctCapabilities) {
  struct Case {
    IdentifyWords Id;
    const char *Info;        // what -i's JSON holds
    const char *NotInInfo;   // and must not
    const char *Capabilities;  // what -c's JSON holds (null: no ata_sct_capabilities)
  };
  const Case cases[] = {
      {{{{169, 0x0001}, {69, 0x4020}, {170, 0x4142}, {171, 0x4344}, {172, 0x2020}, {173, 0x2020}, {206, 0x003D}}},
       "\"trim\": {\n    \"supported\": true,\n    \"deterministic\": true,\n    \"zeroed\": true\n  },\n"
       "  \"ata_additional_product_id\": \"ABCD\"",
       nullptr,
       "\"ata_sct_capabilities\": {\n    \"value\": 61,\n    \"error_recovery_control_supported\": true,\n"
       "    \"feature_control_supported\": true,\n    \"data_table_supported\": true\n  }"},
      {{{{169, 0x0000}, {69, 0x4020}, {206, 0x0038}}},  // no TRIM: word 69 says nothing; SCT bit 0 clear
       "\"trim\": {\n    \"supported\": false\n  }", "ata_additional_product_id", nullptr},
      {{{{169, 0x0001}, {69, 0x4000}, {206, 0x0001}}},
       "\"supported\": true,\n    \"deterministic\": true,\n    \"zeroed\": false\n", nullptr,
       "\"value\": 1,\n    \"error_recovery_control_supported\": false,\n    \"feature_control_supported\": false,\n"
       "    \"data_table_supported\": false\n"},
      {{{{169, 0xFFFF}, {69, 0xFFFF}, {170, 0xFFFF}, {171, 0xFFFF}, {172, 0xFFFF}, {173, 0xFFFF}, {206, 0xFFFF}}},
       "\"supported\": true,\n    \"deterministic\": true,\n    \"zeroed\": true\n", "ata_additional_product_id",
       "\"value\": 65535,\n    \"error_recovery_control_supported\": true,"},
      {{{{170, 0x2020}, {171, 0x2020}, {172, 0x2020}, {173, 0x2041}}},  // blanks before it dropped
       "\"ata_additional_product_id\": \"A\"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    std::vector<UINT8> bytes = c.Id.Bytes();
    ATA_IDENTITY id;
    DecodeIdentify(bytes.data(), &id);
    Rendered info = Render(true, [&](REPORT &r) { ShowAtaInfo(r, id); });
    std::string why;
    EXPECT_TRUE(JsonCheck::Valid(info.Text, &why)) << why;
    EXPECT_TRUE(Has(info.Text, c.Info)) << c.Info << "\n" << info.Text;
    if (c.NotInInfo != nullptr) EXPECT_FALSE(Has(info.Text, c.NotInInfo)) << info.Text;
    ATA_SMART_DATA d = Decode({});
    Rendered caps = Render(true, [&](REPORT &r) { ShowCapabilities(r, d, 255, 0, &id); });
    EXPECT_TRUE(JsonCheck::Valid(caps.Text, &why)) << why;
    if (c.Capabilities != nullptr)
      EXPECT_TRUE(Has(caps.Text, c.Capabilities)) << caps.Text;
    else
      EXPECT_FALSE(Has(caps.Text, "ata_sct_capabilities")) << caps.Text;
  }
}

TEST(DiagAtaIdentify, HostileWords) {
  // All 0xFF: nothing reported is believed; the sizes stay sane and the output valid JSON.
  std::vector<UINT8> ff(512, 0xFF);
  ATA_IDENTITY id;
  DecodeIdentify(ff.data(), &id);
  EXPECT_EQ(id.LogicalSize, 512u);
  EXPECT_EQ(id.PhysicalSize, 512u);
  EXPECT_FALSE(id.SmartKnown);
  EXPECT_EQ(id.Major, 0);
  Rendered json = Render(true, [&](REPORT &r) { ShowAtaInfo(r, id); });
  EXPECT_TRUE(JsonCheck::Valid(json.Text));
  EXPECT_FALSE(Has(json.Text, "ata_version"));
  EXPECT_FALSE(Has(json.Text, "smart_support"));
  // A logical size that is not a whole sector (words 117-118 below 256) keeps 512;
  // a physical exponent of 15 stays within 32 bits.
  IdentifyWords odd = {{{106, 0x700F}, {117, 100}, {118, 0}}};
  std::vector<UINT8> b = odd.Bytes();
  DecodeIdentify(b.data(), &id);
  EXPECT_EQ(id.LogicalSize, 512u);
  EXPECT_EQ(id.PhysicalSize, 512u << 15);
  EXPECT_EQ(AtaMajorName(0x0000), nullptr);
  EXPECT_STREQ(AtaMajorName(0x0002), "ATA-1");
  EXPECT_STREQ(AtaMajorName(0x1FFE), "ACS-5");
}

// --- Self-test log ---

void PutTest(Page &p, UINTN slot, UINT8 type, UINT8 status, UINT16 hours, UINT32 lba) {
  size_t at = 2 + 24 * (slot - 1);
  p[at] = type;
  p[at + 1] = status;
  p.Put16(at + 2, hours);
  p.Put32(at + 5, lba);
}

TEST(DiagSelfTestLog, WrappedIndexGivesNewestFirstAndCountsFailures) {
  // All 21 descriptors used, the newest in slot 3: slots 3, 2, 1, 21, ... 4.
  Page p;
  p.Put16(0, 1);
  for (UINTN slot = 1; slot <= 21; ++slot) PutTest(p, slot, 0x01, 0x00, static_cast<UINT16>(1000 + slot), 0xFFFFFFFF);
  PutTest(p, 2, 0x02, 0x74, 1502, 123456789);  // extended, read failure, 40 % left
  PutTest(p, 3, 0x01, 0x00, 1503, 0xFFFFFFFF);
  PutTest(p, 1, 0x02, 0x00, 1501, 0xFFFFFFFF);  // an extended test that passed...
  PutTest(p, 20, 0x01, 0x50, 1020, 777);        // ...after this older electrical failure
  p[508] = 3;
  p.Seal();
  SELF_TEST_LOG log;
  DecodeSelfTestLog(p.data(), &log);
  ASSERT_TRUE(log.ChecksumOk);
  ASSERT_EQ(log.Count, 21u);
  EXPECT_EQ(log.Entry[0].Hours, 1503);
  EXPECT_EQ(log.Entry[1].Hours, 1502);
  EXPECT_EQ(log.Entry[2].Hours, 1501);
  EXPECT_EQ(log.Entry[3].Hours, 1021);  // slot 21
  EXPECT_EQ(log.Entry[20].Hours, 1004); // slot 4, the oldest
  EXPECT_EQ(log.Failed, 2u);
  EXPECT_EQ(log.Outdated, 1u);

  Rendered text = Render(false, [&](REPORT &r) { ShowSelfTestLog(r, log); });
  EXPECT_EQ(text.Exit, kExitSelfTestLog);
  EXPECT_TRUE(Has(text.Text, "Num  Test_Description    Status                  Remaining  LifeTime(hours)  LBA_of_first_error\n"
                             "# 1  Short offline       Completed without error       00%      1503         -\n"
                             "# 2  Extended offline    Completed: read failure       40%      1502         123456789\n"))
      << text.Text;
  EXPECT_TRUE(Has(text.Text, "#21  Short offline"));
  EXPECT_TRUE(Has(text.Text, "2 of 21 failed self-tests (1 outdated by a newer successful extended test)."));
  Rendered json = Render(true, [&](REPORT &r) { ShowSelfTestLog(r, log); });
  std::string why;
  EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why;
  EXPECT_TRUE(Has(json.Text, "\"string\": \"Completed: read failure\",\n            \"remaining_percent\": 40,\n            \"passed\": false\n"));
  EXPECT_TRUE(Has(json.Text, "\"lba\": 123456789"));
  EXPECT_TRUE(Has(json.Text, "\"count\": 21,\n      \"error_count_total\": 2,\n      \"error_count_outdated\": 1"));
}

// Self-test types and the remaining percentage as smartctl 7.3 gives them
// for the same entries: vendor types by number, reserved ones too, and
// remaining_percent whenever the status's low nibble is not 0.
TEST(DiagSelfTestLog, TypesAndRemainingPercent) {
  struct Case {
    UINT8 Type, Status;
    const char *Text;    // the text line's start after "# 1  "
    const char *Json;    // what the entry's JSON holds
  };
  const Case cases[] = {
      {0xDF, 0x25, "Vendor (0xdf)       Interrupted (host reset)      50%",
       "\"string\": \"Vendor (0xdf)\"\n          },\n          \"status\": {\n            \"value\": 37,\n"
       "            \"string\": \"Interrupted (host reset)\",\n            \"remaining_percent\": 50\n"},
      {0x40, 0x00, "Vendor (0x40)       Completed without error       00%", "\"string\": \"Vendor (0x40)\""},
      {0x7E, 0x00, "Vendor (0x7e)", "\"string\": \"Vendor (0x7e)\""},
      {0x90, 0x00, "Vendor (0x90)", "\"string\": \"Vendor (0x90)\""},
      {0xFF, 0x00, "Vendor (0xff)", "\"string\": \"Vendor (0xff)\""},
      {0x05, 0x00, "Reserved (0x05)", "\"string\": \"Reserved (0x05)\""},
      {0x3F, 0x00, "Reserved (0x3f)", "\"string\": \"Reserved (0x3f)\""},
      {0x80, 0x00, "Reserved (0x80)", "\"string\": \"Reserved (0x80)\""},
      {0x84, 0x00, "Selective captive", "\"string\": \"Selective captive\""},
      {0x7F, 0x00, "Abort offline test", "\"string\": \"Abort offline test\""},
      {0x01, 0xF3, "Short offline       Self-test routine in progress 30%",
       "\"remaining_percent\": 30,\n            \"passed\": true\n          },"},
      // the verdict: 9-Fh pass, 4-8 fail, 1-3 none (3, a fatal error, still counts and shows its LBA)
      {0x01, 0x92, "Short offline       Unknown status (0x9)          20%",
       "\"remaining_percent\": 20,\n            \"passed\": true\n          },\n          \"lifetime_hours\": 100\n"},
      {0x01, 0x32, "Short offline       Fatal or unknown error        20%       100         1234",
       "\"remaining_percent\": 20\n          },\n          \"lifetime_hours\": 100,\n          \"lba\": 1234\n"},
      {0x01, 0x12, "Short offline       Aborted by host               20%       100         -",
       "\"remaining_percent\": 20\n          },\n          \"lifetime_hours\": 100\n"},
      {0x01, 0x82, "Short offline       Completed: handling damage??  20%       100         1234",
       "\"remaining_percent\": 20,\n            \"passed\": false\n          },\n          \"lifetime_hours\": 100,\n"},
  };
  for (const Case &c : cases) {
    Page p;
    p.Put16(0, 1);
    PutTest(p, 1, c.Type, c.Status, 100, 1234);
    p[508] = 1;
    p.Seal();
    SELF_TEST_LOG log;
    DecodeSelfTestLog(p.data(), &log);
    ASSERT_EQ(log.Count, 1u);
    Rendered text = Render(false, [&](REPORT &r) { ShowSelfTestLog(r, log); });
    EXPECT_TRUE(Has(text.Text, std::string("# 1  ") + c.Text)) << text.Text;
    Rendered json = Render(true, [&](REPORT &r) { ShowSelfTestLog(r, log); });
    EXPECT_TRUE(Has(json.Text, c.Json)) << c.Json << "\n" << json.Text;
  }
}

TEST(DiagSelfTestLog, OnlyOutdatedFailuresLeaveTheBitClear) {
  Page p;
  PutTest(p, 1, 0x01, 0x70, 10, 5);  // old read failure
  PutTest(p, 2, 0x02, 0x00, 11, 0);  // extended test passed since
  p[508] = 2;
  p.Seal();
  SELF_TEST_LOG log;
  DecodeSelfTestLog(p.data(), &log);
  EXPECT_EQ(Render(false, [&](REPORT &r) { ShowSelfTestLog(r, log); }).Exit, 0u);
}

TEST(DiagSelfTestLog, HostilePages) {
  struct Case {
    const char *Name;
    UINT8 Fill;
    UINT8 Index;
    bool Seal;
    UINT32 Exit;
    UINTN Count;
  };
  const Case cases[] = {
      {"empty log", 0x00, 0, true, 0, 0},
      {"index past the end", 0x00, 22, true, kExitCommandFailed, 0},
      {"checksum wrong", 0x00, 0, false, kExitCommandFailed, 0},
      {"all 0xFF", 0xFF, 0xFF, false, kExitCommandFailed, 0},
  };
  for (const Case &c : cases) {
    Page p;
    std::fill(p.B.begin(), p.B.end(), c.Fill);
    p[508] = c.Index;
    if (c.Seal) p.Seal();
    else p[511] = static_cast<UINT8>(p[511] ^ 0x5A);
    SELF_TEST_LOG log;
    DecodeSelfTestLog(p.data(), &log);
    EXPECT_EQ(log.Count, c.Count) << c.Name;
    Rendered text = Render(false, [&](REPORT &r) { ShowSelfTestLog(r, log); });
    EXPECT_EQ(text.Exit, c.Exit) << c.Name << "\n" << text.Text;
    EXPECT_TRUE(JsonCheck::Valid(Render(true, [&](REPORT &r) { ShowSelfTestLog(r, log); }).Text)) << c.Name;
  }
  Page p;
  p[508] = 22;
  p.Seal();
  SELF_TEST_LOG log;
  DecodeSelfTestLog(p.data(), &log);
  EXPECT_TRUE(Has(Render(false, [&](REPORT &r) { ShowSelfTestLog(r, log); }).Text, "past the end"));
}

// --- Summary error log ---

void PutError(Page &p, UINTN slot, UINT8 error, UINT32 lba, UINT16 hours, UINT8 command, UINT32 ms) {
  size_t at = 2 + 90 * (slot - 1);
  // Two commands before it and the failing command in the last structure.
  for (int c = 3; c < 5; ++c) {
    size_t q = at + 12 * c;
    p[q] = 0x08;                 // device control
    p[q + 2] = 8;                // count
    p[q + 3] = static_cast<UINT8>(lba);
    p[q + 4] = static_cast<UINT8>(lba >> 8);
    p[q + 5] = static_cast<UINT8>(lba >> 16);
    p[q + 6] = static_cast<UINT8>(0xE0 | ((lba >> 24) & 0x0F));
    p[q + 7] = c == 4 ? command : 0xEF;
    p.Put32(q + 8, ms - (4 - c) * 100);
  }
  size_t r = at + 60;
  p[r + 1] = error;
  p[r + 2] = 8;
  p[r + 3] = static_cast<UINT8>(lba);
  p[r + 4] = static_cast<UINT8>(lba >> 8);
  p[r + 5] = static_cast<UINT8>(lba >> 16);
  p[r + 6] = static_cast<UINT8>(0xE0 | ((lba >> 24) & 0x0F));
  p[r + 7] = 0x51;
  p[r + 27] = 0x03;  // active or idle
  p.Put16(r + 28, hours);
}

TEST(DiagErrorLog, EntriesNewestFirstWithCommands) {
  Page p;
  p[0] = 1;
  PutError(p, 1, 0x40, 0x0ABCDEF, 21000, 0xC8, 754567);
  PutError(p, 2, 0x40, 0x0ABCDF7, 21003, 0x25, 90061001);  // one day, one hour, one minute, one second
  PutError(p, 3, 0x04, 0, 21004, 0xB0, 1000);
  p[1] = 3;
  p.Put16(452, 7);
  p.Seal();
  ERROR_LOG log;
  DecodeErrorLog(p.data(), &log);
  ASSERT_TRUE(log.ChecksumOk);
  ASSERT_EQ(log.Count, 3u);
  EXPECT_EQ(log.Entry[0].Number, 7u);
  EXPECT_EQ(log.Entry[2].Number, 5u);
  EXPECT_EQ(log.Entry[1].Command[0].Command, 0x25);  // the failing command first
  EXPECT_EQ(log.Entry[1].CommandCount, 2u);
  EXPECT_EQ(ErrorLba(log.Entry[1]), 0x0ABCDF7u);

  Rendered text = Render(false, [&](REPORT &r) { ShowErrorLog(r, log); });
  EXPECT_EQ(text.Exit, kExitErrorLog);
  EXPECT_TRUE(Has(text.Text, "ATA Error Count: 7 (device log contains only the most recent 3 errors)\n"));
  EXPECT_TRUE(Has(text.Text, "Error 6 occurred at disk power-on lifetime: 21003 hours (875 days + 3 hours)\n"
                             "  When the command that caused the error occurred, the device was active or idle.\n"))
      << text.Text;
  EXPECT_TRUE(Has(text.Text, "  40 51 08 f7 cd ab e0  Error: UNC 8 sectors at LBA = 0x00abcdf7 = 11259383\n"));
  EXPECT_TRUE(Has(text.Text, "  25 00 08 f7 cd ab e0 08   1d+01:01:01.001  READ DMA EXT\n")) << text.Text;
  EXPECT_TRUE(Has(text.Text, "  c8 00 08 ef cd ab e0 08      00:12:34.567  READ DMA\n"));
  EXPECT_TRUE(Has(text.Text, "  04 51 08 00 00 00 e0\n"));  // SMART [Reserved subcommand]: no description
  Rendered json = Render(true, [&](REPORT &r) { ShowErrorLog(r, log); });
  std::string why;
  EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why;
  EXPECT_TRUE(Has(json.Text, "\"count\": 7,\n      \"logged_count\": 3,"));
  EXPECT_TRUE(Has(json.Text, "\"error_number\": 7,\n          \"lifetime_hours\": 21004,"));
  EXPECT_TRUE(Has(json.Text, "\"command_name\": \"READ DMA EXT\""));
  EXPECT_TRUE(Has(json.Text, "\"exit_status\": 64"));
}

// One error of `command` (with its features and count registers) at a
// 28-bit LBA, the failing command alone in the last command structure.
Page OneError(UINT8 command, UINT8 features, UINT8 error, UINT8 count, UINT32 lba) {
  Page p;
  p[0] = 1;
  p[1] = 1;
  const UINT8 regs[5] = {count, static_cast<UINT8>(lba), static_cast<UINT8>(lba >> 8), static_cast<UINT8>(lba >> 16),
                         static_cast<UINT8>(0x40 | ((lba >> 24) & 0x0F))};
  size_t q = 2 + 12 * 4;
  p[q + 1] = features;
  for (int i = 0; i < 5; ++i) p[q + 2 + i] = regs[i];
  p[q + 7] = command;
  p.Put32(q + 8, 1000);
  size_t r = 2 + 60;
  p[r + 1] = error;
  for (int i = 0; i < 5; ++i) p[r + 2 + i] = regs[i];
  p[r + 7] = 0x51;
  p[r + 27] = 0x01;
  p.Put16(r + 28, 5);
  p.Put16(452, 1);
  p.Seal();
  return p;
}

// The description smartctl 7.3 writes for the same registers: the error
// bits the failing command defines (comma-separated), its sector count
// where it has one (not 0), the LBA where it addresses sectors; none for a
// command whose bits it does not describe. And the command's name, with
// the sub-command of SET FEATURES and SMART.
TEST(DiagErrorLog, DescriptionsAndNamesByCommand) {
  struct Case {
    UINT8 Command, Features, Error, Count;
    const char *Description;  // null: none
    const char *Name;
  };
  const Case cases[] = {
      {0x60, 0x00, 0x84, 0xC8, "Error: ICRC, ABRT at LBA = 0x07ffaa67 = 134195815", "READ FPDMA QUEUED"},
      {0x61, 0x00, 0xFF, 0xC8, "Error: ICRC, WP, MC, IDNF, MCR, ABRT, NM, AMNF at LBA = 0x07ffaa67 = 134195815",
       "WRITE FPDMA QUEUED"},
      {0xC8, 0x00, 0xFF, 0xC8, "Error: ICRC, UNC, MC, IDNF, MCR, ABRT, NM, AMNF 200 sectors at LBA = 0x07ffaa67 = 134195815",
       "READ DMA"},
      {0xC8, 0x00, 0x84, 0x00, "Error: ICRC, ABRT at LBA = 0x07ffaa67 = 134195815", "READ DMA"},  // count 0: no sectors
      {0x25, 0x00, 0x00, 0x00, "Error:  at LBA = 0x07ffaa67 = 134195815", "READ DMA EXT"},  // no bit set
      {0x35, 0x00, 0x01, 0x05, "Error: AMNF 5 sectors at LBA = 0x07ffaa67 = 134195815", "WRITE DMA EXT"},
      {0xCA, 0x00, 0xFF, 0xC8, "Error: ICRC, WP, MC, IDNF, MCR, ABRT, NM, AMNF at LBA = 0x07ffaa67 = 134195815", "WRITE DMA"},
      {0x20, 0x00, 0xFF, 0xC8, "Error: UNC, MC, IDNF, MCR, ABRT, NM, AMNF at LBA = 0x07ffaa67 = 134195815", "READ SECTOR(S)"},
      {0x42, 0x00, 0x80, 0x05, "Error:  at LBA = 0x07ffaa67 = 134195815", "READ VERIFY SECTOR(S) EXT"},  // no ICRC
      {0x34, 0x00, 0xFF, 0xC8, "Error: WP, MC, IDNF, MCR, ABRT, NM at LBA = 0x07ffaa67 = 134195815", "WRITE SECTORS(S) EXT"},
      {0x2F, 0x00, 0xFF, 0xC8, "Error: UNC, IDNF, ABRT, obs", "READ LOG EXT"},
      {0xEF, 0x03, 0x84, 0xC8, "Error: ABRT", "SET FEATURES [Set transfer mode]"},
      {0xEF, 0x10, 0x04, 0x00, "Error: ABRT", "SET FEATURES [Enable SATA feature]"},
      {0xEF, 0x90, 0x04, 0x00, "Error: ABRT", "SET FEATURES [Disable SATA feature]"},
      {0xEF, 0xFF, 0x04, 0x00, "Error: ABRT", "SET FEATURES [Reserved for CFA]"},
      {0xEF, 0xEE, 0x04, 0x00, "Error: ABRT", "SET FEATURES [Reserved subcommand]"},
      {0xB0, 0x00, 0xFF, 0xC8, nullptr, "SMART [Reserved subcommand]"},
      {0xB0, 0xD5, 0x04, 0x01, "Error: ABRT", "SMART READ LOG"},
      {0xB0, 0xD0, 0xFF, 0x01, "Error: UNC, IDNF, ABRT, obs", "SMART READ DATA"},
      {0xB0, 0xD6, 0xFF, 0x01, "Error: IDNF, ABRT, obs", "SMART WRITE LOG"},
      {0xB0, 0xD4, 0xFF, 0x01, "Error: IDNF, ABRT", "SMART EXECUTE OFF-LINE IMMEDIATE"},
      {0xB0, 0xDA, 0xFF, 0x01, "Error: ABRT", "SMART RETURN STATUS"},
      {0xB0, 0xDB, 0xFF, 0x01, "Error: ABRT", "SMART EN/DISABLE AUTO OFFLINE [NS (SFF-8035i)]"},
      {0x27, 0x00, 0xFF, 0xC8, nullptr, "READ NATIVE MAX ADDRESS EXT [OBS-ACS-3]"},
      {0x37, 0x00, 0xFF, 0xC8, nullptr, "SET NATIVE MAX ADDRESS EXT [OBS-ACS-3]"},
      {0xEC, 0x00, 0x04, 0x01, nullptr, "IDENTIFY DEVICE"},
  };
  for (const Case &c : cases) {
    Page p = OneError(c.Command, c.Features, c.Error, c.Count, 0x07FFAA67);
    ERROR_LOG log;
    DecodeErrorLog(p.data(), &log);
    ASSERT_EQ(log.Count, 1u);
    Rendered text = Render(false, [&](REPORT &r) { ShowErrorLog(r, log); });
    char regs[32];
    std::snprintf(regs, sizeof regs, "  %02x 51 %02x 67 aa ff 47", c.Error, c.Count);
    std::string line = std::string(regs) + (c.Description != nullptr ? std::string("  ") + c.Description : "") + "\n";
    EXPECT_TRUE(Has(text.Text, line)) << line << text.Text;
    EXPECT_TRUE(Has(text.Text, std::string("      00:00:01.000  ") + c.Name + "\n")) << c.Name << "\n" << text.Text;
    Rendered json = Render(true, [&](REPORT &r) { ShowErrorLog(r, log); });
    std::string why;
    EXPECT_TRUE(JsonCheck::Valid(json.Text, &why)) << why;
    if (c.Description != nullptr)
      EXPECT_TRUE(Has(json.Text, std::string("\"error_description\": \"") + c.Description + "\"")) << json.Text;
    else
      EXPECT_FALSE(Has(json.Text, "error_description")) << json.Text;
    EXPECT_TRUE(Has(json.Text, std::string("\"command_name\": \"") + c.Name + "\"")) << json.Text;
    // registers.lba: the three LBA registers, not the device register's bits 24-27
    EXPECT_TRUE(Has(json.Text, "\"lba\": 16755303,\n            \"device\": 71")) << json.Text;
    EXPECT_FALSE(Has(json.Text, "134195815,")) << json.Text;
  }
}

TEST(DiagErrorLog, HostilePages) {
  struct Case {
    const char *Name;
    UINT8 Fill;
    UINT8 Index;
    UINT16 ErrorCount;
    bool Seal;
    UINT32 Exit;
  };
  const Case cases[] = {
      {"no errors", 0x00, 0, 0, true, 0},
      {"index past the end", 0x00, 6, 3, true, kExitCommandFailed | kExitErrorLog},
      {"checksum wrong", 0x00, 0, 0, false, kExitCommandFailed},
      {"all 0xFF", 0xFF, 0xFF, 0xFFFF, false, kExitCommandFailed | kExitErrorLog},
  };
  for (const Case &c : cases) {
    Page p;
    std::fill(p.B.begin(), p.B.end(), c.Fill);
    p[1] = c.Index;
    p.Put16(452, c.ErrorCount);
    if (c.Seal) p.Seal();
    else p[511] = static_cast<UINT8>(p[511] ^ 0x5A);
    ERROR_LOG log;
    DecodeErrorLog(p.data(), &log);
    EXPECT_EQ(log.Count, 0u) << c.Name;
    Rendered text = Render(false, [&](REPORT &r) { ShowErrorLog(r, log); });
    EXPECT_EQ(text.Exit, c.Exit) << c.Name << "\n" << text.Text;
    EXPECT_TRUE(JsonCheck::Valid(Render(true, [&](REPORT &r) { ShowErrorLog(r, log); }).Text)) << c.Name;
  }
  // Entries but a count of 0 (the count field lies): numbered 0, still shown.
  Page p;
  PutError(p, 1, 0x40, 5, 1, 0xC8, 10);
  p[1] = 1;
  p.Seal();
  ERROR_LOG log;
  DecodeErrorLog(p.data(), &log);
  ASSERT_EQ(log.Count, 1u);
  EXPECT_EQ(log.Entry[0].Number, 0u);
  EXPECT_EQ(Render(false, [&](REPORT &r) { ShowErrorLog(r, log); }).Exit, kExitErrorLog);
}

TEST(DiagAtaStrings, IdentifyStringsAreSwappedAndTrimmed) {
  UINT8 id[512] = {};
  const char model[] = "QEMU HARDDISK                           ";
  for (int i = 0; i < 40; i += 2) {
    id[54 + i] = static_cast<UINT8>(model[i + 1]);
    id[54 + i + 1] = static_cast<UINT8>(model[i]);
  }
  char text[41];
  AtaString(id, 27, 20, text);
  EXPECT_STREQ(text, "QEMU HARDDISK");
  char serial[21];
  AtaString(id, 10, 10, serial);  // all zero: empty
  EXPECT_STREQ(serial, "");
}

TEST(DiagRaw, HexDumpLinesAndJson) {
  UINT8 bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<UINT8>(0x41 + i);
  Rendered text = Render(false, [&](REPORT &r) { ShowRaw(r, 6, 1, bytes, 20); });
  EXPECT_EQ(text.Text,
            "0000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |ABCDEFGHIJKLMNOP|\n"
            "0010: 51 52 53 54                                     |QRST|\n");
  Rendered json = Render(true, [&](REPORT &r) { ShowRaw(r, 6, 1, bytes, 20); });
  EXPECT_TRUE(JsonCheck::Valid(json.Text)) << json.Text;
  EXPECT_TRUE(Has(json.Text, "\"hex\": \"4142434445464748494a4b4c4d4e4f5051525354\""));
}

}  // namespace
