// Consoles of the simulated firmware: scripted key reads and captured text.
#include "host/firmware.h"


#include "host/firmware_internal.h"

namespace host {

// ---- Consoles -----------------------------------------------------------------
void Firmware::SetConIn(bool present) { system_table_.ConIn = present ? &con_in_ : nullptr; }
void Firmware::SetConOut(bool present) { system_table_.ConOut = present ? &con_out_ : nullptr; }

EFI_STATUS Firmware::DoReadKeyStroke(EFI_INPUT_KEY *key) {
  EFI_STATUS st;
  if (ShouldFail(Svc::ReadKeyStroke, &st)) return st;
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (!key_script.empty()) {
    KeyRead r = key_script.front();
    key_script.pop_front();
    if (!EFI_ERROR(r.status)) *key = r.key;
    return r.status;
  }
  if (keyboard_device_error) return EFI_DEVICE_ERROR;
  if (++empty_reads_ > max_empty_reads) {
    runaway_reads = true;
    return EFI_DEVICE_ERROR;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Firmware::DoOutputString(const CHAR16 *text) {
  EFI_STATUS st, warning;
  if (ShouldFail(Svc::OutputString, &st, &warning)) return st;
  if (text != nullptr) console_text += text;
  return warning;  // e.g. EFI_WARN_UNKNOWN_GLYPH: shown, some characters not
}

}  // namespace host
