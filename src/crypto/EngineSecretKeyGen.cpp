#include "crypto/EngineSecretKeyGen.h"

#include "core/Trace.h"
#include "crypto/Random.h"
#include "crypto/SecretMechanism.h"

CEngineSecretKeyGen::CEngineSecretKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType)
    : CEngine(session, mechanism), keyType_(keyType) {
  SecretMechanismInfo(mechanism, &mechanismInfo_);
}

CEngineSecretKeyGen::~CEngineSecretKeyGen() = default;

CK_RV CEngineSecretKeyGen::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("Engine SecretKeyGen - Generic initialization failed");
    return rv;
  }
  if (operation != kEngineGenerate) {
    TraceMessage("Engine SecretKeyGen - Operation not supported by mechanism");
    return CKR_MECHANISM_INVALID;
  }
  if ((mechanism != nullptr && mechanism->ulParameterLen != 0) || key != 0) {
    TraceMessage("Engine SecretKeyGen - Mechanism have no parameters");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineSecretKeyGen::KeyLength(const CAttributes& attributes, u32* length) const {
  if (keyType_ == CKK_DES || keyType_ == CKK_DES3) {
    if (attributes.Has(CKA_VALUE_LEN)) {
      TraceMessage("Engine SecretKeyGen - CKA_VALUE_LEN must not be specified");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    *length = keyType_ == CKK_DES ? 8 : 24;
    return CKR_OK;
  }
  if (!attributes.Has(CKA_VALUE_LEN)) {
    TraceMessage("Engine SecretKeyGen - CKA_VALUE_LEN must be specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  u32 bytes = 0;
  if (attributes.GetUlong(CKA_VALUE_LEN, &bytes) != CKR_OK) {
    TraceMessage("Engine SecretKeyGen - Bad key length");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u64 bits = static_cast<u64>(bytes) * 8;
  if (keyType_ == CKK_AES && bits != 128 && bits != 192 && bits != 256) {
    TraceMessage("Engine SecretKeyGen - Bad key length: 128/192/256 bits allowed");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (bits < mechanismInfo_.ulMinKeySize || bits > mechanismInfo_.ulMaxKeySize) {
    TraceMessage("Engine SecretKeyGen - Bad key length");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  *length = bytes;
  return CKR_OK;
}

CK_RV CEngineSecretKeyGen::CheckTemplate(const CAttributes& attributes) const {
  if (attributes.Has(CKA_CLASS) && !attributes.EqualsUlong(CKA_CLASS, CKO_SECRET_KEY)) {
    TraceMessage("Engine SecretKeyGen - CKA_CLASS not CKO_SECRET_KEY");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (attributes.Has(CKA_KEY_TYPE) && !attributes.EqualsUlong(CKA_KEY_TYPE, keyType_)) {
    TraceMessage("Engine SecretKeyGen - CKA_KEY_TYPE not correct");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineSecretKeyGen::GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  operation_ = kEngineIdle;
  CK_RV rv = CheckTemplate(attributes);
  if (rv != CKR_OK) return rv;
  u32 length = 0;
  rv = KeyLength(attributes, &length);
  if (rv != CKR_OK) return rv;
  if (session_ == nullptr) return CKR_SESSION_CLOSED;

  // Parity bits are left as drawn: the ciphers ignore them.
  CBuffer value;
  if (value.SetLength(length) != CKR_OK) return CKR_HOST_MEMORY;
  RandomBytes(value.GetData(), length);
  return EngineStoreSecretKey(Session(), attributes, keyType_, GetMechanism(), value.GetData(), length, key);
}

CK_RV EngineStoreSecretKey(CEngineSession session, CAttributes& attributes, CK_KEY_TYPE keyType,
                           CK_MECHANISM_TYPE mechanism, const u8* value, u32 length, CK_OBJECT_HANDLE* key) {
  CK_RV rv = attributes.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
  if (rv == CKR_OK) rv = attributes.SetUlong(CKA_KEY_TYPE, keyType);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_LOCAL, true);
  if (rv == CKR_OK) rv = attributes.SetUlong(CKA_KEY_GEN_MECHANISM, mechanism);
  if (rv == CKR_OK) rv = attributes.SetValue(CKA_VALUE, value, length);
  if (rv != CKR_OK) return rv;
  rv = session.CreateObject(attributes, key);
  if (rv != CKR_OK) TraceMessage("Engine SecretKeyGen - Failed to create key object");
  return rv;
}

CK_RV EngineStorePasswordKey(CEngineSession session, CAttributes& attributes, CK_KEY_TYPE keyType,
                             CK_MECHANISM_TYPE mechanism, const u8* value, u32 length,
                             CK_OBJECT_HANDLE* key) {
  CK_RV rv = CKR_OK;
  if (!attributes.Has(CKA_SENSITIVE)) rv = attributes.SetBool(CKA_SENSITIVE, false);
  if (rv == CKR_OK && !attributes.Has(CKA_EXTRACTABLE)) rv = attributes.SetBool(CKA_EXTRACTABLE, true);
  if (rv != CKR_OK) return rv;
  return EngineStoreSecretKey(session, attributes, keyType, mechanism, value, length, key);
}

bool EngineCopyParameter(CBuffer& target, const void* source, u32 length) {
  target.Erase();
  if (length == 0) return true;
  return source && target.SetData(source, length) == CKR_OK;
}
