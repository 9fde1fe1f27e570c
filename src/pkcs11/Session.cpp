#include "pkcs11/Session.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "crypto/Engine.h"
#include "crypto/EngineSession.h"
#include "pkcs11/AttributeRules.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Object.h"
#include "pkcs11/Slot.h"
#include "pkcs11/StoreObject.h"
#include "system/Protect.h"
#include "tokens/Token.h"

namespace {

constexpr CK_RV kRvSessionParallelNotSupported = 0xB4;
constexpr CK_RV kRvSessionReadOnly = 0xB5;
constexpr CK_RV kRvUserAnotherAlreadyLoggedIn = 0x104;
constexpr u32 kPkcs12ImportClass = 0xFFFF0001;
constexpr u32 kSearchRoom = 128;
constexpr u32 kAllOnes = 0xFFFFFFFF;

// The response a token computes for a challenge under its factory key; only
// used to warn that an application answered with that key.
constexpr u8 kDefaultResponseKey[8] = {0x56, 0x45, 0x4D, 0x4F, 0x58, 0x43, 0x52, 0x4B};
std::mutex gDefaultResponseLock;
u8 gDefaultResponse[8] = {};
bool gHasDefaultResponse = false;

void RememberDefaultResponse(const u8* challenge) {
  u8 block[8];
  std::memcpy(block, challenge, sizeof(block));
  DesCrypt(block, sizeof(block), kDefaultResponseKey, sizeof(kDefaultResponseKey), true, false, nullptr);
  std::lock_guard<std::mutex> guard(gDefaultResponseLock);
  std::memcpy(gDefaultResponse, block, sizeof(block));
  gHasDefaultResponse = true;
}

// Whether the response equals the remembered default; forgets it either way.
bool TakeDefaultResponseMatch(const CBuffer& response) {
  std::lock_guard<std::mutex> guard(gDefaultResponseLock);
  const bool match = gHasDefaultResponse && response.IsEqualBytes(gDefaultResponse, sizeof(gDefaultResponse));
  std::memset(gDefaultResponse, 0, sizeof(gDefaultResponse));
  gHasDefaultResponse = false;
  return match;
}

bool IsProbePin(const CBuffer& pin) {
  if (pin.GetLength() == 0) return false;
  const u8* data = pin.GetData();
  return std::all_of(data, data + pin.GetLength(), [](u8 c) { return c == 0x09; });
}

bool ReadBool(const CAttributes& set, u32 type, bool* value) {
  u8 flag = 0;
  if (set.GetBool(type, &flag) != CKR_OK) return false;
  *value = flag != 0;
  return true;
}

bool IsReadWriteState(CK_STATE state) {
  return state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

bool WantsTokenObjects(const CAttributes& templ) { return !templ.EqualsBool(CKA_TOKEN, false); }
bool WantsSessionObjects(const CAttributes& templ) { return !templ.EqualsBool(CKA_TOKEN, true); }

// How an engine reaches its session. Every session brings this file in, so
// the calls are registered wherever there is a session to call.
constexpr EngineSessionCalls kEngineSessionCalls = {
    [](CSession* session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count, bool internal) {
      return session->GetAttributeValue(object, attributes, count, internal);
    },
    [](CSession* session, CK_OBJECT_HANDLE object, CAttributes& attributes, u32 flags) {
      return session->GetObjectAttributes(object, attributes, flags);
    },
    [](CSession* session, const CAttributes& search, CK_OBJECT_HANDLE* handle) {
      return session->FindObject(search, handle);
    },
    [](CSession* session, CAttributes& attributes, CK_OBJECT_HANDLE* handle) {
      return session->CreateObject(attributes, handle);
    },
    [](CSession* session, CK_OBJECT_HANDLE handle) { return session->DestroyObject(handle); },
    [](CSession* session) -> CEngineToken* { return session->GetToken(); },
};

[[maybe_unused]] const bool g_engineSessionCalls = (EngineRegisterSessionCalls(&kEngineSessionCalls), true);

}  // namespace

CSession::CSession(CToken* token) : token_(token) {}

CSession::~CSession() {
  // Nothing else reaches a session being destroyed, and whoever destroys it
  // may hold the core and store locks, which a call on a session takes after
  // the session's lock: the steps of a call are taken without that lock.
  Enter(HoldSlot());
  if (opened_) {
    CToken* token = GetToken(false, false);
    if (token != nullptr) token->CloseSession(info_.flags);
  }
  operationEngine_.reset();
  keyEngine_.reset();
  CStoreObject* store = ObjectStore();
  for (const OwnObject& own : ownObjects_) {
    // A handle freed by a logout may name a newer object by now; that one is
    // not ours to remove.
    if (store == nullptr) break;
    CObject* object = store->AcquireObject(own.handle);
    if (object == nullptr) continue;
    if (object == own.object) {
      store->Remove(own.handle);
    } else {
      store->Release(own.handle);
    }
  }
  ownObjects_.clear();
  search_.reset();
  CSlot* slot = Leave();
  if (slot != nullptr) CryptoKiGet()->ReleaseSlot(slot);
}

// ---- lock and token ----

CSlot* CSession::HoldSlot() {
  // Taken at the outermost level only: the slot (and its token) stay alive
  // until the call ends, even when the slot is removed meanwhile.
  if (owner_.load() == std::this_thread::get_id() || token_ != nullptr || !opened_) return nullptr;
  return CryptoKiGet()->AcquireSlot(info_.slotID);
}

void CSession::Enter(CSlot* slot) {
  if (++depth_ != 1) return;
  owner_.store(std::this_thread::get_id());
  slot_ = slot;
  CToken* token = GetToken(false, true);
  if (token != nullptr) token->CheckAutomaticLogout(false);
}

CSlot* CSession::Leave() {
  CSlot* slot = nullptr;
  if (depth_ == 1) {
    CToken* token = GetToken(false, true);
    if (token != nullptr) token->CheckAutomaticLogout(true);
    slot = slot_;
    slot_ = nullptr;
    owner_.store(std::thread::id());
  }
  --depth_;
  return slot;
}

void CSession::Lock() {
  // The slot is taken before the session's lock and given back after it:
  // taking it needs the core lock, and a thread under the core lock may be
  // waiting for this session.
  CSlot* slot = HoldSlot();
  lock_.lock();
  Enter(slot);
}

void CSession::Unlock() {
  CSlot* slot = Leave();
  lock_.unlock();
  if (slot != nullptr) CryptoKiGet()->ReleaseSlot(slot);
}

CToken* CSession::GetToken() { return GetToken(false, false); }

CToken* CSession::GetToken(bool force, bool any) {
  if (token_ != nullptr) return token_;
  if (owner_.load() == std::this_thread::get_id() && slot_ != nullptr) return slot_->GetToken(force, any);
  return CryptoKiGet()->GetToken(info_.slotID, force, any);
}

CToken* CSession::RequireToken() {
  CToken* token = GetToken(false, false);
  if (token == nullptr) TraceMessage("Session - Token not present");
  return token;
}

void CSession::RefreshState(CToken* token) {
  info_.state = token->GetSessionState((info_.flags & CKF_RW_SESSION) != 0);
}

CStoreObject* CSession::ObjectStore() {
  return objectStore_ != nullptr ? objectStore_ : CryptoKiGet()->GetObjectStore();
}

void CSession::SignalChange(CK_RV result, CK_OBJECT_HANDLE handle) {
  if ((handle == 0 || handle > kSessionTokenObjectBase) && info_.slotID != 0)
    CryptoKiGet()->SignalTokenChanged(result, info_.slotID);
}

void CSession::DeleteEngine(std::unique_ptr<CEngine>& place) { place.reset(); }

// ---- state and login ----

CK_RV CSession::Open(u32 slotId, CK_FLAGS flags, CStoreObject* objectStore) {
  Guard guard(this);
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    TraceMessage("Session - Parallel sessions not supported");
    return kRvSessionParallelNotSupported;
  }
  CSlotHold hold(slotId);
  CToken* token = token_ != nullptr ? token_ : hold.Token(true, false);
  if (token == nullptr) {
    TraceMessage("Session - Token not present");
    return CKR_TOKEN_NOT_PRESENT;
  }
  const CK_RV rv = token->OpenSession(flags);
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to open session on token");
    return rv;
  }
  opened_ = true;
  info_.slotID = token->GetNumber();
  if (info_.slotID == 0) token_ = token;
  info_.flags = flags;
  objectStore_ = objectStore;
  return CKR_OK;
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  Guard guard(this);
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  RefreshState(token);
  info_.ulDeviceError = info->ulDeviceError == kAllOnes ? token->GetDeviceError() : 0;
  *info = info_;
  return CKR_OK;
}

CK_RV CSession::Login(CK_USER_TYPE userType, const CBuffer& pin) {
  Guard guard(this);
  return LoginLocked(userType, pin);
}

CK_RV CSession::LoginLocked(CK_USER_TYPE userType, const CBuffer& pin) {
  const bool withResponse = (userType & 0x80000000u) != 0;
  const u32 type = withResponse ? (userType & 0xFFFF) : userType;
  if (type >= 3) {
    TraceMessage("Session - Unknown user type 0x%X", type);
    return CKR_USER_TYPE_INVALID;
  }
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (IsProbePin(pin)) return token->IsLoggedIn(kNoUser, nullptr) ? CKR_OK : CKR_PIN_INCORRECT;
  CCryptoKi* core = CryptoKiGet();
  const u32 state = token->LoginState(type, &pin);
  if (state == 1) {
    if (core->IsIgnoreLogout()) return CKR_OK;
    TraceMessage("Session - User already logged in");
    return CKR_USER_ALREADY_LOGGED_IN;
  }
  if (state == 2) {
    TraceMessage("Session - Another user already logged in");
    return kRvUserAnotherAlreadyLoggedIn;
  }
  bool userPinLocked = false;
  if (core->IsRememberedFailedLogin(info_.slotID, pin, &userPinLocked)) {
    TraceMessage("Session - Already failed to login on token");
    return userPinLocked ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  CK_RV rv = withResponse ? token->LoginWithResponse(type, pin) : token->Login(type, pin);
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to login on token");
    core->RememberFailedLogin(info_.slotID, pin, rv);
    if (rv == CKR_USER_ALREADY_LOGGED_IN && core->IsIgnoreLogout()) rv = CKR_OK;
    return rv;
  }
  core->UpdateLoginStatus(info_.slotID);
  token->LoadLoginTimeout();
  return CKR_OK;
}

CK_RV CSession::Logout() {
  Guard guard(this);
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  RefreshState(token);
  if (!token->IsLoggedIn(kNoUser, nullptr)) {
    TraceMessage("Session - User not logged in");
    return CKR_USER_NOT_LOGGED_IN;
  }
  CCryptoKi* core = CryptoKiGet();
  if (core->IsIgnoreLogout()) {
    TraceMessage("Session - Logout disabled");
    return CKR_OK;
  }
  const CK_RV rv = token->Logout();
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to logout on token");
    return rv;
  }
  if (DestroyPrivateObjects() != CKR_OK) TraceMessage("Session - Failed to destroy objects");
  core->UpdateLoginStatus(info_.slotID);
  RefreshState(token);
  return CKR_OK;
}

CK_RV CSession::DestroyPrivateObjects() {
  // The store is shared by every slot: only this token's objects go, the
  // other tokens stay logged in with theirs.
  CStoreObject* store = ObjectStore();
  return store != nullptr ? store->RemoveOwnedMatchingBool(info_.slotID, CKA_PRIVATE, 1) : CKR_OK;
}

CK_RV CSession::InitPIN(const CBuffer& pin) {
  Guard guard(this);
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  RefreshState(token);
  if (info_.state != CKS_RW_SO_FUNCTIONS) {
    TraceMessage("Session - CKU_SO not logged in");
    return CKR_USER_NOT_LOGGED_IN;
  }
  const CK_RV rv = token->InitPin(pin);
  if (rv != CKR_OK) TraceMessage("Session - Failed to init pin on token");
  return rv;
}

CK_RV CSession::SetPIN(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) {
  CK_RV rv;
  {
    Guard guard(this);
    CToken* token = RequireToken();
    if (token == nullptr) return CKR_SESSION_CLOSED;
    RefreshState(token);
    if (!IsReadWriteState(info_.state)) {
      TraceMessage("Session - Session is read only");
      return kRvSessionReadOnly;
    }
    rv = token->SetPin(userType, oldPin, newPin);
    if (rv != CKR_OK) TraceMessage("Session - Set pin on token failed");
  }
  SignalChange(rv, 0);
  return rv;
}

CK_RV CSession::UnlockPIN(const CBuffer& response, const CBuffer& newPin) {
  if (ContextGet() == nullptr) return CKR_OK;
  CK_RV rv;
  {
    Guard guard(this);
    CToken* token = RequireToken();
    if (token == nullptr) return CKR_SESSION_CLOSED;
    CBuffer decoded;
    const CBuffer* given = &response;
    const u32 length = response.GetLength();
    u32 n = 0;
    // The second number is the challenge's time-out (or, for a protected
    // PUK, the same length again): a response is as long as its challenge.
    u32 second = 0;
    if (length > 2 && length % 2 == 0 && response.GetByte(0) == '0' && response.GetByte(1) == 'x' &&
        token->GetChallengeInfo(&n, &second)) {
      if (2 * n + 2 == length && decoded.Reset(n) == CKR_OK &&
          HexDecode(reinterpret_cast<const char*>(response.GetData()) + 2, length - 2, decoded.GetData(),
                    n) == static_cast<int>(n) &&
          decoded.SetLength(n) == CKR_OK) {
        given = &decoded;
      }
    }
    if (TakeDefaultResponseMatch(*given))
      TraceMessage("Session - WARNING: Using default challenge/response value");
    rv = token->UnlockPin(*given, newPin);
    if (rv != CKR_OK) TraceMessage("Session - Unlock pin on token failed");
    decoded.Erase();
  }
  SignalChange(rv, 0);
  return rv;
}

CK_RV CSession::GenerateRandom(CBuffer& buffer) {
  // Without a process context there is no random source: an unfilled buffer
  // must not pass for random bytes.
  if (ContextGet() == nullptr) return CKR_FUNCTION_FAILED;
  Guard guard(this);
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  const u32 wanted = buffer.GetLength();
  CK_RV rv = token->GenerateRandom(buffer);
  if (rv == CKR_OK && buffer.GetLength() != wanted) rv = CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to generate random on token");
    buffer.Erase();
    return rv;
  }
  if (wanted == 8) RememberDefaultResponse(buffer.GetData());
  return CKR_OK;
}

CK_RV CSession::SeedRandom(const CBuffer& seed) {
  Guard guard(this);
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  const CK_RV rv = token->SeedRandom(seed);
  if (rv != CKR_OK) TraceMessage("Session - Failed to seed random on token");
  return rv;
}

u32 CSession::GetChallengeLength() {
  CToken* token = GetToken(false, false);
  u32 challengeLength = 0;
  u32 responseLength = 0;
  if (token == nullptr || !token->GetChallengeInfo(&challengeLength, &responseLength) || challengeLength == 0)
    return 8;
  return challengeLength;
}

// ---- objects ----

CK_RV CSession::CheckTrusted(CToken* token, const CAttributes& attributes) {
  if (!attributes.EqualsBool(CKA_TRUSTED, true)) return CKR_OK;
  RefreshState(token);
  if (info_.state == CKS_RW_SO_FUNCTIONS) return CKR_OK;
  TraceMessage("Session - CKA_TRUSTED may only be set by the security officer");
  return CKR_ATTRIBUTE_READ_ONLY;
}

CK_RV CSession::CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_HANDLE created = 0;
  CK_RV rv;
  {
    Guard guard(this);
    rv = CreateObjectLocked(attributes, &created);
  }
  if (handle != nullptr) *handle = created;
  SignalChange(rv, created);
  return rv;
}

CK_RV CSession::CreateObjectLocked(CAttributes& attributes, CK_OBJECT_HANDLE* handle) {
  *handle = 0;
  u32 objectClass = 0;
  if (attributes.GetUlong(CKA_CLASS, &objectClass) == CKR_OK && objectClass == kPkcs12ImportClass) {
    return ImportPkcs12(attributes, handle);
  }
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (attributes.GetUlong(CKA_CLASS, &objectClass) != CKR_OK) {
    TraceMessage("Session - CKA_CLASS not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  bool isToken = false;
  bool isPrivate = false;
  ReadBool(attributes, CKA_TOKEN, &isToken);
  ReadBool(attributes, CKA_PRIVATE, &isPrivate);
  if (isToken || isPrivate) {
    RefreshState(token);
    if (isToken && !IsReadWriteState(info_.state)) {
      TraceMessage("Session - Only session objects may be created during read only sessions");
      return kRvSessionReadOnly;
    }
    if (isPrivate && (info_.state == CKS_RO_PUBLIC_SESSION || info_.state == CKS_RW_PUBLIC_SESSION)) {
      TraceMessage("Session - Only public objects can be created when no user is logged in");
      return CKR_USER_NOT_LOGGED_IN;
    }
  }
  CK_RV rv = CheckTrusted(token, attributes);
  if (rv != CKR_OK) return rv;
  if (!ObjectCompleteKeyTemplate(objectClass, attributes)) {
    TraceMessage("Session - Failed to validate object attributes");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (isToken) {
    rv = token->CreateObject(attributes, handle);
    if (rv != CKR_OK) TraceMessage("Session - Failed to create token object");
    return rv;
  }
  CStoreObject* store = ObjectStore();
  auto object = std::make_unique<CObject>();
  rv = object->InitializeFromTemplate(attributes);
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to create session object");
    return rv;
  }
  // A private key that the template leaves unspecified is a private object;
  // creating it must not let a public session keep it.
  if (object->EqualsBool(CKA_PRIVATE, true) && !isPrivate) {
    RefreshState(token);
    if (info_.state == CKS_RO_PUBLIC_SESSION || info_.state == CKS_RW_PUBLIC_SESSION) {
      TraceMessage("Session - Only public objects can be created when no user is logged in");
      return CKR_USER_NOT_LOGGED_IN;
    }
  }
  u32 added = 0;
  rv = store != nullptr ? store->AddOwnedObject(object.get(), &added, info_.slotID) : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to add session object to store");
    return rv;
  }
  ownObjects_.push_back({added, object.release()});
  *handle = added;
  return CKR_OK;
}

CK_RV CSession::CopyObject(CK_OBJECT_HANDLE handle, CAttributes& changes, CK_OBJECT_HANDLE* newHandle) {
  CK_OBJECT_HANDLE created = 0;
  CK_RV rv;
  {
    Guard guard(this);
    CAttributes attributes;
    rv = GetObjectAttributes(handle, attributes, 1);
    if (rv != CKR_OK) {
      TraceMessage("Session - Failed to get attributes from object");
    } else if ((rv = CheckFixedAttributes(attributes, changes, true)) != CKR_OK) {
      TraceMessage("Session - Bad attributes for copy");
    } else if (!CheckCopy(changes)) {
      TraceMessage("Session - Bad attributes for copy");
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    } else if ((rv = attributes.Merge(changes, false)) != CKR_OK) {
      TraceMessage("Session - Failed to set new attribute values");
    } else {
      RemoveInternal(attributes);
      // The new object derives these from its own CKA_MODIFIABLE again.
      attributes.Remove(CKA_COPYABLE);
      attributes.Remove(CKA_DESTROYABLE);
      rv = CreateObjectLocked(attributes, &created);
      if (rv != CKR_OK) TraceMessage("Session - Failed to create new object");
    }
  }
  if (newHandle != nullptr) *newHandle = created;
  SignalChange(rv, created);
  return rv;
}

CK_RV CSession::DestroyObject(CK_OBJECT_HANDLE handle) {
  CK_RV rv;
  {
    Guard guard(this);
    rv = DestroyObjectLocked(handle);
  }
  SignalChange(rv, handle);
  return rv;
}

CK_RV CSession::DestroyObjectLocked(CK_OBJECT_HANDLE handle) {
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  CK_BBOOL flags[2] = {0, 0};
  CK_ATTRIBUTE read[2] = {{CKA_TOKEN, &flags[0], 1}, {CKA_PRIVATE, &flags[1], 1}};
  CK_RV rv = GetAttributeValue(handle, read, 2, true);
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to get attribute CKA_TOKEN and CKA_PRIVATE");
    return rv;
  }
  if (flags[0] != 0) {
    RefreshState(token);
    if (!IsReadWriteState(info_.state)) {
      TraceMessage("Session - Only session objects may be destroyed during read only sessions");
      return kRvSessionReadOnly;
    }
    rv = token->DestroyObject(handle);
    if (rv != CKR_OK) TraceMessage("Session - Failed to destroy token object");
    return rv;
  }
  auto own = std::find_if(ownObjects_.begin(), ownObjects_.end(),
                          [handle](const OwnObject& o) { return o.handle == handle; });
  CStoreObject* store = ObjectStore();
  CObject* object = (own != ownObjects_.end() && store != nullptr) ? store->AcquireObject(handle) : nullptr;
  if (object == nullptr || object != own->object) {
    if (object != nullptr) store->Release(handle);
    TraceMessage("Session - Failed to remove session object");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  ownObjects_.erase(own);
  // Gives back the access taken above; a reader on another thread keeps
  // the object alive until it is done.
  store->Remove(handle);
  return CKR_OK;
}

CK_RV CSession::GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, u32 flags) {
  Guard guard(this);
  // An empty set asks for every attribute of the object.
  const bool everything = attributes.GetCount() == 0;
  const bool readAll = flags != 0 || everything;
  if (object <= kSessionTokenObjectBase) {
    CStoreObject* store = ObjectStore();
    CObject* found = store != nullptr ? store->AcquireObject(object) : nullptr;
    if (found == nullptr) {
      TraceMessage("Session - Object not found");
      TraceMessage("Session - Object handle invalid");
      return CKR_OBJECT_HANDLE_INVALID;
    }
    const CK_RV rv = everything ? attributes.CopyFrom(*found) : found->CopyValuesTo(attributes, readAll);
    store->Release(object);
    return rv;
  }
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  return token->GetAttributes(object, attributes, readAll);
}

const CAttributes* CSession::StartReadCopy(CK_OBJECT_HANDLE object) {
  StartReads& reads = startReads_;
  if (!reads.active || object == 0 || IsTokenObjectHandle(object)) return nullptr;
  for (u32 i = 0; i < reads.count; ++i) {
    if (reads.handles[i] == object) return reads.copies[i].get();
  }
  if (reads.count == std::size(reads.handles)) return nullptr;
  // A failed read is left to the usual path, which answers it the same way.
  auto copy = std::make_unique<CObject>();
  if (GetObjectAttributes(object, *copy, 1) != CKR_OK) return nullptr;
  reads.handles[reads.count] = object;
  reads.copies[reads.count] = std::move(copy);
  return reads.copies[reads.count++].get();
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count,
                                  bool internal) {
  if (attributes == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  Guard guard(this);
  TraceMessage("Session - Object 0x%.8X", object);
  for (u32 i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attributes[i];
    if (a.ulValueLen == kAllOnes) continue;
    const u32 fixed = AttributeFixedSize(a.type);
    if (fixed != 0 && fixed < a.ulValueLen) a.ulValueLen = fixed;
  }
  CAttributes set;
  CK_RV rv = set.SetTemplate(attributes, count);
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to initialize attribute list");
    return rv;
  }
  const CAttributes* copy = internal ? StartReadCopy(object) : nullptr;
  if (copy != nullptr) {
    rv = set.GetCount() == 0 ? set.CopyFrom(*copy) : copy->CopyValuesTo(set, true);
  } else {
    rv = GetObjectAttributes(object, set, internal ? 1 : 0);
  }
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
      rv != CKR_BUFFER_TOO_SMALL) {
    TraceMessage("Session - Failed to get attributes");
    return rv;
  }
  const CK_RV filled = set.GetTemplate(attributes, count, internal);
  return rv != CKR_OK ? rv : filled;
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attributes, u32 count) {
  CAttributes changes;
  if (changes.SetTemplate(attributes, count) != CKR_OK) {
    TraceMessage("Session - Failed to initialize change list");
    return CKR_ARGUMENTS_BAD;
  }
  const CK_RV rv = SetAttributes(handle, changes);
  if (rv != CKR_OK) TraceMessage("Session - Failed to set attribute value");
  return rv;
}

CK_RV CSession::SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& changes) {
  CK_RV rv;
  {
    Guard guard(this);
    rv = SetAttributesLocked(handle, changes);
  }
  SignalChange(rv, handle);
  return rv;
}

CK_RV CSession::SetAttributesLocked(CK_OBJECT_HANDLE handle, CAttributes& changes) {
  if (MatchesTemplate(handle, changes)) return CKR_OK;
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  CK_RV rv = CheckTrusted(token, changes);
  if (rv != CKR_OK) return rv;
  {
    // The object's own read-only marks decide, never those of the changes.
    CAttributes current;
    rv = GetObjectAttributes(handle, current, 1);
    if (rv == CKR_OK) rv = CheckFixedAttributes(current, changes, false);
    if (rv != CKR_OK) return rv;
  }
  if (handle <= kSessionTokenObjectBase) {
    CStoreObject* store = ObjectStore();
    CObject* object = store != nullptr ? store->AcquireObject(handle) : nullptr;
    if (object == nullptr) {
      TraceMessage("Session - Object handle invalid");
      return CKR_OBJECT_HANDLE_INVALID;
    }
    if (object->EqualsBool(CKA_MODIFIABLE, false)) {
      TraceMessage("Session - Object not modifiable");
      rv = CKR_ATTRIBUTE_READ_ONLY;
    } else if ((rv = object->Merge(changes, false)) != CKR_OK) {
      TraceMessage("Session - Failed to set attributes for object");
    }
    store->Release(handle);
    return rv;
  }
  if ((info_.flags & CKF_RW_SESSION) == 0) {
    TraceMessage("Session - Session read only");
    return kRvSessionReadOnly;
  }
  rv = token->SetAttributes(handle, changes);
  if (rv != CKR_OK) TraceMessage("Session - Failed to set attribute value on token");
  return rv;
}

bool CSession::MatchesTemplate(CK_OBJECT_HANDLE handle, const CAttributes& templ) {
  CAttributes current;
  if (current.CopyFrom(templ) != CKR_OK) return false;
  const bool match = GetObjectAttributes(handle, current, 0) == CKR_OK && current.Matches(templ);
  return match;
}

// ---- search ----

CK_RV CSession::FindObjectsInit(const CAttributes& templ) {
  Guard guard(this);
  if (search_ != nullptr) {
    TraceMessage("Session - Search operation active");
    return CKR_OPERATION_ACTIVE;
  }
  auto search = std::make_unique<CAttributes>();
  const CK_RV rv = search->Merge(templ, true);
  if (rv != CKR_OK) {
    TraceMessage("Session - Failed to initialize find template");
    return rv;
  }
  tokenFound_ = 0;
  sessionFound_ = 0;
  search_ = std::move(search);
  return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* handles, u32* count, u32 capacity) {
  if (count == nullptr || (handles == nullptr && capacity != 0)) return CKR_ARGUMENTS_BAD;
  if (capacity == 0) {
    *count = 0;
    return CKR_OK;
  }
  Guard guard(this);
  CToken* token = RequireToken();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (search_ == nullptr) {
    TraceMessage("Session - Find not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  *count = 0;
  CK_RV rv = CKR_OK;
  std::vector<CK_OBJECT_HANDLE> found;
  // Each call runs the search again and skips what earlier calls returned.
  auto append = [&](u32 n, u32* position) {
    for (u32 i = *position; i < n && *count < capacity; ++i) {
      handles[(*count)++] = found[i];
      ++*position;
    }
  };
  // Every match is returned: the room grows until the search no longer
  // fills it.
  auto search = [&](auto&& find, u32* n) {
    CK_RV result = CKR_OK;
    for (u32 room = kSearchRoom;; room *= 2) {
      try {
        found.resize(room);
      } catch (...) {
        return CKR_HOST_MEMORY;
      }
      *n = room;
      result = find(found.data(), n);
      if (result != CKR_OK || *n < room || room > kAllOnes / 4) break;
    }
    *n = std::min<u32>(*n, static_cast<u32>(found.size()));
    return result;
  };
  if (WantsTokenObjects(*search_)) {
    u32 n = 0;
    rv = search([&](CK_OBJECT_HANDLE* into, u32* room) { return token->FindObjects(*search_, into, room); },
                &n);
    if (rv != CKR_OK) {
      TraceMessage("Session - Failed to find objects on token");
    } else {
      append(n, &tokenFound_);
    }
  }
  if (WantsSessionObjects(*search_)) {
    CStoreObject* store = ObjectStore();
    u32 n = 0;
    rv = store != nullptr
             ? search(
                   [&](CK_OBJECT_HANDLE* into, u32* room) {
                     return static_cast<CK_RV>(store->FindObjects(*search_, into, room, 255, true));
                   },
                   &n)
             : CKR_OK;
    if (rv != CKR_OK) {
      TraceMessage("Session - Failed to find session objects");
    } else {
      append(n, &sessionFound_);
    }
  }
  return rv;
}

CK_RV CSession::FindObjectsFinal() {
  Guard guard(this);
  if (search_ == nullptr) {
    TraceMessage("Session - Find operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  search_.reset();
  return CKR_OK;
}

CK_RV CSession::FindOneObject(const CAttributes& templ, CK_OBJECT_HANDLE* handle) {
  Guard guard(this);
  // Room for two tells a single match from an ambiguous one.
  CK_OBJECT_HANDLE tokenHit[2] = {0, 0};
  u32 tokenCount = 0;
  if (WantsTokenObjects(templ)) {
    CToken* token = GetToken(false, false);
    tokenCount = 2;
    if (token == nullptr || token->FindObjects(templ, tokenHit, &tokenCount) != CKR_OK) tokenCount = 0;
  }
  u32 sessionHit[2] = {0, 0};
  u32 sessionCount = 0;
  CStoreObject* store = ObjectStore();
  if (WantsSessionObjects(templ) && store != nullptr) {
    sessionCount = 2;
    if (store->FindObjects(templ, sessionHit, &sessionCount, 255, true) != CKR_OK) sessionCount = 0;
  }
  // A session object overrides the token part.
  CK_OBJECT_HANDLE match = 0;
  if (sessionCount == 1) {
    match = sessionHit[0];
  } else if (sessionCount == 0 && tokenCount == 1) {
    match = tokenHit[0];
  } else {
    return CKR_FUNCTION_FAILED;
  }
  if (handle != nullptr) *handle = match;
  return CKR_OK;
}

CK_RV CSession::FindObject(const CAttributes& search, CK_OBJECT_HANDLE* handle) {
  return FindOneObject(search, handle);
}

bool CSession::ObjectExists(const CAttributes& templ) { return FindOneObject(templ, nullptr) == CKR_OK; }
