// DiskSmartDiag's command line: smartctl's options, grouped or with their
// values apart, and the lines it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/args.h"

using namespace diag;

namespace {

struct Parsed {
  bool Ok;
  OPTIONS O;
};

// The words stay until the next call: OPTIONS.Disk and ErrorWord point into them.
Parsed Parse(std::vector<std::u16string> words) {
  static std::vector<std::u16string> kept;
  kept = std::move(words);
  kept.insert(kept.begin(), u"FS0:\\DiskSmartDiag.efi");
  std::vector<CHAR16 *> argv;
  for (auto &w : kept) argv.push_back(w.data());
  Parsed p;
  p.Ok = ParseArguments(argv.size(), argv.data(), &p.O);
  return p;
}

std::u16string Disk(const OPTIONS &o) { return o.Disk == nullptr ? u"" : std::u16string(o.Disk); }

TEST(DiagArgs, Accepted) {
  Parsed p = Parse({});
  ASSERT_TRUE(p.Ok);
  EXPECT_FALSE(AnyCommand(p.O));

  p = Parse({u"-a", u"-j", u"1"});
  ASSERT_TRUE(p.Ok);
  EXPECT_TRUE(p.O.Info && p.O.Health && p.O.Attributes && p.O.Capabilities && p.O.SelfTestLog && p.O.ErrorLog &&
              p.O.SelectiveLog && p.O.Json);
  EXPECT_EQ(Disk(p.O), u"1");

  // -i is a command of its own: the information section alone.
  for (const char16_t *word : {u"-i", u"--info", u"-ij"}) {
    p = Parse({word, u"blk1"});
    ASSERT_TRUE(p.Ok) << static_cast<int>(word[1]);
    EXPECT_TRUE(p.O.Info && AnyCommand(p.O) && !p.O.Health && !p.O.Attributes);
  }
  EXPECT_FALSE(Parse({u"-i"}).Ok);  // needs a DISK

  p = Parse({u"-Hj", u"blk0"});
  ASSERT_TRUE(p.Ok);
  EXPECT_TRUE(p.O.Health && p.O.Json && !p.O.Attributes);
  EXPECT_EQ(Disk(p.O), u"blk0");

  struct Case {
    std::vector<std::u16string> Words;
    UINT8 Test;
    bool SelfTest, Error, Selective;
  };
  const Case cases[] = {{{u"-t", u"short", u"0"}, 1, false, false, false},
                        {{u"-tlong", u"0"}, 2, false, false, false},
                        {{u"--test=long", u"0"}, 2, false, false, false},
                        {{u"-l", u"selftest", u"0"}, 0, true, false, false},
                        {{u"--log=error", u"0"}, 0, false, true, false},
                        {{u"-lselective", u"0"}, 0, false, false, true},
                        {{u"-l", u"error", u"-l", u"selftest", u"0"}, 0, true, true, false}};
  for (const Case &c : cases) {
    p = Parse(c.Words);
    ASSERT_TRUE(p.Ok);
    EXPECT_EQ(p.O.Test, c.Test);
    EXPECT_EQ(p.O.SelfTestLog, c.SelfTest);
    EXPECT_EQ(p.O.ErrorLog, c.Error);
    EXPECT_EQ(p.O.SelectiveLog, c.Selective);
  }

  p = Parse({u"-r", u"0x06,2", u"0"});
  ASSERT_TRUE(p.Ok);
  EXPECT_TRUE(p.O.Raw);
  EXPECT_EQ(p.O.RawLog, 6);
  EXPECT_EQ(p.O.RawCount, 2);
  p = Parse({u"-r255", u"0"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.O.RawLog, 255);
  EXPECT_EQ(p.O.RawCount, 0);

  // Help needs no disk.
  EXPECT_TRUE(Parse({u"-h"}).O.Help);
  EXPECT_TRUE(Parse({u"-?"}).O.Help);
  EXPECT_TRUE(Parse({u"--help"}).Ok);
}

TEST(DiagArgs, Refused) {
  struct Case {
    std::vector<std::u16string> Words;
    const char *Error;
  };
  const Case cases[] = {
      {{u"-q", u"0"}, "unknown option"},
      {{u"-Hq", u"0"}, "unknown option"},
      {{u"--frobnicate"}, "unknown option"},
      {{u"--health=yes", u"0"}, "unknown option"},
      {{u"-t", u"medium", u"0"}, "-t takes short or long"},
      {{u"-t"}, "-t needs short or long"},
      {{u"-l", u"xerror", u"0"}, "-l takes selftest, error or selective"},
      {{u"-r", u"256", u"0"}, "-r takes a log address from 0 to 255 (0xFF)"},
      {{u"-r", u"0x1FF", u"0"}, "-r takes a log address from 0 to 255 (0xFF)"},
      {{u"-r", u"6,0", u"0"}, "-r takes a count from 1 to 255 after the comma"},
      {{u"-r", u"6,256", u"0"}, "-r takes a count from 1 to 255 after the comma"},
      {{u"-r", u"6,", u"0"}, "-r takes a count from 1 to 255 after the comma"},
      {{u"-r", u"x6", u"0"}, "-r takes a log address from 0 to 255 (0xFF)"},
      {{u"-H", u"0", u"1"}, "more than one DISK given"},
      {{u"-H"}, "no DISK given (its number from the list, or a mapping name such as blk0)"},
      {{u"-t", u"short", u"-X", u"0"}, "-t and -X cannot go together"},
  };
  for (const Case &c : cases) {
    Parsed p = Parse(c.Words);
    EXPECT_FALSE(p.Ok) << c.Error;
    ASSERT_NE(p.O.Error, nullptr) << c.Error;
    EXPECT_STREQ(p.O.Error, c.Error);
  }
}

TEST(DiagArgs, Numbers) {
  UINT64 v = 0;
  EXPECT_TRUE(ParseNumber(u"0", 1, 5, &v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(ParseNumber(u"0xfF", 4, 255, &v));
  EXPECT_EQ(v, 255u);
  EXPECT_FALSE(ParseNumber(u"0x", 2, 255, &v));
  EXPECT_FALSE(ParseNumber(u"", 0, 255, &v));
  EXPECT_FALSE(ParseNumber(u"12a", 3, 255, &v));
  EXPECT_FALSE(ParseNumber(u"99999999999999999999999", 23, ~0ull, &v));
}

}  // namespace
