#include "pkcs11/FunctionList.h"

#include "core/ContextLifetime.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/FunctionsCrypto.h"
#include "pkcs11/FunctionsGeneral.h"
#include "pkcs11/FunctionsSession.h"
#include "pkcs11/FunctionsVendor.h"

namespace {

// The list lives as long as the library; every fill writes the same values.
CK_FUNCTION_LIST g_functionList;

void FillList(CK_FUNCTION_LIST& list) {
  list.version = {2, 11};
#define VEMOX_FILL(field, name, trace, rule, params, args) list.field = Pkcs11##name;
  VEMOX_PKCS11_FUNCTIONS(VEMOX_FILL)
#undef VEMOX_FILL
}

}  // namespace

CK_RV Pkcs11GetFunctionList(CK_FUNCTION_LIST** list) {
  if (ContextGet() == nullptr) return CKR_FUNCTION_FAILED;
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  ContextEnsure(false);
  FillList(g_functionList);
  *list = &g_functionList;
  return CKR_OK;
}
