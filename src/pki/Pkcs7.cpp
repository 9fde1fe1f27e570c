#include "pki/Pkcs7.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Engine.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CapiStores.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "pki/DerKeyPair.h"
#include "pki/DerPkcs7.h"
#include "pki/SignatureAlgorithm.h"

namespace {

using Bytes = std::vector<u8>;

constexpr CK_BBOOL kTrue = 1;
constexpr CK_BBOOL kFalse = 0;
constexpr u32 kLoginPurposeSign = 1;
constexpr u32 kLoginPurposeAuthenticate = 2;
constexpr u32 kLoginPurposeDecrypt = 3;

const CK_FUNCTION_LIST* Functions() { return HelperPkcs11GetFunctions(); }

u8* NewBlock(const Bytes& bytes) {
  u8* block = static_cast<u8*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (block && !bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// A session object destroyed when the scope ends.
struct SessionKey {
  CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE handle = 0;
  explicit SessionKey(CK_SESSION_HANDLE s) : session(s) {}
  ~SessionKey() {
    if (handle && Functions()) Functions()->C_DestroyObject(session, handle);
  }
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
};

struct SessionScope {
  CK_SESSION_HANDLE handle = 0;
  ~SessionScope() {
    if (handle) HelperPkcs11CloseSession(handle);
  }
};

u32 CertificateDer(CertificateRecord* record, const u8** der) {
  u8* data = nullptr;
  u32 length = 0;
  if (!record || record->cert.GetData(&data, &length) != 0) return 0;
  *der = data;
  return length;
}

// ---- Digests ----

bool SoftHash(CK_MECHANISM_TYPE mechanism, const u8* data, u32 length, Bytes* hash) {
  CSoftDigest context;
  if (CSoftDigest::Init(&context, mechanism, nullptr, 0) != CKR_OK) return false;
  if (length && context.Update(data, length) != CKR_OK) return false;
  u8 out[64];
  u32 outLength = sizeof out;
  if (context.Final(out, &outLength) != CKR_OK) return false;
  hash->assign(out, out + outLength);
  return true;
}

// ---- ECDSA signature forms ----

// The DER Ecdsa-Sig-Value as r || s of the field size.
bool EcdsaDerToRaw(const u8* der, u32 length, u32 fieldBytes, Bytes* raw) {
  DerValue sequence{};
  if (fieldBytes == 0 || fieldBytes > 66 || DerGetContent(der, length, &sequence, 0x30) != 0) return false;
  raw->assign(2 * fieldBytes, 0);
  const u8* at = sequence.data;
  u32 left = sequence.length;
  for (u32 half = 0; half < 2; ++half) {
    const u8* content = nullptr;
    u32 contentLength = 0, header = 0;
    if (DerGetValue(at, left, &content, &contentLength, &header) != 0 || at[0] != 0x02) return false;
    const u32 element = header + contentLength;
    while (contentLength > 0 && content[0] == 0) {
      ++content;
      --contentLength;
    }
    if (contentLength > fieldBytes) return false;
    std::memcpy(raw->data() + half * fieldBytes + fieldBytes - contentLength, content, contentLength);
    at += element;
    left -= element;
  }
  return left == 0;
}

// ---- Finding keys ----

// The public key object of the certificate's key on the slot (0: every slot
// with a token), created as a session object when asked.
bool FindCertificateKey(const u8* der, u32 length, bool create, CK_SLOT_ID slot, CK_SESSION_HANDLE* session,
                        CK_OBJECT_HANDLE* key) {
  if (slot != 0) return HelperPkcs11FindPublicKeyOnSlot(der, length, create, slot, session, key);
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  bool found = false;
  for (u32 i = 0; i < count && !found; ++i)
    found = HelperPkcs11FindPublicKeyOnSlot(der, length, create, slots[i], session, key);
  std::free(slots);
  return found;
}

// The private key of the token certificate; logs in with the PIN (or the
// dialog) when the key is not visible or a PIN is given.
CK_RV FindPrivateKey(void* parent, const char* pin, CertificateRecord* record, u32 purpose,
                     CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
  const u8* der = nullptr;
  const u32 length = CertificateDer(record, &der);
  CK_SLOT_ID slot = record ? record->tag : 0;
  CK_OBJECT_HANDLE certificate = 0;
  if (!length || !HelperPkcs11FindCertificate(der, length, &slot, session, &certificate)) {
    TraceMessage("PKCS7 - Failed to get public key");
    return CKR_FUNCTION_FAILED;
  }
  bool found = HelperPkcs11FindKeyForObject(*session, certificate, true, key);
  if (pin || !found) {
    Pkcs11LoginRecord login{slot, der, length, 0};
    (void)purpose;
    const CK_RV rv = HelperPkcs11LoginSession(parent, *session, CKU_USER, pin, &login, pin != nullptr);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      TraceMessage("PKCS7 - Failed to login session");
      HelperPkcs11CloseSession(*session);
      *session = 0;
      return rv;
    }
    found = HelperPkcs11FindKeyForObject(*session, certificate, true, key);
  }
  if (!found) {
    TraceMessage("PKCS7 - Failed to get private key");
    HelperPkcs11CloseSession(*session);
    *session = 0;
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

bool ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* value) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (Functions()->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return false;
  value->assign(a.ulValueLen, 0);
  a.pValue = value->data();
  return Functions()->C_GetAttributeValue(session, object, &a, 1) == CKR_OK;
}

CK_RV CreateSecretKey(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, const u8* value, u32 length,
                      CK_OBJECT_HANDLE* key) {
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  // Like every key of one message, a public session object: no login.
  CK_ATTRIBUTE t[9] = {{CKA_CLASS, &keyClass, 4},
                       {CKA_KEY_TYPE, &keyType, 4},
                       {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_ENCRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_DECRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_WRAP, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_UNWRAP, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_VALUE, const_cast<u8*>(value), length}};
  return Functions()->C_CreateObject(session, t, 9, key);
}

// ---- Key agreement ----

// ECC-CMS-SharedInfo (RFC 5753) of the wrap identifier as the message
// carries it and the KEK length in bits.
Bytes SharedInfo(const Bytes& wrapAlgorithm, u32 kekBits) {
  Bytes keyBits = {0xA2,
                   0x06,
                   0x04,
                   0x04,
                   static_cast<u8>(kekBits >> 24),
                   static_cast<u8>(kekBits >> 16),
                   static_cast<u8>(kekBits >> 8),
                   static_cast<u8>(kekBits)};
  Bytes content = wrapAlgorithm;
  content.insert(content.end(), keyBits.begin(), keyBits.end());
  Bytes out = {0x30};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<u8>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The key-encryption key: one X9.63 derivation of the KEK length over the
// SharedInfo; the engine counts the blocks itself.
CK_RV DeriveWrappingKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE derive,
                        CK_MECHANISM_TYPE kdfHash, const Bytes& peerPoint, const Bytes& sharedInfo,
                        const Pkcs11KeyWrap& wrap, CK_OBJECT_HANDLE* kek) {
  const u32 kdf = HelperPkcs11GetKdf(kdfHash);
  if (kdf == 0) {
    TraceMessage("PKCS7 - Unsupported derive algorithm");
    return CKR_FUNCTION_FAILED;
  }
  Bytes block(kEcdhParameterBlockSize + sharedInfo.size() + peerPoint.size(), 0);
  u8* sharedAt = block.data() + kEcdhParameterBlockSize;
  u8* publicAt = sharedAt + sharedInfo.size();
  std::memcpy(sharedAt, sharedInfo.data(), sharedInfo.size());
  std::memcpy(publicAt, peerPoint.data(), peerPoint.size());
  const u32 sharedLength = static_cast<u32>(sharedInfo.size());
  const u32 publicLength = static_cast<u32>(peerPoint.size());
  std::memcpy(block.data(), &kdf, 4);
  std::memcpy(block.data() + 4, &sharedLength, 4);
  std::memcpy(block.data() + 8, &sharedAt, 8);
  std::memcpy(block.data() + 16, &publicLength, 4);
  std::memcpy(block.data() + 20, &publicAt, 8);
  CK_MECHANISM mechanism{derive, block.data(), kEcdhParameterBlockSize};
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
  CK_ULONG valueLength = wrap.kekLength;
  CK_ATTRIBUTE t[7] = {{CKA_CLASS, &keyClass, 4},
                       {CKA_KEY_TYPE, &keyType, 4},
                       {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_VALUE_LEN, &valueLength, 4},
                       {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kTrue), 1}};
  SessionKey secret(session);
  CK_RV rv = Functions()->C_DeriveKey(session, &mechanism, baseKey, t, 7, &secret.handle);
  if (rv != CKR_OK) {
    secret.handle = 0;
    TraceMessage("PKCS7 - Failed to derive wrapping key");
    return rv;
  }
  Bytes value;
  if (!ReadAttribute(session, secret.handle, CKA_VALUE, &value) || value.size() != wrap.kekLength) {
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    TraceMessage("PKCS7 - Failed to derive wrapping key");
    return CKR_FUNCTION_FAILED;
  }
  rv = CreateSecretKey(session, wrap.kekKeyType, value.data(), static_cast<u32>(value.size()), kek);
  SecureWipe(value.data(), static_cast<u32>(value.size()));
  if (rv != CKR_OK) TraceMessage("PKCS7 - Failed to derive wrapping key");
  return rv;
}

// The recipient's public point X || Y from its certificate.
bool RecipientPublicData(CDerCertificate& certificate, Bytes* point) {
  CDerKeyPair key;
  u32 keyType = 0;
  if (certificate.GetPublicKey(key) != 0 || key.GetKeyType(&keyType) != 0 || keyType != CKK_EC) {
    TraceMessage("PKCS7 - Failed to get public data");
    return false;
  }
  u8 raw[160];
  u32 rawLength = sizeof raw;
  if (key.GetEcKeyRaw(raw, &rawLength) != 0 || rawLength == 0) {
    TraceMessage("PKCS7 - Failed to get public data");
    return false;
  }
  point->assign(raw, raw + rawLength);
  return true;
}

CK_RV WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrapping,
              CK_OBJECT_HANDLE key, Bytes* wrapped) {
  CK_ULONG length = 0;
  CK_RV rv = Functions()->C_WrapKey(session, mechanism, wrapping, key, nullptr, &length);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Failed to get wrapped buffer length");
    return rv;
  }
  wrapped->assign(length, 0);
  rv = Functions()->C_WrapKey(session, mechanism, wrapping, key, wrapped->data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Failed to wrap key");
    return rv;
  }
  wrapped->resize(length);
  return CKR_OK;
}

CK_RV AddKeyTransRecipient(CDerPkcs7& message, CK_SESSION_HANDLE session, CertificateRecord* record,
                           const char* algorithm, CK_OBJECT_HANDLE contentKey) {
  Pkcs11CmsMechanism wrap;
  if (HelperPkcs11GetUnwrapMechanism(algorithm, &wrap) != CKR_OK) {
    TraceMessage("PKCS7 - Failed to get wrapping mechanism");
    return CKR_FUNCTION_FAILED;
  }
  const u8* der = nullptr;
  const u32 length = CertificateDer(record, &der);
  CK_OBJECT_HANDLE publicKey = 0;
  if (!HelperPkcs11FindKeyByPublicKey(der, length, session, true, &publicKey)) {
    TraceMessage("PKCS7 - Failed to find public key");
    return CKR_FUNCTION_FAILED;
  }
  CK_MECHANISM mechanism = wrap.Get();
  Bytes wrapped;
  const CK_RV rv = WrapKey(session, &mechanism, publicKey, contentKey, &wrapped);
  if (rv != CKR_OK) return rv;
  if (message.AddKeyTransRecipient(record->cert, algorithm, wrapped.data(),
                                   static_cast<u32>(wrapped.size())) != 0) {
    TraceMessage("PKCS7 - Failed to set recipient");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV AddKeyAgreeRecipient(CDerPkcs7& message, CK_SESSION_HANDLE session, CertificateRecord* record,
                           const char* scheme, const char* contentOid, CK_OBJECT_HANDLE contentKey) {
  const char* wrapOid = HelperPkcs11GetKeyWrapOid(contentOid);
  const Pkcs11KeyWrap* wrap = wrapOid ? HelperPkcs11FindKeyWrap(wrapOid) : nullptr;
  if (!wrap) {
    TraceMessage("PKCS7 - Bad key type (only 3DES and AES supported)");
    return CKR_FUNCTION_FAILED;
  }
  CK_MECHANISM_TYPE derive = 0, kdfHash = 0;
  if (HelperPkcs11MapKeyAgreementOid(scheme, &derive, &kdfHash) != CKR_OK) {
    TraceMessage("PKCS7 - Unsupported derive algorithm '%s'", scheme);
    return CKR_FUNCTION_FAILED;
  }
  const u8* der = nullptr;
  const u32 length = CertificateDer(record, &der);
  CK_OBJECT_HANDLE publicKey = 0;
  if (!HelperPkcs11FindKeyByPublicKey(der, length, session, true, &publicKey)) return CKR_FUNCTION_FAILED;
  Bytes parameters, point;
  if (!ReadAttribute(session, publicKey, CKA_EC_PARAMS, &parameters) ||
      !RecipientPublicData(record->cert, &point)) {
    TraceMessage("PKCS7 - Failed to generate ephemeral key pair");
    return CKR_FUNCTION_FAILED;
  }
  CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE publicTemplate[3] = {
      {CKA_EC_PARAMS, parameters.data(), static_cast<CK_ULONG>(parameters.size())},
      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
      {CKA_DERIVE, const_cast<CK_BBOOL*>(&kTrue), 1}};
  CK_ATTRIBUTE privateTemplate[3] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                                     {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kFalse), 1},
                                     {CKA_DERIVE, const_cast<CK_BBOOL*>(&kTrue), 1}};
  SessionKey ephemeralPublic(session), ephemeralPrivate(session), kek(session);
  if (Functions()->C_GenerateKeyPair(session, &generate, publicTemplate, 3, privateTemplate, 3,
                                     &ephemeralPublic.handle, &ephemeralPrivate.handle) != CKR_OK) {
    ephemeralPublic.handle = ephemeralPrivate.handle = 0;
    TraceMessage("PKCS7 - Failed to generate ephemeral key pair");
    return CKR_FUNCTION_FAILED;
  }
  u8* info = nullptr;
  u32 infoLength = 0;
  if (!HelperPkcs11EncodePublicKey(session, ephemeralPublic.handle, false, &info, &infoLength) ||
      infoLength == 0) {
    std::free(info);
    TraceMessage("PKCS7 - Failed to get ephemeral public key info");
    return CKR_FUNCTION_FAILED;
  }
  Bytes originator(info, info + infoLength);
  std::free(info);
  // The originatorKey [1] OriginatorPublicKey, unless the plain SEQUENCE is
  // configured.
  if (!EngineIsOptionSet("encode-ecc", "publickey-use-generic")) originator[0] = 0xA1;
  Bytes wrapAlgorithm;
  if (CDerPkcs7::EncodeAlgorithmIdentifier(wrapOid, &wrapAlgorithm) != 0) return CKR_FUNCTION_FAILED;
  CK_RV rv = DeriveWrappingKey(session, ephemeralPrivate.handle, derive, kdfHash, point,
                               SharedInfo(wrapAlgorithm, wrap->keyBits), *wrap, &kek.handle);
  if (rv != CKR_OK) {
    kek.handle = 0;
    TraceMessage("PKCS7 - Failed to derive key encrypt key");
    return rv;
  }
  CK_MECHANISM wrapMechanism{wrap->unwrapMechanism, nullptr, 0};
  Bytes wrapped;
  rv = WrapKey(session, &wrapMechanism, kek.handle, contentKey, &wrapped);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Failed to wrap encrypt key");
    return rv;
  }
  if (message.AddKeyAgreeRecipient(record->cert, originator.data(), static_cast<u32>(originator.size()),
                                   scheme, wrapOid, wrapped.data(), static_cast<u32>(wrapped.size())) != 0) {
    TraceMessage("PKCS7 - Failed to set recipient");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV AddRecipient(CDerPkcs7& message, CK_SESSION_HANDLE session, CertificateRecord* record,
                   const char* keyOid, const char* contentOid, CK_OBJECT_HANDLE contentKey) {
  u8 usage = 0;
  if (record->cert.GetKeyUsage(&usage) != 0) {
    TraceMessage("PKCS7 - Bad key usage (not key enchiperment/derive)");
    return CKR_FUNCTION_FAILED;
  }
  const bool ec = record->cert.GetKeyType() == 3;
  const bool given = keyOid && *keyOid;
  CK_MECHANISM_TYPE derive = 0, kdf = 0;
  const bool givenAgreement = given && HelperPkcs11MapKeyAgreementOid(keyOid, &derive, &kdf) == CKR_OK;
  if (!ec && (usage & 0x20)) {
    const char* algorithm = given && !givenAgreement ? keyOid : HelperPkcs11GetKeyTransportOid(contentOid);
    return AddKeyTransRecipient(message, session, record, algorithm, contentKey);
  }
  if (ec || (usage & 0x08)) {
    const char* scheme = givenAgreement ? keyOid : HelperPkcs11GetKeyAgreementOid(contentOid);
    return AddKeyAgreeRecipient(message, session, record, scheme, contentOid, contentKey);
  }
  TraceMessage("PKCS7 - Bad key usage (not key enchiperment/derive)");
  return CKR_FUNCTION_FAILED;
}

CK_RV GenerateContentKey(CK_SESSION_HANDLE session, const Pkcs11ContentCipher& cipher,
                         CK_OBJECT_HANDLE* key) {
  CK_MECHANISM_TYPE type = 0;
  if (HelperPkcs11GetKeyGenMechanism(cipher.keyType, &type) != CKR_OK) {
    TraceMessage("PKCS7 - Unsupported key algorithm");
    return CKR_FUNCTION_FAILED;
  }
  CK_MECHANISM mechanism{type, nullptr, 0};
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = cipher.keyType;
  CK_ULONG valueLength = cipher.keyLength;
  // The key of one message is a public session object, so that encrypting
  // for others needs no login of the sender.
  CK_ATTRIBUTE t[8] = {{CKA_CLASS, &keyClass, 4},
                       {CKA_KEY_TYPE, &keyType, 4},
                       {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_ENCRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_DECRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_VALUE_LEN, &valueLength, 4}};
  const bool des = cipher.keyType == CKK_DES || cipher.keyType == CKK_DES3;
  const CK_RV rv = Functions()->C_GenerateKey(session, &mechanism, t, des ? 7 : 8, key);
  if (rv != CKR_OK) TraceMessage("PKCS7 - Failed to generate key");
  return rv;
}

// Runs the active decryption of the session over the data.
CK_RV DecryptContent(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                     const DerBlock& in, u8** data, u32* dataLength) {
  CK_RV rv = Functions()->C_DecryptInit(session, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Decrypt failed");
    return rv;
  }
  Bytes out(in.length + 16);
  u32 outLength = static_cast<u32>(out.size());
  rv = HelperPkcs11DecryptChunked(session, true, in.data, in.length, out.data(), &outLength);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Decrypt failed");
    return rv;
  }
  TraceMessage("PKCS7 - Decrypt successful (%u bytes)", outLength);
  out.resize(outLength);
  *data = NewBlock(out);
  *dataLength = outLength;
  SecureWipe(out.data(), static_cast<u32>(out.size()));
  return *data ? CKR_OK : CKR_HOST_MEMORY;
}

Bytes ContentAlgorithmEncoding(const CDerPkcs7& message) {
  const DerValue& encoding = message.contentEncryption.encoding;
  return Bytes(encoding.data, encoding.data + encoding.length);
}

// The point X || Y of an originator key: an OriginatorPublicKey (or a
// SubjectPublicKeyInfo), whatever its outer tag; the curve is the
// recipient's, so the identifier's parameters are not needed.
bool OriginatorPoint(const DerBlock& originator, Bytes* point) {
  DerValue content{};
  if (!originator.data || originator.length < 2 ||
      DerGetContent(originator.data, originator.length, &content, originator.data[0]) != 0)
    return false;
  const u8* at = content.data;
  u32 left = content.length;
  const u8* value = nullptr;
  u32 valueLength = 0, header = 0;
  if (DerGetValue(at, left, &value, &valueLength, &header) != 0 || at[0] != 0x30) return false;
  at += header + valueLength;
  left -= header + valueLength;
  if (DerGetValue(at, left, &value, &valueLength, &header) != 0 || at[0] != 0x03 || valueLength < 3 ||
      value[0] != 0)
    return false;
  // An uncompressed point: 04, X, Y.
  if (value[1] != 0x04 || (valueLength - 2) % 2 != 0) return false;
  point->assign(value + 2, value + valueLength);
  return true;
}

CK_RV DecryptKeyTrans(void* parent, const char* pin, CertificateRecord* record, CDerPkcs7& message,
                      const CmsRecipient& recipient, u8** data, u32* dataLength) {
  Pkcs11KeyTransRecipient map;
  const Bytes content = ContentAlgorithmEncoding(message);
  const DerValue& keyAlgorithm = recipient.keyEncryption.encoding;
  if (HelperPkcs11MapKeyTransRecipient(keyAlgorithm.data, keyAlgorithm.length, content.data(),
                                       static_cast<u32>(content.size()), &map) != CKR_OK) {
    TraceMessage("PKCS7 - Failed to get mechanism info");
    return CKR_FUNCTION_FAILED;
  }
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  CK_RV rv = FindPrivateKey(parent, pin, record, kLoginPurposeDecrypt, &session, &privateKey);
  if (rv != CKR_OK) return rv;
  SessionScope scope{session};
  // The content key is unwrapped as a generic secret, read, and made a key
  // of the content cipher's type in the same session.
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_ATTRIBUTE t[5] = {{CKA_CLASS, &keyClass, 4},
                       {CKA_KEY_TYPE, &generic, 4},
                       {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kTrue), 1}};
  CK_MECHANISM unwrap = map.keyMechanism.Get();
  SessionKey unwrapped(session);
  rv = Functions()->C_UnwrapKey(session, &unwrap, privateKey, recipient.encryptedKey.data,
                                recipient.encryptedKey.length, t, 5, &unwrapped.handle);
  if (rv != CKR_OK) {
    unwrapped.handle = 0;
    TraceMessage("PKCS7 - Failed to unwrap key");
    return rv;
  }
  Bytes value;
  if (!ReadAttribute(session, unwrapped.handle, CKA_VALUE, &value)) {
    TraceMessage("PKCS7 - Failed to get key value");
    return CKR_FUNCTION_FAILED;
  }
  if (value.size() > map.content->keyLength) value.resize(map.content->keyLength);
  SessionKey contentKey(session);
  rv = CreateSecretKey(session, map.content->keyType, value.data(), static_cast<u32>(value.size()),
                       &contentKey.handle);
  SecureWipe(value.data(), static_cast<u32>(value.size()));
  if (rv != CKR_OK) {
    contentKey.handle = 0;
    TraceMessage("PKCS7 - Failed to decrypt data");
    return rv;
  }
  CK_MECHANISM mechanism = map.contentMechanism.Get();
  rv = DecryptContent(session, &mechanism, contentKey.handle, message.encryptedContent, data, dataLength);
  if (rv != CKR_OK) TraceMessage("PKCS7 - Failed to decrypt data");
  return rv;
}

CK_RV DecryptKeyAgree(void* parent, const char* pin, CertificateRecord* record, CDerPkcs7& message,
                      const CmsRecipient& recipient, u32 keyIndex, u8** data, u32* dataLength) {
  Bytes point;
  if (!OriginatorPoint(recipient.originator, &point)) {
    TraceMessage("PKCS7 - Bad public key");
    return CKR_FUNCTION_FAILED;
  }
  Pkcs11KeyAgreeRecipient map;
  const Bytes content = ContentAlgorithmEncoding(message);
  const DerValue& scheme = recipient.keyEncryption.encoding;
  if (HelperPkcs11MapKeyAgreeRecipient(scheme.data, scheme.length, content.data(),
                                       static_cast<u32>(content.size()), &map) != CKR_OK ||
      !map.wrap) {
    TraceMessage("PKCS7 - Failed to get mechanism info");
    return CKR_FUNCTION_FAILED;
  }
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  CK_RV rv = FindPrivateKey(parent, pin, record, kLoginPurposeDecrypt, &session, &privateKey);
  if (rv != CKR_OK) return rv;
  SessionScope scope{session};
  const Bytes wrapAlgorithm(recipient.wrap.encoding.data,
                            recipient.wrap.encoding.data + recipient.wrap.encoding.length);
  SessionKey kek(session);
  rv = DeriveWrappingKey(session, privateKey, map.deriveMechanism, map.kdfHash, point,
                         SharedInfo(wrapAlgorithm, map.wrap->keyBits), *map.wrap, &kek.handle);
  if (rv != CKR_OK) {
    kek.handle = 0;
    TraceMessage("PKCS7 - Failed to derive key");
    return rv;
  }
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = map.content->keyType;
  CK_ATTRIBUTE t[5] = {{CKA_CLASS, &keyClass, 4},
                       {CKA_KEY_TYPE, &keyType, 4},
                       {CKA_TOKEN, const_cast<CK_BBOOL*>(&kFalse), 1},
                       {CKA_DECRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
                       {CKA_UNWRAP, const_cast<CK_BBOOL*>(&kTrue), 1}};
  CK_MECHANISM unwrap = map.unwrapMechanism.Get();
  const DerBlock& wrapped = recipient.encryptedKeys[keyIndex].encryptedKey;
  SessionKey contentKey(session);
  rv = Functions()->C_UnwrapKey(session, &unwrap, kek.handle, wrapped.data, wrapped.length, t, 5,
                                &contentKey.handle);
  if (rv != CKR_OK) {
    contentKey.handle = 0;
    TraceMessage("PKCS7 - Failed to decrypt data");
    return rv;
  }
  CK_MECHANISM mechanism = map.contentMechanism.Get();
  rv = DecryptContent(session, &mechanism, contentKey.handle, message.encryptedContent, data, dataLength);
  if (rv != CKR_OK) TraceMessage("PKCS7 - Failed to decrypt data");
  return rv;
}

// A new record of the first recipient whose certificate a token or the
// "MY" store holds; one on a logged-in token wins.
CertificateRecord* FindDecryptCertificate(CDerPkcs7& message) {
  CapiRegisterCertificateCalls();
  CertificateRecord* first = nullptr;
  for (const CmsRecipient& recipient : message.recipients) {
    const u32 keys = recipient.kind == 1 ? 1 : recipient.kind == 2 ? recipient.encryptedKeyCount : 0;
    for (u32 k = 0; k < keys; ++k) {
      const DerValue& issuer = recipient.kind == 1 ? recipient.issuer : recipient.encryptedKeys[k].issuer;
      const DerValue& serial = recipient.kind == 1 ? recipient.serial : recipient.encryptedKeys[k].serial;
      CertificateRecord* found = nullptr;
      if (!issuer.data ||
          !CertificateFindByIssuerSerial(issuer.data, issuer.length, serial.data, serial.length, &found))
        continue;
      if (found->tag && HelperPkcs11IsSlotLoggedIn(found->tag)) {
        CertificateFree(first);
        return found;
      }
      if (!first)
        first = found;
      else
        CertificateFree(found);
    }
  }
  if (!first) TraceMessage("PKCS7 - Failed to find decrypt certificate");
  return first;
}

// Signs the bytes with the mechanism; an ECDSA result stays r || s.
CK_RV SignBytes(void* parent, const char* pin, bool authentication, CertificateRecord* signer,
                CK_MECHANISM* mechanism, const Bytes& data, Bytes* signature) {
  signature->assign(512, 0);
  u32 length = static_cast<u32>(signature->size());
  const CK_RV rv = Pkcs7SignWithToken(parent, pin, authentication, signer, mechanism, data.data(),
                                      static_cast<u32>(data.size()), signature->data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Failed to get sign data");
    return rv;
  }
  signature->resize(length);
  return CKR_OK;
}

CK_RV VerifyWithCertificate(CertificateRecord* record, CK_MECHANISM* mechanism, const Bytes& data,
                            const Bytes& signature) {
  const u8* der = nullptr;
  const u32 length = CertificateDer(record, &der);
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (!FindCertificateKey(der, length, true, 0, &session, &key)) {
    TraceMessage("PKCS7 - Failed to get public key");
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = HelperPkcs11VerifyData(session, key, mechanism, data.data(), static_cast<u32>(data.size()),
                                          signature.data(), static_cast<u32>(signature.size()));
  if (rv != CKR_OK) TraceMessage("PKCS7 - Failed to verify");
  HelperPkcs11CloseSession(session);
  return rv;
}

// Starts the process's PKCS#11 wrapper for the call when nothing has.
struct CryptokiScope {
  bool started = false;
  CryptokiScope() {
    if (!HelperPkcs11IsWrapperInitialized()) started = HelperPkcs11EnsureInitialized() == CKR_OK;
  }
};

}  // namespace

// ---- Encrypt ---------------------------------------------------------------------

CK_RV Pkcs7Encrypt(const char* contentOid, const char* keyOid, bool appendCertificates,
                   const CertListEntry* recipients, const u8* data, u32 length, u8** message,
                   u32* messageLength) {
  if (!message || !messageLength || (!data && length)) return CKR_ARGUMENTS_BAD;
  *message = nullptr;
  *messageLength = 0;
  if (!recipients || !recipients->certificate) {
    TraceMessage("PKCS7 - No recipient certificate specified");
    return CKR_FUNCTION_FAILED;
  }
  CryptokiScope cryptoki;
  if (!Functions()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Pkcs11CmsMechanism cipherMechanism;
  const Pkcs11ContentCipher* cipher = nullptr;
  if (!contentOid ||
      HelperPkcs11GetCipherMechanism(contentOid, nullptr, 0, &cipherMechanism, &cipher) != CKR_OK ||
      !cipher) {
    TraceMessage("PKCS7 - Failed to get encrypt mechanism info");
    return CKR_FUNCTION_FAILED;
  }
  // The IV (or RC2 record) as the identifier's OCTET STRING parameter.
  Bytes parameters;
  if (!cipherMechanism.parameter.empty()) {
    parameters.push_back(0x04);
    parameters.push_back(static_cast<u8>(cipherMechanism.parameter.size()));
    parameters.insert(parameters.end(), cipherMechanism.parameter.begin(), cipherMechanism.parameter.end());
  }
  const u8* firstDer = nullptr;
  const u32 firstLength = CertificateDer(recipients->certificate, &firstDer);
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE firstKey = 0;
  if (!FindCertificateKey(firstDer, firstLength, true, 0, &session, &firstKey)) {
    TraceMessage("PKCS7 - Failed to get session for first certificate");
    return CKR_FUNCTION_FAILED;
  }
  SessionScope scope{session};
  SessionKey contentKey(session);
  CK_RV rv = GenerateContentKey(session, *cipher, &contentKey.handle);
  if (rv != CKR_OK) {
    contentKey.handle = 0;
    TraceMessage("PKCS7 - Failed to generate secret key");
    return rv;
  }
  CK_MECHANISM mechanism = cipherMechanism.Get();
  rv = Functions()->C_EncryptInit(session, &mechanism, contentKey.handle);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Failed to initialize encryption");
    return rv;
  }
  Bytes ciphertext(static_cast<size_t>(length) + 16);
  u32 cipherLength = static_cast<u32>(ciphertext.size());
  rv = HelperPkcs11EncryptChunked(session, true, data, length, ciphertext.data(), &cipherLength);
  if (rv != CKR_OK) {
    TraceMessage("PKCS7 - Failed to encrypt data");
    return rv;
  }
  CDerPkcs7 envelope;
  if (envelope.SetEncryptedContent(ciphertext.data(), cipherLength, contentOid,
                                   parameters.empty() ? nullptr : parameters.data(),
                                   static_cast<u32>(parameters.size())) != 0)
    TraceMessage("PKCS7 - Failed to set data");
  // Every recipient is tried, so the log names each one that fails; any
  // failure fails the message.
  CK_RV failed = CKR_OK;
  u32 certificateTotal = 0;
  for (const CertListEntry* entry = recipients; entry; entry = entry->next) {
    if (!entry->certificate) continue;
    const u8* der = nullptr;
    certificateTotal += CertificateDer(entry->certificate, &der);
    const CK_RV added =
        AddRecipient(envelope, session, entry->certificate, keyOid, contentOid, contentKey.handle);
    if (added != CKR_OK) {
      TraceMessage("PKCS7 - Failed to add recipient");
      if (failed == CKR_OK) failed = added;
    }
  }
  if (failed != CKR_OK) return failed;
  u32 encodedLength = 0;
  envelope.Encode(nullptr, &encodedLength);
  Bytes out(encodedLength);
  if (envelope.Encode(out.data(), &encodedLength) != 0) {
    TraceMessage("PKCS7 - Failed to encode");
    return CKR_FUNCTION_FAILED;
  }
  out.resize(encodedLength);
  if (appendCertificates) {
    out.reserve(out.size() + certificateTotal);
    for (const CertListEntry* entry = recipients; entry; entry = entry->next) {
      const u8* der = nullptr;
      const u32 derLength = entry->certificate ? CertificateDer(entry->certificate, &der) : 0;
      if (derLength) out.insert(out.end(), der, der + derLength);
    }
  }
  *message = NewBlock(out);
  if (!*message) return CKR_HOST_MEMORY;
  *messageLength = static_cast<u32>(out.size());
  return CKR_OK;
}

// ---- Decrypt ---------------------------------------------------------------------

CK_RV Pkcs7Decrypt(void* parent, CertificateRecord* record, const char* pin, const u8* message, u32 length,
                   u8** data, u32* dataLength) {
  if (!data || !dataLength) return CKR_ARGUMENTS_BAD;
  *data = nullptr;
  *dataLength = 0;
  CDerPkcs7 envelope;
  if (!message || envelope.Load(message, length) != 0 ||
      std::strcmp(envelope.contentType, kOidPkcs7EnvelopedData) != 0) {
    TraceMessage("PKCS7 - Failed to decode");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  CryptokiScope cryptoki;
  if (!Functions()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CertificateRecord* own = nullptr;
  if (!record) {
    own = FindDecryptCertificate(envelope);
    if (!own) return CKR_FUNCTION_FAILED;
    record = own;
  }
  u32 keyIndex = 0;
  const int index = envelope.FindRecipient(record->cert, &keyIndex);
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (index < 0) {
    TraceMessage("PKCS7 - Failed to find specified decrypt certificate");
  } else if (envelope.recipients[index].kind == 1) {
    rv = DecryptKeyTrans(parent, pin, record, envelope, envelope.recipients[index], data, dataLength);
  } else {
    rv = DecryptKeyAgree(parent, pin, record, envelope, envelope.recipients[index], keyIndex, data,
                         dataLength);
  }
  CertificateFree(own);
  return rv;
}

// ---- Sign ------------------------------------------------------------------------

CK_RV Pkcs7SignWithToken(void* parent, const char* pin, bool authentication, CertificateRecord* signer,
                         CK_MECHANISM* mechanism, const u8* data, u32 length, u8* signature,
                         u32* signatureLength) {
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = FindPrivateKey(parent, pin, signer,
                            authentication ? kLoginPurposeAuthenticate : kLoginPurposeSign, &session, &key);
  if (rv != CKR_OK) return rv;
  const u8* der = nullptr;
  const u32 derLength = CertificateDer(signer, &der);
  rv = HelperPkcs11SignDataReport(der, derLength, session, key, mechanism, data, length, signature,
                                  signatureLength);
  if (rv != CKR_OK) TraceMessage("PKCS7 - Failed to sign");
  HelperPkcs11CloseSession(session);
  return rv;
}

CK_RV Pkcs7Sign(void* parent, const char* hostInfo, const char* algorithm, const char* pin,
                CertificateRecord** certificates, u32 count, bool authentication, bool detached,
                i64 signingTime, bool shortTime, const u8* data, u32 length, u8** message,
                u32* messageLength) {
  if (!message || !messageLength || (!data && length)) return CKR_ARGUMENTS_BAD;
  *message = nullptr;
  *messageLength = 0;
  if (!certificates || count == 0 || !certificates[0]) {
    TraceMessage("PKCS7 - No certificate");
    return CKR_FUNCTION_FAILED;
  }
  u32 digest = 0, raw = 0, combined = 0;
  if (!algorithm || !CertificateSplitMechanism(algorithm, &digest, &raw, &combined)) {
    TraceMessage("PKCS7 - Unsupported signing mechanism");
    return CKR_FUNCTION_FAILED;
  }
  CryptokiScope cryptoki;
  if (!Functions()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Bytes hash;
  const bool precomputed = digest == 0;
  if (precomputed) {
    hash.assign(data, data + length);
    digest = DigestMechanismFromLength(length);
    if (digest == 0) {
      TraceMessage("PKCS7 - Failed to guess digest type");
      return CKR_FUNCTION_FAILED;
    }
  } else if (!SoftHash(digest, data, length, &hash)) {
    TraceMessage("PKCS7 - Failed to generate digest");
    return CKR_FUNCTION_FAILED;
  }
  std::vector<CDerCertificate> copies(count);
  for (u32 i = 0; i < count; ++i) {
    const u8* der = nullptr;
    const u32 derLength = CertificateDer(certificates[i], &der);
    if (!derLength || copies[i].Load(der, derLength) != 0) {
      TraceMessage("PKCS7 - Out of memory");
      return CKR_HOST_MEMORY;
    }
  }
  CDerPkcs7 p7;
  if (!detached && !precomputed) p7.SetContent(data, length, nullptr);
  if (hostInfo && *hostInfo) p7.SetHostInfo(hostInfo);
  p7.SetDigest(CertificateMechanismToOid(digest), hash.data(), static_cast<u32>(hash.size()));
  p7.SetCertificateList(copies.data(), count);
  p7.SetSigningTime(signingTime, shortTime);
  u32 tbsLength = 0;
  p7.GetDataToBeSigned(nullptr, &tbsLength);
  Bytes tbs(tbsLength);
  if (tbsLength == 0 || p7.GetDataToBeSigned(tbs.data(), &tbsLength) != 0) {
    TraceMessage("PKCS7 - Failed to get to be signed");
    return CKR_FUNCTION_FAILED;
  }
  // With a computed hash the attributes still need hashing: the digest of
  // that length, in a DigestInfo for RSA.
  Pkcs11CmsMechanism pss;
  CK_MECHANISM mechanism{combined, nullptr, 0};
  Bytes toSign = tbs;
  if (precomputed) {
    Bytes attributesHash;
    if (!SoftHash(digest, tbs.data(), tbsLength, &attributesHash)) return CKR_FUNCTION_FAILED;
    if (raw == CKM_RSA_PKCS) {
      u32 infoLength = 0;
      HelperPkcs11BuildDigestInfo(digest, attributesHash.data(), static_cast<u32>(attributesHash.size()),
                                  nullptr, &infoLength);
      toSign.assign(infoLength, 0);
      if (!HelperPkcs11BuildDigestInfo(digest, attributesHash.data(), static_cast<u32>(attributesHash.size()),
                                       toSign.data(), &infoLength))
        return CKR_FUNCTION_FAILED;
    } else {
      toSign = attributesHash;
    }
    mechanism.mechanism = raw;
  }
  if (raw == CKM_RSA_PKCS_PSS) {
    // The PSS block of the hash the text names (or its defaults).
    const char* comma = std::strchr(algorithm, ',');
    u8 parameters[64];
    u32 parametersLength = sizeof parameters;
    const bool encoded =
        comma && HelperPkcs11EncodePssParameters(comma + 1, parameters, &parametersLength) == 0;
    if (HelperPkcs11GetPssParameters(parameters, encoded ? parametersLength : 0, &pss) != CKR_OK)
      return CKR_FUNCTION_FAILED;
    const CK_MECHANISM block = pss.Get();
    mechanism.pParameter = block.pParameter;
    mechanism.ulParameterLen = block.ulParameterLen;
  }
  Bytes signature;
  CK_RV rv = SignBytes(parent, pin, authentication, certificates[0], &mechanism, toSign, &signature);
  if (rv != CKR_OK) return rv;
  const char* written = raw == CKM_RSA_PKCS_PSS ? algorithm : CertificateMechanismToOid(raw);
  if (!written ||
      p7.SetSignatureAlgorithm(written, signature.data(), static_cast<u32>(signature.size())) != 0) {
    TraceMessage("PKCS7 - Failed to encode");
    return CKR_FUNCTION_FAILED;
  }
  u32 outLength = 0;
  p7.Encode(nullptr, &outLength);
  Bytes out(outLength);
  if (outLength == 0 || p7.Encode(out.data(), &outLength) != 0) {
    TraceMessage("PKCS7 - Failed to encode");
    return CKR_FUNCTION_FAILED;
  }
  *message = NewBlock(out);
  if (!*message) return CKR_HOST_MEMORY;
  *messageLength = outLength;
  return CKR_OK;
}

// ---- Verify ----------------------------------------------------------------------

CK_RV Pkcs7Verify(bool unsupported, const u8* message, u32 length, u8** content, u32* contentLength,
                  CertificateRecord** signer, bool* verified, const u8* detachedContent, u32 detachedLength) {
  if (content) *content = nullptr;
  if (contentLength) *contentLength = 0;
  if (signer) *signer = nullptr;
  if (unsupported || !message) return CKR_SIGNATURE_INVALID;
  CDerPkcs7 p7;
  if (p7.Load(message, length) != 0 || std::strcmp(p7.contentType, kOidPkcs7SignedData) != 0) {
    TraceMessage("PKCS7 - Failed to decode");
    return CKR_SIGNATURE_INVALID;
  }
  if (!verified || p7.certificateCount == 0) return CKR_FUNCTION_FAILED;
  const int signerIndex = p7.FindSignerCertificate();
  if (signerIndex < 0) {
    TraceMessage("PKCS7 - Signer certificate not found");
    return CKR_FUNCTION_FAILED;
  }
  u8* signerDer = nullptr;
  u32 signerLength = 0;
  p7.certificates[signerIndex].GetData(&signerDer, &signerLength);
  CertificateRecord* record = CertificateCreate(signerDer, signerLength);
  if (!record) return CKR_HOST_MEMORY;
  CryptokiScope cryptoki;
  CK_RV rv = CKR_FUNCTION_FAILED;
  u32 digest = 0, raw = 0, combined = 0;
  Bytes octets, hash;
  const CK_MECHANISM_TYPE digestMechanism = HelperPkcs11HashOfOid(p7.digestAlgorithm.oid.text);
  const bool ec = record->cert.GetKeyType() == 3;
  if (!Functions()) {
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  } else if (!DerAlgorithmToMechanism(p7.signatureAlgorithm, &digest, &raw, &combined) ||
             digestMechanism == 0 || !p7.GetContentOctets(&octets)) {
    TraceMessage("PKCS7 - Unsupported signature algorithm");
  } else {
    if (!p7.hasEncapsulatedContent && detachedContent)
      octets.assign(detachedContent, detachedContent + detachedLength);
    if (SoftHash(digestMechanism, octets.data(), static_cast<u32>(octets.size()), &hash)) rv = CKR_OK;
  }
  Bytes signedBytes;
  CK_MECHANISM mechanism{0, nullptr, 0};
  Pkcs11CmsMechanism pss;
  if (rv == CKR_OK && raw == CKM_RSA_PKCS_PSS) {
    rv = HelperPkcs11GetPssParameters(p7.signatureAlgorithm.parameters.data,
                                      p7.signatureAlgorithm.parameters.length, &pss);
    mechanism = pss.Get();
  }
  if (rv == CKR_OK && p7.signedAttributes.data) {
    if (!p7.MatchSignedAttribute(kOidPkcs9MessageDigest, hash.data(), static_cast<u32>(hash.size()))) {
      TraceMessage("PKCS7 - Message digest does not match");
      rv = CKR_SIGNATURE_INVALID;
    } else {
      signedBytes.assign(p7.signedAttributes.data, p7.signedAttributes.data + p7.signedAttributes.length);
      signedBytes[0] = 0x31;
      if (raw == CKM_RSA_PKCS_PSS)
        mechanism.mechanism = combined;
      else
        mechanism.mechanism = CertificateSignatureMechanism(ec ? CKK_EC : CKK_RSA, digestMechanism);
    }
  } else if (rv == CKR_OK) {
    // The signature covers the content's hash itself.
    if (ec || raw == CKM_RSA_PKCS_PSS) {
      signedBytes = hash;
      mechanism.mechanism = ec ? CKM_ECDSA : CKM_RSA_PKCS_PSS;
    } else {
      u32 infoLength = 0;
      HelperPkcs11BuildDigestInfo(digestMechanism, hash.data(), static_cast<u32>(hash.size()), nullptr,
                                  &infoLength);
      signedBytes.assign(infoLength, 0);
      if (!HelperPkcs11BuildDigestInfo(digestMechanism, hash.data(), static_cast<u32>(hash.size()),
                                       signedBytes.data(), &infoLength))
        rv = CKR_FUNCTION_FAILED;
      mechanism.mechanism = CKM_RSA_PKCS;
    }
  }
  if (rv == CKR_OK && mechanism.mechanism == 0) rv = CKR_FUNCTION_FAILED;
  Bytes signature(p7.signature.data, p7.signature.data + p7.signature.length);
  Bytes point;
  if (rv == CKR_OK && ec &&
      (!RecipientPublicData(record->cert, &point) ||
       !EcdsaDerToRaw(p7.signature.data, p7.signature.length, static_cast<u32>(point.size() / 2),
                      &signature))) {
    TraceMessage("PKCS7 - Bad signature value");
    rv = CKR_SIGNATURE_INVALID;
  }
  if (rv == CKR_OK) {
    rv = VerifyWithCertificate(record, &mechanism, signedBytes, signature);
    if (rv != CKR_OK) TraceMessage("PKCS7 - Failed to verify signature");
  }
  if (rv != CKR_OK) {
    CertificateFree(record);
    return rv;
  }
  if (content && contentLength) {
    *content = NewBlock(octets);
    if (!*content) {
      CertificateFree(record);
      return CKR_HOST_MEMORY;
    }
    *contentLength = static_cast<u32>(octets.size());
  }
  if (signer)
    *signer = record;
  else
    CertificateFree(record);
  *verified = true;
  return CKR_OK;
}

CK_MECHANISM_TYPE Pkcs7GetSignatureMechanism(const u8* message, u32 length, CK_MECHANISM_TYPE* raw) {
  if (raw) *raw = 0;
  CDerPkcs7 p7;
  if (!message || p7.Load(message, length) != 0) return 0;
  u32 digest = 0, rawMechanism = 0, combined = 0;
  if (!DerAlgorithmToMechanism(p7.signatureAlgorithm, &digest, &rawMechanism, &combined)) return 0;
  if (raw) *raw = rawMechanism;
  return combined;
}

// ---- Certificates of a message ---------------------------------------------------

namespace {

// The first certificate after the message whose issuer and serial match.
CertificateRecord* FindAppendedCertificate(const u8* message, u32 length, u32 messageLength,
                                           const DerValue& issuer, const DerValue& serial) {
  u32 at = messageLength;
  while (at < length) {
    u32 header = 0;
    const int content = DerDecodeHeader(message + at, length - at, &header);
    if (content < 0 || header + static_cast<u32>(content) > length - at) break;
    const u32 element = header + static_cast<u32>(content);
    CertificateRecord* record = CertificateCreate(message + at, element);
    if (record && record->cert.MatchIssuerAndSerial(issuer.data, issuer.length, serial.data, serial.length)) {
      TraceMessage("PKCS7 - Found appended certificate");
      return record;
    }
    CertificateFree(record);
    at += element;
  }
  return nullptr;
}

}  // namespace

CK_RV Pkcs7ListCertificates(const u8* message, u32 length, CertificateRecord** records, u32 capacity,
                            u32* count) {
  if (count) *count = 0;
  CDerPkcs7 p7;
  if (!message || !records || p7.Load(message, length) != 0) {
    // A certificate bundle has no signer, yet its certificates count.
    if (p7.certificateCount == 0) {
      TraceMessage("PKCS7 - Failed to decode");
      return CKR_FUNCTION_FAILED;
    }
  }
  u32 found = 0;
  for (u32 i = 0; i < p7.certificateCount && found < capacity; ++i) {
    u8* der = nullptr;
    u32 derLength = 0;
    p7.certificates[i].GetData(&der, &derLength);
    CertificateRecord* record = CertificateCreate(der, derLength);
    if (record) records[found++] = record;
  }
  if (p7.certificateCount == 0) {
    CapiRegisterCertificateCalls();
    u8* working = nullptr;
    u32 messageLength = 0;
    p7.GetData(&working, &messageLength);
    u32 position = 0;
    for (const CmsRecipient& recipient : p7.recipients) {
      const u32 keys = recipient.kind == 1 ? 1 : recipient.kind == 2 ? recipient.encryptedKeyCount : 0;
      for (u32 k = 0; k < keys && found < capacity; ++k, ++position) {
        const DerValue& issuer = recipient.kind == 1 ? recipient.issuer : recipient.encryptedKeys[k].issuer;
        const DerValue& serial = recipient.kind == 1 ? recipient.serial : recipient.encryptedKeys[k].serial;
        CertificateRecord* record = nullptr;
        if (issuer.data &&
            CertificateFindByIssuerSerial(issuer.data, issuer.length, serial.data, serial.length, &record)) {
          TraceMessage("PKCS7 - Recipient certificate %u found", position);
        } else if ((record = FindAppendedCertificate(message, length, messageLength, issuer, serial)) ==
                   nullptr) {
          TraceMessage("PKCS7 - Recipient certificate %u NOT found", position);
          continue;
        }
        records[found++] = record;
      }
    }
  }
  if (count) *count = found;
  return found ? CKR_OK : CKR_FUNCTION_FAILED;
}

char* Pkcs7GetCertificateText(const u8* message, u32 length, bool base64) {
  CertificateRecord* records[128] = {};
  u32 count = 0;
  if (Pkcs7ListCertificates(message, length, records, 128, &count) != CKR_OK) return nullptr;
  std::string text;
  for (u32 i = 0; i < count; ++i) {
    u8* der = nullptr;
    u32 derLength = 0;
    records[i]->cert.GetData(&der, &derLength);
    char* part = base64 ? Base64Encode(der, derLength) : UrlEncodeDup(der, derLength);
    if (part) text += part;
    text += ";";
    std::free(part);
    CertificateFree(records[i]);
  }
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
