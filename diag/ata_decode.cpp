#include "diag/ata_decode.h"

#include "diag/bytes.h"
#include "diag/out.h"
#include "lib/ata_identify.h"

namespace diag {

namespace {

void Append(char *Text, UINTN &n, UINTN size, const char *s) {
  for (; *s != 0 && n + 1 < size; ++s) Text[n++] = *s;
  Text[n] = 0;
}

bool AllZero(const UINT8 *p, UINTN n) {
  for (UINTN i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Which drives a default name belongs to: IDENTIFY word 217 tells a
// solid-state drive (1) from a rotating one (a rate, 0401h-FFFEh); a drive
// that says neither (0, a reserved value, FFFFh) gets every name.
enum KIND : UINT8 { kAny, kHdd, kSsd };

struct NAME {
  UINT8 Id;
  const char *Name;
  KIND Kind;
};

// smartctl's default attribute names (its table for a drive not in its
// database), each with the kind of drive it belongs to.
const NAME kNames[] = {
    {1, "Raw_Read_Error_Rate", kAny},
    {2, "Throughput_Performance", kAny},
    {3, "Spin_Up_Time", kAny},
    {4, "Start_Stop_Count", kAny},
    {5, "Reallocated_Sector_Ct", kAny},
    {6, "Read_Channel_Margin", kHdd},
    {7, "Seek_Error_Rate", kHdd},
    {8, "Seek_Time_Performance", kHdd},
    {9, "Power_On_Hours", kAny},
    {10, "Spin_Retry_Count", kHdd},
    {11, "Calibration_Retry_Count", kHdd},
    {12, "Power_Cycle_Count", kAny},
    {13, "Read_Soft_Error_Rate", kAny},
    {175, "Program_Fail_Count_Chip", kSsd},
    {176, "Erase_Fail_Count_Chip", kSsd},
    {177, "Wear_Leveling_Count", kSsd},
    {178, "Used_Rsvd_Blk_Cnt_Chip", kSsd},
    {179, "Used_Rsvd_Blk_Cnt_Tot", kSsd},
    {180, "Unused_Rsvd_Blk_Cnt_Tot", kSsd},
    {181, "Program_Fail_Cnt_Total", kAny},
    {182, "Erase_Fail_Count_Total", kSsd},
    {183, "Runtime_Bad_Block", kAny},
    {184, "End-to-End_Error", kAny},
    {187, "Reported_Uncorrect", kAny},
    {188, "Command_Timeout", kAny},
    {189, "High_Fly_Writes", kHdd},
    {190, "Airflow_Temperature_Cel", kAny},
    {191, "G-Sense_Error_Rate", kHdd},
    {192, "Power-Off_Retract_Count", kAny},
    {193, "Load_Cycle_Count", kHdd},
    {194, "Temperature_Celsius", kAny},
    {195, "Hardware_ECC_Recovered", kAny},
    {196, "Reallocated_Event_Count", kAny},
    {197, "Current_Pending_Sector", kAny},
    {198, "Offline_Uncorrectable", kAny},
    {199, "UDMA_CRC_Error_Count", kAny},
    {200, "Multi_Zone_Error_Rate", kHdd},
    {201, "Soft_Read_Error_Rate", kHdd},
    {202, "Data_Address_Mark_Errs", kHdd},
    {203, "Run_Out_Cancel", kAny},
    {204, "Soft_ECC_Correction", kAny},
    {205, "Thermal_Asperity_Rate", kAny},
    {206, "Flying_Height", kHdd},
    {207, "Spin_High_Current", kHdd},
    {208, "Spin_Buzz", kHdd},
    {209, "Offline_Seek_Performnce", kHdd},
    {220, "Disk_Shift", kHdd},
    {221, "G-Sense_Error_Rate", kHdd},
    {222, "Loaded_Hours", kHdd},
    {223, "Load_Retry_Count", kHdd},
    {224, "Load_Friction", kHdd},
    {225, "Load_Cycle_Count", kHdd},
    {226, "Load-in_Time", kHdd},
    {227, "Torq-amp_Count", kHdd},
    {228, "Power-off_Retract_Count", kAny},
    {230, "Head_Amplitude", kHdd},
    {231, "Temperature_Celsius", kHdd},
    {232, "Available_Reservd_Space", kAny},
    {233, "Media_Wearout_Indicator", kSsd},
    {240, "Head_Flying_Hours", kHdd},
    {241, "Total_LBAs_Written", kAny},
    {242, "Total_LBAs_Read", kAny},
    {250, "Read_Error_Retry_Rate", kAny},
    {254, "Free_Fall_Sensor", kHdd},
};

}  // namespace

bool AtaChecksumOk(const UINT8 *page) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < kAtaPageSize; ++i) sum = static_cast<UINT8>(sum + page[i]);
  return sum == 0;
}

const char *AttributeName(UINT8 id, UINT16 rotation) {
  for (const NAME &n : kNames) {
    if (n.Id != id) continue;
    if (n.Kind == kHdd && rotation == 1) return "Unknown_SSD_Attribute";
    if (n.Kind == kSsd && rotation >= 0x0401 && rotation != 0xFFFF) return "Unknown_HDD_Attribute";
    return n.Name;
  }
  return nullptr;
}

UINT64 AttributeRaw(const ATA_ATTRIBUTE &a) {
  UINT64 v = 0;
  for (int i = 5; i >= 0; --i) v = (v << 8) | a.Raw[i];
  return v;
}

namespace {

INT32 Signed(UINT8 b) { return b >= 0x80 ? static_cast<INT32>(b) - 256 : b; }

// tempminmax: the lowest and highest temperature in one of the layouts
// smartctl reads, each taken only when the bytes outside it are 0 and both
// bound the current temperature within -60..120 (the pair -1/0 is no
// record): bytes 2 and 4; bytes 1 and 2; bytes 2 and 3; bytes 2 and 3 with
// a count of 1..32766 in bytes 4-5 (shown as "#N") when the highest is at
// least 40.
bool TempMinMax(const UINT8 *b, INT32 *lo, INT32 *hi, UINT32 *count) {
  struct LAYOUT {
    bool Zeros;
    UINT8 A, B;
    bool Count;
  };
  const LAYOUT layouts[] = {
      {b[1] == 0 && b[3] == 0 && b[5] == 0, 2, 4, false},
      {b[3] == 0 && b[4] == 0 && b[5] == 0, 1, 2, false},
      {b[1] == 0, 2, 3, true},
  };
  INT32 t = Signed(b[0]);
  for (const LAYOUT &l : layouts) {
    if (!l.Zeros) continue;
    INT32 x = Signed(b[l.A]), y = Signed(b[l.B]);
    *lo = x < y ? x : y;
    *hi = x < y ? y : x;
    *count = l.Count ? Le16(b + 4) : 0;
    if (*lo < -60 || *hi > 120 || t < *lo || t > *hi || (*lo == -1 && *hi == 0)) continue;
    if (*count != 0 && (*count >= 0x7FFF || *hi < 40)) continue;
    return true;
  }
  return false;
}

}  // namespace

void AttributeRawText(const ATA_ATTRIBUTE &a, char *Text) {
  TEXT_BUFFER sink = {Text, kRawTextSize, 0};
  Text[0] = 0;
  Writer w(&TEXT_BUFFER::Put, &sink);
  const UINT8 *b = a.Raw;
  UINT16 w0 = Le16(b), w1 = Le16(b + 2), w2 = Le16(b + 4);
  switch (a.Id) {
    case 3:
      w.Dec(w0);
      if (w1 != 0) w.Str(" (Average ").Dec(w1).Char(')');
      return;
    case 5:
    case 196:
      w.Dec(w0);
      if (w1 != 0 || w2 != 0) w.Str(" (").Dec(w2).Char(' ').Dec(w1).Char(')');
      return;
    case 9:
    case 240:
      w.Dec(b[0] | (static_cast<UINT32>(b[1]) << 8) | (static_cast<UINT32>(b[2]) << 16));
      if (b[3] != 0 || b[4] != 0 || b[5] != 0) w.Str(" (").Dec(b[5]).Char(' ').Dec(b[4]).Char(' ').Dec(b[3]).Char(')');
      return;
    case 190:
    case 194: {
      if (AllZero(b + 1, 5)) {
        w.Signed(Signed(b[0]));
        return;
      }
      INT32 lo, hi;
      UINT32 count;
      if (TempMinMax(b, &lo, &hi, &count)) {
        w.Signed(Signed(b[0])).Str(" (Min/Max ").Signed(lo).Char('/').Signed(hi);
        if (count != 0) w.Str(" #").Dec(count);
        w.Char(')');
        return;
      }
      w.Dec(b[0]).Str(" (");
      for (int i = 5; i >= 1; --i) w.Dec(b[i]).Str(i > 1 ? " " : ")");
      return;
    }
    default:
      w.Dec(AttributeRaw(a));
  }
}

WHEN_FAILED AttributeWhenFailed(const ATA_ATTRIBUTE &a) {
  if (!a.HasThreshold || a.Threshold == 0) return FAILED_NEVER;
  if (a.Value >= 1 && a.Value <= 0xFD && a.Value <= a.Threshold) return FAILED_NOW;
  if (a.Worst >= 1 && a.Worst <= 0xFD && a.Worst <= a.Threshold) return FAILED_PAST;
  return FAILED_NEVER;
}

void DecodeSmartData(const UINT8 *page, ATA_SMART_DATA *out) {
  *out = ATA_SMART_DATA{};
  out->Revision = Le16(page);
  for (UINTN slot = 0; slot < kAtaAttributeSlots; ++slot) {
    const UINT8 *p = page + 2 + 12 * slot;
    if (p[0] == 0) continue;
    ATA_ATTRIBUTE &a = out->Attribute[out->Count++];
    a.Id = p[0];
    a.Flags = Le16(p + 1);
    a.Value = p[3];
    a.Worst = p[4];
    for (int i = 0; i < 6; ++i) a.Raw[i] = p[5 + i];
  }
  out->OfflineStatus = page[362];
  out->SelfTestStatus = page[363];
  out->OfflineSeconds = Le16(page + 364);
  out->OfflineCapability = page[367];
  out->SmartCapability = Le16(page + 368);
  out->ErrorLogCapability = page[370];
  out->ShortMinutes = page[372];
  out->ExtendedMinutes = page[373] == 0xFF ? Le16(page + 375) : page[373];
  out->ConveyanceMinutes = page[374];
  out->ChecksumOk = AtaChecksumOk(page);
}

void ApplyThresholds(const UINT8 *page, ATA_SMART_DATA *data) {
  data->ThresholdsRead = true;
  data->ThresholdsChecksumOk = AtaChecksumOk(page);
  for (UINTN i = 0; i < data->Count; ++i) {
    ATA_ATTRIBUTE &a = data->Attribute[i];
    for (UINTN slot = 0; slot < kAtaAttributeSlots; ++slot) {
      const UINT8 *p = page + 2 + 12 * slot;
      if (p[0] == a.Id) {
        a.Threshold = p[1];
        a.HasThreshold = true;
        break;
      }
    }
  }
}

namespace {

// The off-line status without bit 7 (automatic off-line collection on),
// except 83h: "in progress" is 03h alone, 83h a reserved value.
UINT8 OfflineState(UINT8 status) { return status == 0x83 ? 0x01 : static_cast<UINT8>(status & 0x7F); }

// The off-line data collection status without the auto-collection bit:
// its sentence ends "Offline data collection activity " + phrase + ".".
const char *OfflinePhrase(UINT8 status) {
  switch (OfflineState(status)) {
    case 0x00: return "was never started";
    case 0x02: return "was completed without error";
    case 0x03: return "is in progress";
    case 0x04: return "was suspended by an interrupting command from host";
    case 0x05: return "was aborted by an interrupting command from host";
    case 0x06: return "was aborted by the device with a fatal error";
    default: return (status & 0x7F) >= 0x40 ? "is in a Vendor Specific state" : "is in a Reserved state";
  }
}

void CopyInto(char *to, UINTN size, const char *from) {
  UINTN n = 0;
  for (; from[n] != 0 && n + 1 < size; ++n) to[n] = from[n];
  to[n] = 0;
}

}  // namespace

const char *OfflineStatusText(UINT8 status) {
  switch (OfflineState(status)) {
    case 0x00: return "Offline data collection activity was never started.";
    case 0x02: return "Offline data collection activity was completed without error.";
    case 0x03: return "Offline data collection activity is in progress.";
    case 0x04: return "Offline data collection activity was suspended by an interrupting command from host.";
    case 0x05: return "Offline data collection activity was aborted by an interrupting command from host.";
    case 0x06: return "Offline data collection activity was aborted by the device with a fatal error.";
    default:
      return (status & 0x7F) >= 0x40 ? "Offline data collection activity is in a Vendor Specific state."
                                      : "Offline data collection activity is in a Reserved state.";
  }
}

const char *OfflineStatusPhrase(UINT8 status) { return OfflinePhrase(status); }

int OfflineStatusPassed(UINT8 status) {
  if ((status & 0x7F) == 0x02) return 1;
  if ((status & 0x7F) == 0x06) return 0;
  return -1;
}

const char *SelfTestStatusText(UINT8 status) {
  switch (status >> 4) {
    case 0x0: return "The previous self-test routine completed without error or no self-test has ever been run.";
    case 0x1: return "The self-test routine was aborted by the host.";
    case 0x2: return "The self-test routine was interrupted by the host with a hard or soft reset.";
    case 0x3: return "A fatal error or unknown test error occurred while the device was executing its self-test routine.";
    case 0x4: return "The previous self-test completed having a test element that failed and the test element that failed is not known.";
    case 0x5: return "The previous self-test completed having the electrical element of the test failed.";
    case 0x6: return "The previous self-test completed having the servo (and/or seek) test element of the test failed.";
    case 0x7: return "The previous self-test completed having the read element of the test failed.";
    case 0x8: return "The previous self-test completed having a test element that failed and the device is suspected of having handling damage.";
    case 0xF: return "Self-test routine in progress.";
    default: return "Reserved self-test status.";
  }
}

void SelfTestStatusPhrase(UINT8 status, char *Text) {
  const char *phrase = nullptr;
  switch (status >> 4) {
    case 0x0: phrase = "completed without error"; break;
    case 0x1: phrase = "was aborted by the host"; break;
    case 0x2: phrase = "was interrupted by the host with a reset"; break;
    case 0x3: phrase = "could not complete due to a fatal or unknown error"; break;
    case 0x4: phrase = "completed with error (unknown test element)"; break;
    case 0x5: phrase = "completed with error (electrical test element)"; break;
    case 0x6: phrase = "completed with error (servo/seek test element)"; break;
    case 0x7: phrase = "completed with error (read test element)"; break;
    case 0x8: phrase = "completed with error (handling damage?)"; break;
    case 0xF: break;
    default: phrase = ""; break;  // 9h-Eh: smartctl gives no phrase
  }
  if (phrase != nullptr) {
    CopyInto(Text, kStatusPhraseSize, phrase);
    return;
  }
  // "in progress, 30% remaining": the low nibble counts tenths left.
  UINT8 percent = static_cast<UINT8>((status & 0x0F) * 10);
  char digits[4];
  UINTN k = 0;
  do {
    digits[k++] = static_cast<char>('0' + percent % 10);
    percent = static_cast<UINT8>(percent / 10);
  } while (percent != 0);
  UINTN n = 0;
  for (const char *p = "in progress, "; *p != 0; ++p) Text[n++] = *p;
  while (k > 0) Text[n++] = digits[--k];
  for (const char *p = "% remaining"; *p != 0; ++p) Text[n++] = *p;
  Text[n] = 0;
}

int SelfTestStatusPassed(UINT8 status) {
  UINT8 s = status >> 4;
  if (s == 0) return 1;
  return s >= 4 && s <= 8 ? 0 : -1;
}

namespace {
UINT16 Word(const UINT8 *identify, UINTN w) { return AtaIdentifyWord(identify, w); }
bool Reported(UINT16 w) { return w != 0x0000 && w != 0xFFFF; }
// Words 83, 84, 87 and 106 are valid when bits 15:14 are 01b.
bool Valid(UINT16 w) { return (w & 0xC000) == 0x4000; }
}  // namespace

void DecodeIdentify(const UINT8 *identify, ATA_IDENTITY *out) {
  *out = ATA_IDENTITY{};
  UINT16 w83 = Word(identify, 83);
  if (Valid(w83) && (w83 & 0x0400) != 0) {
    for (int i = 3; i >= 0; --i) out->Blocks = (out->Blocks << 16) | Word(identify, 100 + i);
  } else {
    out->Blocks = (static_cast<UINT64>(Word(identify, 61)) << 16) | Word(identify, 60);
  }
  out->LogicalSize = 512;
  UINT16 w106 = Word(identify, 106);
  if (Valid(w106) && (w106 & 0x1000) != 0) {
    UINT32 words = (static_cast<UINT32>(Word(identify, 118)) << 16) | Word(identify, 117);
    if (words >= 256 && words <= 0x7FFFFFFFu) out->LogicalSize = words * 2;
  }
  out->PhysicalSize = out->LogicalSize;
  if (Valid(w106) && (w106 & 0x2000) != 0 && (w106 & 0x000F) <= 15)
    out->PhysicalSize = out->LogicalSize << (w106 & 0x000F);
  if (out->PhysicalSize < out->LogicalSize) out->PhysicalSize = out->LogicalSize;  // shifted past 32 bits
  out->Rotation = Word(identify, 217);
  if (Reported(Word(identify, 80))) out->Major = Word(identify, 80);
  out->Minor = Word(identify, 81);
  UINT16 w82 = Word(identify, 82), w85 = Word(identify, 85);
  out->SmartKnown = Reported(w82);  // 85 may well be 0: every feature off
  out->SmartSupported = out->SmartKnown && AtaIdentifyFlag(identify, ATA_IDENTIFY_SMART_SUPPORTED);
  out->SmartEnabled = out->SmartSupported && w85 != 0xFFFF && AtaIdentifyFlag(identify, ATA_IDENTIFY_SMART_ENABLED);
  UINT16 w84 = Word(identify, 84), w87 = Word(identify, 87);
  out->GpLogging = (Valid(w84) && (w84 & 0x0020) != 0) || (Valid(w87) && (w87 & 0x0020) != 0);
  out->Trim = (Word(identify, 169) & 0x0001) != 0;
  UINT16 w69 = Word(identify, 69);
  out->TrimDeterministic = out->Trim && (w69 & 0x4000) != 0;
  out->TrimZeroed = out->Trim && (w69 & 0x0020) != 0;
  UINT16 w206 = Word(identify, 206);
  out->Sct = (w206 & 0x0001) != 0 ? w206 : 0;
  bool blank = true;
  for (UINTN i = 170; i <= 173; ++i) blank = blank && Word(identify, i) == 0xFFFF;
  if (!blank) {
    char id[sizeof out->AdditionalProductId];
    AtaString(identify, 170, 4, id);
    const char *from = id;
    while (*from == ' ') ++from;  // blanks on both sides dropped
    UINTN n = 0;
    Append(out->AdditionalProductId, n, sizeof out->AdditionalProductId, from);
  }
}

const char *AtaMajorName(UINT16 major) {
  static const char *const kNames[] = {nullptr,       "ATA-1",       "ATA-2",       "ATA-3",
                                       "ATA/ATAPI-4", "ATA/ATAPI-5", "ATA/ATAPI-6", "ATA/ATAPI-7",
                                       "ATA8-ACS",    "ACS-2",       "ACS-3",       "ACS-4",
                                       "ACS-5",       "ACS-6",       "ACS-7"};
  if (!Reported(major)) return nullptr;
  for (int bit = 14; bit >= 1; --bit)
    if (major & (1u << bit)) return kNames[bit];
  return nullptr;
}

void AtaVersionText(UINT16 major, UINT16 minor, char *Text) {
  Text[0] = 0;
  const char *name = AtaMajorName(major);
  if (name == nullptr) return;
  UINTN n = 0;
  for (const char *p = name; *p != 0; ++p) Text[n++] = *p;
  if (!Reported(minor)) {
    for (const char *p = " (minor revision not indicated)"; *p != 0; ++p) Text[n++] = *p;
  } else {
    for (const char *p = " (minor revision code 0x"; *p != 0; ++p) Text[n++] = *p;
    for (int shift = 12; shift >= 0; shift -= 4) {
      UINT8 d = static_cast<UINT8>((minor >> shift) & 0xF);
      Text[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    }
    Text[n++] = ')';
  }
  Text[n] = 0;
}

bool SelfTestFailed(UINT8 status) {
  UINT8 s = status >> 4;
  return s >= 3 && s <= 8;
}

const char *SelfTestTypeText(UINT8 type, char *Text) {
  const char *name = nullptr;
  switch (type) {
    case 0x00: name = "Offline"; break;
    case 0x01: name = "Short offline"; break;
    case 0x02: name = "Extended offline"; break;
    case 0x03: name = "Conveyance offline"; break;
    case 0x04: name = "Selective offline"; break;
    case 0x7F: name = "Abort offline test"; break;
    case 0x81: name = "Short captive"; break;
    case 0x82: name = "Extended captive"; break;
    case 0x83: name = "Conveyance captive"; break;
    case 0x84: name = "Selective captive"; break;
    default: break;
  }
  UINTN n = 0;
  Text[0] = 0;
  if (name != nullptr) {
    Append(Text, n, kSelfTestTypeSize, name);
    return Text;
  }
  static const char kDigits[] = "0123456789abcdef";
  Append(Text, n, kSelfTestTypeSize, (type >= 0x40 && type <= 0x7E) || type >= 0x90 ? "Vendor (0x" : "Reserved (0x");
  char hex[4] = {kDigits[type >> 4], kDigits[type & 0x0F], ')', 0};
  Append(Text, n, kSelfTestTypeSize, hex);
  return Text;
}

const char *SelfTestResultText(UINT8 status) {
  switch (status >> 4) {
    case 0x0: return "Completed without error";
    case 0x1: return "Aborted by host";
    case 0x2: return "Interrupted (host reset)";
    case 0x3: return "Fatal or unknown error";
    case 0x4: return "Completed: unknown failure";
    case 0x5: return "Completed: electrical failure";
    case 0x6: return "Completed: servo/seek failure";
    case 0x7: return "Completed: read failure";
    case 0x8: return "Completed: handling damage??";
    case 0x9: return "Unknown status (0x9)";
    case 0xA: return "Unknown status (0xa)";
    case 0xB: return "Unknown status (0xb)";
    case 0xC: return "Unknown status (0xc)";
    case 0xD: return "Unknown status (0xd)";
    case 0xE: return "Unknown status (0xe)";
    default: return "Self-test routine in progress";
  }
}

int SelfTestEntryPassed(UINT8 status) {
  UINT8 s = status >> 4;
  if (s >= 4 && s <= 8) return 0;
  return s == 0 || s >= 9 ? 1 : -1;
}

void DecodeSelfTestLog(const UINT8 *page, SELF_TEST_LOG *out) {
  *out = SELF_TEST_LOG{};
  out->Revision = Le16(page);
  out->Index = page[508];
  out->ChecksumOk = AtaChecksumOk(page);
  out->IndexValid = out->Index <= kSelfTestSlots;
  if (!out->IndexValid || out->Index == 0) return;
  bool passedExtended = false;
  // Newest first: from the index back to descriptor 1, then from 21 down.
  for (UINTN k = 0; k < kSelfTestSlots; ++k) {
    UINTN slot = (out->Index - 1 + kSelfTestSlots - k) % kSelfTestSlots;
    const UINT8 *p = page + 2 + 24 * slot;
    if (AllZero(p, 24)) continue;
    SELF_TEST_ENTRY &e = out->Entry[out->Count++];
    e.Type = p[0];
    e.Status = p[1];
    e.Hours = Le16(p + 2);
    e.Checkpoint = p[4];
    e.Lba = Le32(p + 5);
    if (SelfTestFailed(e.Status)) {
      ++out->Failed;
      if (passedExtended) ++out->Outdated;
    } else if ((e.Type == 0x02 || e.Type == 0x82) && (e.Status >> 4) == 0) {
      passedExtended = true;
    }
  }
}

void DecodeErrorLog(const UINT8 *page, ERROR_LOG *out) {
  *out = ERROR_LOG{};
  out->Version = page[0];
  out->Index = page[1];
  out->ErrorCount = Le16(page + 452);
  out->ChecksumOk = AtaChecksumOk(page);
  out->IndexValid = out->Index <= kErrorLogSlots;
  if (!out->IndexValid || out->Index == 0) return;
  for (UINTN k = 0; k < kErrorLogSlots; ++k) {
    UINTN slot = (out->Index - 1 + kErrorLogSlots - k) % kErrorLogSlots;
    const UINT8 *p = page + 2 + 90 * slot;
    if (AllZero(p, 90)) continue;
    ERROR_ENTRY &e = out->Entry[out->Count];
    e.Number = out->ErrorCount > out->Count ? out->ErrorCount - out->Count : 0;
    ++out->Count;
    // The command data structures, the failing command last in the record.
    for (UINTN c = kErrorCommands; c-- > 0;) {
      const UINT8 *q = p + 12 * c;
      if (AllZero(q, 12)) continue;
      ERROR_COMMAND &cmd = e.Command[e.CommandCount++];
      cmd.DeviceControl = q[0];
      cmd.Features = q[1];
      cmd.Count = q[2];
      cmd.LbaLow = q[3];
      cmd.LbaMid = q[4];
      cmd.LbaHigh = q[5];
      cmd.Device = q[6];
      cmd.Command = q[7];
      cmd.TimestampMs = Le32(q + 8);
    }
    const UINT8 *r = p + 60;
    e.Error = r[1];
    e.Count = r[2];
    e.LbaLow = r[3];
    e.LbaMid = r[4];
    e.LbaHigh = r[5];
    e.Device = r[6];
    e.Status = r[7];
    e.State = r[27];
    e.Hours = Le16(r + 28);
  }
}

UINT32 ErrorLba(const ERROR_ENTRY &e) {
  return Lba24(e.LbaLow, e.LbaMid, e.LbaHigh) | (static_cast<UINT32>(e.Device & 0x0F) << 24);
}

namespace {

struct COMMAND_NAME {
  UINT8 Command;
  const char *Name;
};

// smartctl's names of the commands a drive's error log usually holds.
const COMMAND_NAME kCommands[] = {
    {0x06, "DATA SET MANAGEMENT"},
    {0x0B, "REQUEST SENSE DATA EXT"},
    {0x20, "READ SECTOR(S)"},
    {0x24, "READ SECTOR(S) EXT"},
    {0x25, "READ DMA EXT"},
    {0x27, "READ NATIVE MAX ADDRESS EXT [OBS-ACS-3]"},
    {0x29, "READ MULTIPLE EXT"},
    {0x2F, "READ LOG EXT"},
    {0x30, "WRITE SECTOR(S)"},
    {0x34, "WRITE SECTORS(S) EXT"},
    {0x35, "WRITE DMA EXT"},
    {0x37, "SET NATIVE MAX ADDRESS EXT [OBS-ACS-3]"},
    {0x39, "WRITE MULTIPLE EXT"},
    {0x3F, "WRITE LOG EXT"},
    {0x40, "READ VERIFY SECTOR(S)"},
    {0x42, "READ VERIFY SECTOR(S) EXT"},
    {0x47, "READ LOG DMA EXT"},
    {0x57, "WRITE LOG DMA EXT"},
    {0x60, "READ FPDMA QUEUED"},
    {0x61, "WRITE FPDMA QUEUED"},
    {0x64, "SEND FPDMA QUEUED"},
    {0x65, "RECEIVE FPDMA QUEUED"},
    {0x90, "EXECUTE DEVICE DIAGNOSTIC"},
    {0xA0, "PACKET"},
    {0xA1, "IDENTIFY PACKET DEVICE"},
    {0xB4, "SANITIZE DEVICE"},
    {0xC4, "READ MULTIPLE"},
    {0xC5, "WRITE MULTIPLE"},
    {0xC8, "READ DMA"},
    {0xCA, "WRITE DMA"},
    {0xE0, "STANDBY IMMEDIATE"},
    {0xE1, "IDLE IMMEDIATE"},
    {0xE2, "STANDBY"},
    {0xE3, "IDLE"},
    {0xE4, "READ BUFFER"},
    {0xE5, "CHECK POWER MODE"},
    {0xE6, "SLEEP"},
    {0xE7, "FLUSH CACHE"},
    {0xE8, "WRITE BUFFER"},
    {0xEA, "FLUSH CACHE EXT"},
    {0xEC, "IDENTIFY DEVICE"},
    {0xF1, "SECURITY SET PASSWORD"},
    {0xF2, "SECURITY UNLOCK"},
    {0xF3, "SECURITY ERASE PREPARE"},
    {0xF4, "SECURITY ERASE UNIT"},
    {0xF5, "SECURITY FREEZE LOCK"},
};

// The sub-commands of SET FEATURES (EFh, by its features register) and of
// SMART (B0h), as smartctl names them; others are "[Reserved subcommand]".
const COMMAND_NAME kSetFeatures[] = {
    {0x02, "Enable write cache"},         {0x03, "Set transfer mode"},
    {0x05, "Enable APM"},                 {0x06, "Enable Pwr-Up In Standby"},
    {0x07, "Set device spin-up"},         {0x0A, "Enable CFA power mode 1"},
    {0x10, "Enable SATA feature"},        {0x20, "Set Time-ltd R/W WCT"},
    {0x21, "Set Time-ltd R/W EH"},        {0x41, "Enable Free-fall Control"},
    {0x43, "Set Max Host I/F S Times"},   {0x4A, "Ext. Power Conditions"},
    {0x55, "Disable read look-ahead"},    {0x66, "Disable revert defaults"},
    {0x69, "LPS Error Reporting Control"}, {0x82, "Disable write cache"},
    {0x85, "Disable APM"},                {0x86, "Disable Pwr-Up In Standby"},
    {0x8A, "Disable CFA power mode 1"},   {0x90, "Disable SATA feature"},
    {0xAA, "Enable read look-ahead"},     {0xC1, "Disable Free-fall Control"},
    {0xC3, "Sense Data Reporting"},       {0xCC, "Enable revert to defaults"},
};
const COMMAND_NAME kSmart[] = {
    {0xD0, "READ DATA"},
    {0xD1, "READ ATTRIBUTE THRESHOLDS [OBS-4]"},
    {0xD2, "ENABLE/DISABLE ATTRIBUTE AUTOSAVE"},
    {0xD3, "SAVE ATTRIBUTE VALUES [OBS-6]"},
    {0xD4, "EXECUTE OFF-LINE IMMEDIATE"},
    {0xD5, "READ LOG"},
    {0xD6, "WRITE LOG"},
    {0xD7, "WRITE ATTRIBUTE THRESHOLDS [NS, OBS-4]"},
    {0xD8, "ENABLE OPERATIONS"},
    {0xD9, "DISABLE OPERATIONS"},
    {0xDA, "RETURN STATUS"},
    {0xDB, "EN/DISABLE AUTO OFFLINE [NS (SFF-8035i)]"},
};

const char *Lookup(const COMMAND_NAME *table, UINTN count, UINT8 key) {
  for (UINTN i = 0; i < count; ++i)
    if (table[i].Command == key) return table[i].Name;
  return nullptr;
}

// The error register's bits' names for each kind of command, indexed by bit
// number (bit 0 first); the text lists them bit 7 first.
const char *const kReadBits[8] = {"AMNF", "NM", "ABRT", "MCR", "IDNF", "MC", "UNC", "ICRC"};
const char *const kWriteBits[8] = {"AMNF", "NM", "ABRT", "MCR", "IDNF", "MC", "WP", "ICRC"};
const char *const kPioWriteBits[8] = {nullptr, "NM", "ABRT", "MCR", "IDNF", "MC", "WP", nullptr};
const char *const kLogBits[8] = {"obs", nullptr, "ABRT", nullptr, "IDNF", nullptr, "UNC", nullptr};
const char *const kLogWriteBits[8] = {"obs", nullptr, "ABRT", nullptr, "IDNF", nullptr, nullptr, nullptr};
const char *const kOfflineBits[8] = {nullptr, nullptr, "ABRT", nullptr, "IDNF", nullptr, nullptr, nullptr};
const char *const kAbortBits[8] = {nullptr, nullptr, "ABRT", nullptr, nullptr, nullptr, nullptr, nullptr};

// SMART's sub-commands: the reads, the log write, the off-line run, the rest.
bool SmartErrorMeaning(UINT8 features, ERROR_MEANING *out) {
  switch (features) {
    case 0xD0:
    case 0xD1:
    case 0xD5: out->Bits = kLogBits; return true;
    case 0xD6: out->Bits = kLogWriteBits; return true;
    case 0xD4: out->Bits = kOfflineBits; return true;
    case 0xD2:
    case 0xD3:
    case 0xD8:
    case 0xD9:
    case 0xDA:
    case 0xDB: out->Bits = kAbortBits; return true;
    default: return false;
  }
}

}  // namespace

UINT32 Lba24(UINT8 low, UINT8 mid, UINT8 high) {
  return (static_cast<UINT32>(high) << 16) | (static_cast<UINT32>(mid) << 8) | low;
}

bool AtaCommandText(UINT8 command, UINT8 features, char *Text) {
  UINTN n = 0;
  Text[0] = 0;
  if (command == 0xEF || command == 0xB0) {
    bool smart = command == 0xB0;
    const char *sub = smart ? Lookup(kSmart, sizeof kSmart / sizeof kSmart[0], features)
                            : Lookup(kSetFeatures, sizeof kSetFeatures / sizeof kSetFeatures[0], features);
    if (!smart && features >= 0xF0) sub = "Reserved for CFA";
    Append(Text, n, kCommandNameSize, smart ? "SMART" : "SET FEATURES");
    if (smart && sub != nullptr) {
      Append(Text, n, kCommandNameSize, " ");
      Append(Text, n, kCommandNameSize, sub);
    } else {
      Append(Text, n, kCommandNameSize, " [");
      Append(Text, n, kCommandNameSize, sub != nullptr ? sub : "Reserved subcommand");
      Append(Text, n, kCommandNameSize, "]");
    }
    return true;
  }
  const char *name = Lookup(kCommands, sizeof kCommands / sizeof kCommands[0], command);
  if (name == nullptr) return false;
  Append(Text, n, kCommandNameSize, name);
  return true;
}

bool ErrorMeaning(UINT8 command, UINT8 features, ERROR_MEANING *out) {
  *out = ERROR_MEANING{};
  switch (command) {
    case 0xB0:
      return SmartErrorMeaning(features, out);
    case 0xC8:
    case 0x25:
      out->Sectors = true;
      [[fallthrough]];
    case 0x60:
      out->Bits = kReadBits;
      out->Lba = true;
      return true;
    case 0x35:
      out->Sectors = true;
      [[fallthrough]];
    case 0xCA:
    case 0x61:
      out->Bits = kWriteBits;
      out->Lba = true;
      return true;
    case 0x20:
    case 0x24:
    case 0x40:
    case 0x42:
      out->Bits = kReadBits;
      out->NoIcrc = true;
      out->Lba = true;
      return true;
    case 0x30:
    case 0x34:
      out->Bits = kPioWriteBits;
      out->Lba = true;
      return true;
    case 0x2F:
      out->Bits = kLogBits;
      return true;
    case 0x00:
    case 0xEF:
      out->Bits = kAbortBits;
      return true;
    default:
      return false;
  }
}

void ErrorBitsText(UINT8 error, const ERROR_MEANING &m, char *Text) {
  UINTN n = 0;
  Text[0] = 0;
  for (int bit = 7; bit >= 0; --bit) {
    if ((error & (1u << bit)) == 0 || m.Bits[bit] == nullptr || (bit == 7 && m.NoIcrc)) continue;
    if (n != 0) Append(Text, n, kErrorBitsTextSize, ", ");
    Append(Text, n, kErrorBitsTextSize, m.Bits[bit]);
  }
}

const char *ErrorStateText(UINT8 state) {
  switch (state & 0x0F) {
    case 0x1: return "in the sleep state";
    case 0x2: return "in the standby mode";
    case 0x3: return "active or idle";
    case 0x4: return "doing SMART Offline or Self-test";
    default: return "in an unknown state";
  }
}

void AtaString(const UINT8 *identify, UINTN firstWord, UINTN words, char *Text) {
  AtaIdentifyString(identify, {static_cast<UINT16>(firstWord), static_cast<UINT16>(words)},
                    reinterpret_cast<UINT8 *>(Text));
  UINTN n = 2 * words;
  while (n > 0 && (Text[n - 1] == ' ' || Text[n - 1] == 0)) --n;
  UINTN start = 0;
  while (start < n && Text[start] == ' ') ++start;
  for (UINTN i = 0; i < n - start; ++i) Text[i] = Text[start + i];
  Text[n - start] = 0;
}

}  // namespace diag
