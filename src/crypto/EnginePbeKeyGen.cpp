#include "crypto/EnginePbeKeyGen.h"

#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Pkcs12Key.h"

namespace {

constexpr u32 kKeyLength = 24;
constexpr u32 kIvLength = 8;

}  // namespace

CEnginePbeKeyGen::CEnginePbeKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineSecretKeyGen(session, mechanism, CKK_DES3) {}

CEnginePbeKeyGen::~CEnginePbeKeyGen() {
  password_.Erase();
  salt_.Erase();
}

CK_RV CEnginePbeKeyGen::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("Engine PbeKeyGen - Generic initialization failed");
    return rv;
  }
  if (operation != kEngineGenerate || key != 0) {
    TraceMessage("Engine PbeKeyGen - Operation not supported by mechanism");
    return CKR_MECHANISM_INVALID;
  }
  if (!mechanism || !mechanism->pParameter || mechanism->ulParameterLen != sizeof(CK_PBE_PARAMS)) {
    TraceMessage("Engine PbeKeyGen - Bad parameter size");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_PBE_PARAMS given;
  std::memcpy(&given, mechanism->pParameter, sizeof given);
  if (given.ulIteration > kEngineMaxIterations || (given.ulPasswordLen && !given.pPassword) ||
      (given.ulSaltLen && !given.pSalt)) {
    TraceMessage("Engine PbeKeyGen - Unsupported parameter specified");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (!EngineCopyParameter(password_, given.pPassword, given.ulPasswordLen) ||
      !EngineCopyParameter(salt_, given.pSalt, given.ulSaltLen)) {
    TraceMessage("Engine PbeKeyGen - Out of memory");
    return CKR_HOST_MEMORY;
  }
  iterations_ = given.ulIteration;
  initVector_ = given.pInitVector;
  SecureWipe(&given, sizeof given);
  return CKR_OK;
}

CK_RV CEnginePbeKeyGen::GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  if (operation_ != kEngineGenerate) {
    TraceMessage("Engine PbeKeyGen - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  CK_RV rv = CheckTemplate(attributes);
  if (rv != CKR_OK) return rv;
  u32 length = 0;
  if (attributes.GetUlong(CKA_VALUE_LEN, &length) == CKR_OK && length != kKeyLength) {
    TraceMessage("Engine PbeKeyGen - CKA_VALUE_LEN does not suit the key");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  attributes.Remove(CKA_VALUE_LEN);
  CBuffer value;
  u8 iv[kIvLength];
  if (value.SetLength(kKeyLength) != CKR_OK) return CKR_HOST_MEMORY;
  const u8* password = password_.GetLength() ? password_.GetData() : nullptr;
  const u8* salt = salt_.GetLength() ? salt_.GetData() : nullptr;
  if (Pkcs12DeriveKeyFromBytes(CKM_SHA_1, password, password_.GetLength(), kPkcs12IdKey, salt,
                               salt_.GetLength(), iterations_, value.GetData(), kKeyLength) != 0 ||
      Pkcs12DeriveKeyFromBytes(CKM_SHA_1, password, password_.GetLength(), kPkcs12IdIv, salt,
                               salt_.GetLength(), iterations_, iv, kIvLength) != 0) {
    TraceMessage("Engine PbeKeyGen - Key derivation failed");
    return CKR_FUNCTION_FAILED;
  }
  rv = EngineStorePasswordKey(Session(), attributes, CKK_DES3, GetMechanism(), value.GetData(), kKeyLength,
                              key);
  if (rv == CKR_OK && initVector_) std::memcpy(initVector_, iv, kIvLength);
  SecureWipe(iv, sizeof iv);
  return rv;
}
