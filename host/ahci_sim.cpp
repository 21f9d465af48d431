#include "host/ahci_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {

// {5B0E3A1C-7D24-4F6B-9C1E-2A8D4F6E0B37}
const EFI_GUID kSataDeviceMarkerGuid = {0x5B0E3A1C, 0x7D24, 0x4F6B, {0x9C, 0x1E, 0x2A, 0x8D, 0x4F, 0x6E, 0x0B, 0x37}};

namespace {

// The drive's own numbers, written out here rather than taken from the
// driver, so that a wrong value on either side shows up.
constexpr UINT8 kAtaSmart = 0xB0;
constexpr UINT8 kKeyMid = 0x4F;
constexpr UINT8 kKeyHigh = 0xC2;
constexpr UINT8 kExceededMid = 0xF4;
constexpr UINT8 kExceededHigh = 0x2C;
constexpr UINT32 kSector = 512;

constexpr UINT8 kReadData = 0xD0;
constexpr UINT8 kAutosave = 0xD2;
constexpr UINT8 kOfflineImmediate = 0xD4;
constexpr UINT8 kReadLog = 0xD5;
constexpr UINT8 kWriteLog = 0xD6;
constexpr UINT8 kEnableOperations = 0xD8;
constexpr UINT8 kDisableOperations = 0xD9;
constexpr UINT8 kReturnStatus = 0xDA;

constexpr size_t kSelfTestStatusByte = 363;
constexpr UINT8 kSelfTestInProgress = 0xF9;  // in progress, 90 % to go
constexpr UINT8 kSelfTestAborted = 0x10;     // aborted by the host

// Which records belong to which drive (the bus driver's own bookkeeping).
std::map<const void *, SataDrive *> &Drives() {
  static std::map<const void *, SataDrive *> drives;
  return drives;
}

EFI_STATUS Dispatch(DISK_SMART_SATA_RECORD *record, AtaSlot slot, ATA_COMMAND_BLOCK *block, BOOLEAN to_device) {
  auto it = Drives().find(record);
  if (it == Drives().end()) {
    std::fprintf(stderr, "host::AhciSim: %s command for a record that is not a simulated drive's\n",
                 AtaSlotName(slot));
    return EFI_INVALID_PARAMETER;
  }
  return it->second->OnCommand(slot, block, to_device);
}

// The function table entries. The block parameter is this command's own
// copy; scribbling on it must not reach the sender.
EFI_STATUS EFIAPI DataInT(DISK_SMART_SATA_RECORD *record, ATA_COMMAND_BLOCK block, BOOLEAN to_device) {
  return Dispatch(record, AtaSlot::DataIn, &block, to_device);
}
EFI_STATUS EFIAPI DataTransferT(DISK_SMART_SATA_RECORD *record, ATA_COMMAND_BLOCK block, BOOLEAN to_device) {
  return Dispatch(record, AtaSlot::DataTransfer, &block, to_device);
}
EFI_STATUS EFIAPI NonDataT(DISK_SMART_SATA_RECORD *record, ATA_COMMAND_BLOCK block) {
  return Dispatch(record, AtaSlot::NonData, &block, FALSE);
}

}  // namespace

const char *AtaSlotName(AtaSlot slot) {
  switch (slot) {
    case AtaSlot::DataIn:
      return "data-in";
    case AtaSlot::DataTransfer:
      return "data-transfer";
    case AtaSlot::NonData:
      return "non-data";
  }
  return "?";
}

std::array<UINT8, sizeof(ATA_COMMAND_BLOCK)> AtaReceived::Bytes() const {
  std::array<UINT8, sizeof(ATA_COMMAND_BLOCK)> bytes;
  std::memcpy(bytes.data(), &block, sizeof block);
  return bytes;
}

// ---- SataDrive --------------------------------------------------------------

SataDrive::SataDrive(AhciSim &bus, Firmware &fw, UINT8 port) : bus_(bus), fw_(fw) {
  functions_.DataIn = DataInT;
  functions_.DataTransfer = DataTransferT;
  functions_.NonData = NonDataT;
  record_.Port = port;
  record_.DeviceType = 0;
  record_.ReceivedFis = fis_.data();
  record_.Functions = &functions_;
  SetSmartSupported(true);
  SetSelfTestSupported(true);
  SetSmartEnabledInRecord(true);
  std::string port_text = std::to_string(port);
  SetName(u"ATA Disk " + std::u16string(port_text.begin(), port_text.end()));
  record_.DeviceHandle = fw_.InstallNew(kSataDeviceMarkerGuid, this);
  Drives()[&record_] = this;
}

SataDrive::~SataDrive() {
  Drives().erase(&record_);
  if (record_.DeviceHandle != nullptr && fw_.Lookup(record_.DeviceHandle, kSataDeviceMarkerGuid) == this)
    fw_.Uninstall(record_.DeviceHandle, kSataDeviceMarkerGuid, this);
}

UINT16 SataDrive::IdentifyWord(unsigned word) const {
  return static_cast<UINT16>(record_.IdentifyData[2 * word] | (record_.IdentifyData[2 * word + 1] << 8));
}

void SataDrive::SetIdentifyWord(unsigned word, UINT16 value) {
  record_.IdentifyData[2 * word] = static_cast<UINT8>(value);
  record_.IdentifyData[2 * word + 1] = static_cast<UINT8>(value >> 8);
}

void SataDrive::SetIdentifyBit(unsigned word, unsigned bit, bool on) {
  UINT16 mask = static_cast<UINT16>(1u << bit);
  UINT16 value = IdentifyWord(word);
  SetIdentifyWord(word, static_cast<UINT16>(on ? value | mask : value & ~mask));
}

void SataDrive::SetSmartEnabled(bool on) {
  smart_enabled = on;
  Reidentify();
}

void SataDrive::SetName(const std::u16string &name) {
  name_ = name;
  name_table_[0] = {language_.data(), name_.data()};
  name_table_[1] = {nullptr, nullptr};
  record_.NameTable = name_table_;
}

void SataDrive::RemoveName() { record_.NameTable = nullptr; }

void SataDrive::RemoveNameEntry() {
  name_table_[0] = {nullptr, nullptr};
  record_.NameTable = name_table_;
}

void SataDrive::SetThresholdExceeded(bool exceeded) {
  status_lba_mid = exceeded ? kExceededMid : kKeyMid;
  status_lba_high = exceeded ? kExceededHigh : kKeyHigh;
}

std::vector<AtaReceived> SataDrive::Received() const {
  std::vector<AtaReceived> mine;
  std::copy_if(bus_.received.begin(), bus_.received.end(), std::back_inserter(mine),
               [&](const AtaReceived &r) { return r.record == &record_; });
  return mine;
}

void SataDrive::FailCommand(std::optional<AtaSlot> slot, std::optional<UINT8> sub_command, EFI_STATUS status,
                            int times) {
  failures_.push_back(Failure{slot, sub_command, status, times});
}

bool SataDrive::InjectedStatus(AtaSlot slot, UINT8 sub_command, EFI_STATUS *status) {
  for (auto &f : failures_) {
    if (f.times == 0) continue;
    if (f.slot && *f.slot != slot) continue;
    if (f.sub_command && *f.sub_command != sub_command) continue;
    if (f.times > 0) --f.times;
    *status = f.status;
    return true;
  }
  return false;
}

EFI_STATUS SataDrive::OnCommand(AtaSlot slot, ATA_COMMAND_BLOCK *block, BOOLEAN to_device) {
  size_t entry = bus_.received.size();
  bus_.received.push_back(AtaReceived{&record_, slot, to_device, *block, EFI_SUCCESS});

  EFI_STATUS status = fw_.Decide(Svc::SataCommand);
  bool injected = status != EFI_SUCCESS || InjectedStatus(slot, block->Features, &status);
  if (!injected || !EFI_ERROR(status)) {
    EFI_STATUS ran = Run(slot, *block, to_device);
    if (!injected || EFI_ERROR(ran)) status = ran;
  }
  bus_.received[entry].returned = status;
  if (scribble) std::memset(static_cast<void *>(block), 0xEE, sizeof *block);
  return status;
}

EFI_STATUS SataDrive::Run(AtaSlot slot, const ATA_COMMAND_BLOCK &block, BOOLEAN to_device) {
  if (block.Command != kAtaSmart || block.LbaMid != kKeyMid || block.LbaHigh != kKeyHigh) return EFI_DEVICE_ERROR;
  UINT8 sub = block.Features;
  if (!smart_enabled && sub != kEnableOperations) return EFI_DEVICE_ERROR;

  bool reading = slot != AtaSlot::NonData && !to_device;
  bool writing = slot == AtaSlot::DataTransfer && to_device;
  switch (sub) {
    case kReadData:
      return reading ? RunTransfer(block, 1, false) : EFI_DEVICE_ERROR;
    case kReadLog:
      return reading ? RunTransfer(block, block.SectorCount, false) : EFI_DEVICE_ERROR;
    case kWriteLog:
      return writing ? RunTransfer(block, block.SectorCount, true) : EFI_DEVICE_ERROR;
    case kAutosave:
    case kOfflineImmediate:
    case kEnableOperations:
    case kDisableOperations:
    case kReturnStatus:
      return slot == AtaSlot::NonData ? RunNonData(block) : EFI_DEVICE_ERROR;
    default:
      return EFI_DEVICE_ERROR;
  }
}

EFI_STATUS SataDrive::RunNonData(const ATA_COMMAND_BLOCK &block) {
  switch (block.Features) {
    case kAutosave:
      if (block.SectorCount == 0xF1) {
        autosave = true;
      } else if (block.SectorCount == 0x00) {
        autosave = false;
      } else {
        return EFI_DEVICE_ERROR;
      }
      return EFI_SUCCESS;
    case kOfflineImmediate:
      if (block.LbaLow == 1 || block.LbaLow == 2) {
        self_test = block.LbaLow == 1 ? SelfTest::Short : SelfTest::Extended;
        smart_data[kSelfTestStatusByte] = kSelfTestInProgress;
      } else if (block.LbaLow == 0x7F && self_test != SelfTest::None) {
        self_test = SelfTest::None;
        smart_data[kSelfTestStatusByte] = kSelfTestAborted;
      }
      return EFI_SUCCESS;
    case kEnableOperations:
      smart_enabled = true;
      return EFI_SUCCESS;
    case kDisableOperations:
      smart_enabled = false;
      return EFI_SUCCESS;
    case kReturnStatus:
      AnswerStatus();
      return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS SataDrive::RunTransfer(const ATA_COMMAND_BLOCK &block, UINT32 sectors, bool to_device) {
  if (block.ByteCount != sectors * kSector) return EFI_DEVICE_ERROR;
  if (block.ByteCount == 0) return EFI_SUCCESS;
  if (block.DataBuffer == nullptr) return EFI_INVALID_PARAMETER;
  auto *buffer = static_cast<UINT8 *>(block.DataBuffer);
  if (block.Features == kReadData) {
    std::memcpy(buffer, smart_data.data(), kSector);
    return EFI_SUCCESS;
  }
  std::vector<UINT8> &log = logs[block.LbaLow];
  if (to_device) {
    if (log.size() < block.ByteCount) log.resize(block.ByteCount, 0);
    std::memcpy(log.data(), buffer, block.ByteCount);
  } else {
    std::vector<UINT8> sectors_read(block.ByteCount, 0);
    std::copy_n(log.begin(), std::min<size_t>(log.size(), block.ByteCount), sectors_read.begin());
    std::memcpy(buffer, sectors_read.data(), block.ByteCount);
  }
  return EFI_SUCCESS;
}

void SataDrive::AnswerStatus() {
  if (fis_answer == FisAnswer::NotWritten) return;
  UINT8 *d2h = fis_.data() + 0x40;
  std::memset(d2h, 0, 0x14);
  d2h[0] = fis_answer == FisAnswer::Written ? 0x34 : wrong_fis_type;  // FIS type
  d2h[1] = 0x40;                                            // interrupt bit
  d2h[2] = 0x50;                                            // status: DRDY, DSC
  d2h[5] = status_lba_mid;                                  // 0x45
  d2h[6] = status_lba_high;                                 // 0x46
}

// ---- AhciSim ----------------------------------------------------------------

SataDrive &AhciSim::AddDrive(std::optional<UINT8> port) {
  UINT8 p = port.value_or(next_port_);
  next_port_ = static_cast<UINT8>(p + 1);
  drives_.push_back(std::make_unique<SataDrive>(*this, fw_, p));
  return *drives_.back();
}

}  // namespace host
