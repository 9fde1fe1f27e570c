#include "pkcs11/NameTables.h"

#include <cstdio>

// Placeholder until the tables are filled: every value shows as its number.
const char* Pkcs11NumberText(u32 value) {
  static char text[12];
  std::snprintf(text, sizeof(text), "0x%.8X", value);
  return text;
}
const char* Pkcs11ReturnCodeName(u32 value) { return Pkcs11NumberText(value); }
const char* Pkcs11AttributeName(u32 type) { return Pkcs11NumberText(type); }
u32 Pkcs11AttributeType(const char*) { return 0xFFFFFFFF; }
const char* Pkcs11MechanismName(u32 mechanism) { return Pkcs11NumberText(mechanism); }
const char* Pkcs11KeyTypeName(u32 keyType) { return Pkcs11NumberText(keyType); }
const char* Pkcs11KdfName(u32 kdf) { return Pkcs11NumberText(kdf); }
const char* Pkcs11MgfName(u32 mgf) { return Pkcs11NumberText(mgf); }
const char* Pkcs11SessionStateName(u32 state) { return Pkcs11NumberText(state); }
