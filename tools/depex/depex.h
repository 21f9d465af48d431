// DXE dependency expressions: a readable expression over named GUIDs
// compiled into the opcode stream a DXE dispatcher evaluates, and the
// stream decoded back into the readable form.
//
// Readable form (infix, usual precedence NOT > AND > OR, parentheses):
//   gEfiHiiDatabaseProtocolGuid AND gEfiHiiStringProtocolGuid
//   TRUE
//   NOT (gA OR gB) AND gC
// Names are C identifiers defined in a GuidTable; TRUE and FALSE are
// constants.
//
// Stream: postfix, one byte per opcode; PUSH is followed by the 16 bytes of
// the GUID as EFI_GUID lies in memory (Data1, Data2, Data3 little-endian,
// Data4 as written); END closes the stream. BEFORE, AFTER and SOR are not
// produced; the decoder rejects them with the other unknown opcodes.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace depex {

enum Opcode : uint8_t {
  kPush = 0x02,
  kAnd = 0x03,
  kOr = 0x04,
  kNot = 0x05,
  kTrue = 0x06,
  kFalse = 0x07,
  kEnd = 0x08,
};

using Guid = std::array<uint8_t, 16>;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case) into the in-memory
// byte order of EFI_GUID. False on any other text.
bool ParseGuid(const std::string &text, Guid *guid);
// The registry form, upper case.
std::string FormatGuid(const Guid &guid);

// Names and their GUIDs; a name is defined once.
class GuidTable {
 public:
  // False (and nothing added) when the name is defined already or is not an
  // identifier.
  bool Define(const std::string &name, const Guid &guid);
  const Guid *Find(const std::string &name) const;
  // The first name defined for the GUID, or null.
  const std::string *NameOf(const Guid &guid) const;

 private:
  std::vector<std::pair<std::string, Guid>> entries_;
};

// Reads "NAME = GUID" lines (blank lines and "#" comments allowed) into the
// table. False with a message naming the line on any error.
bool ReadGuidDefinitions(const std::string &text, GuidTable *table, std::string *error);

// Compiles the readable expression. False with a message (and no output) on
// a syntax error or an unknown name.
bool Compile(const std::string &expression, const GuidTable &table, std::vector<uint8_t> *out,
             std::string *error);

// Decodes a stream into the readable form: names from the table, GUIDs
// without a name in registry form; parentheses only where precedence needs
// them. False with a message on an unknown opcode, a truncated GUID, a
// stack that does not end with exactly one value at END, or bytes after END.
bool Decode(const std::vector<uint8_t> &stream, const GuidTable &table, std::string *expression,
            std::string *error);

}  // namespace depex
