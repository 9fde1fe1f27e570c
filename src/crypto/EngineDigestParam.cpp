#include "crypto/EngineDigestParam.h"

#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"

namespace {

// Pbkdf2HmacSha1 keeps the salt and its block counter in one 128-byte area.
constexpr u32 kMaxSaltLength = 124;

// A copy of length bytes; a null source of non-zero length is no value.
bool CopyBytes(CBuffer& target, const void* source, u32 length) {
  target.Erase();
  if (length == 0) return true;
  return source && target.SetData(source, length) == CKR_OK;
}

}  // namespace

CEngineDigestParam::CEngineDigestParam(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineDigest(session, mechanism) {}

CEngineDigestParam::~CEngineDigestParam() {
  SecureWipe(&parameters_, sizeof parameters_);
  password_.Erase();
  salt_.Erase();
  prfData_.Erase();
}

CK_RV CEngineDigestParam::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // The key is refused below; the base has no usage attribute to read for it.
  const CK_RV rv = CEngine::Init(operation, mechanism, operation == kEngineDigest ? 0 : key);
  if (rv != CKR_OK) {
    TraceMessage("EngineDigest - Generic initialization failed");
    return rv;
  }
  if (operation != kEngineDigest) {
    TraceMessage("EngineDigest - Operation not supported");
    return CKR_MECHANISM_INVALID;
  }
  if (key != 0) {
    TraceMessage("EngineDigest - Digest operation has no key parameter");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (!mechanism || !mechanism->pParameter || mechanism->ulParameterLen < sizeof(CK_PKCS5_PBKD2_PARAMS)) {
    TraceMessage("EngineDigest - Bad parameter size");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_PKCS5_PBKD2_PARAMS given;
  std::memcpy(&given, mechanism->pParameter, sizeof given);
  // The derivation cannot take a longer salt: refusing it here keeps Digest
  // from answering a block it never computed.
  if (given.saltSource != CKZ_SALT_SPECIFIED || given.prf != CKP_PKCS5_PBKD2_HMAC_SHA1 ||
      given.ulSaltSourceDataLen > kMaxSaltLength) {
    TraceMessage("EngineDigest - Unsupported parameter specified");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if ((given.ulPrfDataLen && !given.pPrfData) || (given.ulPasswordLen && !given.pPassword) ||
      (given.ulSaltSourceDataLen && !given.pSaltSourceData)) {
    TraceMessage("EngineDigest - Bad parameter size");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  parameters_ = given;
  if (!CopyBytes(prfData_, given.pPrfData, given.ulPrfDataLen) ||
      !CopyBytes(password_, given.pPassword, given.ulPasswordLen) ||
      !CopyBytes(salt_, given.pSaltSourceData, given.ulSaltSourceDataLen)) {
    TraceMessage("EngineDigest - Out of memory");
    return CKR_HOST_MEMORY;
  }
  SecureWipe(&given, sizeof given);
  return CKR_OK;
}

CK_RV CEngineDigestParam::Digest(CBuffer&, CBuffer& output) {
  if (operation_ != kEngineDigest) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (output.GetLength() < kSha1Length) {
    output.SetLength(kSha1Length);
    TraceMessage("EngineDigest - Digest buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  // Only the first block is answered, so only the first block is derived.
  if (!Pbkdf2HmacSha1(password_.GetData(), password_.GetLength(), salt_.GetData(), salt_.GetLength(),
                      parameters_.iterations, output.GetData(), kSha1Length)) {
    TraceMessage("EngineDigest - Key derivation failed");
    return CKR_FUNCTION_FAILED;
  }
  return output.SetLength(kSha1Length);
}

CK_RV CEngineDigestParam::DigestUpdate(CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineDigestParam::DigestKey(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineDigestParam::DigestFinal(CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
