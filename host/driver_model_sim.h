// The UEFI driver model's part of the protocol database, over a
// host::Firmware: opens BY_DRIVER are tracked (a second agent is refused
// with EFI_ACCESS_DENIED, the same agent for the same controller gets
// EFI_ALREADY_STARTED), and taking away a protocol that an agent holds
// BY_DRIVER first calls that agent's driver binding Stop, which must close
// it, or the removal fails with EFI_ACCESS_DENIED. DisconnectController
// stops the agents that hold any protocol of the controller BY_DRIVER.
//
// While one exists it replaces OpenProtocol, CloseProtocol,
// UninstallProtocolInterface and DisconnectController in the firmware's
// boot services table (and puts them back when destroyed). Firmware::Install
// and Firmware::Uninstall stay direct; Uninstall here is the way a test takes
// a controller's protocol away as its driver's Stop would.
#pragma once
#include <vector>

#include "host/firmware.h"
#include "uefi/driver_binding.h"

namespace host {

class DriverModelSim {
 public:
  explicit DriverModelSim(Firmware &fw);
  ~DriverModelSim();
  DriverModelSim(const DriverModelSim &) = delete;
  DriverModelSim &operator=(const DriverModelSim &) = delete;

  // Removes the protocol as UninstallProtocolInterface does.
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *iface);
  // The agents holding (handle, guid) BY_DRIVER.
  std::vector<EFI_HANDLE> DriverOpens(EFI_HANDLE handle, const EFI_GUID &guid) const;
  size_t OpenCount() const { return opens_.size(); }
  size_t stop_calls = 0;

  // Called by the replaced services.
  EFI_STATUS DoOpen(EFI_HANDLE handle, EFI_GUID *guid, VOID **iface, EFI_HANDLE agent, EFI_HANDLE controller,
                    UINT32 attributes);
  EFI_STATUS DoClose(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS DoUninstall(EFI_HANDLE handle, EFI_GUID *guid, VOID *iface);
  EFI_STATUS DoDisconnect(EFI_HANDLE controller, EFI_HANDLE agent, EFI_HANDLE child);
  static DriverModelSim &Current();

 private:
  struct Open {
    EFI_HANDLE handle;
    EFI_GUID guid;
    EFI_HANDLE agent;
    EFI_HANDLE controller;
  };
  EFI_STATUS StopAgent(EFI_HANDLE agent, EFI_HANDLE controller);

  Firmware &fw_;
  EFI_BOOT_SERVICES saved_;
  std::vector<Open> opens_;
};

}  // namespace host
