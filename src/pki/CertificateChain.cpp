/*
 * Builds certificate chains from a leaf upwards, verifies them, and passes message signing,
 * verification, encryption and decryption either to the internal PKCS#7 code or to the CryptoAPI.
 * CertificateBuildChain collects issuers from the data store, the tokens and the CryptoAPI stores.
 * CertificateVerifyWithIssuer uses it to check one link, and CertificateVerifyChain repeats that
 * link by link up to a self-issued certificate, which must be a trust anchor. Records passed in
 * stay the caller's, while issuers added to a chain belong to whoever asked for the chain and must
 * be freed there.
 */
#include "pki/CertificateChain.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Match.h"
#include "core/NumberText.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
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
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "pki/DerPkcs7.h"
#include "pki/Pkcs7.h"
#include "pki/SignatureAlgorithm.h"
#include "system/DataStore.h"
#include "tokens/TokenList.h"

namespace {

using Bytes = std::vector<u8>;

// Returns a copy, so the bytes do not depend on the record's lifetime. A null record and a failed
// GetData both give an empty vector.
Bytes Der(CertificateRecord* record) {
  u8* data = nullptr;
  u32 length = 0;
  if (!record || record->cert.GetData(&data, &length) != 0 || !data) return {};
  return Bytes(data, data + length);
}

// Callers pass 1 for from, because slot 0 holds the record they were given and do not own.
// Clearing each slot keeps a freed pointer from being used again through the array.
void FreeChain(CertificateRecord** chain, u32 from, u32 count) {
  for (u32 i = from; i < count; ++i) {
    CertificateFree(chain[i]);
    chain[i] = nullptr;
  }
}

// The data store's issuers of the chain's last certificate.
void AppendFromDataStore(CertificateRecord** chain, u32 room, u32* count) {
  // The chain must already hold a certificate, since *count - 1 serves as an index below.
  if (*count >= room) return;
  const Bytes last = Der(chain[*count - 1]);
  if (last.empty()) return;
  // Slot 0 carries the certificate whose issuers are wanted, hence the extra entry: with room 5
  // and *count 2 there are 3 free places and 4 entries. held goes in as the capacity and comes
  // back as the number in use, slot 0 included.
  std::vector<DataStoreCertificate> found(room - *count + 1);
  found[0] = {const_cast<u8*>(last.data()), static_cast<u32>(last.size())};
  u32 held = static_cast<u32>(found.size());
  if (!DataStoreFindIssuers(found.data(), &held)) return;
  // Starts at 1 because slot 0 points into last, which must not be freed. The other buffers are
  // released as soon as a record has been made from them, and a record that finds no room is freed
  // as well.
  for (u32 i = 1; i < held; ++i) {
    CertificateRecord* record = CertificateCreate(found[i].data, found[i].length);
    std::free(found[i].data);
    if (record && *count < room) {
      chain[(*count)++] = record;
    } else {
      CertificateFree(record);
    }
  }
}

// A self-issued certificate of the data store.
bool IsDataStoreRoot(CertificateRecord* record) {
  // Only byte equality with a stored entry is tested here; IsTrustAnchor makes sure beforehand
  // that the certificate is self-issued.
  const Bytes der = Der(record);
  for (DataStoreEntry* e = DataStoreGetList(); e && !der.empty(); e = e->next) {
    const size_t nameLength = e->name ? std::strlen(e->name) : 0;
    // The length test must come first: for a name shorter than 4 characters the suffix pointer
    // would lie before the start of the string.
    if (nameLength < 4 || std::strcmp(e->name + nameLength - 4, ".crt") != 0) continue;
    if (e->size == der.size() && std::memcmp(e->data, der.data(), der.size()) == 0) return true;
  }
  return false;
}

// Being self-issued is required but proves nothing by itself, as anyone can make such a
// certificate. It must also be in the data store or be a trusted root for the CryptoAPI, which is
// asked only when the data store has no match.
bool IsTrustAnchor(CertificateRecord* record) {
  if (!record || !record->cert.IsSelfIssued()) return false;
  return IsDataStoreRoot(record) || CapiIsTrustedRoot(record);
}

// The signature value in the form PKCS#11 verifies: ECDSA as r || s.
bool EcdsaRaw(const DerValue& der, u32 fieldBytes, Bytes* raw) {
  DerValue sequence{};
  if (fieldBytes == 0 || DerGetContent(der.data, der.length, &sequence, 0x30) != 0) return false;
  // Starting from zeros supplies the left padding, as each number is right-aligned in its half.
  // With fieldBytes 32, a 31-byte s is copied to offset 32 + 32 - 31 = 33 and byte 32 stays 0.
  raw->assign(2 * fieldBytes, 0);
  const u8* at = sequence.data;
  u32 left = sequence.length;
  for (u32 half = 0; half < 2; ++half) {
    const u8* content = nullptr;
    u32 contentLength = 0, header = 0;
    if (DerGetValue(at, left, &content, &contentLength, &header) != 0 || at[0] != 0x02) return false;
    // Must be taken before the leading zeros are stripped, because it is the distance to the next
    // INTEGER. For 02 21 00 and 32 more bytes, header is 2 and contentLength 33, so element is 35
    // although only 32 bytes get copied.
    const u32 element = header + contentLength;
    while (contentLength && content[0] == 0) {
      ++content;
      --contentLength;
    }
    if (contentLength > fieldBytes) return false;
    std::memcpy(raw->data() + half * fieldBytes + fieldBytes - contentLength, content, contentLength);
    at += element;
    left -= element;
  }
  // Bytes left over after s inside the SEQUENCE make the signature invalid.
  return left == 0;
}

// The certificate's signature checked in software with the issuer's public
// key as a session object: RSA (PKCS#1 v1.5 and PSS) and ECDSA.
CK_RV VerifyWithIssuerKey(CertificateRecord* record, CertificateRecord* issuer) {
  if (HelperPkcs11EnsureInitialized() != CKR_OK) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The to-be-signed part is shorter than the whole certificate.
  const Bytes whole = Der(record);
  Bytes tbs(whole.size() + 1);
  // Goes in as the buffer size and comes back as the length of the signed part. The buffer is then
  // cut to it, since a single extra byte would change the hash.
  u32 tbsLength = static_cast<u32>(tbs.size());
  if (record->cert.GetTbs(tbs.data(), &tbsLength) != 0) return CKR_FUNCTION_FAILED;
  tbs.resize(tbsLength);
  const DerAlgorithm& algorithm = record->cert.signatureAlgorithm;
  u8 value[1024];
  u32 valueLength = sizeof value;
  if (record->cert.GetSignatureValue(nullptr, 0, nullptr, nullptr, value, &valueLength) != 0 ||
      valueLength == 0)
    return CKR_FUNCTION_FAILED;
  const DerValue bits{value, valueLength};
  u32 digest = 0, raw = 0, combined = 0;
  // raw serves to tell ECDSA from the rest. For ECDSA the combined mechanism is used, because the
  // signed part is handed over unhashed.
  if (!DerAlgorithmToMechanism(algorithm, &digest, &raw, &combined)) return CKR_MECHANISM_INVALID;
  Pkcs11CmsMechanism mechanism;
  Bytes signature(bits.data, bits.data + bits.length);
  if (raw == CKM_ECDSA) {
    mechanism.type = combined;
    CDerKeyPair key;
    u8 point[160];
    u32 pointLength = sizeof point;
    // The raw point consists of two coordinates, so half its length is the field size: 64 bytes
    // give 32 bytes each for r and s.
    if (issuer->cert.GetPublicKey(key) != 0 || key.GetEcKeyRaw(point, &pointLength) != 0 ||
        !EcdsaRaw({bits.data, bits.length}, pointLength / 2, &signature))
      return CKR_SIGNATURE_INVALID;
  } else if (HelperPkcs11GetVerifyMechanism(algorithm.oid.text, algorithm.parameters.data,
                                            algorithm.parameters.length, &mechanism) != CKR_OK) {
    return CKR_MECHANISM_INVALID;
  }
  const Bytes issuerDer = Der(issuer);
  // The issuer's key as a session object of its own; a token certificate
  // of the issuer need not have a key beside it.
  CK_SLOT_ID* slots = nullptr;
  const u32 slotCount = HelperPkcs11GetSlotList(true, &slots);
  // Copied out before the list is freed. The 0 is only a filler, as an empty list leaves the
  // function before slot is used.
  const CK_SLOT_ID slot = slotCount ? slots[0] : 0;
  std::free(slots);
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (slotCount == 0 || HelperPkcs11OpenSession(slot, &session) != CKR_OK) return CKR_FUNCTION_FAILED;
  if (!HelperPkcs11FindKeyByPublicKey(issuerDer.data(), static_cast<u32>(issuerDer.size()), session, true,
                                      &key)) {
    // The session is open from here on, so this exit has to close it just like the normal one.
    HelperPkcs11CloseSession(session);
    return CKR_FUNCTION_FAILED;
  }
  CK_MECHANISM m = mechanism.Get();
  const CK_RV rv = HelperPkcs11VerifyData(session, key, &m, tbs.data(), static_cast<u32>(tbs.size()),
                                          signature.data(), static_cast<u32>(signature.size()));
  HelperPkcs11CloseSession(session);
  return rv;
}

// A CA by basicConstraints within its validity period.
bool IsValidAuthority(CertificateRecord* record) {
  return CertificateIsCa(record) && CertificateGetRemainingValidity(record, false, nullptr) != 0 &&
         !record->cert.IsNotYetValid();
}

constexpr const char* kOidKeyUsage = "2.5.29.15";
constexpr const char* kOidBasicConstraints = "2.5.29.19";
// KeyUsage counts its bits from the top of the first byte, so keyCertSign, bit 5, is 0x80 >> 5 =
// 0x04.
constexpr u8 kKeyCertSign = 0x04;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagBoolean = 0x01;
constexpr u8 kTagInteger = 0x02;

// The extensions whose meaning this walk honours, or which constrain
// nothing it decides (revocation and policies are not checked here, so
// their presence changes no outcome). Name constraints and the policy
// constraints are not applied: marked critical, they refuse the chain.
constexpr const char* kHonouredExtensions[] = {
    "2.5.29.14",  // subjectKeyIdentifier
    "2.5.29.15",  // keyUsage
    "2.5.29.17",  // subjectAltName
    "2.5.29.18",  // issuerAltName
    "2.5.29.19",  // basicConstraints
    "2.5.29.31",  // cRLDistributionPoints
    "2.5.29.32",  // certificatePolicies
    "2.5.29.35",  // authorityKeyIdentifier
    "2.5.29.37",  // extKeyUsage
};

// A critical extension that the walk does not understand makes the
// certificate unusable in a path.
bool HasUnknownCritical(CertificateRecord* record) {
  const CertificateExtension* extensions = record->cert.extensions;
  // A full table may have left further extensions undecoded.
  if (extensions[kCertificateMaxExtensions - 1].oid.text[0]) return true;
  for (u32 i = 0; i < kCertificateMaxExtensions; ++i) {
    const CertificateExtension& e = extensions[i];
    // An empty OID text marks an unused slot. Extensions not marked critical may be ignored by a
    // reader that does not know them.
    if (!e.oid.text[0] || !e.critical) continue;
    bool known = false;
    for (const char* oid : kHonouredExtensions) known = known || std::strcmp(oid, e.oid.text) == 0;
    if (!known) {
      TraceMessage("Certificate - Unhandled critical extension %s", e.oid.text);
      return true;
    }
  }
  return false;
}

// An issuer whose key usage is given must allow certificate signing.
bool MaySignCertificates(CertificateRecord* record) {
  // HasExtension returns 0 when the extension is present, so a certificate without key usage is
  // unrestricted here. A key usage that is present but cannot be read refuses the issuer.
  if (record->cert.HasExtension(kOidKeyUsage) != 0) return true;
  u8 usage = 0;
  return record->cert.GetKeyUsage(&usage) == 0 && (usage & kKeyCertSign) != 0;
}

// The pathLenConstraint of basicConstraints, -1 when there is none; one
// that does not decode allows nothing below.
i64 PathLengthConstraint(CertificateRecord* record) {
  const u8* value = nullptr;
  u32 length = 0;
  if (record->cert.GetExtension(kOidBasicConstraints, &value, &length) != 0) return -1;
  DerValue octets{}, sequence{};
  if (DerGetContent(value, length, &octets, kTagOctetString) != 0 ||
      DerGetContent(octets.data, octets.length, &sequence, kTagSequence) != 0)
    return 0;
  // The SEQUENCE holds an optional BOOLEAN followed by an optional INTEGER. For 30 06 01 01 FF 02
  // 01 00 the first pass steps over the 3 bytes of the BOOLEAN and the second returns the limit 0.
  // An empty SEQUENCE skips the loop and gives -1.
  const u8* at = sequence.data;
  u32 left = sequence.length;
  while (left > 0) {
    const u8* content = nullptr;
    u32 contentLength = 0, header = 0;
    if (DerGetValue(at, left, &content, &contentLength, &header) != 0) return 0;
    const u32 element = header + contentLength;
    if (at[0] == kTagInteger) {
      // The top bit of the content is the sign of a DER INTEGER. Testing it keeps a negative
      // number from being taken for a large limit.
      DerUInt32 limit{};
      if (DerDecodeUInt32(at, element, &limit, kTagInteger) != 0 || (contentLength && content[0] & 0x80))
        return 0;
      // The signed 64-bit result holds the whole u32 range and still leaves -1 free for the case
      // without a limit.
      return limit.value;
    }
    if (at[0] != kTagBoolean) return 0;
    at += element;
    left -= element;
  }
  return -1;
}

// The checks an issuer in the path must pass beyond being a valid
// authority; below counts the certificates under it that are not
// self-issued, the leaf left out.
bool IsFitIssuer(CertificateRecord* issuer, u32 below) {
  if (!MaySignCertificates(issuer)) {
    TraceMessage("Certificate - Issuer may not sign certificates (key usage)");
    return false;
  }
  const i64 limit = PathLengthConstraint(issuer);
  // The -1 for no limit has to be ruled out before comparing. In a path of leaf, A, B and root, A
  // is checked with below 0 and B with below 1, so a limit of 0 passes on A and refuses B.
  if (limit >= 0 && below > limit) {
    TraceMessage("Certificate - Path length constraint %u exceeded (%u below)", static_cast<u32>(limit),
                 below);
    return false;
  }
  return !HasUnknownCritical(issuer);
}

}  // namespace

// ---- Chains ----------------------------------------------------------------------

bool CertificateBuildChain(CertificateRecord** chain, u32* count, u32 flags) {
  // *count goes in as the capacity of chain and comes back as the number of filled slots. A false
  // return leaves both as they were.
  if (!chain || !count || *count == 0 || !chain[0]) return false;
  CapiRegisterCertificateCalls();
  const u32 room = *count;
  *count = 1;
  if (room <= 1 || chain[0]->cert.IsSelfIssued()) return true;
  // Each source continues from the last certificate found so far, and the later ones are skipped
  // once the chain is full or ends in a self-issued certificate. The tokens are asked only when
  // the PKCS#11 wrapper is already initialised.
  AppendFromDataStore(chain, room, count);
  if (*count < room && !chain[*count - 1]->cert.IsSelfIssued() && HelperPkcs11IsWrapperInitialized())
    HelperPkcs11ExtendChainFromTokens(chain, room, count);
  if (*count < room && !chain[*count - 1]->cert.IsSelfIssued())
    CapiFindIssuersInStores(chain, room, count, flags);
  // True does not promise a complete chain: the last certificate may still lack its issuer, so
  // callers that need a root must test for one.
  return true;
}

// Returns the Base64 of the certificates joined by semicolons, leaf first. The text is allocated
// with malloc and the caller releases it with free; null means that no chain could be built or
// memory ran out.
char* CertificateChainToBase64(CertificateRecord* record, u32 flags) {
  std::vector<CertificateRecord*> chain(kCertificateChainCapacity, nullptr);
  chain[0] = record;
  u32 count = kCertificateChainCapacity;
  if (!CertificateBuildChain(chain.data(), &count, flags)) return nullptr;
  std::string text;
  for (u32 i = 0; i < count; ++i) {
    const Bytes der = Der(chain[i]);
    char* part = Base64Encode(der.data(), static_cast<u32>(der.size()));
    if (i) text += ";";
    // A part that could not be encoded stays empty, but its separator is kept, so the later
    // certificates hold their positions.
    if (part) text += part;
    std::free(part);
  }
  FreeChain(chain.data(), 1, count);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Without an issuer the record must be a root CA and is then checked against its own key; other
// records are refused.
bool CertificateVerifySignature(CertificateRecord* record, CertificateRecord* issuer) {
  if (!record) return false;
  if (!issuer) {
    if (!record->cert.IsRootCa()) return false;
    issuer = record;
  }
  // The software check decides, with or without the CryptoAPI, so that no
  // certificate passes unchecked and ECDSA issuers count as well.
  const CK_RV rv = VerifyWithIssuerKey(record, issuer);
  if (rv != CKR_OK) TraceMessage("Certificate - Verify certificate signature failed, 0x%.8X", rv);
  return rv == CKR_OK;
}

// Checks one link: the record's validity period and its signature by the issuer found. On success
// *issuerOut receives the issuer, which the caller must free; CKR_OK with a null *issuerOut means
// a root that verified against itself. Whether the issuer is a valid authority is not tested here
// but in CertificateVerifyChain.
u32 CertificateVerifyWithIssuer(CertificateRecord* record, CertificateRecord** issuerOut) {
  if (issuerOut) *issuerOut = nullptr;
  if (!record) return CKR_FUNCTION_FAILED;
  // Two slots limit the search to a single issuer.
  CertificateRecord* chain[2] = {record, nullptr};
  u32 count = 2;
  if (!CertificateBuildChain(chain, &count, 0)) return CKR_FUNCTION_FAILED;
  CertificateRecord* issuer = count > 1 ? chain[1] : nullptr;
  const bool selfVerified = issuer == nullptr;
  if (selfVerified) {
    if (!record->cert.IsRootCa()) return CKR_FUNCTION_FAILED;
    issuer = record;
  }
  u32 rv = CKR_OK;
  if (CertificateGetRemainingValidity(record, false, nullptr) == 0 || record->cert.IsNotYetValid() ||
      !CertificateVerifySignature(record, issuer))
    rv = CKR_FUNCTION_FAILED;
  if (rv == CKR_OK && issuerOut && !selfVerified) {
    *issuerOut = issuer;
  } else if (!selfVerified) {
    // The issuer was not handed over, because the check failed or the caller did not ask for it,
    // so it has to be freed here.
    CertificateFree(issuer);
  }
  return rv;
}

// Without wholeChain only the first link counts and no trust anchor is needed. With it, CKR_OK
// requires every link up to a self-issued trust anchor to pass.
u32 CertificateVerifyChain(CertificateRecord* record, bool wholeChain) {
  CertificateRecord* issuer = nullptr;
  u32 rv = CertificateVerifyWithIssuer(record, wholeChain ? &issuer : nullptr);
  if (rv != CKR_OK || !wholeChain) return rv;
  // From here on current belongs to this function unless it is record itself, hence the comparison
  // before it is freed.
  CertificateRecord* current = issuer ? issuer : record;
  // The leaf is tested here because the walk applies IsFitIssuer, which contains this test, only
  // to certificates above it.
  if (HasUnknownCritical(record)) {
    CertificateFree(issuer);
    return CKR_FUNCTION_FAILED;
  }
  // Each issuer must be an authority within its validity, allowed to sign
  // certificates and to have as many below it as there are, up to an
  // anchor. Bounded, so that certificates that issue each other end the
  // walk.
  u32 below = 0;
  for (u32 step = 0;; ++step) {
    if (step == kCertificateChainCapacity) {
      TraceMessage("Certificate - Root CA not found");
      rv = CKR_FUNCTION_FAILED;
      break;
    }
    // current equals record only when the record is a root that verified against itself. It must
    // still be a valid authority, but the issuer checks are left out for it.
    if (!IsValidAuthority(current) || (current != record && !IsFitIssuer(current, below))) {
      TraceMessage("Certificate - Verify CA failed");
      rv = CKR_FUNCTION_FAILED;
      break;
    }
    // The walk ends here without following the certificate to itself; whether it is a trust anchor
    // is decided after the loop.
    if (current->cert.IsSelfIssued()) break;
    CertificateRecord* next = nullptr;
    rv = CertificateVerifyWithIssuer(current, &next);
    if (rv != CKR_OK) {
      TraceMessage("Certificate - Verify CA failed");
      break;
    }
    if (!next) break;  // a root verified against itself
    if (current != record) {
      ++below;  // current is not self-issued here
      CertificateFree(current);
    }
    current = next;
  }
  if (rv == CKR_OK && !IsTrustAnchor(current)) {
    TraceMessage("Certificate - Root CA not found");
    rv = CKR_FUNCTION_FAILED;
  }
  // Frees the last issuer on success and failure alike, since the breaks above leave it in
  // current.
  if (current != record) CertificateFree(current);
  return rv;
}

// Returns fixed strings that must not be freed. The dates are checked first, so an expired
// certificate is reported as such without a search for its issuer. Null means that no issuer was
// found, which includes every self-issued certificate, as its chain stays at one entry.
const char* CertificateGetStatusText(CertificateRecord* record) {
  if (!record) return nullptr;
  if (CertificateGetRemainingValidity(record, false, nullptr) == 0) return "expired";
  if (record->cert.IsNotYetValid()) return "future";
  CertificateRecord* chain[2] = {record, nullptr};
  u32 count = 2;
  if (!CertificateBuildChain(chain, &count, 0) || count < 2) return nullptr;
  const bool valid = CertificateVerifySignature(record, chain[1]);
  CertificateFree(chain[1]);
  return valid ? "valid" : "revoked";
}

// Tells whether the certificate is close enough to its end for one of the limits in the
// CheckExpire setting of its token kind. CA certificates and records with tag 0 are left out.
// *remaining is in seconds and may be 0 even when the result is true, so callers must go by the
// return value.
bool CertificateCheckExpireWarning(CConfig* config, CertificateRecord* record, u32* remaining) {
  if (remaining) *remaining = 0;
  if (!record || record->tag == 0 || CertificateIsCa(record)) return false;
  u32 kind = 0;
  if (!HelperPkcs11GetSlotKind(record->tag, &kind)) return false;
  const char* section = HelperPkcs11GetTokenKindName(kind);
  // A configuration is acquired only when the caller gave none, and only that one is released at
  // the end.
  CConfig* own = config ? nullptr : AcquireConfig(true, false);
  CConfig* use = config ? config : own;
  bool warn = false;
  char value[256] = {};
  TokenListEntry token{};
  // The order matters: TokenListFind fills token, which the test for a temporary token and the
  // conditions below then read.
  if (use && section && use->GetStringCopy(section, "CheckExpire", value, sizeof value, "") && value[0] &&
      std::strcmp(value, "0") != 0 && TokenListFind(record->tag, nullptr, &token) &&
      !TokenListIsTemporaryToken(use, &token, nullptr)) {
    CertListEntry node{};
    node.certificate = record;
    node.slotId = record->tag;
    std::string entries(value);
    size_t start = 0;
    // start may equal the size, which lets a last empty entry through. For "30;60" the ends are 2
    // and 5, start becomes 3 and then 6, and 6 > 5 stops the loop. The first entry that applies
    // also stops it.
    while (!warn && start <= entries.size()) {
      size_t end = entries.find(';', start);
      if (end == std::string::npos) end = entries.size();
      const std::string entry = entries.substr(start, end - start);
      start = end + 1;
      size_t digits = 0;
      while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') ++digits;
      const u32 days = ParseNumber(entry.substr(0, digits).c_str());
      if (days == 0) continue;
      // An entry is a number of days, one separator character of any kind, and an optional
      // condition. Without a condition the limit applies to every token of this kind.
      const std::string condition = digits + 1 < entry.size() ? entry.substr(digits + 1) : std::string();
      if (!condition.empty() && !EvaluateConditionList(&token, &node, condition.c_str())) continue;
      i64 total = -1;
      const i64 left = CertificateGetRemainingValidity(record, false, &total);
      if (left < 0) continue;
      // Days are rounded up for the trace: 1 second left shows as 1 day and 86401 seconds as 2.
      TraceMessage("Certificate - Expire in %u days (%u:%u)", static_cast<u32>((left + 86399) / 86400), days,
                   total > 0 ? static_cast<u32>(total / 86400) : 0);
      // The limit is widened before multiplying, because in 32 bits days * 86400 would overflow
      // above 49710 days. With 30 days, the warning starts at 2592000 seconds left.
      if (static_cast<i64>(days) * 86400 >= left) {
        warn = true;
        if (remaining) *remaining = static_cast<u32>(left);
      }
    }
  }
  if (own) ReleaseConfig(own);
  return warn;
}

// ---- Message dispatch --------------------------------------------------------

bool CertificateUseInternalEncrypt(const CertListEntry* recipients) {
  // Setting 2 forces the internal code, and 1 chooses it only when the first recipient has a key
  // of type 3; the rest of the list is not looked at. Other values, or no context, leave the work
  // to the CryptoAPI.
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  const u32 mode = ctx->settings.pluginUseInternalEncrypt;
  if (mode == 2) return true;
  return mode == 1 && recipients && recipients->certificate &&
         recipients->certificate->cert.GetKeyType() == 3;
}

bool CertificateUseInternalVerify(const u8* message, u32 length) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  // With setting 1 the internal code is only a substitute, used when the CryptoAPI is absent or
  // cannot verify this message.
  const u32 mode = ctx->settings.pluginUseInternalVerify;
  if (mode == 2) return true;
  return mode == 1 && (!CapiIsAvailable() || !CapiCanVerifyMessage(message, length));
}

CK_RV CertificateEncryptMessage(const char* contentOid, const char* keyOid, bool appendCertificates,
                                const CertListEntry* recipients, const u8* data, u32 length, u8** message,
                                u32* messageLength) {
  // The internal path returns its error code unchanged, while the CryptoAPI path reports each
  // failure as CKR_FUNCTION_FAILED. keyOid and appendCertificates reach only the internal path.
  if (CertificateUseInternalEncrypt(recipients)) {
    const CK_RV rv = Pkcs7Encrypt(contentOid, keyOid, appendCertificates, recipients, data, length, message,
                                  messageLength);
    if (rv != CKR_OK) TraceMessage("Certificate - Failed to internally encrypt message (%u)", rv);
    return rv;
  }
  const CK_RV rv = CapiEncryptForCertificates(contentOid, recipients, data, length, message, messageLength);
  if (rv != CKR_OK) {
    TraceMessage("Certificate - Failed to encrypt message (%u)", rv);
    return CKR_FUNCTION_FAILED;
  }
  return rv;
}

CK_RV CertificateDecryptMessage(void* parent, CertificateRecord* record, const char* pin, bool allowFallback,
                                bool internalOff, const u8* message, u32 length, u8** data, u32* dataLength) {
  u32 header = 0;
  const int content = message ? DerDecodeHeader(message, length, &header) : -1;
  if (content < 0 || header + static_cast<u32>(content) == 0 || header + static_cast<u32>(content) > length)
    return CKR_FUNCTION_FAILED;
  // Cuts off whatever follows the outer DER element. For a header 30 82 01 00, header is 4 and
  // content 256, so 260 bytes of a 300-byte buffer are used, while a 200-byte buffer was refused
  // above.
  const u32 messageLength = header + static_cast<u32>(content);
  CK_RV internal = CKR_FUNCTION_FAILED;
  if (!internalOff) {
    internal = Pkcs7Decrypt(parent, record, pin, message, messageLength, data, dataLength);
    if (internal == CKR_OK) return CKR_OK;
    TraceMessage("Certificate - Failed to internally decrypt message");
    // After a PIN error or a missing token the CryptoAPI is not tried, so the caller learns the
    // real cause. allowFallback matters only after an internal attempt; with internalOff the
    // CryptoAPI is used regardless.
    const bool pinError = internal == CKR_PIN_INCORRECT || internal == CKR_PIN_INVALID ||
                          internal == CKR_PIN_LEN_RANGE || internal == CKR_PIN_LOCKED ||
                          internal == CKR_TOKEN_NOT_PRESENT;
    if (pinError || !allowFallback) return internal;
  }
  if (CapiDecryptMessage(true, record, pin, message, messageLength, data, dataLength) == CKR_OK) return CKR_OK;
  TraceMessage("Certificate - Failed to decrypt message");
  // When both ways fail, the internal error is reported, or CKR_FUNCTION_FAILED if the internal
  // way was switched off.
  return internal;
}

CK_RV CertificateSignData(CK_SESSION_HANDLE session, const char* hostValue, const char* algorithm,
                          CertificateRecord* record, bool expectNonRepudiation, const char* pin, u32 format,
                          bool includeChain, u32 chainFlags, bool detached, const u8* data, u32 length,
                          u8** out, u32* outLength) {
  (void)session;
  if (!record || !out || !outLength) return CKR_ARGUMENTS_BAD;
  *out = nullptr;
  *outLength = 0;
  if (format == 0 && hostValue && *hostValue) {
    TraceMessage("Certificate - Host value not allowed for raw format");
    return static_cast<CK_RV>(-1);
  }
  const Bytes der = Der(record);
  u8 usage = 0;
  record->cert.GetKeyUsage(&usage);
  // 0x40 is the nonRepudiation bit, 0x80 >> 1. The condition holds when the certificate has the
  // bit or the caller expects it, and the logout then comes before the signature is made.
  if ((usage & 0x40) || expectNonRepudiation != ((usage & 0x40) != 0))
    HelperPkcs11LogoutForCertificate(der.data(), static_cast<u32>(der.size()));
  CK_SLOT_ID slot = record->tag;
  if (!HelperPkcs11HasCertificateKey(&slot, der.data(), static_cast<u32>(der.size()))) {
    // Keys of other providers would be the CryptoAPI's.
    if (format == 1 || format == 2) {
      const CK_RV rv = CapiSignMessage(true, data, length, algorithm, record, pin, detached, includeChain, true,
                                       static_cast<i64>(std::time(nullptr)), hostValue, out, outLength);
      if (rv != CKR_OK) {
        TraceMessage("Certificate - Failed to sign with CryptoAPI");
        return CKR_FUNCTION_FAILED;
      }
      return rv;
    }
    TraceMessage("Certificate - Unsupported extern format");
    return static_cast<CK_RV>(-1);
  }
  if (format == 0) {
    const u32 mechanismType = CertificateOidToMechanism(algorithm);
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    // Declared outside the branch below because mechanism takes over its parameter pointer, which
    // has to last until the signing call.
    Pkcs11CmsMechanism pss;
    // The text after a comma in algorithm describes the PSS parameters. They are encoded to DER
    // and read back as PKCS#11 parameters, and are taken over only if both steps succeed.
    const char* comma = algorithm ? std::strchr(algorithm, ',') : nullptr;
    if (comma) {
      u8 parameters[64];
      u32 parametersLength = sizeof parameters;
      if (HelperPkcs11EncodePssParameters(comma + 1, parameters, &parametersLength) == 0 &&
          HelperPkcs11GetPssParameters(parameters, parametersLength, &pss) == CKR_OK) {
        const CK_MECHANISM block = pss.Get();
        mechanism.pParameter = block.pParameter;
        mechanism.ulParameterLen = block.ulParameterLen;
      }
    }
    Bytes signature(1024);
    u32 signatureLength = static_cast<u32>(signature.size());
    const CK_RV rv = Pkcs7SignWithToken(nullptr, pin, false, record, &mechanism, data, length,
                                        signature.data(), &signatureLength);
    if (rv != CKR_OK) {
      TraceMessage("Certificate - Failed to sign data");
      return rv;
    }
    *out = static_cast<u8*>(std::malloc(signatureLength ? signatureLength : 1));
    if (!*out) {
      TraceMessage("Certificate - Out of memory");
      return static_cast<CK_RV>(-1);
    }
    std::memcpy(*out, signature.data(), signatureLength);
    *outLength = signatureLength;
    return CKR_OK;
  }
  if (format != 1 && format != 2) {
    TraceMessage("Certificate - Unsupported format");
    return static_cast<CK_RV>(-1);
  }
  std::vector<CertificateRecord*> chain(kCertificateChainCapacity, nullptr);
  chain[0] = record;
  // Stays 1 without includeChain, so that only the signer's certificate goes along and FreeChain
  // has nothing to free.
  u32 count = 1;
  if (includeChain) {
    count = kCertificateChainCapacity;
    if (!CertificateBuildChain(chain.data(), &count, chainFlags)) {
      TraceMessage("Certificate - Failed to get certificate chain");
      return CKR_FUNCTION_FAILED;
    }
  }
  const CK_RV rv = Pkcs7Sign(nullptr, hostValue, algorithm, pin, chain.data(), count, format == 2, detached,
                             0, false, data, length, out, outLength);
  if (rv != CKR_OK) TraceMessage("Certificate - Failed to sign message");
  FreeChain(chain.data(), 1, count);
  return rv;
}

// Returns CKR_SIGNATURE_INVALID for each failed verification, with the detailed code only traced,
// and CKR_FUNCTION_FAILED when the signer is not the expected one. On success the caller owns
// *signer and *content.
CK_RV CertificateVerifyMessage(u32 flags, CertificateRecord* expected, const u8* message, u32* length,
                               u8** content, u32* contentLength, CertificateRecord** signer, bool* internal) {
  (void)flags;
  if (signer) *signer = nullptr;
  if (!message || !length) return CKR_FUNCTION_FAILED;
  TraceDumpData("data.p7s", message, *length);
  CertificateRecord* found = nullptr;
  const bool useInternal = CertificateUseInternalVerify(message, *length);
  // Set before verifying, so the caller learns which way was taken even when it fails.
  if (internal) *internal = useInternal;
  CK_RV rv;
  if (useInternal) {
    bool verified = false;
    rv = Pkcs7Verify(false, message, *length, content, contentLength, &found, &verified);
    if (rv != CKR_OK) TraceMessage("Certificate - Failed to internal verify message (0x%.8X)", rv);
  } else {
    u32 signers = 1;
    rv = CapiVerifyMessage(false, message, *length, content, contentLength, &found, &signers) == 0
             ? CKR_OK
             : CKR_SIGNATURE_INVALID;
    if (rv != CKR_OK) TraceMessage("Certificate - Failed to verify message (0x%.8X)", rv);
  }
  if (rv != CKR_OK) return CKR_SIGNATURE_INVALID;
  if (expected && found && !CertificateIsEqual(expected, found)) {
    TraceMessage("Certificate - Wrong certificate specified");
    CertificateFree(found);
    // The content was already handed out by the verification, so it is taken back here to keep a
    // caller from using data signed by someone else.
    if (content && *content) {
      std::free(*content);
      *content = nullptr;
    }
    return CKR_FUNCTION_FAILED;
  }
  if (signer)
    *signer = found;
  else
    CertificateFree(found);
  return CKR_OK;
}

// True only if the message verifies, its content equals the given bytes and its signer's
// certificate equals the given encoding. Lengths are compared before bytes, and empty content
// skips memcmp, so its pointers may then be null.
bool CertificateVerifyMessageContent(const u8* message, u32 length, const u8* content, u32 contentLength,
                                     const u8* certificate, u32 certificateLength) {
  u8* data = nullptr;
  u32 dataLength = 0;
  CertificateRecord* signer = nullptr;
  u32 messageLength = length;
  if (CertificateVerifyMessage(0, nullptr, message, &messageLength, &data, &dataLength, &signer, nullptr) !=
      CKR_OK)
    return false;
  const Bytes der = Der(signer);
  const bool same = dataLength == contentLength &&
                    (contentLength == 0 || std::memcmp(data, content, contentLength) == 0) &&
                    der.size() == certificateLength && certificate &&
                    std::memcmp(der.data(), certificate, certificateLength) == 0;
  std::free(data);
  CertificateFree(signer);
  return same;
}
