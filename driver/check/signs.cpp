// Identity and early signs for the report.
#include "check/signs.h"

#include "ata/smart_block.h"
#include "bus/records.h"
#include "lib/pool_block.h"

namespace {

// The S.M.A.R.T. READ DATA page: 30 attributes of 12 bytes from byte 2 (id,
// flags, value, worst, 6 raw bytes, reserved); 0 is an empty slot.
constexpr UINTN kAttributes = 30;
constexpr UINTN kAttributeOffset = 2;
constexpr UINTN kAttributeSize = 12;
constexpr UINTN kRawOffset = 5;
static_assert(kAttributeOffset + kAttributes * kAttributeSize <= SMART_SECTOR_SIZE - 1);

// The attributes read, in the order they are looked for: the counters (in
// DISK_SMART_REPORT_ENTRY::Counters order), power-on hours, then the
// temperature, 194 before 190 (190 only when 194 is absent).
constexpr UINT8 kSataSigns[] = {5, 187, 188, 197, 198, 9, 194, 190};
constexpr UINTN kPowerOnHoursSign = 5;

// NVMe 128-bit counters: their offset in the log, and in the entry.
struct COUNTER_FIELD {
  UINT8 Log;
  UINT8 Entry;
};
constexpr COUNTER_FIELD kNvmeCounters[] = {
    {offsetof(NVME_SMART_HEALTH_LOG, PowerOnHours), offsetof(DISK_SMART_REPORT_ENTRY, PowerOnHours)},
    {offsetof(NVME_SMART_HEALTH_LOG, MediaErrors), offsetof(DISK_SMART_REPORT_ENTRY, Counters[DISK_SMART_REPORT_MEDIA_ERRORS])},
    {offsetof(NVME_SMART_HEALTH_LOG, ErrorLogEntries),
     offsetof(DISK_SMART_REPORT_ENTRY, Counters[DISK_SMART_REPORT_ERROR_LOG_ENTRIES])},
    {offsetof(NVME_SMART_HEALTH_LOG, UnsafeShutdowns),
     offsetof(DISK_SMART_REPORT_ENTRY, Counters[DISK_SMART_REPORT_UNSAFE_SHUTDOWNS])},
};
static_assert(offsetof(NVME_SMART_HEALTH_LOG, ErrorLogEntries) < 256 && sizeof(DISK_SMART_REPORT_ENTRY) < 256);

// IDENTIFY words 84 and 87: bit 8 WWN, bits 15-14 01b when the word is valid.
constexpr UINT16 kValidMask = 0xC000;
constexpr UINT16 kValid = 0x4000;
constexpr UINT16 kWwnBit = 0x0100;
constexpr UINTN kWwnWord = 108;

bool WordSays(const UINT8 *identify, UINTN word, UINT16 bit) {
  UINT16 value = AtaIdentifyWord(identify, word);
  return (value & kValidMask) == kValid && (value & bit) != 0;
}

UINT64 Little(const UINT8 *bytes, UINTN count) {
  UINT64 value = 0;
  while (count-- != 0) value = value << 8 | bytes[count];
  return value;
}

// A 128-bit little-endian counter, saturating at 2^64 - 1.
UINT64 Saturated(const UINT8 *bytes) { return Little(bytes + 8, 8) != 0 ? ~0ull : Little(bytes, 8); }

bool Padding(UINT8 c) { return c == ' ' || c == 0; }

}  // namespace

VOID ReportText(CHAR8 *Field, UINTN Size, const UINT8 *Text, UINTN Count) {
  while (Count != 0 && Padding(Text[0])) ++Text, --Count;
  while (Count != 0 && Padding(Text[Count - 1])) --Count;
  for (UINTN i = 0; i < Size; ++i)
    Field[i] = i >= Count ? 0 : Text[i] >= 0x20 && Text[i] <= 0x7E ? static_cast<CHAR8>(Text[i]) : '?';
}

VOID AtaIdentity(const UINT8 *Identify, DISK_SMART_REPORT_ENTRY *Found) {
  UINT8 text[2 * ATA_IDENTIFY_SERIAL_NUMBER.Words];
  AtaIdentifyString(Identify, ATA_IDENTIFY_SERIAL_NUMBER, text);
  ReportText(Found->SerialNumber, sizeof Found->SerialNumber, text, sizeof text);
  AtaIdentifyString(Identify, ATA_IDENTIFY_FIRMWARE_REVISION, text);
  ReportText(Found->FirmwareRevision, sizeof Found->FirmwareRevision, text, 2 * ATA_IDENTIFY_FIRMWARE_REVISION.Words);
  if (WordSays(Identify, 87, kWwnBit) || WordSays(Identify, 84, kWwnBit)) {
    UINT64 wwn = 0;
    for (UINTN w = kWwnWord; w < kWwnWord + 4; ++w) wwn = wwn << 16 | AtaIdentifyWord(Identify, w);
    Found->WorldWideName = wwn;
    Found->Present |= DISK_SMART_REPORT_HAS_WWN;
  }
}

VOID ReadAtaSigns(VOID *Device, DISK_SMART_REPORT_ENTRY *Found) {
  PoolBlock page(gDriver.BootServices);
  if (EFI_ERROR(page.Allocate(SMART_SECTOR_SIZE))) return;
  if (EFI_ERROR(SmartReadDataPage(Device, page.Get()))) return;
  const UINT8 *data = page.As<const UINT8>();
  UINT8 sum = 0;
  for (UINTN i = 0; i < SMART_SECTOR_SIZE; ++i) sum = static_cast<UINT8>(sum + data[i]);
  if (sum != 0) return;
  UINT32 present = DISK_SMART_REPORT_HAS_SIGNS_READ;
  for (UINTN sign = 0; sign < sizeof kSataSigns; ++sign) {
    UINT32 bit = sign < DISK_SMART_REPORT_COUNTERS ? DISK_SMART_REPORT_HAS_COUNTER(sign)
                 : sign == kPowerOnHoursSign      ? DISK_SMART_REPORT_HAS_POWER_ON_HOURS
                                                  : DISK_SMART_REPORT_HAS_TEMPERATURE;
    for (UINTN a = 0; a < kAttributes && (present & bit) == 0; ++a) {
      const UINT8 *attribute = data + kAttributeOffset + a * kAttributeSize;
      if (attribute[0] != kSataSigns[sign]) continue;
      UINT64 raw = Little(attribute + kRawOffset, 6);
      if (sign < DISK_SMART_REPORT_COUNTERS) Found->Counters[sign] = raw;
      else if (sign == kPowerOnHoursSign) Found->PowerOnHours = static_cast<UINT32>(raw);
      else Found->Temperature = static_cast<INT8>(raw);  // raw byte 0, signed
      present |= bit;
    }
  }
  Found->Present |= present;
}

VOID NvmeIdentity(const UINT8 *SerialNumber, const UINT8 *FirmwareRevision, DISK_SMART_REPORT_ENTRY *Found) {
  ReportText(Found->SerialNumber, sizeof Found->SerialNumber, SerialNumber, sizeof Found->SerialNumber);
  ReportText(Found->FirmwareRevision, sizeof Found->FirmwareRevision, FirmwareRevision,
             sizeof Found->FirmwareRevision);
}

VOID ReadNvmeIdentity(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, DISK_SMART_REPORT_ENTRY *Found) {
  PoolBlock block(gDriver.BootServices);
  const NVME_IDENTIFY_CONTROLLER *data = nullptr;
  if (!EFI_ERROR(NvmeReadIdentifyController(PassThru, NVME_COMMAND_TIMEOUT, &block, &data, nullptr)))
    NvmeIdentity(data->SN, data->FR, Found);
}

VOID NvmeSigns(const NVME_SMART_HEALTH_LOG &Log, DISK_SMART_REPORT_ENTRY *Found) {
  Found->AvailableSpare = Log.AvailableSpare;
  Found->AvailableSpareThreshold = Log.AvailableSpareThreshold;
  Found->PercentageUsed = Log.PercentageUsed;
  for (const COUNTER_FIELD &field : kNvmeCounters)
    *reinterpret_cast<UINT64 *>(reinterpret_cast<UINT8 *>(Found) + field.Entry) =
        Saturated(reinterpret_cast<const UINT8 *>(&Log) + field.Log);
  UINT32 present = DISK_SMART_REPORT_HAS_SIGNS_READ | DISK_SMART_REPORT_HAS_AVAILABLE_SPARE |
                   DISK_SMART_REPORT_HAS_AVAILABLE_SPARE_THRESHOLD | DISK_SMART_REPORT_HAS_PERCENTAGE_USED |
                   DISK_SMART_REPORT_HAS_POWER_ON_HOURS | DISK_SMART_REPORT_HAS_COUNTER(0) |
                   DISK_SMART_REPORT_HAS_COUNTER(1) | DISK_SMART_REPORT_HAS_COUNTER(2);
  UINT16 kelvin = Log.CompositeTemperature;
  if (kelvin != 0) {
    Found->Temperature = static_cast<INT16>(kelvin - 273);
    present |= DISK_SMART_REPORT_HAS_TEMPERATURE;
  }
  Found->Present |= present;
}
