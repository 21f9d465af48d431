// The dependency expression compiler (tools/depex), and the integration kit
// `make dist` made (build/dist/DiskSmart, or DISKSMART_KIT_DIR): its
// expressions, INFs, package declaration and headers against the images and
// headers this tree builds. The kit tests skip without a kit, unless
// DISKSMART_REQUIRE_KIT=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "depex.h"
#include "bridge/bridge.h"
#include "entry/driver.h"
#include "tests/tools/link_map.h"
#include "pe_image.h"
#include "uefi/arch_protocols.h"

namespace {

namespace fs = std::filesystem;

// Every GUID the kit names, as the code the images are built from defines it.
const EFI_GUID kHiiDatabase = EFI_HII_DATABASE_PROTOCOL_GUID;
const EFI_GUID kHiiString = EFI_HII_STRING_PROTOCOL_GUID;
const EFI_GUID kVariableArch = EFI_VARIABLE_ARCH_PROTOCOL_GUID;
const EFI_GUID kVariableWriteArch = EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID;
const EFI_GUID kHooks = DISK_SMART_HOOKS_PROTOCOL_GUID;
const EFI_GUID kDiskSmart = DISK_SMART_PROTOCOL_GUID;
// The token space has no user in the code yet: its value is the kit's own.
const EFI_GUID kTokenSpace = {0xE2C03117, 0x54A9, 0x4BB8, {0x95, 0x8E, 0xB7, 0xD8, 0x68, 0x0F, 0xAA, 0x43}};

struct NamedGuid {
  const char *name;
  const EFI_GUID *guid;
};

// What DiskSmart.dec must declare, exactly: [Guids] then [Protocols].
const NamedGuid kDecGuids[] = {
    {"gDiskSmartSetupVariableGuid", &gSetupVariableGuid},
    {"gDiskSmartBridgeVariableGuid", &gBridgeVendorGuid},
    {"gDiskSmartReportVariableGuid", &gReportVariableGuid},
    {"gDiskSmartTokenSpaceGuid", &kTokenSpace},
};
const NamedGuid kDecProtocols[] = {
    {"gDiskSmartHooksProtocolGuid", &kHooks},
    {"gDiskSmartProtocolGuid", &kDiskSmart},
    {"gDiskSmartReadyNotifyProtocolGuid", &gReadyNotifyProtocolGuid},
    {"gDiskSmartBootMessageProtocolGuid", &gBootMessageProtocolGuid},
    {"gDiskSmartNvmeScanExcludeProtocolGuid", &gNvmeScanExcludeProtocolGuid},
};
// The names an expression may use.
const NamedGuid kExpressionGuids[] = {
    {"gEfiHiiDatabaseProtocolGuid", &kHiiDatabase},
    {"gEfiHiiStringProtocolGuid", &kHiiString},
    {"gEfiVariableArchProtocolGuid", &kVariableArch},
    {"gEfiVariableWriteArchProtocolGuid", &kVariableWriteArch},
    {"gDiskSmartHooksProtocolGuid", &kHooks},
};

depex::Guid Bytes(const EFI_GUID &guid) {
  depex::Guid bytes;
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

depex::GuidTable ExpressionTable() {
  depex::GuidTable table;
  for (const NamedGuid &g : kExpressionGuids) EXPECT_TRUE(table.Define(g.name, Bytes(*g.guid))) << g.name;
  return table;
}

std::vector<uint8_t> ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path &path) {
  std::vector<uint8_t> bytes = ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// The compiler and decoder.

TEST(DepexTest, GuidTextIsStoredInEfiGuidByteOrder) {
  depex::Guid parsed;
  ASSERT_TRUE(depex::ParseGuid("ef9fc172-A1B2-4693-b327-6D32FC416042", &parsed));
  EXPECT_EQ(parsed, Bytes(kHiiDatabase));
  EXPECT_EQ(depex::FormatGuid(parsed), "EF9FC172-A1B2-4693-B327-6D32FC416042");
  for (const char *bad : {"", "EF9FC172A1B2-4693-B327-6D32FC416042", "EF9FC172-A1B2-4693-B327-6D32FC41604",
                          "EF9FC172-A1B2-4693-B327-6D32FC4160422", "EF9FC172-A1B2-4693-B327-6D32FC41604G",
                          "EF9FC172-A1B2-4693+B327-6D32FC416042"})
    EXPECT_FALSE(depex::ParseGuid(bad, &parsed)) << bad;
}

TEST(DepexTest, ExpressionsCompileToPostfixOpcodesAndDecodeBack) {
  depex::GuidTable table;
  depex::Guid a{}, b{}, c{};
  a[0] = 0xA1;
  b[0] = 0xB2;
  c[15] = 0xC3;
  ASSERT_TRUE(table.Define("gA", a));
  ASSERT_TRUE(table.Define("gB", b));
  ASSERT_TRUE(table.Define("gC", c));
  auto push = [](const depex::Guid &g) {
    std::vector<uint8_t> v{depex::kPush};
    v.insert(v.end(), g.begin(), g.end());
    return v;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  using V = std::vector<uint8_t>;
  struct Case {
    const char *source;
    std::vector<uint8_t> code;
    const char *decoded;  // the canonical form
  } cases[] = {
      {"TRUE", {depex::kTrue, depex::kEnd}, "TRUE"},
      {"FALSE", {depex::kFalse, depex::kEnd}, "FALSE"},
      {"gA", cat({push(a), V{depex::kEnd}}), "gA"},
      {"gA AND gB", cat({push(a), push(b), V{depex::kAnd, depex::kEnd}}), "gA AND gB"},
      // AND binds tighter than OR, NOT tighter than both.
      {"gA OR gB AND gC", cat({push(a), push(b), push(c), V{depex::kAnd, depex::kOr, depex::kEnd}}),
       "gA OR gB AND gC"},
      {"(gA OR gB) AND gC", cat({push(a), push(b), V{depex::kOr}, push(c), V{depex::kAnd, depex::kEnd}}),
       "(gA OR gB) AND gC"},
      {"NOT gA AND gB", cat({push(a), V{depex::kNot}, push(b), V{depex::kAnd, depex::kEnd}}), "NOT gA AND gB"},
      {"NOT (gA AND gB)", cat({push(a), push(b), V{depex::kAnd, depex::kNot, depex::kEnd}}), "NOT (gA AND gB)"},
      // Left to right; grouping on the right is kept.
      {"gA AND gB AND gC", cat({push(a), push(b), V{depex::kAnd}, push(c), V{depex::kAnd, depex::kEnd}}),
       "gA AND gB AND gC"},
      {"gA AND (gB AND gC)", cat({push(a), push(b), push(c), V{depex::kAnd, depex::kAnd, depex::kEnd}}),
       "gA AND (gB AND gC)"},
      {"  ((gA))\tOR NOT NOT FALSE ", cat({push(a), V{depex::kFalse, depex::kNot, depex::kNot, depex::kOr, depex::kEnd}}),
       "gA OR NOT NOT FALSE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<uint8_t> code;
    std::string error, decoded;
    ASSERT_TRUE(depex::Compile(c.source, table, &code, &error)) << error;
    EXPECT_EQ(code, c.code);
    ASSERT_TRUE(depex::Decode(code, table, &decoded, &error)) << error;
    EXPECT_EQ(decoded, c.decoded);
  }
  // A GUID without a name decodes in registry form.
  std::string decoded, error;
  ASSERT_TRUE(depex::Decode(cat({push(a), V{depex::kEnd}}), depex::GuidTable(), &decoded, &error)) << error;
  EXPECT_EQ(decoded, "000000A1-0000-0000-0000-000000000000");
}

TEST(DepexTest, BadExpressionsAreRefusedWithoutOutput) {
  depex::GuidTable table;
  ASSERT_TRUE(table.Define("gA", depex::Guid{}));
  for (const char *source : {"", "   ", "gB", "gA AND", "AND gA", "gA gA", "(gA", "gA)", "NOT", "gA OR OR gA",
                             "and", "gA & gA", "()", "1gA"}) {
    std::vector<uint8_t> code{0xEE};
    std::string error;
    EXPECT_FALSE(depex::Compile(source, table, &code, &error)) << source;
    EXPECT_EQ(code, std::vector<uint8_t>{0xEE}) << source;
    EXPECT_FALSE(error.empty()) << source;
  }
  // Names are identifiers, defined once, never keywords.
  EXPECT_FALSE(table.Define("gA", depex::Guid{}));
  EXPECT_FALSE(table.Define("AND", depex::Guid{}));
  EXPECT_FALSE(table.Define("g-A", depex::Guid{}));
}

TEST(DepexTest, MalformedStreamsAreRefused) {
  std::vector<uint8_t> guid_cut{depex::kPush};
  guid_cut.resize(16, 0);  // 15 bytes of GUID
  guid_cut.push_back(depex::kEnd);
  struct Case {
    const char *what;
    std::vector<uint8_t> code;
  } cases[] = {
      {"empty", {}},
      {"no END", {depex::kTrue}},
      {"END alone", {depex::kEnd}},
      {"two values at END", {depex::kTrue, depex::kTrue, depex::kEnd}},
      {"AND with one operand", {depex::kTrue, depex::kAnd, depex::kEnd}},
      {"OR with none", {depex::kOr, depex::kEnd}},
      {"NOT with none", {depex::kNot, depex::kEnd}},
      {"bytes after END", {depex::kTrue, depex::kEnd, depex::kEnd}},
      {"truncated GUID", guid_cut},
      {"BEFORE", {0x00, depex::kEnd}},
      {"AFTER", {0x01, depex::kEnd}},
      {"SOR", {0x09, depex::kTrue, depex::kEnd}},
      {"unknown opcode", {depex::kTrue, 0xFF, depex::kEnd}},
  };
  for (const Case &c : cases) {
    std::string decoded, error;
    EXPECT_FALSE(depex::Decode(c.code, depex::GuidTable(), &decoded, &error)) << c.what << ": " << decoded;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(DepexTest, GuidDefinitionFiles) {
  depex::GuidTable table;
  std::string error;
  ASSERT_TRUE(depex::ReadGuidDefinitions("# names\n\ngA = EF9FC172-A1B2-4693-B327-6D32FC416042  # db\n"
                                         "gB=0FD96974-23AA-4CDC-B9CB-98D17750322A",
                                         &table, &error))
      << error;
  ASSERT_NE(table.Find("gA"), nullptr);
  EXPECT_EQ(*table.Find("gA"), Bytes(kHiiDatabase));
  ASSERT_NE(table.Find("gB"), nullptr);
  EXPECT_EQ(*table.Find("gB"), Bytes(kHiiString));
  for (const char *bad : {"gA\n", "gA = 1234\n", "= EF9FC172-A1B2-4693-B327-6D32FC416042\n",
                          "gA = EF9FC172-A1B2-4693-B327-6D32FC416042\ngA = EF9FC172-A1B2-4693-B327-6D32FC416042\n"}) {
    depex::GuidTable other;
    EXPECT_FALSE(depex::ReadGuidDefinitions(bad, &other, &error)) << bad;
    EXPECT_NE(error.find("line "), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------------------
// The kit.

struct Module {
  const char *name;
  const char *file_guid;
  const char *expression;  // decoded from the .depex
  bool optional;           // in the kit only when its image is built
};
const Module kModules[] = {
    {"DiskSmartDxe", "A13BFF51-F42E-40F8-8DD4-7970DC12949B",
     "gEfiHiiDatabaseProtocolGuid AND gEfiHiiStringProtocolGuid", false},
    {"DiskSmartBridgeDxe", "A1708A24-A29D-4BDD-9AB1-EEE0BA637F83",
     "gDiskSmartHooksProtocolGuid AND gEfiVariableArchProtocolGuid", false},
    {"DiskSmartPlatformDxe", "32F7F2CB-F69C-41FD-B9BD-A232489F9CC5", "TRUE", true},
};

fs::path KitDir() {
  const char *dir = std::getenv("DISKSMART_KIT_DIR");
  return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(DISKSMART_KIT_DIR_DEFAULT);
}

fs::path ImageDir() {
  const char *dir = std::getenv("DISKSMART_IMAGE_DIR");
  return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(DISKSMART_IMAGE_DIR_DEFAULT);
}

fs::path Aa64ImageDir() {
  const char *dir = std::getenv("DISKSMART_AA64_IMAGE_DIR");
  return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(DISKSMART_AA64_IMAGE_DIR_DEFAULT);
}

// The architectures of the kit's binaries: the INF's name, where the tree's
// images are, their machine, the image's folder in the module's folder.
struct KitArch {
  std::string name;
  fs::path images;
  uint16_t machine;
  std::string folder;
};

// X64 always; AARCH64 when the AArch64 images are built (make dist then
// carries them).
std::vector<KitArch> KitArches() {
  std::vector<KitArch> arches{{"X64", ImageDir(), pe::kMachineX64, ""}};
  if (fs::exists(Aa64ImageDir() / "DiskSmartDxe.efi"))
    arches.push_back({"AARCH64", Aa64ImageDir(), pe::kMachineArm64, "AARCH64/"});
  return arches;
}

// An INF or DEC as sections of trimmed lines, comments removed.
using IniSections = std::map<std::string, std::vector<std::string>>;

IniSections ReadIni(const fs::path &path) {
  IniSections sections;
  std::istringstream in(ReadText(path));
  std::string line, current;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    line = line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      sections[current];
    } else {
      sections[current].push_back(line);
    }
  }
  return sections;
}

std::map<std::string, std::string> Defines(const IniSections &ini) {
  std::map<std::string, std::string> defines;
  auto it = ini.find("Defines");
  if (it == ini.end()) return defines;
  for (const std::string &line : it->second) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", eq - 1) + 1);
    std::string value = line.substr(line.find_first_not_of(" \t", eq + 1));
    defines[key] = value;
  }
  return defines;
}

std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(KitDir() / "DiskSmart.dec")) {
      const char *require = std::getenv("DISKSMART_REQUIRE_KIT");
      if (require != nullptr && std::string(require) == "1") FAIL() << "no kit at " << KitDir();
      GTEST_SKIP() << "no kit at " << KitDir() << " (make dist)";
    }
  }

  // The modules the kit must hold: every one whose image is built.
  static std::vector<const Module *> Expected() {
    std::vector<const Module *> modules;
    for (const Module &m : kModules)
      if (!m.optional || fs::exists(ImageDir() / (std::string(m.name) + ".efi"))) modules.push_back(&m);
    return modules;
  }
};

TEST_F(KitTest, HoldsAModuleFolderForEveryBuiltDriverAndNoOther) {
  std::set<std::string> expected{"Include"};
  for (const Module *m : Expected()) expected.insert(m->name);
  std::set<std::string> found;
  for (const auto &entry : fs::directory_iterator(KitDir()))
    if (entry.is_directory()) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, expected);
}

TEST_F(KitTest, DependencyExpressionsDecodeToTheIntendedOnes) {
  depex::GuidTable table = ExpressionTable();
  for (const Module *m : Expected()) {
    SCOPED_TRACE(m->name);
    std::vector<uint8_t> code = ReadAll(KitDir() / m->name / (std::string(m->name) + ".depex"));
    std::string decoded, error;
    ASSERT_TRUE(depex::Decode(code, table, &decoded, &error)) << error;
    EXPECT_EQ(decoded, m->expression);
    // No term but a named one: an unnamed GUID would decode in registry form.
    EXPECT_EQ(decoded.find('-'), std::string::npos);
  }
}

TEST_F(KitTest, InfsNameTheirFilesAndTheFilesAreTheBuiltOnes) {
  for (const Module *m : Expected()) {
    SCOPED_TRACE(m->name);
    fs::path folder = KitDir() / m->name;
    IniSections inf = ReadIni(folder / (std::string(m->name) + ".inf"));
    std::map<std::string, std::string> defines = Defines(inf);
    EXPECT_EQ(defines["INF_VERSION"], "0x0001001B");
    EXPECT_EQ(defines["BASE_NAME"], m->name);
    EXPECT_EQ(defines["FILE_GUID"], m->file_guid);
    EXPECT_EQ(defines["MODULE_TYPE"], "DXE_DRIVER");
    EXPECT_FALSE(defines["VERSION_STRING"].empty());
    EXPECT_EQ(inf["Packages"], (std::vector<std::string>{"MdePkg/MdePkg.dec", "DiskSmart/DiskSmart.dec"}));

    // For each architecture each binary once: TYPE|file|*, the file in the
    // module's folder, the image that architecture's built one; the
    // expression and the UI name are shared.
    std::set<std::string> named{std::string(m->name) + ".inf"};
    std::vector<std::string> valid;
    for (const KitArch &arch : KitArches()) {
      SCOPED_TRACE(arch.name);
      valid.push_back(arch.name);
      std::map<std::string, std::string> files;
      for (const std::string &line : inf["Binaries." + arch.name]) {
        std::vector<std::string> fields = Split(line, '|');
        ASSERT_EQ(fields.size(), 3u) << line;
        EXPECT_EQ(fields[2], "*") << line;
        EXPECT_TRUE(files.emplace(fields[0], fields[1]).second) << "twice: " << fields[0];
        EXPECT_TRUE(fs::is_regular_file(folder / fields[1])) << fields[1] << " is not in the kit";
        named.insert(fields[1]);
      }
      ASSERT_EQ(files.size(), 3u);
      ASSERT_TRUE(files.count("PE32") && files.count("DXE_DEPEX") && files.count("UI"));

      EXPECT_EQ(files["PE32"], arch.folder + m->name + ".efi");
      std::vector<uint8_t> image = ReadAll(folder / files["PE32"]);
      EXPECT_EQ(image, ReadAll(arch.images / (std::string(m->name) + ".efi"))) << "not the built image";
      pe::Image parsed;
      std::string error;
      ASSERT_TRUE(pe::Parse(image, &parsed, &error)) << error;
      EXPECT_EQ(parsed.machine, arch.machine);
      EXPECT_EQ(parsed.subsystem, 11) << "a DXE_DRIVER is a boot-service driver";
      EXPECT_EQ(files["DXE_DEPEX"], std::string(m->name) + ".depex");
      EXPECT_EQ(ReadText(folder / files["UI"]), m->name);
    }
    // No architecture beyond those built.
    for (const auto &section : inf)
      if (section.first.rfind("Binaries", 0) == 0)
        EXPECT_NE(std::find(valid.begin(), valid.end(), section.first.substr(section.first.find('.') + 1)),
                  valid.end())
            << "[" << section.first << "]";

    // Every other file of the folder (and its architecture folders) is the INF itself.
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_directory()) continue;
      std::string name = fs::relative(entry.path(), folder).generic_string();
      EXPECT_TRUE(named.count(name)) << name << " is in the folder but the INF does not name it";
    }
  }
}

TEST_F(KitTest, HeadersAreTheOnesTheDriverIsBuiltWith) {
  std::set<std::string> source, kit;
  for (const auto &entry : fs::directory_iterator(fs::path(DISKSMART_SOURCE_DIR) / "include"))
    source.insert(entry.path().filename().string());
  for (const auto &entry : fs::directory_iterator(KitDir() / "Include" / "Protocol"))
    kit.insert(entry.path().filename().string());
  EXPECT_EQ(kit, source);
  for (const std::string &name : source) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> original = ReadAll(fs::path(DISKSMART_SOURCE_DIR) / "include" / name);
    EXPECT_FALSE(original.empty());
    EXPECT_EQ(ReadAll(KitDir() / "Include" / "Protocol" / name), original);
  }
}

// "  gName = { 0x..., 0x..., 0x..., { 0x.., ... }}" of a .dec.
std::map<std::string, std::vector<uint8_t>> DecGuids(const std::vector<std::string> &lines) {
  static const std::regex kEntry(
      R"(^(\w+)\s*=\s*\{\s*0x([0-9A-Fa-f]{1,8})\s*,\s*0x([0-9A-Fa-f]{1,4})\s*,\s*0x([0-9A-Fa-f]{1,4})\s*,)"
      R"(\s*\{((?:\s*0x[0-9A-Fa-f]{1,2}\s*,){7}\s*0x[0-9A-Fa-f]{1,2})\s*\}\s*\}$)");
  std::map<std::string, std::vector<uint8_t>> guids;
  for (const std::string &line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, kEntry)) {
      ADD_FAILURE() << "not a GUID declaration: " << line;
      continue;
    }
    EFI_GUID guid;
    guid.Data1 = static_cast<UINT32>(std::stoul(m[2], nullptr, 16));
    guid.Data2 = static_cast<UINT16>(std::stoul(m[3], nullptr, 16));
    guid.Data3 = static_cast<UINT16>(std::stoul(m[4], nullptr, 16));
    std::vector<std::string> bytes = Split(m[5], ',');
    for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<UINT8>(std::stoul(bytes[i], nullptr, 16));
    depex::Guid b = Bytes(guid);
    EXPECT_TRUE(guids.emplace(m[1], std::vector<uint8_t>(b.begin(), b.end())).second) << "twice: " << m[1];
  }
  return guids;
}

TEST_F(KitTest, PackageDeclaresTheHeadersGuidsExactly) {
  // The public headers define these GUIDs and no other (a new one belongs in
  // the package, and in kDecProtocols or kDecGuids).
  std::set<std::string> macros;
  static const std::regex kGuidMacro(R"(#define\s+(\w+_GUID)\b)");
  for (const auto &entry : fs::directory_iterator(fs::path(DISKSMART_SOURCE_DIR) / "include")) {
    std::string text = ReadText(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kGuidMacro), end; it != end; ++it)
      macros.insert((*it)[1]);
  }
  EXPECT_EQ(macros, (std::set<std::string>{"DISK_SMART_HOOKS_PROTOCOL_GUID", "DISK_SMART_PROTOCOL_GUID",
                                            "DISK_SMART_READY_NOTIFY_PROTOCOL_GUID",
                                            "DISK_SMART_NVME_SCAN_EXCLUDE_PROTOCOL_GUID",
                                            "DISK_SMART_BOOT_MESSAGE_PROTOCOL_GUID", "DISK_SMART_SETUP_VARIABLE_GUID",
                                            "DISK_SMART_BRIDGE_VARIABLE_GUID", "DISK_SMART_REPORT_VARIABLE_GUID"}));


  IniSections dec = ReadIni(KitDir() / "DiskSmart.dec");
  std::map<std::string, std::string> defines = Defines(dec);
  EXPECT_EQ(defines["PACKAGE_NAME"], "DiskSmart");
  EXPECT_EQ(defines["PACKAGE_GUID"], "138098BC-DCC1-44CC-9AC8-71D49B11E618");
  EXPECT_FALSE(defines["DEC_SPECIFICATION"].empty());
  EXPECT_FALSE(defines["PACKAGE_VERSION"].empty());
  EXPECT_EQ(dec["Includes"], std::vector<std::string>{"Include"});

  struct Section {
    const char *name;
    const NamedGuid *begin, *end;
  } sections[] = {
      {"Guids", std::begin(kDecGuids), std::end(kDecGuids)},
      {"Protocols", std::begin(kDecProtocols), std::end(kDecProtocols)},
  };
  for (const Section &s : sections) {
    SCOPED_TRACE(s.name);
    std::map<std::string, std::vector<uint8_t>> expected;
    for (const NamedGuid *g = s.begin; g != s.end; ++g) {
      depex::Guid b = Bytes(*g->guid);
      expected[g->name] = std::vector<uint8_t>(b.begin(), b.end());
    }
    EXPECT_EQ(DecGuids(dec[s.name]), expected);
  }
  EXPECT_EQ(dec["PcdsPatchableInModule"],
            (std::vector<std::string>{"gDiskSmartTokenSpaceGuid.PcdDiskSmartF1Timeout|0|UINT32|0x00000001",
                                      "gDiskSmartTokenSpaceGuid.PcdDiskSmartConnectStorage|1|UINT32|0x00000002",
                                      "gDiskSmartTokenSpaceGuid.PcdDiskSmartDriverHealth|1|UINT32|0x00000003"}));
}

// The driver's INF declares the F1 time-out, the platform part's the
// storage controllers' connection, as a patchable value at the offset of its
// global in each architecture's image in the kit (as that build's link map
// gives it; the offsets differ), with the value the file holds there; the
// bridge's INF declares none, and none has a [PatchPcd] for every
// architecture at once.
TEST_F(KitTest, InfPatchPcdsAreTheValuesInTheImages) {
  struct Value {
    const char *module, *pcd, *symbol;
    uint32_t value;
  };
  const Value values[] = {
      {"DiskSmartDxe", "gDiskSmartTokenSpaceGuid.PcdDiskSmartF1Timeout", "gDiskSmartF1Timeout", 0},
      {"DiskSmartDxe", "gDiskSmartTokenSpaceGuid.PcdDiskSmartDriverHealth", "gDiskSmartDriverHealth", 1},
      {"DiskSmartPlatformDxe", "gDiskSmartTokenSpaceGuid.PcdDiskSmartConnectStorage", "gDiskSmartConnectStorage", 1},
  };
  for (const Module *m : Expected()) {
    SCOPED_TRACE(m->name);
    IniSections inf = ReadIni(KitDir() / m->name / (std::string(m->name) + ".inf"));
    EXPECT_EQ(inf.count("PatchPcd"), 0u);
    std::vector<const Value *> own;
    for (const Value &candidate : values)
      if (std::string(candidate.module) == m->name) own.push_back(&candidate);
    for (const KitArch &arch : KitArches()) {
      SCOPED_TRACE(arch.name);
      const std::string section = "PatchPcd." + arch.name;
      if (own.empty()) {
        EXPECT_EQ(inf.count(section), 0u);
        continue;
      }
      ASSERT_EQ(inf[section].size(), own.size());
      pe::Image image;
      std::string error;
      ASSERT_TRUE(pe::Parse(ReadAll(KitDir() / m->name / (arch.folder + m->name + ".efi")), &image, &error))
          << error;
      for (size_t i = 0; i < own.size(); ++i) {
        const Value *v = own[i];
        std::vector<std::string> fields = Split(inf[section][i], '|');
        ASSERT_EQ(fields.size(), 3u) << inf[section][i];
        EXPECT_EQ(fields[0], v->pcd);
        link_map::Place place =
            link_map::FindSymbol(arch.images / (std::string(m->name) + ".map"), image, v->symbol);
        ASSERT_TRUE(place.found && place.in_file) << v->symbol;
        EXPECT_EQ(std::stoul(fields[2], nullptr, 16), place.offset) << fields[2];
        const uint8_t *value = &image.file[place.offset];
        uint32_t held = value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24;
        EXPECT_EQ(std::stoul(fields[1], nullptr, 16), held);
        EXPECT_EQ(held, v->value);
      }
    }
  }
}

// Each INF line names the kit's own rule, and the rules file holds that rule
// and nothing else. That EDK II builds with them is `make kit-check`'s to show.
TEST_F(KitTest, FdfLinesNameEveryModuleInfAndTheKitsRule) {
  std::vector<std::string> expected;
  for (const Module *m : Expected())
    expected.push_back("INF RuleOverride=DISKSMART DiskSmart/" + std::string(m->name) + "/" + m->name + ".inf");
  std::vector<std::string> lines = ReadIni(KitDir() / "DiskSmart.fdf.inc")[""];
  EXPECT_EQ(lines, expected);
  // Paths from the tree's root, the kit copied in as DiskSmart/.
  for (const Module *m : Expected())
    EXPECT_TRUE(fs::exists(KitDir().parent_path() / "DiskSmart" / m->name / (std::string(m->name) + ".inf")));

  IniSections rules = ReadIni(KitDir() / "DiskSmart.rules.fdf.inc");
  EXPECT_TRUE(rules[""].empty());
  rules.erase("");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules.begin()->first, "Rule.Common.DXE_DRIVER.DISKSMART");
}

TEST_F(KitTest, IntegrationGuideHasEveryGuidFilledIn) {
  std::string text = ReadText(KitDir() / "INTEGRATION.md");
  EXPECT_NE(text.find("DISK_SMART_HOOKS_PROTOCOL"), std::string::npos);
  EXPECT_FALSE(std::regex_search(text, std::regex("@g[A-Za-z0-9]+@"))) << "a GUID left unfilled";
  // The GUIDs it states are the code's.
  EXPECT_NE(text.find(depex::FormatGuid(Bytes(kHooks))), std::string::npos);
  EXPECT_NE(text.find(depex::FormatGuid(Bytes(gSetupVariableGuid))), std::string::npos);
  EXPECT_NE(text.find(depex::FormatGuid(Bytes(gBridgeVendorGuid))), std::string::npos);
}

// The guide's blocks for whole platforms (`<!-- kit-check: PLATFORM FILE
// PLACE -->` before a fenced block), which `make kit-check` applies to
// Debian's OVMF and AAVMF: each platform's blocks list the kit's INFs
// exactly, in a section of their architecture, include the kit's two FDF
// files (the INF lines, in an FDF that a build of another architecture
// reads too, inside an `!if` of the kit's), and set only PCDs the package declares, in sections of an
// architecture (an unqualified one warns on IA32 and fails the ARM build).
TEST_F(KitTest, GuideBlocksListTheKitsFilesForEachPlatform) {
  struct Block {
    std::string platform, file, place;
    std::vector<std::string> lines;
  };
  std::vector<Block> blocks;
  std::istringstream in(ReadText(KitDir() / "INTEGRATION.md"));
  std::string line;
  const std::regex marker(R"(^<!-- kit-check: (\S+) (\S+) (end|in \[[^\]]+\]) -->$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, marker)) continue;
    Block block{m[1], m[2], m[3], {}};
    const std::string where = m[0];
    ASSERT_TRUE(std::getline(in, line) && line.rfind("```", 0) == 0) << "no fenced block after " << where;
    while (std::getline(in, line) && line.rfind("```", 0) != 0) block.lines.push_back(line);
    blocks.push_back(block);
  }
  std::set<std::string> declared;
  IniSections dec = ReadIni(KitDir() / "DiskSmart.dec");
  for (const std::string &pcd : dec["PcdsPatchableInModule"])
    declared.insert(pcd.substr(0, pcd.find('|')));
  // The platform, its kit architecture, whether its FDF serves another
  // architecture's build too (ArmVirtQemu's: the 32-bit ARM one).
  const struct {
    std::string platform, arch;
    bool shared_fdf;
  } platforms[] = {{"ovmf", "X64", false}, {"armvirt", "AARCH64", true}};
  for (const auto &[platform, arch, shared_fdf] : platforms) {
    SCOPED_TRACE(platform);
    std::vector<std::string> infs, includes;
    std::string section;
    bool guarded = false;
    for (const Block &b : blocks) {
      if (b.platform != platform) continue;
      for (const std::string &raw : b.lines) {
        std::string text = raw.substr(0, raw.find('#'));
        text.erase(0, text.find_first_not_of(" \t"));
        text.erase(text.find_last_not_of(" \t") + 1);
        if (text.empty() || text[0] == '!') {
          if (text == "!if $(ARCH) == " + arch) guarded = true;
          if (text == "!endif") guarded = false;
          if (text.rfind("!include ", 0) == 0) includes.push_back(text.substr(9));
          if (text == "!include DiskSmart/DiskSmart.fdf.inc" && shared_fdf)
            EXPECT_TRUE(guarded) << b.file << ": the kit's INF lines outside !if $(ARCH) == " << arch;
          continue;
        }
        if (text.front() == '[') {
          section = text;
          EXPECT_TRUE(section == "[Components." + arch + "]" || section == "[PcdsPatchableInModule." + arch + "]")
              << b.file << ": " << section;
        } else if (text.size() > 4 && text.substr(text.size() - 4) == ".inf") {
          EXPECT_EQ(section, "[Components." + arch + "]") << text;
          infs.push_back(text);
        } else {
          EXPECT_EQ(section, "[PcdsPatchableInModule." + arch + "]") << text;
          EXPECT_EQ(declared.count(text.substr(0, text.find('|'))), 1u) << text;
        }
      }
    }
    std::vector<std::string> expected;
    for (const Module *m : Expected())
      expected.push_back("DiskSmart/" + std::string(m->name) + "/" + m->name + ".inf");
    EXPECT_EQ(infs, expected);
    EXPECT_EQ(includes, (std::vector<std::string>{"DiskSmart/DiskSmart.fdf.inc", "DiskSmart/DiskSmart.rules.fdf.inc"}));
  }
}

}  // namespace
