#include "host/ata_pass_thru_sim.h"

#include <algorithm>
#include <cstring>

#include "uefi/driver_binding.h"

namespace host {

// {3E9A0C71-58D2-4B6F-A1C4-7D20E5B9F613}
const EFI_GUID kAtaControllerMarkerGuid = {0x3E9A0C71, 0x58D2, 0x4B6F, {0xA1, 0xC4, 0x7D, 0x20, 0xE5, 0xB9, 0xF6, 0x13}};

namespace {

const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
const EFI_GUID kDiskInfoGuid = EFI_DISK_INFO_PROTOCOL_GUID;
const EFI_GUID kAtaPassThruGuid = EFI_ATA_PASS_THRU_PROTOCOL_GUID;

constexpr UINT16 kFirst = 0xFFFF;
constexpr UINT8 kIdentify = 0xEC;
constexpr UINT8 kSmart = 0xB0;
constexpr UINT8 kStatusGood = 0x50;
constexpr UINT8 kStatusError = 0x51;
constexpr UINT8 kErrorAbort = 0x04;
constexpr UINT32 kSector = 512;

AtaPassThruSim *SimOf(EFI_ATA_PASS_THRU_PROTOCOL *self) { return reinterpret_cast<AtaPassThruSim::BusRecord *>(self)->sim; }

EFI_STATUS EFIAPI PassThruT(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 pmp,
                            EFI_ATA_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT event) {
  return SimOf(self)->OnPassThru(port, pmp, packet, event);
}
EFI_STATUS EFIAPI GetNextPortT(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 *port) { return SimOf(self)->OnGetNextPort(port); }
EFI_STATUS EFIAPI GetDeviceT(EFI_ATA_PASS_THRU_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *node, UINT16 *port,
                             UINT16 *pmp) {
  return SimOf(self)->OnGetDevice(node, port, pmp);
}
EFI_STATUS EFIAPI GetNextDeviceT(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 *pmp) {
  return SimOf(self)->OnGetNextDevice(port, pmp);
}
EFI_STATUS EFIAPI BuildDevicePathT(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 pmp,
                                   EFI_DEVICE_PATH_PROTOCOL **path) {
  return SimOf(self)->OnBuildDevicePath(port, pmp, path);
}

void PutNode(std::vector<UINT8> *out, UINT8 type, UINT8 sub_type, const std::vector<UINT8> &data) {
  size_t length = 4 + data.size();
  out->push_back(type);
  out->push_back(sub_type);
  out->push_back(static_cast<UINT8>(length & 0xFF));
  out->push_back(static_cast<UINT8>(length >> 8));
  out->insert(out->end(), data.begin(), data.end());
}

void PutEnd(std::vector<UINT8> *out) { PutNode(out, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

std::vector<UINT8> SataNode(UINT16 port, UINT16 pmp) {
  std::vector<UINT8> node;
  PutNode(&node, MESSAGING_DEVICE_PATH, MSG_SATA_DP,
          {static_cast<UINT8>(port & 0xFF), static_cast<UINT8>(port >> 8), static_cast<UINT8>(pmp & 0xFF),
           static_cast<UINT8>(pmp >> 8), 0, 0});
  return node;
}

}  // namespace

void PutIdentifyText(UINT8 *identify, unsigned word, unsigned words, const std::string &text) {
  std::string padded = text.substr(0, 2 * words);
  padded.resize(2 * words, ' ');
  for (size_t i = 0; i < padded.size(); i += 2) {
    identify[2 * word + i] = static_cast<UINT8>(padded[i + 1]);
    identify[2 * word + i + 1] = static_cast<UINT8>(padded[i]);
  }
}

void SimAtaDevice::SetSmartBits(bool supported, bool self_test, bool enabled) {
  auto bit = [&](unsigned word, unsigned b, bool on) {
    UINT16 v = static_cast<UINT16>(identify[word * 2] | identify[word * 2 + 1] << 8);
    v = static_cast<UINT16>(on ? (v | (1u << b)) : (v & ~(1u << b)));
    identify[word * 2] = static_cast<UINT8>(v & 0xFF);
    identify[word * 2 + 1] = static_cast<UINT8>(v >> 8);
  };
  bit(82, 0, supported);
  bit(84, 1, self_test);
  bit(85, 0, enabled);
}

AtaPassThruSim::AtaPassThruSim(Firmware &fw, Options options) : fw_(fw), options_(options) {
  pci_device_ = static_cast<UINT8>(fw_.HandlesWith(kAtaControllerMarkerGuid).size() + 0x1F);
  mode_.Attributes = options.attributes;
  mode_.IoAlign = options.io_align;
  bus_.protocol.Mode = &mode_;
  bus_.protocol.PassThru = PassThruT;
  bus_.protocol.GetNextPort = GetNextPortT;
  bus_.protocol.GetNextDevice = GetNextDeviceT;
  bus_.protocol.BuildDevicePath = BuildDevicePathT;
  bus_.protocol.GetDevice = GetDeviceT;
  bus_.sim = this;

  PutNode(&path_, HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, pci_device_});
  PutEnd(&path_);
  fw_.Install(&handle_, kAtaControllerMarkerGuid, this);
  fw_.Install(&handle_, kDevicePathGuid, path_.data());
  if (options.install_pass_thru) fw_.Install(&handle_, kAtaPassThruGuid, &bus_.protocol);
}

AtaPassThruSim::~AtaPassThruSim() {
  for (auto &c : child_handles_) {
    fw_.Uninstall(c.first, kDiskInfoGuid, &disk_info_);
    fw_.Uninstall(c.first, kBlockIoGuid, &block_io_);
    fw_.Uninstall(c.first, kDevicePathGuid, c.second);
  }
  if (options_.install_pass_thru) fw_.Uninstall(handle_, kAtaPassThruGuid, &bus_.protocol);
  fw_.Uninstall(handle_, kDevicePathGuid, path_.data());
  fw_.Uninstall(handle_, kAtaControllerMarkerGuid, this);
}

std::vector<UINT8> AtaPassThruSim::ChildPath(UINT16 port, UINT16 pmp, bool partition) const {
  std::vector<UINT8> path(path_.begin(), path_.end() - 4);  // without the end node
  std::vector<UINT8> node = SataNode(port, pmp);
  path.insert(path.end(), node.begin(), node.end());
  if (partition) PutNode(&path, 0x04, 0x01, std::vector<UINT8>(38, 0x11));  // a hard drive media node
  PutEnd(&path);
  return path;
}

void AtaPassThruSim::MakeHandle(EFI_HANDLE *handle, std::vector<UINT8> *path, bool disk) {
  child_paths_.emplace_back(std::make_unique<std::vector<UINT8>>(std::move(*path)));
  void *stored = child_paths_.back()->data();
  *handle = nullptr;
  fw_.Install(handle, kDevicePathGuid, stored);
  fw_.Install(handle, kBlockIoGuid, &block_io_);
  if (disk) fw_.Install(handle, kDiskInfoGuid, &disk_info_);
  child_handles_.emplace_back(*handle, stored);
}

EFI_STATUS AtaPassThruSim::Disconnect(
    const std::function<EFI_STATUS(EFI_HANDLE, const EFI_GUID &, void *)> &uninstall) {
  while (!child_handles_.empty()) {
    auto [handle, path] = child_handles_.back();
    SimAtaDevice *disk = nullptr;
    for (auto &d : devices_)
      if (d->child == handle) disk = d.get();
    if (disk != nullptr) {
      EFI_STATUS status = uninstall(handle, kDiskInfoGuid, &disk_info_);
      if (EFI_ERROR(status)) return status;
    }
    uninstall(handle, kBlockIoGuid, &block_io_);
    uninstall(handle, kDevicePathGuid, path);
    child_handles_.pop_back();
    for (auto &d : devices_) {
      if (d->partition == handle) d->partition = nullptr;
      if (d->child == handle) {
        d->child = nullptr;
        disconnected_.push_back(d.get());
      }
    }
  }
  EFI_STATUS status = options_.install_pass_thru ? uninstall(handle_, kAtaPassThruGuid, &bus_.protocol) : EFI_SUCCESS;
  disconnected = !EFI_ERROR(status);
  return status;
}

void AtaPassThruSim::Connect() {
  disconnected = false;
  if (options_.install_pass_thru) fw_.Install(&handle_, kAtaPassThruGuid, &bus_.protocol);
  for (SimAtaDevice *d : disconnected_) {
    std::vector<UINT8> path = ChildPath(d->port, d->pmp, false);
    MakeHandle(&d->child, &path, true);
  }
  disconnected_.clear();
}

SimAtaDevice &AtaPassThruSim::Add(UINT16 port, UINT16 pmp, bool atapi, bool child) {
  devices_.push_back(std::make_unique<SimAtaDevice>());
  SimAtaDevice &d = *devices_.back();
  d.port = port;
  d.pmp = pmp;
  d.atapi = atapi;
  d.SetModel("Sim ATA Disk " + std::to_string(port));
  d.SetSmartBits(true, true, true);
  if (atapi) d.identify[1] = 0x85;  // word 0: ATAPI, removable
  if (child) {
    std::vector<UINT8> path = ChildPath(port, pmp, false);
    MakeHandle(&d.child, &path, true);
  }
  return d;
}

SimAtaDevice &AtaPassThruSim::AddDisk(UINT16 port, UINT16 pmp, bool child) { return Add(port, pmp, false, child); }
SimAtaDevice &AtaPassThruSim::AddAtapi(UINT16 port, UINT16 pmp, bool child) { return Add(port, pmp, true, child); }

void AtaPassThruSim::AddPartition(SimAtaDevice &device) {
  std::vector<UINT8> path = ChildPath(device.port, device.pmp, true);
  MakeHandle(&device.partition, &path, false);
}

void AtaPassThruSim::AddChild(SimAtaDevice &device) {
  std::vector<UINT8> path = ChildPath(device.port, device.pmp, false);
  MakeHandle(&device.child, &path, true);
}

SimAtaDevice *AtaPassThruSim::Find(UINT16 port, UINT16 pmp) {
  for (auto &d : devices_)
    if (d->port == port && d->pmp == pmp) return d.get();
  return nullptr;
}

std::vector<UINT8> AtaPassThruSim::NodeOf(UINT16 port, UINT16 pmp) const {
  std::vector<UINT8> node = SataNode(port, pmp);
  PutEnd(&node);
  return node;
}

size_t AtaPassThruSim::Count(UINT8 command, UINT8 features) const {
  return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const AtaReceivedPacket &r) {
    return r.has_packet && r.acb.AtaCommand == command && (features == 0 || r.acb.AtaFeatures == features);
  }));
}

void AtaPassThruSim::Fail(UINT8 command, EFI_STATUS status, int nth, int times) {
  failures_.push_back(Failure{command, status, nth - 1, times});
}

bool AtaPassThruSim::Injected(UINT8 command, EFI_STATUS *status) {
  bool hit = false;
  for (auto &f : failures_) {
    if (f.command != command || f.times == 0) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (!hit) {
      hit = true;
      *status = f.status;
      if (f.times > 0) --f.times;
    }
  }
  return hit;
}

bool AtaPassThruSim::Aligned(const void *p) const {
  return mode_.IoAlign <= 1 || reinterpret_cast<UINTN>(p) % mode_.IoAlign == 0;
}

std::vector<UINT16> AtaPassThruSim::Ports() const {
  std::vector<UINT16> ports = empty_ports_;
  for (auto &d : devices_) ports.push_back(d->port);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

EFI_STATUS AtaPassThruSim::OnGetNextPort(UINT16 *port) {
  EFI_STATUS decided = fw_.Decide(Svc::AtaGetNextPort);
  if (EFI_ERROR(decided)) return decided;
  if (port == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<UINT16> ports = Ports();
  if (*port != kFirst && options_.one_enumeration && !(last_port_valid_ && *port == last_next_port_))
    return EFI_INVALID_PARAMETER;
  last_port_valid_ = false;
  if (*port == kFirst) {
    if (ports.empty()) return EFI_NOT_FOUND;
    *port = ports.front();
  } else {
    auto it = std::find(ports.begin(), ports.end(), *port);
    if (it == ports.end()) return EFI_INVALID_PARAMETER;
    if (++it == ports.end()) return EFI_NOT_FOUND;
    *port = *it;
  }
  last_port_valid_ = true;
  last_next_port_ = *port;
  return EFI_SUCCESS;
}

EFI_STATUS AtaPassThruSim::OnGetNextDevice(UINT16 port, UINT16 *pmp) {
  EFI_STATUS decided = fw_.Decide(Svc::AtaGetNextDevice);
  if (EFI_ERROR(decided)) return decided;
  if (pmp == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<UINT16> on_port;
  for (auto &d : devices_)
    if (d->port == port) on_port.push_back(d->pmp);
  EFI_STATUS status = EFI_SUCCESS;
  bool restart = *pmp == kFirst &&
                 (options_.restart_on_first || !(last_valid_ && last_port_ == port && last_pmp_ == kFirst));
  if (restart) {
    if (on_port.empty()) status = EFI_NOT_FOUND;
    else *pmp = on_port.front();
  } else if (options_.one_enumeration && !(last_valid_ && last_port_ == port && last_pmp_ == *pmp)) {
    status = EFI_INVALID_PARAMETER;
  } else {
    auto it = std::find(on_port.begin(), on_port.end(), *pmp);
    if (it == on_port.end()) status = EFI_INVALID_PARAMETER;
    else if (++it == on_port.end()) status = EFI_NOT_FOUND;
    else *pmp = *it;
  }
  last_valid_ = status == EFI_SUCCESS;
  last_port_ = port;
  last_pmp_ = *pmp;
  return status;
}

EFI_STATUS AtaPassThruSim::OnGetDevice(const EFI_DEVICE_PATH_PROTOCOL *node, UINT16 *port, UINT16 *pmp) {
  ++get_device_calls;
  if (node == nullptr || port == nullptr || pmp == nullptr) return EFI_INVALID_PARAMETER;
  auto *bytes = reinterpret_cast<const UINT8 *>(node);
  if (bytes[0] != MESSAGING_DEVICE_PATH || bytes[1] != MSG_SATA_DP || bytes[2] != 10 || bytes[3] != 0)
    return EFI_UNSUPPORTED;
  UINT16 p = static_cast<UINT16>(bytes[4] | bytes[5] << 8);
  UINT16 m = static_cast<UINT16>(bytes[6] | bytes[7] << 8);
  if (Find(p, m) == nullptr) return EFI_NOT_FOUND;
  *port = p;
  *pmp = m;
  return EFI_SUCCESS;
}

EFI_STATUS AtaPassThruSim::OnBuildDevicePath(UINT16 port, UINT16 pmp, EFI_DEVICE_PATH_PROTOCOL **path) {
  ++build_device_path_calls;
  EFI_STATUS decided = fw_.Decide(Svc::AtaBuildDevicePath);
  if (EFI_ERROR(decided)) return decided;
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  if (build_device_path_error != EFI_SUCCESS) return build_device_path_error;
  if (Find(port, pmp) == nullptr) return EFI_NOT_FOUND;
  std::vector<UINT8> node = NodeOf(port, pmp);
  void *block = fw_.FirmwareAllocate(node.size());  // the caller frees it with FreePool
  std::memcpy(block, node.data(), node.size());
  *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS AtaPassThruSim::OnPassThru(UINT16 port, UINT16 pmp, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet,
                                      EFI_EVENT event) {
  if (disconnected) ++stale_commands;
  AtaReceivedPacket r{};
  r.port = port;
  r.pmp = pmp;
  r.with_event = event != nullptr;
  r.has_packet = packet != nullptr;
  if (packet != nullptr) {
    r.packet = *packet;
    if (packet->Acb != nullptr) r.acb = *packet->Acb;
    if (packet->OutDataBuffer != nullptr && packet->OutTransferLength != 0) {
      auto *out = static_cast<const UINT8 *>(packet->OutDataBuffer);
      r.out_data.assign(out, out + packet->OutTransferLength);
    }
  }
  size_t index = received.size();
  received.push_back(r);
  if (on_command) on_command(received[index]);

  EFI_STATUS status = fw_.Decide(Svc::AtaPassThru);
  if (!EFI_ERROR(status)) status = EFI_SUCCESS;  // no warnings from this provider
  SimAtaDevice *device = Find(port, pmp);
  if (EFI_ERROR(status)) {
    // decided by the firmware: nothing reaches the device
  } else if (packet == nullptr || packet->Acb == nullptr || packet->Asb == nullptr || device == nullptr ||
      !Aligned(packet->Asb) || !Aligned(packet->InDataBuffer) || !Aligned(packet->OutDataBuffer)) {
    status = EFI_INVALID_PARAMETER;
  } else if (!Injected(packet->Acb->AtaCommand, &status)) {
    EFI_ATA_STATUS_BLOCK answer{};
    bool good = Execute(*device, packet, &answer);
    if (!good) {
      answer = EFI_ATA_STATUS_BLOCK{};
      answer.AtaStatus = kStatusError;
      answer.AtaError = kErrorAbort;
      if (device->atapi) {  // the packet device signature
        answer.AtaSectorCount = 1;
        answer.AtaSectorNumber = 1;
        answer.AtaCylinderLow = 0x14;
        answer.AtaCylinderHigh = 0xEB;
      }
      status = abort_answers_success ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
    if (write_status_block) *packet->Asb = answer;
  }
  received[index].returned = status;
  return status;
}

bool AtaPassThruSim::Execute(SimAtaDevice &d, EFI_ATA_PASS_THRU_COMMAND_PACKET *p, EFI_ATA_STATUS_BLOCK *answer) {
  const EFI_ATA_COMMAND_BLOCK &acb = *p->Acb;
  enum class Phase { None, In, Out };
  Phase phase = Phase::None;
  UINT32 bytes = 0;
  const UINT8 *in_source = nullptr;
  std::vector<UINT8> log_data;
  UINT8 lba_mid = acb.AtaCylinderLow, lba_high = acb.AtaCylinderHigh;

  if (acb.AtaCommand == kIdentify) {
    if (d.atapi) return false;
    phase = Phase::In;
    bytes = kSector;
    in_source = d.identify.data();
  } else if (acb.AtaCommand == kSmart && !d.atapi && acb.AtaCylinderLow == 0x4F && acb.AtaCylinderHigh == 0xC2) {
    UINT8 sub = acb.AtaFeatures;
    if (!d.smart_enabled && sub != 0xD8) return false;
    UINT32 count = acb.AtaSectorCount;
    switch (sub) {
      case 0xD0:
        phase = Phase::In;
        bytes = kSector;
        in_source = d.smart_data.data();
        break;
      case 0xD2:
        if (acb.AtaSectorCount != 0xF1 && acb.AtaSectorCount != 0) return false;
        break;
      case 0xD4:
        if (acb.AtaSectorNumber == 0x7F && !d.self_test_started) return false;
        break;
      case 0xD5: {
        phase = Phase::In;
        bytes = count * kSector;
        log_data = d.logs[acb.AtaSectorNumber];
        log_data.resize(bytes, 0);
        in_source = log_data.data();
        break;
      }
      case 0xD6:
        phase = Phase::Out;
        bytes = count * kSector;
        break;
      case 0xD8:
      case 0xD9:
      case 0xDA:
        break;
      default:
        return false;
    }
  } else {
    return false;
  }

  if (bytes == 0) phase = Phase::None;  // no sectors: no data phase

  // The packet must fit the command.
  const UINT8 length_mode = p->Length;
  if (phase == Phase::None) {
    if (p->Protocol != EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA) return false;
  } else if (phase == Phase::In) {
    if (p->Protocol != EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN || (length_mode & EFI_ATA_PASS_THRU_LENGTH_BYTES) == 0 ||
        p->InTransferLength != bytes || (bytes != 0 && p->InDataBuffer == nullptr))
      return false;
  } else {
    if (p->Protocol != EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT ||
        (length_mode & EFI_ATA_PASS_THRU_LENGTH_BYTES) == 0 || p->OutTransferLength != bytes ||
        (bytes != 0 && p->OutDataBuffer == nullptr))
      return false;
  }

  // Run it.
  if (phase == Phase::In && bytes != 0) std::memcpy(p->InDataBuffer, in_source, bytes);
  if (phase == Phase::Out) {
    auto *src = static_cast<const UINT8 *>(p->OutDataBuffer);
    d.logs[acb.AtaSectorNumber].assign(src, src + bytes);
  }
  if (acb.AtaCommand == kSmart) {
    switch (acb.AtaFeatures) {
      case 0xD2:
        d.autosave = acb.AtaSectorCount == 0xF1;
        break;
      case 0xD4:
        d.offline_modes.push_back(acb.AtaSectorNumber);
        if (acb.AtaSectorNumber == 1 || acb.AtaSectorNumber == 2) d.self_test_started = true;
        if (acb.AtaSectorNumber == 0x7F) d.self_test_started = false;
        break;
      case 0xD8:
        d.smart_enabled = true;
        break;
      case 0xD9:
        d.smart_enabled = false;
        break;
      case 0xDA:
        lba_mid = d.exceeded ? 0xF4 : 0x4F;
        lba_high = d.exceeded ? 0x2C : 0xC2;
        break;
      default:
        break;
    }
  }
  if (phase == Phase::In) p->InTransferLength = bytes;
  if (phase == Phase::Out) p->OutTransferLength = bytes;
  answer->AtaStatus = kStatusGood;
  answer->AtaSectorNumber = acb.AtaSectorNumber;
  answer->AtaCylinderLow = lba_mid;
  answer->AtaCylinderHigh = lba_high;
  answer->AtaDeviceHead = acb.AtaDeviceHead;
  answer->AtaSectorCount = acb.AtaSectorCount;
  return true;
}

}  // namespace host
