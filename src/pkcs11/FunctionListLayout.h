// The layout of the internal PKCS#11 function list, made from the table of
// the functions: the 68 entries of a version 2.11 CK_FUNCTION_LIST followed
// by the 17 vendor entries. Every argument keeps the library's 32-bit
// CK_ULONG. The helpers that call through a registered list need only this
// layout; the list's filling is FunctionList's.
#pragma once

#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/FunctionTable.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "system/Protect.h"

constexpr u32 kFunctionListStandardEntries = 68;
constexpr u32 kFunctionListEntries = 85;

struct CK_FUNCTION_LIST;

#pragma pack(push, 1)
struct CK_FUNCTION_LIST {
  CK_VERSION version;
#define VEMOX_LIST_FIELD(field, name, trace, rule, params, args) CK_RV(*field) params;
  VEMOX_PKCS11_FUNCTIONS(VEMOX_LIST_FIELD)
#undef VEMOX_LIST_FIELD
};
#pragma pack(pop)
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 8 * kFunctionListEntries, "682 bytes, no gaps");
