#include "host/nvme_sim.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace host {

// {6C1F0E52-3B7A-4D19-9E24-8A51C0D7B3E6}
const EFI_GUID kNvmeControllerMarkerGuid = {0x6C1F0E52, 0x3B7A, 0x4D19, {0x9E, 0x24, 0x8A, 0x51, 0xC0, 0xD7, 0xB3, 0xE6}};

namespace {

CHAR8 kNameLanguage[] = "en-US";

constexpr UINT32 kFirstNamespace = 0xFFFFFFFF;
constexpr UINT8 kOpcodeGetLogPage = 0x02;
constexpr UINT8 kOpcodeIdentify = 0x06;
constexpr UINT8 kCnsController = 0x01;
constexpr UINT8 kLogSmartHealth = 0x02;
constexpr size_t kSmartHealthLogSize = 512;
constexpr size_t kModelOffset = 24;
constexpr size_t kModelLength = 40;

static_assert(offsetof(NvmeSim::BusRecord, controller) == DISK_SMART_NVME_PASS_THRU_CONTROLLER_OFFSET);

NvmeSim *SimOf(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self) { return reinterpret_cast<NvmeSim::BusRecord *>(self)->sim; }

EFI_STATUS EFIAPI PassThruT(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 namespace_id,
                            EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT event) {
  return SimOf(self)->OnPassThru(namespace_id, packet, event);
}

EFI_STATUS EFIAPI GetNextNamespaceT(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 *namespace_id) {
  return SimOf(self)->OnGetNextNamespace(namespace_id);
}

// Copies `count` bytes of `data` (zero beyond its end) to `dst`.
void CopyPadded(UINT8 *dst, const std::vector<UINT8> &data, size_t count) {
  size_t n = std::min(count, data.size());
  if (n != 0) std::memcpy(dst, data.data(), n);
  if (count > n) std::memset(dst + n, 0, count - n);
}

}  // namespace

NvmeSim::NvmeSim(Firmware &fw, Options options) : fw_(fw), options_(options) {
  size_t index = fw_.HandlesWith(kNvmeControllerMarkerGuid).size();

  mode_.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
                     EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  mode_.IoAlign = options.io_align;
  mode_.NvmeVersion = 0x00010400;
  bus_.protocol.Mode = &mode_;
  bus_.protocol.PassThru = PassThruT;
  bus_.protocol.GetNextNamespace = GetNextNamespaceT;
  bus_.sim = this;
  std::u16string name = u"NVMe Disk ";
  for (char c : std::to_string(index)) name.push_back(static_cast<char16_t>(c));
  SetName(name);

  SetModelNumber("Host NVMe Controller " + std::to_string(index));
  logs[kLogSmartHealth] = std::vector<UINT8>(kSmartHealthLogSize, 0);

  record_.PassThru = &bus_.protocol;
  EFI_HANDLE handle = nullptr;
  fw_.Install(&handle, kNvmeControllerMarkerGuid, this);
  record_.ControllerHandle = handle;
  if (options.install_pass_thru) InstallPassThru();
}

NvmeSim::~NvmeSim() {
  RemoveExclusionMarker();
  UninstallPassThru();
  fw_.Uninstall(record_.ControllerHandle, kNvmeControllerMarkerGuid, this);
}

void NvmeSim::InstallPassThru() {
  if (pass_thru_installed_) return;
  EFI_HANDLE handle = record_.ControllerHandle;
  fw_.Install(&handle, gNvmePassThruProtocolGuid, &bus_.protocol);
  pass_thru_installed_ = true;
}

void NvmeSim::UninstallPassThru() {
  if (!pass_thru_installed_) return;
  fw_.Uninstall(record_.ControllerHandle, gNvmePassThruProtocolGuid, &bus_.protocol);
  pass_thru_installed_ = false;
}

void NvmeSim::AddExclusionMarker() {
  if (excluded_) return;
  EFI_HANDLE handle = record_.ControllerHandle;
  fw_.Install(&handle, gNvmeScanExcludeProtocolGuid, &exclusion_marker_);
  excluded_ = true;
}

void NvmeSim::RemoveExclusionMarker() {
  if (!excluded_) return;
  fw_.Uninstall(record_.ControllerHandle, gNvmeScanExcludeProtocolGuid, &exclusion_marker_);
  excluded_ = false;
}

void NvmeSim::SetName(const std::u16string &name) {
  name_ = name;
  name_table_[0] = {kNameLanguage, name_.data()};
  name_table_[1] = {nullptr, nullptr};
  DISK_SMART_STRING_TABLE_ENTRY *table = name_table_.data();
  std::memcpy(controller_.data() + DISK_SMART_NVME_CONTROLLER_NAME_TABLE_OFFSET, &table, sizeof(table));
  bus_.controller = controller_.data();
}

void NvmeSim::RemoveName() {
  DISK_SMART_STRING_TABLE_ENTRY *table = nullptr;
  std::memcpy(controller_.data() + DISK_SMART_NVME_CONTROLLER_NAME_TABLE_OFFSET, &table, sizeof(table));
}

void NvmeSim::RemoveController() { bus_.controller = nullptr; }

void NvmeSim::SetModelNumber(const std::string &text) {
  std::array<UINT8, kModelLength> bytes;
  bytes.fill(' ');
  std::memcpy(bytes.data(), text.data(), std::min(text.size(), kModelLength));
  SetModelNumberBytes(bytes);
}

void NvmeSim::SetModelNumberBytes(const std::array<UINT8, 40> &bytes) {
  std::memcpy(identify.data() + kModelOffset, bytes.data(), kModelLength);
}

void NvmeSim::SetCriticalWarning(UINT8 value) {
  std::vector<UINT8> &log = logs[kLogSmartHealth];
  if (log.size() < kSmartHealthLogSize) log.resize(kSmartHealthLogSize, 0);
  log[0] = value;
}

size_t NvmeSim::CountOpcode(UINT8 opcode) const {
  return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const NvmeReceived &r) {
    return r.has_command && r.Opcode() == opcode;
  }));
}

void NvmeSim::Fail(UINT8 opcode, EFI_STATUS status, int nth, int times) {
  failures_.push_back(Failure{opcode, status, nth - 1, times});
}

bool NvmeSim::InjectedStatus(UINT8 opcode, EFI_STATUS *status) {
  bool hit = false;
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->opcode != opcode) {
      ++it;
      continue;
    }
    if (it->skip > 0) {
      --it->skip;
      ++it;
      continue;
    }
    if (!hit) {
      hit = true;
      *status = it->status;
      if (it->times > 0 && --it->times == 0) {
        it = failures_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return hit;
}

void NvmeSim::LocateBlock(NvmeReceived *r) const {
  auto *address = static_cast<const UINT8 *>(r->packet.TransferBuffer);
  if (address == nullptr) return;
  for (const void *block : fw_.LiveBlockList()) {
    auto *start = static_cast<const UINT8 *>(block);
    size_t size = fw_.BlockSize(block);
    if (address < start || address >= start + std::max<size_t>(size, 1)) continue;
    r->pool_block = block;
    r->pool_block_size = size;
    r->pool_block_zeroed = std::all_of(start, start + size, [](UINT8 b) { return b == 0; });
    return;
  }
}

EFI_STATUS NvmeSim::OnPassThru(UINT32 namespace_id, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet,
                               EFI_EVENT event) {
  NvmeReceived r{};
  r.namespace_id = namespace_id;
  r.with_event = event != nullptr;
  if (packet != nullptr) {
    r.packet = *packet;
    r.has_command = packet->NvmeCmd != nullptr;
    if (r.has_command) r.command = *packet->NvmeCmd;
    r.has_completion = packet->NvmeCompletion != nullptr;
  }
  LocateBlock(&r);
  UINTN address = reinterpret_cast<UINTN>(r.packet.TransferBuffer);
  r.aligned = mode_.IoAlign <= 1 || address % mode_.IoAlign == 0;
  size_t index = received.size();
  received.push_back(r);
  if (on_command) on_command(received[index]);

  EFI_STATUS status = fw_.Decide(Svc::NvmePassThru);
  if (!EFI_ERROR(status)) status = EFI_SUCCESS;  // no warnings from this provider
  if (EFI_ERROR(status)) {
    // decided by the firmware: nothing moved
  } else if (packet == nullptr || !r.has_command || packet->QueueType != NVME_ADMIN_QUEUE || !r.aligned ||
      (options_.require_matching_nsid && r.command.Nsid != namespace_id)) {
    status = EFI_INVALID_PARAMETER;
  } else if (!InjectedStatus(r.Opcode(), &status)) {
    UINT32 moved = 0;
    status = Run(packet, &moved);
    if (!EFI_ERROR(status)) {
      auto it = reported_length_.find(r.Opcode());
      packet->TransferLength = it != reported_length_.end() ? it->second : moved;
    }
  }
  received[index].returned = status;
  return status;
}

EFI_STATUS NvmeSim::Run(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, UINT32 *moved) {
  const EFI_NVM_EXPRESS_COMMAND &cmd = *packet->NvmeCmd;
  auto *dst = static_cast<UINT8 *>(packet->TransferBuffer);
  const std::vector<UINT8> *source = nullptr;
  std::vector<UINT8> identify_data;
  size_t requested = 0;

  switch (cmd.Cdw0 & 0xFF) {
    case kOpcodeIdentify:
      if ((cmd.Cdw10 & 0xFF) != kCnsController) return EFI_DEVICE_ERROR;
      identify_data.assign(identify.begin(), identify.end());
      source = &identify_data;
      requested = identify.size();
      break;
    case kOpcodeGetLogPage: {
      UINT8 lid = static_cast<UINT8>(cmd.Cdw10 & 0xFF);
      UINT64 numd = (static_cast<UINT64>(cmd.Cdw11 & 0xFFFF) << 16 | (cmd.Cdw10 >> 16)) + 1;
      auto log = logs.find(lid);
      if (log != logs.end())
        source = &log->second;
      else
        return EFI_DEVICE_ERROR;
      requested = static_cast<size_t>(numd * 4);
      break;
    }
    default:
      return EFI_DEVICE_ERROR;
  }

  size_t count = std::min<size_t>(requested, packet->TransferLength);
  if (count != 0 && dst == nullptr) return EFI_INVALID_PARAMETER;
  if (count != 0) CopyPadded(dst, *source, count);
  *moved = static_cast<UINT32>(count);
  return EFI_SUCCESS;
}

EFI_STATUS NvmeSim::OnGetNextNamespace(UINT32 *namespace_id) {
  EFI_STATUS decided = fw_.Decide(Svc::NvmeGetNextNamespace);
  if (namespace_id == nullptr) return EFI_INVALID_PARAMETER;
  next_namespace_calls.push_back(*namespace_id);
  if (EFI_ERROR(decided)) return decided;
  if (*namespace_id == kFirstNamespace) {
    if (namespaces.empty()) return EFI_NOT_FOUND;
    *namespace_id = namespaces.front();
    return EFI_SUCCESS;
  }
  auto it = std::find(namespaces.begin(), namespaces.end(), *namespace_id);
  if (it == namespaces.end()) return EFI_INVALID_PARAMETER;
  if (++it == namespaces.end()) return EFI_NOT_FOUND;
  *namespace_id = *it;
  return EFI_SUCCESS;
}

}  // namespace host
