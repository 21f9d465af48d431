// Shared pieces of the DiskSmartDiag tests: a writer into a std::string,
// page builders with valid checksums, and a strict JSON syntax check.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/out.h"
#include "diag/report.h"

namespace diag_test {

inline void StringSink(void *ctx, const char *text, UINTN n) { static_cast<std::string *>(ctx)->append(text, n); }

// One rendering of a section: text, or a JSON document around it.
struct Rendered {
  std::string Text;
  UINT32 Exit = 0;
};

template <typename F>
Rendered Render(bool json, F &&section) {
  Rendered out;
  diag::Writer w(&StringSink, &out.Text);
  diag::Json j(w);
  static diag::REPORT r;
  r = diag::REPORT{};
  r.W = &w;
  if (json) {
    r.J = &j;
    j.Begin();
  }
  section(r);
  if (json) {
    diag::JsonTrailer(r);
    j.End();
  }
  w.Flush();
  out.Exit = r.Exit;
  return out;
}

// A 512-byte ATA page whose last byte makes the sum 0.
struct Page {
  std::vector<UINT8> B = std::vector<UINT8>(512, 0);
  UINT8 &operator[](size_t i) { return B[i]; }
  const UINT8 *data() const { return B.data(); }
  void Put16(size_t at, UINT16 v) {
    B[at] = static_cast<UINT8>(v);
    B[at + 1] = static_cast<UINT8>(v >> 8);
  }
  void Put32(size_t at, UINT32 v) {
    for (int i = 0; i < 4; ++i) B[at + i] = static_cast<UINT8>(v >> (8 * i));
  }
  void Put64(size_t at, UINT64 v) {
    for (int i = 0; i < 8; ++i) B[at + i] = static_cast<UINT8>(v >> (8 * i));
  }
  Page &Seal() {
    UINT8 sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<UINT8>(sum + B[i]);
    B[511] = static_cast<UINT8>(0x100 - sum);
    return *this;
  }
};

// Strict JSON syntax (RFC 8259): one value, nothing after it but blanks.
class JsonCheck {
 public:
  static bool Valid(const std::string &s, std::string *why = nullptr) {
    JsonCheck c(s);
    c.Blank();
    bool ok = c.Value(0);
    c.Blank();
    if (ok && c.p_ != s.size()) ok = c.Fail("text after the value");
    if (!ok && why != nullptr) *why = c.why_ + " at " + std::to_string(c.p_);
    return ok;
  }

 private:
  explicit JsonCheck(const std::string &s) : s_(s) {}
  bool Fail(const char *w) {
    why_ = w;
    return false;
  }
  void Blank() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  bool Lit(const char *w) {
    size_t n = strlen(w);
    if (s_.compare(p_, n, w) != 0) return Fail("bad literal");
    p_ += n;
    return true;
  }
  bool String() {
    if (s_[p_] != '"') return Fail("string expected");
    for (++p_; p_ < s_.size(); ++p_) {
      unsigned char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        ++p_;
        if (p_ >= s_.size()) break;
        char e = s_[p_];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i)
            if (++p_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[p_]))) return Fail("bad \\u escape");
        } else if (!strchr("\"\\/bfnrt", e)) {
          return Fail("bad escape");
        }
      }
    }
    return Fail("unterminated string");
  }
  bool Number() {
    size_t start = p_;
    if (s_[p_] == '-') ++p_;
    if (p_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[p_]))) return Fail("bad number");
    if (s_[p_] == '0' && p_ + 1 < s_.size() && isdigit(static_cast<unsigned char>(s_[p_ + 1]))) return Fail("leading zero");
    while (p_ < s_.size() && isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
    return p_ > start;
  }
  bool Value(int depth) {
    if (depth > 64) return Fail("too deep");
    Blank();
    if (p_ >= s_.size()) return Fail("value expected");
    char c = s_[p_];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++p_;
      Blank();
      if (p_ < s_.size() && s_[p_] == close) {
        ++p_;
        return true;
      }
      for (;;) {
        Blank();
        if (c == '{') {
          if (!String()) return false;
          Blank();
          if (p_ >= s_.size() || s_[p_] != ':') return Fail("colon expected");
          ++p_;
        }
        if (!Value(depth + 1)) return false;
        Blank();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < s_.size() && s_[p_] == close) {
          ++p_;
          return true;
        }
        return Fail("comma or close expected");
      }
    }
    if (c == '"') return String();
    if (c == 't') return Lit("true");
    if (c == 'f') return Lit("false");
    if (c == 'n') return Lit("null");
    return Number();
  }
  const std::string &s_;
  size_t p_ = 0;
  std::string why_;
};

}  // namespace diag_test
