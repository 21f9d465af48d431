// A simulated AHCI bus driver with simulated SATA drives behind it.
//
// Each drive has a SATA record laid out as the AHCI bus driver hands it over
// (DISK_SMART_SATA_RECORD: zero-filled, then its device handle, port, device
// type, IDENTIFY data, name table, received-FIS area and function table),
// and a function table whose data-in, data-transfer and non-data commands
// run a model of an ATA drive's S.M.A.R.T. feature set:
//
//   READ DATA (0xD0)       512 bytes of `smart_data`, through data-in or data-transfer (ToDevice FALSE)
//   ATTRIBUTE AUTOSAVE     0xD2, count 0xF1 sets `autosave`, 0x00 clears it, anything else aborts
//   EXECUTE OFF-LINE IMM.  0xD4, LbaLow 1/2 start a short/extended self-test (byte 363 = 0xF9),
//                          0x7F aborts a running one (byte 363 = 0x10), other modes are accepted
//   READ LOG (0xD5)        SectorCount sectors of `logs[LbaLow]` (zero beyond what is stored)
//   WRITE LOG (0xD6)       SectorCount sectors into `logs[LbaLow]`, data-transfer ToDevice TRUE only
//   ENABLE / DISABLE OPS   0xD8 / 0xD9 set / clear `smart_enabled` (not the record's IDENTIFY copy:
//                          call Reidentify() for what a new IDENTIFY would show)
//   RETURN STATUS (0xDA)   writes a D2H register FIS into the received-FIS area (see FisAnswer)
//
// The drive aborts (the command answers EFI_DEVICE_ERROR) a block without the
// S.M.A.R.T. pattern (Command 0xB0, LbaMid 0x4F, LbaHigh 0xC2), any
// sub-command but ENABLE OPERATIONS while S.M.A.R.T. is off, an unknown
// sub-command, one sent through the wrong command (a data phase that does not
// match the sub-command), and a data block whose ByteCount is not its
// sectors x 512; a data block with a null buffer and a non-zero ByteCount
// gives EFI_INVALID_PARAMETER. A transfer of 0 sectors moves nothing and
// succeeds. The command moves exactly ByteCount bytes, so the sanitizers see a
// buffer that is too small.
//
// Every block is recorded as it arrived, before anything acts on it. Destroy
// the simulation before its firmware.
#pragma once
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "entry/driver.h"
#include "host/firmware.h"

namespace host {

// The bus driver's commands that receive a block.
enum class AtaSlot { DataIn, DataTransfer, NonData };
const char *AtaSlotName(AtaSlot slot);

// One block as a drive received it.
struct AtaReceived {
  const DISK_SMART_SATA_RECORD *record;  // which drive
  AtaSlot slot;
  BOOLEAN to_device;        // FALSE for the non-data command
  ATA_COMMAND_BLOCK block;  // the drive's own copy, as it arrived
  EFI_STATUS returned;      // what the command answered
  std::array<UINT8, sizeof(ATA_COMMAND_BLOCK)> Bytes() const;
};

// The marker protocol on every simulated drive's device handle (its
// interface is the SataDrive).
extern const EFI_GUID kSataDeviceMarkerGuid;

class AhciSim;

class SataDrive {
 public:
  // What RETURN STATUS leaves in the received-FIS area.
  enum class FisAnswer {
    Written,     // D2H register FIS: type 0x34 at 0x40, status_lba_mid at 0x45, status_lba_high at 0x46
    NotWritten,  // the area is left as it is
    WrongType,   // as Written, but the type byte is `wrong_fis_type` (0x27, a host-to-device FIS, unless set)
  };
  enum class SelfTest { None, Short, Extended };

  SataDrive(AhciSim &bus, Firmware &fw, UINT8 port);
  ~SataDrive();
  SataDrive(const SataDrive &) = delete;
  SataDrive &operator=(const SataDrive &) = delete;

  // ---- The record -------------------------------------------------------
  DISK_SMART_SATA_RECORD *Record() { return &record_; }
  VOID *Device() { return &record_; }
  EFI_HANDLE Handle() const { return record_.DeviceHandle; }
  DISK_SMART_AHCI_FUNCTIONS &Functions() { return functions_; }
  UINT8 *Fis() { return fis_.data(); }
  static constexpr size_t kFisAreaSize = 0x100;

  void SetDeviceType(UINT32 type) { record_.DeviceType = type; }
  UINT16 IdentifyWord(unsigned word) const;
  void SetIdentifyWord(unsigned word, UINT16 value);
  void SetIdentifyBit(unsigned word, unsigned bit, bool on);
  // Word 82 bit 0, word 84 bit 1, word 85 bit 0. All set for a new drive.
  void SetSmartSupported(bool on) { SetIdentifyBit(82, 0, on); }
  void SetSelfTestSupported(bool on) { SetIdentifyBit(84, 1, on); }
  void SetSmartEnabledInRecord(bool on) { SetIdentifyBit(85, 0, on); }
  // The drive's S.M.A.R.T. state and the record's word 85 bit 0 together, as
  // after the bus driver identified the drive.
  void SetSmartEnabled(bool on);
  // Word 85 bit 0 of the record from the drive's current state.
  void Reidentify() { SetSmartEnabledInRecord(smart_enabled); }
  // Entry 0 of the name table ("ATA Disk <port>" for a new drive); RemoveName
  // leaves a null table pointer, RemoveNameEntry a table that ends at once.
  void SetName(const std::u16string &name);
  void RemoveName();
  void RemoveNameEntry();

  // ---- The drive --------------------------------------------------------
  bool smart_enabled = true;
  bool autosave = false;
  std::array<UINT8, 512> smart_data{};  // byte 363 self-test status, 372/373/375/376 polling times
  std::map<UINT8, std::vector<UINT8>> logs;
  SelfTest self_test = SelfTest::None;
  UINT8 status_lba_mid = 0x4F;
  UINT8 status_lba_high = 0xC2;
  FisAnswer fis_answer = FisAnswer::Written;
  UINT8 wrong_fis_type = 0x27;
  // RETURN STATUS answers 0xF4/0x2C (exceeded) or 0x4F/0xC2.
  void SetThresholdExceeded(bool exceeded);

  // ---- Commands ---------------------------------------------------------
  // Blocks this drive received, in order (the bus keeps all drives' blocks).
  std::vector<AtaReceived> Received() const;
  // The matching commands (slot and/or sub-command; nullopt = any) answer
  // `status`, the next `times` of them (times < 0: all). An error status
  // stops the command (no data, no state change, no FIS); a warning
  // (positive) status is answered after the command has run.
  void FailCommand(std::optional<AtaSlot> slot, std::optional<UINT8> sub_command, EFI_STATUS status,
                   int times = -1);
  void ClearFailures() { failures_.clear(); }
  // The command overwrites its copy of the block (0xEE) before returning.
  bool scribble = false;

  // Called by the function table entries.
  EFI_STATUS OnCommand(AtaSlot slot, ATA_COMMAND_BLOCK *block, BOOLEAN to_device);

 private:
  struct Failure {
    std::optional<AtaSlot> slot;
    std::optional<UINT8> sub_command;
    EFI_STATUS status;
    int times;
  };
  bool InjectedStatus(AtaSlot slot, UINT8 sub_command, EFI_STATUS *status);
  EFI_STATUS Run(AtaSlot slot, const ATA_COMMAND_BLOCK &block, BOOLEAN to_device);
  EFI_STATUS RunNonData(const ATA_COMMAND_BLOCK &block);
  EFI_STATUS RunTransfer(const ATA_COMMAND_BLOCK &block, UINT32 sectors, bool to_device);
  void AnswerStatus();

  AhciSim &bus_;
  Firmware &fw_;
  DISK_SMART_SATA_RECORD record_{};
  DISK_SMART_AHCI_FUNCTIONS functions_{};
  std::array<UINT8, kFisAreaSize> fis_{};
  std::u16string name_;
  std::string language_ = "en-US";
  DISK_SMART_STRING_TABLE_ENTRY name_table_[2]{};
  std::vector<Failure> failures_;
};

// The bus driver: owns its drives and the log of every block they received.
class AhciSim {
 public:
  explicit AhciSim(Firmware &fw) : fw_(fw) {}
  // A new ATA hard disk; ports count up from 0 unless one is given.
  SataDrive &AddDrive(std::optional<UINT8> port = std::nullopt);
  std::vector<AtaReceived> received;

 private:
  Firmware &fw_;
  UINT8 next_port_ = 0;
  std::vector<std::unique_ptr<SataDrive>> drives_;
};

}  // namespace host
