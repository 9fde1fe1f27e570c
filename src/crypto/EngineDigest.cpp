#include "crypto/EngineDigest.h"

#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u32 kStateLength = sizeof(CSoftDigest);

// The MAC mechanisms sign and verify with a key; the plain digests only digest.
constexpr CK_MECHANISM_TYPE kMacMechanisms[] = {CKM_MD5_HMAC,    CKM_SHA_1_HMAC,  CKM_SHA224_HMAC,
                                                CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC,
                                                CKM_AES_CMAC};

bool IsMacMechanism(CK_MECHANISM_TYPE mechanism) {
  for (CK_MECHANISM_TYPE mac : kMacMechanisms)
    if (mac == mechanism) return true;
  return false;
}

// Equal length and bytes, without an early exit on the first difference.
bool MacEquals(const CBuffer& a, const CBuffer& b) {
  if (a.GetLength() != b.GetLength()) return false;
  u8 difference = 0;
  for (u32 i = 0; i < a.GetLength(); ++i) difference |= a.GetData()[i] ^ b.GetData()[i];
  return difference == 0;
}

}  // namespace

CEngineDigest::CEngineDigest(CSession* session, CK_MECHANISM_TYPE mechanism) : CEngine(session, mechanism) {
  std::memset(&context_, 0, sizeof context_);
  mechanismInfo_ = {0, 0, CKF_DIGEST};
}

CEngineDigest::~CEngineDigest() {
  SecureWipe(&context_, sizeof context_);
  keyValue_.Erase();
}

CK_RV CEngineDigest::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // A digest takes no key, so the base has no usage attribute to read for it;
  // the key is refused below instead.
  CK_RV rv = CEngine::Init(operation, mechanism, operation == kEngineDigest ? 0 : key);
  if (rv != CKR_OK) {
    TraceMessage("EngineDigest - Generic initialization failed");
    return rv;
  }
  const CK_MECHANISM_TYPE type = mechanism ? mechanism->mechanism : mechanism_;
  const bool mac = IsMacMechanism(type);
  keyValue_.Erase();
  if (operation == kEngineDigest && !mac) {
    if (key != 0) {
      TraceMessage("EngineDigest - Key not allowed");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    if (mechanism && mechanism->ulParameterLen != 0) {
      TraceMessage("EngineDigest - Parameter not allowed");
      return CKR_MECHANISM_PARAM_INVALID;
    }
  } else if ((operation == kEngineSign || operation == kEngineVerify) && mac) {
    if (!LoadKeyValue(key)) {
      TraceMessage("EngineDigest - Unable to load key value");
      return CKR_MECHANISM_PARAM_INVALID;
    }
  } else {
    // Also a MAC without key as a digest, or a keyless digest as a MAC.
    TraceMessage("EngineDigest - Operation not supported");
    return CKR_MECHANISM_INVALID;
  }
  rv = CSoftDigest::Init(&context_, type, keyValue_.GetData(), keyValue_.GetLength());
  if (rv != CKR_OK) {
    TraceMessage("EngineDigest - Initialization failed");
    return rv;
  }
  return CKR_OK;
}

bool CEngineDigest::LoadKeyValue(CK_OBJECT_HANDLE key) {
  keyValue_.Erase();
  if (!session_ || key == 0) return false;
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  if (Session().GetAttributeValue(key, &value, 1, true) != CKR_OK) return false;
  if (value.ulValueLen == 0 || value.ulValueLen == CK_UNAVAILABLE_INFORMATION) return false;
  const u32 length = value.ulValueLen;
  if (keyValue_.SetLength(length) != CKR_OK) return false;
  value.pValue = keyValue_.GetData();
  if (Session().GetAttributeValue(key, &value, 1, true) != CKR_OK || value.ulValueLen > length) {
    keyValue_.Erase();
    return false;
  }
  keyValue_.SetLength(value.ulValueLen);
  return keyValue_.GetLength() > 0;
}

CK_RV CEngineDigest::GetOperationState(CBuffer& state) {
  if (state.GetLength() < kStateLength) {
    state.SetLength(kStateLength);
    TraceMessage("EngineDigest - Failed to get operation state, buffer too small (%u needed)", kStateLength);
    return CKR_BUFFER_TOO_SMALL;
  }
  CSoftDigest copy = context_;
  // The key reference is an address in this process, of no use to a caller.
  copy.key = nullptr;
  copy.keyLength = 0;
  const CK_RV rv = state.SetData(&copy, kStateLength);
  SecureWipe(&copy, sizeof copy);
  return rv;
}

CK_RV CEngineDigest::SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                       CK_OBJECT_HANDLE authenticationKey) {
  if (encryptionKey != 0 || authenticationKey != 0) {
    TraceMessage("EngineDigest - Failed to set operation state, key not needed");
    return CKR_KEY_NOT_NEEDED;
  }
  CSoftDigest restored;
  bool valid = state.GetLength() == kStateLength;
  if (valid) {
    std::memcpy(&restored, state.GetData(), kStateLength);
    // The saved bytes come from the caller: they must describe this engine's
    // digest, since the context trusts its mechanism and output length, and a
    // MAC state is useless without its key, which a state never carries.
    valid = restored.mechanism == mechanism_ && !IsMacMechanism(mechanism_) &&
            restored.outputLength == DigestLength(mechanism_) && restored.outputLength != 0;
  }
  if (!valid) {
    SecureWipe(&restored, sizeof restored);
    TraceMessage("EngineDigest - Failed to set operation state, invalid data");
    return CKR_SAVED_STATE_INVALID;
  }
  restored.key = nullptr;
  restored.keyLength = 0;
  context_ = restored;
  SecureWipe(&restored, sizeof restored);
  operation_ = kEngineDigest;
  return CKR_OK;
}

CK_RV CEngineDigest::Digest(CBuffer& data, CBuffer& output) {
  if (operation_ != kEngineDigest) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const u32 size = context_.outputLength;
  if (output.GetLength() < size) {
    output.SetLength(size);
    TraceMessage("EngineDigest - Digest buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  CK_RV rv = context_.Update(data.GetData(), data.GetLength());
  if (rv != CKR_OK) {
    TraceMessage("EngineDigest - HashUpdate failed");
    return rv;
  }
  u32 length = output.GetLength();
  rv = context_.Final(output.GetData(), &length);
  if (rv != CKR_OK) {
    TraceMessage("EngineDigest - HashFinal failed");
    return rv;
  }
  return output.SetLength(size);
}

CK_RV CEngineDigest::DigestUpdate(CBuffer& data) {
  if (operation_ != kEngineDigest) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const CK_RV rv = context_.Update(data.GetData(), data.GetLength());
  if (rv != CKR_OK) {
    operation_ = kEngineIdle;
    TraceMessage("EngineDigest - Digest data failed");
    return rv;
  }
  return CKR_OK;
}

CK_RV CEngineDigest::DigestKey(CK_OBJECT_HANDLE key) {
  if (!LoadKeyValue(key)) {
    TraceMessage("EngineDigest - Unable to load key value");
    return CKR_KEY_INDIGESTIBLE;
  }
  const CK_RV rv = DigestUpdate(keyValue_);
  // Digested keys are not kept: the context holds no reference to them.
  keyValue_.Erase();
  return rv;
}

CK_RV CEngineDigest::DigestFinal(CBuffer& output) {
  if (operation_ != kEngineDigest) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const u32 size = context_.outputLength;
  if (output.GetLength() < size) {
    output.SetLength(size);
    TraceMessage("EngineDigest - Digest buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  u32 length = output.GetLength();
  const CK_RV rv = context_.Final(output.GetData(), &length);
  if (rv != CKR_OK) {
    TraceMessage("EngineDigest - Finalize digest failed");
    return rv;
  }
  return output.SetLength(size);
}

CK_RV CEngineDigest::Sign(CBuffer& data, CBuffer& signature) {
  if (operation_ != kEngineSign) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const u32 size = context_.outputLength;
  if (signature.GetLength() < size) {
    signature.SetLength(size);
    TraceMessage("EngineDigest - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineDigest;
  const CK_RV rv = Digest(data, signature);
  operation_ = kEngineIdle;
  return rv;
}

CK_RV CEngineDigest::Verify(CBuffer& signature, CBuffer& data) {
  if (operation_ != kEngineVerify) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  CBuffer mac;
  CK_RV rv = mac.SetLength(context_.outputLength);
  if (rv != CKR_OK) {
    operation_ = kEngineIdle;
    TraceMessage("EngineDigest - Out of memory");
    return rv;
  }
  operation_ = kEngineDigest;
  rv = Digest(data, mac);
  operation_ = kEngineIdle;
  if (rv != CKR_OK) return rv;
  if (!MacEquals(mac, signature)) {
    TraceMessage("EngineDigest - Signature invalid");
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

u32 EngineDigestSize(CK_MECHANISM_TYPE mechanism) { return DigestLength(mechanism); }

CK_RV EngineDigestInit(CSoftDigest* context, CK_MECHANISM_TYPE mechanism, const u8* key, u32 keyLength) {
  return CSoftDigest::Init(context, mechanism, key, keyLength);
}

CK_RV EngineDigestUpdate(CSoftDigest* context, const void* data, u32 length) {
  if (!context) return CKR_ARGUMENTS_BAD;
  return context->Update(data, length);
}

CK_RV EngineDigestFinal(CSoftDigest* context, u8* output, u32* length) {
  if (!context) return CKR_ARGUMENTS_BAD;
  return context->Final(output, length);
}
