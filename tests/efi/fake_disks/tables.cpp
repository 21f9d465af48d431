// The fake disks' tables: the text the host gives, and the pages built from it.
#include "tests/efi/fake_disks/fake_disks.h"

namespace {

constexpr UINT16 kPageRevision = 0x0010;
constexpr UINTN kEntryBytes = 12;
constexpr UINTN kEntriesOffset = 2;
constexpr UINT64 kRawMask = 0xFFFFFFFFFFFFull;

// Pre-failure attributes (flags bit 0) among those a test is likely to give.
bool PreFailure(UINT8 Id) { return Id == 1 || Id == 3 || Id == 5 || Id == 7 || Id == 10; }

struct Cursor {
  const UINT8 *At;
  const UINT8 *End;
};

bool Space(UINT8 c) { return c == ' ' || c == '\t' || c == '\r'; }

void SkipSpace(Cursor &c) {
  while (c.At < c.End && Space(*c.At)) ++c.At;
}

// The next word of the line (ends at a blank or the line's end).
Cursor Word(Cursor &line) {
  SkipSpace(line);
  Cursor word{line.At, line.At};
  while (line.At < line.End && !Space(*line.At)) ++line.At;
  word.End = line.At;
  return word;
}

bool Is(const Cursor &word, const char *text) {
  const UINT8 *p = word.At;
  for (; *text != 0; ++text, ++p)
    if (p == word.End || *p != static_cast<UINT8>(*text)) return false;
  return p == word.End;
}

// A number: decimal, or hexadecimal after "0x" (Hex: hexadecimal without it).
bool Number(const Cursor &word, UINT64 *Value, bool Hex = false) {
  const UINT8 *p = word.At;
  if (word.End - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    Hex = true;
    p += 2;
  }
  if (p == word.End) return false;
  UINT64 v = 0;
  for (; p < word.End; ++p) {
    UINT8 c = *p;
    UINT8 d;
    if (c >= '0' && c <= '9')
      d = static_cast<UINT8>(c - '0');
    else if (Hex && c >= 'a' && c <= 'f')
      d = static_cast<UINT8>(c - 'a' + 10);
    else if (Hex && c >= 'A' && c <= 'F')
      d = static_cast<UINT8>(c - 'A' + 10);
    else
      return false;
    v = v * (Hex ? 16 : 10) + d;
  }
  *Value = v;
  return true;
}

// The rest of the line, trailing blanks cut, into a blank-padded field.
void Text(Cursor &line, CHAR8 *Field, UINTN Bytes) {
  SkipSpace(line);
  const UINT8 *end = line.End;
  while (end > line.At && Space(end[-1])) --end;
  for (UINTN i = 0; i < Bytes; ++i) Field[i] = line.At + i < end ? static_cast<CHAR8>(line.At[i]) : ' ';
}

void Clear(FAKE_DISK_TABLE *Disk) {
  auto *b = reinterpret_cast<UINT8 *>(Disk);
  for (UINTN i = 0; i < sizeof *Disk; ++i) b[i] = 0;
  for (CHAR8 &c : Disk->Serial) c = ' ';
  for (CHAR8 &c : Disk->Firmware) c = ' ';
  for (CHAR8 &c : Disk->Model) c = ' ';
}

void Attribute(Cursor &line, FAKE_DISK_TABLE *Disk) {
  UINT64 id = 0, raw = 0;
  if (!Number(Word(line), &id) || id == 0 || id > 255 || !Number(Word(line), &raw)) return;
  UINT64 value = 100, worst = 100, threshold = 0;
  if (Number(Word(line), &value) && Number(Word(line), &worst)) Number(Word(line), &threshold);
  FAKE_ATTRIBUTE *a = nullptr;
  for (UINT32 i = 0; i < Disk->AttributeCount; ++i)
    if (Disk->Attributes[i].Id == id) a = &Disk->Attributes[i];
  if (a == nullptr) {
    if (Disk->AttributeCount == FAKE_DISKS_MAX_ATTRIBUTES) return;
    a = &Disk->Attributes[Disk->AttributeCount++];
  }
  *a = FAKE_ATTRIBUTE{static_cast<UINT8>(id), static_cast<UINT8>(value), static_cast<UINT8>(worst),
                      static_cast<UINT8>(threshold), raw & kRawMask};
}

void PutWord(UINT8 *Identify, UINTN Word, UINT16 Value) {
  Identify[2 * Word] = static_cast<UINT8>(Value);
  Identify[2 * Word + 1] = static_cast<UINT8>(Value >> 8);
}

// A text field: two characters a word, the first in the high byte.
void PutText(UINT8 *Identify, UINTN Word, const CHAR8 *Text, UINTN Bytes) {
  for (UINTN i = 0; i < Bytes; i += 2)
    PutWord(Identify, Word + i / 2,
            static_cast<UINT16>(static_cast<UINT8>(Text[i]) << 8 | static_cast<UINT8>(Text[i + 1])));
}

void Checksum(UINT8 *Page) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < 511; ++i) sum = static_cast<UINT8>(sum + Page[i]);
  Page[511] = static_cast<UINT8>(0x100 - sum);
}

void ClearPage(UINT8 *Page) {
  for (UINTN i = 0; i < 512; ++i) Page[i] = 0;
  Page[0] = static_cast<UINT8>(kPageRevision);
  Page[1] = static_cast<UINT8>(kPageRevision >> 8);
}

}  // namespace

UINT32 FakeDisksParse(const UINT8 *Source, UINTN Length, FAKE_DISK_TABLE *Disks) {
  UINT32 count = 0;
  bool open = false;  // the current disk has lines (a "disk" line then starts another)
  const UINT8 *end = Source + Length;
  for (const UINT8 *at = Source; at < end;) {
    const UINT8 *stop = at;
    while (stop < end && *stop != '\n' && *stop != ';' && *stop != 0) ++stop;
    Cursor line{at, stop};
    at = stop + 1;
    Cursor key = Word(line);
    if (key.At == key.End) continue;
    if (Is(key, "disk")) {
      if (open || count == 0) {
        if (count == FAKE_DISKS_MAX) break;
        Clear(&Disks[count++]);
      }
      open = false;
      continue;
    }
    if (count == 0) Clear(&Disks[count++]);
    FAKE_DISK_TABLE *disk = &Disks[count - 1];
    open = true;
    if (Is(key, "serial")) {
      Text(line, disk->Serial, sizeof disk->Serial);
    } else if (Is(key, "firmware")) {
      Text(line, disk->Firmware, sizeof disk->Firmware);
    } else if (Is(key, "model")) {
      Text(line, disk->Model, sizeof disk->Model);
    } else if (Is(key, "wwn")) {
      Number(Word(line), &disk->WorldWideName, true);
    } else if (Is(key, "smart")) {
      disk->SmartOff = Is(Word(line), "off");
    } else if (Is(key, "status")) {
      disk->Failing = Is(Word(line), "failing");
    } else if (Is(key, "attr")) {
      Attribute(line, disk);
    }
  }
  return count;
}

VOID FakeDisksIdentify(const FAKE_DISK_TABLE *Disk, UINT8 *Identify) {
  for (UINTN i = 0; i < 512; ++i) Identify[i] = 0;
  PutWord(Identify, 0, 0x0040);  // ATA device, fixed
  PutText(Identify, 10, Disk->Serial, sizeof Disk->Serial);
  PutText(Identify, 23, Disk->Firmware, sizeof Disk->Firmware);
  PutText(Identify, 27, Disk->Model, sizeof Disk->Model);
  PutWord(Identify, 49, 0x0300);                                        // LBA and DMA
  PutWord(Identify, 82, 0x4001);                                        // S.M.A.R.T. supported
  PutWord(Identify, 83, 0x4000);                                        // (word valid)
  UINT16 w84 = static_cast<UINT16>(0x4002 | (Disk->WorldWideName != 0 ? 0x0100 : 0));  // self-test, WWN
  PutWord(Identify, 84, w84);
  PutWord(Identify, 85, static_cast<UINT16>(Disk->SmartOff ? 0x4000 : 0x4001));  // S.M.A.R.T. enabled
  PutWord(Identify, 86, 0x0000);
  PutWord(Identify, 87, w84);
  for (UINTN i = 0; i < 4; ++i)
    PutWord(Identify, 108 + i, static_cast<UINT16>(Disk->WorldWideName >> (48 - 16 * i)));
  PutWord(Identify, 255, 0x00A5);  // integrity word: signature, checksum below
  Checksum(Identify);
}

VOID FakeDisksDataPage(const FAKE_DISK_TABLE *Disk, UINT8 *Page) {
  ClearPage(Page);
  for (UINT32 i = 0; i < Disk->AttributeCount; ++i) {
    const FAKE_ATTRIBUTE &a = Disk->Attributes[i];
    UINT8 *e = Page + kEntriesOffset + kEntryBytes * i;
    UINT16 flags = PreFailure(a.Id) ? 0x0033 : 0x0032;
    e[0] = a.Id;
    e[1] = static_cast<UINT8>(flags);
    e[2] = static_cast<UINT8>(flags >> 8);
    e[3] = a.Value;
    e[4] = a.Worst;
    for (UINTN b = 0; b < 6; ++b) e[5 + b] = static_cast<UINT8>(a.Raw >> (8 * b));
  }
  Page[362] = 0x82;  // off-line data collection completed, automatic on
  Page[368] = 0x1B;  // off-line collection capabilities
  Page[370] = 0x03;  // attribute autosave, saved over power cycles
  Checksum(Page);
}

VOID FakeDisksThresholdsPage(const FAKE_DISK_TABLE *Disk, UINT8 *Page) {
  ClearPage(Page);
  for (UINT32 i = 0; i < Disk->AttributeCount; ++i) {
    UINT8 *e = Page + kEntriesOffset + kEntryBytes * i;
    e[0] = Disk->Attributes[i].Id;
    e[1] = Disk->Attributes[i].Threshold;
  }
  Checksum(Page);
}
