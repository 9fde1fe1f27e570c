// The ECC method of Gemplus secure messaging: an ephemeral ECDH agreement
// by GENERAL AUTHENTICATE, session keys from the shared secret, then
// terminal authentication with a card-verifiable certificate and chip
// authentication by a card signature, all under the new channel.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cards/CardGemplus.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/SoftDigest.h"

bool GemplusProtectedSetting(const char* key, std::string* out);

namespace {

constexpr u32 kMaxCoordinate = 66;

// The comma-separated field of the info (counting from 0), or empty.
std::string Field(const char* info, u32 index) {
  const char* start = info;
  for (u32 i = 0; i < index; ++i) {
    start = std::strchr(start, ',');
    if (!start) return {};
    ++start;
  }
  const char* end = std::strchr(start, ',');
  return end ? std::string(start, end) : std::string(start);
}

// The P-521 credential is asked for by the curve field; the card's key
// list after it is hexadecimal and may hold "521" by chance.
bool AsksForP521(const char* info) { return Field(info, 2).find("521") != std::string::npos; }

u32 PutDerLength(u32 length, u8* out) {
  if (length < 0x80) {
    out[0] = static_cast<u8>(length);
    return 1;
  }
  out[0] = 0x81;
  out[1] = static_cast<u8>(length);
  return 2;
}

// Tag (one or two bytes) and DER length at *at; the value's span.
bool ReadTlv(const u8* buffer, u32 end, u32* at, u32* tag, u32* valueLength) {
  if (*at >= end) return false;
  u32 t = buffer[(*at)++];
  if ((t & 0x1F) == 0x1F) {
    if (*at >= end) return false;
    t = t << 8 | buffer[(*at)++];
  }
  if (*at >= end) return false;
  u32 length = buffer[(*at)++];
  if (length == 0x81 || length == 0x82) {
    const u32 n = length - 0x80;
    if (*at + n > end) return false;
    length = n == 1 ? buffer[*at] : static_cast<u32>(buffer[*at] << 8 | buffer[*at + 1]);
    *at += n;
  } else if (length > 0x80) {
    return false;
  }
  if (length > end - *at) return false;
  *tag = t;
  *valueLength = length;
  return true;
}

// The body (7F 4E) of a card-verifiable certificate (7F 21): *at is its
// first element, *end its end.
bool CertificateBody(const u8* bytes, u32 length, u32* at, u32* end) {
  u32 tag = 0;
  u32 valueLength = 0;
  *at = 0;
  if (!ReadTlv(bytes, length, at, &tag, &valueLength) || tag != 0x7F21 ||
      !ReadTlv(bytes, *at + valueLength, at, &tag, &valueLength) || tag != 0x7F4E)
    return false;
  *end = *at + valueLength;
  return true;
}

// The element `wanted` among those from *at to end: *at is its value.
bool FindElement(const u8* bytes, u32 end, u32 wanted, u32* at, u32* valueLength) {
  u32 tag = 0;
  while (*at < end && ReadTlv(bytes, end, at, &tag, valueLength)) {
    if (tag == wanted) return true;
    *at += *valueLength;
  }
  return false;
}

// The last 8 bytes of the holder reference (5F 20, 8 to 16 bytes long). A
// card-verifiable certificate is walked element by element: its public point
// comes first and can hold the bytes 5F 20 by chance. Only a certificate of
// another shape is scanned for the first such bytes.
bool FindHolderReference(const u8* bytes, u32 length, u8* identifier) {
  u32 at = 0;
  u32 end = 0;
  if (CertificateBody(bytes, length, &at, &end)) {
    u32 valueLength = 0;
    if (!FindElement(bytes, end, 0x5F20, &at, &valueLength) || valueLength < 8 || valueLength > 16)
      return false;
    std::memcpy(identifier, bytes + at + valueLength - 8, 8);
    return true;
  }
  for (u32 i = 0; i + 20 < length; ++i) {
    if (bytes[i] == 0x5F && bytes[i + 1] == 0x20 && bytes[i + 2] >= 8 && bytes[i + 2] <= 16 &&
        i + 3 + bytes[i + 2] <= length) {
      std::memcpy(identifier, bytes + i + 3 + bytes[i + 2] - 8, 8);
      return true;
    }
  }
  return false;
}

}  // namespace

bool GemplusAppendCurveDomain(const EccCurveParams* curve, std::vector<u8>* out) {
  const u32 n = curve->bytes;
  std::vector<u8> value(n);
  for (const BnWord* number : {curve->p, curve->a, curve->b}) {
    if (!EccStoreNumber(number, curve->words, value.data(), n)) return false;
    out->insert(out->end(), value.begin(), value.end());
  }
  std::vector<u8> gx(n), gy(n);
  if (!EcPointToBytes(curve->g, n, gx.data(), gy.data())) return false;
  out->push_back(0x04);
  out->insert(out->end(), gx.begin(), gx.end());
  out->insert(out->end(), gy.begin(), gy.end());
  if (!EccStoreNumber(curve->n, curve->words, value.data(), n)) return false;
  out->insert(out->end(), value.begin(), value.end());
  return true;
}

void CCardGemplus::FreeTerminalCredential() {
  TerminalCredential& t = sm_.terminal;
  if (t.certificate) std::free(t.certificate);
  if (t.publicKey) std::free(t.publicKey);
  SecureWipe(&t, sizeof t);
}

bool CCardGemplus::LoadTerminalCredential(const char* info) {
  FreeTerminalCredential();
  const char* name = "Terminal256";
  if (cardType_ == kCardTypeIdPrimeMd) name = AsksForP521(info) ? "TerminalMd521" : "TerminalMd256";
  // curve;certificate;CA key reference;masked private key[;public key]
  std::string record;
  if (!GemplusProtectedSetting(name, &record)) {
    TraceMessage("CardGemplus - No terminal credential '%s'", name);
    return false;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 5) {
    const size_t end = record.find(';', start);
    parts.push_back(record.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  TerminalCredential& t = sm_.terminal;
  bool ok = parts.size() >= 4 && parts[0].size() < sizeof t.curve && parts[2].size() == 2 &&
            parts[3].size() % 2 == 0 && parts[3].size() / 2 <= sizeof t.maskedKey;
  if (ok) {
    std::memcpy(t.curve, parts[0].c_str(), parts[0].size() + 1);
    u8 reference = 0;
    ok = HexDecode(parts[2].c_str(), 2, &reference, 1) == 1;
    t.caKeyReference = reference;
    const u32 keyLength = static_cast<u32>(parts[3].size() / 2);
    ok = ok &&
         HexDecode(parts[3].c_str(), 2 * keyLength, t.maskedKey, keyLength) == static_cast<int>(keyLength);
    t.maskedKeyLength = keyLength;
    t.certificate = static_cast<char*>(std::malloc(parts[1].size() + 1));
    ok = ok && t.certificate;
    if (t.certificate) std::memcpy(t.certificate, parts[1].c_str(), parts[1].size() + 1);
    if (ok && parts.size() == 5 && !parts[4].empty()) {
      t.publicKey = static_cast<char*>(std::malloc(parts[4].size() + 1));
      ok = t.publicKey != nullptr;
      if (t.publicKey) std::memcpy(t.publicKey, parts[4].c_str(), parts[4].size() + 1);
    }
  }
  for (std::string& part : parts) SecureWipe(part.data(), static_cast<u32>(part.size()));
  SecureWipe(record.data(), static_cast<u32>(record.size()));
  if (!ok) {
    TraceMessage("CardGemplus - Bad terminal credential '%s'", name);
    FreeTerminalCredential();
  }
  return ok;
}

bool CCardGemplus::OpenSecureMessagingEcc(const char* info) {
  sm_.keyLength = 16;
  sm_.blockSize = 16;
  if (cardType_ == kCardTypeIdPrimeMd && AsksForP521(info)) sm_.keyLength = 32;
  if (!LoadTerminalCredential(info)) {
    ReleaseSecureMessaging();
    return false;
  }
  u8 secret[kMaxCoordinate];
  u32 secretLength = 0;
  bool ok = AgreeEcdhSessionKey(info, secret, &secretLength, sizeof secret) &&
            secretLength >= sm_.keyLength && secretLength <= kMaxCoordinate &&
            DeriveEcdhSessionKeys(secret, secretLength);
  if (!ok) {
    SecureWipe(secret, sizeof secret);
    ReleaseSecureMessaging();
    return false;
  }
  sm_.on = 1;
  transmitVariant_ = cardType_ == kCardTypeIdPrimeMd || cardType_ == kCardTypeIdPrime940P15
                         ? kGemplusTransmitMd
                         : kGemplusTransmitGeneric;
  std::memset(sm_.counter, 0, sizeof sm_.counter);
  sm_.counter[15] = 1;
  u8 identifier[16];
  u32 identifierLength = sizeof identifier;
  u8 publicKey[1 + 2 * kMaxCoordinate];
  u32 publicKeyLength = 0;
  u8 privateKey[kMaxCoordinate];
  const u32 privateLength = std::min(secretLength, sm_.terminal.maskedKeyLength);
  std::memcpy(privateKey, sm_.terminal.maskedKey, privateLength);
  ok = VerifyTerminalCertificate(sm_.terminal.certificate, sm_.terminal.caKeyReference, identifier,
                                 &identifierLength) == CKR_OK;
  if (ok) {
    UnmaskTerminalKey(privateKey, privateLength, sm_.terminal.certificate);
    ok = GetTerminalPublicKey(&sm_.terminal, publicKey, &publicKeyLength, sizeof publicKey) &&
         AuthenticateTerminal(sm_.terminal.curve, publicKey, publicKeyLength, privateKey, privateLength,
                              identifier, identifierLength) == CKR_OK &&
         AuthenticateChip() == CKR_OK;
  }
  SecureWipe(privateKey, sizeof privateKey);
  SecureWipe(secret, sizeof secret);
  if (!ok) {
    ReleaseSecureMessaging();
    transmitVariant_ = kGemplusTransmitGeneric;
    return false;
  }
  std::memcpy(sm_.counter, sm_.cardChallenge, 8);
  std::memcpy(sm_.counter + 8, sm_.hostRandom, 8);
  return true;
}

bool CCardGemplus::DeriveEcdhSessionKeys(const u8* secret, u32 length) {
  return DeriveSessionKeysEx(0x250 /* CKM_SHA256 */, secret, length, length > 32, sm_.sessionMacKey,
                             sm_.sessionEncKey, sm_.keyLength);
}

bool CCardGemplus::AgreeEcdhSessionKey(const char* info, u8* secret, u32* length, u32 capacity) {
  if (!info || !secret || !length || std::strlen(info) < 6 || info[3] != ',') return false;
  const char h1 = info[4];
  const char h2 = info[5];
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (!isHex(h1) || !isHex(h2) || (info[6] != ',' && info[6] != 0)) return false;
  u8 reference = 0;
  if (HexDecode(info + 4, 2, &reference, 1) != 1) return false;
  const std::string curveField = Field(info, 2);
  const std::string keyList = Field(info, 3);
  if (sm_.cardKeyList) std::free(sm_.cardKeyList);
  sm_.cardKeyList = nullptr;
  if (!keyList.empty()) {
    sm_.cardKeyList = static_cast<char*>(std::malloc(keyList.size() + 1));
    if (!sm_.cardKeyList) return false;
    std::memcpy(sm_.cardKeyList, keyList.c_str(), keyList.size() + 1);
  }
  char curveName[64] = {};
  if (!curveField.empty()) {
    if (curveField.size() >= sizeof curveName) return false;
    std::memcpy(curveName, curveField.c_str(), curveField.size());
  } else if (!ReadKeyCurve(reference, curveName, sizeof curveName)) {
    TraceMessage("CardGemplus - No curve for key %02X", reference);
    return false;
  }
  if (sm_.curve) EccFreeCurve(sm_.curve);
  sm_.curve = EccFindCurve(curveName);
  if (!sm_.curve || !sm_.curve->oid || !*sm_.curve->oid) {
    TraceMessage("CardGemplus - Unknown curve '%s'", curveName);
    return false;
  }
  const u32 n = sm_.curve->bytes;
  if (capacity < n || n > kMaxCoordinate) return false;
  sm_.coordinateSize = n;
  TraceMessage("CardGemplus - Using '%s'", sm_.curve->name);
  if (SelectAid(homeApplication_.GetData(), homeApplication_.GetLength()) != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select application");
    return false;
  }
  const u8 environment[] = {0x80, 0x01, 0x4F, 0x83, 0x01, reference};
  u16 sw = 0;
  if (SendCommand(0x00, 0x22, 0x41, 0xA4, environment, sizeof environment, nullptr, nullptr, &sw) != CKR_OK ||
      sw != 0x9000) {
    TraceMessage("CardGemplus - Failed to set security environment");
    return false;
  }
  u8 x[kMaxCoordinate];
  u8 y[kMaxCoordinate];
  if (!EccGeneratePrivate(sm_.ephemeralPrivate, x, y, sm_.curve)) {
    TraceMessage("CardGemplus - Generate session ecc key failed");
    return false;
  }
  std::free(sm_.hostEphemeralX);
  sm_.hostEphemeralX = static_cast<u8*>(std::malloc(n));
  if (!sm_.hostEphemeralX) return false;
  std::memcpy(sm_.hostEphemeralX, x, n);
  sm_.hostEphemeralXLength = n;
  // 7C L [85 L [04 X Y]]
  u8 request[4 + 4 + 1 + 2 * kMaxCoordinate];
  const u32 point = 1 + 2 * n;
  u8 inner[3];
  const u32 innerHeader = PutDerLength(point, inner);
  u32 at = 0;
  request[at++] = 0x7C;
  at += PutDerLength(1 + innerHeader + point, request + at);
  request[at++] = 0x85;
  std::memcpy(request + at, inner, innerHeader);
  at += innerHeader;
  request[at++] = 0x04;
  std::memcpy(request + at, x, n);
  std::memcpy(request + at + n, y, n);
  at += 2 * n;
  u8 answer[512];
  u32 got = sizeof answer;
  sw = 0;
  CK_RV rv = SendCommand(0x00, 0x86, 0x00, 0x00, request, at, answer, &got, &sw);
  if (rv != CKR_OK || (sw != 0x9000 && (sw & 0xFF00) != 0x6100)) {
    TraceMessage("CardGemplus - Failed to mutual authenticate");
    return false;
  }
  if ((sw & 0xFF00) == 0x6100) {
    got = sw & 0xFF ? sw & 0xFF : 256;
    sw = 0;
    if (SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw) != CKR_OK || sw != 0x9000) {
      TraceMessage("CardGemplus - Failed to get mutual authenticate response");
      return false;
    }
  }
  u32 pos = 0;
  u32 tag = 0;
  u32 outerLength = 0;
  u32 innerLength = 0;
  if (!ReadTlv(answer, got, &pos, &tag, &outerLength)) return false;
  const u32 outerEnd = pos + outerLength;
  if (!ReadTlv(answer, outerEnd, &pos, &tag, &innerLength) || innerLength != point || answer[pos] != 0x04) {
    TraceMessage("CardGemplus - Bad mutual authenticate response");
    return false;
  }
  std::free(sm_.cardEphemeralX);
  sm_.cardEphemeralX = static_cast<u8*>(std::malloc(n));
  if (!sm_.cardEphemeralX) return false;
  std::memcpy(sm_.cardEphemeralX, answer + pos + 1, n);
  sm_.cardEphemeralXLength = n;
  u8 shared[2 * kMaxCoordinate];
  u32 sharedLength = sizeof shared;
  if (!EcdhDerive(sm_.ephemeralPrivate, answer + pos, point, shared, &sharedLength, sm_.curve)) {
    TraceMessage("CardGemplus - Failed to derive shared key");
    SecureWipe(sm_.ephemeralPrivate, sizeof sm_.ephemeralPrivate);
    return false;
  }
  SecureWipe(sm_.ephemeralPrivate, sizeof sm_.ephemeralPrivate);
  std::memcpy(secret, shared, n);
  *length = n;
  SecureWipe(shared, sizeof shared);
  return true;
}

CK_RV CCardGemplus::VerifyTerminalCertificate(const char* certificate, u8 caKeyReference, u8* identifier,
                                              u32* identifierLength) {
  if (!certificate || !identifier || !identifierLength) return CKR_FUNCTION_FAILED;
  const u8 environment[] = {0x83, 0x01, caKeyReference, 0x95, 0x01, 0x80};
  CK_RV rv = Command(0x0C, 0x22, 0x41, 0xB6, environment, sizeof environment, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select CA key");
    return rv;
  }
  u8* bytes = nullptr;
  u32 length = 0;
  if (!HexDecodeDup(certificate, &bytes, &length)) return CKR_FUNCTION_FAILED;
  rv = Command(0x0C, 0x2A, 0x00, 0xBE, bytes, length, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to send signed key");
    std::free(bytes);
    return rv;
  }
  if (*identifierLength < 8) {
    std::free(bytes);
    return CKR_BUFFER_TOO_SMALL;
  }
  const bool found = FindHolderReference(bytes, length, identifier);
  if (found) *identifierLength = 8;
  std::free(bytes);
  if (!found) TraceMessage("CardGemplus - No holder reference in the certificate");
  return found ? CKR_OK : CKR_DEVICE_ERROR;
}

void CCardGemplus::UnmaskTerminalKey(u8* key, u32 length, const char* certificate) {
  if (!key || !certificate) return;
  const u32 textLength = static_cast<u32>(std::strlen(certificate));
  std::vector<u8> input(textLength + 4);
  std::memcpy(input.data(), certificate, textLength);
  u32 done = 0;
  for (u32 i = 1; done < length; ++i) {
    input[textLength] = static_cast<u8>(i);
    input[textLength + 1] = static_cast<u8>(i >> 8);
    input[textLength + 2] = static_cast<u8>(i >> 16);
    input[textLength + 3] = static_cast<u8>(i >> 24);
    u8 mask[kSha1Length];
    u32 maskLength = sizeof mask;
    if (!DigestCompute(0x220 /* CKM_SHA_1 */, input.data(), static_cast<u32>(input.size()), mask,
                       &maskLength))
      return;
    for (u32 k = 0; k < 20 && done < length; ++k) key[done++] ^= mask[k];
    SecureWipe(mask, sizeof mask);
  }
}

bool CCardGemplus::GetTerminalPublicKey(const TerminalCredential* record, u8* publicKey, u32* length,
                                        u32 capacity) {
  if (!record || !publicKey || !length) return false;
  bool ok = false;
  if (record->publicKey) {
    const u32 digits = static_cast<u32>(std::strlen(record->publicKey));
    ok = digits % 2 == 0 && digits / 2 <= capacity &&
         HexDecode(record->publicKey, digits, publicKey, capacity) == static_cast<int>(digits / 2);
    if (ok) *length = digits / 2;
  } else if (record->certificate) {
    u8* bytes = nullptr;
    u32 size = 0;
    if (HexDecodeDup(record->certificate, &bytes, &size)) {
      u32 at = 0;
      u32 end = 0;
      u32 tag = 0;
      u32 valueLength = 0;
      if (CertificateBody(bytes, size, &at, &end) && FindElement(bytes, end, 0x7F49, &at, &valueLength)) {
        const u32 keyEnd = at + valueLength;
        u32 oidLength = 0;
        const u32 oidStart = at;
        if (ReadTlv(bytes, keyEnd, &at, &tag, &oidLength)) {
          const char* expected = EccGetCurveOid(record->curve);
          EccCurveParams* curve = EccFindCurveByOid(bytes + oidStart, at - oidStart + oidLength);
          if (!curve || !expected || !curve->oid || std::strcmp(curve->oid, expected) != 0) {
            TraceMessage("CardGemplus - Public key curve %s (expected %s)", curve ? curve->name : "?",
                         record->curve);
          }
          if (curve) EccFreeCurve(curve);
          at += oidLength;
          u32 pointLength = 0;
          if (ReadTlv(bytes, keyEnd, &at, &tag, &pointLength) && pointLength <= capacity) {
            std::memcpy(publicKey, bytes + at, pointLength);
            *length = pointLength;
            ok = true;
          }
        }
      }
      std::free(bytes);
    }
  }
  TraceMessage("CardGemplus - Public key %s", ok ? "available" : "missing");
  return ok;
}

CK_RV CCardGemplus::AuthenticateTerminal(const char* curveName, const u8*, u32, const u8* privateKey,
                                         u32 privateKeyLength, const u8* identifier, u32 identifierLength) {
  if (identifierLength + 5 > 32) {
    TraceMessage("CardGemplus - Internal buffer too small (%u needed)", identifierLength + 5);
    return CKR_BUFFER_TOO_SMALL;
  }
  u8 environment[32];
  u32 at = 0;
  environment[at++] = 0x83;
  environment[at++] = static_cast<u8>(identifierLength);
  std::memcpy(environment + at, identifier, identifierLength);
  at += identifierLength;
  environment[at++] = 0x95;
  environment[at++] = 0x01;
  environment[at++] = 0x80;
  CK_RV rv = Command(0x0C, 0x22, 0x81, 0xA4, environment, at, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select public key");
    return rv;
  }
  u32 got = 8;
  rv = Command(0x8C, 0x84, 0x00, 0x00, nullptr, 0, sm_.cardChallenge, &got);
  if (rv != CKR_OK || got != 8) {
    TraceMessage("CardGemplus - Failed to generate challenge");
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  EccCurveParams* curve = EccFindCurve(curveName);
  if (!curve) return CKR_FUNCTION_FAILED;
  const u32 n = curve->bytes;
  std::vector<u8> message;
  message.insert(message.end(), sm_.hostEphemeralX, sm_.hostEphemeralX + sm_.hostEphemeralXLength);
  message.insert(message.end(), identifier, identifier + identifierLength);
  message.insert(message.end(), sm_.cardChallenge, sm_.cardChallenge + 8);
  message.insert(message.end(), sm_.cardEphemeralX, sm_.cardEphemeralX + sm_.cardEphemeralXLength);
  bool ok = GemplusAppendCurveDomain(curve, &message) && privateKeyLength <= n;
  u8 hash[kSha512Length];
  u32 hashLength = sizeof hash;
  ok = ok &&
       DigestCompute(EccHashForSize(n), message.data(), static_cast<u32>(message.size()), hash, &hashLength);
  u8 d[kMaxCoordinate] = {};
  if (ok) std::memcpy(d + n - privateKeyLength, privateKey, privateKeyLength);
  u8 signed_[8 + 2 * kMaxCoordinate];
  ok = ok && EcdsaSign(signed_ + identifierLength, d, nullptr, hash, hashLength, curve);
  SecureWipe(d, sizeof d);
  EccFreeCurve(curve);
  if (!ok) {
    TraceMessage("CardGemplus - Failed to sign using %s", curveName);
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(signed_, identifier, identifierLength);
  rv = Command(0x0C, 0x82, 0x00, 0x00, signed_, identifierLength + 2 * n, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to external authenticate");
  return rv;
}

CK_RV CCardGemplus::AuthenticateChip() {
  static const u8 kEnvironment[] = {0x84, 0x01, 0x02, 0x95, 0x01, 0x80};
  CK_RV rv = Command(0x0C, 0x22, 0x41, 0xA4, kEnvironment, sizeof kEnvironment, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to set internal authenticate key");
    return rv;
  }
  u8 answer[256];
  u32 got = sizeof answer;
  rv = Command(0x0C, 0x88, 0x00, 0x00, sm_.hostRandom, 8, answer, &got);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to internal authenticate");
    return rv;
  }
  if (!sm_.cardKeyList || !*sm_.cardKeyList) {
    // Configurations without card keys rely on this; it is said each time.
    TraceMessage("CardGemplus - Chip accepted without verification (no card keys configured)");
    return CKR_OK;
  }
  const u32 n = sm_.coordinateSize;
  if (!sm_.curve || got != 2 * n + 8) return CKR_DEVICE_ERROR;
  std::vector<u8> message;
  message.insert(message.end(), sm_.cardEphemeralX, sm_.cardEphemeralX + sm_.cardEphemeralXLength);
  message.insert(message.end(), answer, answer + 8);
  message.insert(message.end(), sm_.hostRandom, sm_.hostRandom + 8);
  message.insert(message.end(), sm_.hostEphemeralX, sm_.hostEphemeralX + sm_.hostEphemeralXLength);
  if (!GemplusAppendCurveDomain(sm_.curve, &message)) return CKR_DEVICE_ERROR;
  const char* entry = sm_.cardKeyList;
  while (*entry) {
    while (*entry == ' ') ++entry;
    const char* end = entry;
    while (*end && *end != ' ') ++end;
    const u32 digits = static_cast<u32>(end - entry);
    if (digits == 4 * n) {
      u8 key[2 * kMaxCoordinate];
      if (HexDecode(entry, digits, key, sizeof key) == static_cast<int>(2 * n) &&
          EcdsaVerifyMessage(answer + 8, 0, key, key + n, message.data(), static_cast<u32>(message.size()),
                             sm_.curve)) {
        return CKR_OK;
      }
    }
    entry = end;
  }
  TraceMessage("CardGemplus - Chip authentication failed");
  return CKR_DEVICE_ERROR;
}
