// unic: compiles a .uni string source into an HII package list.
//
// Source form (UTF-8, optionally with a byte-order mark, or UTF-16LE with one):
//
//   // comment
//   #langdef en-US "English"
//   #string STR_NAME #language en-US "text"
//                    #language fr-FR "texte"
//
// Each #langdef names a language and its printable name; that name becomes
// string id 1 of the language's package. The #string entries take ids 2, 3, ...
// in the order they appear, and every one needs a text in every language.
// A string's text may go on in further quoted pieces on the following lines;
// the escapes \\ \" \n \r \t are understood.
//
// The package list is: header (GUID, total length), one strings package per
// language in #langdef order (UCS-2 string blocks in id order, then the end
// block), then the end package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace unic {

struct Guid {
  uint8_t bytes[16];  // as laid out in memory (first three fields little-endian)
};

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces.
bool ParseGuid(std::string_view text, Guid *out);

struct Result {
  bool ok = false;
  std::vector<uint8_t> package_list;
  std::string error;  // "file:line: message" when !ok
};

// Compiles the raw bytes of a .uni source. file_name only appears in errors.
Result Compile(std::string_view source, std::string_view file_name, const Guid &guid);

// A C++ source defining the bytes as `extern const unsigned char <symbol>[]`
// and their count as `extern const unsigned int <symbol>Size`.
std::string ToCxxSource(const std::vector<uint8_t> &bytes, std::string_view symbol);

}  // namespace unic
