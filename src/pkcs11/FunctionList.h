// The internal PKCS#11 function list (laid out in FunctionTable), filled with
// the bodies of the functions; the host ABI is spoken only by the export.
#pragma once

#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "system/Protect.h"

// Fills the list (every call writes all entries again) and stores its
// address; CKR_FUNCTION_FAILED without a process context, CKR_ARGUMENTS_BAD
// for a null place. Writes no call trace.
CK_RV Pkcs11GetFunctionList(CK_FUNCTION_LIST** list);
