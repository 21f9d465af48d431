#include "diag/args.h"

namespace diag {

namespace {

UINTN Len(const CHAR16 *s) {
  UINTN n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool Equal(const CHAR16 *s, UINTN n, const char *ascii) {
  UINTN i = 0;
  for (; i < n && ascii[i] != 0; ++i)
    if (s[i] != static_cast<CHAR16>(ascii[i])) return false;
  return i == n && ascii[i] == 0;
}

bool Fail(OPTIONS *o, const char *why, const CHAR16 *word) {
  o->Error = why;
  o->ErrorWord = word;
  return false;
}

bool SetTest(OPTIONS *o, const CHAR16 *v, UINTN n, const CHAR16 *word) {
  if (Equal(v, n, "short")) o->Test = 1;
  else if (Equal(v, n, "long")) o->Test = 2;
  else return Fail(o, "-t takes short or long", word);
  return true;
}

bool SetLog(OPTIONS *o, const CHAR16 *v, UINTN n, const CHAR16 *word) {
  if (Equal(v, n, "selftest")) o->SelfTestLog = true;
  else if (Equal(v, n, "error")) o->ErrorLog = true;
  else if (Equal(v, n, "selective")) o->SelectiveLog = true;
  else return Fail(o, "-l takes selftest, error or selective", word);
  return true;
}

bool SetRaw(OPTIONS *o, const CHAR16 *v, UINTN n, const CHAR16 *word) {
  UINTN comma = 0;
  while (comma < n && v[comma] != u',') ++comma;
  UINT64 log = 0, count = 0;
  if (!ParseNumber(v, comma, 0xFF, &log)) return Fail(o, "-r takes a log address from 0 to 255 (0xFF)", word);
  if (comma < n) {
    if (!ParseNumber(v + comma + 1, n - comma - 1, 0xFF, &count) || count == 0)
      return Fail(o, "-r takes a count from 1 to 255 after the comma", word);
  }
  o->Raw = true;
  o->RawLog = static_cast<UINT8>(log);
  o->RawCount = static_cast<UINT8>(count);
  return true;
}

}  // namespace

bool ParseNumber(const CHAR16 *text, UINTN length, UINT64 max, UINT64 *value) {
  UINT64 radix = 10;
  UINTN i = 0;
  if (length > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    radix = 16;
    i = 2;
  }
  if (i == length) return false;
  UINT64 v = 0;
  for (; i < length; ++i) {
    CHAR16 c = text[i];
    UINT64 d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (radix == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (radix == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    if (v > (max - d) / radix) return false;  // v * radix + d would pass max (or wrap)
    v = v * radix + d;
  }
  *value = v;
  return true;
}

bool AnyCommand(const OPTIONS &o) {
  return o.Info || o.Health || o.Attributes || o.Capabilities || o.Test != 0 || o.Abort || o.SelfTestLog || o.ErrorLog || o.SelectiveLog || o.Raw;
}

bool ParseArguments(UINTN Argc, CHAR16 *const *Argv, OPTIONS *o) {
  *o = OPTIONS{};
  for (UINTN i = 1; i < Argc; ++i) {
    const CHAR16 *word = Argv[i];
    if (word == nullptr) continue;
    UINTN n = Len(word);
    if (n >= 2 && word[0] == u'-' && word[1] == u'-') {
      const CHAR16 *name = word + 2;
      UINTN eq = 0;
      while (eq < n - 2 && name[eq] != u'=') ++eq;
      const CHAR16 *val = name + eq + 1;
      UINTN vn = eq < n - 2 ? n - 2 - eq - 1 : 0;
      bool hasVal = eq < n - 2;
      if (!hasVal && Equal(name, eq, "info")) o->Info = true;
      else if (!hasVal && Equal(name, eq, "health")) o->Health = true;
      else if (!hasVal && Equal(name, eq, "attributes")) o->Attributes = true;
      else if (!hasVal && Equal(name, eq, "capabilities")) o->Capabilities = true;
      else if (!hasVal && Equal(name, eq, "abort")) o->Abort = true;
      else if (!hasVal && Equal(name, eq, "all")) o->Info = o->Health = o->Attributes = o->Capabilities = o->SelfTestLog = o->ErrorLog = o->SelectiveLog = true;
      else if (!hasVal && Equal(name, eq, "json")) o->Json = true;
      else if (!hasVal && Equal(name, eq, "help")) o->Help = true;
      else if (!hasVal && Equal(name, eq, "report")) o->BootReport = true;
      else if (hasVal && Equal(name, eq, "test")) { if (!SetTest(o, val, vn, word)) return false; }
      else if (hasVal && Equal(name, eq, "log")) { if (!SetLog(o, val, vn, word)) return false; }
      else return Fail(o, "unknown option", word);
      continue;
    }
    if (n >= 2 && word[0] == u'-') {
      for (UINTN k = 1; k < n; ++k) {
        CHAR16 c = word[k];
        if (c == u't' || c == u'l' || c == u'r') {
          const CHAR16 *val;
          UINTN vn;
          if (k + 1 < n) {
            val = word + k + 1;
            vn = n - k - 1;
          } else if (i + 1 < Argc && Argv[i + 1] != nullptr) {
            val = Argv[++i];
            vn = Len(val);
          } else {
            return Fail(o, c == u't' ? "-t needs short or long" : c == u'l' ? "-l needs selftest, error or selective"
                                                                            : "-r needs LOG[,COUNT]", word);
          }
          bool ok = c == u't' ? SetTest(o, val, vn, val) : c == u'l' ? SetLog(o, val, vn, val) : SetRaw(o, val, vn, val);
          if (!ok) return false;
          break;
        }
        switch (c) {
          case u'i': o->Info = true; break;
          case u'H': o->Health = true; break;
          case u'A': o->Attributes = true; break;
          case u'c': o->Capabilities = true; break;
          case u'X': o->Abort = true; break;
          case u'a': o->Info = o->Health = o->Attributes = o->Capabilities = o->SelfTestLog = o->ErrorLog = o->SelectiveLog = true; break;
          case u'j': o->Json = true; break;
          case u'h':
          case u'?': o->Help = true; break;
          default: return Fail(o, "unknown option", word);
        }
      }
      continue;
    }
    if (o->Disk != nullptr) return Fail(o, "more than one DISK given", word);
    o->Disk = word;
  }
  if (o->Test != 0 && o->Abort) return Fail(o, "-t and -X cannot go together", nullptr);
  if (o->BootReport && (AnyCommand(*o) || o->Disk != nullptr)) return Fail(o, "--report takes no DISK or command", nullptr);
  if (AnyCommand(*o) && o->Disk == nullptr && !o->Help) return Fail(o, "no DISK given (its number from the list, or a mapping name such as blk0)", nullptr);
  return true;
}

}  // namespace diag
