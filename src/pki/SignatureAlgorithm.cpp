#include "pki/SignatureAlgorithm.h"

#include <cstring>
#include <string_view>

#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

// PKCS#11 v2.40 CKM_AES_CCM; id-aes128-CCM names this mode, not CMAC.
constexpr u32 kMechanismAesCcm = 0x1088;
constexpr u32 kNoDigest = 0xFFFFFFFF;

constexpr const char* kOidRsaPss = "1.2.840.113549.1.1.10";
constexpr const char* kOidSha1 = "1.3.14.3.2.26";
constexpr const char* kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kOidSha384 = "2.16.840.1.101.3.4.2.2";
constexpr const char* kOidSha512 = "2.16.840.1.101.3.4.2.3";

struct MechanismOid {
  u32 mechanism;
  const char* oid;
};

constexpr MechanismOid kMechanismOids[] = {
    {CKM_RSA_PKCS, "1.2.840.113549.1.1.1"},
    {CKM_MD5_RSA_PKCS, "1.2.840.113549.1.1.4"},
    {CKM_SHA1_RSA_PKCS, "1.2.840.113549.1.1.5"},
    {CKM_RSA_PKCS_PSS, "1.2.840.113549.1.1.10"},
    {CKM_SHA1_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,1.3.14.3.2.26"},
    {CKM_SHA256_RSA_PKCS, "1.2.840.113549.1.1.11"},
    {CKM_SHA384_RSA_PKCS, "1.2.840.113549.1.1.12"},
    {CKM_SHA512_RSA_PKCS, "1.2.840.113549.1.1.13"},
    {CKM_SHA256_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1"},
    {CKM_SHA384_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.2"},
    {CKM_SHA512_RSA_PKCS_PSS, "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.3"},
    {CKM_SHA224_RSA_PKCS, "1.2.840.113549.1.1.14"},
    {CKM_MD5, "1.2.840.113549.2.5"},
    {CKM_SHA_1, "1.3.14.3.2.26"},
    {CKM_SHA256, "2.16.840.1.101.3.4.2.1"},
    {CKM_SHA224, "2.16.840.1.101.3.4.2.4"},
    {CKM_SHA384, "2.16.840.1.101.3.4.2.2"},
    {CKM_SHA512, "2.16.840.1.101.3.4.2.3"},
    {CKM_ECDSA, "1.2.840.10045.2.1"},
    {CKM_ECDSA_SHA1, "1.2.840.10045.4.1"},
    {CKM_ECDSA_SHA224, "1.2.840.10045.4.3.1"},
    {CKM_ECDSA_SHA256, "1.2.840.10045.4.3.2"},
    {CKM_ECDSA_SHA384, "1.2.840.10045.4.3.3"},
    {CKM_ECDSA_SHA512, "1.2.840.10045.4.3.4"},
};

// OIDs that are recognised but never written.
constexpr MechanismOid kExtraOids[] = {
    {CKM_ECDH1_DERIVE, "1.3.133.16.840.63.0.2"},  {CKM_SHA_1_HMAC, "1.2.840.113549.2.7"},
    {CKM_SHA224_HMAC, "1.2.840.113549.2.8"},      {CKM_SHA256_HMAC, "1.2.840.113549.2.9"},
    {CKM_SHA384_HMAC, "1.2.840.113549.2.10"},     {CKM_SHA512_HMAC, "1.2.840.113549.2.11"},
    {kMechanismAesCcm, "2.16.840.1.101.3.4.1.7"},
};

// The PSS mechanism and digest that a PSS hash OID selects.
struct PssHash {
  const char* hashOid;
  u32 combined;
  u32 digest;
};

constexpr PssHash kPssHashes[] = {
    {kOidSha1, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1},
    {kOidSha256, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256},
    {kOidSha384, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384},
    {kOidSha512, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512},
};

struct Split {
  u32 combined;
  u32 digest;
  u32 raw;
};

constexpr Split kSplits[] = {
    {CKM_RSA_PKCS, 0, CKM_RSA_PKCS},
    {CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS},
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKM_RSA_PKCS_PSS},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256, CKM_RSA_PKCS},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384, CKM_RSA_PKCS},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512, CKM_RSA_PKCS},
    {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKM_RSA_PKCS_PSS},
    {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKM_RSA_PKCS_PSS},
    {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKM_RSA_PKCS_PSS},
    {CKM_SHA224_RSA_PKCS, CKM_SHA224, CKM_RSA_PKCS},
    {CKM_ECDSA, 0, CKM_ECDSA},
    {CKM_ECDSA_SHA1, CKM_SHA_1, CKM_ECDSA},
    {CKM_ECDSA_SHA224, CKM_SHA224, CKM_ECDSA},
    {CKM_ECDSA_SHA256, CKM_SHA256, CKM_ECDSA},
    {CKM_ECDSA_SHA384, CKM_SHA384, CKM_ECDSA},
    {CKM_ECDSA_SHA512, CKM_SHA512, CKM_ECDSA},
};

struct KeySignature {
  u32 keyType;
  u32 digest;
  u32 combined;
};

constexpr KeySignature kKeySignatures[] = {
    {CKK_RSA, CKM_MD5, CKM_MD5_RSA_PKCS},
    {CKK_RSA, CKM_SHA_1, CKM_SHA1_RSA_PKCS},
    {CKK_RSA, CKM_SHA256, CKM_SHA256_RSA_PKCS},
    {CKK_RSA, CKM_SHA224, CKM_SHA224_RSA_PKCS},
    {CKK_RSA, CKM_SHA384, CKM_SHA384_RSA_PKCS},
    {CKK_RSA, CKM_SHA512, CKM_SHA512_RSA_PKCS},
    {CKK_RSA, kNoDigest, CKM_RSA_PKCS},
    {CKK_EC, CKM_SHA_1, CKM_ECDSA_SHA1},
    {CKK_EC, CKM_SHA256, CKM_ECDSA_SHA256},
    {CKK_EC, CKM_SHA224, CKM_ECDSA_SHA224},
    {CKK_EC, CKM_SHA384, CKM_ECDSA_SHA384},
    {CKK_EC, CKM_SHA512, CKM_ECDSA_SHA512},
    {CKK_EC, kNoDigest, CKM_ECDSA},
};

void SetOut(u32* out, u32 value) {
  if (out) *out = value;
}

const PssHash* FindPssHash(std::string_view hashOid) {
  for (const PssHash& entry : kPssHashes)
    if (hashOid == entry.hashOid) return &entry;
  return nullptr;
}

// The PSS mechanism of a text's hash part; none selects the raw mechanism.
u32 PssMechanism(const char* hashOid) {
  if (!hashOid) return CKM_RSA_PKCS_PSS;
  const PssHash* hash = FindPssHash(hashOid);
  return hash ? hash->combined : CKM_RSA_PKCS_PSS;
}

u32 FindOid(std::string_view oid) {
  for (const MechanismOid& entry : kMechanismOids)
    if (!std::strchr(entry.oid, ',') && oid == entry.oid) return entry.mechanism;
  for (const MechanismOid& entry : kExtraOids)
    if (oid == entry.oid) return entry.mechanism;
  return 0;
}

void CopyText(char* out, u32 capacity, const char* text) {
  const size_t length = strnlen(text, capacity - 1);
  std::memcpy(out, text, length);
  out[length] = 0;
}

// One element of the given tag at the start of [data, data + length): its
// content and the bytes after it. Indefinite lengths are not DER.
bool TakeElement(const u8*& data, u32& length, u8 tag, DerValue* content) {
  if (length < 2 || data[0] != tag || data[1] == 0x80) return false;
  const u8* body = nullptr;
  u32 bodyLength = 0;
  u32 header = 0;
  if (DerGetValue(data, length, &body, &bodyLength, &header) != 0) return false;
  *content = {body, bodyLength};
  data += header + bodyLength;
  length -= header + bodyLength;
  return true;
}

// An [n] EXPLICIT field holding exactly one element of the inner tag.
bool TakeExplicit(const u8*& data, u32& length, u8 field, u8 innerTag, DerValue* whole) {
  DerValue wrapper{};
  if (!TakeElement(data, length, field, &wrapper)) return false;
  const u8* inner = wrapper.data;
  u32 innerLength = wrapper.length;
  DerValue content{};
  if (!TakeElement(inner, innerLength, innerTag, &content) || innerLength != 0) return false;
  *whole = wrapper;
  return true;
}

// The hash OID text of DER RSASSA-PSS-params (RFC 4055); absent parameters
// and absent fields mean SHA-1. False for malformed parameters or a trailer
// field other than 1.
bool DecodePssHash(const DerValue& parameters, char* hashOid, u32 capacity) {
  CopyText(hashOid, capacity, kOidSha1);
  if (parameters.length == 0) return true;
  const u8* data = parameters.data;
  u32 length = parameters.length;
  DerValue sequence{};
  if (!data || !TakeElement(data, length, 0x30, &sequence) || length != 0) return false;
  data = sequence.data;
  length = sequence.length;
  DerValue field{};
  if (length && data[0] == 0xA0) {
    if (!TakeExplicit(data, length, 0xA0, 0x30, &field)) return false;
    DerAlgorithm hash{};
    if (DerDecodeAlgorithm(field.data, field.length, &hash) != 0) return false;
    CopyText(hashOid, capacity, hash.oid.text);
  }
  if (length && data[0] == 0xA1 && !TakeExplicit(data, length, 0xA1, 0x30, &field)) return false;
  if (length && data[0] == 0xA2 && !TakeExplicit(data, length, 0xA2, 0x02, &field)) return false;
  if (length && data[0] == 0xA3) {
    if (!TakeExplicit(data, length, 0xA3, 0x02, &field)) return false;
    DerUInt32 trailer{};
    if (DerDecodeUInt32(field.data, field.length, &trailer, 0x02) != 0 || trailer.value != 1) return false;
  }
  return length == 0;
}

}  // namespace

const char* CertificateMechanismToOid(u32 mechanism) {
  for (const MechanismOid& entry : kMechanismOids)
    if (entry.mechanism == mechanism) return entry.oid;
  TraceMessage("Certificate - Mechanism 0x%.8X not supported", mechanism);
  return nullptr;
}

u32 CertificateOidToMechanism(const char* oidText) {
  if (!oidText) return 0;
  const char* comma = std::strchr(oidText, ',');
  const std::string_view oid = comma ? std::string_view(oidText, comma - oidText) : std::string_view(oidText);
  if (oid == kOidRsaPss) return PssMechanism(comma ? comma + 1 : nullptr);
  const u32 mechanism = FindOid(oid);
  if (mechanism == 0) TraceMessage("Certificate - Mechanism %s not supported", oidText);
  return mechanism;
}

bool CertificateSplitMechanism(const char* oidText, u32* digest, u32* raw, u32* combined) {
  u32 mechanism = CertificateOidToMechanism(oidText);
  if (mechanism == CKM_RSA_PKCS_PSS) {
    // A hash we cannot honour must not turn into some other hash.
    if (std::strchr(oidText, ',')) return false;
    // Without parameters RSASSA-PSS means SHA-1 throughout (RFC 4055).
    mechanism = CKM_SHA1_RSA_PKCS_PSS;
  }
  for (const Split& entry : kSplits) {
    if (entry.combined != mechanism) continue;
    SetOut(digest, entry.digest);
    SetOut(raw, entry.raw);
    SetOut(combined, entry.combined);
    return true;
  }
  return false;
}

u32 CertificateSignatureMechanism(u32 keyType, u32 digest) {
  for (const KeySignature& entry : kKeySignatures)
    if (entry.keyType == keyType && entry.digest == digest) return entry.combined;
  return 0;
}

u32 CertificateAlgorithmKeyType(const char* oidText) {
  u32 raw = 0;
  if (CertificateSplitMechanism(oidText, nullptr, &raw, nullptr) && raw == CKM_ECDSA) return CKK_EC;
  return CKK_RSA;
}

const char* DerAlgorithmToMechanism(const DerAlgorithm& algorithm, u32* digest, u32* raw, u32* combined) {
  const char* text = algorithm.oid.text;
  if (!std::memchr(text, 0, sizeof algorithm.oid.text)) return nullptr;
  u32 splitDigest = 0;
  u32 splitRaw = 0;
  u32 splitCombined = 0;
  if (!CertificateSplitMechanism(text, &splitDigest, &splitRaw, &splitCombined)) return nullptr;
  if (std::strcmp(text, kOidRsaPss) == 0) {
    char hashOid[kDerOidTextSize];
    if (!DecodePssHash(algorithm.parameters, hashOid, sizeof hashOid)) {
      TraceMessage("Certificate - Mechanism %s not supported", text);
      return nullptr;
    }
    const PssHash* hash = FindPssHash(hashOid);
    if (!hash) {
      TraceMessage("Certificate - Mechanism %s not supported", hashOid);
      return nullptr;
    }
    splitDigest = hash->digest;
    splitCombined = hash->combined;
  }
  SetOut(digest, splitDigest);
  SetOut(raw, splitRaw);
  SetOut(combined, splitCombined);
  return CertificateMechanismToOid(splitCombined);
}
