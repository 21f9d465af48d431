// Architectural protocols of the DXE phase that drivers name in their
// dependency expressions (PI specification, volume 2). Each is installed
// with a null interface; only its presence matters.
#pragma once

// GetVariable, GetNextVariableName and volatile SetVariable are in place.
#define EFI_VARIABLE_ARCH_PROTOCOL_GUID \
  {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}}
// SetVariable of non-volatile variables is in place.
#define EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID \
  {0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}}
