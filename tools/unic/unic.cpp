// unic: the .uni compiler's logic (see unic.h for the source form).
#include "unic.h"

#include <cstdio>

namespace unic {
namespace {

constexpr uint8_t kPackageStrings = 0x04;
constexpr uint8_t kPackageEnd = 0xDF;
constexpr uint8_t kBlockStringUcs2 = 0x14;
constexpr uint8_t kBlockEnd = 0x00;
constexpr size_t kPackageListHeaderSize = 20;
// Package header (4), HdrSize (4), StringInfoOffset (4), LanguageWindow (32),
// LanguageName (2); the language tag and its NUL follow.
constexpr size_t kStringsHeaderFixed = 46;
constexpr uint32_t kMaxPackageLength = 0xFFFFFF;  // 24-bit length field

struct Failure {
  size_t line;
  std::string message;
};

// The source as code points, with the line each one is on.
struct Text {
  std::u32string chars;
  std::vector<size_t> lines;  // lines[i] is the line of chars[i]
};

bool DecodeUtf8(std::string_view s, Text *out, Failure *fail) {
  size_t line = 1, i = 0;
  if (s.size() >= 3 && static_cast<uint8_t>(s[0]) == 0xEF && static_cast<uint8_t>(s[1]) == 0xBB &&
      static_cast<uint8_t>(s[2]) == 0xBF)
    i = 3;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, n = 4;
    } else {
      *fail = {line, "invalid UTF-8"};
      return false;
    }
    if (i + n > s.size()) {
      *fail = {line, "invalid UTF-8"};
      return false;
    }
    for (size_t k = 1; k < n; ++k) {
      uint8_t cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        *fail = {line, "invalid UTF-8"};
        return false;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *fail = {line, "invalid UTF-8"};
      return false;
    }
    out->chars.push_back(c);
    out->lines.push_back(line);
    if (c == U'\n') ++line;
    i += n;
  }
  return true;
}

bool DecodeUtf16Le(std::string_view s, Text *out, Failure *fail) {
  size_t line = 1;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8));
  };
  for (size_t i = 2; i < s.size(); i += 2) {
    if (i + 2 > s.size()) {
      *fail = {line, "UTF-16 source ends in the middle of a character"};
      return false;
    }
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 4 <= s.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      *fail = {line, "invalid UTF-16 surrogate"};
      return false;
    }
    out->chars.push_back(c);
    out->lines.push_back(line);
    if (c == U'\n') ++line;
  }
  return true;
}

std::string Quote(std::u32string_view s) {
  std::string r;
  for (char32_t c : s) r.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return "'" + r + "'";
}

bool IsSpace(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\f' || c == U'\v'; }
bool IsWordChar(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         c == U'-' || c == U'#' || c == U'$';
}

bool IsIdentifier(std::u32string_view s) {
  if (s.empty() || (s[0] >= U'0' && s[0] <= U'9')) return false;
  for (char32_t c : s)
    if (!((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_'))
      return false;
  return true;
}

// A language tag as RFC 4646 spells it: alphanumeric subtags joined by '-'.
bool IsLanguageTag(std::u32string_view s) {
  if (s.empty() || s.front() == U'-' || s.back() == U'-') return false;
  char32_t prev = 0;
  for (char32_t c : s) {
    bool alnum = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (!alnum && !(c == U'-' && prev != U'-')) return false;
    prev = c;
  }
  return true;
}

struct Token {
  enum Kind { kWord, kString } kind;
  std::u32string text;
};

// Splits one line into words and quoted texts; a // outside quotes ends it.
bool Tokenize(std::u32string_view line, size_t line_no, std::vector<Token> *out, Failure *fail) {
  size_t i = 0;
  while (i < line.size()) {
    char32_t c = line[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == U'/' && i + 1 < line.size() && line[i + 1] == U'/') {
      break;
    } else if (c == U'"') {
      std::u32string text;
      ++i;
      for (;;) {
        if (i >= line.size()) {
          *fail = {line_no, "unterminated string"};
          return false;
        }
        char32_t d = line[i++];
        if (d == U'"') break;
        if (d == U'\\') {
          if (i >= line.size()) {
            *fail = {line_no, "unterminated string"};
            return false;
          }
          char32_t e = line[i++];
          switch (e) {
            case U'\\': text.push_back(U'\\'); break;
            case U'"': text.push_back(U'"'); break;
            case U'n': text.push_back(U'\n'); break;
            case U'r': text.push_back(U'\r'); break;
            case U't': text.push_back(U'\t'); break;
            default:
              *fail = {line_no, "unknown escape " + Quote(std::u32string{U'\\', e})};
              return false;
          }
        } else {
          text.push_back(d);
        }
      }
      out->push_back({Token::kString, std::move(text)});
    } else if (IsWordChar(c)) {
      size_t start = i;
      while (i < line.size() && IsWordChar(line[i])) ++i;
      out->push_back({Token::kWord, std::u32string(line.substr(start, i - start))});
    } else {
      *fail = {line_no, "unexpected character " + Quote(std::u32string(1, c))};
      return false;
    }
  }
  return true;
}

struct Language {
  std::u32string tag;
  std::u32string name;
  size_t line;
};

struct Entry {
  std::u32string name;
  size_t line;
  std::vector<std::u32string> texts;   // per language index
  std::vector<bool> present;           // per language index
};

class Parser {
 public:
  bool Parse(const Text &text, Failure *fail) {
    size_t pos = 0;
    while (pos <= text.chars.size()) {
      size_t end = text.chars.find(U'\n', pos);
      if (end == std::u32string::npos) end = text.chars.size();
      size_t line_no = line_;
      if (!Line(std::u32string_view(text.chars).substr(pos, end - pos), line_no, fail)) return false;
      ++line_;
      pos = end + 1;
    }
    return Finish(fail);
  }

  std::vector<Language> languages;
  std::vector<Entry> entries;

 private:
  bool Line(std::u32string_view line, size_t line_no, Failure *fail) {
    for (char32_t c : line) {
      if (c == 0) {
        *fail = {line_no, "NUL character in the source"};
        return false;
      }
    }
    std::vector<Token> tokens;
    if (!Tokenize(line, line_no, &tokens, fail)) return false;
    size_t t = 0;
    if (tokens.empty()) return true;
    if (tokens[0].kind == Token::kString) {
      // Further pieces of the text begun by the last #language.
      if (open_text_ == nullptr) {
        *fail = {line_no, "text outside a #string entry"};
        return false;
      }
      while (t < tokens.size() && tokens[t].kind == Token::kString) *open_text_ += tokens[t++].text;
    } else {
      open_text_ = nullptr;
      if (!Directive(tokens, &t, line_no, fail)) return false;
    }
    // The rest of the line: texts in further languages.
    while (t < tokens.size()) {
      if (tokens[t].kind != Token::kWord || tokens[t].text != U"#language") return Unexpected(tokens[t], line_no, fail);
      if (!LanguageText(tokens, &t, line_no, fail)) return false;
    }
    return true;
  }

  // The directive that starts a line; *t is left at what follows it.
  bool Directive(const std::vector<Token> &tokens, size_t *t, size_t line_no, Failure *fail) {
    const std::u32string &word = tokens[0].text;
    if (word == U"#langdef") {
      in_entry_ = false;
      *t = tokens.size();
      return LangDef(tokens, line_no, fail);
    }
    if (word == U"#string") {
      if (tokens.size() < 2 || tokens[1].kind != Token::kWord) {
        *fail = {line_no, "#string needs a name"};
        return false;
      }
      if (!IsIdentifier(tokens[1].text)) {
        *fail = {line_no, "string name " + Quote(tokens[1].text) + " is not an identifier"};
        return false;
      }
      for (const Entry &e : entries) {
        if (e.name == tokens[1].text) {
          *fail = {line_no, "string " + Quote(e.name) + " is defined twice (first on line " +
                                std::to_string(e.line) + ")"};
          return false;
        }
      }
      entries.push_back({tokens[1].text, line_no, {}, {}});
      in_entry_ = true;
      *t = 2;
      return true;
    }
    if (word != U"#language") return Unexpected(tokens[0], line_no, fail);
    if (!in_entry_) {
      *fail = {line_no, "#language outside a #string entry"};
      return false;
    }
    *t = 0;
    return true;
  }

  bool LangDef(const std::vector<Token> &tokens, size_t line_no, Failure *fail) {
    if (tokens.size() < 3 || tokens[1].kind != Token::kWord || tokens[2].kind != Token::kString) {
      *fail = {line_no, "#langdef needs a language tag and a quoted name"};
      return false;
    }
    if (tokens.size() > 3) return Unexpected(tokens[3], line_no, fail);
    if (!IsLanguageTag(tokens[1].text)) {
      *fail = {line_no, "language tag " + Quote(tokens[1].text) + " is not valid"};
      return false;
    }
    for (const Language &l : languages) {
      if (l.tag == tokens[1].text) {
        *fail = {line_no, "language " + Quote(l.tag) + " is defined twice (first on line " + std::to_string(l.line) +
                              ")"};
        return false;
      }
    }
    languages.push_back({tokens[1].text, tokens[2].text, line_no});
    return true;
  }

  // `#language TAG "text" ["more" ...]` starting at tokens[*t].
  bool LanguageText(const std::vector<Token> &tokens, size_t *t, size_t line_no, Failure *fail) {
    size_t i = *t + 1;
    if (i + 1 >= tokens.size() || tokens[i].kind != Token::kWord || tokens[i + 1].kind != Token::kString) {
      *fail = {line_no, "#language needs a language tag and a quoted text"};
      return false;
    }
    size_t lang = languages.size();
    for (size_t k = 0; k < languages.size(); ++k)
      if (languages[k].tag == tokens[i].text) lang = k;
    if (lang == languages.size()) {
      *fail = {line_no, "language " + Quote(tokens[i].text) + " has no #langdef"};
      return false;
    }
    Entry &e = entries.back();
    e.texts.resize(languages.size());
    e.present.resize(languages.size());
    if (e.present[lang]) {
      *fail = {line_no, "string " + Quote(e.name) + " has two texts for language " + Quote(tokens[i].text)};
      return false;
    }
    e.present[lang] = true;
    i += 1;
    while (i < tokens.size() && tokens[i].kind == Token::kString) e.texts[lang] += tokens[i++].text;
    open_text_ = &e.texts[lang];
    *t = i;
    return true;
  }

  bool Unexpected(const Token &tok, size_t line_no, Failure *fail) {
    if (tok.text == U"#langdef" || tok.text == U"#string" || tok.text == U"#language")
      *fail = {line_no, Quote(tok.text) + " cannot follow here"};
    else if (tok.kind == Token::kWord && !tok.text.empty() && tok.text[0] == U'#')
      *fail = {line_no, "unknown directive " + Quote(tok.text)};
    else if (tok.kind == Token::kWord)
      *fail = {line_no, "unexpected " + Quote(tok.text)};
    else
      *fail = {line_no, "unexpected text"};
    return false;
  }

  bool Finish(Failure *fail) {
    if (languages.empty()) {
      *fail = {1, "no #langdef in the source"};
      return false;
    }
    for (Entry &e : entries) {
      e.texts.resize(languages.size());
      e.present.resize(languages.size());
      for (size_t k = 0; k < languages.size(); ++k) {
        if (!e.present[k]) {
          *fail = {e.line, "string " + Quote(e.name) + " has no text for language " + Quote(languages[k].tag)};
          return false;
        }
      }
    }
    if (entries.size() + 1 > 0xFFFF) {
      *fail = {entries[0xFFFE].line, "too many strings"};
      return false;
    }
    return true;
  }

  size_t line_ = 1;
  bool in_entry_ = false;                // a #string is open for #language lines
  std::u32string *open_text_ = nullptr;  // the text that a quoted line continues
};

void Put8(std::vector<uint8_t> *out, uint32_t v) { out->push_back(static_cast<uint8_t>(v)); }
void Put16(std::vector<uint8_t> *out, uint32_t v) {
  Put8(out, v);
  Put8(out, v >> 8);
}
void Put32(std::vector<uint8_t> *out, uint32_t v) {
  Put16(out, v);
  Put16(out, v >> 16);
}
void Patch32(std::vector<uint8_t> *out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*out)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// One UCS-2 string block; fails on a character beyond the basic plane.
bool PutString(std::vector<uint8_t> *out, std::u32string_view s, size_t line, Failure *fail) {
  Put8(out, kBlockStringUcs2);
  for (char32_t c : s) {
    if (c > 0xFFFF) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
      *fail = {line, std::string("character ") + hex + " does not fit in UCS-2"};
      return false;
    }
    Put16(out, c);
  }
  Put16(out, 0);
  return true;
}

}  // namespace

bool ParseGuid(std::string_view text, Guid *out) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  uint8_t raw[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-') return false;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      char c = text[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    raw[n++] = static_cast<uint8_t>(v);
  }
  // Data1 (4 bytes), Data2 and Data3 (2 each) are stored little-endian.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int k = 0; k < 16; ++k) out->bytes[k] = raw[kOrder[k]];
  return true;
}

Result Compile(std::string_view source, std::string_view file_name, const Guid &guid) {
  Result result;
  Failure fail{0, {}};
  Text text;
  bool utf16 = source.size() >= 2 && static_cast<uint8_t>(source[0]) == 0xFF &&
               static_cast<uint8_t>(source[1]) == 0xFE;
  bool decoded = utf16 ? DecodeUtf16Le(source, &text, &fail) : DecodeUtf8(source, &text, &fail);
  Parser parser;
  std::vector<uint8_t> &out = result.package_list;
  if (decoded && parser.Parse(text, &fail)) {
    out.assign(guid.bytes, guid.bytes + 16);
    Put32(&out, 0);  // total length, patched below
    static_assert(kPackageListHeaderSize == sizeof guid.bytes + 4);
    bool ok = true;
    for (size_t k = 0; ok && k < parser.languages.size(); ++k) {
      const Language &lang = parser.languages[k];
      size_t start = out.size();
      uint32_t hdr_size = static_cast<uint32_t>(kStringsHeaderFixed + lang.tag.size() + 1);
      Put32(&out, 0);  // length and type, patched below
      Put32(&out, hdr_size);
      Put32(&out, hdr_size);  // the string blocks follow the header
      for (int w = 0; w < 16; ++w) Put16(&out, 0);
      Put16(&out, 1);  // the language's printable name is string 1
      for (char32_t c : lang.tag) Put8(&out, c);
      Put8(&out, 0);
      ok = PutString(&out, lang.name, lang.line, &fail);
      for (size_t e = 0; ok && e < parser.entries.size(); ++e)
        ok = PutString(&out, parser.entries[e].texts[k], parser.entries[e].line, &fail);
      Put8(&out, kBlockEnd);
      size_t length = out.size() - start;
      if (ok && length > kMaxPackageLength) {
        fail = {lang.line, "strings package for " + Quote(lang.tag) + " exceeds the 24-bit package length"};
        ok = false;
      }
      if (ok) Patch32(&out, start, static_cast<uint32_t>(length) | (uint32_t{kPackageStrings} << 24));
    }
    Put32(&out, 4u | (uint32_t{kPackageEnd} << 24));
    if (ok && out.size() > 0xFFFFFFFFu) {
      fail = {1, "package list too large"};
      ok = false;
    }
    if (ok) {
      Patch32(&out, kPackageListHeaderSize - 4, static_cast<uint32_t>(out.size()));
      result.ok = true;
      return result;
    }
  }
  out.clear();
  result.error = std::string(file_name) + ":" + std::to_string(fail.line) + ": " + fail.message;
  return result;
}

std::string ToCxxSource(const std::vector<uint8_t> &bytes, std::string_view symbol) {
  std::string s = "// Generated by unic from the driver's string source; do not edit.\n";
  s += "extern const unsigned char " + std::string(symbol) + "[];\n";
  s += "extern const unsigned int " + std::string(symbol) + "Size;\n";
  s += "alignas(8) const unsigned char " + std::string(symbol) + "[" + std::to_string(bytes.size()) + "] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
    s += (i % 12 == 0) ? "\n   " : "";
    s += " ";
    s += hex;
  }
  s += "\n};\n";
  s += "const unsigned int " + std::string(symbol) + "Size = " + std::to_string(bytes.size()) + ";\n";
  return s;
}

}  // namespace unic
