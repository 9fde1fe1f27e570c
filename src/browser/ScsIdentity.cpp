// The TLS identity of the signing service: a local CA and ten yearly server
// certificates on the session token, made from two template certificates.
// The templates are filled on bytes, so any template with the same layout
// (two-byte SEQUENCE headers, a five-byte serial at offset 13, a validity of
// two UTCTimes, a zero modulus and zero key identifiers) serves.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browser/ServiceSCS.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperRun.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "crypto/Random.h"
#include "pki/Certificate.h"
#include "pki/CertificateChain.h"
#include "pki/Der.h"
#include "pki/DerCertificate.h"
#include "rpc/TlsCertificate.h"
#include "system/OsProcess.h"
#include "system/OsTime.h"
#include "tokens/VscAdmin.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kKeyIdSize = 20;
// Two SEQUENCE headers of four bytes each and the five-byte version field come first: 4 + 4 + 5 =
// 13. A template with shorter headers has its serial elsewhere and keeps it unchanged.
constexpr u32 kSerialOffset = 13;
constexpr u32 kRootCommandSize = 520;
constexpr u32 kRootCommandWait = 10;

Bytes Tlv(u8 tag, const Bytes& content) {
  Bytes out;
  DerAppend(&out, tag, content.data(), static_cast<u32>(content.size()));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

Bytes Name(const char* commonName) {
  const auto rdn = [](u8 attribute, const char* value) {
    return Tlv(0x31, Tlv(0x30, Cat({Bytes{0x06, 0x03, 0x55, 0x04, attribute}, Tlv(0x13, Text(value))})));
  };
  return Tlv(0x30, Cat({rdn(0x06, "SE"), rdn(0x0A, "Quenbridge AB"), rdn(0x03, commonName)}));
}

// DER leaves out a field that has its default value, so the critical flag is written only when
// true.
Bytes Extension(const Bytes& oid, bool critical, const Bytes& value) {
  return Tlv(0x30, Cat({oid, critical ? Bytes{0x01, 0x01, 0xFF} : Bytes{}, Tlv(0x04, value)}));
}

// The built-in template: the CA (self-issued, keyCertSign) or the loopback
// server certificate.
Bytes BuiltInTemplate(bool ca) {
  const Bytes sha256Rsa = Tlv(0x30, Bytes{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00});
  const Bytes rsa = Tlv(0x30, Bytes{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00});
  // 256 bytes for a 2048-bit modulus and one leading zero that keeps the INTEGER positive.
  // BuildCertificate searches for this run by its length, so the built-in templates fit 2048-bit
  // keys and no other size.
  Bytes modulus(257, 0);
  const Bytes publicKey =
      Tlv(0x30, Cat({rsa, Tlv(0x03, Cat({Bytes{0x00}, Tlv(0x30, Cat({Tlv(0x02, modulus), Bytes{0x02, 0x03, 0x01, 0x00, 0x01}}))}))}));
  // Each time is 13 characters behind a two-byte header, so the content is 2 * 15 = 30 bytes. That
  // gives the bytes 30 1E 17 0D that BuildCertificate looks for.
  const Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Text("200101000000Z")), Tlv(0x17, Text("291231235959Z"))}));
  const Bytes serverAuth{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  const Bytes clientAuth{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
  const Bytes aki = Extension({0x06, 0x03, 0x55, 0x1D, 0x23}, false, Tlv(0x30, Tlv(0x80, Bytes(kKeyIdSize, 0))));
  const Bytes ski = Extension({0x06, 0x03, 0x55, 0x1D, 0x0E}, false, Tlv(0x04, Bytes(kKeyIdSize, 0)));
  Bytes extensions;
  if (ca) {
    extensions = Cat({Extension({0x06, 0x03, 0x55, 0x1D, 0x25}, false, Tlv(0x30, serverAuth)),
                      Extension({0x06, 0x03, 0x55, 0x1D, 0x0F}, true, Bytes{0x03, 0x02, 0x02, 0x04}),
                      Extension({0x06, 0x03, 0x55, 0x1D, 0x13}, true, Bytes{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00}),
                      aki, ski});
  } else {
    const Bytes altNames = Tlv(0x30, Cat({Tlv(0x82, Text("localhost")), Tlv(0x82, Text("127.0.0.1")),
                                          Tlv(0x87, Bytes{127, 0, 0, 1})}));
    const Bytes access = Tlv(0x30, Tlv(0x30, Cat({Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02},
                                                  Tlv(0x86, Text("http://localhost:53951/ca.crt"))})));
    extensions = Cat({Extension({0x06, 0x03, 0x55, 0x1D, 0x25}, false, Tlv(0x30, Cat({serverAuth, clientAuth}))),
                      Extension({0x06, 0x03, 0x55, 0x1D, 0x0F}, true, Bytes{0x03, 0x02, 0x05, 0xA0}),
                      Extension({0x06, 0x03, 0x55, 0x1D, 0x11}, false, altNames),
                      Extension({0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01}, false, access), aki, ski});
  }
  const Bytes tbs = Tlv(0x30, Cat({Bytes{0xA0, 0x03, 0x02, 0x01, 0x02},
                                   Tlv(0x02, Bytes{0x00, 0x00, 0x00, 0x00, static_cast<u8>(ca ? 1 : 2)}), sha256Rsa,
                                   Name("Vemox Local CA"), validity,
                                   Name(ca ? "Vemox Local CA" : "Vemox Signature Creation Service"), publicKey,
                                   Tlv(0xA3, Tlv(0x30, extensions))}));
  // The closing BIT STRING has one byte for the unused bits and 256 for the signature, which
  // SignCertificate writes over the last bytes of the certificate.
  return Tlv(0x30, Cat({tbs, sha256Rsa, Tlv(0x03, Bytes(257, 0))}));
}

std::string Base64Of(const Bytes& bytes) {
  char* text = Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// Null or undecodable text gives an empty vector, which the callers take as failure.
Bytes DecodeBase64(const char* text) {
  u8* out = nullptr;
  const int n = text ? Base64Decode(&out, text, static_cast<u32>(std::strlen(text))) : 0;
  Bytes bytes;
  if (out && n > 0) bytes.assign(out, out + n);
  std::free(out);
  return bytes;
}

size_t Find(const Bytes& data, const Bytes& pattern, size_t from = 0) {
  for (size_t at = from; at + pattern.size() <= data.size(); ++at)
    if (std::memcmp(data.data() + at, pattern.data(), pattern.size()) == 0) return at;
  return std::string::npos;
}

// For 2031 the digits are 203 % 10 = 3 and 2031 % 10 = 1.
void PutYear(u8* digits, u32 year) {
  digits[0] = static_cast<u8>('0' + (year / 10) % 10);
  digits[1] = static_cast<u8>('0' + year % 10);
}

// A two-digit year reads as 19xx from 50 on, so such a validity is written
// anew: each time with its full year (GeneralizedTime from 2050 on), the
// template's month, day and time kept. The lengths change, so the whole
// certificate is encoded again.
bool SetFullYears(Bytes* der, size_t validity, const u32 years[2]) {
  char texts[2][16];
  for (int i = 0; i < 2; ++i) {
    // The 4 skips the SEQUENCE header and the first time's header; the second time starts 2 + 13 =
    // 15 bytes later. Behind the two year digits 11 characters remain, so "200101000000Z" with the
    // year 2051 becomes "20510101000000Z", which fills the 16-byte buffer with its terminator.
    const u8* utc = der->data() + validity + 4 + 15 * i;
    std::snprintf(texts[i], sizeof texts[i], "%04u%.11s", years[i] % 10000, reinterpret_cast<const char*>(utc + 2));
  }
  CDerCertificate certificate;
  if (certificate.Load(der->data(), static_cast<u32>(der->size())) != kDerOk ||
      certificate.SetValidity(texts[0], texts[1]) != kDerOk)
    return false;
  // Longer years and lengths need room, hence the spare bytes; length then cuts the buffer to what
  // was written. The caller's bytes are replaced only after each step has succeeded.
  Bytes out(der->size() + 16);
  u32 length = static_cast<u32>(out.size());
  if (certificate.Encode(out.data(), &length) != kDerOk) return false;
  out.resize(length);
  der->swap(out);
  return true;
}

// Each node signed by the next, ending in a self-issued CA.
bool IsOwnChain(const TlsCertificate* chain) {
  if (!chain || !chain->next) return false;
  // Stops at the node before the last, since each round checks a pair. For a server certificate
  // and its CA there is one round, and as nothing follows the CA it must also be self-issued. A
  // lone certificate was refused above.
  for (const TlsCertificate* node = chain; node->next; node = node->next) {
    CertificateRecord* subject = CertificateCreate(node->certificate, node->length);
    CertificateRecord* issuer = CertificateCreate(node->next->certificate, node->next->length);
    const bool signedByNext = subject && issuer && CertificateVerifySignature(subject, issuer) &&
                              (node->next->next || issuer->cert.IsSelfIssued());
    CertificateFree(subject);
    CertificateFree(issuer);
    if (!signedByNext) return false;
  }
  return true;
}

// Takes over text allocated with malloc and frees it; null becomes an empty string.
std::string TakeText(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace

std::string ScsBuiltInTemplate(bool ca) { return Base64Of(BuiltInTemplate(ca)); }

bool CServiceSCS::IsValidCertificateText(const char* text) {
  const Bytes der = DecodeBase64(text);
  if (der.empty()) return false;
  CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  CertificateFree(record);
  return record != nullptr;
}

// A setting that is present but does not parse is traced and the built-in template used instead.
// An empty result means that no template is usable, and GenerateIdentity then gives up.
std::string CServiceSCS::GetTemplateSetting(CConfig* config, const char* key, const std::string& builtIn) {
  char* value = config ? config->GetStringDup(kScsSection, key, nullptr, false) : nullptr;
  const bool present = value != nullptr;
  const std::string text = TakeText(value);
  if (present) {
    if (IsValidCertificateText(text.c_str())) return text;
    TraceMessage("SCS - Configuration parameter '%s' is invalid", key);
  }
  return IsValidCertificateText(builtIn.c_str()) ? builtIn : std::string();
}

bool CServiceSCS::GenerateKeyPair(u32 keySize, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* publicKey,
                                  CK_OBJECT_HANDLE* privateKey) {
  return WrapperPkcs11GenerateRsaKeyPair(pkcs11_, session, keySize, publicKey, privateKey) == CKR_OK;
}

// Fills the template for one public key; the signature must follow, as each change here would
// break it. Index -1 makes the CA certificate and 0 to 9 the yearly server ones. issuerKeyId goes
// in as zeros for the CA and comes back with its key identifier, which the server calls then pass
// in.
bool CServiceSCS::BuildCertificate(const std::string& templateText, u32 keySize, int index, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE publicKey, u8* issuerKeyId, std::vector<u8>* certificate) {
  Bytes der = DecodeBase64(templateText.c_str());
  const u32 keyBytes = keySize / 8;
  // Keeps the fixed reads and writes at the serial, up to offset 19, inside the buffer.
  if (der.size() < 32) return false;
  Bytes modulus(keyBytes, 0);
  CK_ATTRIBUTE attribute{CKA_MODULUS, modulus.data(), keyBytes};
  if (pkcs11_.C_GetAttributeValue(session, publicKey, &attribute, 1) != CKR_OK || attribute.ulValueLen != keyBytes)
    return false;
  // Random serials: a regenerated CA must never repeat issuer and serial.
  if (der[kSerialOffset] == 0x02 && der[kSerialOffset + 1] == 0x05) {
    RandomBytes(der.data() + kSerialOffset + 2, 5);
    // A clear top bit keeps the serial positive, and a nonzero first byte keeps its five-byte form
    // the shortest, as DER demands. A random 0x80 becomes 0x00 and then 0x01.
    u8& first = der[kSerialOffset + 2];
    first &= 0x7F;
    if (first == 0) first = 0x01;
  }
  const size_t validity = Find(der, {0x30, 0x1E, 0x17, 0x0D});
  if (validity != std::string::npos && validity + 32 <= der.size()) {
    OsTimeRecord now{};
    if (!OsBreakDownTime(0, 0, false, &now)) return false;
    const u32 year = static_cast<u32>(now.year + 1900);
    // In 2030 the CA runs from 2030 to 2040, and the server certificate with index 3 starts and
    // ends in 2033. Month and day come from the template, so the last server year, 2039, lies
    // within the CA's time.
    const u32 years[2] = {index < 0 ? year : year + static_cast<u32>(index),
                          index < 0 ? year + 10 : year + static_cast<u32>(index)};
    // Testing the later year is enough, since the first is never greater.
    if (years[1] < 2050) {
      PutYear(der.data() + validity + 4, years[0]);
      PutYear(der.data() + validity + 19, years[1]);
    } else if (!SetFullYears(&der, validity, years)) {
      return false;
    }
  }
  const u32 length = keyBytes + 1;
  // For 2048 bits length is 257, or 0x0101, and the pattern is 02 82 01 01 00 00 00. The modulus
  // goes in at offset 5, behind the four-byte header and the leading zero.
  const size_t at = Find(der, {0x02, 0x82, static_cast<u8>(length >> 8), static_cast<u8>(length), 0, 0, 0});
  if (at == std::string::npos || at + 5 + keyBytes > der.size()) return false;
  std::memcpy(der.data() + at + 5, modulus.data(), keyBytes);
  u8 own[kKeyIdSize] = {};
  u32 ownLength = kKeyIdSize;
  // Must come after the modulus is in place, because the identifier is the hash of the public key
  // in the certificate.
  if (!CertificatePublicKeySha1(der.data(), static_cast<u32>(der.size()), own, &ownLength) || ownLength != kKeyIdSize)
    return false;
  const u8 zero[kKeyIdSize] = {};
  if (std::memcmp(issuerKeyId, zero, kKeyIdSize) == 0) std::memcpy(issuerKeyId, own, kKeyIdSize);
  // The zeros in the pattern keep the search from stopping at the same two header bytes elsewhere.
  // Both places are found before either is filled; each takes 2 + 20 = 22 bytes.
  const size_t authority = Find(der, {0x80, 0x14, 0, 0, 0, 0, 0});
  const size_t subject = Find(der, {0x04, 0x14, 0, 0, 0, 0, 0});
  if (authority == std::string::npos || subject == std::string::npos || authority + 22 > der.size() ||
      subject + 22 > der.size())
    return false;
  std::memcpy(der.data() + authority + 2, issuerKeyId, kKeyIdSize);
  std::memcpy(der.data() + subject + 2, own, kKeyIdSize);
  *certificate = std::move(der);
  return true;
}

bool CServiceSCS::SignCertificate(u32 keySize, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey,
                                  std::vector<u8>* certificate) {
  std::vector<u8>& der = *certificate;
  const u32 keyBytes = keySize / 8;
  if (der.size() < 8 || der[0] != 0x30 || der[1] != 0x82 || der[4] != 0x30 || der[5] != 0x82) return false;
  // The signed part includes its own header: length bytes 03 20 mean 800 + 4 = 804 bytes, starting
  // at offset 4. The mechanism hashes them itself, so they are passed whole.
  const u32 tbs = (static_cast<u32>(der[6]) << 8 | der[7]) + 4;
  if (4 + tbs + keyBytes > der.size()) return false;
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  if (pkcs11_.C_SignInit(session, &mechanism, privateKey) != CKR_OK) return false;
  CK_ULONG length = keyBytes;
  // The signature replaces the last keyBytes bytes of the certificate. A shorter one would leave
  // template bytes behind it and counts as failure.
  return pkcs11_.C_Sign(session, der.data() + 4, tbs, der.data() + der.size() - keyBytes, &length) == CKR_OK &&
         length == keyBytes;
}

// The certificate gets the CKA_ID of its public key, by which PKCS #11 users match certificate and
// private key. An ID longer than the eight bytes offered makes the query fail and nothing is
// stored.
bool CServiceSCS::StoreCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                   const std::vector<u8>& certificate, CK_OBJECT_HANDLE* object) {
  u8 id[8] = {};
  CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
  if (pkcs11_.C_GetAttributeValue(session, publicKey, &idAttribute, 1) != CKR_OK) return false;
  CK_OBJECT_CLASS type = CKO_CERTIFICATE;
  CK_ULONG kind = CKC_X_509;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE templ[] = {{CKA_ID, id, idAttribute.ulValueLen},
                          {CKA_CLASS, &type, sizeof type},
                          {CKA_CERTIFICATE_TYPE, &kind, sizeof kind},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_VALUE, const_cast<u8*>(certificate.data()), static_cast<CK_ULONG>(certificate.size())}};
  return pkcs11_.C_CreateObject(session, templ, 5, object) == CKR_OK;
}

bool CServiceSCS::GenerateIdentity() {
  CConfig* config = GetConfig();
  if (!config) return false;
  const std::string caTemplate = GetTemplateSetting(config, "TemplateCA", ScsBuiltInTemplate(true));
  const std::string serverTemplate = GetTemplateSetting(config, "TemplateCertificate", ScsBuiltInTemplate(false));
  const u32 keySize = config->GetDwordDefault(kScsSection, "TemplateKeySize", 2048);
  ReleaseConfig(config);
  const std::string pin = TakeText(VscDerivedPassword());
  if (caTemplate.empty() || serverTemplate.empty() || keySize < 2048 || keySize > 4096 || pin.empty()) return false;
  CK_SESSION_HANDLE session = 0;
  if (pkcs11_.C_OpenSession(kScsSessionSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
      CKR_OK)
    return false;
  const CK_RV login = pkcs11_.C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin.data())),
                                      static_cast<CK_ULONG>(pin.size()));
  // Another user of the token in this process may be logged in already.
  if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
    pkcs11_.C_CloseSession(session);
    return false;
  }
  CK_OBJECT_HANDLE caPublic = 0, caPrivate = 0, serverPublic = 0, serverPrivate = 0;
  const bool caKeys = GenerateKeyPair(keySize, session, &caPublic, &caPrivate);
  // caKeys is kept apart from ok so that the CA keys are destroyed below even if the server keys
  // cannot be made.
  bool ok = caKeys && GenerateKeyPair(keySize, session, &serverPublic, &serverPrivate);
  u8 issuerKeyId[kKeyIdSize] = {};
  std::vector<u8> der;
  CK_OBJECT_HANDLE object = 0;
  ok = ok && BuildCertificate(caTemplate, keySize, -1, session, caPublic, issuerKeyId, &der) &&
       SignCertificate(keySize, session, caPrivate, &der) && StoreCertificate(session, caPublic, der, &object);
  if (ok) {
    if (TraceIsOn()) TraceDumpData("scs_ca.cer", der.data(), static_cast<u32>(der.size()));
    for (int index = 0; index < 10; ++index) {
      // A year that fails is left out and the others are still tried. BuildCertificate replaces
      // der as a whole, so nothing carries over from the year before.
      if (!BuildCertificate(serverTemplate, keySize, index, session, serverPublic, issuerKeyId, &der) ||
          !SignCertificate(keySize, session, caPrivate, &der))
        continue;
      if (TraceIsOn()) {
        const std::string name = "scs_c" + std::to_string(index) + ".cer";
        TraceDumpData(name.c_str(), der.data(), static_cast<u32>(der.size()));
      }
      StoreCertificate(session, serverPublic, der, &object);
    }
  } else {
    TraceMessage("SCS - Unable to generate the CA certificate");
  }
  // The CA signs only now: its key never outlives the generation.
  if (caKeys) {
    pkcs11_.C_DestroyObject(session, caPrivate);
    pkcs11_.C_DestroyObject(session, caPublic);
  }
  // Logs out only what this call logged in; otherwise it would end the login of the other user of
  // the token.
  if (login == CKR_OK) pkcs11_.C_Logout(session);
  pkcs11_.C_CloseSession(session);
  // False keeps LoadIdentity from calling back into GenerateIdentity when the new certificates do
  // not load.
  return ok && LoadIdentity(false);
}

bool CServiceSCS::LoadIdentity(bool generate) {
  if (identity_) return true;
  const std::string hidden = TakeText(VscHiddenName());
  if (hidden.empty()) return false;
  TlsCertificate* pool = TlsCertificateLoad(&pkcs11_, kScsSessionSlot, hidden.c_str());
  for (const TlsCertificate* node = pool; node && !identity_; node = node->next) {
    // Of the yearly certificates those outside their validity drop out here, which leaves the one
    // for the current year.
    if (!CertificateIsValidEndEntity(node->certificate, node->length)) continue;
    // A copy, because the pool is freed below while the chain lives on in identity_.
    TlsCertificate* chain = TlsCertificateCopy(nullptr, node);
    if (!chain) break;
    chain = TlsCertificateAddIssuers(chain, chain, pool);
    if (!IsOwnChain(chain)) {
      // Someone else's certificate on the session token, or one whose CA
      // is gone: not ours to serve.
      TlsCertificateFree(chain);
      continue;
    }
    std::free(chain->pin);
    std::free(chain->access);
    chain->pin = VscDerivedPassword();
    chain->access = StrDuplicate(hidden.c_str());
    identity_ = chain;
  }
  TlsCertificateFree(pool);
  if (identity_) {
    chain_.clear();
    for (const TlsCertificate* node = identity_; node; node = node->next)
      chain_.emplace_back(node->certificate, node->certificate + node->length);
    // Leads through RunRootCaCommand and GetRootCertificate back into LoadIdentity, which returns
    // at once because identity_ is already set. The call must therefore stay behind that
    // assignment.
    if (secure_) InstallRootCa();
  } else if (generate) {
    GenerateIdentity();
  }
  return identity_ != nullptr;
}

// May generate the identity first. The result is the last node of identity_, its self-issued CA,
// and is valid only until FreeIdentity.
const TlsCertificate* CServiceSCS::GetRootCertificate() {
  if (!LoadIdentity(true)) return nullptr;
  const TlsCertificate* last = identity_;
  while (last->next) last = last->next;
  return last;
}

bool CServiceSCS::RunRootCaCommand(const char* key) {
  const TlsCertificate* root = GetRootCertificate();
  if (!root) return false;
  CertificateRecord* record = CertificateCreate(root->certificate, root->length);
  if (!record) return false;
  CertificateFree(record);
  CConfig* config = GetConfig();
  if (!config) return false;
  std::string command = TakeText(config->GetStringDup(kScsSection, key, nullptr, false));
  ReleaseConfig(config);
  // At most 519 characters are kept; a longer command is cut, not refused.
  if (command.size() >= kRootCommandSize) command.resize(kRootCommandSize - 1);
  if (command.empty() || StrCompareNoCase(command.c_str(), "none") == 0) return false;
  char path[1024] = "";
  const bool withPath = command.find("{path}") != std::string::npos;
  if (withPath && (!HelperMakeTempFileName(".cer", path, sizeof path) ||
                   !HelperWriteFile(root->certificate, root->length, path))) {
    // The name may have been made and the writing failed, so a file can be left to remove.
    if (path[0]) HelperDeleteFileEx(path, true);
    return false;
  }
  const HelperTemplateValue values[] = {{"{path}", path}};
  const std::string line = HelperFillCommandTemplate(command.c_str(), values);
  // Starting from the still-active code, a process that delivers no exit code is not taken for a
  // success. The command has to end with 0.
  u32 code = kOsStillActive;
  const bool ran = OsCreateProcessEx(nullptr, line.c_str(), kRootCommandWait, false, false, false, nullptr, &code) &&
                   code == 0;
  TraceMessage("SCS - Root CA command '%s' (%u) %s", key, code, ran ? "OK" : "FAILED");
  if (withPath) HelperDeleteFileEx(path, true);
  return ran;
}

bool CServiceSCS::InstallRootCa() {
  rootCaInstalled_ = RunRootCaCommand("StoreInstallRootCA") ? 1 : 0;
  return rootCaInstalled_ != 0;
}

// Runs the delete command only after an install that succeeded in this object; otherwise the
// result is false.
bool CServiceSCS::RemoveRootCa() { return rootCaInstalled_ && RunRootCaCommand("StoreDeleteRootCA"); }

bool CServiceSCS::CheckCertificateRenewal() {
  if (!identity_ || CertificateIsValidEndEntity(identity_->certificate, identity_->length)) return true;
  // Fetched before Shutdown, so that a missing configuration leaves the running service as it is.
  CConfig* config = GetConfig();
  if (!config) return false;
  TraceMessage("SCS - Server certificate expired (restarting)");
  Shutdown();
  const bool ok = Start(config);
  ReleaseConfig(config);
  return ok;
}

// With identity_ null the next LoadIdentity chooses anew; chain_ holds copies of the same
// certificates and has to go with it.
void CServiceSCS::FreeIdentity() {
  TlsCertificateFree(identity_);
  identity_ = nullptr;
  chain_.clear();
}
