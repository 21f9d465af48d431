// depex: compiles a readable DXE dependency expression into its opcode
// stream, or decodes a stream back (tools/depex/depex.h).
//
//   depex --guids FILE [--guid NAME=GUID]... --out FILE EXPRESSION
//   depex --guids FILE [--guid NAME=GUID]... --decode FILE
//
// FILE of --guids holds "NAME = GUID" lines. The output file is written only
// when the expression compiles.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "depex.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: depex [--guids FILE] [--guid NAME=GUID]... --out FILE EXPRESSION\n"
               "       depex [--guids FILE] [--guid NAME=GUID]... --decode FILE\n");
  return 2;
}

bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  depex::GuidTable table;
  std::string out_path, decode_path, expression;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--guids" || arg == "--guid" || arg == "--out" || arg == "--decode") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--guids") {
        std::string text, error;
        if (!ReadFile(value, &text)) {
          std::fprintf(stderr, "depex: cannot read %s\n", value.c_str());
          return 1;
        }
        if (!depex::ReadGuidDefinitions(text, &table, &error)) {
          std::fprintf(stderr, "depex: %s: %s\n", value.c_str(), error.c_str());
          return 1;
        }
      } else if (arg == "--guid") {
        std::string error;
        if (!depex::ReadGuidDefinitions(value, &table, &error)) {
          std::fprintf(stderr, "depex: --guid %s: %s\n", value.c_str(), error.c_str());
          return 1;
        }
      } else if (arg == "--out") {
        out_path = value;
      } else {
        decode_path = value;
      }
    } else if (arg.rfind("--", 0) == 0 || !expression.empty()) {
      return Usage();
    } else {
      expression = arg;
    }
  }

  if (!decode_path.empty()) {
    if (!out_path.empty() || !expression.empty()) return Usage();
    std::string bytes, text, error;
    if (!ReadFile(decode_path, &bytes)) {
      std::fprintf(stderr, "depex: cannot read %s\n", decode_path.c_str());
      return 1;
    }
    if (!depex::Decode(std::vector<uint8_t>(bytes.begin(), bytes.end()), table, &text, &error)) {
      std::fprintf(stderr, "depex: %s: %s\n", decode_path.c_str(), error.c_str());
      return 1;
    }
    std::printf("%s\n", text.c_str());
    return 0;
  }

  if (out_path.empty() || expression.empty()) return Usage();
  std::vector<uint8_t> code;
  std::string error;
  if (!depex::Compile(expression, table, &code, &error)) {
    std::fprintf(stderr, "depex: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(code.data()), static_cast<std::streamsize>(code.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "depex: cannot write %s\n", out_path.c_str());
    std::remove(out_path.c_str());
    return 1;
  }
  return 0;
}
