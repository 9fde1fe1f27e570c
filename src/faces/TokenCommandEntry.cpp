#include "faces/TokenCommandEntry.h"

#include "core/Command.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/NameTables.h"
#include "pkcs11/TokenCommand.h"

u32 TokenCommandEntryRun(u32 (*command)(void* window, const char* text), void* window, const char* text) {
  CWrapperPKCS11& wrapper = WrapperPkcs11Get();
  const CK_RV rv = wrapper.C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    TraceMessage("Main - Failed to initialize PKCS11 (0x%X)", rv);
    CommandSetReason("the PKCS#11 layer did not start");
    return rv;
  }
  const u32 result = command(window, text);
  if (rv == CKR_OK) wrapper.C_Finalize(nullptr);
  return result;
}

namespace {

u32 RunToken(void* window, const char* text) { return TokenCommandEntryRun(TokenCommand, window, text); }
u32 RunLogin(void* window, const char* text) { return TokenCommandEntryRun(LoginCommand, window, text); }
u32 RunLogout(void* window, const char* text) { return TokenCommandEntryRun(LogoutCommand, window, text); }

const Pkcs11CommandHandlers kHandlers = {RunToken, RunLogin, RunLogout, Pkcs11ReturnCodeName};

[[maybe_unused]] const bool g_registered = (CommandRegisterPkcs11(&kHandlers), true);

}  // namespace
