// Another maker's PKCS#11 library in place of the built-in provider: loads it
// and hands the wrapper an internal-form function list (32-bit CK_ULONG,
// packed) whose 68 standard entries convert each call to the host ABI and
// call the library's own list. The vendor places 68..84 stay null.
//
// One external library is served at a time: the adapter list is bound to
// the library loaded last and unbound again by Pkcs11ExternalUnload.
#pragma once

#include "core/Types.h"

class CConfig;
struct CK_FUNCTION_LIST;

enum class Pkcs11ExternalResult : u8 {
  // No library is named: the caller goes on with its own provider.
  kNotConfigured,
  // The library is loaded and the list is bound.
  kLoaded,
  // A library is named but could not be used (missing file, no
  // C_GetFunctionList, or C_GetFunctionList failed). This is a load failure,
  // never a reason to fall back to the built-in provider.
  kFailed,
};

// The library name is `libraryName` when non-empty, else "Library" of section
// "Service PKCS11". "PCSC" of that section names a library loaded first and
// kept for the life of the process (its failure is ignored). On kLoaded the
// handle and the adapter list are stored (owned by the caller until it calls
// Pkcs11ExternalUnload); otherwise both are set to null. Writes no log line.
Pkcs11ExternalResult Pkcs11ExternalLoad(CConfig* config, const char* libraryName, OsHandle* library,
                                        CK_FUNCTION_LIST** functions);

// Frees the library and unbinds and frees the adapter list (a list that is
// no longer bound is left alone). Null arguments are allowed.
void Pkcs11ExternalUnload(OsHandle library, CK_FUNCTION_LIST* functions);
