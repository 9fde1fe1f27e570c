#include "winprov/csp/CspAcquire.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/GlobalLockTable.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Certificate.h"
#include "system/OsError.h"
#include "system/OsTime.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspContainers.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHandleTables.h"
#include "winprov/csp/CspKeySet.h"

namespace {

constexpr u32 kSessionReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr u32 kSessionReadOnly = CKF_SERIAL_SESSION;
constexpr u32 kNoFreeSession = 0xB1;
constexpr u32 kSerialLength = 16;

struct FlagName {
  u32 bits;
  const char* line;
};
const FlagName kFlagNames[] = {
    {kCryptVerifyContext, "CSP - Flag CRYPT_VERIFYCONTEXT"},
    {kCryptNewKeyset, "CSP - Flag CRYPT_NEWKEYSET"},
    {kCryptDeleteKeyset, "CSP - Flag CRYPT_DELETEKEYSET"},
    {kCryptMachineKeyset, "CSP - Flag CRYPT_MACHINE_KEYSET"},
    {kCryptSilent, "CSP - Flag CRYPT_SILENT"},
    {kCryptDefaultContainerOptional, "CSP - Flag CRYPT_DEFAULT_CONTAINER_OPTIONAL"},
};

void TraceFlags(const char* name, u32 flags) {
  TraceMessage("CSP - Container '%s' (0x%.8X)", name ? name : "[null]", flags);
  for (const FlagName& flag : kFlagNames) {
    if ((flags & flag.bits) == flag.bits) TraceMessage("%s", flag.line);
  }
}

u64 Now() {
  i64 now = 0;
  OsGetTime(&now);
  return static_cast<u64>(now);
}

// "\\.\reader\" and a generated certificate name ending in ")" stand for
// that name alone.
std::string WithoutReaderPrefix(const std::string& given) {
  const char* rest = nullptr;
  CspReaderOfName(given.c_str(), &rest);
  if (!rest || !rest[0] || given.back() != ')') return given;
  return rest;
}

bool SilentFlags(u32 flags, const CspSettings& settings) {
  return (flags & kCryptSilent) && !settings.silentDisabled;
}

CK_RV OpenSession(u32 slot, u32 flags, u32* session) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_SESSION_HANDLE handle = 0;
  const u32 sessionFlags =
      (flags & (kCryptNewKeyset | kCryptDeleteKeyset)) ? kSessionReadWrite : kSessionReadOnly;
  const CK_RV rv = functions->C_OpenSession(slot, sessionFlags, nullptr, nullptr, &handle);
  *session = rv == CKR_OK ? static_cast<u32>(handle) : 0;
  return rv;
}

// The token's serial, at most 16 characters without trailing blanks.
std::string TokenSerial(u32 slot) {
  char serial[64] = {};
  if (!HelperPkcs11GetTokenSerial(slot, serial, sizeof serial)) return std::string();
  std::string text(serial, strnlen(serial, kSerialLength));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// What the acquisition found for the context.
struct Choice {
  u32 slotId = 0;
  CspResolution resolution;
  bool named = false;  // the name named a key or a certificate
};

// Steps 5 and 6 of an acquisition: the slot (and key) the name stands for.
bool ChooseToken(const std::string& name, const std::string& given, u32 flags, bool silent, Choice* choice) {
  if (name.empty()) {
    if (!(flags & kCryptVerifyContext)) choice->slotId = CspSelectSlot();
    return true;
  }
  CspResolution& found = choice->resolution;
  if (CspResolveContainer(name.c_str(), given.c_str(), (flags & kCryptNewKeyset) != 0, &found)) {
    choice->slotId = found.slotId;
    choice->named = !found.keyId.empty() || found.certificate;
    if (TokenListIsTokenPresent(found.slotId) || CspWaitForToken(found.slotId, nullptr)) return true;
    if (silent) return false;
    choice->slotId = CspAskInsertToken(nullptr);
    return choice->slotId != 0;
  }
  if (silent) return false;
  if (flags & kCryptNewKeyset) {
    choice->slotId = CspCreateSoftToken(name.c_str());
    if (choice->slotId) {
      found.keyId.assign(name.begin(), name.end());
      choice->named = true;
      return true;
    }
    const CspSettings* settings = CspGetSettings();
    if (settings && settings->softAtNewKeySet) choice->slotId = CspSelectSlot();
    return choice->slotId != 0;
  }
  if (found.certificate) choice->slotId = CspAskInsertToken(found.certificate);
  return choice->slotId != 0;
}

// A new context with its session, added to the table; null with the
// PKCS#11 result.
CspContext* CspNewContext(u32 flags, const std::string& name, Choice* choice, CK_RV* rv) {
  auto* context = new (std::nothrow) CspContext;
  if (!context) {
    *rv = CKR_HOST_MEMORY;
    return nullptr;
  }
  context->flags = flags;
  context->slotId = choice->slotId;
  context->containerName = name;
  context->keyId = choice->resolution.keyId;
  context->certificate = choice->resolution.TakeCertificate();
  if (context->slotId && !context->certificate && context->keyId.empty() && !name.empty()) {
    // Resolved again for what the chosen slot's token holds by that name.
    CspResolution again;
    if (CspResolveContainer(name.c_str(), name.c_str(), (flags & kCryptNewKeyset) != 0, &again) &&
        GetMainSlotId(again.slotId) == GetMainSlotId(context->slotId)) {
      context->slotId = again.slotId;
      context->keyId = again.keyId;
      context->certificate = again.TakeCertificate();
    }
  }
  if (context->slotId) {
    *rv = OpenSession(context->slotId, flags, &context->session);
    if (*rv != CKR_OK) {
      TraceMessage("CSP - Failed to open session for slot id %u (%u)", context->slotId,
                   static_cast<u32>(*rv));
      CspFreeContext(context);
      return nullptr;
    }
  }
  if (context->certificate) context->tokenSerial = TokenSerial(context->slotId);
  u32 handle = 0;
  if (!CspAddContext(context, &handle)) {
    TraceMessage("CSP - Failed to add new context");
    CspFreeContext(context);
    *rv = kNoFreeSession;
    return nullptr;
  }
  context->lastUse = Now();
  TraceMessage("CSP - New context handle 0x%.8X", handle);
  return context;
}

// The outcome of a CRYPT_DELETEKEYSET: only a container that names a key
// or a certificate is deleted.
bool DeleteKeySet(CspContext* context, bool named, bool silent) {
  if (!named) {
    OsSetLastError(kNteBadKeyset);
    return false;
  }
  bool refused = false;
  if (CspDeleteKeySet(context, false, silent, &refused) == 0) {
    OsSetLastError(refused ? kNteSilentContext : kNteBadKeyset);
    return false;
  }
  return true;
}

void TraceUpdateCounter(u32 slot) {
  u32 counter = 0;
  u32 freshness = 0;
  if (HelperPkcs11GetUpdateCounterValues(slot, &counter, &freshness) == CKR_OK)
    TraceMessage("CSP - Update counter 0x%.8X", counter);
}

}  // namespace

bool AcquireContext(u32* handle, const char* containerName, u32 flags) {
  CCspApiCall call("AcquireContext");
  if (handle) *handle = 0;
  const CspSettings* settings = CspGetSettings();
  if (!settings) {
    OsSetLastError(kNteNotSupported);
    return call.Leave(false);
  }
  if (!handle) {
    OsSetLastError(kNteInvalidParameter);
    return call.Leave(false);
  }
  if (settings->blockDuringManagement && HelperPkcs11IsTokenManagementBlocked()) {
    OsSetLastError(kNteFail);
    return call.Leave(false);
  }
  // Nothing is taken when this fails, so nothing is given back.
  if (!CspPkcs11Acquire(containerName)) {
    OsSetLastError(kCspErrorFunctionFailed);
    return call.Leave(false);
  }
  TraceFlags(containerName, flags);
  const std::string given = containerName ? containerName : "";
  const std::string name = WithoutReaderPrefix(given);
  const bool silent = SilentFlags(flags, *settings);
  const bool deleting = (flags & kCryptDeleteKeyset) != 0;
  Choice choice;
  CK_RV rv = CKR_OK;
  CspContext* context =
      ChooseToken(name, given, flags, silent, &choice) ? CspNewContext(flags, name, &choice, &rv) : nullptr;
  bool result = context != nullptr;
  if (context) {
    context->givenName = given;
    if ((flags & kCryptNewKeyset) && settings->deleteAtNewKeySet) {
      bool refused = false;
      CspDeleteKeySet(context, true, silent, &refused);
    }
    if (deleting) {
      // With CRYPT_NEWKEYSET as well, the new context goes and nothing else.
      if (!(flags & kCryptNewKeyset)) result = DeleteKeySet(context, choice.named, silent);
      CspDeleteContext(context);
      context = nullptr;
    } else if (settings->checkUpdateCounter && context->slotId) {
      TraceUpdateCounter(context->slotId);
    }
  } else if (deleting) {
    OsSetLastError(kNteBadKeyset);
  } else {
    OsSetLastError(rv == kNoFreeSession ? kCspErrorMaxSessionsReached : kCspErrorFunctionFailed);
  }
  if (context) {
    *handle = context->handle;
    return call.Leave(true);
  }
  CspPkcs11Release(containerName);
  return call.Leave(result);
}

bool ReleaseContext(u32 handle, u32 flags) {
  CCspApiCall call("ReleaseContext");
  if (flags != 0) {
    TraceMessage("CSP - Unsupported flag 0x%X", flags);
    OsSetLastError(kNteBadFlags);
    return call.Leave(false);
  }
  CspContext* context = CspGetSettings() ? CspFindContext(handle) : nullptr;
  if (!context) {
    TraceMessage("CSP - Failed to get context");
    OsSetLastError(kNteBadUid);
    return call.Leave(false);
  }
  CspDeleteContext(context);
  CspPkcs11Release(nullptr);
  return call.Leave(true);
}

CspContext* CspGetContext(u32 handle) {
  TraceMessage("CSP - Get context handle 0x%.8X", handle);
  if (!CspGetSettings()) return nullptr;
  void* record = nullptr;
  if (!CspContextTable().Acquire(handle, &record) || !record) {
    TraceMessage("CSP - Context missing");
    return nullptr;
  }
  auto* context = static_cast<CspContext*>(record);
  context->lastUse = Now();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (functions && context->slotId && context->session && functions->C_HasNewEvent &&
      functions->C_HasNewEvent(&context->eventState) == CKR_OK) {
    CK_SESSION_INFO info{};
    if (functions->C_GetSessionInfo(context->session, &info) != CKR_OK) {
      TraceMessage("CSP - Session is dead");
      // The dead handles are the provider's no more: forgotten, not closed.
      context->session = 0;
      context->exchangeCache = CspKeyCache{};
      context->signatureCache = CspKeyCache{};
      context->keySessions.clear();
    }
  }
  if (context->slotId && !context->session &&
      OpenSession(context->slotId, context->flags, &context->session) != CKR_OK)
    TraceMessage("CSP - Unable to open session");
  return context;
}

void CspReleaseContextRef(CspContext* context) {
  if (context && context->handle) CspContextTable().Release(context->handle);
}
