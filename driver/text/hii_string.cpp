#include "text/hii_string.h"

VOID *AllocateZeroed(UINTN Size) {
  VOID *Buffer = nullptr;
  EFI_STATUS Status = gDriver.BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
  if (EFI_ERROR(Status) || Buffer == nullptr) return nullptr;
  __builtin_memset(Buffer, 0, Size);
  return Buffer;
}

namespace {

// The character at Index of Text, or NUL at and beyond its end.
CHAR8 At(LANGUAGE_TEXT Text, UINTN Index) { return Index < Text.Size ? Text.Text[Index] : '\0'; }

// Length of the entry that starts at Start: up to the next ";" or the end.
UINTN EntryLength(LANGUAGE_TEXT Text, UINTN Start) {
  UINTN End = Start;
  while (At(Text, End) != '\0' && At(Text, End) != ';') ++End;
  return End - Start;
}

// The first entry of Supported that begins with the Length characters of
// Form; Supported.Text + *Start and *Length describe it.
bool FindEntry(LANGUAGE_TEXT Supported, LANGUAGE_TEXT Form, UINTN FormLength, UINTN *Start, UINTN *Length) {
  UINTN Pos = 0;
  for (;;) {
    while (At(Supported, Pos) == ';') ++Pos;
    if (At(Supported, Pos) == '\0') return false;
    UINTN Entry = EntryLength(Supported, Pos);
    if (FormLength <= Entry) {
      UINTN Index = 0;
      while (Index < FormLength && Supported.Text[Pos + Index] == Form.Text[Index]) ++Index;
      if (Index == FormLength) {
        *Start = Pos;
        *Length = Entry;
        return true;
      }
    }
    Pos += Entry;
  }
}

}  // namespace

__attribute__((noinline)) VOID FreeIfAny(VOID *Buffer) {
  if (Buffer != nullptr) gDriver.BootServices->FreePool(Buffer);
}

CHAR8 *ChooseBestLanguage(LANGUAGE_TEXT Supported, CONST LANGUAGE_TEXT *Candidates) {
  for (; Candidates->Text != nullptr; ++Candidates) {
    LANGUAGE_TEXT Candidate = *Candidates;
    UINTN FormLength = EntryLength(Candidate, 0);
    while (FormLength != 0) {
      UINTN Start = 0;
      UINTN Length = 0;
      if (FindEntry(Supported, Candidate, FormLength, &Start, &Length)) {
        CHAR8 *Copy = static_cast<CHAR8 *>(AllocateZeroed(Length + 1));
        if (Copy == nullptr) return nullptr;
        __builtin_memcpy(Copy, Supported.Text + Start, Length);
        return Copy;
      }
      // The next form ends before the last "-" among positions 1 .. L-1.
      UINTN Cut = FormLength - 1;
      while (Cut > 0 && Candidate.Text[Cut] != '-') --Cut;
      FormLength = Cut;
    }
  }
  return nullptr;
}

CHAR8 *FetchSupportedLanguages(EFI_HII_HANDLE HiiHandle, UINTN *Size) {
  EFI_HII_STRING_PROTOCOL *Hii = gDriver.HiiString;
  CHAR8 Scratch = 0;
  UINTN Needed = 0;
  if (Hii->GetLanguages(Hii, HiiHandle, &Scratch, &Needed) != EFI_BUFFER_TOO_SMALL) return nullptr;
  CHAR8 *List = static_cast<CHAR8 *>(AllocateZeroed(Needed));
  if (List == nullptr) return nullptr;
  UINTN Written = Needed;
  if (EFI_ERROR(Hii->GetLanguages(Hii, HiiHandle, List, &Written))) {
    FreeIfAny(List);
    return nullptr;
  }
  // The whole buffer is zero-filled, so it bounds the list.
  *Size = Needed;
  return List;
}

CHAR8 *ReadPlatformLanguage(UINTN *Size) {
  CHAR16 *Name = const_cast<CHAR16 *>(u"PlatformLang");
  UINTN Needed = 0;
  EFI_STATUS Status = gDriver.RuntimeServices->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  VOID *Value = AllocateZeroed(Needed);
  if (Value == nullptr) return nullptr;
  UINTN Read = Needed;
  Status = gDriver.RuntimeServices->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Read, Value);
  if (EFI_ERROR(Status)) {
    FreeIfAny(Value);
    return nullptr;
  }
  // Only the bytes the second read reports (should the value have shrunk
  // since the first) hold the value.
  *Size = Read < Needed ? Read : Needed;
  return static_cast<CHAR8 *>(Value);
}

CHAR16 *HiiGetDriverString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR8 *Language) {
  EFI_HII_STRING_PROTOCOL *Hii = gDriver.HiiString;
  if (Hii == nullptr) return nullptr;

  UINTN SupportedSize = 0;
  CHAR8 *Supported = FetchSupportedLanguages(HiiHandle, &SupportedSize);
  if (Supported == nullptr) return nullptr;
  UINTN PlatformSize = 0;
  CHAR8 *Platform = ReadPlatformLanguage(&PlatformSize);

  // The requested language and the supported list are NUL-terminated (the
  // list within its zero-filled buffer); the "PlatformLang" value is bounded
  // by its size, as it may hold no NUL.
  const LANGUAGE_TEXT Candidates[] = {
      {Language != nullptr ? Language : "", kLanguageTextTerminated},
      {Platform != nullptr ? Platform : "", Platform != nullptr ? PlatformSize : kLanguageTextTerminated},
      {Supported, SupportedSize},
      {nullptr, 0},
  };
  CHAR8 *Chosen = ChooseBestLanguage(LANGUAGE_TEXT{Supported, SupportedSize}, Candidates);

  CHAR16 *Result = nullptr;
  if (Chosen != nullptr) {
    CHAR16 Scratch = 0;
    UINTN Needed = 0;
    if (Hii->GetString(Hii, Chosen, HiiHandle, StringId, &Scratch, &Needed, nullptr) == EFI_BUFFER_TOO_SMALL) {
      CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroed(Needed));
      if (Text != nullptr) {
        UINTN Written = Needed;
        if (EFI_ERROR(Hii->GetString(Hii, Chosen, HiiHandle, StringId, Text, &Written, nullptr)))
          FreeIfAny(Text);
        else
          Result = Text;
      }
    }
  }

  FreeIfAny(Supported);
  FreeIfAny(Platform);
  FreeIfAny(Chosen);
  return Result;
}
