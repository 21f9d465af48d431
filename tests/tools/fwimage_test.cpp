// The firmware image tool (tools/fwimage) on small images built here, with a
// writer and a reader of this file's own (and liblzma's .lzma decoder) so
// that a fault in the tool's layout does not hide behind the same fault in
// the test; and on Debian's OVMF and AAVMF images when they are installed.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "fwimage.h"

#ifndef DISKSMART_AAVMF_CODE
#define DISKSMART_AAVMF_CODE "/usr/share/AAVMF/AAVMF_CODE.fd"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using fwimage::Guid;

Guid G(const char *text) {
  Guid g;
  EXPECT_TRUE(fwimage::ParseGuid(text, &g)) << text;
  return g;
}

const char *const kDriverGuid = "A13BFF51-F42E-40F8-8DD4-7970DC12949B";
const char *const kBridgeGuid = "A1708A24-A29D-4BDD-9AB1-EEE0BA637F83";
const char *const kDxeCoreGuid = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A";
const char *const kFvImageFileGuid = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792";
const char *const kOuterName = "48DB5E17-707C-472D-91CD-1613E7EF51B0";
const char *const kDxeName = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1";
const char *const kFfs2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
const char *const kLzma = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";
const char *const kBrotli = "3D532050-5CDA-4FD0-879E-0F7F630D5AFB";
// PUSH gEfiHiiDatabaseProtocolGuid, END.
const Bytes kHiiDepex = {0x02, 0x72, 0xC1, 0x9F, 0xEF, 0xB2, 0xA1, 0x93, 0x46, 0xB3,
                         0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42, 0x08};
const Bytes kTrueDepex = {0x06, 0x08};

void Put(Bytes *b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get(const Bytes &b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
void Append(Bytes *to, const Bytes &b) { to->insert(to->end(), b.begin(), b.end()); }
Bytes Slice(const Bytes &b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }
Bytes Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(gen());
  return b;
}
Bytes GuidBytes(const char *text) {
  Guid g = G(text);
  return Bytes(g.bytes.begin(), g.bytes.end());
}

// --- The test's own writer -------------------------------------------------

// A PE32+ image with one section of filler.
Bytes Pe(uint16_t machine = 0x8664, uint16_t magic = 0x20B, uint16_t subsystem = 11, size_t body = 0x400,
         unsigned seed = 1) {
  const size_t opt_size = 112 + 16 * 8, headers = 0x200;
  Bytes b(headers, 0);
  b[0] = 'M', b[1] = 'Z';
  Put(&b, 0x3C, 0x40, 4);
  b[0x40] = 'P', b[0x41] = 'E';
  size_t coff = 0x44, opt = coff + 20;
  Put(&b, coff, machine, 2);
  Put(&b, coff + 2, 1, 2);
  Put(&b, coff + 16, opt_size, 2);
  Put(&b, coff + 18, 0x22, 2);
  Put(&b, opt, magic, 2);
  Put(&b, opt + 16, 0x1000, 4);
  Put(&b, opt + 32, 0x1000, 4);
  Put(&b, opt + 36, 0x200, 4);
  Put(&b, opt + 56, 0x1000 + ((body + 0xFFF) & ~size_t{0xFFF}), 4);
  Put(&b, opt + 60, headers, 4);
  Put(&b, opt + 68, subsystem, 2);
  Put(&b, opt + 108, 16, 4);
  size_t sec = opt + opt_size;
  std::copy_n(".text", 5, b.begin() + static_cast<long>(sec));
  Put(&b, sec + 8, body, 4);
  Put(&b, sec + 12, 0x1000, 4);
  Put(&b, sec + 16, body, 4);
  Put(&b, sec + 20, headers, 4);
  Put(&b, sec + 36, 0x60000020, 4);
  Append(&b, Random(body, seed));
  return b;
}

Bytes Sec(uint8_t type, const Bytes &body) {
  Bytes s(4);
  Put(&s, 0, 4 + body.size(), 3);
  s[3] = type;
  Append(&s, body);
  return s;
}

Bytes GuidSec(const char *guid, const Bytes &data) {
  Bytes body = GuidBytes(guid);
  body.resize(20);
  Put(&body, 16, 0x18, 2);  // DataOffset
  Put(&body, 18, 0x01, 2);  // processing required
  Append(&body, data);
  return Sec(0x02, body);
}

Bytes Ui(const std::string &name) {
  Bytes b;
  for (char c : name) b.push_back(static_cast<uint8_t>(c)), b.push_back(0);
  b.push_back(0), b.push_back(0);
  return b;
}

// A file: sections 4-byte aligned with zeros, checksums, state "written".
Bytes File(const char *guid, uint8_t type, const std::vector<Bytes> &sections, uint8_t erase = 0xFF) {
  Bytes f = GuidBytes(guid);
  f.resize(24);
  for (const Bytes &s : sections) {
    f.resize((f.size() + 3) & ~size_t{3}, 0);
    Append(&f, s);
  }
  f[0x12] = type;
  Put(&f, 0x14, f.size(), 3);
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i)
    if (i != 0x11 && i != 0x17) sum = static_cast<uint8_t>(sum + f[i]);
  f[0x10] = static_cast<uint8_t>(-sum);
  f[0x11] = 0xAA;
  f[0x17] = erase ? 0xF8 : 0x07;
  return f;
}

// A ready file as a platform's build writes one (EDK II's GenFfs): the
// state of a file written in full for erase polarity 0, `attributes` as
// given, the data checksum computed when they ask for one.
Bytes ReadyFile(const char *guid, const std::vector<Bytes> &sections, uint8_t attributes = 0, uint8_t type = 0x07) {
  Bytes f = File(guid, type, sections, 0x00);
  f[0x13] = attributes;
  f[0x10] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i)
    if (i != 0x11 && i != 0x17) sum = static_cast<uint8_t>(sum + f[i]);
  f[0x10] = static_cast<uint8_t>(-sum);
  if (attributes & 0x40) {
    uint8_t data = 0;
    for (size_t i = 24; i < f.size(); ++i) data = static_cast<uint8_t>(data + f[i]);
    f[0x11] = static_cast<uint8_t>(-data);
  }
  return f;
}

// A VERSION section: build number 0, then "1.0" in UCS-2 with a NUL.
Bytes Version() {
  Bytes b = {0, 0};
  Append(&b, Ui("1.0"));
  return Sec(0x14, b);
}

Bytes DriverFile(const char *guid, const std::string &name, const Bytes &depex, const Bytes &pe, uint8_t erase = 0xFF) {
  return File(guid, 0x07, {Sec(0x13, depex), Sec(0x10, pe), Sec(0x15, Ui(name))}, erase);
}

void SealHeader(Bytes *v, size_t at = 0) {
  size_t len = Get(*v, at + 0x30, 2);
  Put(v, at + 0x32, 0, 2);
  uint16_t sum = 0;
  for (size_t i = 0; i < len; i += 2) sum = static_cast<uint16_t>(sum + Get(*v, at + i, 2));
  Put(v, at + 0x32, static_cast<uint16_t>(-sum), 2);
}

// A volume of `length` bytes: named (extended header in a pad file) or not,
// the files 8-byte aligned, the rest erased; its block map one block of the
// whole length, or blocks of `block` bytes.
Bytes Volume(uint64_t length, const std::vector<Bytes> &files, const char *name = nullptr, uint8_t erase = 0xFF,
             uint32_t block = 0) {
  Bytes v(0x48, 0);
  std::copy_n(GuidBytes(kFfs2).begin(), 16, v.begin() + 0x10);
  Put(&v, 0x20, length, 8);
  Put(&v, 0x28, 0x4856465F, 4);
  Put(&v, 0x2C, erase ? 0x4FEFF : 0x4F6FF, 4);
  Put(&v, 0x30, 0x48, 2);
  v[0x37] = 2;
  Put(&v, 0x38, block ? length / block : 1, 4);
  Put(&v, 0x3C, block ? block : length, 4);
  if (name) {
    Put(&v, 0x34, 0x60, 2);
    Bytes ext = GuidBytes(name);
    ext.resize(20);
    Put(&ext, 16, 20, 4);
    Bytes pad = File("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", 0xF0, {}, erase);
    Append(&pad, ext);
    Put(&pad, 0x14, pad.size(), 3);
    uint8_t sum = 0;
    pad[0x10] = 0;
    for (size_t i = 0; i < 24; ++i)
      if (i != 0x11 && i != 0x17) sum = static_cast<uint8_t>(sum + pad[i]);
    pad[0x10] = static_cast<uint8_t>(-sum);
    Append(&v, pad);
  }
  for (const Bytes &f : files) {
    v.resize((v.size() + 7) & ~size_t{7}, erase);
    Append(&v, f);
  }
  EXPECT_LE(v.size(), length) << "the test's volume is too small for its files";
  v.resize(length, erase);
  SealHeader(&v);
  return v;
}

// .lzma data through liblzma's own encoder (size unknown, end marker), with
// the real size put into the header as firmware requires.
Bytes Compress(const Bytes &payload, bool real_size = true) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 0);
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&strm, &opt), LZMA_OK);
  Bytes out(payload.size() + payload.size() / 2 + 1024);
  strm.next_in = payload.data(), strm.avail_in = payload.size();
  strm.next_out = out.data(), strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  if (real_size) Put(&out, 5, payload.size(), 8);
  return out;
}

// liblzma's .lzma decoder, independent of the tool's.
bool Decompress(const Bytes &data, Bytes *out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return false;
  out->assign(64u << 20, 0);
  strm.next_in = data.data(), strm.avail_in = data.size();
  strm.next_out = out->data(), strm.avail_out = out->size();
  lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  out->resize(out->size() - strm.avail_out);
  lzma_end(&strm);
  return ret == LZMA_STREAM_END;
}

// The layout of the image fixture, OVMF's in small: an outer volume with one
// FV_IMAGE file holding an LZMA section; its payload a raw pad, a small
// "PEI" volume, and the DXE volume with a DXE core; then a "SEC" volume.
// AavmfShape() makes it AAVMF's in small.
struct Fixture {
  uint64_t dxe_length = 0x10000;
  uint64_t outer_length = 0x10000;
  uint8_t erase = 0xFF;
  uint16_t machine = 0x8664;       // the DXE core's
  uint32_t dxe_block = 0;          // the DXE volume's block length (0: one block)
  bool pei_volume = true;          // in the payload, before the DXE volume
  std::vector<Bytes> payload_after;  // sections after the DXE volume
  size_t leading = 0;              // bytes before the outer volume
  bool sec_volume = true;          // after the outer volume
  size_t padding = 0;              // zeros after the last volume
  std::vector<Bytes> dxe_files;  // after the DXE core
  std::function<Bytes(const Bytes &payload)> file_sections;  // the FV_IMAGE file's sections
  std::vector<Bytes> outer_after;                             // files after the FV_IMAGE file
  const char *dxe_core_type_guid = kDxeCoreGuid;
  uint8_t dxe_core_type = 0x05;

  Bytes DxeVolume() const {
    std::vector<Bytes> files = {File(dxe_core_type_guid, dxe_core_type, {Sec(0x10, Pe(machine, 0x20B, 11, 0x800, 7))}, erase)};
    files.insert(files.end(), dxe_files.begin(), dxe_files.end());
    return Volume(dxe_length, files, kDxeName, erase, dxe_block);
  }
  Bytes Payload() const {
    Bytes p = Sec(0x19, Bytes(0x10, 0));
    if (pei_volume) {
      p.resize((p.size() + 3) & ~size_t{3}, 0);
      Append(&p, Sec(0x17, Volume(0x1000, {File("52C05B14-0B98-496C-BC3B-04B50211D680", 0x04, {}, erase)}, nullptr, erase)));
    }
    p.resize((p.size() + 3) & ~size_t{3}, 0);
    Append(&p, Sec(0x17, DxeVolume()));
    for (const Bytes &s : payload_after) {
      p.resize((p.size() + 3) & ~size_t{3}, 0);
      Append(&p, s);
    }
    return p;
  }
  // Where the DXE volume starts in the payload, and its free space.
  size_t DxeOffset() const {
    size_t after = 0;
    for (const Bytes &s : payload_after) after = ((after + 3) & ~size_t{3}) + s.size();
    return Payload().size() - after - dxe_length;
  }
  // Where the DXE volume's free space begins (8-aligned, in the volume).
  size_t DxeFreeAt() const {
    Bytes dxe = DxeVolume();
    size_t free_at = dxe.size();
    while (free_at > 0 && dxe[free_at - 1] == erase) --free_at;
    return (free_at + 7) & ~size_t{7};
  }
  Bytes Image() const {
    Bytes payload = Payload();
    Bytes sections = file_sections ? file_sections(payload) : GuidSec(kLzma, Compress(payload));
    std::vector<Bytes> files = {File(kFvImageFileGuid, 0x0B, {sections}, erase)};
    files.insert(files.end(), outer_after.begin(), outer_after.end());
    Bytes image = Random(leading, 17);
    Append(&image, Volume(outer_length, files, kOuterName, erase));
    if (sec_volume)
      Append(&image, Volume(0x1000, {File("DF1CCEF6-F301-4A63-9661-FC6030DCC880", 0x03, {Sec(0x19, Random(0x100, 9))}, erase)},
                            "763BED0D-DE9F-48F5-81F1-3E90E1B1A015", erase));
    image.resize(image.size() + padding, 0x00);
    return image;
  }
};

// AAVMF's layout in small: 0x1000 bytes that are not a volume, the outer
// volume, zeros to the end of the flash; the payload a raw pad and the DXE
// volume alone (blocks of 0x40 bytes, an AArch64 DXE core), with no room
// for a driver.
Fixture AavmfShape() {
  Fixture fx;
  fx.leading = 0x1000;
  fx.sec_volume = false;
  fx.padding = 0x6000;
  fx.pei_volume = false;
  fx.machine = 0xAA64;
  fx.dxe_block = 0x40;
  fx.dxe_length = 0x4000;
  fx.dxe_length = (fx.DxeFreeAt() + 0x3F) & ~uint64_t{0x3F};
  return fx;
}

fwimage::DriverFile Driver(const char *guid, const std::string &name, const Bytes &depex, const Bytes &pe) {
  fwimage::DriverFile d;
  d.name = G(guid);
  d.ui_name = name;
  d.depex = depex;
  d.image = pe;
  return d;
}

// --- The test's own reader -------------------------------------------------

uint8_t HeaderSum(const Bytes &b, size_t at) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i)
    if (i != 0x11 && i != 0x17) sum = static_cast<uint8_t>(sum + b[at + i]);
  return sum;
}

uint16_t VolumeSum(const Bytes &b, size_t at) {
  uint16_t sum = 0;
  for (size_t i = 0; i < Get(b, at + 0x30, 2); i += 2) sum = static_cast<uint16_t>(sum + Get(b, at + i, 2));
  return sum;
}

// Checks the outer volume of a tool's output (at `volume` in the image, the
// FV_IMAGE file at `file_at` in it) and returns the payload its LZMA section
// decodes to.
Bytes ReadPayload(const Bytes &image, size_t file_at = 0x78, size_t volume = 0) {
  EXPECT_EQ(VolumeSum(image, volume), 0) << "outer volume header checksum";
  file_at += volume;
  uint32_t file_size = static_cast<uint32_t>(Get(image, file_at + 0x14, 3));
  EXPECT_EQ(HeaderSum(image, file_at), 0) << "FV_IMAGE file header checksum";
  EXPECT_EQ(image[file_at + 0x11], 0xAA);
  EXPECT_EQ(image[file_at + 0x17], 0xF8);
  size_t sec = file_at + 24;
  uint32_t sec_size = static_cast<uint32_t>(Get(image, sec, 3));
  EXPECT_EQ(sec_size, file_size - 24) << "the file holds the one section";
  EXPECT_EQ(Slice(image, sec + 4, 16), GuidBytes(kLzma));
  EXPECT_EQ(Get(image, sec + 20, 2), 0x18u);
  EXPECT_EQ(Get(image, sec + 22, 2), 0x01u);
  Bytes lzma = Slice(image, sec + 0x18, sec_size - 0x18);
  EXPECT_EQ(lzma[0], 0x5D) << "lc 3, lp 0, pb 2";
  uint64_t stated = Get(lzma, 5, 8);
  Bytes payload;
  EXPECT_TRUE(Decompress(lzma, &payload));
  EXPECT_EQ(stated, payload.size()) << "the header carries the real size, never all ones";
  // After the file, erased bytes to the end of the volume.
  uint64_t length = Get(image, volume + 0x20, 8);
  for (size_t i = file_at + file_size; i < volume + length; ++i)
    if (image[i] != 0xFF) {
      ADD_FAILURE() << "outer volume byte " << i << " after the file is not erased";
      break;
    }
  return payload;
}

class FwImage : public ::testing::Test {
 protected:
  bool Add(const Bytes &image, const std::vector<fwimage::DriverFile> &drivers, Bytes *out, std::string *error,
           fwimage::Report *report = nullptr) {
    fwimage::Report r;
    return fwimage::AddDrivers(image, drivers, options_, out, report ? report : &r, error);
  }
  // The driver and the bridge, images for `machine` (*dxe_pe, *bridge_pe), into `image`.
  void AddDriverAndBridge(const Bytes &image, uint16_t machine, Bytes *out, fwimage::Report *report, Bytes *dxe_pe,
                          Bytes *bridge_pe) {
    *dxe_pe = Pe(machine, 0x20B, 11, 0x612, 2), *bridge_pe = Pe(machine, 0x20B, 11, 0x333, 3);
    std::string error;
    ASSERT_TRUE(Add(image, {Driver(kDriverGuid, "DiskSmartDxe", kHiiDepex, *dxe_pe),
                            Driver(kBridgeGuid, "DiskSmartBridgeDxe", kTrueDepex, *bridge_pe)},
                    out, &error, report))
        << error;
    ASSERT_EQ(out->size(), image.size());
  }
  fwimage::Options options_{.lzma_preset = 0};
};

// Two drivers into the fixture: the payload comes back the same size, equal
// to the original but for the two files at the start of the DXE volume's
// free space, byte for byte as this file writes them; the outer volume and
// the volume after it are otherwise unchanged.
TEST_F(FwImage, AppendsDriverFilesToTheDxeVolume) {
  Fixture fx;
  Bytes image = fx.Image();
  Bytes dxe_pe, bridge_pe, out;
  fwimage::Report report;
  ASSERT_NO_FATAL_FAILURE(AddDriverAndBridge(image, 0x8664, &out, &report, &dxe_pe, &bridge_pe));

  Bytes payload = ReadPayload(out);
  Bytes original = fx.Payload();
  ASSERT_EQ(payload.size(), original.size());
  Bytes expected = original;
  Bytes dxe = fx.DxeVolume();
  size_t free_at = dxe.size();
  while (free_at > 0 && dxe[free_at - 1] == 0xFF) --free_at;
  free_at = (free_at + 7) & ~size_t{7};
  Bytes f1 = DriverFile(kDriverGuid, "DiskSmartDxe", kHiiDepex, dxe_pe);
  Bytes f2 = DriverFile(kBridgeGuid, "DiskSmartBridgeDxe", kTrueDepex, bridge_pe);
  size_t at1 = fx.DxeOffset() + free_at, at2 = at1 + ((f1.size() + 7) & ~size_t{7});
  std::copy(f1.begin(), f1.end(), expected.begin() + static_cast<long>(at1));
  std::copy(f2.begin(), f2.end(), expected.begin() + static_cast<long>(at2));
  EXPECT_TRUE(payload == expected) << "the payload differs from the original plus the two files";
  ASSERT_EQ(report.added.size(), 2u);
  EXPECT_EQ(report.added[0].offset, free_at);
  EXPECT_EQ(report.added[1].offset, at2 - fx.DxeOffset());
  size_t end = free_at + (at2 - at1) + f2.size();  // in the volume
  EXPECT_EQ(report.dxe_free_before - report.dxe_free_after, ((end + 7) & ~size_t{7}) - free_at);

  // The outer volume's header and the volume after it are as they were.
  EXPECT_EQ(Slice(out, 0, 0x78), Slice(image, 0, 0x78));
  EXPECT_EQ(Slice(out, 0x10000, 0x1000), Slice(image, 0x10000, 0x1000));
}

// Polarity 0: states and free space the other way round.
TEST_F(FwImage, ErasePolarityZero) {
  Fixture fx;
  fx.erase = 0x00;
  Bytes pe = Pe();
  Bytes out;
  std::string error;
  fwimage::Report report;
  ASSERT_TRUE(Add(fx.Image(), {Driver(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe)}, &out, &error, &report)) << error;
  uint32_t sec_size = static_cast<uint32_t>(Get(out, 0x78 + 24, 3));
  Bytes payload;
  ASSERT_TRUE(Decompress(Slice(out, 0x78 + 24 + 0x18, sec_size - 0x18), &payload));
  Bytes f = DriverFile(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe, 0x00);
  EXPECT_EQ(f[0x17], 0x07);
  EXPECT_EQ(Slice(payload, fx.DxeOffset() + report.added[0].offset, f.size()), f);
  for (size_t i = 0x78 + Get(out, 0x78 + 0x14, 3); i < 0x10000; ++i) ASSERT_EQ(out[i], 0x00) << i;
}

// The same inputs give the same bytes; the output can take further drivers;
// an input with an unknown size in its LZMA header is read too.
TEST_F(FwImage, DeterministicAndRepeatable) {
  Fixture fx;
  Bytes image = fx.Image(), a, b, c;
  std::string error;
  std::vector<fwimage::DriverFile> drivers = {Driver(kDriverGuid, "DiskSmartDxe", kHiiDepex, Pe())};
  ASSERT_TRUE(Add(image, drivers, &a, &error)) << error;
  ASSERT_TRUE(Add(image, drivers, &b, &error)) << error;
  EXPECT_TRUE(a == b);
  ASSERT_TRUE(Add(a, {Driver(kBridgeGuid, "DiskSmartBridgeDxe", kTrueDepex, Pe(0x8664, 0x20B, 11, 0x200, 5))}, &c, &error))
      << error;
  Bytes payload = ReadPayload(c);
  Bytes once = ReadPayload(a);
  EXPECT_EQ(payload.size(), once.size());

  fx.file_sections = [](const Bytes &p) { return GuidSec(kLzma, Compress(p, false)); };
  ASSERT_TRUE(Add(fx.Image(), drivers, &b, &error)) << error;
  EXPECT_EQ(ReadPayload(b), ReadPayload(a));

  // No drivers: the payload is compressed again and nothing else changes.
  ASSERT_TRUE(Add(image, {}, &b, &error)) << error;
  EXPECT_EQ(ReadPayload(b), fx.Payload());
}

// AAVMF's layout: the leading bytes and the padding after the outer volume
// stay as they were; the DXE volume, which has no room, grows in whole
// blocks inside the payload to hold the files and an erased file header
// after them, and the payload is then
// byte for byte this file's own writing of that grown volume; the
// recompressed file grows into the outer volume's free space.
TEST_F(FwImage, AavmfLayoutGrowsTheDxeVolume) {
  Fixture fx = AavmfShape();
  Bytes image = fx.Image();
  ASSERT_LT(fx.dxe_length - fx.DxeFreeAt(), 0x40u) << "the fixture's DXE volume is full";
  Bytes dxe_pe, bridge_pe, out;
  std::string error;
  fwimage::Report report;
  ASSERT_NO_FATAL_FAILURE(AddDriverAndBridge(image, 0xAA64, &out, &report, &dxe_pe, &bridge_pe));
  EXPECT_EQ(Slice(out, 0, 0x1000 + 0x78), Slice(image, 0, 0x1000 + 0x78)) << "the leading bytes or the outer header";
  size_t end = 0x1000 + fx.outer_length;
  EXPECT_TRUE(Slice(out, end, out.size() - end) == Bytes(out.size() - end, 0)) << "the padding changed";

  Bytes payload = ReadPayload(out, 0x78, 0x1000);
  Bytes f1 = DriverFile(kDriverGuid, "DiskSmartDxe", kHiiDepex, dxe_pe);
  Bytes f2 = DriverFile(kBridgeGuid, "DiskSmartBridgeDxe", kTrueDepex, bridge_pe);
  size_t free_at = fx.DxeFreeAt();
  size_t used = ((free_at + f1.size() + 7) & ~size_t{7}) + f2.size();
  Fixture grown = fx;
  grown.dxe_files = {f1, f2};
  grown.dxe_length = (used + 24 + 0x3F) & ~uint64_t{0x3F};  // and an erased file header at least
  ASSERT_GT(grown.dxe_length, fx.dxe_length);
  EXPECT_TRUE(payload == grown.Payload()) << "the payload is not the original with the files in a grown DXE volume";
  EXPECT_EQ(VolumeSum(payload, fx.DxeOffset()), 0) << "DXE volume header checksum";
  EXPECT_EQ(report.dxe_grown, grown.dxe_length - fx.dxe_length);
  EXPECT_EQ(report.dxe_volume_size, grown.dxe_length);
  EXPECT_EQ(report.dxe_free_after, grown.dxe_length - ((used + 7) & ~size_t{7}));
  ASSERT_EQ(report.added.size(), 2u);
  EXPECT_EQ(report.added[0].offset, free_at);
  EXPECT_GT(report.compressed_after, report.compressed_before);
  EXPECT_EQ(report.outer_volume_offset, 0x1000u);

  // The output takes a further driver, growing again; no drivers: nothing grows.
  Bytes again, same;
  ASSERT_TRUE(Add(out, {Driver("5C1E7E0A-9D3A-4B8E-A1F0-2B3C4D5E6F70", "Third", kTrueDepex, Pe(0xAA64, 0x20B, 11, 0x200, 4))}, &again, &error, &report))
      << error;
  EXPECT_GT(report.dxe_grown, 0u);
  ASSERT_TRUE(Add(image, {}, &same, &error, &report)) << error;
  EXPECT_EQ(report.dxe_grown, 0u);
  EXPECT_TRUE(ReadPayload(same, 0x78, 0x1000) == fx.Payload());
}

// UEFIExtract's complaints about an image, or "" (Debian's uefitool-cli:
// a parser nobody here wrote); its line that an AArch64 image has no Volume
// Top File (only x86 firmware has one) is left out. *ran false where it is
// not installed.
std::string UefiExtractComplaints(const Bytes &image, bool *ran) {
  *ran = false;
  if (std::system("command -v UEFIExtract >/dev/null 2>&1") != 0) return "";
  char dir[] = "/tmp/disksmart-fwimage-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "no temporary folder";
  const std::string folder = dir, path = folder + "/image.fd", log = folder + "/out.txt";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  int status = std::system(("cd " + folder + " && UEFIExtract image.fd report >out.txt 2>&1").c_str());
  std::ifstream in(log);
  std::string out, line;
  while (std::getline(in, line))
    if (line.find("not a single Volume Top File is found") == std::string::npos) out += line + "\n";
  std::filesystem::remove_all(folder);
  *ran = true;
  if (status != 0) out += "exit status " + std::to_string(status) + "\n";
  return out;
}

// A driver whose file in the volume is `size` bytes exactly (even, from
// 0x260 up): the PE body in 4-byte steps, the UI name's length for the 2
// bytes between.
fwimage::DriverFile SizedDriver(const char *guid, size_t size) {
  for (const char *name : {"Sized", "Sized1"})
    for (size_t body = 0x10; body < size; body += 4) {
      fwimage::DriverFile d = Driver(guid, name, kTrueDepex, Pe(0xAA64, 0x20B, 11, body, 5));
      size_t made = fwimage::BuildDriverFile(d, 0xFF).size();
      if (made == size) return d;
      if (made > size) break;
    }
  ADD_FAILURE() << "no driver file of " << size << " bytes";
  return {};
}

// AAVMF's layout, the files ending at each even offset from a block
// boundary to 40 bytes short of it: when the DXE volume grows for them, and
// when a volume grown before takes a file in the room it has left, the
// volume keeps no byte or at least the 24 of an erased file header after
// the files (fewer reads as a file cut short), in whole blocks, its header
// checksum right, and UEFIExtract complains of nothing. Driver sizes of
// other builds land on these rows.
TEST_F(FwImage, AavmfFilesEndingShortOfABlockKeepRoomForAHeader) {
  const char *const kSecond = "5C1E7E0A-9D3A-4B8E-A1F0-2B3C4D5E6F70";
  bool checked_by_uefiextract = false;
  // AAVMF's blocks of 0x40 bytes, and blocks of 4 KiB (room for a file in
  // the volume as it is).
  for (uint32_t block : {0x40u, 0x1000u}) {
    Fixture fx = AavmfShape();
    fx.dxe_block = block;
    fx.dxe_length = (fx.DxeFreeAt() + 8 + block - 1) / block * block;
    const Bytes image = fx.Image();
    const size_t free_at = fx.DxeFreeAt(), room = fx.dxe_length - free_at;
    for (size_t short_of = 0; short_of <= 40; short_of += 2) {
      struct Row {
        const char *what;
        fwimage::DriverFile driver;
      };
      // Grown: a file from the free space's start to `short_of` before a
      // block boundary past the volume's end. Fitted: a file in the room
      // the volume has, ending `short_of` before its end.
      const size_t boundary = (fx.dxe_length + 0x400 + block - 1) / block * block;
      std::vector<Row> rows = {{"grown", SizedDriver(kDriverGuid, boundary - short_of - free_at)}};
      if (room >= short_of + 0x260) rows.push_back({"fitted", SizedDriver(kSecond, room - short_of)});
      for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.what) + ", blocks of " + std::to_string(block) + ", the file ending " +
                     std::to_string(short_of) + " bytes short");
        Bytes out;
        std::string error;
        fwimage::Report report;
        ASSERT_TRUE(Add(image, {row.driver}, &out, &error, &report)) << error;
        EXPECT_TRUE(report.dxe_free_after == 0 || report.dxe_free_after >= 24)
            << report.dxe_free_after << " bytes free";
        Bytes payload = ReadPayload(out, 0x78, 0x1000);
        EXPECT_EQ(VolumeSum(payload, fx.DxeOffset()), 0) << "DXE volume header checksum";
        EXPECT_EQ(Get(payload, fx.DxeOffset() + 0x20, 8) % block, 0u) << "not whole blocks";
        bool ran = false;
        EXPECT_EQ(UefiExtractComplaints(out, &ran), "");
        checked_by_uefiextract |= ran;
      }
    }
  }
  if (!checked_by_uefiextract) GTEST_SKIP() << "UEFIExtract is not installed (Debian package uefitool-cli)";
}

TEST(FwImageParts, DependencyExpressions) {
  Bytes push = GuidBytes(kDriverGuid);
  auto expr = [&](std::initializer_list<int> ops) {
    Bytes b;
    for (int op : ops) {
      if (op == -1) Append(&b, push);
      else b.push_back(static_cast<uint8_t>(op));
    }
    return b;
  };
  std::string error;
  for (const Bytes &good : {kHiiDepex, kTrueDepex, expr({2, -1, 2, -1, 3, 5, 6, 4, 8}), expr({0, -1, 8}), expr({9, 2, -1, 8})})
    EXPECT_TRUE(fwimage::CheckDepex(good, &error)) << error;
  struct Bad {
    Bytes d;
    const char *why;
  };
  for (const Bad &bad : {Bad{{}, "empty"}, Bad{{0x06}, "no END"}, Bad{{0x02, 1, 2, 3}, "PUSH without a whole GUID"},
                         Bad{{0x06, 0x03, 0x08}, "AND/OR with fewer"}, Bad{{0x05, 0x08}, "NOT without"},
                         Bad{{0x06, 0x06, 0x08}, "END leaves 2 values"}, Bad{{0x08}, "END leaves 0 values"},
                         Bad{{0x06, 0x08, 0x06}, "END before the last byte"}, Bad{{0x06, 0x0A, 0x08}, "unknown opcode 0xA"},
                         Bad{expr({6, 0, -1, 8}), "BEFORE/AFTER/SOR after the start"},
                         Bad{expr({1, -1, 6, 8}), "followed by one GUID and END only"}}) {
    EXPECT_FALSE(fwimage::CheckDepex(bad.d, &error));
    EXPECT_NE(error.find(bad.why), std::string::npos) << error;
  }
}

TEST(FwImageParts, GuidText) {
  Guid g;
  ASSERT_TRUE(fwimage::ParseGuid("ef9fc172-a1b2-4693-b327-6d32fc416042", &g));
  EXPECT_EQ(Bytes(g.bytes.begin(), g.bytes.end()), Slice(kHiiDepex, 1, 16));
  EXPECT_EQ(fwimage::FormatGuid(g), "EF9FC172-A1B2-4693-B327-6D32FC416042");
  for (const char *bad : {"", "EF9FC172-A1B2-4693-B327-6D32FC41604", "EF9FC172-A1B2-4693-B327-6D32FC41604G",
                          "EF9FC172A-1B2-4693-B327-6D32FC416042", "{EF9FC172-A1B2-4693-B327-6D32FC41604}"})
    EXPECT_FALSE(fwimage::ParseGuid(bad, &g)) << bad;
}

// --- Refusals, through the command ------------------------------------------

struct RunResult {
  int status = 0;
  std::string err;
};

// A folder of this process's own under the test's temporary folder: CTest
// runs the tests at once, and two builds' suites (plain and sanitized, or two
// checkouts) may run at the same time.
fs::path ScratchDir(const std::string &name) {
  fs::path dir = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

RunResult RunTool(const std::string &args) {
  // One file per test and process.
  std::string err_path = ::testing::TempDir() + "/fwimage_stderr_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                         std::to_string(getpid()) + ".txt";
  std::string cmd = std::string(DISKSMART_FWIMAGE) + " " + args + " >/dev/null 2>" + err_path;
  RunResult r;
  r.status = std::system(cmd.c_str());
  std::ifstream in(err_path);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(err_path.c_str());
  return r;
}

void WriteBytes(const fs::path &path, const Bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
}

// Each input the tool does not understand: exit status 1, one line on
// stderr that says what is wrong, and no output file (nor a temporary one
// left beside it).
TEST(FwImageCommand, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    const char *name;
    std::function<void(Fixture *)> fixture;     // changes to the image's layout
    std::function<void(Bytes *)> damage;        // changes to the image's bytes
    Bytes pe, depex;                            // the driver (default: a good one)
    const char *guid;
    const char *message;
  };
  Bytes good_pe = Pe();
  auto set_byte = [](size_t at, uint8_t v) { return [=](Bytes *b) { (*b)[at] = v; }; };
  std::vector<Case> cases = {
      {"random bytes", nullptr, [](Bytes *b) { *b = Random(0x4000, 4); }, {}, {}, nullptr,
       "image offset 0x0: not a firmware volume (no _FVH signature)"},
      {"empty file", nullptr, [](Bytes *b) { b->clear(); }, {}, {}, nullptr, "image offset 0x0: not a firmware volume"},
      {"volume header checksum", nullptr, set_byte(0x32, 0x00), {}, {}, nullptr, "firmware volume header checksum is wrong"},
      {"volume longer than the file", nullptr, [](Bytes *b) { b->resize(0x8000); }, {}, {}, nullptr,
       "does not fit its data"},
      {"trailing bytes", nullptr, [](Bytes *b) { b->resize(b->size() + 16, 0xFF); }, {}, {}, nullptr,
       "image offset 0x11000: not a firmware volume"},
      {"file header checksum", nullptr, set_byte(0x78 + 0x10, 0x00), {}, {}, nullptr, "header checksum is wrong"},
      {"file data checksum", nullptr, set_byte(0x78 + 0x11, 0x00), {}, {}, nullptr, "data checksum is wrong"},
      {"another compression GUID",
       [](Fixture *fx) { fx->file_sections = [](const Bytes &p) { return GuidSec(kBrotli, Compress(p)); }; }, nullptr, {}, {},
       nullptr, "compression 3D532050-5CDA-4FD0-879E-0F7F630D5AFB is not supported"},
      {"standard compression section",
       [](Fixture *fx) {
         fx->outer_length = 0x20000;  // room for the payload as it is
         fx->file_sections = [](const Bytes &p) {
           Bytes body(5, 0);
           Put(&body, 0, p.size(), 4);
           body[4] = 1;
           Append(&body, p);
           return Sec(0x01, body);
         };
       },
       nullptr, {}, {}, nullptr, "standard compression is not supported"},
      {"LZMA data damaged",
       [](Fixture *fx) {
         fx->file_sections = [](const Bytes &p) {
           Bytes z = Compress(p);
           for (size_t i = 20; i < z.size(); i += 7) z[i] ^= 0x5A;
           return GuidSec(kLzma, z);
         };
       },
       nullptr, {}, {}, nullptr, "LZMA data does not decode"},
      {"no DXE core", [](Fixture *fx) { fx->dxe_core_type = 0x07; }, nullptr, {}, {}, nullptr, "no DXE volume"},
      {"DXE volume full", [](Fixture *fx) { fx->dxe_length = 0x1000; }, nullptr, Pe(0x8664, 0x20B, 11, 0x1000), {}, nullptr,
       "has no room: "},
      {"outer volume full",
       [](Fixture *fx) {
         fx->outer_length = 0;  // set below: just enough for the file as it is
       },
       nullptr, Pe(0x8664, 0x20B, 11, 0x2000), {}, nullptr, "has no room for the recompressed file"},
      // OVMF's volume cannot grow: a file that fits but would leave fewer
      // bytes than a file header after it is refused.
      {"DXE volume left with 8 bytes",
       [&](Fixture *fx) {
         size_t file = fwimage::BuildDriverFile(Driver(kDriverGuid, "DiskSmartDxe", kHiiDepex, good_pe), 0xFF).size();
         fx->dxe_length = ((fx->DxeFreeAt() + file + 7) & ~size_t{7}) + 8;
       },
       nullptr, {}, {}, nullptr, "would leave 8 bytes after them, fewer than a file header (24)"},
      {"compressed file not last",
       [](Fixture *fx) { fx->outer_after = {File("11111111-2222-3333-4444-555555555555", 0x01, {Sec(0x19, {1, 2, 3})})}; },
       nullptr, {}, {}, nullptr, "is not the last file of its volume"},
      {"name already there",
       [](Fixture *fx) { fx->dxe_files = {DriverFile(kDriverGuid, "Old", kTrueDepex, Pe())}; }, nullptr, {}, {}, nullptr,
       "already holds a file named A13BFF51-F42E-40F8-8DD4-7970DC12949B"},
      {"PE32, not PE32+", nullptr, nullptr, Pe(0x014C, 0x10B), {}, nullptr, "not a PE32+ image"},
      {"application", nullptr, nullptr, Pe(0x8664, 0x20B, 10), {}, nullptr, "subsystem 10, not a boot-service driver (11)"},
      {"runtime driver", nullptr, nullptr, Pe(0x8664, 0x20B, 12), {}, nullptr, "subsystem 12, not a boot-service driver"},
      {"AArch64", nullptr, nullptr, Pe(0xAA64), {}, nullptr, "machine 0xAA64, not x64"},
      {"not an image", nullptr, nullptr, Bytes{'h', 'e', 'l', 'l', 'o'}, {}, nullptr, "not a PE32+ image (no MZ header)"},
      {"depex without END", nullptr, nullptr, {}, Bytes{0x06}, nullptr, "not a DXE dependency expression (no END"},
      {"not a GUID", nullptr, nullptr, {}, {}, "A13BFF51-F42E-40F8-8DD4", "not a GUID: 'A13BFF51-F42E-40F8-8DD4'"},
      // AAVMF's layout (AavmfShape) and what the tool does not take in it.
      {"AAVMF: an x64 driver", [](Fixture *fx) { *fx = AavmfShape(); }, nullptr, Pe(), {}, nullptr,
       "machine 0x8664, not AArch64 (the DXE core's, 0xAA64)"},
      {"AAVMF: leading bytes not a 4 KiB block",
       [](Fixture *fx) {
         *fx = AavmfShape();
         fx->leading = 0x800;
         fx->padding += 0x800;
       },
       nullptr, Pe(0xAA64), {}, nullptr, "image offset 0x0: not a firmware volume (no _FVH signature)"},
      {"AAVMF: padding not of one value", [](Fixture *fx) { *fx = AavmfShape(); }, [](Bytes *b) { b->back() = 0x01; },
       Pe(0xAA64), {}, nullptr, "image offset 0x11000: not a firmware volume (no _FVH signature)"},
      {"AAVMF: padding not whole blocks", [](Fixture *fx) { *fx = AavmfShape(); },
       [](Bytes *b) { b->resize(b->size() + 16, 0x00); }, Pe(0xAA64), {}, nullptr,
       "image offset 0x11000: not a firmware volume (no _FVH signature)"},
      {"AAVMF: DXE volume not the payload's last section",
       [](Fixture *fx) {
         *fx = AavmfShape();
         fx->payload_after = {Sec(0x19, {1, 2, 3, 4})};
       },
       nullptr, Pe(0xAA64), {}, nullptr, "it cannot grow: it is not the last section of the compressed payload"},
      {"AAVMF: a PEI volume in the payload too",
       [](Fixture *fx) {
         *fx = AavmfShape();
         fx->pei_volume = true;
       },
       nullptr, Pe(0xAA64), {}, nullptr, "it cannot grow: the compressed payload holds another volume too"},
      {"AAVMF: outer volume full",
       [](Fixture *fx) {
         *fx = AavmfShape();
         fx->outer_length = 0;  // set below: just enough for the file as it is
       },
       nullptr, Pe(0xAA64, 0x20B, 11, 0x2000), {}, nullptr, "has no room for the recompressed file"},
  };
  fs::path dir = ScratchDir("fwimage_refusals");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    if (c.fixture) c.fixture(&fx);
    if (fx.outer_length == 0) {
      // The outer volume ends right after the FV_IMAGE file (and the SEC
      // volume follows), or at the next 4 KiB block (and the padding).
      Fixture probe = fx;
      probe.outer_length = 0x10000;
      Bytes img = probe.Image();
      fx.outer_length = (0x78 + Get(img, fx.leading + 0x78 + 0x14, 3) + 7) & ~uint64_t{7};
      if (fx.padding) fx.outer_length = (fx.outer_length + 0xFFF) & ~uint64_t{0xFFF};
    }
    Bytes image = fx.Image();
    if (c.damage) c.damage(&image);
    WriteBytes(dir / "in.fd", image);
    WriteBytes(dir / "driver.efi", c.pe.empty() ? good_pe : c.pe);
    WriteBytes(dir / "driver.depex", c.depex.empty() ? kHiiDepex : c.depex);
    fs::path out = dir / "out.fd";
    RunResult r = RunTool("--in " + (dir / "in.fd").string() + " --out " + out.string() + " --add " +
                          (c.guid ? c.guid : kDriverGuid) + " DiskSmartDxe " + (dir / "driver.depex").string() + " " +
                          (dir / "driver.efi").string());
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    EXPECT_EQ(r.err.rfind("fwimage: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
    size_t entries = static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    EXPECT_EQ(entries, 3u) << "a file was left beside the output";
  }
  // The same command on a good fixture writes the output.
  WriteBytes(dir / "in.fd", Fixture().Image());
  WriteBytes(dir / "driver.efi", good_pe);
  WriteBytes(dir / "driver.depex", kHiiDepex);
  RunResult r = RunTool("--in " + (dir / "in.fd").string() + " --out " + (dir / "out.fd").string() + " --add " +
                        kDriverGuid + " DiskSmartDxe " + (dir / "driver.depex").string() + " " +
                        (dir / "driver.efi").string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(dir / "out.fd"));
  fs::remove_all(dir);
}

// The library refuses the same driver twice and a UI name it cannot write.
TEST_F(FwImage, RefusesBadDriverLists) {
  Bytes image = Fixture().Image(), out;
  std::string error;
  EXPECT_FALSE(Add(image, {Driver(kDriverGuid, "A", kTrueDepex, Pe()), Driver(kDriverGuid, "B", kTrueDepex, Pe())}, &out,
                   &error));
  EXPECT_NE(error.find("given twice"), std::string::npos) << error;
  for (const char *name : {"", "Disk\tSmart", "Dīsk"}) {
    EXPECT_FALSE(Add(image, {Driver(kDriverGuid, name, kTrueDepex, Pe())}, &out, &error));
    EXPECT_NE(error.find("UI name must be printable ASCII"), std::string::npos) << error;
  }
  EXPECT_TRUE(out.empty());
}

// --- Ready files ---------------------------------------------------------------

// A ready file goes in as it is, but for its state, which follows the
// volume's erase polarity: after a driver the tool makes, the payload is the
// original plus both files; taken again from such a volume (state 0xF8) it
// gives the same image.
TEST_F(FwImage, AddsReadyFilesAsTheyAre) {
  Fixture fx;
  Bytes image = fx.Image();
  Bytes pe = Pe(0x8664, 0x20B, 11, 0x500, 12), bridge_pe = Pe(0x8664, 0x20B, 11, 0x280, 13);
  Bytes ready = ReadyFile(kBridgeGuid, {Sec(0x13, kTrueDepex), Sec(0x10, bridge_pe), Sec(0x15, Ui("DiskSmartBridgeDxe")), Version()},
                          0x40);
  fwimage::FfsFile made, taken;
  std::string error;
  ASSERT_TRUE(fwimage::MakeDriverFfs(Driver(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe), &made, &error)) << error;
  ASSERT_TRUE(fwimage::ParseDriverFfs(ready, &taken, &error)) << error;
  EXPECT_EQ(taken.ui_name, "DiskSmartBridgeDxe");
  EXPECT_EQ(fwimage::FormatGuid(taken.name), kBridgeGuid);
  EXPECT_TRUE(taken.bytes == ready);

  Bytes out;
  fwimage::Report report;
  ASSERT_TRUE(fwimage::AddFiles(image, {made, taken}, options_, &out, &report, &error)) << error;
  Bytes payload = ReadPayload(out), expected = fx.Payload();
  ASSERT_EQ(report.added.size(), 2u);
  Bytes first = DriverFile(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe), second = ready;
  second[0x17] = 0xF8;
  size_t at1 = fx.DxeOffset() + report.added[0].offset, at2 = fx.DxeOffset() + report.added[1].offset;
  EXPECT_EQ(at2, at1 + ((first.size() + 7) & ~size_t{7}));
  std::copy(first.begin(), first.end(), expected.begin() + static_cast<long>(at1));
  std::copy(second.begin(), second.end(), expected.begin() + static_cast<long>(at2));
  EXPECT_TRUE(payload == expected) << "the payload differs from the original plus the two files";

  // The file as it stands in that volume (state 0xF8) is taken the same way.
  fwimage::FfsFile again;
  ASSERT_TRUE(fwimage::ParseDriverFfs(Slice(payload, at2, ready.size()), &again, &error)) << error;
  EXPECT_TRUE(again.bytes == ready);
  Bytes out2;
  ASSERT_TRUE(fwimage::AddFiles(image, {made, again}, options_, &out2, &report, &error)) << error;
  EXPECT_TRUE(out2 == out);

  // Once in, the same name is refused, by the volume or within the list.
  EXPECT_FALSE(fwimage::AddFiles(out, {taken}, options_, &out2, &report, &error));
  EXPECT_NE(error.find("already holds a file named " + std::string(kBridgeGuid) + " (file " + kBridgeGuid +
                       " (DiskSmartBridgeDxe))"), std::string::npos) << error;
  EXPECT_FALSE(fwimage::AddFiles(image, {taken, again}, options_, &out2, &report, &error));
  EXPECT_NE(error.find("given twice"), std::string::npos) << error;
}

// What a ready file must be, case by case: the good ones are taken with
// their name and UI name, the others refused with what is wrong.
TEST(FwImageParts, ReadyFiles) {
  Bytes pe = Pe();
  std::vector<Bytes> usual = {Sec(0x13, kHiiDepex), Sec(0x10, pe), Sec(0x15, Ui("DiskSmartDxe")), Version()};
  auto with = [](Bytes b, std::function<void(Bytes *)> change) {
    change(&b);
    return b;
  };
  Bytes good = ReadyFile(kDriverGuid, usual);
  struct Good {
    const char *name;
    Bytes file;
    const char *ui;
  };
  for (const Good &g : std::vector<Good>{
           {"as GenFfs writes it", good, "DiskSmartDxe"},
           {"as it stands in a volume of erase polarity 1", with(good, [](Bytes *b) { (*b)[0x17] = 0xF8; }), "DiskSmartDxe"},
           {"with a data checksum", ReadyFile(kDriverGuid, usual, 0x40), "DiskSmartDxe"},
           {"fixed in place", ReadyFile(kDriverGuid, usual, 0x04), "DiskSmartDxe"},
           {"PE32 alone", ReadyFile(kDriverGuid, {Sec(0x10, pe)}), ""},
       }) {
    SCOPED_TRACE(g.name);
    fwimage::FfsFile f;
    std::string error;
    ASSERT_TRUE(fwimage::ParseDriverFfs(g.file, &f, &error)) << error;
    EXPECT_EQ(fwimage::FormatGuid(f.name), kDriverGuid);
    EXPECT_EQ(f.ui_name, g.ui);
    Bytes want = g.file;
    want[0x17] = 0x07;
    EXPECT_TRUE(f.bytes == want) << "the bytes are kept, the state as for polarity 0";
  }

  auto resealed = [](Bytes b) {  // the header checksum made right again after a change
    b[0x10] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < 24; ++i)
      if (i != 0x11 && i != 0x17) sum = static_cast<uint8_t>(sum + b[i]);
    b[0x10] = static_cast<uint8_t>(-sum);
    return b;
  };
  struct Bad {
    const char *name;
    Bytes file;
    const char *message;
  };
  Bytes bad_ui = Ui("DiskSmartDxe");
  bad_ui.pop_back(), bad_ui.pop_back();
  std::vector<Bad> bad = {
      {"shorter than a header", Bytes(20, 0), "not a firmware file (shorter than a file header)"},
      {"bytes after the file", with(good, [](Bytes *b) { b->resize(b->size() + 8, 0xFF); }), "its header gives a size of"},
      {"cut short", with(good, [](Bytes *b) { b->resize(b->size() - 4); }), "its header gives a size of"},
      {"large file", resealed(with(good, [](Bytes *b) { (*b)[0x13] = 0x01; })), "is a large file (not supported)"},
      {"header checksum", with(good, [](Bytes *b) { (*b)[0x10] ^= 1; }), "header checksum is wrong"},
      {"header valid, data not", with(good, [](Bytes *b) { (*b)[0x17] = 0x03; }), "state 0x3 is not that of a file written in full"},
      {"deleted", with(good, [](Bytes *b) { (*b)[0x17] = 0x17; }), "state 0x17 is not that of a file written in full"},
      {"fixed checksum not 0xAA", resealed(with(good, [](Bytes *b) { (*b)[0x11] = 0x00; })), "data checksum is wrong"},
      {"data checksum", with(ReadyFile(kDriverGuid, usual, 0x40), [](Bytes *b) { (*b)[40] ^= 1; }), "data checksum is wrong"},
      {"16-byte data alignment", ReadyFile(kDriverGuid, usual, 0x08), "ask for a data alignment beyond 8 bytes"},
      {"second alignment bit", ReadyFile(kDriverGuid, usual, 0x02), "ask for a data alignment beyond 8 bytes"},
      {"reserved attribute", ReadyFile(kDriverGuid, usual, 0x80), "attributes 0x80 are not understood"},
      {"an application", ReadyFile(kDriverGuid, usual, 0, 0x09), "type 0x9, not a DXE driver (0x7)"},
      {"no PE32", ReadyFile(kDriverGuid, {Sec(0x13, kHiiDepex), Sec(0x15, Ui("X"))}), "0 PE32 sections, not 1"},
      {"two PE32", ReadyFile(kDriverGuid, {Sec(0x10, pe), Sec(0x10, pe)}), "2 PE32 sections, not 1"},
      {"an application's image", ReadyFile(kDriverGuid, {Sec(0x10, Pe(0x8664, 0x20B, 10))}),
       "PE32 section: subsystem 10, not a boot-service driver (11)"},
      {"bad expression", ReadyFile(kDriverGuid, {Sec(0x13, {0x06}), Sec(0x10, pe)}),
       "DXE_DEPEX section: not a DXE dependency expression (no END"},
      {"two expressions", ReadyFile(kDriverGuid, {Sec(0x13, kTrueDepex), Sec(0x13, kTrueDepex), Sec(0x10, pe)}),
       "more than one DXE_DEPEX or USER_INTERFACE section"},
      {"UI without its NUL", ReadyFile(kDriverGuid, {Sec(0x10, pe), Sec(0x15, bad_ui)}),
       "the USER_INTERFACE section is not a printable ASCII name ending in a NUL"},
      {"UI not ASCII", ReadyFile(kDriverGuid, {Sec(0x10, pe), Sec(0x15, {0x2B, 0x01, 0, 0})}),
       "not a printable ASCII name"},
      {"empty UI", ReadyFile(kDriverGuid, {Sec(0x10, pe), Sec(0x15, {0, 0})}), "not a printable ASCII name"},
      {"section outside the file", resealed(with(ReadyFile(kDriverGuid, {Sec(0x10, pe)}), [](Bytes *b) { (*b)[26] = 0x7F; })),
       "has a size (0x7F"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    fwimage::FfsFile f;
    std::string error;
    EXPECT_FALSE(fwimage::ParseDriverFfs(b.file, &f, &error));
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// Through the command: --add-ffs files and --add drivers go in in the order
// given; a file it refuses gives one line naming it, and no output.
TEST(FwImageCommand, ReadyFilesThroughTheCommand) {
  fs::path dir = ScratchDir("fwimage_ffs");
  Fixture fx;
  Bytes pe = Pe(0x8664, 0x20B, 11, 0x300, 21), bridge_pe = Pe(0x8664, 0x20B, 11, 0x200, 22);
  Bytes ready = ReadyFile(kBridgeGuid, {Sec(0x13, kTrueDepex), Sec(0x10, bridge_pe), Sec(0x15, Ui("DiskSmartBridgeDxe"))});
  WriteBytes(dir / "in.fd", fx.Image());
  WriteBytes(dir / "bridge.ffs", ready);
  WriteBytes(dir / "driver.efi", pe);
  WriteBytes(dir / "driver.depex", kHiiDepex);
  std::string ins = "--in " + (dir / "in.fd").string() + " --lzma-preset 0 --out " + (dir / "out.fd").string();
  RunResult r = RunTool(ins + " --add-ffs " + (dir / "bridge.ffs").string() + " --add " + kDriverGuid + " DiskSmartDxe " +
                        (dir / "driver.depex").string() + " " + (dir / "driver.efi").string());
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir / "out.fd", std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes payload = ReadPayload(out), expected = fx.Payload();
  Bytes dxe = fx.DxeVolume();
  size_t free_at = dxe.size();
  while (free_at > 0 && dxe[free_at - 1] == 0xFF) --free_at;
  size_t at1 = fx.DxeOffset() + ((free_at + 7) & ~size_t{7}), at2 = at1 + ((ready.size() + 7) & ~size_t{7});
  Bytes first = ready, second = DriverFile(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe);
  first[0x17] = 0xF8;
  std::copy(first.begin(), first.end(), expected.begin() + static_cast<long>(at1));
  std::copy(second.begin(), second.end(), expected.begin() + static_cast<long>(at2));
  EXPECT_TRUE(payload == expected) << "the payload differs from the original plus the two files, in that order";

  fs::remove(dir / "out.fd");
  Bytes damaged = ready;
  damaged[0x12] = 0x09;  // an application now, and its header checksum no longer adds up
  WriteBytes(dir / "bridge.ffs", damaged);
  r = RunTool(ins + " --add-ffs " + (dir / "bridge.ffs").string());
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
  EXPECT_EQ(r.err, "fwimage: " + (dir / "bridge.ffs").string() + ": file " + kBridgeGuid + ": header checksum is wrong\n");
  EXPECT_FALSE(fs::exists(dir / "out.fd"));
  r = RunTool(ins + " --add-ffs " + (dir / "missing.ffs").string());
  EXPECT_EQ(r.err, "fwimage: cannot read " + (dir / "missing.ffs").string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "out.fd"));
  fs::remove_all(dir);
}

// --- Debian's OVMF image ------------------------------------------------------

// A driver into the installed OVMF_CODE_4M.fd: the image keeps its size,
// the SEC volume and the outer volume's header stay as they were, and the
// payload (still 0xCE0090 bytes) differs from the original only by the file
// at the start of the DXE volume's free space.
TEST_F(FwImage, DebianOvmfImage) {
  std::ifstream in(DISKSMART_OVMF_CODE, std::ios::binary);
  if (!in) GTEST_SKIP() << DISKSMART_OVMF_CODE << " is not installed (Debian package ovmf)";
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes original = ReadPayload(image);
  ASSERT_EQ(original.size(), 0xCE0090u);

  Bytes pe = Pe(0x8664, 0x20B, 11, 0x3000, 11), out;
  std::string error;
  fwimage::Report report;
  ASSERT_TRUE(Add(image, {Driver(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe)}, &out, &error, &report)) << error;
  ASSERT_EQ(out.size(), image.size());
  EXPECT_EQ(Slice(out, 0, 0x78), Slice(image, 0, 0x78));
  EXPECT_TRUE(Slice(out, 0x348000, image.size() - 0x348000) == Slice(image, 0x348000, image.size() - 0x348000))
      << "the SEC volume changed";
  EXPECT_EQ(fwimage::FormatGuid(report.dxe_volume), kDxeName);

  Bytes payload = ReadPayload(out);
  ASSERT_EQ(payload.size(), original.size());
  const size_t dxe = 0xE0090, dxe_length = 0xC00000;
  size_t free_at = dxe + dxe_length;
  while (original[free_at - 1] == 0xFF) --free_at;
  free_at = dxe + ((free_at - dxe + 7) & ~size_t{7});
  Bytes file = DriverFile(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe);
  Bytes expected = original;
  std::copy(file.begin(), file.end(), expected.begin() + static_cast<long>(free_at));
  EXPECT_TRUE(payload == expected) << "the payload differs from the original plus the file";
}

// A driver into the installed AAVMF_CODE.fd, whose DXE volume (16 bytes
// free) must grow: the image keeps its 64 MiB, the 0x1000 leading bytes,
// the outer volume's header and the zeros after it; the payload is the
// original with the file at the DXE volume's end, the volume and its
// section grown in whole 0x40-byte blocks, its header checksum right.
TEST_F(FwImage, DebianAavmfImage) {
  std::ifstream in(DISKSMART_AAVMF_CODE, std::ios::binary);
  if (!in) GTEST_SKIP() << DISKSMART_AAVMF_CODE << " is not installed (Debian package qemu-efi-aarch64)";
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), 64u << 20);
  const size_t outer = 0x1000, file_at = 0x28058, dxe = 0x10, dxe_length = 0x76FC00;
  Bytes original = ReadPayload(image, file_at, outer);
  ASSERT_EQ(original.size(), dxe + dxe_length);
  ASSERT_EQ(Get(original, dxe + 0x20, 8), dxe_length);

  Bytes pe = Pe(0xAA64, 0x20B, 11, 0x3000, 11), out;
  std::string error;
  fwimage::Report report;
  ASSERT_TRUE(Add(image, {Driver(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe)}, &out, &error, &report)) << error;
  ASSERT_EQ(out.size(), image.size());
  EXPECT_EQ(Slice(out, 0, outer + 0x48), Slice(image, 0, outer + 0x48));
  EXPECT_TRUE(Slice(out, 0x200000, out.size() - 0x200000) == Bytes(out.size() - 0x200000, 0)) << "the padding changed";
  EXPECT_EQ(fwimage::FormatGuid(report.dxe_volume), "64074AFE-340A-4BE6-94BA-91B5B4D0F71E");
  EXPECT_EQ(report.dxe_free_before, 16u);

  Bytes payload = ReadPayload(out, file_at, outer);
  Bytes file = DriverFile(kDriverGuid, "DiskSmartDxe", kHiiDepex, pe);
  size_t free_at = dxe + dxe_length - 16;
  uint64_t grown = (dxe_length - 16 + file.size() + 24 + 0x3F) & ~uint64_t{0x3F};
  EXPECT_EQ(report.dxe_grown, grown - dxe_length);
  Bytes expected = original;
  expected.resize(dxe + grown, 0xFF);
  std::copy(file.begin(), file.end(), expected.begin() + static_cast<long>(free_at));
  Put(&expected, 0x0C, 4 + grown, 3);
  Put(&expected, dxe + 0x20, grown, 8);
  Put(&expected, dxe + 0x38, grown / 0x40, 4);
  SealHeader(&expected, dxe);
  EXPECT_TRUE(payload == expected) << "the payload differs from the original plus the file in a grown DXE volume";
}

}  // namespace
