// The cryptographic operations of a session. Each runs in one engine that the
// session's token creates: the operation engine lives from the initialising
// call to the end of its operation, the key engine for one key-management
// call.
#include <cstring>
#include <iterator>

#include "core/Trace.h"
#include "crypto/Engine.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Session.h"
#include "tokens/Token.h"

namespace {

constexpr u32 kNoReport = 0xFFFFFFFF;
constexpr u32 kMechanismTrailer = sizeof(u32);
constexpr CK_ATTRIBUTE_TYPE kNoUsage = CK_UNAVAILABLE_INFORMATION;

// What a data call of the operation engine leaves behind.
enum class After : u8 {
  kEnd,              // an idle engine is deleted
  kKeep,             // the engine stays even after a failure
  kEndLogoutOnOk,    // end, then the logout after signing for result 0
  kEndLogoutAlways,  // end, then the logout after signing whatever the result
};

struct DataCall {
  u32 kind;    // the operation the engine must have been initialised for
  u32 report;  // the kind given to ReportOperation, or kNoReport
  After after;
};

constexpr DataCall kEncrypt{kEngineEncrypt, kEngineEncrypt, After::kEnd};
constexpr DataCall kEncryptUpdate{kEngineEncrypt, kNoReport, After::kEnd};
constexpr DataCall kDecrypt{kEngineDecrypt, kEngineDecrypt, After::kEnd};
constexpr DataCall kDecryptUpdate{kEngineDecrypt, kNoReport, After::kEnd};
constexpr DataCall kDigest{kEngineDigest, kNoReport, After::kEnd};
constexpr DataCall kSign{kEngineSign, kEngineSign, After::kEndLogoutOnOk};
constexpr DataCall kSignUpdate{kEngineSign, kNoReport, After::kKeep};
constexpr DataCall kSignRecover{kEngineSignRecover, kEngineSignRecover, After::kEndLogoutAlways};
constexpr DataCall kVerify{kEngineVerify, kEngineVerify, After::kEnd};
constexpr DataCall kVerifyUpdate{kEngineVerify, kNoReport, After::kKeep};
constexpr DataCall kVerifyRecover{kEngineVerifyRecover, kEngineVerifyRecover, After::kEnd};

// The attribute that must allow a key's use for an operation, by kind.
constexpr CK_ATTRIBUTE_TYPE kUsageAttribute[] = {
    CKA_ENCRYPT,        CKA_DECRYPT, kNoUsage,   CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY,
    CKA_VERIFY_RECOVER, CKA_WRAP,    CKA_UNWRAP, kNoUsage, kNoUsage,         CKA_DERIVE,
};

CK_ATTRIBUTE_TYPE UsageAttribute(u32 kind) {
  return kind < std::size(kUsageAttribute) ? kUsageAttribute[kind] : kNoUsage;
}

// The engine in the place must serve this kind of call: an engine initialised
// for one family never runs another family's call, so a key allowed only to
// encrypt cannot be made to decrypt by calling C_Decrypt after C_EncryptInit.
CEngine* EngineFor(std::unique_ptr<CEngine>& place, u32 kind) {
  if (!place || place->GetOperation() != kind) return nullptr;
  return place.get();
}

// Runs one data call on the operation engine and ends the engine as the call
// demands; true in *logout when the logout after signing is due.
template <typename Run>
CK_RV RunData(std::unique_ptr<CEngine>& place, const DataCall& call, bool* logout, Run&& run) {
  CEngine* engine = EngineFor(place, call.kind);
  if (engine == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_RV rv = run(*engine);
  if (call.report != kNoReport) engine->ReportOperation(rv, call.report);
  if (call.after != After::kKeep && engine->EndOperation(rv)) place.reset();
  *logout = call.after == After::kEndLogoutAlways || (call.after == After::kEndLogoutOnOk && rv == CKR_OK);
  return rv;
}

// The logout of a token that logs out after every signature; it runs after
// the session lock is released. The slot is held for the call, so a token
// removed meanwhile lives until its logout has returned.
void LogoutAfterSign(CToken* held, u32 slotId) {
  CSlotHold hold(slotId);
  CToken* token = held != nullptr ? held : hold.Token(false, false);
  if (token == nullptr || !token->IsLogoutAfterSign()) return;
  token->Logout();
  TraceMessage("Session - Automatic logout after sign operation");
}

// One data call under the session lock, then the logout after signing when
// it is due.
template <typename Run>
CK_RV RunDataCall(CSession& session, std::unique_ptr<CEngine>& place, CToken* held, const DataCall& call,
                  Run&& run) {
  bool logout = false;
  CK_RV rv;
  {
    CSession::Guard guard(&session);
    rv = RunData(place, call, &logout, run);
  }
  if (logout) LogoutAfterSign(held, session.GetSlotId());
  return rv;
}

// Runs the one call of the key engine, which is deleted afterwards whatever
// the result.
template <typename Run>
CK_RV RunKey(std::unique_ptr<CEngine>& place, u32 kind, u32 report, Run&& run) {
  CEngine* engine = EngineFor(place, kind);
  if (engine == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_RV rv = run(*engine);
  if (report != kNoReport) engine->ReportOperation(rv, report);
  place.reset();
  return rv;
}

}  // namespace

CK_RV CSession::SetEngine(CK_MECHANISM_TYPE mechanism, bool keyManagement) {
  Guard guard(this);
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (!token->IsMechanismAllowed(mechanism)) {
    TraceMessage("Session - Mechanism not allowed");
    return CKR_MECHANISM_INVALID;
  }
  std::unique_ptr<CEngine> engine(token->CreateEngine(mechanism, this));
  if (!engine) {
    TraceMessage("Session - Failed to create new engine");
    return CKR_MECHANISM_INVALID;
  }
  if (keyManagement) {
    keyEngine_ = std::move(engine);
    return CKR_OK;
  }
  if (operationEngine_) {
    TraceMessage("Session - Operation active");
    return CKR_OPERATION_ACTIVE;
  }
  operationEngine_ = std::move(engine);
  return CKR_OK;
}

// Reads of session objects made while an operation starts are served from
// one copy of each object; the copies go when the start ends.
class StartReadScope {
 public:
  explicit StartReadScope(CSession::StartReads& reads) : reads_(reads), outer_(!reads.active) {
    reads_.active = true;
  }
  ~StartReadScope() {
    if (!outer_) return;
    for (u32 i = 0; i < reads_.count; ++i) {
      reads_.copies[i].reset();
      reads_.handles[i] = 0;
    }
    reads_.count = 0;
    reads_.active = false;
  }
  StartReadScope(const StartReadScope&) = delete;
  StartReadScope& operator=(const StartReadScope&) = delete;

 private:
  CSession::StartReads& reads_;
  bool outer_;
};

CK_RV CSession::InitOperation(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                              bool keyManagement) {
  Guard guard(this);
  StartReadScope reads(startReads_);
  std::unique_ptr<CEngine>& place = keyManagement ? keyEngine_ : operationEngine_;
  if (!place) return CKR_OPERATION_NOT_INITIALIZED;
  // An engine already running its operation keeps it.
  if (place->GetOperation() != kEngineIdle) {
    TraceMessage("Session - Operation active");
    return CKR_OPERATION_ACTIVE;
  }
  // The key's usage flag is checked here for every engine, whichever token
  // made it; a key whose flags cannot be read is left to the engine, which
  // answers with its own code for it.
  const CK_ATTRIBUTE_TYPE usageType = UsageAttribute(operation);
  if (key != 0 && usageType != kNoUsage) {
    u8 usage = 1;
    CK_ATTRIBUTE read{usageType, &usage, 1};
    if (GetAttributeValue(key, &read, 1, true) == CKR_OK && read.ulValueLen == 1 && usage == 0) {
      TraceMessage("Session - Key function not permitted");
      place.reset();
      return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
  }
  const CK_RV rv = place->Init(operation, mechanism, key);
  if (rv != CKR_OK) place.reset();
  return rv;
}

CK_RV CSession::InitOperationWithKey(u32 operation, const u8* key, u32 keyLength, const void* parameter,
                                     u32 parameterLength, bool keyManagement) {
  Guard guard(this);
  std::unique_ptr<CEngine>& place = keyManagement ? keyEngine_ : operationEngine_;
  if (!place) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_RV rv = place->SetOperation(operation, key, keyLength, parameter, parameterLength);
  if (rv != CKR_OK) place.reset();
  return rv;
}

// ---- the operation engine ----

void CSession::EndOperation(u32 operation) {
  Guard guard(this);
  if (EngineFor(operationEngine_, operation) != nullptr) operationEngine_.reset();
}

CK_RV CSession::Encrypt(CBuffer& data, CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kEncrypt,
                     [&](CEngine& e) { return e.Encrypt(data, output); });
}

CK_RV CSession::EncryptUpdate(CBuffer& data, CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kEncryptUpdate,
                     [&](CEngine& e) { return e.EncryptUpdate(data, output); });
}

CK_RV CSession::EncryptFinal(CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kEncrypt,
                     [&](CEngine& e) { return e.EncryptFinal(output); });
}

CK_RV CSession::Decrypt(CBuffer& data, CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kDecrypt,
                     [&](CEngine& e) { return e.Decrypt(data, output); });
}

CK_RV CSession::DecryptUpdate(CBuffer& data, CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kDecryptUpdate,
                     [&](CEngine& e) { return e.DecryptUpdate(data, output); });
}

CK_RV CSession::DecryptFinal(CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kDecrypt,
                     [&](CEngine& e) { return e.DecryptFinal(output); });
}

CK_RV CSession::Digest(CBuffer& data, CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kDigest,
                     [&](CEngine& e) { return e.Digest(data, output); });
}

CK_RV CSession::DigestUpdate(CBuffer& data) {
  return RunDataCall(*this, operationEngine_, token_, kDigest,
                     [&](CEngine& e) { return e.DigestUpdate(data); });
}

CK_RV CSession::DigestKey(CK_OBJECT_HANDLE key) {
  return RunDataCall(*this, operationEngine_, token_, kDigest, [&](CEngine& e) { return e.DigestKey(key); });
}

CK_RV CSession::DigestFinal(CBuffer& output) {
  return RunDataCall(*this, operationEngine_, token_, kDigest,
                     [&](CEngine& e) { return e.DigestFinal(output); });
}

CK_RV CSession::Sign(CBuffer& data, CBuffer& signature) {
  return RunDataCall(*this, operationEngine_, token_, kSign,
                     [&](CEngine& e) { return e.Sign(data, signature); });
}

CK_RV CSession::SignUpdate(CBuffer& data) {
  return RunDataCall(*this, operationEngine_, token_, kSignUpdate,
                     [&](CEngine& e) { return e.SignUpdate(data); });
}

CK_RV CSession::SignFinal(CBuffer& signature) {
  return RunDataCall(*this, operationEngine_, token_, kSign,
                     [&](CEngine& e) { return e.SignFinal(signature); });
}

CK_RV CSession::SignRecover(CBuffer& data, CBuffer& signature) {
  return RunDataCall(*this, operationEngine_, token_, kSignRecover,
                     [&](CEngine& e) { return e.SignRecover(data, signature); });
}

CK_RV CSession::Verify(CBuffer& signature, CBuffer& data) {
  return RunDataCall(*this, operationEngine_, token_, kVerify,
                     [&](CEngine& e) { return e.Verify(signature, data); });
}

CK_RV CSession::VerifyUpdate(CBuffer& data) {
  return RunDataCall(*this, operationEngine_, token_, kVerifyUpdate,
                     [&](CEngine& e) { return e.VerifyUpdate(data); });
}

CK_RV CSession::VerifyFinal(CBuffer& signature) {
  return RunDataCall(*this, operationEngine_, token_, kVerify,
                     [&](CEngine& e) { return e.VerifyFinal(signature); });
}

CK_RV CSession::VerifyRecover(CBuffer& signature, CBuffer& data) {
  return RunDataCall(*this, operationEngine_, token_, kVerifyRecover,
                     [&](CEngine& e) { return e.VerifyRecover(signature, data); });
}

// ---- the key engine ----

CK_RV CSession::GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  CK_RV rv;
  {
    Guard guard(this);
    rv = RunKey(keyEngine_, kEngineGenerate, kNoReport,
                [&](CEngine& e) { return e.GenerateKey(attributes, key); });
  }
  SignalChange(rv, key != nullptr ? *key : 0);
  return rv;
}

CK_RV CSession::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  CK_RV rv;
  {
    Guard guard(this);
    rv = RunKey(keyEngine_, kEngineGenerate, kNoReport, [&](CEngine& e) {
      return e.GenerateKeyPair(publicAttributes, privateAttributes, publicKey, privateKey);
    });
  }
  SignalChange(rv, publicKey != nullptr ? *publicKey : 0);
  return rv;
}

CK_RV CSession::WrapKey(CK_OBJECT_HANDLE key, CBuffer& output) {
  Guard guard(this);
  return RunKey(keyEngine_, kEngineWrapKey, kEngineWrapKey,
                [&](CEngine& e) { return e.WrapKey(key, output); });
}

CK_RV CSession::UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  Guard guard(this);
  return RunKey(keyEngine_, kEngineUnwrapKey, kEngineUnwrapKey,
                [&](CEngine& e) { return e.UnwrapKey(wrapped, attributes, key); });
}

CK_RV CSession::DeriveKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  Guard guard(this);
  return RunKey(keyEngine_, kEngineDeriveKey, kEngineDeriveKey,
                [&](CEngine& e) { return e.DeriveKey(attributes, key); });
}

// ---- saved operation state ----

CK_RV CSession::GetOperationState(CBuffer& state) {
  Guard guard(this);
  if (!operationEngine_) return CKR_OPERATION_NOT_INITIALIZED;
  const u32 room = state.capacity > state.GetLength() ? state.capacity : state.GetLength();
  CK_RV rv = state.SetLength(room);
  if (rv != CKR_OK) return rv;
  const u32 mechanism = operationEngine_->GetMechanism();
  rv = operationEngine_->GetOperationState(state);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    state.SetLength(state.GetLength() + kMechanismTrailer);
    return CKR_BUFFER_TOO_SMALL;
  }
  if (rv != CKR_OK) return rv;
  const u32 needed = state.GetLength() + kMechanismTrailer;
  if (needed < kMechanismTrailer || room < needed) {
    state.SetLength(needed);
    return CKR_BUFFER_TOO_SMALL;
  }
  return state.Append(&mechanism, kMechanismTrailer);
}

CK_RV CSession::SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                  CK_OBJECT_HANDLE authenticationKey) {
  Guard guard(this);
  if (state.GetLength() <= kMechanismTrailer) return CKR_SAVED_STATE_INVALID;
  const u32 length = state.GetLength() - kMechanismTrailer;
  u32 mechanism = 0;
  std::memcpy(&mechanism, state.GetData() + length, kMechanismTrailer);
  CBuffer saved;
  CK_RV rv = saved.SetData(state.GetData(), length);
  if (rv != CKR_OK) return rv;

  operationEngine_.reset();
  if (SetEngine(mechanism, false) != CKR_OK) {
    TraceMessage("Session - Failed to set engine");
    return CKR_SAVED_STATE_INVALID;
  }
  rv = operationEngine_->SetOperationState(saved, encryptionKey, authenticationKey);
  if (rv != CKR_OK) {
    operationEngine_.reset();
    TraceMessage("Session - Failed to set operation state");
  }
  return rv;
}

u32 CSession::GetEngineKeyUsage() {
  Guard guard(this);
  return operationEngine_ ? operationEngine_->GetCertificateKeyUsage() : 0;
}
