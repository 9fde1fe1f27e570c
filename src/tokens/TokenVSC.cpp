#include "tokens/TokenVSC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Mutex.h"
#include "core/Trace.h"
#include "crypto/RandomText.h"
#include "pki/DerCertificate.h"
#include "system/OsError.h"
#include "system/OsTime.h"
#include "tokens/PinPolicy.h"
#include "tokens/SoftPinKeyCache.h"
#include "tokens/SoftTokenBlob.h"
#include "tokens/VscAdmin.h"

namespace {

constexpr const char* kSection = "TokenVSC";
constexpr const char* kApplication = "Vemox";
constexpr const char* kDefaultPassword = "quivelom";
constexpr u32 kSoftSlotFirst = 100;
constexpr u32 kPinFlagsMask = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// Wipes a key block when it goes out of scope.
struct WipedKey {
  u8 bytes[kSoftPinKeySize] = {};
  ~WipedKey() { SecureWipe(bytes, sizeof bytes); }
};

void PadCopy(u8* field, u32 size, const char* text) {
  std::memset(field, ' ', size);
  const u32 n = text == nullptr ? 0 : static_cast<u32>(std::strlen(text));
  std::memcpy(field, text, n < size ? n : size);
}

u32 ReadBe32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

void WriteBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

const char* MakerName() {
  ProcessContext* ctx = ContextGet();
  return ctx != nullptr ? ctx->companyName : "";
}

}  // namespace

// ---- construction and lifecycle ----

CTokenVSC::CTokenVSC() { section_ = kSection; }

CTokenVSC::~CTokenVSC() { CTokenVSC::Finalize(); }

CK_RV CTokenVSC::Finalize() {
  LockGuard guard(*this);
  CToken::Finalize();
  delete storeLock_;
  storeLock_ = nullptr;
  storeStamped_ = false;
  SecureWipe(key_, sizeof key_);
  std::free(name_);
  name_ = nullptr;
  blob_.Erase();
  std::free(blobDigest_);
  blobDigest_ = nullptr;
  pending_.Erase();
  loggedIn_ = false;
  machineProtected_ = false;
  blobPlain_ = false;
  objectsLoaded_ = false;
  loadedLoggedIn_ = false;
  return CKR_OK;
}

CK_RV CTokenVSC::Load(CConfig* config, u32 slotId, const char* name, const SoftTokenRequest* request) {
  LockGuard guard(*this);
  CK_RV rv = CToken::Initialize(config, slotId);
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Generic initialization failed");
    return rv;
  }
  if (name == nullptr || *name == 0) {
    TraceMessage("TokenVSC - Token name missing");
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  PadCopy(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID, MakerName());
  tokenInfo_.flags = CKF_RNG | CKF_TOKEN_INITIALIZED;
  keyLength_ = kSoftPinKeySize;
  SecureWipe(key_, sizeof key_);
  std::free(name_);
  name_ = strdup(name);
  if (name_ == nullptr) return CKR_HOST_MEMORY;
  // The token's lock belongs to its user, as the stored token does.
  if (storeLock_ == nullptr) {
    char id[48];
    std::snprintf(id, sizeof id, "vsc-%s", name_);
    storeLock_ = new (std::nothrow) CMutex(id, true);
  }

  u32 value = 0;
  if (config != nullptr) {
    if (config->GetDword(kSection, "PinHistory", &value, nullptr)) pinHistoryCount_ = value;
    pinFailMode_ = config->GetDwordDefault(kSection, "PinFailMode", 0x01000A05);
  } else {
    if (GetConfigNumber(kSection, "PinHistory", &value, false)) pinHistoryCount_ = value;
    pinFailMode_ = GetConfigNumber(kSection, "PinFailMode", &value, false) ? value : 0x01000A05;
  }
  PadCopy(tokenInfo_.label, sizeof tokenInfo_.label, name_);
  PadCopy(tokenInfo_.model, sizeof tokenInfo_.model, "VSC");

  rv = ReadBlob();
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Failed to read token info");
  } else {
    rv = LoadTokenInfo(request);
    if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to load token info");
  }
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Token load failure (will be write protected)");
    tokenInfo_.flags |= CKF_WRITE_PROTECTED;
    return rv;
  }
  LoadFailureCount();
  tokenInfo_.flags |= CKF_LOGIN_REQUIRED;
  if (HasPin()) tokenInfo_.flags |= CKF_USER_PIN_INITIALIZED;
  tokenInfo_.hardwareVersion = {blob_.GetByte(0), blob_.GetByte(1)};
  tokenInfo_.firmwareVersion = tokenInfo_.hardwareVersion;
  UpdateManufacturer();
  LoadSingleSignOn(section_, config);
  TryDefaultPassword();
  TraceMessage("TokenVSC - Pin type 0x%.2X (policy 0x%.8X, fail mode 0x%.8X)", pinType_, pinPolicy_,
               pinFailMode_);
  return CKR_OK;
}

CK_RV CTokenVSC::Reinitialize(CConfig* config) {
  LockGuard guard(*this);
  if (name_ == nullptr) return CKR_OK;
  if (IsBlobMissing()) return CKR_TOKEN_NOT_PRESENT;
  if (!IsBlobChanged()) return CKR_OK;
  if (blob_.GetLength() >= kSoftBlobHeaderSize) return FollowStoreNow();
  char* name = strdup(name_);
  if (name == nullptr) return CKR_HOST_MEMORY;
  const u32 slotId = number_;
  Finalize();
  const CK_RV rv = Load(config, slotId, name, nullptr);
  if (rv != CKR_OK) TraceMessage("TokenVSC - Reinitialize failed");
  std::free(name);
  return rv;
}

bool CTokenVSC::PollChange() {
  if (name_ == nullptr) return false;
  // The held blob and its digest change under the lock in other threads'
  // calls.
  LockGuard guard(*this);
  bool isProtected = false;
  char* text = nullptr;
  if (VscReadStorageEx(name_, &text, &isProtected) != CKR_OK) {
    std::free(text);
    return false;
  }
  const char* change = nullptr;
  if (text == nullptr) {
    if (blob_.GetLength() > 0) change = "removed";
  } else if (blob_.GetLength() == 0) {
    change = "created";
  } else {
    // The held blob may be deciphered for a logged-in user; the digest of
    // the stored text tells a real change.
    char* digest = DigestText(text);
    if (digest == nullptr || blobDigest_ == nullptr || std::strcmp(digest, blobDigest_) != 0)
      change = "updated";
    std::free(digest);
  }
  std::free(text);
  if (change == nullptr) return false;
  TraceMessage("TokenVSC - Token '%s' %s", name_, change);
  // A reload would give every object a new handle; callers keep theirs.
  if (std::strcmp(change, "updated") == 0) {
    FollowStoreNow();
    return true;
  }
  CConfig* config = GetConfig();
  Reinitialize(config);
  if (config != nullptr) ReleaseConfig(config);
  return true;
}

CK_RV CTokenVSC::GetTokenInfo(CK_TOKEN_INFO* info) {
  if ((tokenInfo_.flags & CKF_USER_PIN_LOCKED) != 0 && !IsPinLocked())
    tokenInfo_.flags &= ~CKF_USER_PIN_LOCKED;
  return CToken::GetTokenInfo(info);
}

bool CTokenVSC::IsLogoutAfterSign() { return (pinType_ & 0x80) != 0; }

// ---- the blob in the storage database ----

CK_RV CTokenVSC::ReadBlob() {
  bool isProtected = false;
  char* text = nullptr;
  // The stamp before the read: a change after it shows at the next call.
  NoteStoreStamp();
  // A stored token that cannot be read must not be taken for a missing one:
  // the next change would overwrite it with an empty token.
  const CK_RV stored = VscReadStorageEx(name_, &text, &isProtected);
  if (stored != CKR_OK) {
    std::free(text);
    return stored;
  }
  if (text == nullptr) {
    CreateEmptyBlob();
    return CKR_OK;
  }
  machineProtected_ = isProtected;
  u8* bytes = nullptr;
  const u32 textLength = static_cast<u32>(std::strlen(text));
  const int n = Base64Decode(&bytes, text, textLength);
  CK_RV rv = CKR_OK;
  if (n < 1) {
    CreateEmptyBlob();
  } else if (static_cast<u32>(n) < kSoftBlobHeaderSize) {
    // Too short for the header: nothing in it can be trusted.
    TraceMessage("TokenVSC - Invalid token encoding");
    rv = CKR_DEVICE_ERROR;
  } else {
    rv = blob_.SetData(bytes, static_cast<u32>(n));
    blobPlain_ = false;
  }
  if (bytes != nullptr) {
    SecureWipe(bytes, n > 0 ? static_cast<u32>(n) : 0);
    std::free(bytes);
  }
  if (rv == CKR_OK) {
    std::free(blobDigest_);
    blobDigest_ = DigestText(text);
    UpdateExternalProtection();
    NotePinStamp();
  }
  std::free(text);
  return rv;
}

CK_RV CTokenVSC::WriteBlob() {
  if (blobPlain_) {
    const CK_RV rv = EncryptPrivateValues(key_);
    if (rv != CKR_OK) {
      TraceMessage("TokenVSC - Failed to encode token");
      return rv;
    }
  }
  char* text = Base64Encode(blob_.GetData(), blob_.GetLength());
  if (text == nullptr) return CKR_HOST_MEMORY;
  bool localProtect = false;
  CConfig* config = GetConfig();
  if (config != nullptr) {
    if (config->GetBool(section_, "LocalProtect", &localProtect, nullptr)) machineProtected_ = localProtect;
    ReleaseConfig(config);
  }
  bool protect = machineProtected_;
  const CK_RV rv = VscWriteStorage(name_, text, &protect);
  if (rv == CKR_OK) {
    // Under the token's lock no other writer of this token comes between.
    NoteStoreStamp();
    machineProtected_ = protect;
    std::free(blobDigest_);
    blobDigest_ = DigestText(text);
    UpdateExternalProtection();
    NotePinStamp();
  }
  std::free(text);
  return rv;
}

void CTokenVSC::NotePinStamp() {
  if (blob_.GetLength() < kSoftBlobHeaderSize) return;
  const u8* stamp = blob_.GetData() + kSoftBlobSaltOffset;
  if (pinStamped_ && std::memcmp(pinStamp_, stamp, sizeof pinStamp_) != 0)
    SoftPinKeyForgetSalt(pinStamp_, kSoftBlobSaltSize);
  std::memcpy(pinStamp_, stamp, sizeof pinStamp_);
  pinStamped_ = true;
}

bool CTokenVSC::IsBlobChanged() {
  if (blobDigest_ == nullptr) return true;
  bool isProtected = false;
  char* text = VscReadStorage(name_, &isProtected);
  if (text == nullptr) return true;
  char* digest = DigestText(text);
  const bool changed = digest == nullptr || std::strcmp(digest, blobDigest_) != 0;
  std::free(digest);
  std::free(text);
  return changed;
}

bool CTokenVSC::IsBlobMissing() {
  bool isProtected = false;
  char* text = VscReadStorage(name_, &isProtected);
  if (text != nullptr) {
    std::free(text);
    return false;
  }
  TraceMessage("TokenVSC - Data for '%s' missing", name_ != nullptr ? name_ : "");
  return true;
}

void CTokenVSC::CreateEmptyBlob() {
  SoftBlobCreateEmpty(blob_);
  blobPlain_ = false;
}

void CTokenVSC::UpdateExternalProtection() {
  // The slot flag that shows protection belongs to the CryptoKi core; the
  // token only keeps the state that the core reads.
}

// ---- PIN keys and the PIN rules ----

CK_RV CTokenVSC::DeriveKeyFromPin(bool macKey, const u8* pin, u32 length, u8* out, u32 outLength) {
  const CK_RV rv = SoftBlobDerivePinKey(blob_, macKey ? 3 : 1, pin, length, out, outLength);
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Failed to derive pkcs12 key");
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

bool CTokenVSC::HasPin() const {
  if (blob_.GetLength() < kSoftBlobHeaderSize) return false;
  const u8* salt = blob_.GetData() + kSoftBlobSaltOffset;
  for (u32 i = 0; i < 8; ++i)
    if (salt[i] != 0) return true;
  return false;
}

CK_RV CTokenVSC::VerifyPin(const CBuffer& pin, bool* matches) {
  *matches = false;
  WipedKey macKey;
  const CK_RV rv = DeriveKeyFromPin(true, pin.GetData(), pin.GetLength(), macKey.bytes, sizeof macKey.bytes);
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Failed to derive key from pin");
    return rv;
  }
  *matches = MatchesVerifier(macKey.bytes);
  return CKR_OK;
}

bool CTokenVSC::MatchesVerifier(const u8* macKey) const {
  u8 verifier[8];
  SoftBlobVerifier(macKey, kSoftPinKeySize, blob_.GetData() + kSoftBlobSaltOffset, verifier);
  const bool matches = std::memcmp(verifier, blob_.GetData() + kSoftBlobVerifierOffset, 8) == 0;
  SecureWipe(verifier, sizeof verifier);
  return matches;
}

CK_RV CTokenVSC::DerivePinKeys(const CBuffer& pin, u8* macKey, u8* cipherKey) {
  const CK_RV rv =
      SoftBlobDerivePinKeys(blob_, pin.GetData(), pin.GetLength(), macKey, cipherKey, kSoftPinKeySize);
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Failed to derive pkcs12 key");
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

void CTokenVSC::NormalizePin(u8* text, u32 length) {
  if ((pinType_ & 0x0F) != 1 || text == nullptr) return;
  for (u32 i = 0; i < length; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<u8>(text[i] - 'A' + 'a');
}

CK_RV CTokenVSC::CheckNewPin(const CBuffer& newPin, const CBuffer* oldPin) {
  CK_RV rv = CheckPinValue(newPin.GetData(), newPin.GetLength(), tokenInfo_.ulMinPinLen,
                           tokenInfo_.ulMaxPinLen, static_cast<u8>(pinType_ & 0x0F));
  if (rv == CKR_OK && pinPolicy_ != 0xFFFFFFFF)
    rv = CheckCharacterClasses(newPin.GetData(), newPin.GetLength(), pinPolicy_);
  if (rv == CKR_OK) rv = CheckPinHistory(newPin, pinHistoryCount_, 0, oldPin);
  return rv;
}

CK_RV CTokenVSC::TryDefaultPassword() {
  if (!HasPin()) return CKR_OK;
  char* text = GetConfigStringDup(section_, "DefaultPassword", false);
  CBuffer pin;
  pin.SetText(text != nullptr ? text : kDefaultPassword);
  if (text != nullptr) {
    SecureWipe(text, static_cast<u32>(std::strlen(text)));
    std::free(text);
  }
  if (pin.GetLength() == 0) return CKR_OK;
  NormalizePin(pin.GetData(), pin.GetLength());
  bool matches = false;
  if (VerifyPin(pin, &matches) != CKR_OK || !matches) return CKR_OK;
  TraceMessage("TokenVSC - Using default password");
  return Login(CKU_USER, pin);
}

// ---- login ----

CK_RV CTokenVSC::Login(CK_USER_TYPE userType, const CBuffer& pin) {
  CK_RV rv = CKR_OK;
  {
    LockGuard guard(*this);
    if (userType != CKU_USER) {
      TraceMessage("TokenVSC - User type not supported (%u)", static_cast<u32>(userType));
      return CKR_USER_TYPE_INVALID;
    }
    // A PIN changed elsewhere is the PIN now.
    if (const CK_RV followed = FollowStore(); followed != CKR_OK) return followed;
    if (blob_.GetLength() <= 10) {
      TraceMessage("TokenVSC - Token data missing");
      return CKR_USER_PIN_NOT_INITIALIZED;
    }
    if (!HasPin()) {
      // A PIN is set by initialisation or a PIN change, never by whoever
      // logs in first.
      TraceMessage("TokenVSC - Pin not initialized");
      return CKR_USER_PIN_NOT_INITIALIZED;
    }
    CBuffer normalized;
    if (normalized.Assign(pin) != CKR_OK) return CKR_HOST_MEMORY;
    NormalizePin(normalized.GetData(), normalized.GetLength());
    if (IsPinLocked()) return CKR_PIN_LOCKED;
    // Both keys at once: the cipher key comes in the time of the MAC key.
    WipedKey macKey, encryptionKey;
    rv = DerivePinKeys(normalized, macKey.bytes, encryptionKey.bytes);
    if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to derive key from pin");
    if (rv == CKR_OK && !MatchesVerifier(macKey.bytes))
      rv = CountFailedPin() ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    if (rv == CKR_OK) {
      std::memcpy(key_, encryptionKey.bytes, sizeof key_);
      loggedIn_ = true;
      loginUser_ = CKU_USER;
    }
    UpdatePinCountFlags(rv);
    if (loggedIn_ && rv == CKR_OK) StoreSsoPassword(&normalized);
  }
  if (rv == CKR_OK) {
    LoadObjects();
  } else if (loggedIn_) {
    Logout();
  }
  return rv;
}

CK_RV CTokenVSC::Logout() {
  LockGuard guard(*this);
  if (blobPlain_) EncryptPrivateValues(key_);
  objects_.RemoveMatchingBool(CKA_PRIVATE, 1);
  loggedIn_ = false;
  loadedLoggedIn_ = false;
  loginUser_ = kNoUser;
  StoreSsoPassword(nullptr);
  // The keys derived from the user's PIN do not outlive the login.
  if (pinStamped_) SoftPinKeyForgetSalt(pinStamp_, kSoftBlobSaltSize);
  return CKR_OK;
}

u32 CTokenVSC::LoginState(u32 userType, const CBuffer* pin) {
  // At one moment: another session's login between the two questions would
  // read as someone else's.
  LockGuard guard(*this);
  return CToken::LoginState(userType, pin);
}

bool CTokenVSC::IsLoggedIn(u32 userType, const CBuffer* pin) {
  // Every search asks; a login or logout on the way takes the objects.
  StateGuard state(*this);
  if (userType != kNoUser && userType != CKU_USER) return false;
  CBuffer sso;
  if (userType == CKU_USER && GetSsoPassword(sso)) {
    if (loggedIn_ && sso.GetLength() == 0) {
      TraceMessage("TokenVSC - Auto logoff (SSO)");
      Logout();
    } else if (!loggedIn_ && sso.GetLength() > 0) {
      TraceMessage("TokenVSC - Auto logon (SSO)");
      if (Login(CKU_USER, sso) == CKR_OK) pin = &sso;
    }
  }
  if (loggedIn_ && pin != nullptr && pin->GetLength() > 0) {
    CBuffer normalized;
    normalized.Assign(*pin);
    NormalizePin(normalized.GetData(), normalized.GetLength());
    WipedKey encryptionKey;
    if (DeriveKeyFromPin(false, normalized.GetData(), normalized.GetLength(), encryptionKey.bytes,
                         sizeof encryptionKey.bytes) == CKR_OK &&
        std::memcmp(encryptionKey.bytes, key_, sizeof key_) != 0) {
      Logout();
    }
  }
  return loggedIn_;
}

CK_RV CTokenVSC::SetPin(CK_USER_TYPE, const CBuffer& oldPin, const CBuffer& newPin) {
  LockGuard guard(*this);
  StoreLock store(*this);
  if (const CK_RV followed = FollowStore(); followed != CKR_OK) return followed;
  const bool hadPin = HasPin();
  if (hadPin && !loggedIn_ && oldPin.GetLength() > 0) {
    const CK_RV rv = Login(CKU_USER, oldPin);
    if (rv != CKR_OK) {
      TraceMessage("TokenVSC - Old pin not correct");
      return rv;
    }
  }
  CBuffer oldNormalized, newNormalized;
  if (oldNormalized.Assign(oldPin) != CKR_OK || newNormalized.Assign(newPin) != CKR_OK)
    return CKR_HOST_MEMORY;
  NormalizePin(oldNormalized.GetData(), oldNormalized.GetLength());
  NormalizePin(newNormalized.GetData(), newNormalized.GetLength());
  CK_RV rv = CheckNewPin(newNormalized, &oldNormalized);
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Old pin invalid");
    return rv;
  }
  if (blob_.GetLength() < kSoftBlobHeaderSize) return CKR_USER_PIN_NOT_INITIALIZED;
  const bool freshSalt = !hadPin;
  if (freshSalt) {
    rv = DrawSalt();
    if (rv != CKR_OK) return rv;
  }
  WipedKey oldMac, oldKey, newMac, newKey;
  rv = DerivePinKeys(oldNormalized, oldMac.bytes, oldKey.bytes);
  if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to derive key from old pin");
  if (rv == CKR_OK) {
    rv = DerivePinKeys(newNormalized, newMac.bytes, newKey.bytes);
    if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to derive key from new pin");
  }
  const u8* salt = blob_.GetData() + kSoftBlobSaltOffset;
  if (rv == CKR_OK && !freshSalt) {
    u8 verifier[8];
    SoftBlobVerifier(oldMac.bytes, kSoftPinKeySize, salt, verifier);
    if (std::memcmp(verifier, blob_.GetData() + kSoftBlobVerifierOffset, 8) != 0)
      rv = CountFailedPin() ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  if (rv == CKR_OK) {
    u8 verifier[8];
    SoftBlobVerifier(newMac.bytes, kSoftPinKeySize, salt, verifier);
    // With a fresh salt nothing is enciphered under an old PIN yet.
    rv = DecryptPrivateValues(freshSalt ? key_ : oldKey.bytes);
    if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to decode token");
    if (rv == CKR_OK) rv = EncryptPrivateValues(newKey.bytes);
    if (rv == CKR_OK) {
      std::memcpy(blob_.GetData() + kSoftBlobVerifierOffset, verifier, 8);
      rv = WriteBlob();
    }
    if (rv != CKR_OK) {
      TraceMessage("TokenVSC - Failed to encode token");
      ReadBlob();
    }
  }
  if (rv == CKR_OK) {
    if (loggedIn_) {
      std::memcpy(key_, newKey.bytes, sizeof key_);
    } else {
      SecureWipe(key_, sizeof key_);
    }
    tokenInfo_.flags |= CKF_USER_PIN_INITIALIZED;
    UpdatePinHistory(&oldNormalized, newNormalized);
    if (oldNormalized.IsDifferent(newNormalized)) TouchUpdateCounter(false, true);
  } else {
    if (freshSalt && blob_.GetLength() >= kSoftBlobHeaderSize) {
      std::memset(blob_.GetData() + kSoftBlobSaltOffset, 0, 8);
      std::memset(blob_.GetData() + kSoftBlobVerifierOffset, 0, 8);
    }
    if (loggedIn_) Logout();
  }
  UpdatePinCountFlags(rv);
  return rv;
}

CK_RV CTokenVSC::DrawSalt() {
  u8* salt = blob_.GetData() + kSoftBlobSaltOffset;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const CK_RV rv = GenerateRandomText(kRandomAnyBytes, salt, 8);
    if (rv != CKR_OK) return rv;
    for (u32 i = 0; i < 8; ++i)
      if (salt[i] != 0) return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

CK_RV CTokenVSC::InitToken(const CBuffer& soPin, const char*) {
  LockGuard guard(*this);
  if (name_ == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  StoreLock store(*this);
  if (const CK_RV followed = FollowStore(); followed != CKR_OK) return followed;
  CBuffer pin;
  if (pin.Assign(soPin) != CKR_OK) return CKR_HOST_MEMORY;
  NormalizePin(pin.GetData(), pin.GetLength());
  CK_RV rv = CKR_OK;
  if (HasPin()) {
    // The token's one PIN serves as the security officer's.
    if (IsPinLocked()) return CKR_PIN_LOCKED;
    bool matches = false;
    rv = VerifyPin(pin, &matches);
    if (rv == CKR_OK && !matches) rv = CountFailedPin() ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    UpdatePinCountFlags(rv);
    if (rv != CKR_OK) return rv;
  } else {
    rv = CheckNewPin(pin, nullptr);
    if (rv != CKR_OK) return rv;
  }
  // The PIN rules of the token survive its initialisation.
  char policyText[9] = {};
  if (pinPolicy_ != 0xFFFFFFFF) std::snprintf(policyText, sizeof policyText, "%.8X", pinPolicy_);
  SoftTokenRequest request{nullptr,
                           0,
                           static_cast<u8>(tokenInfo_.ulMinPinLen),
                           static_cast<u8>(tokenInfo_.ulMaxPinLen),
                           pinType_,
                           policyText,
                           name_,
                           nullptr};

  objects_.RemoveAllObjects();
  loggedIn_ = false;
  loginUser_ = kNoUser;
  objectsLoaded_ = false;
  loadedLoggedIn_ = false;
  StoreSsoPassword(nullptr);
  CreateEmptyBlob();
  rv = DrawSalt();
  if (rv != CKR_OK) return rv;
  {
    WipedKey macKey, encryptionKey;
    rv = DerivePinKeys(pin, macKey.bytes, encryptionKey.bytes);
    if (rv != CKR_OK) return rv;
    SoftBlobVerifier(macKey.bytes, kSoftPinKeySize, blob_.GetData() + kSoftBlobSaltOffset,
                     blob_.GetData() + kSoftBlobVerifierOffset);
  }
  SecureWipe(key_, sizeof key_);
  rv = WriteBlob();
  if (rv == CKR_OK) rv = ReadBlob();
  if (rv == CKR_OK) rv = LoadTokenInfo(&request);
  if (rv != CKR_OK) return rv;
  failureCount_ = 0;
  tokenInfo_.flags &= ~kPinFlagsMask;
  tokenInfo_.flags |= CKF_USER_PIN_INITIALIZED;
  tokenInfo_.hardwareVersion = {1, 4};
  tokenInfo_.firmwareVersion = {1, 4};
  ResetPinHistory(pin);
  return CKR_OK;
}

// ---- PIN failures and blocking ----

bool CTokenVSC::CountFailedPin() {
  ++failureCount_;
  const u32 allowed = pinFailMode_ & 0xFF;
  const u32 blockMinutes = (pinFailMode_ >> 8) & 0xFF;
  const u32 delayFactor = (pinFailMode_ >> 24) & 0xFF;
  bool blocked = false;
  if ((pinType_ & 0x40) != 0) {
    StoreFailureCount();
    if (allowed != 0 && failureCount_ >= allowed) {
      blocked = true;
      if (blockMinutes != 0) {
        char until[16] = {};
        OsFormatGeneralizedTime(0, static_cast<i64>(blockMinutes) * 60, until, sizeof until);
        FindLockedDateObject(until);
        TraceMessage("TokenVSC - Pin blocked until '%s'", until);
      }
    }
  }
  if (delayFactor != 0) OsSleep(delayFactor * failureCount_ * 99);
  return blocked;
}

bool CTokenVSC::IsPinLocked() {
  const CK_OBJECT_HANDLE handle = FindLockedDateObject(nullptr);
  if (handle == 0) return false;
  char until[16] = {};
  u32 length = 0;
  if (CObject* object = objects_.AcquireObject(handle); object != nullptr) {
    const void* value = nullptr;
    if (object->GetValueRef(CKA_VALUE, &value, &length) == CKR_OK && length == 15)
      std::memcpy(until, value, 15);
    objects_.Release(handle);
  }
  char now[16] = {};
  OsFormatGeneralizedTime(0, 0, now, sizeof now);
  if (length == 15 && std::memcmp(until, now, 15) > 0) {
    TraceMessage("TokenVSC - Pin locked until '%.*s'", 15, until);
    return true;
  }
  {
    StateChange change(stateChange_);
    DestroyObject(handle);
  }
  if (failureCount_ != 0) {
    failureCount_ = 0;
    StoreFailureCount();
  }
  return false;
}

CK_OBJECT_HANDLE CTokenVSC::FindLockedDateObject(const char* value) {
  CK_OBJECT_HANDLE handle = FindStateObject("LockedDate");
  if (value == nullptr) return handle;
  // The object is not modifiable: a new end replaces it.
  StateChange change(stateChange_);
  if (handle != 0) DestroyObject(handle);
  CAttributes templ;
  if (BuildStateTemplate(templ, "LockedDate", value, static_cast<u32>(std::strlen(value)), false) != CKR_OK)
    return 0;
  handle = 0;
  if (CreateObject(templ, &handle) != CKR_OK) return 0;
  return handle;
}

void CTokenVSC::UpdatePinCountFlags(CK_RV result) {
  if ((pinType_ & 0x40) == 0) return;
  const u32 allowed = pinFailMode_ & 0xFF;
  if (result == CKR_OK) {
    if (failureCount_ != 0) {
      failureCount_ = 0;
      StoreFailureCount();
    }
    tokenInfo_.flags &= ~kPinFlagsMask;
    return;
  }
  if (result == CKR_PIN_LOCKED || (allowed != 0 && failureCount_ >= allowed)) {
    tokenInfo_.flags |= CKF_USER_PIN_LOCKED;
    return;
  }
  if (result != CKR_PIN_INCORRECT) return;
  // A wrong PIN since the last good login is what the count-low flag tells.
  tokenInfo_.flags |= CKF_USER_PIN_COUNT_LOW;
  tokenInfo_.flags &= ~CKF_USER_PIN_FINAL_TRY;
  if (allowed != 0 && allowed - failureCount_ == 1) tokenInfo_.flags |= CKF_USER_PIN_FINAL_TRY;
}

// The failure count is kept in a public state object so that a restart does
// not hand out a fresh set of attempts.
void CTokenVSC::StoreFailureCount() {
  StateChange allowed(stateChange_);
  u8 value[4];
  WriteBe32(value, failureCount_);
  const CK_OBJECT_HANDLE handle = FindStateObject(kFailCountLabel);
  if (handle != 0) {
    CAttributes change;
    if (change.Allocate(1, 4) == CKR_OK && change.SetValue(CKA_VALUE, value, 4) == CKR_OK)
      SetAttributes(handle, change);
    return;
  }
  if (failureCount_ == 0) return;
  CAttributes templ;
  CK_OBJECT_HANDLE created = 0;
  if (BuildStateTemplate(templ, kFailCountLabel, value, 4, true) == CKR_OK) CreateObject(templ, &created);
}

void CTokenVSC::LoadFailureCount() {
  failureCount_ = 0;
  const CK_OBJECT_HANDLE handle = FindStateObject(kFailCountLabel);
  if (handle == 0) return;
  if (CObject* object = objects_.AcquireObject(handle); object != nullptr) {
    const void* value = nullptr;
    u32 length = 0;
    if (object->GetValueRef(CKA_VALUE, &value, &length) == CKR_OK && length == 4)
      failureCount_ = ReadBe32(static_cast<const u8*>(value));
    objects_.Release(handle);
  }
  const u32 allowed = pinFailMode_ & 0xFF;
  if ((pinType_ & 0x40) != 0 && allowed != 0 && failureCount_ >= allowed)
    tokenInfo_.flags |= CKF_USER_PIN_LOCKED;
}

CK_RV CTokenVSC::BuildStateTemplate(CAttributes& templ, const char* label, const void* value, u32 length,
                                    bool modifiable) {
  CK_RV rv = templ.Allocate(8, 64 + length);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_CLASS, CKO_DATA);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_TOKEN, true);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_PRIVATE, false);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_MODIFIABLE, modifiable);
  if (rv == CKR_OK) rv = templ.SetString(CKA_LABEL, label);
  if (rv == CKR_OK) rv = templ.SetString(CKA_APPLICATION, kApplication);
  if (rv == CKR_OK) rv = templ.SetValue(CKA_VALUE, value, length);
  return rv;
}

CK_OBJECT_HANDLE CTokenVSC::FindStateObject(const char* label, const char* application) {
  LoadObjects();
  const char* app = application != nullptr ? application : kApplication;
  u32 handle = 0;
  while ((handle = objects_.NextHandle(handle)) != 0) {
    CObject* object = objects_.AcquireObject(handle);
    if (object == nullptr) continue;
    const bool match = object->EqualsUlong(CKA_CLASS, CKO_DATA) && object->EqualsString(CKA_LABEL, label) &&
                       (*app == 0 ? object->GetValueLength(CKA_APPLICATION) == 0
                                  : object->EqualsString(CKA_APPLICATION, app)) &&
                       !object->EqualsBool(CKA_PRIVATE, true);
    objects_.Release(handle);
    if (match) return handle;
  }
  return 0;
}

bool CTokenVSC::IsStateTemplate(const CAttributes& templ) const {
  return templ.EqualsUlong(CKA_CLASS, CKO_DATA) && templ.EqualsString(CKA_APPLICATION, kApplication) &&
         (templ.EqualsString(CKA_LABEL, kFailCountLabel) || templ.EqualsString(CKA_LABEL, "LockedDate"));
}

// ---- token information ----

CK_RV CTokenVSC::BuildTokenInfo(const SoftTokenRequest* request, u8* buffer, u32 length) {
  if (buffer == nullptr || length < kSoftTokenInfoSize) {
    TraceMessage("TokenVSC - Internal buffer too small");
    return CKR_FUNCTION_FAILED;
  }
  struct Field {
    u8 requested;
    const char* key;
    u8 fallback;
  } fields[3] = {{request != nullptr ? request->pinMin : u8{255}, "PinMinLen", 2},
                 {request != nullptr ? request->pinMax : u8{255}, "PinMaxLen", 32},
                 {request != nullptr ? request->pinType : u8{255}, "PinType", 0}};
  for (u32 i = 0; i < 3; ++i) {
    u32 value = fields[i].requested;
    if (value == 255) {
      u32 configured = 255;
      if (GetConfigNumber(section_, fields[i].key, &configured, false)) value = configured & 0xFF;
    }
    buffer[i] = static_cast<u8>(value == 255 ? fields[i].fallback : value);
  }
  PadCopy(buffer + 3, 32, name_);
  const CK_RV rv = GenerateRandomText(kRandomAnyBytes, buffer + 35, 4);
  if (rv != CKR_OK) return rv;
  pinPolicy_ = 0xFFFFFFFF;
  if (request != nullptr && request->policy != nullptr && *request->policy != 0) {
    u8 policy[8];
    const u32 textLength = static_cast<u32>(std::strlen(request->policy));
    if (HexDecode(request->policy, textLength, policy, sizeof policy) == 4) {
      std::memcpy(buffer + 39, policy, 4);
      pinPolicy_ = ReadBe32(policy);
    }
  }
  return CKR_OK;
}

CK_RV CTokenVSC::ReadTokenInfoObject(const SoftTokenRequest* request, u8* buffer, u32 length) {
  CK_OBJECT_HANDLE handle = FindStateObject("TokenInfo");
  if (handle == 0) handle = FindStateObject("Soft Token Info", "");
  if (handle == 0) {
    CK_RV rv = BuildTokenInfo(request, buffer, length);
    if (rv != CKR_OK) return rv;
    const u32 size = pinPolicy_ != 0xFFFFFFFF ? kSoftTokenInfoSize : kSoftTokenInfoSize - 4;
    CAttributes templ;
    rv = BuildStateTemplate(templ, "TokenInfo", buffer, size, true);
    if (rv == CKR_OK) rv = CreateObject(templ, &handle);
    if (rv != CKR_OK) return rv;
  }
  u32 size = 0;
  if (CObject* object = objects_.AcquireObject(handle); object != nullptr) {
    const void* value = nullptr;
    if (object->GetValueRef(CKA_VALUE, &value, &size) != CKR_OK) size = 0;
    if (size == length || size + 4 == length) std::memcpy(buffer, value, size);
    objects_.Release(handle);
  }
  if (size != length && size + 4 != length) {
    TraceMessage("TokenVSC - Failed to get token info object, or object illegal");
    DestroyObject(handle);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  pinPolicy_ = size == kSoftTokenInfoSize ? ReadBe32(buffer + 39) : 0xFFFFFFFF;
  return CKR_OK;
}

CK_RV CTokenVSC::LoadTokenInfo(const SoftTokenRequest* request) {
  // A broken blob is not written to: a new record behind a broken one would
  // bury what is left of the token.
  CK_RV rv = LoadObjects();
  if (rv != CKR_OK) return rv;
  u8 value[kSoftTokenInfoSize] = {};
  rv = ReadTokenInfoObject(request, value, sizeof value);
  if (rv != CKR_OK) return rv;
  tokenInfo_.ulMinPinLen = value[0];
  tokenInfo_.ulMaxPinLen = value[1];
  pinType_ = value[2];
  std::memcpy(tokenInfo_.label, value + 3, 32);
  char serial[32];
  std::snprintf(serial, sizeof serial, "%02u%02u%010u  ", blob_.GetByte(0) % 100u, blob_.GetByte(1) % 100u,
                ReadBe32(value + 35));
  std::memcpy(tokenInfo_.serialNumber, serial, 16);
  return CKR_OK;
}

void CTokenVSC::UpdateManufacturer() {
  PadCopy(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID, MakerName());
  LoadObjects();
  u32 handle = 0;
  while ((handle = objects_.NextHandle(handle)) != 0) {
    CObject* object = objects_.AcquireObject(handle);
    if (object == nullptr) continue;
    const bool isCertificate = object->EqualsUlong(CKA_CLASS, CKO_CERTIFICATE) &&
                               object->EqualsUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    char organisation[64] = {};
    bool found = false;
    if (isCertificate) {
      const void* value = nullptr;
      u32 length = 0;
      CDerCertificate certificate;
      if (object->GetValueRef(CKA_VALUE, &value, &length) == CKR_OK &&
          certificate.Load(static_cast<const u8*>(value), length) == 0 &&
          certificate.GetNameAttribute(false, "2.5.4.10", organisation, sizeof organisation) == 0 &&
          organisation[0] != 0) {
        found = true;
      }
    }
    objects_.Release(handle);
    if (isCertificate) {
      if (found) PadCopy(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID, organisation);
      return;
    }
  }
}

// ---- creation and removal of soft tokens ----

bool VscCreateToken(const SoftTokenRequest* request, CConfig* config) {
  if (request == nullptr || request->label == nullptr || !VscIsValidTokenLabel(request->label, false))
    return false;
  const char* label = request->label;
  bool isProtected = false;
  char* old = VscReadStorage(label, &isProtected);
  if (old != nullptr) {
    if (request->mode != 2 && request->mode != 3) {
      TraceMessage("TokenVSC - Old '%s' reused", label);
      std::free(old);
      return true;
    }
    bool removed = false;
    if (request->mode == 2) {
      char stamp[16] = {};
      OsFormatGeneralizedTime(0, 0, stamp, sizeof stamp);
      const std::size_t size = std::strlen(label) + sizeof stamp + 2;
      char* backup = static_cast<char*>(std::malloc(size));
      if (backup != nullptr) {
        std::snprintf(backup, size, "%s.%s", label, stamp);
        bool protect = isProtected;
        if (VscWriteStorage(backup, old, &protect) == CKR_OK &&
            VscWriteStorage(label, nullptr, &protect) == CKR_OK) {
          TraceMessage("TokenVSC - Old '%s' removed (backup '%s')", label, backup);
          removed = true;
        }
        std::free(backup);
      }
    } else {
      bool protect = isProtected;
      if (VscWriteStorage(label, nullptr, &protect) == CKR_OK) {
        TraceMessage("TokenVSC - Old '%s' removed", label);
        removed = true;
      }
    }
    std::free(old);
    if (!removed) return false;
  }
  const bool withData = request->data != nullptr && std::strlen(request->data) > 1;
  if (withData) {
    bool protect = false;
    if (VscWriteStorage(label, request->data, &protect) != CKR_OK) return false;
  }
  CK_RV rv;
  {
    CTokenVSC token;
    rv = token.Load(config, kSoftSlotFirst, label, request);
  }
  if (rv != CKR_OK) {
    if (withData) {
      bool protect = false;
      VscWriteStorage(label, nullptr, &protect);
    }
    return false;
  }
  TraceMessage("TokenVSC - Created '%s'", label);
  return true;
}

bool VscRemoveToken(const char* label) {
  if (label == nullptr || *label == 0) return false;
  bool isProtected = false;
  char* text = VscReadStorage(label, &isProtected);
  if (text == nullptr) return false;
  std::free(text);
  bool protect = isProtected;
  if (VscWriteStorage(label, nullptr, &protect) != CKR_OK) return false;
  TraceMessage("TokenVSC - Removed '%s'", label);
  return true;
}
