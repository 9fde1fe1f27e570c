#include "winprov/ksp/KspMechanism.h"

#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"
#include "rpc/SerializeKSP.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ksp/KspKey.h"

namespace {

struct HashName {
  const char16_t* name;
  u32 mechanism;
  u32 mgf;
};
constexpr HashName kHashes[] = {
    {u"SHA1", CKM_SHA_1, CKG_MGF1_SHA1},
    {u"SHA256", CKM_SHA256, CKG_MGF1_SHA256},
    {u"SHA384", CKM_SHA384, CKG_MGF1_SHA384},
    {u"SHA512", CKM_SHA512, CKG_MGF1_SHA512},
};
constexpr u32 kCkmSha224 = 0x255;

void PutU32(std::vector<u8>& out, u32 at, u32 value) {
  for (u32 i = 0; i < 4; ++i) out[at + i] = static_cast<u8>(value >> (8 * i));
}

// The internal CK_RSA_PKCS_PSS_PARAMS: hash, MGF, salt length.
void PssParameter(u32 hash, u32 saltLength, Pkcs11CmsMechanism* mechanism) {
  mechanism->parameter.assign(kPssParameterSize, 0);
  PutU32(mechanism->parameter, 0, hash);
  PutU32(mechanism->parameter, 4, KspMgfOfHash(hash));
  PutU32(mechanism->parameter, 8, saltLength);
}

u32 Pkcs1Plan(const void* padding, const u8* hash, u32 hashLength, KspSignPlan* plan) {
  plan->mechanism.type = CKM_RSA_PKCS;
  const auto* info = static_cast<const KspPkcs1PaddingInfo*>(padding);
  if (!info || !info->pszAlgId) return 0;
  const u32 digest = KspHashMechanism(info->pszAlgId);
  if (digest == 0) return kNteInvalidParameter;
  u32 length = 0;
  if (!HelperPkcs11BuildDigestInfo(digest, hash, hashLength, nullptr, &length)) return kNteInvalidParameter;
  plan->data.assign(length, 0);
  if (!HelperPkcs11BuildDigestInfo(digest, hash, hashLength, plan->data.data(), &length))
    return kNteInvalidParameter;
  plan->data.resize(length);
  plan->prepared = true;
  return 0;
}

u32 PssPlan(const void* padding, KspSignPlan* plan) {
  plan->mechanism.type = CKM_RSA_PKCS_PSS;
  const auto* info = static_cast<const KspPssPaddingInfo*>(padding);
  if (!info) return 0;
  const u32 digest = info->pszAlgId ? KspHashMechanism(info->pszAlgId) : 0;
  if (digest == 0) return kNteInvalidParameter;
  // The standard parameter with the real hash: the data is the digest.
  PssParameter(digest, info->cbSalt, &plan->mechanism);
  return 0;
}

// The library's own engines take a PSS parameter whose hash is 0 as the
// sign of a finished digest (the hash then follows from its length); an
// external library gets the standard parameter.
void CoreForm(u32 hashLength, KspSignPlan* plan) {
  std::vector<u8>& parameter = plan->mechanism.parameter;
  if (plan->mechanism.type != CKM_RSA_PKCS_PSS || parameter.size() != kPssParameterSize) return;
  const u32 digest = parameter[0] | parameter[1] << 8 | parameter[2] << 16 | static_cast<u32>(parameter[3]) << 24;
  if (DigestLength(digest) == hashLength && HelperPkcs11IsBuiltIn()) PutU32(parameter, 0, 0);
}

}  // namespace

u32 KspHashMechanism(const char16_t* name) {
  TraceMessage("KSP - Algorithm '%s'", KspUtf8(name).c_str());
  if (!name) return 0;
  for (const HashName& hash : kHashes) {
    if (std::u16string(name) == hash.name) return hash.mechanism;
  }
  return 0;
}

u32 KspMgfOfHash(u32 hash) {
  if (hash == kCkmSha224) return CKG_MGF1_SHA224;
  for (const HashName& known : kHashes) {
    if (known.mechanism == hash) return known.mgf;
  }
  return CKG_MGF1_SHA1;
}

KspSignPlan::~KspSignPlan() {
  if (!data.empty()) SecureWipe(data.data(), static_cast<u32>(data.size()));
}

u32 KspSignMechanism(u32 kind, const void* padding, u32 flags, const u8* hash, u32 hashLength,
                     KspSignPlan* plan) {
  plan->mechanism.Clear();
  plan->prepared = false;
  plan->data.clear();
  if (flags & kKspPadPkcs1) return Pkcs1Plan(padding, hash, hashLength, plan);
  if (flags & kKspPadPss) {
    const u32 rv = PssPlan(padding, plan);
    if (rv == 0) CoreForm(hashLength, plan);
    return rv;
  }
  // A raw private operation on the caller's bytes would decrypt for it:
  // an RSA key signs only with a padding.
  if (KspKindIsEc(kind)) {
    plan->mechanism.type = CKM_ECDSA;
    return 0;
  }
  return kNteInvalidParameter;
}

u32 KspCipherMechanism(const void* padding, u32 flags, Pkcs11CmsMechanism* mechanism) {
  mechanism->Clear();
  if (flags & kKspPadPkcs1) {
    mechanism->type = CKM_RSA_PKCS;
    return 0;
  }
  if (flags & kKspPadOaep) {
    mechanism->type = CKM_RSA_PKCS_OAEP;
    const auto* info = static_cast<const KspOaepPaddingInfo*>(padding);
    if (!info) return 0;
    const u32 digest = info->pszAlgId ? KspHashMechanism(info->pszAlgId) : 0;
    if (digest == 0) return kNteInvalidParameter;
    if (info->cbLabel && !info->pbLabel) return kNteInvalidParameter;
    mechanism->parameter.assign(kOaepParameterSize, 0);
    PutU32(mechanism->parameter, 0, digest);
    PutU32(mechanism->parameter, 4, KspMgfOfHash(digest));
    PutU32(mechanism->parameter, 8, CKZ_DATA_SPECIFIED);
    if (info->cbLabel) mechanism->sourceData.assign(info->pbLabel, info->pbLabel + info->cbLabel);
    return 0;
  }
  if (flags & kKspNoPadding) {
    mechanism->type = CKM_RSA_X_509;
    return 0;
  }
  return kNteInvalidParameter;
}
