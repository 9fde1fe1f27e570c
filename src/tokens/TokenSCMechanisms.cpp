// CTokenSC: the slot's mechanism list and information, the card-backed
// engines, the PIN rules around PIN changes and unblocking, object creation
// without duplicates and the protected-PUK challenge and response.
#include <cstring>
#include <new>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/EngineAssymetric.h"
#include "crypto/EngineEccDHSC.h"
#include "crypto/EngineEccSC.h"
#include "crypto/EngineKeyGenEccSC.h"
#include "crypto/EngineKeyGenRsaSC.h"
#include "crypto/EngineRsaSC.h"
#include "crypto/EngineSecretDES3CBCPAD_SC.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/NameTables.h"
#include "tokens/HandlerSC.h"
#include "tokens/TokenMechanisms.h"
#include "tokens/TokenSC.h"

namespace {

constexpr u32 kCardListSize = 64;
constexpr u32 kRecoverFlags = CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;
constexpr u32 kCardHardware = 0x1;  // CKF_HW
constexpr u32 kIdentitySize = 256;
constexpr u32 kDes3KeyLength = 24;
constexpr u32 kAes256KeyLength = 32;
constexpr u32 kMaxDigestLength = 64;

class TokenGuard {
 public:
  TokenGuard(CMutex& lock, CHandlerSC* handler) : lock_(lock), handler_(handler) {
    lock_.Lock();
    if (handler_) handler_->AddUser();
  }
  ~TokenGuard() {
    if (handler_) handler_->RemoveUser();
    lock_.Unlock();
  }
  TokenGuard(const TokenGuard&) = delete;
  TokenGuard& operator=(const TokenGuard&) = delete;

 private:
  CMutex& lock_;
  CHandlerSC* handler_;
};

CK_RV Closed(CK_RV rv) { return rv == CKR_TOKEN_NOT_PRESENT ? CKR_SESSION_CLOSED : rv; }

constexpr CK_MECHANISM_TYPE kRsaBase[] = {
    CKM_RSA_PKCS,        CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA1_RSA_PKCS,   CKM_SHA224_RSA_PKCS,
    CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,       CKM_SHA512_RSA_PKCS,
};
constexpr CK_MECHANISM_TYPE kPssHashed[] = {
    CKM_SHA1_RSA_PKCS_PSS,   CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS,
};
constexpr CK_MECHANISM_TYPE kSoftware[] = {
    CKM_SHA_1,  CKM_SHA_1_HMAC,  CKM_SHA224, CKM_SHA224_HMAC, CKM_SHA256,      CKM_SHA256_HMAC,
    CKM_SHA384, CKM_SHA384_HMAC, CKM_SHA512, CKM_SHA512_HMAC, CKM_PKCS5_PBKD2, CKM_AES_CMAC,
};

bool IsHashedPkcs1(CK_MECHANISM_TYPE m) {
  return m == CKM_SHA1_RSA_PKCS || m == CKM_SHA224_RSA_PKCS || m == CKM_SHA256_RSA_PKCS ||
         m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

bool IsHashedPss(CK_MECHANISM_TYPE m) {
  for (CK_MECHANISM_TYPE each : kPssHashed) {
    if (each == m) return true;
  }
  return false;
}

}  // namespace

CK_RV CTokenSC::BuildMechanismList(CK_MECHANISM_TYPE* list, u32* count) {
  CK_MECHANISM_TYPE array[kCardListSize] = {};
  u32 n = kCardListSize;
  if (!handler_) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = handler_->GetMechanismList(number_, array, &n);
  if (rv != CKR_OK) return rv;
  if (n > kCardListSize) n = kCardListSize;
  FilterMechanismArray(array, &n);
  for (CK_MECHANISM_TYPE m : kRsaBase) AddToMechanismArray(m, array, &n, kCardListSize);
  const bool raw = ArrayContains(CKM_RSA_X_509, array, n);
  rawRsa_ = raw ? 1 : 0;
  if (raw) {
    AddToMechanismArray(CKM_RSA_PKCS_OAEP, array, &n, kCardListSize);
    AddToMechanismArray(CKM_RSA_PKCS_PSS, array, &n, kCardListSize);
  }
  if (ArrayContains(CKM_RSA_PKCS_PSS, array, n)) {
    for (CK_MECHANISM_TYPE m : kPssHashed) AddToMechanismArray(m, array, &n, kCardListSize);
  }
  for (CK_MECHANISM_TYPE m : kSoftware) AddToMechanismArray(m, array, &n, kCardListSize);
  const u32 capacity = *count;
  *count = n;
  if (!list) return CKR_OK;
  if (capacity < n) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(list, array, n * sizeof array[0]);
  return CKR_OK;
}

CK_RV CTokenSC::GetMechanismList(CK_MECHANISM_TYPE* list, u32* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  TokenGuard guard(lock_, handler_);
  return BuildMechanismList(list, count);
}

CK_RV CTokenSC::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  TokenGuard guard(lock_, handler_);
  if (rawRsa_ == kRawRsaUnknown) {
    u32 count = 0;
    BuildMechanismList(nullptr, &count);
  }
  const bool raw = rawRsa_ == 1;
  CK_MECHANISM_TYPE card = mechanism;
  bool hashing = false;
  if (IsHashedPkcs1(mechanism)) {
    card = CKM_RSA_PKCS;
    hashing = true;
  } else if (mechanism == CKM_RSA_PKCS_OAEP || mechanism == CKM_RSA_PKCS_PSS) {
    card = raw ? CKM_RSA_X_509 : mechanism;
  } else if (IsHashedPss(mechanism)) {
    card = raw ? CKM_RSA_X_509 : CKM_RSA_PKCS_PSS;
    hashing = true;
  }
  if (!raw && mechanism == CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
  CK_RV rv = GetCardMechanismInfo(card, info);
  if (rv != CKR_OK) {
    if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
      rv = CToken::GetMechanismInfo(mechanism, info);
      if (rv != CKR_OK) return rv;
    } else {
      const CK_RV first = GetCardMechanismInfo(CKM_RSA_X_509, info);
      if (first != CKR_OK && GetCardMechanismInfo(CKM_RSA_PKCS, info) != CKR_OK) return first;
      info->flags = kCardHardware | CKF_GENERATE_KEY_PAIR;
    }
  }
  if (hashing) info->flags &= ~static_cast<CK_FLAGS>(kRecoverFlags);
  return CKR_OK;
}

CEngine* CTokenSC::CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
  CEngine* engine = nullptr;
  CEngineCardToken* card = this;
  if (!IsMechanismAllowed(mechanism)) return CToken::CreateEngine(mechanism, session);
  const TokenEngineShape shape = TokenEngineShapeOf(mechanism);
  switch (shape.kind) {
    case TokenEngineKind::kRsaKeyGen:
      engine = new (std::nothrow) CEngineKeyGenRsaSC(session, mechanism, card);
      break;
    case TokenEngineKind::kRsa:
      engine = new (std::nothrow) CEngineRsaSC(session, shape.mechanism, shape.padding, card);
      break;
    case TokenEngineKind::kDes3CbcPad:
      engine = new (std::nothrow) CEngineSecretDES3CBCPAD_SC(session, mechanism, card);
      break;
    case TokenEngineKind::kEcKeyGen:
      engine = new (std::nothrow) CEngineKeyGenEccSC(session, mechanism, card);
      break;
    case TokenEngineKind::kEcdsa:
      engine = new (std::nothrow) CEngineEccSC(session, mechanism, card);
      break;
    case TokenEngineKind::kEcdh:
      engine = new (std::nothrow) CEngineEccDHSC(session, mechanism, card);
      break;
    case TokenEngineKind::kNone:
      return CToken::CreateEngine(mechanism, session);
  }
  if (!engine) TraceMessage("TokenSC - Mechanism %s not supported", Pkcs11MechanismName(mechanism));
  return engine;
}

CK_RV CTokenSC::SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) {
  TokenGuard guard(lock_, handler_);
  if (userType == kNoUser) userType = loginUser_;
  if (userType == kNoUser || userType == CKU_USER) {
    const CK_RV rv = CheckPinPolicy(section_, newPin, nullptr, false);
    if (rv != CKR_OK) return rv;
    userType = CKU_USER;
  }
  if (!handler_) return CKR_SESSION_CLOSED;
  const CK_RV rv = Closed(handler_->SetPin(number_, userType, oldPin, newPin));
  if (rv == CKR_OK && userType == CKU_USER) UpdatePinHistory(&oldPin, newPin);
  return rv;
}

CK_RV CTokenSC::UnlockPin(const CBuffer& pukOrResponse, const CBuffer& newPin) {
  TokenGuard guard(lock_, handler_);
  CK_RV rv = CheckPinPolicy(section_, newPin, nullptr, true);
  if (rv != CKR_OK) return rv;
  CBuffer puk;
  rv = puk.Assign(pukOrResponse);
  if (rv != CKR_OK) return rv;
  if (GetProtectedPukInfo(nullptr, nullptr, nullptr) && challenge_.GetLength() > 0) {
    rv = OpenProtectedPukResponse(puk);
    if (rv != CKR_OK) {
      puk.Erase();
      return rv;
    }
  }
  rv = handler_ ? Closed(handler_->UnlockPin(number_, puk, newPin)) : CKR_SESSION_CLOSED;
  puk.Erase();
  if (rv == CKR_OK) ResetPinHistory(newPin);
  return rv;
}

CK_RV CTokenSC::CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle) {
  if (!handle) return CKR_ARGUMENTS_BAD;
  *handle = 0;
  TokenGuard guard(lock_, handler_);
  if (!handler_) return CKR_SESSION_CLOSED;
  u32 objectClass = 0xFFFFFFFF;
  u32 keyType = 0xFFFFFFFF;
  templ.GetUlong(CKA_CLASS, &objectClass);
  templ.GetUlong(CKA_KEY_TYPE, &keyType);
  u32 valueType = 0;
  if (objectClass == CKO_CERTIFICATE) {
    valueType = CKA_VALUE;
  } else if ((objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) && keyType == CKK_RSA) {
    valueType = CKA_MODULUS;
  }
  CK_OBJECT_HANDLE existing = 0;
  if (valueType != 0 && templ.Has(valueType)) {
    CAttributes search;
    const u32 room = templ.GetValueLength(valueType) + templ.GetValueLength(CKA_ID) + 16;
    CK_RV rv = search.Allocate(4, room);
    if (rv == CKR_OK) rv = search.CopyAttribute(valueType, templ);
    if (rv == CKR_OK) rv = search.SetBool(CKA_TOKEN, true);
    if (rv == CKR_OK) rv = search.SetUlong(CKA_CLASS, objectClass);
    if (rv == CKR_OK && templ.Has(CKA_ID)) rv = search.CopyAttribute(CKA_ID, templ);
    u32 found = 1;
    if (rv == CKR_OK && handler_->FindObjects(number_, search, &existing, &found) == CKR_OK && found > 0) {
      // found
    } else {
      existing = 0;
    }
  }
  if (existing == 0 || objectClass == CKO_PUBLIC_KEY) {
    const CK_RV rv = handler_->CreateObject(number_, templ, handle);
    if (rv == CKR_OK) return CKR_OK;
    if (existing != 0) {
      TraceMessage("TokenSC - Will use public key derived from private key or certificate");
      *handle = existing;
      return CKR_OK;
    }
    TraceMessage("TokenSC - Failed to create object");
    return Closed(rv);
  }
  TraceMessage("TokenSC - Object already available");
  *handle = existing;
  return CKR_OK;
}

bool CTokenSC::GetProtectedPukInfo(u32* challengeLength, u32* responseLength, CK_MECHANISM_TYPE* digest) {
  TokenGuard guard(lock_, handler_);
  if (!pukInfoRead_ && handler_) {
    u32 challenge = 0;
    u32 response = 0;
    u32 digestMechanism = 0;
    if (!handler_->GetProtectedPukInfo(number_, &challenge, &response, &digestMechanism)) {
      challenge = response = digestMechanism = 0;
    }
    challengeLength_ = challenge;
    responseLength_ = response;
    pukDigest_ = digestMechanism;
    pukInfoRead_ = true;
  }
  if (challengeLength) *challengeLength = challengeLength_;
  if (responseLength) *responseLength = responseLength_;
  if (digest) *digest = pukDigest_;
  return challengeLength_ != 0 && responseLength_ != 0;
}

CK_RV CTokenSC::GenerateProtectedPukChallenge(CBuffer& buffer) {
  TokenGuard guard(lock_, handler_);
  if (buffer.SetLength(buffer.capacity) != CKR_OK || buffer.GetLength() < challengeLength_)
    return CKR_FUNCTION_FAILED;
  RandomBytes(buffer.GetData(), buffer.GetLength());
  DropChallenge();
  CBuffer identity;
  if (!handler_ || identity.Reserve(kIdentitySize) != CKR_OK ||
      handler_->GetIdentity(number_, identity) != CKR_OK || identityText_.Assign(identity) != CKR_OK ||
      challenge_.SetData(buffer.GetData(), challengeLength_) != CKR_OK) {
    DropChallenge();
    return CKR_FUNCTION_FAILED;
  }
  TraceMessage("TokenSC - Generated protected puk challenge");
  return CKR_OK;
}

CK_RV CTokenSC::OpenProtectedPukResponse(CBuffer& buffer) {
  TokenGuard guard(lock_, handler_);
  const u32 length = buffer.GetLength();
  if (challenge_.GetLength() == 0 || (length != 8 && length != 16)) return CKR_OK;
  const bool des = length == 8;
  const u32 keyLength = des ? kDes3KeyLength : kAes256KeyLength;
  const u32 digestLength = DigestLength(pukDigest_);
  if (digestLength < keyLength || digestLength > kMaxDigestLength) return CKR_FUNCTION_FAILED;
  CBuffer material;
  if (material.AppendCopy(identityText_) != CKR_OK || material.AppendCopy(challenge_) != CKR_OK)
    return CKR_FUNCTION_FAILED;
  u8 key[kMaxDigestLength] = {};
  u32 produced = sizeof key;
  const bool digested = DigestCompute(pukDigest_, material.GetData(), material.GetLength(), key, &produced);
  material.Erase();
  if (!digested || produced < keyLength) {
    SecureWipe(key, sizeof key);
    return CKR_FUNCTION_FAILED;
  }
  u8 plain[16] = {};
  if (des) {
    Des3Key schedule{};
    Des3SetKey(&schedule, key, keyLength);
    Des3Block(&schedule, kCipherDecrypt, plain, buffer.GetData());
    SecureWipe(&schedule, sizeof schedule);
  } else {
    AesKey schedule{};
    AesSetKey(&schedule, key, keyLength);
    AesCryptBlock(&schedule, kCipherDecrypt, plain, buffer.GetData());
    SecureWipe(&schedule, sizeof schedule);
  }
  SecureWipe(key, sizeof key);
  // Decimal digits two to a byte, high nibble first; the last nibble is
  // the digit count (0 for 16), itself never a digit.
  u32 digits = plain[length - 1] & 0x0F;
  if (digits == 0) digits = 16;
  char text[33] = {};
  bool valid = digits <= 2 * length - 1;
  for (u32 i = 0; valid && i < digits; ++i) {
    const u8 nibble = (i % 2 == 0) ? plain[i / 2] >> 4 : plain[i / 2] & 0x0F;
    if (nibble > 9) valid = false;
    text[i] = static_cast<char>('0' + nibble);
  }
  SecureWipe(plain, sizeof plain);
  if (!valid) {
    SecureWipe(text, sizeof text);
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = buffer.SetData(text, digits);
  SecureWipe(text, sizeof text);
  if (rv != CKR_OK) return rv;
  TraceMessage("TokenSC - Opened protected puk response (%u bytes)", digits);
  return CKR_OK;
}
