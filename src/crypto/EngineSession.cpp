#include "crypto/EngineSession.h"

#include <atomic>

namespace {

std::atomic<const EngineSessionCalls*> g_calls{nullptr};

// The registered calls when they can serve this session, else null.
const EngineSessionCalls* CallsFor(CSession* session) {
  return session != nullptr ? g_calls.load() : nullptr;
}

}  // namespace

void EngineRegisterSessionCalls(const EngineSessionCalls* calls) { g_calls.store(calls); }

CK_RV CEngineSession::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count,
                                        bool internal) {
  const EngineSessionCalls* calls = CallsFor(session_);
  return calls ? calls->getAttributeValue(session_, object, attributes, count, internal)
               : CKR_FUNCTION_FAILED;
}

CK_RV CEngineSession::GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, u32 flags) {
  const EngineSessionCalls* calls = CallsFor(session_);
  return calls ? calls->getObjectAttributes(session_, object, attributes, flags) : CKR_FUNCTION_FAILED;
}

CK_RV CEngineSession::FindObject(const CAttributes& search, CK_OBJECT_HANDLE* handle) {
  const EngineSessionCalls* calls = CallsFor(session_);
  return calls ? calls->findObject(session_, search, handle) : CKR_FUNCTION_FAILED;
}

CK_RV CEngineSession::CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle) {
  const EngineSessionCalls* calls = CallsFor(session_);
  return calls ? calls->createObject(session_, attributes, handle) : CKR_FUNCTION_FAILED;
}

CK_RV CEngineSession::DestroyObject(CK_OBJECT_HANDLE handle) {
  const EngineSessionCalls* calls = CallsFor(session_);
  return calls ? calls->destroyObject(session_, handle) : CKR_FUNCTION_FAILED;
}

CEngineToken* CEngineSession::GetToken() {
  const EngineSessionCalls* calls = CallsFor(session_);
  return calls ? calls->getToken(session_) : nullptr;
}
