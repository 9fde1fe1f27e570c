#include "winprov/ksp/KspSecret.h"

#include <cstring>
#include <string>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "winprov/CspErrorMap.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/ksp/KspCall.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspKeyAccess.h"
#include "winprov/ksp/KspMechanism.h"
#include "winprov/ksp/KspProvider.h"

namespace {

constexpr u32 kMaxHashName = 64;
constexpr u32 kMaxPoint = 1 + 2 * 66;
constexpr u32 kMaxKdfBytes = 0x10000;

KspKey* LookupKey(KspHandle handle) { return static_cast<KspKey*>(KspLookupHandle(handle, kKspKeyKind)); }

// The uncompressed point 04 || X || Y of a CKA_EC_POINT value, the form
// every token takes as the peer's public data.
bool UncompressedPoint(const std::vector<u8>& value, std::vector<u8>* point) {
  std::vector<u8> xy;
  if (!KeyBlobPointXY(value.data(), static_cast<u32>(value.size()), &xy) || xy.empty() || xy.size() > kMaxPoint - 1 ||
      (xy.size() & 1)) {
    return false;
  }
  point->assign(1, 0x04);
  point->insert(point->end(), xy.begin(), xy.end());
  return true;
}

// The peer's point, read from its object on the token.
bool ReadPeerPoint(KspProvider* provider, KspKey* peer, std::vector<u8>* point) {
  u32 session = peer->session, object = peer->object;
  if (!object && !peer->name.empty() && KspGetKeyObject(provider, peer, false, true, &session, &object) != 0)
    return false;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !session || !object) return false;
  CK_ATTRIBUTE attribute{CKA_EC_POINT, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > 2 * kMaxPoint) {
    return false;
  }
  std::vector<u8> value(attribute.ulValueLen);
  attribute.pValue = value.data();
  return functions->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK && UncompressedPoint(value, point);
}

u32 DoSecretAgreement(KspHandle providerHandle, KspHandle privateHandle, KspHandle publicHandle, KspHandle* out,
                      u32 flags) {
  KspTraceFlags(flags);
  if (flags & ~kKspSilentFlag) return kNteBadFlags;
  KspProvider* provider = KspGetProvider(providerHandle, nullptr, true);
  KspKey* privateKey = provider ? LookupKey(privateHandle) : nullptr;
  KspKey* publicKey = provider ? LookupKey(publicHandle) : nullptr;
  if (!privateKey || !publicKey || privateKey->secret || publicKey->secret) return kNteInvalidHandle;
  if (!out) return kNteInvalidParameter;
  *out = 0;
  std::vector<u8> point;
  if (!ReadPeerPoint(provider, publicKey, &point)) return kNteBadData;
  KspKey* secret = nullptr;
  if (const u32 rv = KspNewKey(&secret); rv != 0) return rv;
  secret->slotId = privateKey->slotId;
  u32 session = 0, object = 0;
  if (const u32 rv = KspGetKeyObject(provider, privateKey, true, KspSilent(provider, privateKey, flags), &session,
                                     &object);
      rv != 0) {
    KspFreeKey(secret);
    return rv;
  }
  secret->secret = true;
  secret->session = session;
  secret->privateObject = object;
  secret->object = publicKey->object;
  secret->kind = privateKey->kind;
  secret->peerPoint = std::move(point);
  *out = secret->handle;
  return 0;
}

u32 DoDeriveKey(KspHandle providerHandle, KspHandle secretHandle, const char16_t* kdfName,
                const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags) {
  TraceMessage("KSP - KDF '%s'", KspUtf8(kdfName).c_str());
  KspTraceFlags(flags);
  if (flags & ~kKspSilentFlag) return kNteBadFlags;
  if (!kdfName || std::u16string(kdfName, KspWideLength(kdfName, 64)) != u"HASH") return kNteNotSupported;
  KspProvider* provider = KspGetProvider(providerHandle, nullptr, true);
  KspKey* secret = provider ? LookupKey(secretHandle) : nullptr;
  if (!secret || !secret->secret) return kNteInvalidHandle;
  if (!result) return kNteInvalidParameter;
  KspHashKdf kdf;
  if (const u32 rv = KspParseKdfParameters(parameters, &kdf); rv != 0) return rv;
  const u32 digestLength = DigestLength(kdf.hash);
  if (!output) {
    *result = digestLength;
    return 0;
  }
  u32 written = 0;
  if (!KspHashSecret(secret->session, secret->privateObject, secret->peerPoint, kdf, output, outputLength,
                     &written)) {
    return kNteBadData;
  }
  *result = written;
  return 0;
}

u32 DoFreeSecret(KspHandle providerHandle, KspHandle secretHandle) {
  KspProvider* provider = KspGetProvider(providerHandle, nullptr, false);
  KspKey* secret = provider ? LookupKey(secretHandle) : nullptr;
  if (!secret || !secret->secret) return kNteInvalidHandle;
  // The session is its private key's, which goes on using it.
  KspFreeKey(secret);
  return 0;
}

}  // namespace

bool KspHashSecret(u32 session, u32 privateKey, const std::vector<u8>& peerPoint, const KspHashKdf& kdf,
                   u8* output, u32 outputLength, u32* written) {
  *written = 0;
  if (peerPoint.size() < 3) return false;
  // Z is the X coordinate of the shared point: as long as a coordinate.
  std::vector<u8> z((peerPoint.size() - 1) / 2);
  u32 zLength = static_cast<u32>(z.size());
  const CK_RV rv = HelperPkcs11DeriveEcdh(session, CKM_ECDH1_DERIVE, privateKey, 0, peerPoint.data(),
                                          static_cast<u32>(peerPoint.size()), nullptr, 0, z.data(), &zLength);
  if (rv != CKR_OK || zLength != z.size()) {
    SecureWipe(z.data(), static_cast<u32>(z.size()));
    return false;
  }
  std::vector<u8> input;
  input.reserve(kdf.prepend.size() + z.size() + kdf.append.size());
  input.insert(input.end(), kdf.prepend.begin(), kdf.prepend.end());
  input.insert(input.end(), z.begin(), z.end());
  input.insert(input.end(), kdf.append.begin(), kdf.append.end());
  SecureWipe(z.data(), static_cast<u32>(z.size()));
  u8 digest[kSha512Length];
  u32 length = sizeof digest;
  const bool ok = DigestCompute(kdf.hash, input.data(), static_cast<u32>(input.size()), digest, &length);
  SecureWipe(input.data(), static_cast<u32>(input.size()));
  if (!ok) return false;
  *written = outputLength < length ? outputLength : length;
  std::memcpy(output, digest, *written);
  SecureWipe(digest, sizeof digest);
  return true;
}

u32 KspParseKdfParameters(const KspBufferDesc* parameters, KspHashKdf* kdf) {
  kdf->hash = 0;
  kdf->prepend.clear();
  kdf->append.clear();
  u32 status = 0;
  if (parameters && parameters->cBuffers && !parameters->pBuffers) return kNteInvalidParameter;
  for (u32 i = 0; parameters && i < parameters->cBuffers; ++i) {
    const KspBuffer& buffer = parameters->pBuffers[i];
    const auto* bytes = static_cast<const u8*>(buffer.pvBuffer);
    if (buffer.cbBuffer && !bytes) return kNteInvalidParameter;
    switch (buffer.BufferType) {
      case kKspKdfHashAlgorithm: {
        if (buffer.cbBuffer < 3) break;
        std::u16string name(buffer.cbBuffer > kMaxHashName * 2 ? kMaxHashName : buffer.cbBuffer / 2, u'\0');
        std::memcpy(name.data(), bytes, name.size() * 2);
        const u32 hash = KspHashMechanism(name.c_str());
        if (hash == 0) {
          status = kNteBadAlgid;
        } else {
          kdf->hash = hash;
        }
        break;
      }
      case kKspKdfSecretPrepend:
      case kKspKdfSecretAppend: {
        std::vector<u8>& target = buffer.BufferType == kKspKdfSecretPrepend ? kdf->prepend : kdf->append;
        if (target.size() + buffer.cbBuffer > kMaxKdfBytes) return kNteNoMemory;
        target.insert(target.end(), bytes, bytes + buffer.cbBuffer);
        break;
      }
      default:
        TraceMessage("KSP - Unknown secret agreement parameter %u (%u bytes)", buffer.BufferType, buffer.cbBuffer);
        break;
    }
  }
  if (status != 0) return status;
  if (kdf->hash == 0) kdf->hash = CKM_SHA_1;
  return 0;
}

namespace kspop {

u32 SecretAgreement(KspHandle provider, KspHandle privateKey, KspHandle publicKey, KspHandle* secret, u32 flags) {
  return KspRun("SecretAgreement", [&] { return DoSecretAgreement(provider, privateKey, publicKey, secret, flags); });
}

u32 DeriveKey(KspHandle provider, KspHandle secret, const char16_t* kdf, const KspBufferDesc* parameters, u8* output,
              u32 outputLength, u32* result, u32 flags) {
  return KspRun("DeriveKey", [&] {
    return DoDeriveKey(provider, secret, kdf, parameters, output, outputLength, result, flags);
  });
}

u32 FreeSecret(KspHandle provider, KspHandle secret) {
  return KspRun("FreeSecret", [&] { return DoFreeSecret(provider, secret); });
}

}  // namespace kspop
