// A simulated ATA controller behind EFI_ATA_PASS_THRU_PROTOCOL, as a
// standard firmware's AHCI driver publishes it, with ATA disks, ATAPI
// devices and port multipliers behind its ports.
//
// The controller handle is created on the firmware with a host-only marker
// protocol (its interface is the AtaPassThruSim), a device path (a PCI node
// numbered by the controllers on the firmware, then the end node) and the
// pass-thru protocol. A device added with a child gets its own handle the way
// the ATA bus driver makes one: Block I/O (a dummy interface) and the
// controller's path followed by the device's SATA node; a partition child
// (Block I/O, one node more) can be added beside it.
//
// Enumeration: GetNextPort walks the ports that have devices (plus the
// empty ones added), in ascending order; GetNextDevice walks a port's
// devices in the order added. A device without a port multiplier has
// PortMultiplierPort 0xFFFF. GetNextDevice with 0xFFFF gives the first
// device, except right after it returned that very device 0xFFFF for the
// same port, when it answers EFI_NOT_FOUND (the "restart" mode makes 0xFFFF
// always give the first device again).
//
// PassThru (blocking; an event is recorded and otherwise ignored) checks the
// packet: null packet, command block or status block, buffers or status
// block that miss Mode->IoAlign, and an unknown port / device give
// EFI_INVALID_PARAMETER with nothing done. Then the device answers:
//
//   IDENTIFY DEVICE (0xEC)  PIO data-in of 512 bytes: `identify` (the model number set with
//                           SetModel, byte-swapped in words 27-46). An ATAPI device aborts it
//                           with its signature (LBA mid 0x14, LBA high 0xEB).
//   S.M.A.R.T. (0xB0, LBA mid/high 0x4F/0xC2), by features:
//     0xD0 READ DATA        PIO data-in, 512 bytes of `smart_data`
//     0xD2 AUTOSAVE         non-data; count 0xF1 sets `autosave`, 0 clears it, others abort
//     0xD4 OFF-LINE IMM.    non-data; LbaLow recorded in `offline_modes`; 0x7F aborts when no
//                           test was started
//     0xD5 READ LOG         PIO data-in of count x 512 bytes of `logs[LbaLow]` (zero beyond)
//     0xD6 WRITE LOG        PIO data-out of count x 512 bytes into `logs[LbaLow]`
//     0xD8 / 0xD9           non-data; set / clear `smart_enabled`
//     0xDA RETURN STATUS    non-data; LBA mid/high 0x4F/0xC2, or 0xF4/0x2C when `exceeded`
//   anything else           aborted
//
// The S.M.A.R.T. commands but 0xD8 abort while `smart_enabled` is false. A
// command whose packet protocol, Length or transfer length does not fit it
// (PIO data-in / data-out / non-data; EFI_ATA_PASS_THRU_LENGTH_BYTES with a
// byte count of exactly what it moves; no data phase for 0 sectors) is aborted. An aborted command
// answers EFI_DEVICE_ERROR with status 0x51 and error 0x04 in the status
// block; a good one EFI_SUCCESS with status 0x50, its registers echoed (or
// the answer of RETURN STATUS), and the transfer length moved. Unless
// `write_status_block` is false, the status block is written after every
// command that reached a device. With `abort_answers_success` an aborted
// command answers EFI_SUCCESS, its error only in the status block (as OVMF's
// ATA pass-thru does). Injected failures answer before the device sees anything.
//
// Every PassThru call is recorded as it arrived. Destroy the simulation
// before its firmware.
#pragma once
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/firmware.h"
#include "uefi/ata_pass_thru.h"
#include "uefi/device_path.h"

namespace host {

extern const EFI_GUID kAtaControllerMarkerGuid;

class AtaPassThruSim;

// An IDENTIFY text field (ATA layout): `words` words from `word` on, the
// text padded with blanks, each word's bytes swapped.
void PutIdentifyText(UINT8 *identify, unsigned word, unsigned words, const std::string &text);

// One device behind a port (and port-multiplier port).
struct SimAtaDevice {
  UINT16 port = 0;
  UINT16 pmp = EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER;
  bool atapi = false;
  std::array<UINT8, 512> identify{};
  bool smart_enabled = true;
  bool autosave = false;
  bool exceeded = false;
  std::array<UINT8, 512> smart_data{};
  std::map<UINT8, std::vector<UINT8>> logs;
  std::vector<UINT8> offline_modes;
  bool self_test_started = false;
  EFI_HANDLE child = nullptr;      // the disk's own handle, if made
  EFI_HANDLE partition = nullptr;  // a partition on it, if made

  // Words 27-46: the text padded with blanks, each word's bytes swapped.
  void SetModel(const std::string &text) { PutIdentifyText(identify.data(), 27, 20, text); }
  // Words 10-19, the same way.
  void SetSerial(const std::string &text) { PutIdentifyText(identify.data(), 10, 10, text); }
  // IDENTIFY words 82 (bit 0), 84 (bit 1), 85 (bit 0).
  void SetSmartBits(bool supported, bool self_test, bool enabled);
};

// One PassThru call as the controller received it.
struct AtaReceivedPacket {
  UINT16 port;
  UINT16 pmp;
  bool with_event;
  bool has_packet;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet;  // copy as it arrived
  EFI_ATA_COMMAND_BLOCK acb;                // copy of *Acb (zero if none)
  std::vector<UINT8> out_data;              // what OutDataBuffer held (OutTransferLength bytes)
  EFI_STATUS returned;
};

class AtaPassThruSim {
 public:
  struct Options {
    UINT32 attributes = EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL;
    UINT32 io_align = 0;
    bool install_pass_thru = true;
    bool restart_on_first = false;  // GetNextDevice(0xFFFF) always gives the first device
    // One enumeration position, as OVMF's AHCI pass-thru keeps: GetNextPort
    // and GetNextDevice answer EFI_INVALID_PARAMETER to a port or device
    // other than the last they returned, so that an enumeration started
    // inside another one breaks the outer one.
    bool one_enumeration = false;
  };

  explicit AtaPassThruSim(Firmware &fw) : AtaPassThruSim(fw, Options{}) {}
  AtaPassThruSim(Firmware &fw, Options options);
  ~AtaPassThruSim();
  AtaPassThruSim(const AtaPassThruSim &) = delete;
  AtaPassThruSim &operator=(const AtaPassThruSim &) = delete;

  EFI_ATA_PASS_THRU_PROTOCOL *PassThru() { return &bus_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  EFI_ATA_PASS_THRU_MODE &Mode() { return mode_; }
  // The controller's device path (PCI node, end).
  const std::vector<UINT8> &DevicePath() const { return path_; }

  // Devices: an ATA disk (S.M.A.R.T. supported and enabled, model
  // "Sim ATA Disk <port>") or an ATAPI device, with or without its child handle.
  SimAtaDevice &AddDisk(UINT16 port, UINT16 pmp = EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, bool child = true);
  SimAtaDevice &AddAtapi(UINT16 port, UINT16 pmp = EFI_ATA_PASS_THRU_NO_PORT_MULTIPLIER, bool child = true);
  void AddEmptyPort(UINT16 port) { empty_ports_.push_back(port); }
  // A partition handle on the device's disk (Block I/O, path one node longer).
  void AddPartition(SimAtaDevice &device);
  // The disk's child handle, made later (as an ATA bus driver does for each
  // device it enumerates).
  void AddChild(SimAtaDevice &device);
  SimAtaDevice *Find(UINT16 port, UINT16 pmp);
  // The controller's drivers stopping, as on a disconnect: each disk's child
  // handle loses its disk information, Block I/O and device path (partitions
  // their Block I/O and path), then the controller its pass-thru protocol,
  // each through `uninstall`; the first refusal ends it. Connect puts the
  // pass-thru protocol back, then new child handles for the disks that had one.
  EFI_STATUS Disconnect(const std::function<EFI_STATUS(EFI_HANDLE, const EFI_GUID &, void *)> &uninstall);
  void Connect();
  // Between a Disconnect that took the pass-thru away and the next Connect;
  // the PassThru calls made meanwhile (on firmware: into freed memory).
  bool disconnected = false;
  size_t stale_commands = 0;
  // The device's own SATA node followed by the end node.
  std::vector<UINT8> NodeOf(UINT16 port, UINT16 pmp) const;

  // ---- Commands -----------------------------------------------------------
  std::vector<AtaReceivedPacket> received;
  // Received packets with that command (and, for 0xB0, features; 0 = any).
  size_t Count(UINT8 command, UINT8 features = 0) const;
  // The nth call from now with this command (1 = the next) answers `status`,
  // and so do the `times` - 1 after it (times < 0: all). Nothing reaches the device.
  void Fail(UINT8 command, EFI_STATUS status, int nth = 1, int times = 1);
  bool write_status_block = true;
  bool abort_answers_success = false;
  // BuildDevicePath answers this error when set.
  EFI_STATUS build_device_path_error = EFI_SUCCESS;
  size_t build_device_path_calls = 0;
  std::function<void(const AtaReceivedPacket &)> on_command;

  // Called by the protocol's entries.
  EFI_STATUS OnPassThru(UINT16 port, UINT16 pmp, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT event);
  EFI_STATUS OnGetNextPort(UINT16 *port);
  EFI_STATUS OnGetNextDevice(UINT16 port, UINT16 *pmp);
  EFI_STATUS OnBuildDevicePath(UINT16 port, UINT16 pmp, EFI_DEVICE_PATH_PROTOCOL **path);
  EFI_STATUS OnGetDevice(const EFI_DEVICE_PATH_PROTOCOL *node, UINT16 *port, UINT16 *pmp);
  size_t get_device_calls = 0;

  struct BusRecord {
    EFI_ATA_PASS_THRU_PROTOCOL protocol;
    AtaPassThruSim *sim;
  };

 private:
  struct Failure {
    UINT8 command;
    EFI_STATUS status;
    int skip;
    int times;
  };
  SimAtaDevice &Add(UINT16 port, UINT16 pmp, bool atapi, bool child);
  bool Injected(UINT8 command, EFI_STATUS *status);
  bool Aligned(const void *p) const;
  // Runs the command on the device; false: aborted.
  bool Execute(SimAtaDevice &device, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet, EFI_ATA_STATUS_BLOCK *answer);
  std::vector<UINT16> Ports() const;
  std::vector<UINT8> ChildPath(UINT16 port, UINT16 pmp, bool partition) const;
  void MakeHandle(EFI_HANDLE *handle, std::vector<UINT8> *path, bool disk);

  Firmware &fw_;
  BusRecord bus_{};
  EFI_ATA_PASS_THRU_MODE mode_{};
  Options options_;
  EFI_HANDLE handle_ = nullptr;
  UINT8 pci_device_ = 0;
  std::vector<UINT8> path_;
  std::vector<std::unique_ptr<SimAtaDevice>> devices_;
  std::vector<std::unique_ptr<std::vector<UINT8>>> child_paths_;  // stable storage of child paths
  std::vector<std::pair<EFI_HANDLE, void *>> child_handles_;      // (handle, path) to remove
  std::vector<SimAtaDevice *> disconnected_;                      // disks whose child a disconnect took
  std::vector<UINT16> empty_ports_;
  bool last_valid_ = false;
  UINT16 last_port_ = 0;
  UINT16 last_pmp_ = 0;
  bool last_port_valid_ = false;  // one_enumeration: the port GetNextPort gave last
  UINT16 last_next_port_ = 0;
  std::vector<Failure> failures_;
  UINT8 block_io_ = 0;   // the children's dummy Block I/O interface
  UINT8 disk_info_ = 0;  // the disks' dummy disk information interface
};

}  // namespace host
