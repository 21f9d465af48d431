// What the driver's string package list must look like, byte for byte, for
// the tests that check the compiled source and the image's resource.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace package_list {

inline uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
inline uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The driver's strings in id order, starting with id 1.
inline const std::vector<std::u16string> &DriverStrings() {
  static const std::vector<std::u16string> strings = {
      u"English",   u"S.M.A.R.T Status Bad, Backup and Replace.", u"Press F1 to Resume...", u"Port", u"Primary",
      u"Secondary", u"Master",                                    u"Slave",
      // The count line of the F1 wait's time-out, a format.
      u"Resuming in %ld s...",
      // The driver's name (component name 2).
      u"Disk S.M.A.R.T. Health"};
  return strings;
}

// GUID {D57C852E-809F-45CF-A377-D77BC0CB78EE} as it lies in memory.
inline constexpr uint8_t kDriverGuid[16] = {0x2E, 0x85, 0x7C, 0xD5, 0x9F, 0x80, 0xCF, 0x45,
                                            0xA3, 0x77, 0xD7, 0x7B, 0xC0, 0xCB, 0x78, 0xEE};

inline void ExpectDriverPackageList(const std::vector<uint8_t> &b) {
  ASSERT_EQ(b.size(), 391u);
  const uint8_t *p = b.data();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 16), std::vector<uint8_t>(kDriverGuid, kDriverGuid + 16)) << "GUID";
  EXPECT_EQ(Le32(p + 16), 391u) << "package list length";

  const uint8_t *sp = p + 20;
  EXPECT_EQ(Le32(sp) & 0xFFFFFF, 367u) << "strings package length";
  EXPECT_EQ(sp[3], 0x04) << "strings package type";
  EXPECT_EQ(Le32(sp + 4), 52u) << "HdrSize";
  EXPECT_EQ(Le32(sp + 8), 52u) << "StringInfoOffset";
  EXPECT_EQ(std::vector<uint8_t>(sp + 12, sp + 44), std::vector<uint8_t>(32, 0)) << "LanguageWindow";
  EXPECT_EQ(Le16(sp + 44), 1u) << "LanguageName";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(sp + 46), 6), std::string("en-US\0", 6)) << "Language";

  size_t at = 52;
  uint16_t id = 1;
  for (const std::u16string &want : DriverStrings()) {
    ASSERT_LE(at + 1 + 2 * (want.size() + 1), 367u) << "string " << id;
    EXPECT_EQ(sp[at], 0x14) << "block type of string " << id;
    std::u16string got;
    for (size_t k = 0; k < want.size() + 1; ++k) got.push_back(static_cast<char16_t>(Le16(sp + at + 1 + 2 * k)));
    EXPECT_EQ(got, want + u'\0') << "string " << id;
    at += 1 + 2 * (want.size() + 1);
    ++id;
  }
  ASSERT_EQ(at, 366u);
  EXPECT_EQ(sp[at], 0x00) << "end block";

  const uint8_t *end = p + 387;
  EXPECT_EQ(Le32(end), 4u | 0xDFu << 24) << "end package";
}

}  // namespace package_list
