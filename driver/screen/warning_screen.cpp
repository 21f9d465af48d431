#include "screen/warning_screen.h"

#include "bus/records.h"
#include "DiskSmartPlatform.h"
#include "lib/format.h"
#include "text/hii_string.h"

namespace {

constexpr EFI_STRING_ID kStringWarning = 2;
constexpr EFI_STRING_ID kStringPressF1 = 3;
constexpr EFI_STRING_ID kStringPort = 4;
constexpr EFI_STRING_ID kStringTimeLeft = 9;
constexpr UINTN kKeyPollMicroseconds = 50000;
constexpr UINTN kPollsPerSecond = 1000000 / kKeyPollMicroseconds;
// Decimal digits of the largest port number (255).
constexpr UINTN kPortDigits = 3;

CHAR16 kEmptyText[] = u"";

UINTN TextLength(const CHAR16 *text) {
  UINTN n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A text to show in place of one that is missing.
CHAR16 *OrEmpty(CHAR16 *text) { return text != nullptr ? text : kEmptyText; }

CHAR16 *AllocateText(UINTN characters) { return static_cast<CHAR16 *>(AllocateZeroed(characters * sizeof(CHAR16))); }

// "\n\r" and the name, in a new buffer; null when it cannot be allocated.
CHAR16 *NameLine(CHAR16 *name) {
  CHAR16 *line = AllocateText(TextLength(name) + 4);
  if (line != nullptr) FormatPlainTextUnbounded(line, u"\n\r%s", name);
  return line;
}

// The SATA line: "\n\r", string 4 with the port number, " : ", the name.
CHAR16 *PortLine(UINT8 port, CHAR16 *name) {
  CHAR16 *port_word = HiiGetDriverString(gDriver.HiiHandle, kStringPort, nullptr);
  CHAR16 *word = OrEmpty(port_word);
  CHAR16 *line = nullptr;
  CHAR16 *port_text = AllocateText(TextLength(word) + 2 + kPortDigits);
  if (port_text != nullptr) {
    FormatPlainTextUnbounded(port_text, u"%s %01d", word, static_cast<UINT32>(port));
    line = AllocateText(TextLength(port_text) + TextLength(name) + 7);
    if (line != nullptr) FormatPlainTextUnbounded(line, u"\n\r%s : %s", port_text, name);
    FreeIfAny(port_text);
  }
  FreeIfAny(port_word);
  return line;
}

VOID ShowDriverString(BOOT_MESSAGE_PROTOCOL *messages, EFI_STRING_ID id) {
  CHAR16 *text = HiiGetDriverString(gDriver.HiiHandle, id, nullptr);
  messages->ShowMessage(OrEmpty(text));
  FreeIfAny(text);
}

// Polls the keyboard until F1, or until the time-out's seconds have passed
// (when it is set), counting them down on ConOut: each second a carriage
// return, string 9 with the seconds left, and a blank for the digit a shorter
// number leaves, over the line before. A keyboard that reports an error
// other than "no key yet" ends the wait, so it cannot hold the boot.
VOID WaitForF1(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in) {
  UINT32 seconds = gDiskSmartF1Timeout;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = gDriver.SystemTable->ConOut;
  CHAR16 *format = nullptr;
  CHAR16 *line = nullptr;
  if (seconds != 0) {
    format = HiiGetDriverString(gDriver.HiiHandle, kStringTimeLeft, nullptr);
    // The number takes the place of "%ld": at most its digits more.
    line = AllocateText(TextLength(OrEmpty(format)) + kNumberTextLength + 3);
  }
  EFI_INPUT_KEY key;
  key.ScanCode = 0;
  key.UnicodeChar = 0;
  for (UINTN polls = 0;; ++polls) {
    if (seconds != 0 && polls % kPollsPerSecond == 0) {
      UINT64 left = seconds - polls / kPollsPerSecond;
      if (left == 0) break;
      if (line != nullptr) {
        line[0] = u'\r';
        UINTN n = 1 + FormatPlainTextUnbounded(line + 1, OrEmpty(format), left);
        line[n] = u' ';
        line[n + 1] = 0;
        con_out->OutputString(con_out, line);
      }
    }
    gDriver.BootServices->Stall(kKeyPollMicroseconds);
    EFI_STATUS status = con_in->ReadKeyStroke(con_in, &key);
    if (EFI_ERROR(status) && status != EFI_NOT_READY) break;
    if (key.ScanCode == SCAN_F1) break;
  }
  if (seconds != 0) {
    con_out->OutputString(con_out, const_cast<CHAR16 *>(u"\r\n"));
  }
  FreeIfAny(line);
  FreeIfAny(format);
}

}  // namespace

extern "C" DISKSMART_PATCHABLE UINT32 gDiskSmartF1Timeout = 0;

VOID ShowSmartWarning(DEVICE_KIND Kind, VOID *Device) {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  EFI_TPL caller_tpl = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(TPL_APPLICATION);

  VOID *messages_iface = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&gBootMessageProtocolGuid, nullptr, &messages_iface)) &&
      messages_iface != nullptr && gDriver.SystemTable->ConOut != nullptr) {
    auto *messages = static_cast<BOOT_MESSAGE_PROTOCOL *>(messages_iface);
    gDriver.BootMessage = messages;
    CHAR16 *line = nullptr;
    if (Kind == KIND_AHCI) {
      auto *record = static_cast<DISK_SMART_SATA_RECORD *>(Device);
      line = PortLine(record->Port, OrEmpty(SataDriveName(record)));
    } else if (Kind == KIND_NVME) {
      line = NameLine(OrEmpty(NvmeDriveName(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Device))));
    } else {
      line = NameLine(gDriver.ModelName);
    }
    if (line != nullptr) {
      messages->PrepareMessages();
      messages->ShowMessage(line);
      FreeIfAny(line);
      ShowDriverString(messages, kStringWarning);
      EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = gDriver.SystemTable->ConIn;
      if (con_in != nullptr) {
        ShowDriverString(messages, kStringPressF1);
        WaitForF1(con_in);
      }
    }
  }

  bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(caller_tpl);
}

// The event is closed before the screen: the screen waits at TPL_APPLICATION,
// where a further installation of the ready-notify protocol would otherwise
// run this notification again inside the wait, showing the warning twice and
// freeing the context twice.
VOID EFIAPI DeferredWarningNotify(EFI_EVENT Event, VOID *Context) {
  auto *warning = static_cast<DeferredWarning *>(Context);
  gDriver.BootServices->CloseEvent(Event);
  ShowSmartWarning(warning->Kind, warning->Device);
  FreeIfAny(warning);
}
