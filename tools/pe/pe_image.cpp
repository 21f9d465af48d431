// PE32+ reader for the image checks (layouts from the PE/COFF format).
#include "pe_image.h"

namespace pe {
namespace {

// Little-endian reads at an offset already checked against the buffer.
uint16_t Le16(const std::vector<uint8_t> &b, uint64_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t> &b, uint64_t at) { return Le16(b, at) | uint32_t{Le16(b, at + 2)} << 16; }
uint64_t Le64(const std::vector<uint8_t> &b, uint64_t at) { return Le32(b, at) | uint64_t{Le32(b, at + 4)} << 32; }

bool Fits(const std::vector<uint8_t> &b, uint64_t at, uint64_t size) { return at <= b.size() && size <= b.size() - at; }

bool Fail(std::string *error, std::string message) {
  *error = std::move(message);
  return false;
}

constexpr uint32_t kDosLfanew = 0x3C;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptionalDirectories = 112;  // PE32+ offset of the data directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kResourceDirSize = 16;
constexpr uint32_t kResourceEntrySize = 8;
constexpr uint32_t kResourceDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr size_t kMaxResources = 4096;

// The resource tree, read from a copy of the resource directory's bytes.
class ResourceReader {
 public:
  ResourceReader(const Image &image, std::vector<uint8_t> tree) : image_(image), tree_(std::move(tree)) {}

  bool Level(uint32_t offset, int depth, Resource leaf, std::vector<Resource> *out, std::string *error) {
    if (!Fits(tree_, offset, kResourceDirSize)) return Fail(error, "resource directory outside the resource data");
    uint32_t named = Le16(tree_, offset + 12), ids = Le16(tree_, offset + 14);
    uint64_t first = uint64_t{offset} + kResourceDirSize;
    if (!Fits(tree_, first, uint64_t{named + ids} * kResourceEntrySize))
      return Fail(error, "resource directory entries outside the resource data");
    for (uint32_t i = 0; i < named + ids; ++i) {
      uint64_t entry = first + uint64_t{i} * kResourceEntrySize;
      uint32_t name = Le32(tree_, entry), target = Le32(tree_, entry + 4);
      bool is_name = (name & kHighBit) != 0;
      if (is_name != (i < named)) return Fail(error, "resource names and ids out of order");
      std::u16string text;
      if (is_name && !Name(name & ~kHighBit, &text, error)) return false;
      Resource next = leaf;
      if (depth == 0) {
        next.type_is_name = is_name, next.type_name = text, next.type_id = is_name ? 0 : name;
      } else if (depth == 1) {
        next.name_is_name = is_name, next.name = text, next.name_id = is_name ? 0 : name;
      } else {
        if (is_name) return Fail(error, "resource language given by name");
        next.language = name;
      }
      bool is_dir = (target & kHighBit) != 0;
      if (is_dir != (depth < 2)) return Fail(error, "resource tree is not type/name/language");
      if (is_dir) {
        if (!Level(target & ~kHighBit, depth + 1, next, out, error)) return false;
        continue;
      }
      if (!Fits(tree_, target, kResourceDataEntrySize)) return Fail(error, "resource data entry outside the resource data");
      uint32_t rva = Le32(tree_, target), size = Le32(tree_, target + 4);
      next.code_page = Le32(tree_, target + 8);
      if (!image_.Read(rva, size, &next.data)) return Fail(error, "resource data outside the image's sections");
      // Entries may share subdirectories; a damaged tree must not multiply.
      if (out->size() >= kMaxResources) return Fail(error, "too many resources");
      out->push_back(std::move(next));
    }
    return true;
  }

 private:
  bool Name(uint32_t offset, std::u16string *text, std::string *error) {
    if (!Fits(tree_, offset, 2)) return Fail(error, "resource name outside the resource data");
    uint32_t length = Le16(tree_, offset);
    if (!Fits(tree_, uint64_t{offset} + 2, uint64_t{length} * 2)) return Fail(error, "resource name outside the resource data");
    for (uint32_t k = 0; k < length; ++k) text->push_back(static_cast<char16_t>(Le16(tree_, offset + 2 + 2 * k)));
    return true;
  }

  const Image &image_;
  std::vector<uint8_t> tree_;
};

}  // namespace

const Section *Image::SectionAt(uint32_t rva) const {
  for (const Section &s : sections) {
    uint64_t span = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
    if (rva >= s.virtual_address && rva - uint64_t{s.virtual_address} < span) return &s;
  }
  return nullptr;
}

bool Image::Read(uint32_t rva, uint32_t size, std::vector<uint8_t> *out) const {
  for (const Section &s : sections) {
    if (rva < s.virtual_address) continue;
    uint64_t offset = uint64_t{rva} - s.virtual_address;
    if (offset + size > s.raw_size) continue;
    uint64_t at = uint64_t{s.raw_pointer} + offset;
    if (!Fits(file, at, size)) return false;
    out->assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + size));
    return true;
  }
  return false;
}

bool Parse(std::vector<uint8_t> file, Image *out, std::string *error) {
  Image img;
  img.file = std::move(file);
  const std::vector<uint8_t> &b = img.file;
  if (!Fits(b, 0, 0x40) || b[0] != 'M' || b[1] != 'Z') return Fail(error, "no MZ header");
  uint32_t pe = Le32(b, kDosLfanew);
  if (!Fits(b, pe, 4 + kCoffHeaderSize) || b[pe] != 'P' || b[pe + 1] != 'E' || b[pe + 2] != 0 || b[pe + 3] != 0)
    return Fail(error, "no PE signature");
  uint64_t coff = uint64_t{pe} + 4;
  img.machine = Le16(b, coff);
  uint32_t sections = Le16(b, coff + 2);
  img.time_date_stamp = Le32(b, coff + 4);
  uint32_t optional_size = Le16(b, coff + 16);
  img.characteristics = Le16(b, coff + 18);

  uint64_t opt = coff + kCoffHeaderSize;
  if (optional_size < kOptionalDirectories || !Fits(b, opt, optional_size)) return Fail(error, "optional header truncated");
  img.magic = Le16(b, opt);
  if (img.magic != kMagicPe32Plus) return Fail(error, "not a PE32+ image");
  img.entry_point = Le32(b, opt + 16);
  img.image_base = Le64(b, opt + 24);
  img.section_alignment = Le32(b, opt + 32);
  img.file_alignment = Le32(b, opt + 36);
  img.size_of_image = Le32(b, opt + 56);
  img.size_of_headers = Le32(b, opt + 60);
  img.subsystem = Le16(b, opt + 68);
  img.dll_characteristics = Le16(b, opt + 70);
  uint32_t dirs = Le32(b, opt + 108);
  if (dirs > 16 || kOptionalDirectories + uint64_t{dirs} * 8 > optional_size)
    return Fail(error, "data directories do not fit the optional header");
  for (uint32_t i = 0; i < dirs; ++i)
    img.directories.push_back({Le32(b, opt + kOptionalDirectories + 8 * i), Le32(b, opt + kOptionalDirectories + 8 * i + 4)});

  uint64_t table = opt + optional_size;
  if (!Fits(b, table, uint64_t{sections} * kSectionHeaderSize)) return Fail(error, "section table truncated");
  for (uint32_t i = 0; i < sections; ++i) {
    uint64_t h = table + uint64_t{i} * kSectionHeaderSize;
    Section s;
    for (int k = 0; k < 8 && b[h + k] != 0; ++k) s.name.push_back(static_cast<char>(b[h + k]));
    s.virtual_size = Le32(b, h + 8);
    s.virtual_address = Le32(b, h + 12);
    s.raw_size = Le32(b, h + 16);
    s.raw_pointer = Le32(b, h + 20);
    s.characteristics = Le32(b, h + 36);
    if (s.raw_size != 0 && !Fits(b, s.raw_pointer, s.raw_size))
      return Fail(error, "section " + s.name + " lies beyond the end of the file");
    img.sections.push_back(s);
  }
  *out = std::move(img);
  return true;
}

bool BaseRelocations(const Image &image, std::vector<RelocationBlock> *out, std::string *error) {
  out->clear();
  DataDirectory dir = image.Dir(kDirBaseReloc);
  if (dir.size == 0) return true;
  std::vector<uint8_t> b;
  if (!image.Read(dir.rva, dir.size, &b)) return Fail(error, "base relocations outside the image's sections");
  for (uint64_t at = 0; at < b.size();) {
    if (!Fits(b, at, 8)) return Fail(error, "base relocation block header truncated");
    RelocationBlock block;
    block.page_rva = Le32(b, at);
    uint32_t size = Le32(b, at + 4);
    if (size < 8 || size % 4 != 0 || !Fits(b, at, size)) return Fail(error, "base relocation block size invalid");
    for (uint64_t k = at + 8; k < at + size; k += 2) block.entries.push_back(Le16(b, k));
    out->push_back(std::move(block));
    at += size;
  }
  return true;
}

bool Resources(const Image &image, std::vector<Resource> *out, std::string *error) {
  out->clear();
  DataDirectory dir = image.Dir(kDirResource);
  if (dir.size == 0) return true;
  std::vector<uint8_t> tree;
  if (!image.Read(dir.rva, dir.size, &tree)) return Fail(error, "resource directory outside the image's sections");
  ResourceReader reader(image, std::move(tree));
  return reader.Level(0, 0, Resource{}, out, error);
}

}  // namespace pe
