// The driver's strings from the HII database, in the best language.
//
// HiiGetDriverString chooses the language anew at every call: the language
// the caller asks for, else the platform's "PlatformLang" setting, else the
// first language of the package. Every buffer of a lookup is pool memory
// (EfiBootServicesData) and is freed before it returns, except the result,
// which belongs to the caller. Nothing is kept between calls.
#pragma once
#include "entry/driver.h"

// A language tag or list with the size of the buffer that holds it. The
// text ends at its first NUL byte or at the end of the buffer, whichever
// comes first, so a value that holds no NUL (a "PlatformLang" variable can
// be any bytes) is never read past its buffer.
struct LANGUAGE_TEXT {
  CONST CHAR8 *Text;  // null marks the end of a candidate sequence
  UINTN Size;         // bytes readable at Text
};

// Size of a LANGUAGE_TEXT whose text is known to be NUL-terminated.
constexpr UINTN kLanguageTextTerminated = ~static_cast<UINTN>(0);

// A pool buffer of Size bytes, every byte zero; null when the allocation
// fails.
VOID *AllocateZeroed(UINTN Size);

// Frees Buffer back to pool when it is not null (one call for every free of
// the lookups and the screen's texts).
VOID FreeIfAny(VOID *Buffer);

// A new copy of string StringId of the package HiiHandle, or null on any
// failure (no string protocol, no language list, no language that fits, no
// such string, no pool). Language, when not null, is a NUL-terminated tag
// (only its first ";"-separated entry counts) tried before "PlatformLang".
// The caller frees the result with FreePool.
CHAR16 *HiiGetDriverString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR8 *Language);

// The package's language list ("en-US;fr-FR"), zero-filled to the size that
// GetLanguages reports, which *Size receives; null when it cannot be read.
CHAR8 *FetchSupportedLanguages(EFI_HII_HANDLE HiiHandle, UINTN *Size);

// The value of "PlatformLang" exactly as stored (nothing appended, possibly
// without a NUL), its size in *Size; null when unset or unreadable.
CHAR8 *ReadPlatformLanguage(UINTN *Size);

// The first entry of Supported that fits a candidate: candidates in order,
// each from its whole first entry down to each cut at a "-" from the right;
// an entry fits a form that it begins with, byte for byte. Candidates ends
// with an entry whose Text is null. Returns a new zero-filled copy of the
// entry (its characters and a NUL), or null when nothing fits or the copy
// cannot be allocated.
CHAR8 *ChooseBestLanguage(LANGUAGE_TEXT Supported, CONST LANGUAGE_TEXT *Candidates);
