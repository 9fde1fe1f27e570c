#include "pkcs11/FunctionsSession.h"

#include "core/Trace.h"
#include "pkcs11/AttributeRules.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/NameTables.h"
#include "pkcs11/Object.h"
#include "pkcs11/Session.h"

namespace {

// The frame of a function that the core answers without a session.
template <typename F>
CK_RV CoreCall(u32 entry, F&& core) noexcept {
  CCallFrame frame(entry);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  return frame.Finish(Pkcs11Guard(core));
}

// Copies a secret (PIN, PUK) after the session was found; its own failure
// message names the buffer.
CK_RV LoadSecret(CFrameInput& buffer, const u8* bytes, CK_ULONG length, const char* failureMessage) {
  const CK_RV rv = Pkcs11LoadInput(buffer, bytes, length);
  if (rv != CKR_OK) Pkcs11TraceFailure(failureMessage);
  return rv;
}

// A caller's template as an attribute set. A null template with a count is
// refused as inconsistent, as the other template-taking bodies do.
CK_RV LoadTemplate(CAttributes& set, const CK_ATTRIBUTE* templ, CK_ULONG count, const char* failureMessage) {
  if (templ == nullptr && count != 0) {
    Pkcs11TraceFailure(failureMessage);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_RV rv = CheckCallerTemplate(templ, count);
  if (rv == CKR_OK) rv = set.SetTemplate(templ, count);
  if (rv != CKR_OK) Pkcs11TraceFailure(failureMessage);
  return rv;
}

// Searches for certificates in general hide the certificates the settings
// keep out of sight, unless the caller looks for a value or an id.
void AddHiddenObjectFilters(CAttributes& search) {
  const bool certificates = !search.Has(CKA_CLASS) || search.EqualsUlong(CKA_CLASS, CKO_CERTIFICATE);
  if (!certificates || search.Has(CKA_VALUE) || search.Has(CKA_ID)) return;
  CCryptoKi* core = CryptoKiGet();
  if (core->IsDisableNonRep() && !search.Has(CKA_NONREPUDIATION)) search.SetBool(CKA_NONREPUDIATION, false);
  if (core->IsDisableDuplicate() && !search.Has(CKA_DUPLICATE)) search.SetBool(CKA_DUPLICATE, false);
  if (ObjectHasCertificateFilter()) search.SetBool(CKA_DISABLED, false);
}

}  // namespace

void Pkcs11TraceTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) {
  TraceTemplate(templ, count);
}

CK_RV Pkcs11LoadInput(CFrameInput& buffer, const u8* bytes, CK_ULONG length) {
  if (bytes == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  return buffer.Load(bytes, length);
}

CK_RV Pkcs11EndFailedOperation(CSession& session, u32 operation, CK_RV rv) {
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && operation != kPkcs11KeepOperation) {
    session.EndOperation(operation);
  }
  return rv;
}

// ---- sessions ----

CK_RV Pkcs11OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                        CK_SESSION_HANDLE* session) {
  return CoreCall(kEntryOpenSession, [&] {
    const CK_RV rv = session == nullptr
                         ? CKR_ARGUMENTS_BAD
                         : CryptoKiGet()->OpenSession(slotId, flags, application, notify, session);
    if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to open new session for slot %u", slotId);
    return rv;
  });
}

CK_RV Pkcs11CloseSession(CK_SESSION_HANDLE session) {
  return CoreCall(kEntryCloseSession, [&] {
    const CK_RV rv = CryptoKiGet()->CloseSession(session);
    if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to close session %u", session);
    return rv;
  });
}

CK_RV Pkcs11CloseAllSessions(CK_SLOT_ID slotId) {
  return CoreCall(kEntryCloseAllSessions, [&] {
    const CK_RV rv = CryptoKiGet()->CloseAllSessions(slotId);
    if (rv != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to close all sessions");
    return rv;
  });
}

CK_RV Pkcs11GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  return Pkcs11SessionCall(kEntryGetSessionInfo, session, "PKCS11 - Failed to get session info",
                           [&](CSession& s) -> CK_RV {
                             if (info == nullptr) return CKR_ARGUMENTS_BAD;
                             // Whatever failed, the caller learns that the session is gone.
                             if (s.GetSessionInfo(info) != CKR_OK) return CKR_SESSION_CLOSED;
                             TraceMessage("PKCS11 - Session state %s", Pkcs11SessionStateName(info->state));
                             return CKR_OK;
                           });
}

CK_RV Pkcs11GetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength) {
  return Pkcs11OutputCall(kEntryGetOperationState, session, state, stateLength,
                          "PKCS11 - Failed to get operation state", true, kPkcs11KeepOperation,
                          [](CSession& s, CBuffer& out) { return s.GetOperationState(out); });
}

CK_RV Pkcs11SetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength,
                              CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey) {
  CCallFrame frame(kEntrySetOperationState);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = CKR_OK;
  {
    CFrameInput saved;
    rv = Pkcs11LoadInput(saved, state, stateLength);
    CFrameSession s(session);
    if (!s) {
      rv = CKR_SESSION_HANDLE_INVALID;
    } else {
      if (rv == CKR_OK) {
        rv = Pkcs11Guard([&] { return s.Get()->SetOperationState(saved, encryptionKey, authenticationKey); });
      }
      if (rv != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to set operation state");
    }
  }
  return frame.Finish(rv);
}

// ---- login and PINs ----

CK_RV Pkcs11Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength) {
  return Pkcs11SessionCall(kEntryLogin, session, nullptr, [&](CSession& s) {
    CFrameInput pinBuffer;
    CK_RV rv = LoadSecret(pinBuffer, pin, pinLength, "PKCS11 - Failed to set pin buffer");
    if (rv != CKR_OK) return rv;
    rv = s.Login(userType, pinBuffer);
    if (rv != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to login");
    return rv;
  });
}

CK_RV Pkcs11Logout(CK_SESSION_HANDLE session) {
  return Pkcs11SessionCall(kEntryLogout, session, "PKCS11 - Failed to logout",
                           [](CSession& s) { return s.Logout(); });
}

CK_RV Pkcs11InitPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength) {
  return Pkcs11SessionCall(kEntryInitPIN, session, nullptr, [&](CSession& s) {
    CFrameInput pinBuffer;
    CK_RV rv = LoadSecret(pinBuffer, pin, pinLength, "PKCS11 - Failed to init pin buffer");
    if (rv != CKR_OK) return rv;
    rv = s.InitPIN(pinBuffer);
    if (rv != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to init pin");
    return rv;
  });
}

CK_RV Pkcs11SetPIN(CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin,
                   CK_ULONG newLength) {
  return Pkcs11SessionCall(kEntrySetPIN, session, nullptr, [&](CSession& s) {
    CFrameInput oldBuffer;
    CFrameInput newBuffer;
    CK_RV rv = LoadSecret(oldBuffer, oldPin, oldLength, "PKCS11 - Failed to set old pin buffer");
    if (rv != CKR_OK) return rv;
    rv = LoadSecret(newBuffer, newPin, newLength, "PKCS11 - Failed to set new pin buffer");
    if (rv != CKR_OK) return rv;
    // No user named: the token's PIN change decides whose PIN it is.
    rv = s.SetPIN(kNoUser, oldBuffer, newBuffer);
    if (rv != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to set pin");
    return rv;
  });
}

// ---- objects ----

CK_RV Pkcs11CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                         CK_OBJECT_HANDLE* object) {
  CCallFrame frame(kEntryCreateObject);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  Pkcs11TraceTemplate(templ, count);
  CK_RV rv = CKR_OK;
  {
    CFrameSession s(session);
    if (!s) return frame.Finish(CKR_SESSION_HANDLE_INVALID);
    rv = Pkcs11Guard([&] {
      CAttributes set;
      CK_RV result = LoadTemplate(set, templ, count, "PKCS11 - Failed to init attribute list");
      if (result != CKR_OK) return result;
      if (object == nullptr) return CKR_ARGUMENTS_BAD;
      result = s.Get()->CreateObject(set, object);
      if (result != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to create object");
      return result;
    });
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                       CK_ULONG count, CK_OBJECT_HANDLE* newObject) {
  CCallFrame frame(kEntryCopyObject);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  Pkcs11TraceTemplate(templ, count);
  CK_RV rv = CKR_OK;
  {
    CFrameSession s(session);
    if (!s) return frame.Finish(CKR_SESSION_HANDLE_INVALID);
    rv = Pkcs11Guard([&] {
      CAttributes set;
      CK_RV result = LoadTemplate(set, templ, count, "PKCS11 - Failed to init attribute list");
      if (result != CKR_OK) return result;
      if (newObject == nullptr) return CKR_ARGUMENTS_BAD;
      result = s.Get()->CopyObject(object, set, newObject);
      if (result != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to copy object");
      return result;
    });
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Pkcs11SessionCall(kEntryDestroyObject, session, "PKCS11 - Failed to destroy object",
                           [&](CSession& s) { return s.DestroyObject(object); });
}

CK_RV Pkcs11GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG*) {
  CCallFrame frame(kEntryGetObjectSize);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  return frame.FinishUnfiltered(CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV Pkcs11GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                              CK_ULONG count) {
  CCallFrame frame(kEntryGetAttributeValue);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameSession s(session);
    if (s) {
      rv = Pkcs11Guard([&] {
        if (templ == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
        // Never the internal read: sensitive values stay inside.
        return s.Get()->GetAttributeValue(object, templ, count, false);
      });
      if (rv != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to get all attribute values");
    }
    Pkcs11TraceTemplate(templ, count);
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                              CK_ULONG count) {
  CCallFrame frame(kEntrySetAttributeValue);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  Pkcs11TraceTemplate(templ, count);
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameSession s(session);
    if (s) {
      rv = Pkcs11Guard([&] {
        if (templ == nullptr && count != 0) return CKR_TEMPLATE_INCONSISTENT;
        if (CK_RV checked = CheckCallerTemplate(templ, count); checked != CKR_OK) return checked;
        return s.Get()->SetAttributeValue(object, templ, count);
      });
      if (rv != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to set all attribute values");
    }
  }
  return frame.Finish(rv);
}

// ---- searches ----

CK_RV Pkcs11FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  CCallFrame frame(kEntryFindObjectsInit);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CAttributes search;
    Pkcs11TraceTemplate(templ, count);
    CFrameSession s(session);
    if (s) {
      rv = Pkcs11Guard([&] {
        if (CK_RV checked = CheckCallerTemplate(templ, count); checked != CKR_OK) {
          Pkcs11TraceFailure("PKCS11 - Bad template");
          return checked;
        }
        if ((count != 0 && templ == nullptr) || search.SetTemplate(templ, count) != CKR_OK) {
          Pkcs11TraceFailure("PKCS11 - Bad template");
          return CKR_TEMPLATE_INCONSISTENT;
        }
        AddHiddenObjectFilters(search);
        const CK_RV result = s.Get()->FindObjectsInit(search);
        if (result != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to init find");
        return result;
      });
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                        CK_ULONG* count) {
  return Pkcs11SessionCall(kEntryFindObjects, session, "PKCS11 - Failed to find objects", [&](CSession& s) {
    if (count == nullptr || (objects == nullptr && maxCount != 0)) return CKR_ARGUMENTS_BAD;
    *count = 0;
    const CK_RV rv = s.FindObjects(objects, count, maxCount);
    if (rv == CKR_OK) TraceMessage("PKCS11 - Found %u objects", *count);
    return rv;
  });
}

CK_RV Pkcs11FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Pkcs11SessionCall(kEntryFindObjectsFinal, session, "PKCS11 - Failed to finalize",
                           [](CSession& s) { return s.FindObjectsFinal(); });
}
