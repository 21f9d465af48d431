// The CHAR16 text formatter: conversions, widths, truncation at the bound,
// status names, the digit and width readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/format.h"

namespace {

constexpr UINTN kNoCount = ~static_cast<UINTN>(0);
constexpr CHAR16 kGuard = 0xCCCC;
constexpr size_t kGuardChars = 16;
constexpr size_t kCapacity = 512;  // characters an unbounded call may use

using Call = UINTN (*)(CHAR16 *Buffer, UINTN Size);

// One formatter call into a buffer with guard characters on both sides of
// the region the call may write: Size characters, or kCapacity without a bound.
struct Outcome {
  std::u16string text;
  UINTN count;
  bool guards_intact;
  bool terminated;  // a zero at [count]
};

Outcome RunGuarded(Call call, UINTN size) {
  size_t region = size == 0 ? kCapacity : size;
  std::vector<CHAR16> mem(kGuardChars + region + kGuardChars, kGuard);
  CHAR16 *buffer = mem.data() + kGuardChars;
  Outcome out{};
  out.count = call(buffer, size);
  out.guards_intact = true;
  for (size_t i = 0; i < kGuardChars; ++i)
    if (mem[i] != kGuard || mem[kGuardChars + region + i] != kGuard) out.guards_intact = false;
  if (out.count < region) {
    out.terminated = buffer[out.count] == 0;
    out.text.assign(buffer, out.count);
  }
  return out;
}

struct FormatCase {
  const char *name;
  UINTN size;
  std::u16string expect;
  UINTN count;
  Call call;
  // False when an argument past the bound is poison: the unbounded call
  // would follow it.
  bool whole_defined = true;
};

// CASE(name, size, expected text, expected count, format, arguments...)
#define CASE(name, size, expect, count, format, ...) \
  FormatCase { name, size, expect, count, [](CHAR16 *b, UINTN s) { return FormatText(b, s, format __VA_OPT__(, ) __VA_ARGS__); } }
// The same for a case whose arguments past the bound must never be read.
#define CASE_UNREAD(name, size, expect, count, format, ...) \
  FormatCase { name, size, expect, count, [](CHAR16 *b, UINTN s) { return FormatText(b, s, format, __VA_ARGS__); }, false }

const EFI_GUID kMessageGuid = {0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};
// A pointer that faults when followed: proves that an argument is not used.
const CHAR16 *const kPoison = reinterpret_cast<const CHAR16 *>(uintptr_t{8});

const FormatCase kCases[] = {
    // Room and truncation.
    CASE("UnboundedWritesAll", 0, u"abcdef", 6, u"abcdef"),
    CASE("SizeOneOnlyTerminator", 1, u"", 0, u"abc%d", 5),
    CASE("SizeTwoOneCharacter", 2, u"a", 1, u"abc"),
    CASE("TextCut", 4, u"abc", 3, u"abcdef"),
    CASE("ExactFit", 7, u"abcdef", 6, u"abcdef"),
    CASE("NumberCutNotDropped", 3, u"98", 2, u"%d", 987),
    CASE("FillUsesUpRoom", 5, u"    ", 4, u"%5d", 7),
    CASE("ZeroFillCut", 3, u"00", 2, u"%05d", 42),
    CASE("LargeWidthBounded", 5, u"    ", 4, u"%400d", 1),
    CASE("StringCut", 4, u"Por", 3, u"%s", u"Port"),
    CASE("NarrowStringCut", 3, u"ab", 2, u"%a", "abc"),
    CASE("GuidCut", 10, u"8a91b1e1-", 9, u"%g", &kMessageGuid),
    CASE("UpperGuidCut", 12, u"X8A91B1E1-5", 11, u"X%G", &kMessageGuid),
    CASE("StatusNameCut", 5, u"EFI_", 4, u"%r", EFI_SUCCESS),
    CASE("StatusFallbackCut", 14, u"Status Code(2", 13, u"%r", EFIERR(37)),
    CASE("PercentCut", 3, u"a%", 2, u"a%%b"),
    CASE_UNREAD("RoomEndsBeforeConversion", 3, u"ab", 2, u"ab%s", kPoison),
    CASE_UNREAD("RoomEndsAtConversionEnd", 3, u"12", 2, u"%d%s", 12, kPoison),
    CASE_UNREAD("RoomEndsInsideGuidLaterArgsUnread", 4, u"8a9", 3, u"%g%s", &kMessageGuid, kPoison),
    // Strings and characters.
    CASE("WideString", 0, u"[Port]", 6, u"[%s]", u"Port"),
    CASE("NarrowS", 0, u"abc", 3, u"%S", "abc"),
    CASE("NarrowA", 0, u"xyz", 3, u"%a", "xyz"),
    CASE("NarrowHighByteWidenedUnsigned", 0, u"\u00e9", 1, u"%a", "\xe9"),
    CASE("StringTakesNoWidth", 0, u"ab", 2, u"%5s", u"ab"),
    CASE("NullWideString", 0, u"[]", 2, u"[%s]", static_cast<const CHAR16 *>(nullptr)),
    CASE("NullNarrowString", 0, u"[]", 2, u"[%a]", static_cast<const CHAR8 *>(nullptr)),
    CASE("NullGuid", 0, u"[]", 2, u"[%g]", static_cast<const EFI_GUID *>(nullptr)),
    CASE("CharLow16Bits", 0, u"A", 1, u"%c", 0x10041),
    CASE("CharTakesNoWidth", 0, u"Z", 1, u"%05c", 'Z'),
    CASE("Percent", 0, u"100%", 4, u"100%%"),
    // Numbers.
    CASE("Decimal", 0, u"12345", 5, u"%d", 12345),
    CASE("DecimalI", 0, u"-7", 2, u"%i", -7),
    CASE("Zero", 0, u"0", 1, u"%d", 0),
    CASE("ZeroFillBeforeSign", 0, u"00-42", 5, u"%05d", -42),
    CASE("BlankFillBeforeSign", 0, u"  -42", 5, u"%5d", -42),
    CASE("WidthOneNeverFills", 0, u"7", 1, u"%01d", 7),
    CASE("SecondZeroIsWidth", 0, u"0007", 4, u"%004d", 7),
    CASE("HexNegative32", 0, u"ffffffff", 8, u"%x", -1),
    CASE("HexNegative64", 0, u"ffffffffffffffff", 16, u"%lx", -1LL),
    CASE("HexTopBit32", 0, u"80000000", 8, u"%x", 0x80000000u),
    CASE("HexUpper", 0, u"FF", 2, u"%X", 255),
    CASE("HexUpper64", 0, u"DEADBEEFCAFE", 12, u"%lX", 0xDEADBEEFCAFEULL),
    CASE("HexZeroFill", 0, u"000000ff", 8, u"%08x", 255),
    CASE("Int32Min", 0, u"-2147483648", 11, u"%d", INT32_MIN),
    CASE("Int64Min", 0, u"-9223372036854775808", 20, u"%ld", INT64_MIN),
    CASE("Int64Max", 0, u"9223372036854775807", 19, u"%li", INT64_MAX),
    CASE("Decimal32SignExtended", 0, u"-1", 2, u"%d", 0xFFFFFFFFu),
    CASE("Pointer", 0, u"1234ABCD", 8, u"%p", 0x1234abcdULL),
    CASE("PointerAll64Bits", 0, u"FFFFFFFF00000001", 16, u"%p", 0xFFFFFFFF00000001ULL),
    CASE("PointerWithL", 0, u"ABC", 3, u"%lp", 0xabcULL),
    CASE("StarWidth", 0, u"0007", 4, u"%0*d", 4, 7),
    CASE("StarWidthBlank", 0, u"   7", 4, u"%*d", 4, 7),
    CASE("NegativeStarWidthIsNoWidth", 0, u"7", 1, u"%*d", -3, 7),
    CASE("NegativeWidthIsNoWidth", 0, u"7|", 2, u"%-5d|", 7),
    CASE("PlusWidth", 0, u"  7", 3, u"%+3d", 7),
    CASE("BlankBeforeConversionSkipped", 0, u"5", 1, u"% d", 5),
    // GUIDs and statuses.
    CASE("GuidLower", 0, u"8a91b1e1-56c7-4adc-abeb-1c2ca1729eff", 36, u"%g", &kMessageGuid),
    CASE("GuidUpper", 0, u"8A91B1E1-56C7-4ADC-ABEB-1C2CA1729EFF", 36, u"%G", &kMessageGuid),
    CASE("GuidTakesNoWidth", 0, u"8a91b1e1-56c7-4adc-abeb-1c2ca1729eff", 36, u"%40g", &kMessageGuid),
    CASE("StatusSuccess", 0, u"EFI_SUCCESS", 11, u"%r", EFI_SUCCESS),
    CASE("StatusDeviceError", 0, u"EFI_DEVICE_ERROR", 16, u"%r", EFI_DEVICE_ERROR),
    CASE("StatusEndOfFile", 0, u"EFI_END_OF_FILE", 15, u"%r", EFIERR(31)),
    CASE("StatusUnnamedError", 0, u"Status Code(25)", 15, u"%r", EFIERR(37)),
    CASE("StatusUnnamedWarning", 0, u"Status Code(5)", 14, u"%r", 5ULL),
    CASE("StatusTopBitAlone", 0, u"Status Code(0)", 14, u"%r", EFI_ERROR_BIT),
    CASE("StatusFallbackLow32Upper", 0, u"Status Code(ABCDEF12)", 21, u"%r", 0x00000001ABCDEF12ULL),
    CASE("StatusThenText", 0, u"[EFI_NOT_FOUND]", 15, u"[%r]", EFI_NOT_FOUND),
    // Unrecognised conversions and the end of the format.
    CASE("UnknownCopied", 0, u"q", 1, u"%q"),
    CASE("UnknownAfterWidth", 0, u"z", 1, u"%5z"),
    CASE("UnknownTakesNoArgument", 0, u"q5", 2, u"%q%d", 5),
    CASE("LBeforeS", 0, u"s5", 2, u"%ls%d", 5),
    CASE("DoubleL", 0, u"lx7", 3, u"%llx%d", 7),
    CASE("StarBeforeUnknownTakesOne", 0, u"q9", 2, u"%*q%d", 3, 9),
    CASE("PercentInPlaceStartsNew", 0, u"42", 2, u"%5%d", 42),
    CASE("PercentAtEnd", 0, u"abc", 3, u"abc%"),
    CASE("ZeroFlagAtEnd", 0, u"abc", 3, u"abc%0"),
    CASE("LAtEnd", 0, u"abc", 3, u"abc%l"),
    // The formats the driver itself passes.
    CASE("PortLine", 0, u"Port 12", 7, u"%s %01d", u"Port", 12),
    CASE("NewLineString", 0, u"\n\rS.M.A.R.T", 11, u"\n\r%s", u"S.M.A.R.T"),
    CASE("DeviceLine", 0, u"\n\rPrimary Master: Disk", 22, u"\n\r%s %s: %s", u"Primary", u"Master", u"Disk"),
};

class FormatTableTest : public ::testing::TestWithParam<FormatCase> {};

// Each case bounded as given, and every bounded call also checked against
// the unbounded output for the same format and arguments.
TEST_P(FormatTableTest, WritesExpectedText) {
  const FormatCase &c = GetParam();
  Outcome got = RunGuarded(c.call, c.size);
  EXPECT_TRUE(got.guards_intact) << "write outside the buffer";
  ASSERT_EQ(got.count, c.count);
  EXPECT_TRUE(got.terminated);
  EXPECT_EQ(got.text, c.expect);

  if (!c.whole_defined) return;
  Outcome whole = RunGuarded(c.call, 0);
  ASSERT_TRUE(whole.terminated);
  EXPECT_EQ(whole.text.substr(0, got.count), got.text) << "bounded output is not a prefix of the whole";
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

// Every size from 1 up to past the whole text: the output is always the
// longest prefix that fits, terminated, and nothing beyond the bound changes.
TEST(FormatText, EverySizeGivesPrefix) {
  Call call = [](CHAR16 *b, UINTN s) {
    return FormatText(b, s, u"%s|%05d|%lx|%G|%r|%c", u"Port", -42, 0xABCDEF0123ULL, &kMessageGuid, EFIERR(99), 'Q');
  };
  Outcome whole = RunGuarded(call, 0);
  ASSERT_TRUE(whole.terminated);
  for (UINTN size = 1; size <= whole.count + 2; ++size) {
    Outcome got = RunGuarded(call, size);
    EXPECT_TRUE(got.guards_intact) << "size " << size;
    UINTN want = size - 1 < whole.count ? size - 1 : whole.count;
    ASSERT_EQ(got.count, want) << "size " << size;
    EXPECT_TRUE(got.terminated) << "size " << size;
    EXPECT_EQ(got.text, whole.text.substr(0, want)) << "size " << size;
  }
}

TEST(FormatText, NullBufferOrFormatWritesNothing) {
  EXPECT_EQ(FormatText(nullptr, 10, u"abc"), kNoCount);
  EXPECT_EQ(FormatTextUnbounded(nullptr, u"abc"), kNoCount);
  for (UINTN size : {UINTN{0}, UINTN{1}, UINTN{8}}) {
    Outcome got = RunGuarded([](CHAR16 *b, UINTN s) { return FormatText(b, s, nullptr); }, size);
    EXPECT_EQ(got.count, kNoCount);
    EXPECT_TRUE(got.guards_intact);
  }
}

TEST(FormatText, UnboundedEntryMatchesSizeZero) {
  CHAR16 a[64], b[64];
  UINTN na = FormatTextUnbounded(a, u"\n\r%s %s: %s", u"Secondary", u"Slave", u"Model");
  UINTN nb = FormatText(b, 0, u"\n\r%s %s: %s", u"Secondary", u"Slave", u"Model");
  ASSERT_EQ(na, nb);
  EXPECT_EQ(std::u16string(a, na + 1), std::u16string(b, nb + 1));
}

// The driver's plain formatter: text and numbers as the full one writes
// them; %g, %G and %r unrecognised (the letter copied, no argument taken, so
// the next conversion gets the next argument).
TEST(FormatText, PlainLeavesGuidsAndStatusesOut) {
  struct Row {
    std::u16string expect;
    UINTN (*call)(CHAR16 *);
  };
  const Row rows[] = {
      {u"\n\rSecondary Slave: Model",
       [](CHAR16 *b) { return FormatPlainTextUnbounded(b, u"\n\r%s %s: %s", u"Secondary", u"Slave", u"Model"); }},
      {u"Port 7|-9000000000|000ff|Q|Model",
       [](CHAR16 *b) {
         return FormatPlainTextUnbounded(b, u"%s %01d|%ld|%05x|%c|%a", u"Port", 7, -9000000000LL, 0xFF, 'Q', "Model");
       }},
      {u"r g G Port", [](CHAR16 *b) { return FormatPlainTextUnbounded(b, u"%r %g %G %s", u"Port"); }},
  };
  for (const Row &r : rows) {
    CHAR16 out[96];
    UINTN n = r.call(out);
    EXPECT_EQ(std::u16string(out, n), r.expect);
    EXPECT_EQ(out[n], 0);
  }
  CHAR16 full[96];
  UINTN n = FormatTextUnbounded(full, u"%r", EFI_SUCCESS);
  EXPECT_EQ(std::u16string(full, n), u"EFI_SUCCESS") << "the full formatter keeps them";
}

// ---- Status names --------------------------------------------------------

struct NameCase {
  EFI_STATUS status;
  const char *name;  // null: none
};

TEST(GetStatusName, GroupsAndIndices) {
  const UINT64 b63 = 1ULL << 63, b62 = 1ULL << 62, b61 = 1ULL << 61;
  const NameCase cases[] = {
      {0, "EFI_SUCCESS"},
      {b63 | b61 | 0, "EFI_INTERRUPT_PENDING"},
      {b63 | b61 | 1, "EFI_REQUEST_UNLOAD_IMAGE"},
      {b63 | b62 | b61 | 2, "EFI_NOT_AVAILABLE_YET"},
      {b63 | b61 | 3, nullptr},
      {b63 | b62 | 1, "EFI_DBE_EOF"},
      {b63 | b62 | 2, "EFI_DBE_BOF"},
      {b63 | b62 | 0, nullptr},
      {b63 | b62 | 3, nullptr},
      {b63 | 1, "EFI_LOAD_ERROR"},
      {b63 | 5, "EFI_BUFFER_TOO_SMALL"},
      {b63 | 9, "EFI_OUT_OF_RESOURCES"},
      {b63 | 14, "EFI_NOT_FOUND"},
      {b63 | 22, "EFI_ICMP_ERROR"},
      {b63 | 29, "EFI_UNDEFINED_29"},
      {b63 | 32, "EFI_INVALID_LANGUAGE"},
      {b63 | 33, "EFI_COMPROMISED_DATA"},
      {b63 | 34, nullptr},
      {b63, nullptr},
      // The index is the whole status less its group bits, not its low word.
      {b63 | (1ULL << 32) | 7, nullptr},
      {b61 | 0, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {b62 | b61 | 1, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {b61 | 2, nullptr},
      {1, "EFI_WARN_UNKNOWN_GLYPH"},
      {2, "EFI_WARN_DELETE_FAILURE"},
      {3, "EFI_WARN_WRITE_FAILURE"},
      {4, "EFI_WARN_BUFFER_TOO_SMALL"},
      {5, nullptr},
      {b62 | 1, nullptr},
      {(1ULL << 32) | 1, nullptr},
  };
  for (const NameCase &c : cases) {
    const CHAR8 *got = GetStatusName(c.status);
    if (c.name == nullptr)
      EXPECT_EQ(got, nullptr) << std::hex << c.status;
    else
      EXPECT_STREQ(got, c.name) << std::hex << c.status;
  }
}

// Every name of the error group, in index order.
TEST(GetStatusName, ErrorGroupInOrder) {
  const char *names[] = {"EFI_LOAD_ERROR",        "EFI_INVALID_PARAMETER",  "EFI_UNSUPPORTED",
                         "EFI_BAD_BUFFER_SIZE",   "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",
                         "EFI_DEVICE_ERROR",      "EFI_WRITE_PROTECTED",    "EFI_OUT_OF_RESOURCES",
                         "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",        "EFI_NO_MEDIA",
                         "EFI_MEDIA_CHANGED",     "EFI_NOT_FOUND",          "EFI_ACCESS_DENIED",
                         "EFI_NO_RESPONSE",       "EFI_NO_MAPPING",         "EFI_TIMEOUT",
                         "EFI_NOT_STARTED",       "EFI_ALREADY_STARTED",    "EFI_ABORTED",
                         "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",         "EFI_PROTOCOL_ERROR",
                         "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
                         "EFI_END_OF_MEDIA",      "EFI_UNDEFINED_29",       "EFI_UNDEFINED_30",
                         "EFI_END_OF_FILE",       "EFI_INVALID_LANGUAGE",   "EFI_COMPROMISED_DATA"};
  for (UINT64 i = 1; i <= 33; ++i) EXPECT_STREQ(GetStatusName(EFIERR(i)), names[i - 1]) << i;
}

// ---- Digits and widths ------------------------------------------------------

struct DigitCase {
  UINT64 value;
  UINTN radix;
  bool wide;
  const char *text;  // most significant first
};

TEST(ValueToDigits, MagnitudeSignAndPattern) {
  const DigitCase cases[] = {
      {0, 10, false, "0"},
      {0, 16, true, "0"},
      {987, 10, false, "987"},
      {static_cast<UINT64>(-42LL), 10, false, "-42"},
      {static_cast<UINT64>(INT64_MIN), 10, true, "-9223372036854775808"},
      {static_cast<UINT64>(INT64_MAX), 10, true, "9223372036854775807"},
      {static_cast<UINT64>(-1LL), 16, true, "ffffffffffffffff"},
      {static_cast<UINT64>(-1LL), 16, false, "ffffffff"},
      {static_cast<UINT64>(INT64_MIN), 16, true, "8000000000000000"},
      {0xabcdefULL, 16, false, "abcdef"},
      {255, 7, false, "255"},  // any radix but 16 counts as 10
  };
  for (const DigitCase &c : cases) {
    CHAR8 digits[kNumberTextLength + 1 + 4];
    std::memset(digits, 0x55, sizeof(digits));
    UINTN last = ValueToDigits(c.value, digits, c.radix, c.wide ? TRUE : FALSE);
    std::string want(c.text);
    ASSERT_EQ(last, want.size() - 1) << c.text;
    EXPECT_EQ(digits[last + 1], 0) << c.text;
    EXPECT_EQ(std::string(digits, digits + last + 1), std::string(want.rbegin(), want.rend()));
    for (size_t i = kNumberTextLength + 1; i < sizeof(digits); ++i) EXPECT_EQ(digits[i], 0x55) << c.text;
  }
}

struct WidthCase {
  const CHAR16 *text;
  INT32 value;
  size_t end;  // characters taken
};

TEST(ReadFieldWidth, SignsBlanksAndSaturation) {
  const WidthCase cases[] = {
      {u"12x", 12, 2},
      {u" \t 7d", 7, 4},
      {u"", 0, 0},
      {u"   ", 0, 3},
      {u"x", 0, 0},
      {u"-5d", -5, 2},
      {u"+8d", 8, 2},
      {u"-+3", -3, 3},
      {u"+-3", 0, 1},
      {u"-d", 0, 1},
      {u"007", 7, 3},
      {u"2147483647", 2147483647, 10},
      {u"2147483648", 2147483647, 10},
      {u"-2147483648", INT32_MIN, 11},
      {u"-2147483649", INT32_MIN, 11},
      {u"99999999999999999999999999", 2147483647, 26},
      {u"-99999999999999999999999999", INT32_MIN, 27},
  };
  for (const WidthCase &c : cases) {
    const CHAR16 *end = nullptr;
    EXPECT_EQ(ReadFieldWidth(c.text, &end), c.value) << std::string(c.text, c.text + std::u16string(c.text).size());
    EXPECT_EQ(end, c.text + c.end);
  }
}

}  // namespace
