// BY_DRIVER opens and the stops they lead to (driver_model_sim.h).
#include "host/driver_model_sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

DriverModelSim *g_current = nullptr;
EFI_GUID kDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;

bool Same(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

EFI_STATUS EFIAPI OpenT(EFI_HANDLE handle, EFI_GUID *guid, VOID **iface, EFI_HANDLE agent, EFI_HANDLE controller,
                        UINT32 attributes) {
  return DriverModelSim::Current().DoOpen(handle, guid, iface, agent, controller, attributes);
}
EFI_STATUS EFIAPI CloseT(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  return DriverModelSim::Current().DoClose(handle, guid, agent, controller);
}
EFI_STATUS EFIAPI UninstallT(EFI_HANDLE handle, EFI_GUID *guid, VOID *iface) {
  return DriverModelSim::Current().DoUninstall(handle, guid, iface);
}
EFI_STATUS EFIAPI DisconnectT(EFI_HANDLE controller, EFI_HANDLE agent, EFI_HANDLE child) {
  return DriverModelSim::Current().DoDisconnect(controller, agent, child);
}

}  // namespace

DriverModelSim::DriverModelSim(Firmware &fw) : fw_(fw), saved_(*fw.BootServices()) {
  g_current = this;
  EFI_BOOT_SERVICES *bs = fw_.BootServices();
  bs->OpenProtocol = OpenT;
  bs->CloseProtocol = CloseT;
  bs->UninstallProtocolInterface = UninstallT;
  bs->DisconnectController = DisconnectT;
}

DriverModelSim::~DriverModelSim() {
  EFI_BOOT_SERVICES *bs = fw_.BootServices();
  bs->OpenProtocol = saved_.OpenProtocol;
  bs->CloseProtocol = saved_.CloseProtocol;
  bs->UninstallProtocolInterface = saved_.UninstallProtocolInterface;
  bs->DisconnectController = saved_.DisconnectController;
  g_current = nullptr;
}

DriverModelSim &DriverModelSim::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "host::DriverModelSim: service called with none current\n");
    std::abort();
  }
  return *g_current;
}

std::vector<EFI_HANDLE> DriverModelSim::DriverOpens(EFI_HANDLE handle, const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (const Open &o : opens_)
    if (o.handle == handle && Same(o.guid, guid)) out.push_back(o.agent);
  return out;
}

EFI_STATUS DriverModelSim::DoOpen(EFI_HANDLE handle, EFI_GUID *guid, VOID **iface, EFI_HANDLE agent,
                                  EFI_HANDLE controller, UINT32 attributes) {
  bool by_driver = (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  if (by_driver && guid != nullptr) {
    for (const Open &o : opens_) {
      if (o.handle != handle || !Same(o.guid, *guid)) continue;
      if (o.agent == agent && o.controller == controller) {
        if (iface != nullptr) *iface = fw_.Lookup(handle, *guid);
        return EFI_ALREADY_STARTED;
      }
      return EFI_ACCESS_DENIED;
    }
  }
  EFI_STATUS status = saved_.OpenProtocol(handle, guid, iface, agent, controller, attributes);
  if (!EFI_ERROR(status) && by_driver) {
    if (agent == nullptr || controller == nullptr) return EFI_INVALID_PARAMETER;
    opens_.push_back(Open{handle, *guid, agent, controller});
  }
  return status;
}

EFI_STATUS DriverModelSim::DoClose(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  EFI_STATUS status = saved_.CloseProtocol(handle, guid, agent, controller);
  if (EFI_ERROR(status)) return status;
  for (auto it = opens_.begin(); it != opens_.end(); ++it) {
    if (it->handle == handle && Same(it->guid, *guid) && it->agent == agent && it->controller == controller) {
      opens_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS DriverModelSim::StopAgent(EFI_HANDLE agent, EFI_HANDLE controller) {
  auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(fw_.Lookup(agent, kDriverBindingGuid));
  if (binding == nullptr || binding->Stop == nullptr) return EFI_ACCESS_DENIED;
  ++stop_calls;
  return binding->Stop(binding, controller, 0, nullptr);
}

EFI_STATUS DriverModelSim::DoUninstall(EFI_HANDLE handle, EFI_GUID *guid, VOID *iface) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (const Open &o : std::vector<Open>(opens_)) {
    if (o.handle != handle || !Same(o.guid, *guid)) continue;
    StopAgent(o.agent, o.controller);
  }
  if (!DriverOpens(handle, *guid).empty()) return EFI_ACCESS_DENIED;
  return saved_.UninstallProtocolInterface(handle, guid, iface);
}

EFI_STATUS DriverModelSim::Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
  EFI_GUID copy = guid;
  return DoUninstall(handle, &copy, iface);
}

EFI_STATUS DriverModelSim::DoDisconnect(EFI_HANDLE controller, EFI_HANDLE agent, EFI_HANDLE child) {
  EFI_STATUS result = EFI_SUCCESS;
  for (const Open &o : std::vector<Open>(opens_)) {
    if (o.controller != controller || (agent != nullptr && o.agent != agent)) continue;
    bool still = false;  // an earlier stop of the same agent may have closed it
    for (const Open &p : opens_) still = still || (p.agent == o.agent && p.controller == controller);
    if (!still) continue;
    EFI_STATUS status = StopAgent(o.agent, controller);
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
  }
  return result;
}

}  // namespace host
