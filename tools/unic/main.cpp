// unic command line: compiles a .uni source into the package list bytes
// and/or a C++ source holding them.
//
//   unic --guid GUID [--bin FILE] [--cxx FILE --symbol NAME] SOURCE.uni
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "unic.h"

namespace {

int Usage() {
  std::cerr << "usage: unic --guid GUID [--bin FILE] [--cxx FILE --symbol NAME] SOURCE.uni\n";
  return 2;
}

bool WriteFile(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::cerr << "unic: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string guid_text, bin, cxx, symbol, source;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string *to) {
      if (i + 1 >= argc) return false;
      *to = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--guid") ok = value(&guid_text);
    else if (arg == "--bin") ok = value(&bin);
    else if (arg == "--cxx") ok = value(&cxx);
    else if (arg == "--symbol") ok = value(&symbol);
    else if (!arg.empty() && arg[0] != '-' && source.empty()) source = arg;
    else ok = false;
    if (!ok) return Usage();
  }
  unic::Guid guid;
  if (source.empty() || (bin.empty() && cxx.empty()) || (!cxx.empty() && symbol.empty())) return Usage();
  if (!unic::ParseGuid(guid_text, &guid)) {
    std::cerr << "unic: not a GUID: '" << guid_text << "'\n";
    return 2;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::cerr << "unic: cannot read " << source << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  unic::Result r = unic::Compile(text.str(), source, guid);
  if (!r.ok) {
    std::cerr << r.error << "\n";
    return 1;
  }
  if (!bin.empty() && !WriteFile(bin, r.package_list.data(), r.package_list.size())) return 1;
  if (!cxx.empty()) {
    std::string s = unic::ToCxxSource(r.package_list, symbol);
    if (!WriteFile(cxx, s.data(), s.size())) return 1;
  }
  return 0;
}
