// DiskSmartDiag's command line, smartctl's options:
//   (none) | -i | -H | -A | -c | -t short|long | -X | -l selftest|error|selective |
//   -r LOG[,COUNT] | -a | -j | -h | -? | --report   then at most one DISK
// Short options may be grouped ("-Hj"); an option's value follows it in the
// same word ("-tshort", "-r6,1") or in the next; long forms --info, --health,
// --attributes, --capabilities, --test=, --abort, --log=, --all, --json,
// --help are also taken.
#pragma once
#include "uefi/base.h"

namespace diag {

struct OPTIONS {
  bool Help;
  bool Json;
  bool Info;  // the information section in full (-i, and -a)
  bool BootReport;  // --report: the boot-time check's report (no DISK)
  bool Health;
  bool Attributes;
  bool Capabilities;
  UINT8 Test;  // 0 none, 1 short, 2 long
  bool Abort;
  bool SelfTestLog;
  bool ErrorLog;
  bool SelectiveLog;  // -l selective (and -a, where the drive has the log)
  bool Raw;
  UINT8 RawLog;
  UINT8 RawCount;  // 0: not given
  const CHAR16 *Disk;
  // Set on a command line that cannot be understood: what is wrong, and the word.
  const char *Error;
  const CHAR16 *ErrorWord;
};

// Parses Argv[1..Argc-1]. Returns false (with Error set) on a bad command line.
bool ParseArguments(UINTN Argc, CHAR16 *const *Argv, OPTIONS *Options);

// True when some command (anything but -j, -h) was asked for.
bool AnyCommand(const OPTIONS &o);

// A decimal or 0x-hexadecimal number up to Max; false on anything else.
bool ParseNumber(const CHAR16 *text, UINTN length, UINT64 max, UINT64 *value);

}  // namespace diag
