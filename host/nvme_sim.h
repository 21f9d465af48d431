// A simulated NVMe controller behind EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL.
//
// The protocol instance is the head of a record laid out as the NVMe bus
// driver's: the 40-byte protocol, then at 0x28 a pointer to a controller
// record whose 8 bytes at 0x168 point to a string table; entry 0 names the
// drive ("NVMe Disk <n>", n counting the controllers on the firmware from
// 0; settable, or absent). Beside
// it the controller keeps a DISK_SMART_NVME_RECORD as the bus driver hands it
// over for KIND_NVME (controller handle at 0x18, the instance at 0x130).
//
// The controller handle is created on the firmware with a host-only marker
// protocol (its interface is the NvmeSim) and, unless told otherwise, the
// pass-thru protocol. The exclusion marker of the scan can be added later.
//
// PassThru answers admin commands:
//
//   Identify (0x06), CNS 01h  the 4096 bytes of `identify` (Model Number at 24..63)
//   Get Log Page (0x02)       (NUMD + 1) * 4 bytes of the log LID: the SMART / Health log of the
//                             PassThru namespace id when one was set for it, else `logs[LID]`
//                             (zero beyond what is stored); an unknown LID is EFI_DEVICE_ERROR
//   anything else             EFI_DEVICE_ERROR (also Identify with another CNS)
//
// A command moves what it asks for, cut at the packet's TransferLength (so a
// TransferLength larger than its buffer shows up under the sanitizers). A null packet or command, a non-admin queue,
// or a transfer buffer that does not honour Mode->IoAlign gives
// EFI_INVALID_PARAMETER with nothing moved. After a successful command the
// packet's TransferLength is what the command moved, or the length set with
// ReportTransferLength. Injected failures answer before anything is moved.
//
// Every call is recorded as it arrived, before anything acts on it. Several
// controllers may live at once; destroy them before their firmware.
#pragma once
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "entry/driver.h"
#include "host/firmware.h"

namespace host {

// The marker protocol on every simulated controller's handle.
extern const EFI_GUID kNvmeControllerMarkerGuid;

// One PassThru call as the controller received it.
struct NvmeReceived {
  UINT32 namespace_id;                              // PassThru's NamespaceId argument
  bool with_event;                                  // a non-null Event was given
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet;  // copy as it arrived (zero if none)
  EFI_NVM_EXPRESS_COMMAND command;                  // copy of *NvmeCmd as it arrived (zero if none)
  bool has_command;
  bool has_completion;
  // Where the transfer buffer lies: the live pool block holding it (null
  // when it is no pool block), that block's size, and whether every byte
  // of the block was 0 when the command arrived.
  const void *pool_block;
  size_t pool_block_size;
  bool pool_block_zeroed;
  bool aligned;                                     // honours Mode->IoAlign
  EFI_STATUS returned;                              // what PassThru answered

  UINT8 Opcode() const { return static_cast<UINT8>(command.Cdw0 & 0xFF); }
  void *TransferBuffer() const { return packet.TransferBuffer; }
  UINT32 TransferLength() const { return packet.TransferLength; }
};

class NvmeSim {
 public:
  struct Options {
    bool install_pass_thru = true;  // the pass-thru protocol on the controller handle
    UINT32 io_align = 0;
    // Refuse (EFI_INVALID_PARAMETER) an admin command whose Nsid differs from
    // the namespace id it is sent to, as OVMF's NVMe pass-thru does.
    bool require_matching_nsid = true;
  };

  explicit NvmeSim(Firmware &fw) : NvmeSim(fw, Options{}) {}
  NvmeSim(Firmware &fw, Options options);
  ~NvmeSim();
  NvmeSim(const NvmeSim &) = delete;
  NvmeSim &operator=(const NvmeSim &) = delete;

  // ---- What the driver is handed ---------------------------------------
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru() { return &bus_.protocol; }
  DISK_SMART_NVME_RECORD *Record() { return &record_; }
  VOID *Device() { return &record_; }  // for KIND_NVME
  EFI_HANDLE Handle() const { return record_.ControllerHandle; }
  EFI_NVM_EXPRESS_PASS_THRU_MODE &Mode() { return mode_; }
  void SetIoAlign(UINT32 align) { mode_.IoAlign = align; }

  // The pass-thru protocol on the handle (idempotent both ways).
  void InstallPassThru();
  void UninstallPassThru();
  // NVME_SCAN_EXCLUDE_PROTOCOL on the handle, which makes the scan skip it.
  void AddExclusionMarker();
  void RemoveExclusionMarker();

  // Entry 0 of the name table behind the instance. RemoveName leaves a null
  // table pointer, RemoveController a null controller-record pointer.
  void SetName(const std::u16string &name);
  void RemoveName();
  void RemoveController();

  // ---- The controller ---------------------------------------------------
  // Namespace ids in GetNextNamespace order (one namespace, id 1, for a new
  // controller). 0xFFFFFFFF starts, EFI_NOT_FOUND after the last, an id not
  // in the list EFI_INVALID_PARAMETER.
  std::vector<UINT32> namespaces{1};
  // Ids that GetNextNamespace was called with, in order.
  std::vector<UINT32> next_namespace_calls;
  // The Identify Controller data; Model Number is bytes 24..63.
  std::array<UINT8, 4096> identify{};
  // Bytes 24..63: the text, padded with blanks (cut at 40 bytes).
  void SetModelNumber(const std::string &text);
  // Bytes 24..63 exactly as given (40 bytes).
  void SetModelNumberBytes(const std::array<UINT8, 40> &bytes);
  // Logs by id; log 2 (SMART / Health, 512 bytes) is all zero for a new controller.
  std::map<UINT8, std::vector<UINT8>> logs;
  // Critical Warning (byte 0 of the controller's SMART / Health log).
  void SetCriticalWarning(UINT8 value);

  // ---- Commands -----------------------------------------------------------
  std::vector<NvmeReceived> received;
  // Received commands with that opcode.
  size_t CountOpcode(UINT8 opcode) const;
  // After a successful command with this opcode, the packet's
  // TransferLength is set to `length`.
  void ReportTransferLength(UINT8 opcode, UINT32 length) { reported_length_[opcode] = length; }
  // The nth command from now with this opcode (1 = the next) answers
  // `status`, and so do the `times` - 1 after it (times < 0: all from then
  // on). Nothing is moved.
  void Fail(UINT8 opcode, EFI_STATUS status, int nth = 1, int times = 1);
  void ClearFailures() { failures_.clear(); }
  // Called with each command's record before it is answered.
  std::function<void(const NvmeReceived &)> on_command;

  // Called by the protocol's entries.
  EFI_STATUS OnPassThru(UINT32 namespace_id, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT event);
  EFI_STATUS OnGetNextNamespace(UINT32 *namespace_id);

  // The head of the NVMe bus driver's record: the instance, then the
  // controller pointer at 0x28; the back pointer is the simulation's own.
  struct BusRecord {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL protocol;
    UINT8 *controller;
    NvmeSim *sim;
  };

 private:
  struct Failure {
    UINT8 opcode;
    EFI_STATUS status;
    int skip;
    int times;
  };
  bool InjectedStatus(UINT8 opcode, EFI_STATUS *status);
  EFI_STATUS Run(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, UINT32 *moved);
  void LocateBlock(NvmeReceived *r) const;

  Firmware &fw_;
  Options options_;
  BusRecord bus_{};
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode_{};
  alignas(8) std::array<UINT8, DISK_SMART_NVME_CONTROLLER_NAME_TABLE_OFFSET + 8> controller_{};
  std::array<DISK_SMART_STRING_TABLE_ENTRY, 2> name_table_{};
  std::u16string name_;
  DISK_SMART_NVME_RECORD record_{};
  bool pass_thru_installed_ = false;
  bool excluded_ = false;
  UINT8 exclusion_marker_ = 0;
  std::map<UINT8, UINT32> reported_length_;
  std::vector<Failure> failures_;
};

}  // namespace host
