// Little-endian fields of the pages DiskSmartDiag decodes.
#pragma once
#include "uefi/base.h"

namespace diag {

// Built from single bytes, so p needs no alignment: 34h 12h gives 0x1234.
inline UINT16 Le16(const UINT8 *p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
// Each byte is widened first; p[3] << 24 could overflow a signed int.
inline UINT32 Le32(const UINT8 *p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}
inline UINT64 Le64(const UINT8 *p) { return (static_cast<UINT64>(Le32(p + 4)) << 32) | Le32(p); }

}  // namespace diag
