// CToken: the token base. Mechanisms and the engine factory live in
// TokenMechanisms.cpp, the PIN rules in TokenPin.cpp and the soft-token
// requests in TokenRequest.cpp.
#include "tokens/Token.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/RandomSeed.h"
#include "crypto/RandomText.h"
#include "crypto/SoftDigest.h"
#include "pki/Der.h"
#include "pki/DerKeyPair.h"
#include "pkcs11/Object.h"
#include "system/OsTime.h"
#include "tokens/TokenCache.h"
#include "tokens/TokenMechanisms.h"

namespace {

// Handles start with the top bit set; Initialize gives the store this value and this value plus
// Pkcs11MaxObjects() as its handle range.
constexpr u32 kFirstObjectHandle = 0x80000001;
constexpr u32 kDefaultLimit = 255;  // sessions without a context
// The width of the serial number field in CK_TOKEN_INFO. IsStaticKeyIdModel also sizes its model
// buffer with it, because the model field is 16 bytes too.
constexpr u32 kSerialFieldLength = 16;
constexpr u32 kLabelFieldLength = 32;
constexpr u32 kMaxSerialValue = 256;
// A minimum PIN length beyond this is not a PIN rule but a broken record.
constexpr u32 kMaxBuiltPinLength = 0xFFFF;
// Entries are separated by ';'. The list serves twice in IsStaticKeyIdModel: as the default for a
// missing setting, and directly when there is no configuration to ask.
constexpr const char* kDefaultStaticKeyIdModels = "SP 800-73 [PIV];YubiKey;ePass FIDO;iePass FIDO;BeID*";

// The token lock for one scope.
class TokenLock {
 public:
  // Several methods call virtual methods such as IsLoggedIn and LoadObjects while a guard is
  // alive, so overrides of those run with the token lock already held.
  explicit TokenLock(CMutex& lock) : lock_(lock) { lock_.Lock(); }
  ~TokenLock() { lock_.Unlock(); }
  TokenLock(const TokenLock&) = delete;
  TokenLock& operator=(const TokenLock&) = delete;

 private:
  CMutex& lock_;
};

// The limit for both session counters. Settings below 4 are raised, so 2 gives 4 while 10 stays
// 10; without a process context the answer is 255.
u32 MaxSessions() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return kDefaultLimit;
  const u32 value = ctx->settings.pkcs11MaxSessions;
  return value < 4 ? 4 : value;
}

// Strips trailing blanks only: "ePass FIDO" followed by six blanks gives 10, the inner blank
// included. A field of nothing but blanks gives 0.
u32 FieldLengthWithoutBlanks(const u8* field, u32 width) {
  while (width > 0 && field[width - 1] == ' ') --width;
  return width;
}

// A component counts as present only with data and at least the minimum number of bytes. The RSA
// private parts ask for 2 instead of the default 1.
bool HasValue(const DerValue& value, u32 minimum = 1) { return value.data && value.length >= minimum; }

// CKA_EC_POINT in the program's form: an OCTET STRING of X followed by Y.
CK_RV SetEcPoint(CAttributes& attributes, const u8* x, u32 xLength, const u8* y, u32 yLength) {
  // The two coordinates are joined without a leading point-format byte, so code that reads this
  // attribute must expect the bare X and Y inside the OCTET STRING.
  CBuffer point;
  if (point.Append(x, xLength) != CKR_OK || point.Append(y, yLength) != CKR_OK) return CKR_HOST_MEMORY;
  CBuffer element;
  // The 8 spare bytes leave room for the DER tag and length. Two 32-byte coordinates make 64
  // bytes, which encode as 04 40 and the point: 66 bytes in a buffer of 72. The length passed in
  // is the capacity, and its value after the call is what gets stored.
  if (element.SetLength(point.GetLength() + 8) != CKR_OK) return CKR_HOST_MEMORY;
  u32 length = element.GetLength();
  if (DerEncodeBytes(0x04, point.GetData(), point.GetLength(), element.GetData(), &length) != 0) {
    return CKR_GENERAL_ERROR;
  }
  return attributes.SetValue(CKA_EC_POINT, element.GetData(), length);
}

// Tries RSA first, then EC, and returns false when the pair holds neither. A false result can also
// come after some values were set, so the caller must not use the set then.
bool PublicToAttributes(const CDerKeyPair& pair, CAttributes& attributes) {
  if (HasValue(pair.modulus.value) && HasValue(pair.publicExp.value)) {
    // The bit count is taken from whole bytes: a modulus of 256 bytes gives 2048.
    return attributes.SetUlong(CKA_KEY_TYPE, CKK_RSA) == CKR_OK &&
           attributes.SetUlong(CKA_MODULUS_BITS, 8 * pair.modulus.value.length) == CKR_OK &&
           attributes.SetValue(CKA_MODULUS, pair.modulus.value.data, pair.modulus.value.length) == CKR_OK &&
           attributes.SetValue(CKA_PUBLIC_EXPONENT, pair.publicExp.value.data, pair.publicExp.value.length) ==
               CKR_OK;
  }
  if (HasValue(pair.pointX) && HasValue(pair.pointY)) {
    if (attributes.SetUlong(CKA_KEY_TYPE, CKK_EC) != CKR_OK) return false;
    // A missing curve is no failure here: the set then simply has no CKA_EC_PARAMS.
    // PrivateEcToAttributes does insist on the curve, because it has to compute with it.
    if (pair.curve.der && pair.curve.length > 0 &&
        attributes.SetValue(CKA_EC_PARAMS, pair.curve.der, pair.curve.length) != CKR_OK) {
      return false;
    }
    return SetEcPoint(attributes, pair.pointX.data, pair.pointX.length, pair.pointY.data,
                      pair.pointY.length) == CKR_OK;
  }
  return false;
}

// Relies on KeyPairToAttributes having checked that modulus and public exponent are present; they
// are stored here without another test.
bool PrivateRsaToAttributes(const CDerKeyPair& pair, CAttributes& attributes) {
  if (attributes.SetUlong(CKA_KEY_TYPE, CKK_RSA) != CKR_OK ||
      attributes.SetValue(CKA_MODULUS, pair.modulus.value.data, pair.modulus.value.length) != CKR_OK ||
      attributes.SetValue(CKA_PUBLIC_EXPONENT, pair.publicExp.value.data, pair.publicExp.value.length) !=
          CKR_OK) {
    return false;
  }
  // The table holds references into the pair, not copies, so it must not outlive this call.
  const struct {
    u32 type;
    const DerKeyComponent& component;
  } parts[] = {
      {CKA_PRIVATE_EXPONENT, pair.privateExp},
      {CKA_PRIME_1, pair.prime1},
      {CKA_PRIME_2, pair.prime2},
      {CKA_EXPONENT_1, pair.exponent1},
      {CKA_EXPONENT_2, pair.exponent2},
      {CKA_COEFFICIENT, pair.coefficient},
  };
  for (const auto& part : parts) {
    // Components shorter than two bytes are skipped, not treated as an error, so a key without its
    // CRT parts still converts with what it has.
    if (!HasValue(part.component.value, 2)) continue;
    if (attributes.SetValue(part.type, part.component.value.data, part.component.value.length) != CKR_OK) {
      return false;
    }
  }
  return true;
}

bool PrivateEcToAttributes(const CDerKeyPair& pair, CAttributes& attributes) {
  // The pair keeps the EC private value in the same member as the RSA private exponent, which is
  // why KeyPairToAttributes has to rule out RSA before it comes here.
  const DerValue& value = pair.privateExp.value;
  if (!pair.curve.der || pair.curve.length == 0) return false;
  if (attributes.SetUlong(CKA_KEY_TYPE, CKK_EC) != CKR_OK ||
      attributes.SetValue(CKA_EC_PARAMS, pair.curve.der, pair.curve.length) != CKR_OK ||
      attributes.SetValue(CKA_VALUE, value.data, value.length) != CKR_OK) {
    return false;
  }
  // The public point is computed from the private value and the curve; pointX and pointY of the
  // pair are not consulted. Both coordinates are stored at the same width, key.bytes, so a reader
  // can split the point in the middle.
  CEccKey key;
  if (!key.SetPrivateAndDerive(pair.curve.der, pair.curve.length, value.length, value.data)) return false;
  return SetEcPoint(attributes, key.x, key.bytes, key.y, key.bytes) == CKR_OK;
}

}  // namespace

// PKCS#11 text fields are padded with blanks and have no terminating zero. MatchLabel and
// MatchSerialNumber depend on this padding, so a kind that fills in a field must keep the rest
// blank.
CToken::CToken() {
  std::memset(tokenInfo_.label, ' ', sizeof tokenInfo_.label);
  std::memset(tokenInfo_.manufacturerID, ' ', sizeof tokenInfo_.manufacturerID);
  std::memset(tokenInfo_.model, ' ', sizeof tokenInfo_.model);
  std::memset(tokenInfo_.serialNumber, ' ', sizeof tokenInfo_.serialNumber);
  // Zero would claim that the token has no memory, so the sizes are marked as unknown instead.
  tokenInfo_.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  tokenInfo_.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  tokenInfo_.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  tokenInfo_.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  // The limit is read once, at construction; a later change of the setting does not reach a token
  // that already exists.
  tokenInfo_.ulMaxSessionCount = MaxSessions();
  tokenInfo_.ulMaxRwSessionCount = tokenInfo_.ulMaxSessionCount;
  cache_ = TokenCacheCreate();
}

// The part of a derived kind is already destroyed here, so a virtual call would reach the base
// version. A kind that needs its own cleanup has to do it in its own destructor.
CToken::~CToken() {
  initialised_ = false;
  number_ = 0;
  loginUser_ = kNoUser;
  delete cache_;
  cache_ = nullptr;
  // The members release the object store, lock, mechanisms and key.
}

// A token that is already initialised is refused and must go through Finalize first. The
// configuration is not used by the base.
CK_RV CToken::Initialize(CConfig*, u32 slotId) {
  TokenLock guard(lock_);
  if (initialised_) {
    TraceMessage("Token - Reinitialize not allowed");
    return CKR_GENERAL_ERROR;
  }
  // This comes before initialised_ is set, so after a failure the token still counts as
  // uninitialised and the call can be repeated.
  const u32 rv = objects_.Initialize(kFirstObjectHandle, kFirstObjectHandle + Pkcs11MaxObjects());
  if (rv != CKR_OK) {
    TraceMessage("Token - Failed to initialize object container");
    return rv;
  }
  initialised_ = true;
  number_ = slotId;
  TokenAddSoftwareMechanisms(*this);
  return CKR_OK;
}

// Calling it twice is harmless, since the second call finds initialised_ cleared. The slot number,
// session counts and login fields are left as they are.
CK_RV CToken::Finalize() {
  TokenLock guard(lock_);
  if (initialised_) {
    initialised_ = false;
    objects_.RemoveAllObjects();
    mechanisms_.Clear();
  }
  return CKR_OK;
}

CK_RV CToken::Reinitialize(CConfig* config) {
  // Finalize is virtual, so the slot id is saved first and survives whatever an override clears.
  // The lock is taken separately by each of the two steps, so another thread can meet the token
  // uninitialised between them.
  const u32 number = number_;
  Finalize();
  const CK_RV rv = Initialize(config, number);
  if (rv != CKR_OK) TraceMessage("Token - Reinitialize failed");
  return rv;
}

bool CToken::HasCapability(u32) { return false; }

bool CToken::GetSetting(const char* section, const char* key, u32* value) {
  if (!section || !key || !value) return false;
  return GetConfigNumber(section, key, value, false);
}

u32 CToken::GetNumber() const { return number_; }

CK_RV CToken::GetTokenInfo(CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  TokenLock guard(lock_);
  *info = tokenInfo_;
  return CKR_OK;
}

// A context-specific login counts as a user login. Read-only sessions have no security officer
// state, which fits OpenSession refusing them while CKU_SO is logged in.
CK_STATE CToken::GetSessionState(bool readWrite) {
  TokenLock guard(lock_);
  const bool user = IsLoggedIn(CKU_USER, nullptr) || IsLoggedIn(CKU_CONTEXT_SPECIFIC, nullptr);
  if (!readWrite) return user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  if (IsLoggedIn(CKU_SO, nullptr)) return CKS_RW_SO_FUNCTIONS;
  return user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
}

u32 CToken::GetDeviceError() { return 0; }

bool CToken::TakeMechanismParameters(const CK_MECHANISM*) { return appliesMechanismParameters_; }

// Only the pointer is kept. The block must stay valid until the caller withdraws it by passing
// null.
void CToken::SetMechanismParameters(const void* parameters) { mechanismParameters_ = parameters; }

CK_RV CToken::InitToken(const CBuffer&, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::ResetToken(const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

bool CToken::PollChange() { return false; }

bool CToken::MatchSerialNumber(const char* text) {
  if (!text) return false;
  const size_t n = std::strlen(text);
  // The rest of the field must be blank, so "1234" matches a field of "1234" and twelve blanks but
  // not one that starts with "12345". The guard ends with this branch, before the object search
  // below takes the lock for itself.
  if (n <= kSerialFieldLength) {
    TokenLock guard(lock_);
    if (std::memcmp(tokenInfo_.serialNumber, text, n) != 0) return false;
    for (size_t i = n; i < kSerialFieldLength; ++i) {
      if (tokenInfo_.serialNumber[i] != ' ') return false;
    }
    return true;
  }
  // A longer serial number lives in a public data object of the token.
  static const char kLabel[] = "TokenSerialNumber";
  CAttributes search;
  if (search.Allocate(3, sizeof kLabel) != CKR_OK || search.SetUlong(CKA_CLASS, CKO_DATA) != CKR_OK ||
      search.SetBool(CKA_PRIVATE, false) != CKR_OK ||
      search.SetValue(CKA_LABEL, kLabel, sizeof kLabel - 1) != CKR_OK) {
    return false;
  }
  // Room for two handles lets the search reveal a duplicate: two matching objects give a count of
  // 2, and the ambiguous serial number is rejected.
  CK_OBJECT_HANDLE handles[2] = {};
  u32 count = 2;
  if (FindObjects(search, handles, &count) != CKR_OK || count != 1) return false;
  CAttributes value;
  // The entry without a value only names the type; GetAttributes fills it from the object found.
  if (value.Allocate(1, 0) != CKR_OK || value.SetValue(CKA_VALUE, nullptr, 0) != CKR_OK ||
      GetAttributes(handles[0], value) != CKR_OK)
    return false;
  const u32 length = value.GetValueLength(CKA_VALUE);
  // The exact length is required before the bytes are compared, so a text that is just the
  // beginning of the stored number does not match.
  if (length > kMaxSerialValue || length != n) return false;
  return value.EqualsValue(CKA_VALUE, text, static_cast<u32>(n));
}

bool CToken::IsWriteProtected() {
  TokenLock guard(lock_);
  return (tokenInfo_.flags & CKF_WRITE_PROTECTED) != 0;
}

bool CToken::IsLoginRequired() {
  TokenLock guard(lock_);
  return (tokenInfo_.flags & CKF_LOGIN_REQUIRED) != 0;
}

bool CToken::IsPresent(bool) { return true; }

bool CToken::IsLoggedIn(u32, const CBuffer*) { return false; }

u32 CToken::LoginState(u32 userType, const CBuffer* pin) {
  if (IsLoggedIn(userType, pin)) return 1;
  return IsLoggedIn(kNoUser, nullptr) ? 2 : 0;
}

void CToken::CheckAutomaticLogout(bool touch) {
  // Every call on a session comes here twice: without an armed deadline
  // there is nothing to check and no reason to take the token's lock.
  if (logoutDeadline_.load(std::memory_order_acquire) <= 0) return;
  bool due = false;
  {
    TokenLock guard(lock_);
    // Read again under the lock, because another thread may have moved or cleared the deadline
    // since the first look.
    const i64 deadline = logoutDeadline_.load(std::memory_order_relaxed);
    if (deadline > 0) {
      const i64 now = OsGetTime(nullptr);
      // A call that is not late pushes the deadline on, whatever touch says; touch also rescues
      // one that has passed. With a timeout of 300 and a deadline of 1300, a call at 1200 moves it
      // to 1500. A call at 1301 logs out without touch, but moves it to 1601 with touch.
      if (!touch && now > deadline) {
        // Disarmed before the lock is released, so of several threads that arrive late just one
        // goes on to call Logout.
        logoutDeadline_.store(0, std::memory_order_relaxed);
        due = true;
      } else {
        logoutDeadline_.store(now + loginTimeout_, std::memory_order_relaxed);
      }
    }
  }
  // Logout may reach a device: never under the token lock.
  if (due) {
    TraceMessage("Token - Automatic logout");
    Logout();
  }
}

void CToken::LoadLoginTimeout() {
  u32 seconds = 0;
  // Also covers a token without a section: GetSetting returns false for a null section, and the
  // timeout becomes 0.
  if (!GetSetting(section_, "LoginTimeout", &seconds)) seconds = 0;
  {
    TokenLock guard(lock_);
    loginTimeout_ = seconds;
  }
  // Zero means no automatic logout. Passing it on would arm a deadline at the current second
  // instead of leaving the check off.
  if (seconds != 0) SetAutomaticLogout(seconds);
}

bool CToken::IsLogoutAfterSign() { return false; }

CK_RV CToken::SetTokenTimeout(u32) { return CKR_OK; }

void CToken::NotifyReader() {}

bool CToken::IsStaticKeyIdModel() {
  // The extra byte and the zero fill keep the name terminated even when the model uses the full 16
  // bytes of its field.
  char model[kSerialFieldLength + 1] = {};
  {
    TokenLock guard(lock_);
    const u32 length = FieldLengthWithoutBlanks(tokenInfo_.model, sizeof tokenInfo_.model);
    std::memcpy(model, tokenInfo_.model, length);
  }
  CConfig* config = section_ ? GetConfig() : nullptr;
  // The returned list is a separate allocation, so the configuration can be released before the
  // list is used. It is freed below, where null is allowed too.
  char* list =
      config ? config->GetStringDup(section_, "StaticKeyId", kDefaultStaticKeyIdModels, false) : nullptr;
  if (config) ReleaseConfig(config);
  const bool match = HelperIsInList(model, list ? list : kDefaultStaticKeyIdModels, ';', false);
  std::free(list);
  return match;
}

bool CToken::GetChallengeInfo(u32*, u32*) { return false; }

bool CToken::GetProtectedPukInfo(u32*, u32*, CK_MECHANISM_TYPE*) { return false; }

// A read/write session counts in both counters, so it must pass its own limit and the total one.
// With a maximum of 4, three read-only sessions leave room for a single read/write one.
CK_RV CToken::OpenSession(CK_FLAGS flags) {
  TokenLock guard(lock_);
  const bool readWrite = (flags & CKF_RW_SESSION) != 0;
  if (readWrite) {
    if (tokenInfo_.flags & CKF_WRITE_PROTECTED) {
      TraceMessage("Token - Failed to open session, token is write protected");
      return CKR_TOKEN_WRITE_PROTECTED;
    }
    if (tokenInfo_.ulRwSessionCount >= tokenInfo_.ulMaxRwSessionCount) {
      TraceMessage("Token - Failed to open session, no free read/write sessions");
      return CKR_SESSION_COUNT;
    }
  } else if (IsLoggedIn(CKU_SO, nullptr)) {
    TraceMessage("Token - Failed to open session, CKU_SO logged in");
    return CKR_SESSION_READ_WRITE_SO_EXISTS;
  }
  if (tokenInfo_.ulSessionCount >= tokenInfo_.ulMaxSessionCount) {
    TraceMessage("Token - Failed to open session, no free sessions");
    return CKR_SESSION_COUNT;
  }
  // The counters move only after every check has passed, so a refused session needs no
  // CloseSession.
  ++tokenInfo_.ulSessionCount;
  if (readWrite) ++tokenInfo_.ulRwSessionCount;
  return CKR_OK;
}

// The flags must be those the session was opened with, or the two counters drift apart. The tests
// against zero keep a surplus close, for example after CloseAllSessions, from wrapping the
// counters.
CK_RV CToken::CloseSession(CK_FLAGS flags) {
  TokenLock guard(lock_);
  if (tokenInfo_.ulSessionCount > 0) --tokenInfo_.ulSessionCount;
  if ((flags & CKF_RW_SESSION) && tokenInfo_.ulRwSessionCount > 0) --tokenInfo_.ulRwSessionCount;
  return CKR_OK;
}

CK_RV CToken::CloseAllSessions() {
  TokenLock guard(lock_);
  tokenInfo_.ulSessionCount = 0;
  tokenInfo_.ulRwSessionCount = 0;
  return CKR_OK;
}

CK_RV CToken::Login(CK_USER_TYPE, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::LoginWithResponse(CK_USER_TYPE, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::Logout() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::SetAutomaticLogout(u32 seconds) {
  TokenLock guard(lock_);
  // The argument sets just this first deadline; CheckAutomaticLogout extends it by loginTimeout_.
  // The release store pairs with the acquire load made there without the lock.
  logoutDeadline_.store(OsGetTime(nullptr) + seconds, std::memory_order_release);
  TraceMessage("Token - Automatic logout enabled (%u seconds)", seconds);
  return CKR_OK;
}

// The single sign-on store holds a user PIN, so requests for other user types fail without a
// lookup.
CK_RV CToken::GetCachedPin(CK_USER_TYPE userType, CBuffer& pin) {
  if (userType != CKU_USER) return CKR_FUNCTION_FAILED;
  return GetSsoPassword(pin) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Sets the first PIN through SetPin, with an old PIN of '0' characters at the minimum length: a
// minimum of 4 gives "0000", and a minimum of 0 gives an empty one. The lock is dropped before
// SetPin, which a kind overrides with its own operation.
CK_RV CToken::InitPin(const CBuffer& newPin) {
  u32 length = 0;
  {
    TokenLock guard(lock_);
    length = tokenInfo_.ulMinPinLen;
  }
  if (length > kMaxBuiltPinLength) return CKR_PIN_LEN_RANGE;
  CBuffer oldPin;
  if (length > 0 && oldPin.AppendFill(length, '0') != CKR_OK) return CKR_HOST_MEMORY;
  return SetPin(kNoUser, oldPin, newPin);
}

CK_RV CToken::SetPin(CK_USER_TYPE, const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::UnlockPin(const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::CreateObject(CAttributes&, CK_OBJECT_HANDLE*) { return CKR_TOKEN_WRITE_PROTECTED; }

CK_RV CToken::DestroyObject(CK_OBJECT_HANDLE) { return CKR_TOKEN_WRITE_PROTECTED; }

CK_RV CToken::GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all) {
  TokenLock guard(lock_);
  return CopyAttributes(handle, attributes, all);
}

// Takes no lock, so the caller must guard the object store. An empty set with all given receives
// the object's attributes by merging; a set that already lists types has those filled in.
CK_RV CToken::CopyAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all) {
  CObject* object = objects_.AcquireObject(handle);
  if (!object) {
    TraceMessage("Token - Object handle 0x%.8X invalid", handle);
    return CKR_OBJECT_HANDLE_INVALID;
  }
  CK_RV rv = CKR_OK;
  if (all && attributes.GetCount() == 0) {
    rv = attributes.Merge(*object, true);
    if (rv != CKR_OK) TraceMessage("Token - Failed to get all attributes from object");
  } else {
    rv = object->CopyValuesTo(attributes, all);
    if (rv != CKR_OK) TraceMessage("Token - Failed to get attributes from object");
  }
  // Each successful AcquireObject needs this release, so the copy errors above are kept in rv
  // instead of returning early.
  objects_.Release(handle);
  return rv;
}

CK_RV CToken::SetAttributes(CK_OBJECT_HANDLE, CAttributes&) { return CKR_TOKEN_WRITE_PROTECTED; }

CK_RV CToken::FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  TokenLock guard(lock_);
  // The hook through which a kind can bring its objects into the store before the search; the base
  // has nothing to load. It runs under the token lock. If it fails, the count is zeroed so that
  // the caller's capacity is not mistaken for a number of results.
  const CK_RV rv = LoadObjects();
  if (rv != CKR_OK) {
    *count = 0;
    return rv;
  }
  return objects_.FindObjects(templ, handles, count, 0, IsLoggedIn(kNoUser, nullptr));
}

CK_RV CToken::SeedRandom(const CBuffer& seed) {
  RandomSeedBuffer(seed);
  return CKR_OK;
}

CK_RV CToken::GenerateRandomBytes(u8* buffer, u32 length) {
  // Nothing is touched for a zero length, so the buffer may be null then.
  if (length == 0) return CKR_OK;
  return GenerateRandomText(kRandomAnyBytes, buffer, length);
}

CK_RV CToken::GenerateRandom(CBuffer& buffer) { return GenerateRandomBuffer(kRandomAnyBytes, buffer); }

CK_RV CToken::Decrypt(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::Sign(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::DeriveKey(CK_OBJECT_HANDLE, const CK_MECHANISM*, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::DeriveKeyOnCard(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::GenerateKeyPair(const CK_MECHANISM*, CAttributes&, CAttributes&, CK_OBJECT_HANDLE*,
                              CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CToken::KeyPairToAttributes(const CDerKeyPair& keyPair, bool isPublic, CAttributes& attributes) {
  // An attribute set takes values only once it has a block.
  constexpr u32 kKeyAttributes = 10;
  // Ten entries cover the largest case: an RSA private key needs nine, namely type, modulus,
  // public exponent and six private parts. The EC private form needs four. A set that already has
  // entries is used as it is.
  if (attributes.GetCount() == 0 && attributes.Allocate(kKeyAttributes, 0) != CKR_OK) return false;
  if (isPublic) return PublicToAttributes(keyPair, attributes);
  // RSA has to be tested first, because both key types fill privateExp. Modulus and public
  // exponent together are what mark the pair as RSA.
  if (HasValue(keyPair.modulus.value) && HasValue(keyPair.publicExp.value)) {
    return PrivateRsaToAttributes(keyPair, attributes);
  }
  if (HasValue(keyPair.privateExp.value)) return PrivateEcToAttributes(keyPair, attributes);
  return false;
}

bool CToken::MatchLabel(const char* text) {
  if (!text) return false;
  const size_t n = std::strlen(text);
  // Checked before the copy, since a longer text would overrun the padded buffer. The comparison
  // covers all 32 bytes, so "Card" matches only a label of "Card" and 28 blanks.
  if (n > kLabelFieldLength) return false;
  u8 padded[kLabelFieldLength];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, text, n);
  TokenLock guard(lock_);
  return std::memcmp(padded, tokenInfo_.label, sizeof padded) == 0;
}

CK_RV CToken::SetVariable(const char*, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::GetVariable(const char*, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::LoadObjects() { return CKR_OK; }

CK_RV CToken::AddUnique(CAttributes& templ, bool always, CK_OBJECT_HANDLE* handle) {
  // An existing match is a success, but the handle is not written then. A caller that needs to
  // tell the cases apart must preset it. No lock is taken here, so the caller has to guard the
  // store.
  if (!always && objects_.HasMatch(templ)) return CKR_OK;
  CObject* object = new (std::nothrow) CObject();
  if (object == nullptr) return CKR_HOST_MEMORY;
  CK_RV rv = object->InitializeFromTemplate(templ);
  u32 added = 0;
  if (rv == CKR_OK) rv = objects_.AddObject(object, &added);
  // The object belongs to the store once AddObject has succeeded. Before that it is still owned
  // here and must be deleted on failure.
  if (rv != CKR_OK) {
    delete object;
    return rv;
  }
  if (handle != nullptr) *handle = added;
  return CKR_OK;
}

char* CToken::DigestText(const char* text) {
  if (!text) return nullptr;
  Sha1State state;
  u8 digest[kSha1Length];
  Sha1Init(&state);
  Sha1Update(&state, text, static_cast<u32>(std::strlen(text)));
  Sha1Final(&state, digest);
  // Keeps 8 of the 20 digest bytes. The text is hashed without its terminating zero, so "abc"
  // gives the digits a9993e364706816a, apart from letter case.
  return HexEncodeDup(digest, 8);
}
