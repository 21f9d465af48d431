// The driver's CHAR16 text formatter: a small printf for boot-screen lines.
//
// Conversions: %% %s %S %a %c %g %G %r %d %i %x %X %p, with an optional "0"
// fill flag and a width (digits or "*") before the conversion character, and
// one "l" before d, i, x, X or p for a 64-bit argument. Width and fill act on
// the numbers only. The formatter calls no firmware service, allocates
// nothing and keeps nothing between calls, so it may run at any TPL.
//
// Sizes count CHAR16 characters and include the terminator. Size 0 means no
// bound (the caller guarantees room); otherwise at most Size - 1 characters
// are written and the output is always terminated. Output stops where only
// the terminator's place is left, even inside a number, its fill or a GUID;
// the rest of the format is dropped and later arguments are not read.
//
// Choices of this formatter:
// - a null %s, %S, %a, %g or %G pointer writes nothing;
// - a negative width (a "-" in the format, or a "*" argument whose low 32
//   bits are negative as INT32) counts as no width;
// - %S and %a widen each byte as unsigned (0x80..0xFF become U+0080..U+00FF).
#pragma once
#include <stdarg.h>

#include "uefi/base.h"

// Characters of the longest number text ("-" and 19 digits), without the
// terminator.
constexpr UINTN kNumberTextLength = 20;

// The core. Returns the number of characters written before the terminator,
// or MAX (all bits set) when Buffer or Format is null, writing nothing then.
UINTN FormatTextList(CHAR16 *Buffer, UINTN Size, CONST CHAR16 *Format, va_list Args);
UINTN FormatText(CHAR16 *Buffer, UINTN Size, CONST CHAR16 *Format, ...);
// FormatText with Size 0.
UINTN FormatTextUnbounded(CHAR16 *Buffer, CONST CHAR16 *Format, ...);
// FormatTextUnbounded without %g, %G and %r (unrecognised there: the
// character is copied, no argument taken), for an image whose lines hold
// only text and numbers: its link leaves out the GUID and status name code
// and the name tables (about 1.2 KiB of the driver's image).
UINTN FormatPlainTextUnbounded(CHAR16 *Buffer, CONST CHAR16 *Format, ...);

// Writes the digits of Value into Digits (at least kNumberTextLength + 1
// bytes), least significant first, then "-" for a negative decimal value,
// then a zero byte; returns the index of the character before the zero byte.
// Radix is 10 or 16 (any other value counts as 10). A negative Value in radix
// 16 is shown as its 64-bit pattern when Wide, else as its low 32 bits.
UINTN ValueToDigits(UINT64 Value, CHAR8 *Digits, UINTN Radix, BOOLEAN Wide);

// Reads a decimal width: skips blanks and tabs, takes "-" and then "+",
// then the digits. *End receives the first character not taken. The result
// saturates to the INT32 range; no digits give 0.
INT32 ReadFieldWidth(CONST CHAR16 *Text, CONST CHAR16 **End);

// The name of a status ("EFI_SUCCESS", "EFI_DEVICE_ERROR", ...), or null.
CONST CHAR8 *GetStatusName(EFI_STATUS Status);
