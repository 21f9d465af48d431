#include "lib/format.h"

namespace {

constexpr UINTN kNoCount = ~static_cast<UINTN>(0);

// Where the next character goes and how many places are still free. With no
// bound the room is never tested. Every conversion starts with at least two
// free places (one character and the terminator).
struct Output {
  CHAR16 *Pos;
  UINTN Room;
  bool Bounded;

  // Only the terminator's place is left.
  bool Full() const { return Bounded && Room == 1; }
  // Room for a nested bounded call (0: none either).
  UINTN NestedSize() const { return Bounded ? Room : 0; }

  void Put(CHAR16 Ch) {
    if (Full()) return;
    *Pos++ = Ch;
    if (Bounded) --Room;
  }
  // Takes over Count characters that a nested call wrote at Pos.
  void Advance(UINTN Count) {
    Pos += Count;
    if (Bounded) Room -= Count;
  }
};

CHAR16 ToUpper(CHAR16 Ch) { return (Ch >= u'a' && Ch <= u'z') ? static_cast<CHAR16>(Ch - u'a' + u'A') : Ch; }

void PutWide(Output &Out, CONST CHAR16 *Text) {
  if (Text == nullptr) return;
  for (; *Text != 0 && !Out.Full(); ++Text) Out.Put(*Text);
}

void PutNarrow(Output &Out, CONST CHAR8 *Text) {
  if (Text == nullptr) return;
  for (; *Text != 0 && !Out.Full(); ++Text) Out.Put(static_cast<UINT8>(*Text));
}

void PutNumber(Output &Out, UINT64 Value, UINTN Radix, BOOLEAN Wide, BOOLEAN Upper, BOOLEAN ZeroFill,
               UINTN Width) {
  CHAR8 Digits[kNumberTextLength + 1];
  CHAR16 Text[kNumberTextLength + 1];
  UINTN Last = ValueToDigits(Value, Digits, Radix, Wide);
  UINTN Length = 0;
  for (UINTN Index = Last + 1; Index-- > 0;) {
    CHAR16 Ch = static_cast<UINT8>(Digits[Index]);
    Text[Length++] = Upper ? ToUpper(Ch) : Ch;
  }
  if (Width > Length) {
    CHAR16 Fill = ZeroFill ? u'0' : u' ';
    for (UINTN Count = Width - Length; Count > 0 && !Out.Full(); --Count) Out.Put(Fill);
  }
  for (UINTN Index = 0; Index < Length && !Out.Full(); ++Index) Out.Put(Text[Index]);
}

void PutGuid(Output &Out, CONST EFI_GUID *Guid, BOOLEAN Upper) {
  if (Guid == nullptr) return;
  UINTN Count = FormatText(Out.Pos, Out.NestedSize(), u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                           Guid->Data1, Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2],
                           Guid->Data4[3], Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
  if (Upper)
    for (UINTN Index = 0; Index < Count; ++Index) Out.Pos[Index] = ToUpper(Out.Pos[Index]);
  Out.Advance(Count);
}

void PutStatus(Output &Out, EFI_STATUS Status) {
  CONST CHAR8 *Name = GetStatusName(Status);
  UINTN Count;
  if (Name != nullptr)
    Count = FormatText(Out.Pos, Out.NestedSize(), u"%S", Name);
  else
    Count = FormatText(Out.Pos, Out.NestedSize(), u"%S(%X)", "Status Code", static_cast<UINT32>(Status));
  Out.Advance(Count);
}

// Status names by group, one string per group: each name ended by a NUL, in
// the order of their numbers; an empty name is a number without one. (One
// string and no table of pointers: the image carries neither the pointers nor
// their relocations.)
constexpr CHAR8 kGroup1[] =
    "EFI_INTERRUPT_PENDING\0"
    "EFI_REQUEST_UNLOAD_IMAGE\0"
    "EFI_NOT_AVAILABLE_YET";
constexpr CHAR8 kGroup2[] =
    "\0"
    "EFI_DBE_EOF\0"
    "EFI_DBE_BOF";
constexpr CHAR8 kGroup3[] =
    "\0"
    "EFI_LOAD_ERROR\0"
    "EFI_INVALID_PARAMETER\0"
    "EFI_UNSUPPORTED\0"
    "EFI_BAD_BUFFER_SIZE\0"
    "EFI_BUFFER_TOO_SMALL\0"
    "EFI_NOT_READY\0"
    "EFI_DEVICE_ERROR\0"
    "EFI_WRITE_PROTECTED\0"
    "EFI_OUT_OF_RESOURCES\0"
    "EFI_VOLUME_CORRUPTED\0"
    "EFI_VOLUME_FULL\0"
    "EFI_NO_MEDIA\0"
    "EFI_MEDIA_CHANGED\0"
    "EFI_NOT_FOUND\0"
    "EFI_ACCESS_DENIED\0"
    "EFI_NO_RESPONSE\0"
    "EFI_NO_MAPPING\0"
    "EFI_TIMEOUT\0"
    "EFI_NOT_STARTED\0"
    "EFI_ALREADY_STARTED\0"
    "EFI_ABORTED\0"
    "EFI_ICMP_ERROR\0"
    "EFI_TFTP_ERROR\0"
    "EFI_PROTOCOL_ERROR\0"
    "EFI_INCOMPATIBLE_VERSION\0"
    "EFI_SECURITY_VIOLATION\0"
    "EFI_CRC_ERROR\0"
    "EFI_END_OF_MEDIA\0"
    "EFI_UNDEFINED_29\0"
    "EFI_UNDEFINED_30\0"
    "EFI_END_OF_FILE\0"
    "EFI_INVALID_LANGUAGE\0"
    "EFI_COMPROMISED_DATA";
constexpr CHAR8 kGroup4[] =
    "EFI_WARN_INTERRUPT_SOURCE_PENDING\0"
    "EFI_WARN_INTERRUPT_SOURCE_QUIESCED";
constexpr CHAR8 kGroup5[] =
    "\0"
    "EFI_WARN_UNKNOWN_GLYPH\0"
    "EFI_WARN_DELETE_FAILURE\0"
    "EFI_WARN_WRITE_FAILURE\0"
    "EFI_WARN_BUFFER_TOO_SMALL";

// The name at Index of Names (Count names), or null.
CONST CHAR8 *NameAt(CONST CHAR8 *Names, UINTN Count, UINT64 Index) {
  if (Index >= Count) return nullptr;
  for (; Index > 0; --Index)
    while (*Names++ != 0) {
    }
  return *Names != 0 ? Names : nullptr;
}

// The number of names in a group: its NULs, the literal's own included.
template <UINTN N>
constexpr UINTN CountNames(const CHAR8 (&Names)[N]) {
  UINTN Count = 0;
  for (UINTN Index = 0; Index < N; ++Index) Count += Names[Index] == 0;
  return Count;
}

// The name at Index of a group.
template <const auto &Group>
CONST CHAR8 *Lookup(UINT64 Index) {
  constexpr UINTN kCount = CountNames(Group);
  return NameAt(Group, kCount, Index);
}

constexpr UINT64 kBit63 = 1ULL << 63;
constexpr UINT64 kBit62 = 1ULL << 62;
constexpr UINT64 kBit61 = 1ULL << 61;

}  // namespace

CONST CHAR8 *GetStatusName(EFI_STATUS Status) {
  if (Status == 0) return "EFI_SUCCESS";
  UINT64 Top3 = kBit63 | kBit62 | kBit61;
  if ((Status & kBit63) && (Status & kBit61)) return Lookup<kGroup1>(Status & ~Top3);
  if ((Status & kBit63) && (Status & kBit62)) return Lookup<kGroup2>(Status & ~Top3);
  if (Status & kBit63) return Lookup<kGroup3>(Status & ~kBit63);
  if (Status & kBit61) return Lookup<kGroup4>(Status & ~(kBit62 | kBit61));
  return Lookup<kGroup5>(Status);
}

UINTN ValueToDigits(UINT64 Value, CHAR8 *Digits, UINTN Radix, BOOLEAN Wide) {
  if (Radix != 16) Radix = 10;
  bool Negative = static_cast<INT64>(Value) < 0;
  UINT64 Magnitude = Value;
  if (Negative) {
    if (Radix == 10)
      Magnitude = 0 - Value;
    else if (!Wide)
      Magnitude = Value & 0xFFFFFFFFULL;
  }
  UINTN Count = 0;
  do {
    UINT64 Digit = Magnitude % Radix;
    Digits[Count++] = static_cast<CHAR8>(Digit < 10 ? '0' + Digit : 'a' + (Digit - 10));
    Magnitude /= Radix;
  } while (Magnitude != 0);
  if (Radix == 10 && Negative) Digits[Count++] = '-';
  Digits[Count] = 0;
  return Count - 1;
}

INT32 ReadFieldWidth(CONST CHAR16 *Text, CONST CHAR16 **End) {
  while (*Text == u' ' || *Text == u'\t') ++Text;
  if (*Text == 0) {
    if (End != nullptr) *End = Text;
    return 0;
  }
  bool Negative = false;
  if (*Text == u'-') {
    Negative = true;
    ++Text;
  }
  if (*Text == u'+') ++Text;
  // Beyond 2^31 the value only saturates; stop growing there so that no
  // number of digits can overflow.
  constexpr UINT64 kLimit = 2147483648ULL;
  UINT64 Value = 0;
  for (; *Text >= u'0' && *Text <= u'9'; ++Text)
    if (Value <= kLimit) Value = Value * 10 + static_cast<UINT64>(*Text - u'0');
  if (End != nullptr) *End = Text;
  if (Negative) return Value >= kLimit ? static_cast<INT32>(-2147483647 - 1) : -static_cast<INT32>(Value);
  return Value >= kLimit ? 2147483647 : static_cast<INT32>(Value);
}

namespace {

// The formatter; without Full, %g, %G and %r are unrecognised conversions.
template <bool Full>
UINTN FormatCore(CHAR16 *Buffer, UINTN Size, CONST CHAR16 *Format, va_list Args) {
  if (Buffer == nullptr || Format == nullptr) return kNoCount;
  if (Size == 1) {
    Buffer[0] = 0;
    return 0;
  }
  Output Out{Buffer, Size, Size != 0};
  CONST CHAR16 *At = Format;
  while (*At != 0) {
    if (*At != u'%' || At[1] == u'%') {
      Out.Put(*At);
      At += (*At == u'%') ? 2 : 1;
      if (Out.Full()) break;
      continue;
    }
    ++At;
    BOOLEAN ZeroFill = FALSE;
    if (*At == u'0') {
      ZeroFill = TRUE;
      ++At;
    }
    INT32 Width;
    if (*At == u'*') {
      Width = static_cast<INT32>(va_arg(Args, UINT32));
      ++At;
    } else {
      Width = ReadFieldWidth(At, &At);
    }
    if (Width < 0) Width = 0;

    CHAR16 Conversion = *At;
    if (Conversion == u's') {
      PutWide(Out, va_arg(Args, CONST CHAR16 *));
    } else if (Conversion == u'S' || Conversion == u'a') {
      PutNarrow(Out, va_arg(Args, CONST CHAR8 *));
    } else if (Conversion == u'c') {
      Out.Put(static_cast<CHAR16>(va_arg(Args, UINT32) & 0xFFFF));
    } else if (Full && (Conversion == u'g' || Conversion == u'G')) {
      PutGuid(Out, va_arg(Args, CONST EFI_GUID *), Conversion == u'G');
    } else if (Full && Conversion == u'r') {
      PutStatus(Out, va_arg(Args, EFI_STATUS));
    } else {
      BOOLEAN Wide = FALSE;
      if (Conversion == u'l') {
        Wide = TRUE;
        Conversion = *++At;
      }
      UINTN Radix = 0;
      BOOLEAN Upper = FALSE;
      if (Conversion == u'd' || Conversion == u'i') {
        Radix = 10;
      } else if (Conversion == u'x' || Conversion == u'X') {
        Radix = 16;
        Upper = Conversion == u'X';
      } else if (Conversion == u'p') {
        Radix = 16;
        Upper = TRUE;
        Wide = TRUE;
      }
      // Unrecognised: no argument is taken, and the character is read
      // again as part of the format (copied, or a new "%", or the end).
      if (Radix == 0) continue;
      UINT64 Value = Wide ? va_arg(Args, UINT64)
                          : static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(va_arg(Args, UINT32))));
      PutNumber(Out, Value, Radix, Wide, Upper, ZeroFill, static_cast<UINTN>(Width));
    }
    ++At;
    if (Out.Full()) break;
  }
  *Out.Pos = 0;
  return static_cast<UINTN>(Out.Pos - Buffer);
}

}  // namespace

UINTN FormatTextList(CHAR16 *Buffer, UINTN Size, CONST CHAR16 *Format, va_list Args) {
  return FormatCore<true>(Buffer, Size, Format, Args);
}

UINTN FormatText(CHAR16 *Buffer, UINTN Size, CONST CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = FormatTextList(Buffer, Size, Format, Args);
  va_end(Args);
  return Count;
}

UINTN FormatTextUnbounded(CHAR16 *Buffer, CONST CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = FormatTextList(Buffer, 0, Format, Args);
  va_end(Args);
  return Count;
}

UINTN FormatPlainTextUnbounded(CHAR16 *Buffer, CONST CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = FormatCore<false>(Buffer, 0, Format, Args);
  va_end(Args);
  return Count;
}
