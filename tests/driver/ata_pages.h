// Drive pages built from the ATA layouts, for the report's identity and
// signs: IDENTIFY DEVICE fields and the S.M.A.R.T. READ DATA page.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "host/ata_pass_thru_sim.h"

namespace ata_pages {

// One attribute of the data page: id, normalized value, worst, raw (48 bits).
struct Attribute {
  UINT8 id;
  UINT64 raw;
  UINT8 value = 100;
  UINT8 worst = 100;
};

// The 512-byte data page: version 0x0010, up to 30 attributes of 12 bytes
// from byte 2 (id, flags 0x0033, value, worst, raw little-endian, 0), the
// checksum in byte 511 (all bytes summing to 0), unless `checksum` is false.
inline std::array<UINT8, 512> SmartPage(const std::vector<Attribute> &attributes, bool checksum = true) {
  std::array<UINT8, 512> page{};
  page[0] = 0x10;
  for (size_t i = 0; i < attributes.size() && i < 30; ++i) {
    UINT8 *a = page.data() + 2 + 12 * i;
    a[0] = attributes[i].id;
    a[1] = 0x33;
    a[3] = attributes[i].value;
    a[4] = attributes[i].worst;
    for (int b = 0; b < 6; ++b) a[5 + b] = static_cast<UINT8>(attributes[i].raw >> (8 * b));
  }
  UINT8 sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<UINT8>(sum + page[i]);
  page[511] = static_cast<UINT8>(-sum + (checksum ? 0 : 1));
  return page;
}

inline void PutWord(UINT8 *identify, unsigned word, UINT16 value) {
  identify[2 * word] = static_cast<UINT8>(value);
  identify[2 * word + 1] = static_cast<UINT8>(value >> 8);
}

// Serial number (words 10-19), firmware revision (23-26), and the
// world-wide name (words 108-111, word 108 the most significant) with bit 8
// of `valid_word` (87 or 84) saying so (bits 15-14 01b).
inline void Identity(UINT8 *identify, const std::string &serial, const std::string &firmware, UINT64 wwn = 0,
                     unsigned valid_word = 87) {
  host::PutIdentifyText(identify, 10, 10, serial);
  host::PutIdentifyText(identify, 23, 4, firmware);
  if (wwn == 0) return;
  for (unsigned w = 0; w < 4; ++w) PutWord(identify, 108 + w, static_cast<UINT16>(wwn >> (48 - 16 * w)));
  UINT16 word = static_cast<UINT16>(identify[2 * valid_word] | identify[2 * valid_word + 1] << 8);
  PutWord(identify, valid_word, static_cast<UINT16>((word & 0x3FFF) | 0x4000 | 0x0100));
}

}  // namespace ata_pages
