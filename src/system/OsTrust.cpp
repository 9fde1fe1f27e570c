// Signer check of library files, byte blocks, user and machine protection of
// short texts, and the Windows version of the platform profile.
#include "system/OsTrust.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/ConfigText.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/Rsa.h"
#include "crypto/SoftDigest.h"
#include "pki/Der.h"
#include "platform/DataProtection.h"
#include "platform/PlatformProfile.h"
#include "system/OsError.h"
#include "system/Protect.h"

// ---- byte blocks ----

bool OsByteBlockAssign(OsByteBlock* block, const void* data, u32 length) {
  if (!block) return false;
  block->data = nullptr;
  block->length = 0;
  u8* copy = static_cast<u8*>(std::malloc(size_t{length} + 1));
  if (!copy) return false;
  if (length && data) std::memcpy(copy, data, length);
  copy[length] = 0;
  block->data = copy;
  block->length = length;
  return true;
}

void OsByteBlockFree(OsByteBlock* block) {
  if (!block) return;
  std::free(block->data);
  block->data = nullptr;
  block->length = 0;
}

// ---- signer check ----

namespace {

constexpr u32 kTrustOk = 0;
constexpr u32 kTrustProviderUnknown = 0x800B0001;
constexpr u32 kTrustSubjectNotTrusted = 0x800B0004;
constexpr u32 kTrustExplicitDistrust = 0x800B0111;
constexpr u32 kCertExpired = 0x800B0101;
constexpr u32 kCryptSecuritySettings = 0x80092026;
constexpr u32 kErrorFileNotFound = 2;
constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagBitString = 0x03;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagUtcTime = 0x17;
constexpr u8 kTagGeneralizedTime = 0x18;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagVersion = 0xA0;

// DigestInfo prefix of SHA-256 (PKCS #1 v2.2, section 9.2).
constexpr u8 kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kOidEcPublicKey[] = "1.2.840.10045.2.1";

// A cursor over DER elements.
struct Reader {
  const u8* p;
  u32 left;

  // The next element of the tag: its whole encoding and its content.
  bool Next(u8 tag, DerValue* element, DerValue* content) {
    const u8* inner = nullptr;
    u32 innerLength = 0;
    u32 header = 0;
    if (left == 0 || p[0] != tag || DerGetValue(p, left, &inner, &innerLength, &header) != kDerOk)
      return false;
    if (u64{header} + innerLength > left) return false;
    if (element) *element = {p, header + innerLength};
    if (content) *content = {inner, innerLength};
    p += header + innerLength;
    left -= header + innerLength;
    return true;
  }
  // Skips one element of any tag.
  bool Skip() {
    const u8* inner = nullptr;
    u32 innerLength = 0;
    u32 header = 0;
    if (left == 0 || DerGetValue(p, left, &inner, &innerLength, &header) != kDerOk) return false;
    if (u64{header} + innerLength > left) return false;
    p += header + innerLength;
    left -= header + innerLength;
    return true;
  }
  bool Peek(u8 tag) const { return left > 0 && p[0] == tag; }
};

Reader ReaderOf(const DerValue& v) { return Reader{v.data, v.length}; }

struct SignerInfo {
  DerValue certificate{};
  u32 algorithm = 0;
  DerValue signature{};
};

// LibrarySignature ::= SEQUENCE { version INTEGER (1), certificate,
// algorithm INTEGER, signature OCTET STRING }
bool ParseSignatureFile(const u8* data, u32 length, SignerInfo* info) {
  Reader top{data, length};
  DerValue body;
  if (!top.Next(kTagSequence, nullptr, &body) || top.left != 0) return false;
  Reader r = ReaderOf(body);
  DerValue version, algorithm;
  if (!r.Next(kTagInteger, nullptr, &version) || version.length != 1 || version.data[0] != 1) return false;
  if (!r.Next(kTagSequence, &info->certificate, nullptr)) return false;
  if (!r.Next(kTagInteger, nullptr, &algorithm) || algorithm.length != 1) return false;
  info->algorithm = algorithm.data[0];
  return r.Next(kTagOctetString, nullptr, &info->signature) && r.left == 0;
}

struct CertificateFields {
  DerValue notAfter{};
  u8 notAfterTag = 0;
  DerValue keyAlgorithm{};  // content of the AlgorithmIdentifier
  DerValue publicKey{};     // BIT STRING content
};

// The few fields of an X.509 certificate that the check needs, by a plain
// walk over tbsCertificate.
bool ParseCertificate(const DerValue& certificate, CertificateFields* out) {
  Reader top = ReaderOf(certificate);
  DerValue cert, tbs, validity, spki;
  if (!top.Next(kTagSequence, nullptr, &cert)) return false;
  Reader c = ReaderOf(cert);
  if (!c.Next(kTagSequence, nullptr, &tbs)) return false;
  Reader t = ReaderOf(tbs);
  if (t.Peek(kTagVersion) && !t.Skip()) return false;
  if (!t.Next(kTagInteger, nullptr, nullptr) || !t.Next(kTagSequence, nullptr, nullptr) ||
      !t.Next(kTagSequence, nullptr, nullptr) || !t.Next(kTagSequence, nullptr, &validity) ||
      !t.Next(kTagSequence, nullptr, nullptr) || !t.Next(kTagSequence, nullptr, &spki))
    return false;
  Reader v = ReaderOf(validity);
  if (!v.Skip() || v.left == 0) return false;
  out->notAfterTag = v.p[0];
  if (!v.Next(out->notAfterTag, nullptr, &out->notAfter)) return false;
  Reader s = ReaderOf(spki);
  DerValue bits;
  if (!s.Next(kTagSequence, nullptr, &out->keyAlgorithm) || !s.Next(kTagBitString, nullptr, &bits))
    return false;
  if (bits.length < 2 || bits.data[0] != 0) return false;
  out->publicKey = {bits.data + 1, bits.length - 1};
  return true;
}

int Digits(const u8* p, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    value = value * 10 + (p[i] - '0');
  }
  return value;
}

// Seconds since 1970 of a UTCTime or GeneralizedTime "...Z"; -1 when unreadable.
i64 CertificateTime(u8 tag, const DerValue& text) {
  const u8* p = text.data;
  int year;
  u32 rest;
  if (tag == kTagUtcTime && text.length == 13) {
    year = Digits(p, 2);
    if (year < 0) return -1;
    year += year < 50 ? 2000 : 1900;
    p += 2;
    rest = 11;
  } else if (tag == kTagGeneralizedTime && text.length == 15) {
    year = Digits(p, 4);
    p += 4;
    rest = 11;
  } else {
    return -1;
  }
  if (year < 0 || p[rest - 1] != 'Z') return -1;
  std::tm when{};
  int month = Digits(p, 2), day = Digits(p + 2, 2), hour = Digits(p + 4, 2), minute = Digits(p + 6, 2),
      second = Digits(p + 8, 2);
  if (month < 1 || day < 1 || hour < 0 || minute < 0 || second < 0) return -1;
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return static_cast<i64>(timegm(&when));
}

bool OidIs(const DerValue& algorithmContent, const char* oid, DerValue* parameters) {
  Reader r = ReaderOf(algorithmContent);
  DerValue element;
  if (!r.Next(kTagOid, &element, nullptr)) return false;
  char text[kDerOidTextSize];
  if (DerOidToText(element.data, element.length, text, sizeof text) != kDerOk || std::strcmp(text, oid) != 0)
    return false;
  if (parameters) *parameters = {r.p, r.left};
  return true;
}

DerValue StripZeros(DerValue v) {
  while (v.length > 1 && v.data[0] == 0) {
    ++v.data;
    --v.length;
  }
  return v;
}

bool VerifyRsa(const CertificateFields& cert, const u8 hash[kSha256Length], const DerValue& signature) {
  Reader key = ReaderOf(cert.publicKey);
  DerValue body, n, e;
  if (!key.Next(kTagSequence, nullptr, &body)) return false;
  Reader k = ReaderOf(body);
  if (!k.Next(kTagInteger, nullptr, &n) || !k.Next(kTagInteger, nullptr, &e)) return false;
  n = StripZeros(n);
  e = StripZeros(e);
  if (n.length < 64 || n.length * 8 > kRsaMaxModulusBits || signature.length != n.length) return false;
  const u32 size = n.length;
  std::vector<u8> expected(size, 0xFF);
  const u32 tail = sizeof kSha256DigestInfo + kSha256Length;
  expected[0] = 0x00;
  expected[1] = 0x01;
  expected[size - tail - 1] = 0x00;
  std::memcpy(&expected[size - tail], kSha256DigestInfo, sizeof kSha256DigestInfo);
  std::memcpy(&expected[size - kSha256Length], hash, kSha256Length);
  RsaKey rsa;
  RsaKeyInit(&rsa);
  rsa.values[kRsaModulus] = static_cast<u8*>(std::malloc(n.length));
  rsa.values[kRsaPublicExponent] = static_cast<u8*>(std::malloc(e.length));
  bool ok = rsa.values[kRsaModulus] && rsa.values[kRsaPublicExponent];
  std::vector<u8> block(signature.data, signature.data + signature.length);
  if (ok) {
    std::memcpy(rsa.values[kRsaModulus], n.data, n.length);
    std::memcpy(rsa.values[kRsaPublicExponent], e.data, e.length);
    rsa.lengths[kRsaModulus] = n.length;
    rsa.lengths[kRsaPublicExponent] = e.length;
    rsa.modulusBits = n.length * 8;
    ok = RsaPublic(&rsa, block.data(), size) == 0 && block == expected;
  }
  RsaKeyFree(&rsa);
  return ok;
}

bool VerifyEcdsa(const CertificateFields& cert, const u8 hash[kSha256Length], const DerValue& signature,
                 const DerValue& parameters) {
  Reader params = ReaderOf(parameters);
  DerValue curveOid;
  if (!params.Next(kTagOid, &curveOid, nullptr)) return false;
  EccCurveParams* curve = EccFindCurveByOid(curveOid.data, curveOid.length);
  if (!curve) return false;
  const u32 bytes = curve->bytes;
  bool ok = signature.length == 2 * bytes && cert.publicKey.length == 2 * bytes + 1 &&
            cert.publicKey.data[0] == 0x04;
  if (ok) {
    ok = EcdsaVerify(signature.data, cert.publicKey.data + 1, cert.publicKey.data + 1 + bytes, hash,
                     kSha256Length, curve);
  }
  EccFreeCurve(curve);
  return ok;
}

bool HashFile(const char* path, u8 hash[kSha256Length]) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  Sha256State state;
  Sha256Init(&state);
  std::vector<u8> chunk(1 << 16);
  u64 total = 0;
  bool ok = true;
  for (;;) {
    size_t got = std::fread(chunk.data(), 1, chunk.size(), f);
    if (got == 0) break;
    total += got;
    if (total >= 0xFFFFFFFFull) {
      ok = false;
      break;
    }
    Sha256Update(&state, chunk.data(), static_cast<u32>(got));
  }
  ok = ok && !std::ferror(f);
  std::fclose(f);
  if (ok) Sha256Final(&state, hash);
  return ok;
}

struct TrustOutcome {
  u32 result = kTrustNoSignature;
  u32 lastError = kTrustNoSignature;
  std::vector<u8> certificate;
};

// The stand-in of WinVerifyTrust on the detached signature.
TrustOutcome VerifyFile(const char* path) {
  TrustOutcome out;
  u8 hash[kSha256Length];
  if (!HashFile(path, hash)) {
    out.lastError = kErrorFileNotFound;
    return out;
  }
  std::string signaturePath = std::string(path) + kOsSignatureSuffix;
  u8* data = nullptr;
  u32 length = HelperReadFile(&data, signaturePath.c_str());
  if (!data || length == 0) {
    std::free(data);
    return out;  // no signature: not signed
  }
  SignerInfo info;
  CertificateFields cert;
  if (!ParseSignatureFile(data, length, &info) || !ParseCertificate(info.certificate, &cert)) {
    std::free(data);
    out.lastError = kTrustBadDigest;  // a signature that cannot be read
    return out;
  }
  DerValue parameters{};
  bool verified = false;
  if (info.algorithm == kOsSignatureRsaSha256 && OidIs(cert.keyAlgorithm, kOidRsaEncryption, nullptr)) {
    verified = VerifyRsa(cert, hash, info.signature);
  } else if (info.algorithm == kOsSignatureEcdsaSha256 &&
             OidIs(cert.keyAlgorithm, kOidEcPublicKey, &parameters)) {
    verified = VerifyEcdsa(cert, hash, info.signature, parameters);
  }
  if (!verified) {
    out.result = kTrustBadDigest;
  } else if (CertificateTime(cert.notAfterTag, cert.notAfter) < static_cast<i64>(std::time(nullptr))) {
    out.result = kCertExpired;
  } else {
    out.result = kTrustOk;
    out.certificate.assign(info.certificate.data, info.certificate.data + info.certificate.length);
  }
  std::free(data);
  return out;
}

void LogOutcome(const char* path, const TrustOutcome& outcome) {
  switch (outcome.result) {
    case kTrustOk:
      TraceMessage("OS - File '%s' is signed and the signature is valid", path);
      return;
    case kCryptSecuritySettings:
      TraceMessage(
          "OS - File '%s' was signed and the signature was verified, but NOT allowd by security settings",
          path);
      return;
    case kTrustSubjectNotTrusted:
      TraceMessage("OS - File '%s' has signature present, but NOT trusted", path);
      return;
    case kTrustNoSignature:
      if (outcome.lastError == kTrustNoSignature || outcome.lastError == kTrustSubjectFormUnknown ||
          outcome.lastError == kTrustProviderUnknown)
        TraceMessage("OS - File '%s' is NOT signed", path);
      else
        TraceMessage("OS - File '%s' had BAD signature (0x%.8X)", path, outcome.lastError);
      return;
    case kCertExpired:
      TraceMessage("OS - File '%s' was signed, but the certificate has EXPIRED", path);
      return;
    case kTrustExplicitDistrust:
      TraceMessage("OS - File '%s' is signed, but specifically disallowed", path);
      return;
    default:
      TraceMessage("OS - File '%s' sign error 0x%.8X", path, outcome.result);
  }
}

}  // namespace

bool OsGetFileSigner(const char* path, OsByteBlock* signer) {
  if (signer) {
    signer->data = nullptr;
    signer->length = 0;
  }
  if (!ContextGet() || !path || !path[0]) return false;
  try {
    TrustOutcome outcome = VerifyFile(path);
    LogOutcome(path, outcome);
    if (outcome.result != kTrustOk) {
      OsSetLastError(outcome.result == kTrustNoSignature ? outcome.lastError : outcome.result);
      return false;
    }
    if (signer)
      OsByteBlockAssign(signer, outcome.certificate.data(), static_cast<u32>(outcome.certificate.size()));
    return true;
  } catch (...) {
    return false;
  }
}

// ---- user and machine protection ----

bool OsProtectUserData(bool protect, char* text, u32 size) {
  if (!text || size == 0) return false;
  if (!text[0]) return true;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  const char* action = protect ? "protect" : "unprotect";
  try {
    char16_t* wide = nullptr;
    u32 units = TextToWide(text, &wide);
    bool ok = units > 0;
    std::vector<char16_t> output(size_t{size} * 2 + 521, 0);
    u32 count = static_cast<u32>(output.size());
    if (ok) {
      ok = protect ? PlatformCredProtect(ctx->settings.protectUserDataAsSelf, wide, units + 1, output.data(),
                                         &count)
                   : PlatformCredUnprotect(ctx->settings.protectUserDataAsSelf, wide, units, output.data(),
                                           &count);
    }
    if (wide) SecureWipe(wide, units * 2);
    std::free(wide);
    std::string result;
    if (ok) {
      char* narrow = nullptr;
      ok = WideToUtf8(output.data(), &narrow) > 0 && narrow;
      if (ok) result = narrow;
      if (narrow) SecureWipe(narrow, static_cast<u32>(std::strlen(narrow)));
      std::free(narrow);
      // A protected text cut short could never be restored: it must fit.
      ok = ok && result.size() < size;
      if (!ok) OsSetLastError(kDataProtectionErrorInsufficientBuffer);
    }
    SecureWipe(output.data(), static_cast<u32>(output.size() * 2));
    if (!ok) {
      TraceMessage("OS - User data %s failed %s", action, HelperResultText(false));
      return false;
    }
    std::memcpy(text, result.c_str(), result.size() + 1);
    if (!result.empty()) SecureWipe(result.data(), static_cast<u32>(result.size()));
    TraceMessage("OS - User data %s (%u bytes)", protect ? "protected" : "unprotected",
                 static_cast<u32>(std::strlen(text)));
    return true;
  } catch (...) {
    return false;
  }
}

bool OsProtectUserBytes(bool protect, const u8* data, u32 length, u8** out, u32* outLength) {
  if (!out || !outLength) return false;
  *out = nullptr;
  *outLength = 0;
  if ((!data && length) || !ContextGet()) return false;
  const char* action = protect ? "protect" : "unprotect";
  try {
    const bool ok = protect
                        ? PlatformCryptProtectData(data, length, kCryptProtectUiForbidden, out, outLength)
                        : PlatformCryptUnprotectData(data, length, kCryptProtectUiForbidden, out, outLength);
    if (!ok) {
      TraceMessage("OS - User data %s failed %s", action, HelperResultText(false));
      return false;
    }
    TraceMessage("OS - User data %s (%u bytes)", protect ? "protected" : "unprotected", *outLength);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

char* MachineProtect(bool protect, const char* text) {
  const u32 flags = kCryptProtectUiForbidden | kCryptProtectLocalMachine;
  u8* out = nullptr;
  u32 outLength = 0;
  if (protect) {
    if (!PlatformCryptProtectData(reinterpret_cast<const u8*>(text), static_cast<u32>(std::strlen(text)),
                                  flags, &out, &outLength))
      return nullptr;
    char* encoded = Base64Encode(out, outLength);
    std::free(out);
    return encoded;
  }
  const u32 n = static_cast<u32>(std::strlen(text));
  if (n == 0 || !IsBase64TextN(text, n)) {
    OsSetLastError(kDataProtectionErrorInvalidData);
    return nullptr;
  }
  u8* blob = nullptr;
  int decoded = Base64Decode(&blob, text, n);
  bool ok =
      decoded > 0 && PlatformCryptUnprotectData(blob, static_cast<u32>(decoded), flags, &out, &outLength);
  std::free(blob);
  if (!ok) return nullptr;
  return reinterpret_cast<char*>(out);  // terminated behind the data
}

}  // namespace

char* OsProtectComputerData(bool protect, const char* text) {
  if (!ContextGet()) return nullptr;
  if (!text) {
    TraceMessage("OS - Bad %s data", protect ? "encrypt" : "decrypt");
    return nullptr;
  }
  try {
    char* result =
        ProtectHasExternalProtector() ? ProtectExternal(protect, text) : MachineProtect(protect, text);
    if (result) {
      TraceMessage("OS - Computer data %s (%u bytes)", protect ? "protected" : "unprotected",
                   static_cast<u32>(std::strlen(result)));
    } else {
      TraceMessage("OS - Computer data %s failed %s", protect ? "protect" : "unprotect",
                   HelperResultText(false));
    }
    return result;
  } catch (...) {
    return nullptr;
  }
}

// ---- Windows version ----

namespace {

constexpr u32 kVersion10 = 0xA0000;
constexpr u32 kMaxReleaseLength = 8;
constexpr u32 kProductNameSize = 64;
// Builds assumed when the profile names none: the last Windows 10 and the
// first Windows Server 2022 build.
constexpr u32 kDefaultClientBuild = 19045;
constexpr u32 kDefaultServerBuild = 20348;

struct VersionRow {
  u32 version;
  u32 minimumBuild;
  const char* name;
};

constexpr VersionRow kClientRows[] = {
    {0xA0000, 22000, "Microsoft Windows 11"}, {0xA0000, 0, "Microsoft Windows 10"},
    {0x60003, 0, "Microsoft Windows 8.1"},    {0x60002, 0, "Microsoft Windows 8"},
    {0x60001, 0, "Microsoft Windows 7"},      {0x60000, 0, "Microsoft Windows Vista"},
    {0x50001, 0, "Microsoft Windows XP"},
};

constexpr VersionRow kServerRows[] = {
    {0xA0000, 26085, "Microsoft Windows Server 2025"}, {0xA0000, 20287, "Microsoft Windows Server 2022"},
    {0xA0000, 17763, "Microsoft Windows Server 2019"}, {0xA0000, 14393, "Microsoft Windows Server 2016"},
    {0x60003, 0, "Microsoft Windows Server 2012 R2"},  {0x60002, 0, "Microsoft Windows Server 2012"},
    {0x60001, 0, "Microsoft Windows Server 2008 R2"},  {0x60000, 0, "Microsoft Windows Server 2008"},
    {0x50002, 0, "Microsoft Windows Server 2003"},     {0x50000, 0, "Microsoft Windows Server 2000"},
};

// The build number: key "Build" of the profile's section [Platform], which
// the profile record does not carry.
u32 ProfileBuild(const PlatformProfile& profile) {
  u32 fallback =
      profile.version >= kVersion10 ? (profile.clientEdition ? kDefaultClientBuild : kDefaultServerBuild) : 0;
  char path[kMaxPath];
  if (!PlatformProfilePath(path, sizeof path)) return fallback;
  u8* data = nullptr;
  u32 n = HelperReadFile(&data, path);
  u32 build = fallback;
  CConfigText model;
  if (n && model.Parse(std::string_view(reinterpret_cast<const char*>(data), n), true)) {
    bool found = false;
    const char* value = model.FindValue("Platform", "Build", &found);
    if (found && value && value[0]) build = TextToNumber(value);
  }
  std::free(data);
  return build;
}

struct RunningVersion {
  bool client = true;
  const VersionRow* row = nullptr;
  std::string release;
};

RunningVersion ReadRunning() {
  RunningVersion out;
  PlatformProfile profile;
  PlatformReadProfile(&profile);
  out.client = profile.clientEdition;
  const u32 build = ProfileBuild(profile);
  const std::span<const VersionRow> rows =
      out.client ? std::span<const VersionRow>(kClientRows) : std::span<const VersionRow>(kServerRows);
  for (const VersionRow& row : rows) {
    if (profile.version >= row.version && build >= row.minimumBuild) {
      out.row = &row;
      break;
    }
  }
  if (out.row && out.row->version >= kVersion10 && profile.release.size() <= kMaxReleaseLength &&
      PlatformParseVersion(profile.release.c_str(), nullptr) != 0)
    out.release = profile.release;
  return out;
}

std::mutex& ProductNameLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
char gProductName[kProductNameSize];

}  // namespace

u32 OsGetWindowsVersion(bool* client, char** release) {
  if (client) *client = true;
  if (release) *release = nullptr;
  try {
    RunningVersion running = ReadRunning();
    if (client) *client = running.client;
    if (!running.row) return 0;
    if (release && !running.release.empty()) *release = StrDuplicate(running.release.c_str());
    return running.row->version;
  } catch (...) {
    return 0;
  }
}

bool OsIsWindowsVersionAtLeast(u32 major, u32 minor) {
  return OsGetWindowsVersion(nullptr, nullptr) >= (major << 16 | minor);
}

bool OsIsClientEdition() {
  bool client = true;
  u32 version = OsGetWindowsVersion(&client, nullptr);
  return client || version == 0;
}

u32 OsParseVersion(const char* text, u32* comparison) { return PlatformParseVersion(text, comparison); }

bool OsCheckWindowsVersion(const char* text) {
  u32 comparison = 0;
  const u32 wanted = OsParseVersion(text, &comparison);
  if (!wanted) return false;
  char* release = nullptr;
  u32 running = OsGetWindowsVersion(nullptr, &release);
  if (running && (wanted >> 16) > 16) running = release ? OsParseVersion(release, nullptr) : 0;
  std::free(release);
  if (!running) return false;
  if (comparison == 2) return running >= wanted;
  if (comparison == 1) return running <= wanted;
  return running == wanted;
}

const char* OsGetProductName() {
  try {
    RunningVersion running = ReadRunning();
    if (!running.row) return gProductName;
    std::string name = running.row->name;
    if (running.row->version >= kVersion10 && !running.release.empty()) {
      std::string longer = name + " - " + running.release;
      if (longer.size() < kProductNameSize) name = longer;
    }
    std::lock_guard<std::mutex> guard(ProductNameLock());
    if (name.size() < kProductNameSize && std::strcmp(gProductName, name.c_str()) != 0)
      std::memcpy(gProductName, name.c_str(), name.size() + 1);
  } catch (...) {
  }
  return gProductName;
}

const char* OsGetPlatformNameText() {
  const char* name = OsGetProductName();
  return name[0] ? name : "Unknown";
}

bool OsGetPlatformName(char* name, u32 nameSize, char* address, u32 addressSize) {
  if (name && nameSize) name[0] = 0;
  if (address && addressSize) address[0] = 0;
  if (!name || !ContextGet()) return false;
  const char* text = OsGetPlatformNameText();
  const u32 length = static_cast<u32>(std::strlen(text));
  if (length >= nameSize) return false;
  std::memcpy(name, text, length + 1);
  if (address && addressSize) OsGetMacAddress(address, addressSize);
  if (name[0]) TraceMessage("Platform - %s (%s)", name, address ? address : "");
  return true;
}
