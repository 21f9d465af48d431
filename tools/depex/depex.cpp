// DXE dependency expression compiler and decoder (depex.h).
#include "depex.h"

#include <cctype>

namespace depex {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsKeyword(const std::string &word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "TRUE" || word == "FALSE";
}

bool IsIdentifier(const std::string &word) {
  if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
  for (char c : word)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return !IsKeyword(word);
}

std::string Trim(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Recursive descent over the readable form:
//   or   := and ("OR" and)*
//   and  := not ("AND" not)*
//   not  := "NOT" not | atom
//   atom := "TRUE" | "FALSE" | NAME | "(" or ")"
class Parser {
 public:
  Parser(const std::string &text, const GuidTable &table) : text_(text), table_(table) {}

  bool Run(std::vector<uint8_t> *out, std::string *error) {
    Next();
    if (token_.empty()) return Fail("empty expression", error);
    if (!ParseOr(error)) return false;
    if (!token_.empty()) return Fail("unexpected '" + token_ + "'", error);
    code_.push_back(kEnd);
    *out = code_;
    return true;
  }

 private:
  bool Fail(const std::string &message, std::string *error) {
    if (error_.empty()) error_ = message + " at offset " + std::to_string(token_start_);
    *error = error_;
    return false;
  }

  void Next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    token_start_ = pos_;
    token_.clear();
    if (pos_ >= text_.size()) return;
    char c = text_[pos_];
    if (c == '(' || c == ')') {
      token_ = std::string(1, c);
      ++pos_;
      return;
    }
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) && text_[pos_] != '(' &&
           text_[pos_] != ')')
      token_ += text_[pos_++];
  }

  bool ParseOr(std::string *error) {
    if (!ParseAnd(error)) return false;
    while (token_ == "OR") {
      Next();
      if (!ParseAnd(error)) return false;
      code_.push_back(kOr);
    }
    return true;
  }

  bool ParseAnd(std::string *error) {
    if (!ParseNot(error)) return false;
    while (token_ == "AND") {
      Next();
      if (!ParseNot(error)) return false;
      code_.push_back(kAnd);
    }
    return true;
  }

  bool ParseNot(std::string *error) {
    if (token_ != "NOT") return ParseAtom(error);
    Next();
    if (!ParseNot(error)) return false;
    code_.push_back(kNot);
    return true;
  }

  bool ParseAtom(std::string *error) {
    if (token_.empty()) return Fail("expression ends early", error);
    if (token_ == "(") {
      Next();
      if (!ParseOr(error)) return false;
      if (token_ != ")") return Fail("missing ')'", error);
      Next();
      return true;
    }
    if (token_ == "TRUE" || token_ == "FALSE") {
      code_.push_back(token_ == "TRUE" ? kTrue : kFalse);
      Next();
      return true;
    }
    if (!IsIdentifier(token_)) return Fail("unexpected '" + token_ + "'", error);
    const Guid *guid = table_.Find(token_);
    if (guid == nullptr) return Fail("unknown GUID name '" + token_ + "'", error);
    code_.push_back(kPush);
    code_.insert(code_.end(), guid->begin(), guid->end());
    Next();
    return true;
  }

  const std::string &text_;
  const GuidTable &table_;
  size_t pos_ = 0;
  size_t token_start_ = 0;
  std::string token_;
  std::string error_;
  std::vector<uint8_t> code_;
};

// Precedence of a decoded operand: the weakest operator at its top.
enum Precedence { kPrecOr = 1, kPrecAnd = 2, kPrecNot = 3, kPrecAtom = 4 };

struct Operand {
  std::string text;
  int precedence;
};

std::string Wrap(const Operand &operand, bool parenthesize) {
  return parenthesize ? "(" + operand.text + ")" : operand.text;
}

}  // namespace

bool ParseGuid(const std::string &text, Guid *guid) {
  // Groups of 8, 4, 4, 4 and 12 hex digits.
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (text.size() != 36) return false;
  uint8_t digits[32];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash) {
      if (text[i] != '-') return false;
      continue;
    }
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    digits[n++] = static_cast<uint8_t>(d);
  }
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
  // Data1, Data2 and Data3 are stored little-endian; Data4 as written.
  Guid g = {bytes[3], bytes[2], bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6],
            bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]};
  *guid = g;
  return true;
}

std::string FormatGuid(const Guid &g) {
  static const char kHex[] = "0123456789ABCDEF";
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[g[kOrder[i]] >> 4];
    text += kHex[g[kOrder[i]] & 15];
  }
  return text;
}

bool GuidTable::Define(const std::string &name, const Guid &guid) {
  if (!IsIdentifier(name) || Find(name) != nullptr) return false;
  entries_.emplace_back(name, guid);
  return true;
}

const Guid *GuidTable::Find(const std::string &name) const {
  for (const auto &entry : entries_)
    if (entry.first == name) return &entry.second;
  return nullptr;
}

const std::string *GuidTable::NameOf(const Guid &guid) const {
  for (const auto &entry : entries_)
    if (entry.second == guid) return &entry.first;
  return nullptr;
}

bool ReadGuidDefinitions(const std::string &text, GuidTable *table, std::string *error) {
  size_t start = 0;
  for (int line_number = 1; start <= text.size(); ++line_number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    size_t equals = line.find('=');
    Guid guid;
    std::string name = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
    if (equals == std::string::npos || !ParseGuid(Trim(line.substr(equals + 1)), &guid)) {
      *error = "line " + std::to_string(line_number) + ": expected NAME = XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
      return false;
    }
    if (!table->Define(name, guid)) {
      *error = "line " + std::to_string(line_number) + ": '" + name + "' is not a new identifier";
      return false;
    }
  }
  return true;
}

bool Compile(const std::string &expression, const GuidTable &table, std::vector<uint8_t> *out,
             std::string *error) {
  return Parser(expression, table).Run(out, error);
}

bool Decode(const std::vector<uint8_t> &stream, const GuidTable &table, std::string *expression,
            std::string *error) {
  std::vector<Operand> stack;
  size_t i = 0;
  auto fail = [&](const std::string &message) {
    *error = message + " at offset " + std::to_string(i);
    return false;
  };
  while (i < stream.size()) {
    uint8_t op = stream[i];
    switch (op) {
      case kPush: {
        if (stream.size() - i - 1 < 16) return fail("PUSH without a whole GUID");
        Guid guid;
        for (int k = 0; k < 16; ++k) guid[k] = stream[i + 1 + k];
        const std::string *name = table.NameOf(guid);
        stack.push_back({name != nullptr ? *name : FormatGuid(guid), kPrecAtom});
        i += 17;
        continue;
      }
      case kTrue:
      case kFalse:
        stack.push_back({op == kTrue ? "TRUE" : "FALSE", kPrecAtom});
        break;
      case kNot: {
        if (stack.empty()) return fail("NOT without an operand");
        Operand &top = stack.back();
        top.text = "NOT " + Wrap(top, top.precedence < kPrecNot);
        top.precedence = kPrecNot;
        break;
      }
      case kAnd:
      case kOr: {
        if (stack.size() < 2) return fail(std::string(op == kAnd ? "AND" : "OR") + " without two operands");
        Operand right = stack.back();
        stack.pop_back();
        Operand &left = stack.back();
        int precedence = op == kAnd ? kPrecAnd : kPrecOr;
        // Left-associative: a right operand of the same operator keeps its
        // parentheses, so that decoding shows the stream's own grouping.
        left.text = Wrap(left, left.precedence < precedence) + (op == kAnd ? " AND " : " OR ") +
                    Wrap(right, right.precedence <= precedence);
        left.precedence = precedence;
        break;
      }
      case kEnd:
        if (i + 1 != stream.size()) return fail("bytes after END");
        if (stack.size() != 1) return fail("END with " + std::to_string(stack.size()) + " values on the stack");
        *expression = stack.back().text;
        return true;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        return fail(std::string("unknown opcode 0x") + kHex[op >> 4] + kHex[op & 15]);
      }
    }
    ++i;
  }
  return fail("no END");
}

}  // namespace depex
