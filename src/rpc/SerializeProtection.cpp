// CSerializeProtection: the "ProtectAlgorithm" texts, the key agreement and
// derivation, and the protected payload.
#include "rpc/SerializeProtection.h"

#include <cstdlib>
#include <cstring>

#include "core/Buffer.h"
#include "core/Context.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/Engine.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "pkcs11/StoreObject.h"
#include "pki/Der.h"
#include "tokens/Token.h"

namespace {

constexpr char kNone[] = "none";
constexpr char kStatic[] = "static";
constexpr char kAes128Oid[] = "2.16.840.1.101.3.4.1.2";
// Both ends mix this label into the agreement's shared data.
constexpr char kIdentityLabel[] = "VXPC";
constexpr u32 kIdentityLength = 20;
constexpr u32 kLastHandle = 0xFFFF;

void WriteLe32(u8* p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p[2] = static_cast<u8>(value >> 16);
  p[3] = static_cast<u8>(value >> 24);
}

u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

bool IsNone(const char* text) { return !text || !*text || std::strcmp(text, kNone) == 0; }

// Protection takes AES only: the table's DES, RC2 and RC4 entries are too
// weak for it.
const Pkcs11ContentCipher* ProtectCipher(const char* oid) {
  const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByOid(oid);
  if (!cipher || cipher->keyType != CKK_AES || cipher->mechanism != CKM_AES_CBC_PAD) return nullptr;
  return cipher;
}

u8* Duplicate(const u8* bytes, u32 length) {
  if (!bytes || !length) return nullptr;
  auto* copy = static_cast<u8*>(std::malloc(length));
  if (copy) std::memcpy(copy, bytes, length);
  return copy;
}

}  // namespace

CSerializeProtection::CSerializeProtection() = default;

CSerializeProtection::~CSerializeProtection() { Unload(); }

// ---- the setting ----

bool CSerializeProtection::GetAlgorithmPart(const char* text, u32 index, char* out, u32 size) {
  if (!text || !out || size < sizeof kNone) return false;
  if (std::strcmp(text, kNone) == 0) {
    std::memcpy(out, kNone, sizeof kNone);
    return true;
  }
  char part[kProtectPartSize + 1] = {};
  const u32 length = StrGetField(text, ',', index, part, sizeof part);
  if (length == 0 || length >= kProtectPartSize || length >= size) return false;
  if (std::strcmp(part, kNone) == 0 || std::strchr(part, '.')) {
    std::memcpy(out, part, length + 1);
    return true;
  }
  const char* oid = HelperPkcs11GetCipherOid(part);
  if (!oid) oid = EccGetCurveOid(part);
  if (!oid || StrLength(oid) >= size) return false;
  std::memcpy(out, oid, StrLength(oid) + 1);
  return true;
}

bool CSerializeProtection::ReadProtectAlgorithm(const char* value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (agreement_[0] && cipher_[0]) return true;
  const char* text = value ? value : kNone;
  if (std::strcmp(text, "skip") == 0) {
    skip_ = true;
    text = kNone;
  }
  char agreement[kProtectPartSize] = {}, cipher[kProtectPartSize] = {};
  if (!GetAlgorithmPart(text, 0, agreement, sizeof agreement) ||
      !GetAlgorithmPart(text, 1, cipher, sizeof cipher)) {
    TraceMessage("Serialize - Protect algorithm '%s' not valid", text);
    return false;
  }
  // A curve needs a cipher, and a cipher given must be one protection takes.
  const bool curve = !IsNone(agreement);
  if ((curve && !EccGetCurveOid(agreement)) || (curve && IsNone(cipher)) ||
      (!IsNone(cipher) && !ProtectCipher(cipher))) {
    TraceMessage("Serialize - Protect algorithm '%s' not supported", text);
    return false;
  }
  std::memcpy(agreement_, agreement, sizeof agreement_);
  std::memcpy(cipher_, cipher, sizeof cipher_);
  return true;
}

void CSerializeProtection::GetProtectAlgorithms(const char** agreement, const char** cipher) const {
  if (agreement) *agreement = agreement_;
  if (cipher) *cipher = cipher_;
}

bool CSerializeProtection::HasAgreement() const {
  return !skip_ && !IsNone(agreement_) && std::strcmp(agreement_, kStatic) != 0;
}

// ---- the private session ----

bool CSerializeProtection::SetupSession() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return SetupSessionLocked();
}

bool CSerializeProtection::SetupSessionLocked() {
  if (session_) return true;
  auto* token = new (std::nothrow) CToken();
  if (!token) return false;
  if (token->Initialize(nullptr, 0) != CKR_OK) {
    delete token;
    return false;
  }
  auto* slot = new (std::nothrow) CSlot();
  const CK_SLOT_INFO info{};
  if (!slot || slot->Assign(0, token, info) != CKR_OK) {
    delete slot;
    delete token;
    return false;
  }
  auto store = std::make_unique<CStoreObject>();
  auto session = std::make_unique<CSession>(token);
  if (store->Initialize(1, kLastHandle) != 0 || session->Open(0, CKF_SERIAL_SESSION, store.get()) != CKR_OK) {
    session.reset();
    delete slot;
    return false;
  }
  slot_ = slot;
  store_ = std::move(store);
  session_ = std::move(session);
  return true;
}

void CSerializeProtection::FreeSession() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  session_.reset();
  store_.reset();
  delete slot_;
  slot_ = nullptr;
  helloKey_ = helloPublic_ = 0;
}

u32 CSerializeProtection::CountSessionObjects() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return store_ ? store_->GetCount() : 0;
}

void CSerializeProtection::Unload() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CancelHello();
  ClearRecord(&own_);
  ownStatic_ = false;
  FreeSession();
  std::memset(agreement_, 0, sizeof agreement_);
  std::memset(cipher_, 0, sizeof cipher_);
  skip_ = false;
}

// ---- records ----

void CSerializeProtection::ClearRecord(SerializeProtection* record) {
  if (!record) return;
  if (record->key) {
    SecureWipe(record->key, record->keyLength);
    std::free(record->key);
  }
  if (record->iv) {
    SecureWipe(record->iv, record->ivLength);
    std::free(record->iv);
  }
  SecureWipe(record->macKey, sizeof record->macKey);
  *record = SerializeProtection();
}

bool CSerializeProtection::CopyRecord(const SerializeProtection& from, SerializeProtection* to) {
  SerializeProtection copy;
  copy.key = Duplicate(from.key, from.keyLength);
  copy.iv = Duplicate(from.iv, from.ivLength);
  if (!copy.key || !copy.iv) {
    ClearRecord(&copy);
    return false;
  }
  copy.keyLength = from.keyLength;
  copy.ivLength = from.ivLength;
  std::memcpy(copy.macKey, from.macKey, sizeof copy.macKey);
  MoveRecord(&copy, to);
  return true;
}

void CSerializeProtection::MoveRecord(SerializeProtection* from, SerializeProtection* to) {
  ClearRecord(to);
  *to = *from;
  SecureWipe(from->macKey, sizeof from->macKey);
  *from = SerializeProtection();
}

void CSerializeProtection::InstallRecord(SerializeProtection* from, SerializeProtection* to) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  MoveRecord(from, to);
}

bool CSerializeProtection::GetStoredKeys(SerializeProtection* record) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!ownStatic_ || !own_.keyLength || !own_.ivLength) return false;
  return CopyRecord(own_, record);
}

// ---- derivation ----

bool CSerializeProtection::HashIdentity(const char* label, u8* out, u32 length) {
  if (!label || !out) return false;
  Sha256State state;
  Sha256Init(&state);
  Sha256Update(&state, label, StrLength(label));
  // The product and its maker name both ends; the file-name key is left
  // out, as it follows the module's file, which differs between a client's
  // library and a serving program.
  if (ProcessContext* ctx = ContextGet()) {
    Sha256Update(&state, ctx->productName, StrLength(ctx->productName));
    Sha256Update(&state, ctx->companyName, StrLength(ctx->companyName));
  }
  u8 digest[kSha256Length];
  Sha256Final(&state, digest);
  std::memset(out, 0, length);
  std::memcpy(out, digest, length < kSha256Length ? length : kSha256Length);
  return true;
}

bool CSerializeProtection::PrepareIv(u32 counter, const u8* iv, u32 ivLength, u8* out, u32 blockSize) {
  if (!iv || !ivLength || !out || blockSize == 0 || blockSize > kSha256Length) return false;
  u8 word[4];
  WriteLe32(word, counter);
  Sha256State state;
  Sha256Init(&state);
  Sha256Update(&state, word, 4);
  Sha256Update(&state, iv, ivLength);
  u8 digest[kSha256Length];
  Sha256Final(&state, digest);
  std::memcpy(out, digest, blockSize);
  SecureWipe(digest, sizeof digest);
  return true;
}

bool CSerializeProtection::DeriveKeys(const u8* secret, u32 secretLength, u32 keyLength,
                                      SerializeProtection* record) {
  if (!secret || !secretLength || !keyLength || !record) return false;
  SerializeProtection fresh;
  fresh.key = static_cast<u8*>(std::malloc(keyLength));
  fresh.iv = static_cast<u8*>(std::malloc(keyLength));
  if (!fresh.key || !fresh.iv) {
    ClearRecord(&fresh);
    return false;
  }
  fresh.keyLength = fresh.ivLength = keyLength;
  DeriveLabeledBytes(secret, secretLength, reinterpret_cast<const u8*>("IV"), 2, fresh.iv, keyLength);
  DeriveLabeledBytes(secret, secretLength, reinterpret_cast<const u8*>("KEY"), 3, fresh.key, keyLength);
  DeriveLabeledBytes(secret, secretLength, reinterpret_cast<const u8*>("MAC"), 3, fresh.macKey,
                     sizeof fresh.macKey);
  MoveRecord(&fresh, record);
  TraceProtectId(record->iv, record->ivLength);
  return true;
}

bool CSerializeProtection::CipherKeyLength(u32* keyLength) const {
  const Pkcs11ContentCipher* cipher = ProtectCipher(cipher_);
  if (!cipher) return false;
  *keyLength = cipher->keyLength;
  return true;
}

bool CSerializeProtection::DeriveStaticKeys(const u8* material, u32 length, SerializeProtection* record) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!material || !length) return false;
  if (IsNone(cipher_)) std::memcpy(cipher_, kAes128Oid, sizeof kAes128Oid);
  u32 keyLength = 0;
  if (!CipherKeyLength(&keyLength)) return false;
  std::memcpy(agreement_, kStatic, sizeof kStatic);
  return DeriveKeys(material, length, keyLength, record);
}

bool CSerializeProtection::SetStaticProtection(const u8* material, u32 length) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (skip_ || own_.key) return true;
  ownStatic_ = DeriveStaticKeys(material, length, &own_);
  return ownStatic_;
}

// ---- key agreement ----

bool CSerializeProtection::MakeKeyAgreementBlob(CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey,
                                                u8** point, u32* length) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return MakeKeyPairLocked(privateKey, publicKey, point, length);
}

void CSerializeProtection::DestroyPair(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey) {
  if (!session_) return;
  if (privateKey) session_->DestroyObject(privateKey);
  if (publicKey) session_->DestroyObject(publicKey);
}

bool CSerializeProtection::MakeKeyPairLocked(CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey,
                                             u8** point, u32* length) {
  *privateKey = 0;
  *publicKey = 0;
  *point = nullptr;
  *length = 0;
  if (!HasAgreement()) return false;
  u8 params[64];
  u32 paramsLength = sizeof params;
  if (DerTextToOid(agreement_, params, &paramsLength) != 0 || !SetupSessionLocked()) return false;
  CAttributes publicTemplate, privateTemplate;
  publicTemplate.Allocate(4, 128);
  privateTemplate.Allocate(4, 16);
  publicTemplate.SetValue(CKA_EC_PARAMS, params, paramsLength);
  publicTemplate.SetBool(CKA_DERIVE, true);
  privateTemplate.SetBool(CKA_DERIVE, true);
  // Nobody logs in to the private token.
  privateTemplate.SetBool(CKA_PRIVATE, false);
  const CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicHandle = 0, secretKey = 0;
  CK_OBJECT_HANDLE& publicKeyHandle = publicHandle;
  if (session_->SetEngine(CKM_EC_KEY_PAIR_GEN, true) != CKR_OK ||
      session_->InitOperation(kEngineGenerate, &mechanism, 0, true) != CKR_OK ||
      session_->GenerateKeyPair(publicTemplate, privateTemplate, &publicKeyHandle, &secretKey) != CKR_OK) {
    TraceMessage("Serialize - Key agreement pair failed");
    return false;
  }
  CAttributes read;
  read.Allocate(1, 0);
  read.SetValue(CKA_EC_POINT, nullptr, 0);
  const bool ok = session_->GetObjectAttributes(publicHandle, read, 1) == CKR_OK;
  const void* value = nullptr;
  u32 valueLength = 0;
  u8* copy = nullptr;
  if (ok && read.GetValueRef(CKA_EC_POINT, &value, &valueLength) == CKR_OK && valueLength)
    copy = Duplicate(static_cast<const u8*>(value), valueLength);
  if (!copy) {
    DestroyPair(secretKey, publicHandle);
    return false;
  }
  // The agreement finds the public half by its CKA_ID: both stay until then.
  *privateKey = secretKey;
  *publicKey = publicHandle;
  *point = copy;
  *length = valueLength;
  return true;
}

bool CSerializeProtection::DeriveAgreementKeys(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey,
                                               const u8* peer, u32 length, SerializeProtection* record) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return DeriveAgreementLocked(privateKey, publicKey, peer, length, record);
}

bool CSerializeProtection::DeriveAgreementLocked(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey,
                                                 const u8* peer, u32 length, SerializeProtection* record) {
  bool ok = false;
  const Pkcs11ContentCipher* cipher = ProtectCipher(cipher_);
  if (cipher && peer && length && SetupSessionLocked()) {
    u8 identity[kIdentityLength];
    HashIdentity(kIdentityLabel, identity, sizeof identity);
    SerializeEcdhParams params{};
    params.kdf = CKD_SHA256_KDF;
    params.ulSharedDataLen = sizeof identity;
    params.pSharedData = identity;
    params.ulPublicDataLen = length;
    params.pPublicData = const_cast<u8*>(peer);
    const CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
    CAttributes derived;
    derived.Allocate(8, 64);
    derived.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
    derived.SetUlong(CKA_KEY_TYPE, cipher->keyType);
    derived.SetBool(CKA_ENCRYPT, true);
    derived.SetBool(CKA_DECRYPT, true);
    derived.SetBool(CKA_EXTRACTABLE, true);
    derived.SetUlong(CKA_VALUE_LEN, cipher->keyLength);
    derived.SetBool(CKA_PRIVATE, false);
    CK_OBJECT_HANDLE key = 0;
    if (session_->SetEngine(CKM_ECDH1_DERIVE, true) == CKR_OK &&
        session_->InitOperation(kEngineDeriveKey, &mechanism, privateKey, true) == CKR_OK &&
        session_->DeriveKey(derived, &key) == CKR_OK) {
      CAttributes read;
      read.Allocate(1, 0);
      read.SetValue(CKA_VALUE, nullptr, 0);
      const void* value = nullptr;
      u32 valueLength = 0;
      if (session_->GetObjectAttributes(key, read, 1) == CKR_OK &&
          read.GetValueRef(CKA_VALUE, &value, &valueLength) == CKR_OK && valueLength)
        ok = DeriveKeys(static_cast<const u8*>(value), valueLength, valueLength, record);
      session_->DestroyObject(key);
    }
    if (!ok) TraceMessage("Serialize - Key agreement failed");
  }
  // An ephemeral pair serves one agreement.
  DestroyPair(privateKey, publicKey);
  return ok;
}

bool CSerializeProtection::DeriveFromPeerBlob(u8* point, u32 length, SerializeProtection* record) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  u8* own = nullptr;
  u32 ownLength = 0;
  if (!MakeKeyPairLocked(&privateKey, &publicKey, &own, &ownLength)) return false;
  bool ok = false;
  if (ownLength != length) {
    TraceMessage("Serialize - Key agreement point length %u (expected %u)", length, ownLength);
    DestroyPair(privateKey, publicKey);
  } else {
    ok = DeriveAgreementLocked(privateKey, publicKey, point, length, record);
    if (ok) std::memcpy(point, own, length);
  }
  std::free(own);
  return ok && record->key;
}

bool CSerializeProtection::SetupProtection(const char* agreement, const char* cipher, u8* point, u32 length,
                                           SerializeProtection* record) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  ClearRecord(record);
  if (skip_) return true;
  if (ownStatic_) return IsNone(agreement) ? CopyRecord(own_, record) : false;
  if (IsNone(agreement)) {
    // No downgrade: a server with an agreement serves nobody in the clear.
    if (HasAgreement()) {
      TraceMessage("Serialize - Unprotected connection refused");
      return false;
    }
    return true;
  }
  // Keys from material sent in the clear would protect nothing.
  if (!HasAgreement() || !point || !length || std::strcmp(agreement, agreement_) != 0 || !cipher ||
      std::strcmp(cipher, cipher_) != 0) {
    TraceMessage("Serialize - Protect algorithm '%s/%s' not accepted", agreement, cipher ? cipher : "");
    return false;
  }
  return DeriveFromPeerBlob(point, length, record);
}

// ---- client Hello ----

bool CSerializeProtection::BeginHello(const char** agreement, const char** cipher, const u8** point,
                                      u32* length) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CancelHello();
  *point = nullptr;
  *length = 0;
  if (skip_ || ownStatic_ || !HasAgreement()) {
    *agreement = kNone;
    *cipher = kNone;
    return true;
  }
  if (!MakeKeyPairLocked(&helloKey_, &helloPublic_, &helloPoint_, &helloPointLength_)) return false;
  *agreement = agreement_;
  *cipher = cipher_;
  *point = helloPoint_;
  *length = helloPointLength_;
  return true;
}

bool CSerializeProtection::FinishHello(const u8* serverPoint, u32 length) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!helloKey_) return true;
  const CK_OBJECT_HANDLE key = helloKey_, publicKey = helloPublic_;
  helloKey_ = helloPublic_ = 0;
  bool ok = false;
  if (serverPoint && length == helloPointLength_) {
    ok = DeriveAgreementLocked(key, publicKey, serverPoint, length, &own_);
  } else {
    TraceMessage("Serialize - Server sent no key agreement point");
    DestroyPair(key, publicKey);
  }
  std::free(helloPoint_);
  helloPoint_ = nullptr;
  helloPointLength_ = 0;
  return ok;
}

void CSerializeProtection::CancelHello() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  DestroyPair(helloKey_, helloPublic_);
  helloKey_ = helloPublic_ = 0;
  std::free(helloPoint_);
  helloPoint_ = nullptr;
  helloPointLength_ = 0;
}

// ---- payloads ----

void CSerializeProtection::TraceProtectId(const u8* iv, u32 length) const {
  if (!DiagnosticMode() || !iv || length < 4) return;
  TraceMessage("Serialize - Protect id 0x%.8X (%s/%s)", ReadLe32(iv), agreement_, cipher_);
}

void CSerializeProtection::ComputeTag(const SerializeProtection& record, const u8* header, u32 headerLength,
                                      const u8* payload, u32 payloadLength, u8 tag[kProtectTagLength]) const {
  // The header's length first: a request header and a reply header can
  // never be taken for one another.
  u8 word[4];
  WriteLe32(word, headerLength);
  // HMAC-SHA-256 fed in pieces; the key is shorter than a block.
  u8 pad[64] = {};
  std::memcpy(pad, record.macKey, sizeof record.macKey);
  for (u8& b : pad) b ^= 0x36;
  Sha256State state;
  Sha256Init(&state);
  Sha256Update(&state, pad, sizeof pad);
  Sha256Update(&state, word, 4);
  if (headerLength) Sha256Update(&state, header, headerLength);
  Sha256Update(&state, payload, payloadLength);
  u8 inner[kSha256Length];
  Sha256Final(&state, inner);
  for (u8& b : pad) b ^= 0x36 ^ 0x5C;
  Sha256Init(&state);
  Sha256Update(&state, pad, sizeof pad);
  Sha256Update(&state, inner, sizeof inner);
  Sha256Final(&state, tag);
  SecureWipe(pad, sizeof pad);
  SecureWipe(inner, sizeof inner);
  SecureWipe(&state, sizeof state);
}

bool CSerializeProtection::RunCipher(bool encrypt, const SerializeProtection& record, const u8* iv,
                                     const u8* input, u32 length, CBuffer& output) {
  CBuffer data;
  if (data.SetData(input, length) != CKR_OK || output.SetLength(length + kProtectBlockSize) != CKR_OK)
    return false;
  if (session_->SetEngine(CKM_AES_CBC_PAD, false) != CKR_OK) {
    TraceMessage("Serialize - Start protect engine failed");
    return false;
  }
  if (session_->InitOperationWithKey(encrypt ? kEngineEncrypt : kEngineDecrypt, record.key, record.keyLength,
                                     iv, kProtectBlockSize, false) != CKR_OK) {
    TraceMessage("Serialize - Start protect engine failed");
    return false;
  }
  const CK_RV rv = encrypt ? session_->Encrypt(data, output) : session_->Decrypt(data, output);
  data.Erase();
  if (rv != CKR_OK) session_->EndOperation(encrypt ? kEngineEncrypt : kEngineDecrypt);
  return rv == CKR_OK;
}

bool CSerializeProtection::HasKey(const SerializeProtection* record) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return record && record->key;
}

bool CSerializeProtection::ProtectData(bool protect, SerializeProtection* record, const u8* header,
                                       u32 headerLength, u8* items, u32* length, u32 capacity, u32* counter) {
  if (skip_ || !record) return true;
  if (!items || !length) return false;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Without a key the items travel as they are; a key that went while the
  // call was under way (an unload) fails the call instead.
  if (!record->key) {
    if (counter && *counter) {
      TraceMessage("Serialize - Load protect engine failed");
      return false;
    }
    return true;
  }
  const char* word = protect ? "Protect" : "Unprotect";
  if (record->keyLength < 16 || !SetupSessionLocked()) {
    TraceMessage("Serialize - Load protect engine failed");
    return false;
  }
  u8 before[4] = {}, after[4] = {};
  if (DiagnosticMode()) DigestHash32(items, *length, before);
  u8 iv[kProtectBlockSize];
  CBuffer output;
  bool ok = false;
  if (protect) {
    // A server answers with the counter after its request's; a client's
    // request takes the next one and keeps the one after it for the reply.
    const bool given = server_ && counter && *counter;
    const u32 next = given ? *counter : record->counter + 1;
    if (next == 0 || next >= 0xFFFFFFFE || !PrepareIv(next, record->iv, record->ivLength, iv, sizeof iv)) {
      TraceMessage("Serialize - Prepare protect engine failed");
      return false;
    }
    if (RunCipher(true, *record, iv, items, *length, output)) {
      const u32 cipherLength = output.GetLength();
      const u64 total = u64{kProtectCounterLength} + cipherLength + kProtectTagLength;
      if (total <= capacity) {
        WriteLe32(items, next);
        std::memcpy(items + kProtectCounterLength, output.GetData(), cipherLength);
        ComputeTag(*record, header, headerLength, items, kProtectCounterLength + cipherLength,
                   items + kProtectCounterLength + cipherLength);
        *length = static_cast<u32>(total);
        if (!server_) {
          record->counter = next + 1;
          if (counter) *counter = next + 1;
        }
        ok = true;
      }
    }
  } else {
    const u32 n = *length;
    if (n < kProtectCounterLength + kProtectBlockSize + kProtectTagLength ||
        (n - kProtectCounterLength - kProtectTagLength) % kProtectBlockSize != 0) {
      TraceMessage("Serialize - Protect counter failure (bad data)");
      return false;
    }
    const u32 received = ReadLe32(items);
    const u32 cipherLength = n - kProtectCounterLength - kProtectTagLength;
    u8 tag[kProtectTagLength];
    ComputeTag(*record, header, headerLength, items, kProtectCounterLength + cipherLength, tag);
    if (!MemEqualConstantTime(tag, items + n - kProtectTagLength, kProtectTagLength)) {
      TraceMessage("Serialize - Protect check failed");
      return false;
    }
    // A reply must carry the counter its request kept for it; a request
    // one above the last taken. Anything else is a replay.
    const bool expected = !server_ && counter && *counter;
    if (expected ? received != *counter : received <= record->counter) {
      TraceMessage("Serialize - Protect counter failure (%u after %u)", received,
                   expected ? *counter - 1 : record->counter);
      return false;
    }
    if (!PrepareIv(received, record->iv, record->ivLength, iv, sizeof iv)) {
      TraceMessage("Serialize - Prepare protect engine failed");
      return false;
    }
    if (RunCipher(false, *record, iv, items + kProtectCounterLength, cipherLength, output)) {
      const u32 plainLength = output.GetLength();
      SecureWipe(items, n);
      std::memcpy(items, output.GetData(), plainLength);
      *length = plainLength;
      if (!expected) record->counter = received;
      if (counter) *counter = received;
      ok = true;
    }
  }
  output.Erase();
  SecureWipe(iv, sizeof iv);
  if (!ok) {
    TraceMessage("Serialize - %s connection data failed", word);
    return false;
  }
  if (DiagnosticMode()) {
    DigestHash32(items, *length, after);
    TraceMessage("Serialize - %s connection data using id 0x%.8X (checksums 0x%.8X 0x%.8X)", word,
                 ReadLe32(record->iv), ReadLe32(before), ReadLe32(after));
  }
  return true;
}
