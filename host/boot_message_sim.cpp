#include "host/boot_message_sim.h"

namespace host {
namespace {

BootMessageSim *g_sim = nullptr;

EFI_STATUS EFIAPI ShowMessageT(CHAR16 *text) {
  g_sim->calls.push_back({false, text ? std::u16string(text) : std::u16string(u"<null>"), Firmware::Current().Tpl()});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PrepareMessagesT() {
  g_sim->calls.push_back({true, {}, Firmware::Current().Tpl()});
  return EFI_SUCCESS;
}

}  // namespace

BootMessageSim::BootMessageSim(Firmware &fw) : fw_(fw) {
  g_sim = this;
  protocol.ShowMessage = ShowMessageT;
  protocol.PrepareMessages = PrepareMessagesT;
}

BootMessageSim::~BootMessageSim() { g_sim = nullptr; }

void BootMessageSim::Install() {
  if (handle_ == nullptr) handle_ = fw_.InstallNew(gBootMessageProtocolGuid, &protocol);
}

void BootMessageSim::Uninstall() {
  if (handle_ != nullptr) fw_.Uninstall(handle_, gBootMessageProtocolGuid, &protocol);
  handle_ = nullptr;
}

std::vector<std::u16string> BootMessageSim::Lines() const {
  std::vector<std::u16string> out;
  for (auto &c : calls)
    if (!c.prepare) out.push_back(c.text);
  return out;
}

}  // namespace host
