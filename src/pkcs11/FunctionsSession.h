// Bodies of the internal function list for sessions, login, PINs, objects
// and searches. Each adapts its call to the session or the core inside the
// common call frame; callers reach them only through the function list.
#pragma once

#include "pkcs11/CallFrame.h"
#include "pkcs11/Pkcs11Definitions.h"

CK_RV Pkcs11OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                        CK_SESSION_HANDLE* session);
CK_RV Pkcs11CloseSession(CK_SESSION_HANDLE session);
CK_RV Pkcs11CloseAllSessions(CK_SLOT_ID slotId);
CK_RV Pkcs11GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
CK_RV Pkcs11GetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength);
CK_RV Pkcs11SetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength,
                              CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey);
CK_RV Pkcs11Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength);
CK_RV Pkcs11Logout(CK_SESSION_HANDLE session);
CK_RV Pkcs11InitPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength);
CK_RV Pkcs11SetPIN(CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin, CK_ULONG newLength);
CK_RV Pkcs11CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                         CK_OBJECT_HANDLE* object);
CK_RV Pkcs11CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                       CK_ULONG count, CK_OBJECT_HANDLE* newObject);
CK_RV Pkcs11DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV Pkcs11GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size);
CK_RV Pkcs11GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                              CK_ULONG count);
CK_RV Pkcs11SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                              CK_ULONG count);
CK_RV Pkcs11FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count);
CK_RV Pkcs11FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                        CK_ULONG* count);
CK_RV Pkcs11FindObjectsFinal(CK_SESSION_HANDLE session);

// ---- helpers shared by the bodies of sessions and cryptographic functions ----

// A caller's template in the trace. Values of the types that carry secret
// key material are masked whatever the template says about its object.
void Pkcs11TraceTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count);
// Copies a caller's byte string; a null pointer with a length is refused.
CK_RV Pkcs11LoadInput(CFrameInput& buffer, const u8* bytes, CK_ULONG length);

// The frame of a session function with a variable-length result (two-call
// rule): the output room is prepared before the session is found, core
// (session, output) produces the bytes, and the result goes back to the
// caller. Every non-zero core result writes the failure message, a length
// query (null output, core answer CKR_BUFFER_TOO_SMALL) only with
// messageOnQuery. A failure other than CKR_BUFFER_TOO_SMALL ends the active
// operation of kind endOperation (kPkcs11KeepOperation: none), also when it
// came before the session's engine ran.
constexpr u32 kPkcs11KeepOperation = 0xFFFFFFFF;
CK_RV Pkcs11EndFailedOperation(CSession& session, u32 operation, CK_RV rv);

template <typename F>
CK_RV Pkcs11OutputCall(u32 entry, CK_SESSION_HANDLE handle, u8* output, CK_ULONG* outputLength,
                       const char* failureMessage, bool messageOnQuery, u32 endOperation, F&& core) noexcept {
  CCallFrame frame(entry);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = CKR_OK;
  {
    CFrameOutput out(output, outputLength);
    CFrameSession session(handle);
    if (!session) return frame.Finish(CKR_SESSION_HANDLE_INVALID);
    if (out.Status() != CKR_OK) {
      return frame.Finish(Pkcs11EndFailedOperation(*session.Get(), endOperation, out.Status()));
    }
    rv = Pkcs11Guard([&] {
      return Pkcs11EndFailedOperation(*session.Get(), endOperation, core(*session.Get(), out.Buffer()));
    });
    const bool query = rv == CKR_BUFFER_TOO_SMALL && output == nullptr;
    if (rv != CKR_OK && (messageOnQuery || !query) && failureMessage != nullptr) {
      Pkcs11TraceFailure(failureMessage);
    }
    rv = out.Finish(rv);
  }
  return frame.Finish(rv);
}
