// CTokenSC: binding and the operations forwarded to the handler. The
// mechanism list, the engines, the PIN rules and the protected PUK are in
// TokenSCMechanisms.cpp.
#include "tokens/TokenSC.h"

#include <cstring>
#include <new>

#include "core/Trace.h"
#include "tokens/HandlerSC.h"
#include "tokens/Supervisor.h"

namespace {

// Runs token operations as scoped calls into a shared handler. A method typically puts a Forward
// on the stack, passes number_ to the handler so that it knows the slot, and returns the handler's
// result while the destructor undoes the lock and the mark. Bind has to succeed first: until then
// handler_ is null and the methods give a fixed answer instead of calling it. Between calls the
// token itself keeps the session counts, the logged-in user, the last presence seen and a pending
// PUK challenge.
constexpr u32 kMaxVariableValue = 4096;

// The token lock and the handler's in-use mark for one forwarded call.
class Forward {
 public:
  // The handler may be null, in which case only the lock is taken. The pointer is kept so that the
  // destructor unmarks the same handler that was marked here.
  Forward(CMutex& lock, CHandlerSC* handler) : lock_(lock), handler_(handler) {
    lock_.Lock();
    if (handler_) handler_->AddUser();
  }
  // Undoes the constructor in reverse: the mark goes while the lock is still held, so a caller
  // that next gets this lock does not find this call's mark left over.
  ~Forward() {
    if (handler_) handler_->RemoveUser();
    lock_.Unlock();
  }
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

 private:
  CMutex& lock_;
  CHandlerSC* handler_;
};

// A card that went away ends the session that used it.
CK_RV Closed(CK_RV rv) { return rv == CKR_TOKEN_NOT_PRESENT ? CKR_SESSION_CLOSED : rv; }

}  // namespace

CTokenSC::CTokenSC() { section_ = "SmartCard"; }

CTokenSC::~CTokenSC() { DropChallenge(); }

// The challenge and its identity text are erased together, so neither is left behind without the
// other.
void CTokenSC::DropChallenge() {
  challenge_.Erase();
  identityText_.Erase();
}

CK_RV CTokenSC::Bind(CConfig* config, u32 slotId, CHandlerSC* handler) {
  // Only the lock is needed, since no handler is bound yet that could be marked. If Initialize
  // fails, handler_ is left as it was.
  Forward call(lock_, nullptr);
  const CK_RV rv = Initialize(config, slotId);
  if (rv == CKR_OK) {
    handler_ = handler;
    // What the handler last saw (no card work): a slot nobody asked yet must
    // not show a token while another caller holds the card.
    if (handler_) lastPresent_ = handler_->IsPresent(slotId);
  }
  return rv;
}

// The configuration argument is not used; the handler reinitialises the slot by number. Like the
// other slot-level calls, this one reports a missing card as CKR_TOKEN_NOT_PRESENT and does not go
// through Closed.
CK_RV CTokenSC::Reinitialize(CConfig*) {
  Forward call(lock_, handler_);
  return handler_ ? handler_->Reinitialize(number_) : CKR_TOKEN_NOT_PRESENT;
}

bool CTokenSC::HasCapability(u32 number) {
  Forward call(lock_, handler_);
  return handler_ && handler_->HasCapability(number_, static_cast<u8>(number));
}

bool CTokenSC::GetSetting(const char* section, const char* key, u32* value) {
  Forward call(lock_, handler_);
  return handler_ && handler_->GetSetting(number_, section, key, value);
}

CK_RV CTokenSC::GetTokenInfo(CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  Forward call(lock_, handler_);
  TraceMessage("TokenSC - Get info token %u", number_);
  if (!handler_) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = handler_->GetTokenInfo(number_, true, info);
  if (rv != CKR_OK) return rv;
  // The session counts belong to the token, so they replace whatever the handler filled in before
  // the result is cached. With 2 sessions open, 1 of them read-write, the caller sees 2 and 1
  // whatever the card reports. An error returns earlier and leaves the cached information
  // untouched.
  info->ulSessionCount = tokenInfo_.ulSessionCount;
  info->ulRwSessionCount = tokenInfo_.ulRwSessionCount;
  tokenInfo_ = *info;
  return CKR_OK;
}

u32 CTokenSC::GetDeviceError() {
  Forward call(lock_, handler_);
  return handler_ ? handler_->GetDeviceError(number_) : 0;
}

CK_RV CTokenSC::InitToken(const CBuffer& soPin, const char* label) {
  Forward call(lock_, handler_);
  return handler_ ? handler_->InitToken(number_, soPin, label) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV CTokenSC::ResetToken(const CBuffer& pin) {
  Forward call(lock_, handler_);
  return handler_ ? handler_->ResetToken(number_, pin) : CKR_TOKEN_NOT_PRESENT;
}

bool CTokenSC::IsPresent(bool pollNow) {
  // Another caller's card operation (a pin-pad entry) holds the token: the
  // card is in use, and asking would wait for it, under the locks of the
  // slot list.
  if (handler_ && handler_->Users() > 0 && lock_.GetRecursion() == 0) return lastPresent_;
  // Forward must come after the shortcut above: it waits for the lock and adds a user itself,
  // which would defeat that test. A nested call from the lock's holder has a nonzero recursion
  // count and therefore gets here.
  Forward call(lock_, handler_);
  // Without a polling supervisor nobody else looks at the card.
  if (!pollNow && !SupervisorIsPollingActive()) pollNow = true;
  const bool present = handler_ && handler_->CheckCard(number_, pollNow);
  // No session survives the loss of the card, so the counts that GetTokenInfo reports start again
  // from zero.
  if (!present) {
    tokenInfo_.ulSessionCount = 0;
    tokenInfo_.ulRwSessionCount = 0;
  }
  // Stored for the shortcut, which reads it without the lock; that is why the field is atomic.
  lastPresent_ = present;
  return present;
}

bool CTokenSC::IsLoggedIn(u32 userType, const CBuffer* pin) {
  Forward call(lock_, handler_);
  return handler_ && handler_->IsLoggedIn(number_, userType, pin);
}

CK_RV CTokenSC::SetTokenTimeout(u32 seconds) {
  Forward call(lock_, handler_);
  // A timeout of zero also discards a pending challenge, even when no handler is bound.
  if (seconds == 0 && challenge_.GetLength() > 0) DropChallenge();
  return handler_ ? handler_->SetTimeout(seconds) : CKR_TOKEN_NOT_PRESENT;
}

void CTokenSC::NotifyReader() {
  Forward call(lock_, handler_);
  if (handler_) handler_->NotifyReader(true);
}

// The handler's own challenge takes precedence, and the protected PUK is asked only if it has
// none. The inner scope ends first, so the lock and the mark are released before that second
// question.
bool CTokenSC::GetChallengeInfo(u32* challengeLength, u32* responseLength) {
  {
    Forward call(lock_, handler_);
    if (handler_ && handler_->GetChallengeInfo(number_, challengeLength, responseLength)) return true;
  }
  return GetProtectedPukInfo(challengeLength, responseLength, nullptr);
}

// The token information is read only to see whether the card answers; its contents are dropped and
// an error is returned as it is. The base class opens the session after the scope has released the
// lock and the mark.
CK_RV CTokenSC::OpenSession(CK_FLAGS flags) {
  {
    Forward call(lock_, handler_);
    if (!handler_) return CKR_TOKEN_NOT_PRESENT;
    CK_TOKEN_INFO info{};
    const CK_RV rv = handler_->GetTokenInfo(number_, false, &info);
    if (rv != CKR_OK) return rv;
  }
  return CToken::OpenSession(flags);
}

CK_RV CTokenSC::Login(CK_USER_TYPE userType, const CBuffer& pin) {
  Forward call(lock_, handler_);
  if (!handler_) return CKR_SESSION_CLOSED;
  const CK_RV rv = Closed(handler_->Login(number_, userType, pin));
  // Recorded only on success, so a rejected PIN does not change which user the token believes is
  // logged in.
  if (rv == CKR_OK) loginUser_ = userType;
  return rv;
}

CK_RV CTokenSC::LoginWithResponse(CK_USER_TYPE userType, const CBuffer& response) {
  Forward call(lock_, handler_);
  if (!handler_) return CKR_SESSION_CLOSED;
  const CK_RV rv = Closed(handler_->LoginWithResponse(number_, userType, response));
  if (rv == CKR_OK) loginUser_ = userType;
  return rv;
}

CK_RV CTokenSC::Logout() {
  Forward call(lock_, handler_);
  if (!handler_) return CKR_SESSION_CLOSED;
  const CK_RV rv = Closed(handler_->Logout(number_, false));
  if (rv == CKR_OK) loginUser_ = kNoUser;
  return rv;
}

CK_RV CTokenSC::GetCachedPin(CK_USER_TYPE userType, CBuffer& pin) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->GetCachedPin(number_, userType, pin)) : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::DestroyObject(CK_OBJECT_HANDLE handle) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->DestroyObject(number_, handle)) : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->GetAttributes(number_, handle, attributes, all)) : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->SetAttributes(number_, handle, attributes)) : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->FindObjects(number_, templ, handles, count)) : CKR_SESSION_CLOSED;
}

// The base class gets the seed first and its result is ignored. A missing handler or a card that
// refuses the seed is only traced, so the caller gets CKR_OK in all cases.
CK_RV CTokenSC::SeedRandom(const CBuffer& seed) {
  CToken::SeedRandom(seed);
  Forward call(lock_, handler_);
  if (!handler_ || handler_->SeedRandom(number_, seed) != CKR_OK) {
    TraceMessage("TokenSC - Unable to seed random generator, ignored since hardware");
  }
  return CKR_OK;
}

CK_RV CTokenSC::GenerateRandom(CBuffer& buffer) {
  u32 challengeLength = 0;
  u32 responseLength = 0;
  // The buffer's capacity selects the source. If the protected PUK uses a 16-byte challenge, a
  // request for exactly 16 bytes returns a new challenge, while one for 32 bytes gets random data
  // from the card. Changing this comparison changes how callers obtain the challenge.
  if (GetProtectedPukInfo(&challengeLength, &responseLength, nullptr) && buffer.capacity == challengeLength) {
    return GenerateProtectedPukChallenge(buffer);
  }
  Forward call(lock_, handler_);
  const CK_RV rv = handler_ ? Closed(handler_->GenerateRandom(number_, buffer)) : CKR_SESSION_CLOSED;
  if (rv != CKR_OK) TraceMessage("TokenSC - Unable to get random from token");
  return rv;
}

CK_RV CTokenSC::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
                     CBuffer& signature) {
  Forward call(lock_, handler_);
  // The handler takes the mechanism before the key, the reverse of this method. Both are plain
  // integer types in PKCS#11, so the compiler would not notice a swap. Derivation, encryption and
  // decryption below use the same order.
  return handler_ ? Closed(handler_->Sign(number_, mechanism, key, data, signature)) : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::DeriveKeyOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& otherPoint,
                                CBuffer& output) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->DeriveKey(number_, mechanism, key, otherPoint, output))
                  : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate,
                                CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey) {
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  Forward call(lock_, handler_);
  if (!handler_) return CKR_SESSION_CLOSED;
  // Only the mechanism type is passed on; its parameter does not reach the handler.
  return Closed(handler_->GenerateKeyPair(number_, mechanism->mechanism, publicTemplate, privateTemplate,
                                          publicKey, privateKey));
}

CK_RV CTokenSC::SetVariable(const char* name, const char* value) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->SetVariable(number_, name, value)) : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::GetVariable(const char* name, CBuffer& value) {
  Forward call(lock_, handler_);
  if (!handler_) return CKR_SESSION_CLOSED;
  char* text = new (std::nothrow) char[kMaxVariableValue]();
  if (!text) return CKR_HOST_MEMORY;
  CK_RV rv = Closed(handler_->GetVariable(number_, name, text, kMaxVariableValue));
  if (rv == CKR_OK) {
    // Forces a terminator into the last byte, so strlen stays inside the buffer even if the
    // handler filled all 4096 bytes; the longest value returned is 4095 characters.
    text[kMaxVariableValue - 1] = 0;
    // The result of the copy becomes the answer, so a variable that was read but could not be
    // stored is reported as an error.
    rv = value.SetData(text, static_cast<u32>(std::strlen(text)));
  }
  delete[] text;
  return rv;
}

CK_RV CTokenSC::EncryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                              CBuffer& output) {
  Forward call(lock_, handler_);
  return handler_ ? Closed(handler_->Encrypt(number_, mechanism, key, input, output)) : CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::DecryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const void* parameter,
                              const CBuffer& input, CBuffer& output) {
  Forward call(lock_, handler_);
  if (!handler_) return CKR_SESSION_CLOSED;
  return Closed(handler_->Decrypt(number_, mechanism, parameter, key, input, output));
}

CK_RV CTokenSC::GetCardMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  Forward call(lock_, handler_);
  // Without a handler the mechanism counts as unsupported, not as a closed session. The handler's
  // own code is returned unchanged.
  return handler_ ? handler_->GetMechanismInfo(number_, mechanism, info) : CKR_MECHANISM_INVALID;
}
