// PKCS#11 names of values for the trace lines. The texts are static; a value
// without a name is shown by Pkcs11NumberText, whose buffer (one per thread)
// is valid until the thread's next call that falls back to it.
#pragma once

#include "core/Types.h"

const char* Pkcs11ReturnCodeName(u32 value);
const char* Pkcs11AttributeName(u32 type);
// 0xFFFFFFFF when the name has no row.
u32 Pkcs11AttributeType(const char* name);
const char* Pkcs11MechanismName(u32 mechanism);
const char* Pkcs11KeyTypeName(u32 keyType);
const char* Pkcs11KdfName(u32 kdf);
const char* Pkcs11MgfName(u32 mgf);
const char* Pkcs11SessionStateName(u32 state);
const char* Pkcs11NumberText(u32 value);
