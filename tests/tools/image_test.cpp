// The UEFI images as firmware loads them: headers, sections, relocations,
// and the driver's package list resource, for each machine: the files that
// the efi preset built (build/efi, or DISKSMART_IMAGE_DIR) and those of the
// efi-aa64 preset (build/efi-aa64, or DISKSMART_AA64_IMAGE_DIR). They skip
// when there are none, unless DISKSMART_REQUIRE_IMAGE=1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "host/string_package.h"
#include "tests/tools/link_map.h"
#include "tests/tools/package_list_expect.h"
#include "pe_image.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kSubsystemApplication = 10;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint16_t kSubsystemRuntimeDriver = 12;

// One machine's images: where they are and what their headers say.
struct Arch {
  const char *name;          // the test's suffix
  const char *dir_variable;  // the environment variable that moves the folder
  const char *dir_default;
  uint16_t machine;
  uintmax_t driver_budget, bridge_budget;  // file sizes, bytes
};
// AArch64's instructions are all 4 bytes: the same code takes about 3 %
// more there (and compresses better), so its driver has a budget of its own.
const Arch kArches[] = {
    {"x64", "DISKSMART_IMAGE_DIR", DISKSMART_IMAGE_DIR_DEFAULT, pe::kMachineX64, 13312, 8960},
    {"aa64", "DISKSMART_AA64_IMAGE_DIR", DISKSMART_AA64_IMAGE_DIR_DEFAULT, pe::kMachineArm64, 13696, 9216},
};

void PrintTo(const Arch &arch, std::ostream *os) { *os << arch.name; }

fs::path DirOf(const Arch &arch) {
  const char *dir = std::getenv(arch.dir_variable);
  return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(arch.dir_default);
}

std::vector<uint8_t> ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ExpectLoadableFor(const pe::Image &img, uint16_t machine);

class ImageTest : public ::testing::TestWithParam<Arch> {
 protected:
  fs::path ImageDir() const { return DirOf(GetParam()); }

  void SetUp() override {
    driver_path_ = ImageDir() / "DiskSmartDxe.efi";
    if (!fs::exists(driver_path_)) {
      const char *require = std::getenv("DISKSMART_REQUIRE_IMAGE");
      if (require != nullptr && std::string(require) == "1") FAIL() << "no image at " << driver_path_;
      GTEST_SKIP() << "no image at " << driver_path_ << " (build the efi presets: make efi)";
    }
    std::string error;
    ASSERT_TRUE(pe::Parse(ReadAll(driver_path_), &driver_, &error)) << error;
  }
  // What any image of this machine must satisfy (ExpectLoadable).
  void ExpectLoadable(const pe::Image &img) const { ExpectLoadableFor(img, GetParam().machine); }

  // Every .efi file in the image folder, the driver among them.
  std::vector<fs::path> AllImages() const {
    std::vector<fs::path> paths;
    for (const auto &entry : fs::directory_iterator(ImageDir()))
      if (entry.path().extension() == ".efi") paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  fs::path driver_path_;
  pe::Image driver_;
};

// What any image must satisfy for the firmware's loader: a PE32+ for the
// machine with 4 KiB sections, relocatable (64-bit fixups only: the one
// kind both machines' loaders apply to data), nothing to import, no section
// both writable and executable, and an entry point in code.
void ExpectLoadableFor(const pe::Image &img, uint16_t machine) {
  EXPECT_EQ(img.magic, pe::kMagicPe32Plus);
  EXPECT_EQ(img.machine, machine);
  EXPECT_EQ(img.section_alignment, 0x1000u);
  EXPECT_EQ(img.size_of_image % 0x1000, 0u);
  EXPECT_NE(img.dll_characteristics & pe::kDllNxCompat, 0) << "NX_COMPAT";
  EXPECT_NE(img.dll_characteristics & pe::kDllDynamicBase, 0) << "DYNAMIC_BASE";
  EXPECT_EQ(img.characteristics & pe::kFileRelocsStripped, 0) << "relocations stripped";

  for (unsigned d : {pe::kDirImport, pe::kDirIat, pe::kDirDelayImport, pe::kDirBoundImport, pe::kDirTls}) {
    EXPECT_EQ(img.Dir(d).rva, 0u) << "data directory " << d;
    EXPECT_EQ(img.Dir(d).size, 0u) << "data directory " << d;
  }

  for (const pe::Section &s : img.sections) {
    EXPECT_FALSE((s.characteristics & pe::kSectionWrite) && (s.characteristics & pe::kSectionExecute))
        << s.name << " is writable and executable";
    EXPECT_EQ(s.virtual_address % img.section_alignment, 0u) << s.name;
    EXPECT_LE(uint64_t{s.virtual_address} + s.virtual_size, img.size_of_image) << s.name;
  }
  const pe::Section *entry = img.SectionAt(img.entry_point);
  ASSERT_NE(entry, nullptr) << "entry point outside every section";
  EXPECT_NE(entry->characteristics & pe::kSectionExecute, 0u) << "entry point in " << entry->name;

  ASSERT_NE(img.Dir(pe::kDirBaseReloc).size, 0u) << "no base relocations";
  std::vector<pe::RelocationBlock> blocks;
  std::string error;
  ASSERT_TRUE(pe::BaseRelocations(img, &blocks, &error)) << error;
  size_t fixups = 0;
  for (const pe::RelocationBlock &block : blocks) {
    for (uint16_t e : block.entries) {
      uint16_t type = e >> 12;
      if (type == pe::kRelAbsolute) continue;
      EXPECT_EQ(type, pe::kRelDir64) << "relocation type at page " << block.page_rva;
      uint64_t at = uint64_t{block.page_rva} + (e & 0xFFF);
      EXPECT_LE(at + 8, img.size_of_image) << "relocation outside the image";
      EXPECT_NE(img.SectionAt(static_cast<uint32_t>(at)), nullptr) << "relocation outside every section";
      ++fixups;
    }
  }
  EXPECT_GT(fixups, 0u) << "base relocation table holds no fixup";
}

TEST_P(ImageTest, DriverIsALoadableBootServiceDriver) {
  EXPECT_EQ(driver_.subsystem, kSubsystemBootServiceDriver);
  ExpectLoadable(driver_);
}

TEST_P(ImageTest, EveryImageIsALoadableUefiImage) {
  for (const fs::path &path : AllImages()) {
    SCOPED_TRACE(path.filename().string());
    pe::Image img;
    std::string error;
    ASSERT_TRUE(pe::Parse(ReadAll(path), &img, &error)) << error;
    EXPECT_TRUE(img.subsystem == kSubsystemApplication || img.subsystem == kSubsystemBootServiceDriver ||
                img.subsystem == kSubsystemRuntimeDriver)
        << "subsystem " << img.subsystem;
    ExpectLoadable(img);
  }
}

TEST_P(ImageTest, DriverCarriesItsPackageListAsHiiResource) {
  std::vector<pe::Resource> resources;
  std::string error;
  ASSERT_TRUE(pe::Resources(driver_, &resources, &error)) << error;
  ASSERT_EQ(resources.size(), 1u);
  const pe::Resource &r = resources[0];
  EXPECT_TRUE(r.type_is_name) << "type given by number " << r.type_id;
  EXPECT_EQ(r.type_name, u"HII");
  EXPECT_FALSE(r.name_is_name);
  EXPECT_EQ(r.name_id, 1u);
  EXPECT_EQ(r.language, 0x0409u);
  package_list::ExpectDriverPackageList(r.data);
  EXPECT_EQ(r.data, std::vector<uint8_t>(kDiskSmartStringPackage, kDiskSmartStringPackage + kDiskSmartStringPackageSize))
      << "the image and the host tests carry different packages";
}

// Flash space is what an integrator pays for a boot driver: the driver and
// the bridge stay within their machine's budgets (file sizes; the 4 KiB
// sections and NX are held by the checks above). `make size` shows where the
// bytes go. Each budget is 1 KiB above the image's size when it was set, so
// that an ordinary change fits and a large one is seen and argued for
// (docs/size-and-cost.md, "The budgets").
TEST_P(ImageTest, ImagesStayWithinTheirSizeBudgets) {
  struct Budget {
    const char *image;
    uintmax_t bytes;
  };
  for (const Budget &b : {Budget{"DiskSmartDxe.efi", GetParam().driver_budget},
                          Budget{"DiskSmartBridgeDxe.efi", GetParam().bridge_budget}}) {
    SCOPED_TRACE(b.image);
    const fs::path path = ImageDir() / b.image;
    ASSERT_TRUE(fs::exists(path)) << "no image at " << path;
    EXPECT_LE(fs::file_size(path), b.bytes) << b.image << " is over its budget (make size)";
  }
}

// Builds from other folders give the same bytes only if no path is in them.
TEST_P(ImageTest, NoSourcePathInImages) {
  const std::string dir = DISKSMART_SOURCE_DIR;
  std::vector<uint8_t> ascii(dir.begin(), dir.end()), wide;
  for (char c : dir) wide.insert(wide.end(), {static_cast<uint8_t>(c), 0});
  for (const fs::path &path : AllImages()) {
    std::vector<uint8_t> bytes = ReadAll(path);
    for (const auto *needle : {&ascii, &wide})
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), needle->begin(), needle->end()), bytes.end())
          << path.filename() << " holds " << dir;
  }
}

// The reader itself: damaged copies of the driver's image give an error,
// not a read outside the file (the sanitized build checks the latter).
TEST_P(ImageTest, ReaderRejectsDamagedImages) {
  const std::vector<uint8_t> &good = driver_.file;
  uint32_t pe_at = package_list::Le32(&good[0x3C]);
  uint32_t opt = pe_at + 24;
  auto set32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"cut in the DOS header", {good.begin(), good.begin() + 0x30}},
      {"cut in the optional header", {good.begin(), good.begin() + opt + 64}},
      {"cut in the section table", {good.begin(), good.begin() + opt + 240 + 20}},
      {"cut in the last section", {good.begin(), good.end() - 1}},
  };
  Case bad_lfanew{"PE header offset past the end", good};
  set32(bad_lfanew.file, 0x3C, 0xFFFFFFF0u);
  cases.push_back(bad_lfanew);
  Case bad_dirs{"too many data directories", good};
  set32(bad_dirs.file, opt + 108, 0x40000000u);
  cases.push_back(bad_dirs);
  Case bad_raw{"section data past the end", good};
  set32(bad_raw.file, opt + 240 + 20, 0xFFFFFF00u);  // first section's PointerToRawData
  cases.push_back(bad_raw);

  for (const Case &c : cases) {
    pe::Image img;
    std::string error;
    EXPECT_FALSE(pe::Parse(c.file, &img, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }

  // Damage inside the resource tree and the relocations: headers read, the
  // structures do not.
  auto damaged = [&](unsigned dir, uint32_t offset, uint32_t value) {
    pe::Image img = driver_;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(img.Read(img.Dir(dir).rva, img.Dir(dir).size, &bytes));
    const pe::Section *s = img.SectionAt(img.Dir(dir).rva);
    set32(img.file, s->raw_pointer + (img.Dir(dir).rva - s->virtual_address) + offset, value);
    return img;
  };
  std::vector<pe::Resource> resources;
  std::vector<pe::RelocationBlock> blocks;
  std::string error;
  // Type entry pointing at a subdirectory beyond the tree.
  EXPECT_FALSE(pe::Resources(damaged(pe::kDirResource, 16 + 4, 0x80FFFFF0u), &resources, &error));
  // Type name offset beyond the tree.
  EXPECT_FALSE(pe::Resources(damaged(pe::kDirResource, 16, 0x8000FFF0u), &resources, &error));
  // Relocation block longer than the table.
  EXPECT_FALSE(pe::BaseRelocations(damaged(pe::kDirBaseReloc, 4, 0x10000u), &blocks, &error));
  // Relocation block shorter than its own header.
  EXPECT_FALSE(pe::BaseRelocations(damaged(pe::kDirBaseReloc, 4, 4u), &blocks, &error));
}

// ---- The F1 time-out in the image file ------------------------------------------

// The tool's output and exit status for one command line.
struct ToolRun {
  int status;
  std::string out;
};
ToolRun RunTool(const std::string &arguments) {
  std::string command = "python3 " + std::string(DISKSMART_SOURCE_DIR) + "/scripts/f1-timeout.py " + arguments;
  ToolRun run{-1, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
  run.status = pclose(pipe);
  return run;
}

// The time-out lies in the file, at 0, inside the raw data of a read-only
// section at the place the link map gives (address less the load
// address, through the section table); the tool finds the same offset, and
// a copy it sets differs from the image in those 4 bytes only.
TEST_P(ImageTest, F1TimeoutLiesInTheFileWhereTheMapSays) {
  fs::path map_path = ImageDir() / "DiskSmartDxe.map";
  link_map::Place place = link_map::FindSymbol(map_path, driver_, "gDiskSmartF1Timeout");
  ASSERT_TRUE(place.found) << "in " << map_path;
  const pe::Section *s = place.section;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->characteristics & pe::kSectionWrite, 0u) << "read-only data, in " << s->name;
  ASSERT_TRUE(place.in_file) << "no bytes in the file";
  uint32_t offset = place.offset;
  EXPECT_EQ(package_list::Le32(&driver_.file[offset]), 0u) << "the default: wait for F1";

  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X\n", offset);
  EXPECT_EQ(RunTool("offset " + driver_path_.string()).out, hex);
  EXPECT_EQ(RunTool("get " + driver_path_.string()).out, "0\n");

  fs::path copy = fs::temp_directory_path() / ("f1-timeout-test-" + std::to_string(getpid()) + ".efi");
  ToolRun set = RunTool("--map " + map_path.string() + " set " + driver_path_.string() + " 4000000000 " + copy.string());
  ASSERT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "f1-timeout: wrote " + copy.string() + ": gDiskSmartF1Timeout = 4000000000 at file offset " +
                         std::string(hex, 10) + " (0 in " + driver_path_.string() + ")\n");
  std::vector<uint8_t> patched = ReadAll(copy), want = driver_.file;
  want[offset] = 0x00, want[offset + 1] = 0x28, want[offset + 2] = 0x6B, want[offset + 3] = 0xEE;
  EXPECT_EQ(patched, want);
  EXPECT_EQ(RunTool("--map " + map_path.string() + " get " + copy.string()).out, "4000000000\n");

  // Refused, with the files left as they were: a value out of range, a
  // copy over the image itself, a map that belongs to another image.
  EXPECT_NE(RunTool("--map " + map_path.string() + " set " + copy.string() + " 4294967296 " + copy.string() +
                    ".2 2>/dev/null").status, 0);
  EXPECT_FALSE(fs::exists(copy.string() + ".2"));
  EXPECT_NE(RunTool("set " + driver_path_.string() + " 5 " + driver_path_.string() + " 2>/dev/null").status, 0);
  EXPECT_EQ(ReadAll(driver_path_), driver_.file);
  EXPECT_NE(RunTool("--map " + map_path.string() + " get " + (ImageDir() / "DiskSmartBridgeDxe.efi").string() +
                    " 2>/dev/null").status, 0);
  fs::remove(copy);
}

INSTANTIATE_TEST_SUITE_P(, ImageTest, ::testing::ValuesIn(kArches),
                         [](const ::testing::TestParamInfo<Arch> &info) { return std::string(info.param.name); });

}  // namespace
