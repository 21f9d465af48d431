// Firmware volumes, files and sections (layouts of the PI specification,
// volume 3), and the insertion of driver files into the DXE volume.
#include "fwimage.h"

#include <algorithm>
#include <cstdio>

#include "depex.h"
#include "pe_image.h"

namespace fwimage {

const Guid kFfs2Guid = {{0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
const Guid kFfs3Guid = {{0x7A, 0xC0, 0x73, 0x54, 0xCB, 0x3D, 0xCA, 0x4D, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
const Guid kLzmaGuid = {{0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42, 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

namespace {

constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr size_t kBlockMapEntry = 8;

bool Fail(std::string *error, std::string message) {
  *error = std::move(message);
  return false;
}

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le24(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }
uint32_t Le32(const uint8_t *p) { return Le16(p) | uint32_t{Le16(p + 2)} << 16; }
uint64_t Le64(const uint8_t *p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }
void Put16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
void Put24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8), p[2] = static_cast<uint8_t>(v >> 16);
}

uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

Guid ReadGuid(const uint8_t *p) {
  Guid g;
  std::copy(p, p + 16, g.bytes.begin());
  return g;
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

uint16_t Sum16(const uint8_t *p, size_t n) {
  uint16_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s = static_cast<uint16_t>(s + Le16(p + i));
  return s;
}

// The header's 8-bit sum, counting the file checksum and the state as 0.
uint8_t FileHeaderSum(const uint8_t *h) {
  return static_cast<uint8_t>(Sum8(h, kFileHeaderSize) - h[kFileDataChecksum] - h[kFileState]);
}

// Sets both checksums of a file whose header and data are in place.
void SealFile(uint8_t *file, size_t size) {
  file[kFileHeaderChecksum] = 0;
  if (file[kFileAttributes] & kFileAttribChecksum)
    file[kFileDataChecksum] = static_cast<uint8_t>(-Sum8(file + kFileHeaderSize, size - kFileHeaderSize));
  else
    file[kFileDataChecksum] = kFileFixedChecksum;
  file[kFileHeaderChecksum] = static_cast<uint8_t>(-FileHeaderSum(file));
}

void SealVolumeHeader(uint8_t *volume) {
  uint16_t length = Le16(volume + kFvHeaderLength);
  Put16(volume + kFvChecksum, 0);
  Put16(volume + kFvChecksum, static_cast<uint16_t>(-Sum16(volume, length)));
}

struct File {
  uint64_t offset = 0;  // from the volume's start
  uint32_t size = 0;    // header included
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;  // with the erase polarity undone: set bits are states reached
  Guid name;

  // The highest state reached decides (PI: the most significant set bit).
  bool Live() const {
    uint8_t top = state;
    while (top & (top - 1)) top &= static_cast<uint8_t>(top - 1);
    return top == kFileStateDataValid || top == kFileStateMarkedForUpdate;
  }
};

struct Volume {
  const uint8_t *base = nullptr;  // its first byte
  uint64_t length = 0;
  uint16_t header_length = 0;
  uint8_t erase = 0xFF;
  bool ffs = false;  // FFSv2 or v3: files to walk
  bool named = false;
  Guid name;
  std::vector<File> files;
  uint64_t free_offset = 0;  // where the erased space at its end begins (8-aligned)

  std::string Label() const { return named ? "volume " + FormatGuid(name) : std::string("volume"); }
};

struct Section {
  size_t offset = 0;  // from the start of the section stream
  uint32_t size = 0;  // header included
  uint8_t type = 0;
};

// Sections of a stream (a file's data, a decompressed payload): 4-byte
// aligned from its start, each within it.
bool ParseSections(const uint8_t *data, size_t size, const std::string &where, std::vector<Section> *out,
                   std::string *error) {
  out->clear();
  size_t p = 0;
  while (Align(p, 4) < size) {
    p = Align(p, 4);
    if (size - p < kSectionHeaderSize) return Fail(error, where + ": section header cut off at " + Hex(p));
    Section s;
    s.offset = p;
    s.size = Le24(data + p);
    s.type = data[p + 3];
    if (s.size == 0xFFFFFF) return Fail(error, where + ": section with an extended size at " + Hex(p) + " (not supported)");
    if (s.size < kSectionHeaderSize || s.size > size - p)
      return Fail(error, where + ": section at " + Hex(p) + " has a size (" + Hex(s.size) + ") outside its data");
    out->push_back(s);
    p += s.size;
  }
  return true;
}

// A volume at base (avail bytes of data from there): header checks, then its
// files when it has an FFS file system.
bool ParseVolume(const uint8_t *base, size_t avail, const std::string &where, Volume *v, std::string *error) {
  *v = Volume{};
  v->base = base;
  if (avail < kFvBlockMap + kBlockMapEntry || Le32(base + kFvSignature) != kFvSignatureValue)
    return Fail(error, where + ": not a firmware volume (no _FVH signature)");
  v->length = Le64(base + kFvLength);
  v->header_length = Le16(base + kFvHeaderLength);
  if (v->length > avail || v->length < v->header_length)
    return Fail(error, where + ": firmware volume length " + Hex(v->length) + " does not fit its data (" + Hex(avail) + ")");
  if (v->header_length < kFvBlockMap + kBlockMapEntry || v->header_length % 2 != 0)
    return Fail(error, where + ": firmware volume header length " + Hex(v->header_length) + " is not understood");
  if (Sum16(base, v->header_length) != 0) return Fail(error, where + ": firmware volume header checksum is wrong");
  if (base[kFvRevision] != 2) return Fail(error, where + ": firmware volume revision " + std::to_string(base[kFvRevision]) + " is not understood");
  // The block map, ended by a zero entry, must describe the whole volume.
  uint64_t mapped = 0;
  size_t entry = kFvBlockMap;
  for (;; entry += kBlockMapEntry) {
    if (entry + kBlockMapEntry > v->header_length)
      return Fail(error, where + ": firmware volume block map is not ended inside the header");
    uint32_t blocks = Le32(base + entry), length = Le32(base + entry + 4);
    if (blocks == 0 && length == 0) break;
    mapped += uint64_t{blocks} * length;
  }
  if (mapped != v->length) return Fail(error, where + ": firmware volume block map does not add up to its length");
  v->erase = (Le32(base + kFvAttributes) & kFvbErasePolarity) ? 0xFF : 0x00;
  Guid fs = ReadGuid(base + kFvFileSystemGuid);
  uint16_t ext = Le16(base + kFvExtHeaderOffset);
  if (ext != 0) {
    if (ext < v->header_length || ext > v->length || v->length - ext < 20)
      return Fail(error, where + ": firmware volume extended header outside the volume");
    v->named = true;
    v->name = ReadGuid(base + ext);
  }
  v->ffs = fs == kFfs2Guid || fs == kFfs3Guid;
  if (!v->ffs) return true;

  std::string label = where + ": " + v->Label();
  uint64_t p = Align(v->header_length, 8);
  for (;;) {
    if (p >= v->length || v->length - p < kFileHeaderSize ||
        std::all_of(base + p, base + p + kFileHeaderSize, [&](uint8_t b) { return b == v->erase; })) {
      p = std::min(p, v->length);
      if (!std::all_of(base + p, base + v->length, [&](uint8_t b) { return b == v->erase; }))
        return Fail(error, label + ": data after its free space at " + Hex(p));
      v->free_offset = p;
      return true;
    }
    const uint8_t *h = base + p;
    File f;
    f.offset = p;
    f.name = ReadGuid(h);
    f.type = h[kFileType];
    f.attributes = h[kFileAttributes];
    f.state = v->erase ? static_cast<uint8_t>(~h[kFileState]) : h[kFileState];
    f.size = Le24(h + kFileSize);
    std::string file_label = label + ": file " + FormatGuid(f.name) + " at " + Hex(p);
    if (f.attributes & kFileAttribLargeFile) return Fail(error, file_label + " is a large file (not supported)");
    if (f.size < kFileHeaderSize || f.size > v->length - p)
      return Fail(error, file_label + " has a size (" + Hex(f.size) + ") outside the volume");
    bool header_valid = (f.state & kFileStateHeaderValid) && !(f.state & kFileStateHeaderInvalid);
    if (header_valid && FileHeaderSum(h) != 0) return Fail(error, file_label + ": header checksum is wrong");
    if (f.Live()) {
      uint8_t want = (f.attributes & kFileAttribChecksum)
                         ? static_cast<uint8_t>(-Sum8(h + kFileHeaderSize, f.size - kFileHeaderSize))
                         : kFileFixedChecksum;
      if (h[kFileDataChecksum] != want) return Fail(error, file_label + ": data checksum is wrong");
    }
    v->files.push_back(f);
    p = Align(p + f.size, 8);
  }
}

struct Target {
  size_t outer_offset = 0;  // the volume holding the compressed file, in the image
  Volume outer;
  size_t file_index = 0;
  std::vector<Section> file_sections;
  size_t lzma_index = 0;
  std::vector<uint8_t> payload;
  size_t dxe_offset = 0;  // the DXE volume's first byte in the payload
  Volume dxe;
  std::vector<Section> stream;  // the payload's sections
  size_t dxe_section = 0;       // the one holding the DXE volume
  uint16_t machine = 0;         // the DXE core's
};

bool HasDxeCore(const Volume &v) {
  return std::any_of(v.files.begin(), v.files.end(), [](const File &f) { return f.Live() && f.type == kFileTypeDxeCore; });
}

// Flash block of the images read here: where a volume after leading bytes,
// and the padding after the last volume, may begin.
constexpr size_t kFlashBlock = 0x1000;

bool HasSignature(const std::vector<uint8_t> &image, size_t at) {
  return image.size() - at >= kFvSignature + 4 && Le32(image.data() + at + kFvSignature) == kFvSignatureValue;
}

// The machine of the DXE core's PE32 image: the machine the added drivers
// must be built for.
bool DxeCoreMachine(const Volume &v, const std::string &where, uint16_t *machine, std::string *error) {
  for (const File &f : v.files) {
    if (!f.Live() || f.type != kFileTypeDxeCore) continue;
    const uint8_t *data = v.base + f.offset + kFileHeaderSize;
    std::vector<Section> sections;
    if (!ParseSections(data, f.size - kFileHeaderSize, where + ": DXE core", &sections, error)) return false;
    for (const Section &s : sections) {
      if (s.type != kSectionPe32) continue;
      pe::Image img;
      std::string why;
      if (!pe::Parse(std::vector<uint8_t>(data + s.offset + kSectionHeaderSize, data + s.offset + s.size), &img, &why))
        return Fail(error, where + ": the DXE core's PE32 section: " + why);
      *machine = img.machine;
      return true;
    }
  }
  return Fail(error, where + ": the DXE core has no PE32 section, so its machine is not known");
}

const char *MachineName(uint16_t machine) {
  return machine == pe::kMachineX64 ? "x64" : machine == pe::kMachineArm64 ? "AArch64" : "an unknown machine";
}

// Finds the compressed file whose payload holds the DXE volume.
bool FindTarget(const std::vector<uint8_t> &image, Target *t, std::string *error) {
  if (image.empty()) return Fail(error, "image offset 0x0: not a firmware volume (the file is empty)");
  // Bytes before the first volume (AAVMF's: a branch to the SEC core) are
  // kept as they are, provided a volume starts on a flash block after them.
  size_t first = 0;
  if (!HasSignature(image, 0)) {
    for (size_t at = kFlashBlock; at < image.size(); at += kFlashBlock)
      if (HasSignature(image, at)) {
        first = at;
        break;
      }
  }
  std::vector<std::pair<size_t, Volume>> volumes;
  for (size_t at = first; at < image.size();) {
    // After the last volume, whole flash blocks of one value up to the end
    // of the image (AAVMF's code image is padded so to the size of its flash).
    if (!volumes.empty() && !HasSignature(image, at) && at % kFlashBlock == 0 && image.size() % kFlashBlock == 0 &&
        (image[at] == 0x00 || image[at] == 0xFF) &&
        std::all_of(image.begin() + static_cast<long>(at), image.end(), [&](uint8_t b) { return b == image[at]; }))
      break;
    Volume v;
    if (!ParseVolume(image.data() + at, image.size() - at, "image offset " + Hex(at), &v, error)) return false;
    if (v.length == 0) return Fail(error, "image offset " + Hex(at) + ": firmware volume of length 0");
    volumes.emplace_back(at, v);
    at += v.length;
  }
  std::string unknown, searched;
  for (auto &[at, v] : volumes) {
    for (size_t fi = 0; fi < v.files.size(); ++fi) {
      const File &f = v.files[fi];
      if (!f.Live() || f.type != kFileTypeFvImage) continue;
      std::string where = v.Label() + ": file " + FormatGuid(f.name);
      const uint8_t *data = v.base + f.offset + kFileHeaderSize;
      std::vector<Section> sections;
      if (!ParseSections(data, f.size - kFileHeaderSize, where, &sections, error)) return false;
      for (size_t si = 0; si < sections.size(); ++si) {
        const Section &s = sections[si];
        if (s.type == kSectionCompression) {
          unknown = where + " holds a compression section (the standard compression is not supported)";
          continue;
        }
        if (s.type != kSectionGuidDefined) continue;
        const uint8_t *sh = data + s.offset;
        if (s.size < kGuidSectionHeaderSize) return Fail(error, where + ": GUID-defined section header cut off");
        Guid method = ReadGuid(sh + 4);
        if (!(method == kLzmaGuid)) {
          unknown = where + ": compression " + FormatGuid(method) + " is not supported (only LZMA " +
                    FormatGuid(kLzmaGuid) + ")";
          continue;
        }
        uint16_t data_offset = Le16(sh + kGuidSectionDataOffset);
        if (data_offset < kGuidSectionHeaderSize || data_offset > s.size)
          return Fail(error, where + ": LZMA section data offset " + Hex(data_offset) + " outside the section");
        std::vector<uint8_t> payload;
        if (!LzmaDecompress(sh + data_offset, s.size - data_offset, &payload, error))
          return Fail(error, where + ": " + *error);
        std::vector<Section> stream;
        if (!ParseSections(payload.data(), payload.size(), where + " (decompressed)", &stream, error)) return false;
        for (const Section &inner : stream) {
          if (inner.type != kSectionFvImage) continue;
          size_t vat = inner.offset + kSectionHeaderSize;
          Volume dxe;
          std::string vwhere = where + " (decompressed) offset " + Hex(vat);
          if (!ParseVolume(payload.data() + vat, inner.size - kSectionHeaderSize, vwhere, &dxe, error)) return false;
          if (!dxe.ffs || !HasDxeCore(dxe)) continue;
          if (!DxeCoreMachine(dxe, vwhere, &t->machine, error)) return false;
          t->outer_offset = at;
          t->outer = v;
          t->file_index = fi;
          t->file_sections = sections;
          t->lzma_index = si;
          t->payload = std::move(payload);
          t->dxe_offset = vat;
          t->dxe = dxe;
          t->dxe.base = t->payload.data() + vat;
          t->dxe_section = static_cast<size_t>(&inner - stream.data());
          t->stream = std::move(stream);
          return true;
        }
        searched = where;
      }
    }
  }
  if (!unknown.empty()) return Fail(error, unknown);
  if (!searched.empty()) return Fail(error, "no DXE volume (one holding the DXE core) in " + searched);
  return Fail(error, "no LZMA-compressed volume file in the image");
}

// The machine of a ready file's PE32 image (ParseDriverFfs has checked it).
bool PeMachine(const FfsFile &f, uint16_t *machine, std::string *error) {
  const uint8_t *data = f.bytes.data() + kFileHeaderSize;
  std::vector<Section> sections;
  if (!ParseSections(data, f.bytes.size() - kFileHeaderSize, "file", &sections, error)) return false;
  for (const Section &s : sections) {
    if (s.type != kSectionPe32) continue;
    pe::Image img;
    if (!pe::Parse(std::vector<uint8_t>(data + s.offset + kSectionHeaderSize, data + s.offset + s.size), &img, error))
      return false;
    *machine = img.machine;
    return true;
  }
  return Fail(error, "no PE32 section");
}

// Makes the DXE volume long enough for `used` bytes and a file header, in
// whole blocks of its block map, inside the payload (*payload, a copy of
// t.payload): its
// FV_IMAGE section and the payload grow with it, the new bytes erased, the
// volume's length, block count and header checksum written anew. Only where
// nothing depends on the old size: the volume is the payload's last section
// (nothing after it moves), the payload holds no other volume (a payload
// with the PEI volume in it, as OVMF's, is decompressed by the platform's
// SEC to places of fixed size), and one run of equal blocks maps the volume.
bool GrowDxeVolume(const Target &t, uint64_t used, std::vector<uint8_t> *payload, uint64_t *length,
                   std::string *error) {
  const Volume &dxe = t.dxe;
  if (t.dxe_section + 1 != t.stream.size())
    return Fail(error, "it cannot grow: it is not the last section of the compressed payload");
  for (size_t i = 0; i < t.stream.size(); ++i)
    if (i != t.dxe_section && t.stream[i].type == kSectionFvImage)
      return Fail(error, "it cannot grow: the compressed payload holds another volume too (decompressed to a place of "
                         "fixed size, as OVMF's)");
  const uint8_t *h = dxe.base;
  if (dxe.header_length < kFvBlockMap + 2 * kBlockMapEntry || Le32(h + kFvBlockMap + kBlockMapEntry) != 0 ||
      Le32(h + kFvBlockMap + kBlockMapEntry + 4) != 0)
    return Fail(error, "it cannot grow: its block map has more than one run of blocks");
  uint32_t block = Le32(h + kFvBlockMap + 4);
  if (block == 0 || block % 8 != 0) return Fail(error, "it cannot grow: block length " + Hex(block) + " is not understood");
  // Room for one erased file header at least after the files, so that every
  // reader sees where they end (UEFIExtract, for one, takes fewer free bytes
  // than a header for a file cut short).
  uint64_t grown = (used + kFileHeaderSize + block - 1) / block * block;
  const Section &s = t.stream[t.dxe_section];
  if (kSectionHeaderSize + grown > kMaxSize24 || grown / block > 0xFFFFFFFFu)
    return Fail(error, "it cannot grow to " + std::to_string(grown) + " bytes: its section would outgrow a 24-bit size");
  payload->resize(t.dxe_offset + grown, dxe.erase);
  uint8_t *v = payload->data() + t.dxe_offset;
  Put24(payload->data() + s.offset, static_cast<uint32_t>(kSectionHeaderSize + grown));
  for (int i = 0; i < 8; ++i) v[kFvLength + i] = static_cast<uint8_t>(grown >> (8 * i));
  uint32_t blocks = static_cast<uint32_t>(grown / block);
  for (int i = 0; i < 4; ++i) v[kFvBlockMap + i] = static_cast<uint8_t>(blocks >> (8 * i));
  SealVolumeHeader(v);
  *length = grown;
  return true;
}

std::vector<uint8_t> MakeSection(uint8_t type, const uint8_t *body, size_t size) {
  std::vector<uint8_t> s(kSectionHeaderSize);
  Put24(s.data(), static_cast<uint32_t>(kSectionHeaderSize + size));
  s[3] = type;
  s.insert(s.end(), body, body + size);
  return s;
}

void AppendAligned4(std::vector<uint8_t> *to, const std::vector<uint8_t> &section) {
  to->resize(Align(to->size(), 4), 0x00);
  to->insert(to->end(), section.begin(), section.end());
}

}  // namespace

// The text forms are the dependency expression compiler's (the same byte order).
bool ParseGuid(std::string_view text, Guid *out) {
  depex::Guid g;
  if (!depex::ParseGuid(std::string(text), &g)) return false;
  out->bytes = g;
  return true;
}

std::string FormatGuid(const Guid &g) { return depex::FormatGuid(g.bytes); }

bool CheckDriverImage(const std::vector<uint8_t> &image, std::string *error) {
  pe::Image img;
  std::string why;
  if (!pe::Parse(image, &img, &why))
    return Fail(error, why.rfind("not a PE32+", 0) == 0 ? why : "not a PE32+ image (" + why + ")");
  if (img.machine != pe::kMachineX64 && img.machine != pe::kMachineArm64)
    return Fail(error, "machine " + Hex(img.machine) + ", not x64 or AArch64");
  if (img.subsystem != kSubsystemBootServiceDriver)
    return Fail(error, "subsystem " + std::to_string(img.subsystem) + ", not a boot-service driver (11)");
  return true;
}

bool CheckDepex(const std::vector<uint8_t> &d, std::string *error) {
  enum : uint8_t { kBefore, kAfter, kPush, kAnd, kOr, kNot, kTrue, kFalse, kEnd, kSor };
  auto bad = [&](size_t at, const std::string &why) {
    return Fail(error, "not a DXE dependency expression (" + why + " at byte " + std::to_string(at) + ")");
  };
  if (d.empty()) return bad(0, "empty");
  size_t p = 0;
  int depth = 0;
  if (d[0] == kBefore || d[0] == kAfter) {
    // The whole expression: BEFORE or AFTER one file, then END.
    if (d.size() != 18 || d[17] != kEnd) return bad(0, "BEFORE/AFTER must be followed by one GUID and END only");
    return true;
  }
  if (d[0] == kSor) p = 1;
  for (; p < d.size(); ++p) {
    switch (d[p]) {
      case kPush:
        if (d.size() - p - 1 < 16) return bad(p, "PUSH without a whole GUID");
        p += 16;
        ++depth;
        break;
      case kTrue:
      case kFalse:
        ++depth;
        break;
      case kAnd:
      case kOr:
        if (depth < 2) return bad(p, "AND/OR with fewer than two operands");
        --depth;
        break;
      case kNot:
        if (depth < 1) return bad(p, "NOT without an operand");
        break;
      case kEnd:
        if (p + 1 != d.size()) return bad(p, "END before the last byte");
        if (depth != 1) return bad(p, "END leaves " + std::to_string(depth) + " values, not 1");
        return true;
      case kBefore:
      case kAfter:
      case kSor:
        return bad(p, "BEFORE/AFTER/SOR after the start");
      default:
        return bad(p, "unknown opcode " + Hex(d[p]));
    }
  }
  return bad(d.size(), "no END");
}

std::vector<uint8_t> BuildDriverFile(const DriverFile &driver, uint8_t erase_byte) {
  std::vector<uint8_t> ui;
  for (char c : driver.ui_name) ui.push_back(static_cast<uint8_t>(c)), ui.push_back(0);
  ui.push_back(0), ui.push_back(0);

  std::vector<uint8_t> file(kFileHeaderSize);
  AppendAligned4(&file, MakeSection(kSectionDxeDepex, driver.depex.data(), driver.depex.size()));
  AppendAligned4(&file, MakeSection(kSectionPe32, driver.image.data(), driver.image.size()));
  AppendAligned4(&file, MakeSection(kSectionUserInterface, ui.data(), ui.size()));
  std::copy(driver.name.bytes.begin(), driver.name.bytes.end(), file.begin());
  file[kFileType] = kFileTypeDriver;
  file[kFileAttributes] = 0;
  Put24(&file[kFileSize], static_cast<uint32_t>(file.size()));
  file[kFileState] = erase_byte ? static_cast<uint8_t>(~kFileStateWritten) : kFileStateWritten;
  SealFile(file.data(), file.size());
  return file;
}

bool ParseDriverFfs(const std::vector<uint8_t> &bytes, FfsFile *out, std::string *error) {
  if (bytes.size() < kFileHeaderSize) return Fail(error, "not a firmware file (shorter than a file header)");
  const uint8_t *h = bytes.data();
  Guid name = ReadGuid(h);
  std::string label = "file " + FormatGuid(name);
  uint8_t attributes = h[kFileAttributes];
  if (attributes & kFileAttribLargeFile) return Fail(error, label + " is a large file (not supported)");
  if (Le24(h + kFileSize) != bytes.size())
    return Fail(error, label + ": its header gives a size of " + Hex(Le24(h + kFileSize)) + ", the file has " +
                           Hex(bytes.size()) + " bytes");
  if (FileHeaderSum(h) != 0) return Fail(error, label + ": header checksum is wrong");
  uint8_t state = h[kFileState];
  if (state != kFileStateWritten && state != static_cast<uint8_t>(~kFileStateWritten))
    return Fail(error, label + ": state " + Hex(state) + " is not that of a file written in full");
  uint8_t want = (attributes & kFileAttribChecksum)
                     ? static_cast<uint8_t>(-Sum8(h + kFileHeaderSize, bytes.size() - kFileHeaderSize))
                     : kFileFixedChecksum;
  if (h[kFileDataChecksum] != want) return Fail(error, label + ": data checksum is wrong");
  if (attributes & (kFileAttribDataAlignment | kFileAttribDataAlignment2))
    return Fail(error, label + ": attributes " + Hex(attributes) +
                           " ask for a data alignment beyond 8 bytes (not supported)");
  if (attributes & ~(kFileAttribFixed | kFileAttribChecksum))
    return Fail(error, label + ": attributes " + Hex(attributes) + " are not understood");
  if (h[kFileType] != kFileTypeDriver)
    return Fail(error, label + ": type " + Hex(h[kFileType]) + ", not a DXE driver (0x7)");

  const uint8_t *data = h + kFileHeaderSize;
  std::vector<Section> sections;
  if (!ParseSections(data, bytes.size() - kFileHeaderSize, label, &sections, error)) return false;
  int pe32 = 0, depex = 0, ui = 0;
  std::string ui_name;
  for (const Section &s : sections) {
    std::vector<uint8_t> body(data + s.offset + kSectionHeaderSize, data + s.offset + s.size);
    if (s.type == kSectionPe32) {
      ++pe32;
      if (!CheckDriverImage(body, error)) return Fail(error, label + ": PE32 section: " + *error);
    } else if (s.type == kSectionDxeDepex) {
      ++depex;
      if (!CheckDepex(body, error)) return Fail(error, label + ": DXE_DEPEX section: " + *error);
    } else if (s.type == kSectionUserInterface) {
      ++ui;
      bool ended = body.size() >= 2 && body.size() % 2 == 0 && body[body.size() - 2] == 0 && body.back() == 0;
      for (size_t i = 0; ended && i + 2 < body.size(); i += 2) {
        if (body[i + 1] != 0 || body[i] < 0x20 || body[i] >= 0x7F) ended = false;
        ui_name.push_back(static_cast<char>(body[i]));
      }
      if (!ended || ui_name.empty())
        return Fail(error, label + ": the USER_INTERFACE section is not a printable ASCII name ending in a NUL");
    }
  }
  if (pe32 != 1) return Fail(error, label + ": " + std::to_string(pe32) + " PE32 sections, not 1");
  if (depex > 1 || ui > 1) return Fail(error, label + ": more than one DXE_DEPEX or USER_INTERFACE section");

  out->name = name;
  out->ui_name = ui_name;
  out->bytes = bytes;
  out->bytes[kFileState] = kFileStateWritten;
  return true;
}

bool MakeDriverFfs(const DriverFile &d, FfsFile *out, std::string *error) {
  std::string label = "driver " + d.ui_name;
  if (d.ui_name.empty() || !std::all_of(d.ui_name.begin(), d.ui_name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return Fail(error, "driver " + FormatGuid(d.name) + ": UI name must be printable ASCII, not empty");
  if (!CheckDriverImage(d.image, error)) return Fail(error, label + ": image: " + *error);
  if (!CheckDepex(d.depex, error)) return Fail(error, label + ": dependency expression: " + *error);
  // Header, three section headers, alignment, the UI text: all must fit a 24-bit size.
  if (d.image.size() + d.depex.size() + 2 * d.ui_name.size() + 64 > kMaxSize24)
    return Fail(error, label + ": too large for a firmware file");
  *out = {d.name, d.ui_name, BuildDriverFile(d, 0x00)};
  return true;
}

bool AddDrivers(const std::vector<uint8_t> &image, const std::vector<DriverFile> &drivers, const Options &options,
                std::vector<uint8_t> *out, Report *report, std::string *error) {
  // The drivers first: nothing else is worth reading if one is wrong.
  std::vector<FfsFile> files(drivers.size());
  for (size_t i = 0; i < drivers.size(); ++i) {
    if (!MakeDriverFfs(drivers[i], &files[i], error)) return false;
    for (size_t k = 0; k < i; ++k)
      if (drivers[k].name == drivers[i].name)
        return Fail(error, "driver " + drivers[i].ui_name + ": file name " + FormatGuid(drivers[i].name) + " given twice");
  }
  return AddFiles(image, files, options, out, report, error);
}

bool AddFiles(const std::vector<uint8_t> &image, const std::vector<FfsFile> &files, const Options &options,
              std::vector<uint8_t> *out, Report *report, std::string *error) {
  auto label_of = [](const FfsFile &f) {
    return "file " + FormatGuid(f.name) + (f.ui_name.empty() ? std::string() : " (" + f.ui_name + ")");
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const FfsFile &f = files[i];
    if (f.bytes.size() < kFileHeaderSize || Le24(f.bytes.data() + kFileSize) != f.bytes.size())
      return Fail(error, label_of(f) + " is not one whole firmware file");
    for (size_t k = 0; k < i; ++k)
      if (files[k].name == f.name) return Fail(error, label_of(f) + ": file name " + FormatGuid(f.name) + " given twice");
  }

  *report = Report{};
  Target t;
  if (!FindTarget(image, &t, error)) return false;
  Volume &dxe = t.dxe;
  for (const FfsFile &added : files)
    for (const File &f : dxe.files)
      if (f.Live() && f.type != kFileTypePad && f.name == added.name)
        return Fail(error, dxe.Label() + " already holds a file named " + FormatGuid(added.name) + " (" +
                               label_of(added) + ")");

  // Each driver for the machine of the DXE core.
  for (const FfsFile &f : files) {
    uint16_t machine = 0;
    if (!PeMachine(f, &machine, error)) return Fail(error, label_of(f) + ": " + *error);
    if (machine != t.machine)
      return Fail(error, label_of(f) + ": machine " + Hex(machine) + ", not " + MachineName(t.machine) +
                             " (the DXE core's, " + Hex(t.machine) + ")");
  }

  // Append the files to the DXE volume's free space.
  report->dxe_volume = dxe.name;
  report->dxe_volume_size = dxe.length;
  report->dxe_free_before = dxe.length - dxe.free_offset;
  std::vector<uint8_t> payload = t.payload;
  uint64_t at = dxe.free_offset;
  uint64_t needed = 0;
  for (const FfsFile &f : files) needed = Align(needed, 8) + f.bytes.size();
  // The files must fit, and leave the volume's end or an erased file
  // header's room after them: fewer free bytes read as a file cut short.
  const uint64_t space = dxe.length - dxe.free_offset;
  const uint64_t left = needed <= space ? space - std::min(space, Align(needed, 8)) : 0;
  if (needed > space || (left != 0 && left < kFileHeaderSize)) {
    uint64_t length = 0;
    if (!GrowDxeVolume(t, dxe.free_offset + needed, &payload, &length, error)) {
      if (needed <= space)
        return Fail(error, dxe.Label() + ": the drivers would leave " + std::to_string(left) +
                               " bytes after them, fewer than a file header (" + std::to_string(kFileHeaderSize) +
                               "), and " + *error);
      return Fail(error, dxe.Label() + " has no room: " + std::to_string(space) + " bytes free, the drivers need " +
                             std::to_string(needed) + "; " + *error);
    }
    report->dxe_grown = length - dxe.length;
    report->dxe_volume_size = length;
    dxe.length = length;
  }
  uint8_t *dxe_base = payload.data() + t.dxe_offset;
  for (const FfsFile &f : files) {
    std::copy(f.bytes.begin(), f.bytes.end(), dxe_base + at);
    // The state, which no checksum covers, as this volume's erase polarity has it.
    dxe_base[at + kFileState] = dxe.erase ? static_cast<uint8_t>(~kFileStateWritten) : kFileStateWritten;
    report->added.push_back({at, static_cast<uint32_t>(f.bytes.size())});
    at = Align(at + f.bytes.size(), 8);
  }
  report->dxe_free_after = dxe.length - std::min(at, dxe.length);
  SealVolumeHeader(dxe_base);

  // Compress again and rebuild the GUID-defined section and its file.
  const File &file = t.outer.files[t.file_index];
  const uint8_t *file_base = t.outer.base + file.offset;
  const uint8_t *file_data = file_base + kFileHeaderSize;
  const Section &old = t.file_sections[t.lzma_index];
  uint16_t data_offset = Le16(file_data + old.offset + kGuidSectionDataOffset);
  std::vector<uint8_t> compressed;
  if (!LzmaCompress(payload, options.lzma_preset, &compressed, error)) return false;
  report->payload_size = payload.size();
  report->compressed_before = old.size - data_offset;
  report->compressed_after = compressed.size();

  std::string file_label = t.outer.Label() + ": file " + FormatGuid(file.name);
  std::vector<uint8_t> section(file_data + old.offset, file_data + old.offset + data_offset);
  section.insert(section.end(), compressed.begin(), compressed.end());
  if (section.size() > kMaxSize24) return Fail(error, file_label + ": the compressed section outgrows a 24-bit size");
  Put24(section.data(), static_cast<uint32_t>(section.size()));

  std::vector<uint8_t> new_file(file_base, file_base + kFileHeaderSize);
  for (size_t i = 0; i < t.file_sections.size(); ++i) {
    const Section &s = t.file_sections[i];
    AppendAligned4(&new_file, i == t.lzma_index ? section
                                                : std::vector<uint8_t>(file_data + s.offset, file_data + s.offset + s.size));
  }
  if (new_file.size() > kMaxSize24) return Fail(error, file_label + " outgrows a 24-bit size");
  Put24(&new_file[kFileSize], static_cast<uint32_t>(new_file.size()));
  SealFile(new_file.data(), new_file.size());

  if (t.file_index + 1 != t.outer.files.size())
    return Fail(error, file_label + " is not the last file of its volume, so it cannot grow in place");
  uint64_t room = t.outer.length - file.offset;
  if (new_file.size() > room)
    return Fail(error, t.outer.Label() + " has no room for the recompressed file: it needs " +
                           std::to_string(new_file.size()) + " bytes, " + std::to_string(room) + " are there");

  std::vector<uint8_t> result = image;
  uint8_t *outer = result.data() + t.outer_offset;
  std::fill(outer + file.offset, outer + t.outer.length, t.outer.erase);
  std::copy(new_file.begin(), new_file.end(), outer + file.offset);
  SealVolumeHeader(outer);

  report->outer_volume = t.outer.name;
  report->outer_volume_offset = t.outer_offset;
  report->compressed_file = file.name;
  report->outer_free_after = t.outer.length - std::min<uint64_t>(t.outer.length, Align(file.offset + new_file.size(), 8));
  *out = std::move(result);
  return true;
}

}  // namespace fwimage
