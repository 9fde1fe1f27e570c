/*
 * Turns an X.509 certificate into fields and fields into a certificate, and answers questions
 * about names, validity, keys and extensions. Load copies the input and the decoders store views
 * into that copy; the setters write new elements into a separate build buffer and point the same
 * views there, so Encode and many getters work alike on both. The public key info is the
 * exception, a heap block of its own. The signature algorithm is part of the signed bytes, so it
 * must be set before GetTbs yields the bytes to sign. The cached name texts and the expiry flag
 * come from Load, not from the setters.
 */
#include "pki/DerCertificate.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/CertificateName.h"
#include "pki/DerKeyPair.h"
#include "pki/SignatureAlgorithm.h"
#include "system/OsTime.h"

namespace {

constexpr u8 kTagBoolean = 0x01;
constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagBitString = 0x03;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagUtcTime = 0x17;
constexpr u8 kTagGeneralizedTime = 0x18;
// Context tags of the tbsCertificate, constructed and explicit: [0] around the version and [3]
// around the extensions.
constexpr u8 kTagVersion = 0xA0;
constexpr u8 kTagExtensions = 0xA3;

constexpr const char* kOidKeyUsage = "2.5.29.15";
constexpr const char* kOidBasicConstraints = "2.5.29.19";
constexpr const char* kOidExtendedKeyUsage = "2.5.29.37";
constexpr const char* kOidSubjectKeyId = "2.5.29.14";
constexpr const char* kOidAuthorityKeyId = "2.5.29.35";
constexpr const char* kOidRsassaPss = "1.2.840.113549.1.1.10";
constexpr const char* kOidMgf1 = "1.2.840.113549.1.1.8";
// The prefix is 16 characters long, dot included, and IsEcdsaOid compares exactly that many. It
// covers 1.2.840.10045.4.1 as well as 1.2.840.10045.4.3.2.
constexpr const char* kOidEcdsaPrefix = "1.2.840.10045.4.";

// Field numbers follow the order of the tbsCertificate. DecodeField, EncodeField, the name table
// here and the failure texts in EncodeInfo are indexed by the same numbers and must change
// together.
constexpr u32 kFieldCount = 8;
constexpr u32 kFieldPublicKey = 6;
constexpr u32 kFieldExtensions = 7;
constexpr const char* kFieldNames[kFieldCount] = {"version",  "serialNumber", "algorithm", "issuer",
                                                  "validity", "subject",      "publicKey", "extensions"};

// One measured element: header and content inside the bytes given.
struct Element {
  // data points at the tag, and length counts header and content together, so data + length is
  // where the next sibling starts.
  const u8* data;
  u32 length;
  u32 header;
  u32 contentLength;
  const u8* content() const { return data + header; }
};

int Measure(const u8* data, u32 available, Element* element) {
  u32 header = 0;
  // The reader returns the content length or a negative code, and on failure the element is left
  // untouched. Contents are capped at 0x7FFFFFFF, so adding the header cannot overflow. For 30 03
  // 02 01 05 the header is 2, the content 3 and the length 5.
  const int content = DerDecodeHeader(data, available, &header);
  if (content < 0) return content;
  *element = {data, header + static_cast<u32>(content), header, static_cast<u32>(content)};
  return kDerOk;
}

bool SameBytes(const DerValue& a, const DerValue& b) {
  // Two empty values count as equal, so callers for whom absence matters must test the length
  // themselves. The memcmp is skipped for length 0 because the pointers may then be null.
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// The characters of a short-form time element, terminated; false when it
// is malformed or does not fit.
bool TimeText(const DerValue& time, char* out, u32 size) {
  // The length byte must match the view exactly. The tag is not looked at, so UTCTime and
  // GeneralizedTime both pass; a UTCTime element of 15 bytes gives 13 characters and needs a
  // buffer of at least 14.
  if (!time.data || time.length < 2 || time.data[1] >= 0x80 || time.data[1] != time.length - 2) return false;
  const u32 n = time.length - 2;
  if (n >= size) return false;
  std::memcpy(out, time.data + 2, n);
  out[n] = 0;
  return true;
}

// A hash identifier with its digest size in bytes, which also serves as the PSS salt length. The
// entries are SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512.
struct PssHash {
  const char* oid;
  u32 length;
};
constexpr PssHash kPssHashes[] = {{"1.3.14.3.2.26", 20},
                                  {"2.16.840.1.101.3.4.2.4", 28},
                                  {"2.16.840.1.101.3.4.2.1", 32},
                                  {"2.16.840.1.101.3.4.2.2", 48},
                                  {"2.16.840.1.101.3.4.2.3", 64}};

int EncodeHashAlgorithm(const char* oid, u8* out, u32* outLength) {
  DerAlgorithm algorithm{};
  // The structure starts zeroed and one character less than its size is copied, so the text stays
  // terminated.
  StrCopyN(algorithm.oid.text, oid, kDerOidTextSize - 1);
  return DerEncodeAlgorithm(algorithm, out, outLength);
}

// RSASSA-PSS-params (RFC 4055) for the hash with a salt of the hash length
// and the MGF1 of the same hash. A bare identifier or SHA-1 gives the empty
// SEQUENCE, which stands for the SHA-1 defaults.
int EncodePssParameters(const char* hashOid, u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  const PssHash* hash = nullptr;
  for (const PssHash& entry : kPssHashes)
    if (hashOid && StrCompare(hashOid, entry.oid) == 0) hash = &entry;
  // An identifier that is not in the table is an error. Falling through would write the empty
  // SEQUENCE and silently declare SHA-1 for a signature made with another hash.
  if (hashOid && *hashOid && !hash) return kDerBadOid;
  u32 used = 0;
  // Only values that differ from the defaults are written: [0] hash, [1] mask function, [2] salt
  // length. The trailer field keeps its default and is left out.
  if (hash && hash->length != 20) {
    u32 part = capacity;
    int rc = EncodeHashAlgorithm(hash->oid, out, &part);
    if (rc == kDerOk) rc = DerWrap(0xA0, out, &part, capacity);
    if (rc != kDerOk) return rc;
    used = part;
    // MGF1 over the same hash.
    u8 hashAlgorithm[32];
    u32 hashAlgorithmLength = sizeof hashAlgorithm;
    rc = EncodeHashAlgorithm(hash->oid, hashAlgorithm, &hashAlgorithmLength);
    if (rc != kDerOk) return rc;
    DerAlgorithm mgf{};
    StrCopyN(mgf.oid.text, kOidMgf1, kDerOidTextSize - 1);
    // The mask function carries the hash identifier as its parameters. The view points at the
    // local array, which is large enough for the SHA-2 identifiers of the table and is read before
    // the block ends.
    mgf.parameters = {hashAlgorithm, hashAlgorithmLength};
    part = capacity - used;
    rc = DerEncodeAlgorithm(mgf, out + used, &part);
    if (rc == kDerOk) rc = DerWrap(0xA1, out + used, &part, capacity - used);
    if (rc != kDerOk) return rc;
    used += part;
    part = capacity - used;
    // The salt length is an INTEGER inside the explicit [2]: for SHA-256 the bytes are A2 03 02 01
    // 20.
    rc = DerEncodeUInt32(kTagInteger, hash->length, out + used, &part);
    if (rc == kDerOk) rc = DerWrap(0xA2, out + used, &part, capacity - used);
    if (rc != kDerOk) return rc;
    used += part;
  }
  u32 total = capacity;
  // The three parts lie one after another from the start of the buffer, so one header in front
  // completes the parameters. With nothing written this gives 30 00.
  const int rc = DerPrependHeader(kTagSequence, used, out, &total);
  if (rc != kDerOk) return rc;
  *outLength = total;
  return kDerOk;
}

bool IsEcdsaOid(const char* oid) { return StrCompareN(oid, kOidEcdsaPrefix, 16) == 0; }

// An AlgorithmIdentifier without parameters: ECDSA identifiers carry none.
int EncodeBareAlgorithm(const char* oid, u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  u32 used = capacity;
  int rc = DerEncodeOid(oid, out, &used);
  if (rc != kDerOk) return rc;
  // The OID is the whole content of the SEQUENCE. For 1.2.840.10045.4.3.2 the OID element takes 10
  // bytes and the result 12, beginning with 30 0A.
  u32 total = capacity;
  rc = DerPrependHeader(kTagSequence, used, out, &total);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

}  // namespace

CDerCertificate::CDerCertificate() {
  build.data = static_cast<u8*>(std::calloc(kCertificateBuildCapacity, 1));
  // When memory fails the capacity is 0 and data is null. A constructor cannot report this, so the
  // setters that use the buffer test data and return an error.
  build.capacity = build.data ? kCertificateBuildCapacity : 0;
}

CDerCertificate::~CDerCertificate() {
  // Views may point into the build buffer, so they are dropped before it is freed. The qualified
  // call names the version that runs, as a destructor does not dispatch to derived classes.
  CDerCertificate::Clear();
  std::free(build.data);
}

int CDerCertificate::Clear() {
  // The public key info is owned by this object and must be freed before its view is reset. The
  // other fields are plain views and are only zeroed, ahead of the base class releasing the
  // buffers that Load filled.
  std::free(const_cast<u8*>(publicKeyInfo.data));
  std::free(issuerText);
  std::free(subjectText);
  issuerText = subjectText = nullptr;
  tbs = signatureValue = notBefore = notAfter = publicKeyInfo = {};
  serialNumber = issuer = subject = keyUsage = {};
  signatureAlgorithm = tbsSignature = {};
  version = versionPresent = 0;
  isCa = hasBasicConstraints = selfIssued = loaded = expiryChecked = 0;
  for (CertificateExtension& extension : extensions) extension = {};
  return CDer::Clear();
}

// ---- Load ------------------------------------------------------------------

int CDerCertificate::Load(const u8* bytes, u32 count) {
  // Clearing comes first, so the input must not be memory owned by this object. It also means that
  // a failed Load leaves no field of the previous certificate behind.
  Clear();
  if (!bytes || count < 4 || bytes[0] != kTagSequence) {
    TraceMessage("DerCertificate - Bad certificate value");
    return kDerBadTag;
  }
  int rc = CDer::Load(bytes, count);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Generic decoding failed");
    return rc;
  }
  Element top{};
  // Card files are often padded, so the working copy is cut to its top element; the thumbprint is
  // taken over exactly this length. A header of 30 82 04 AC means 1196 content bytes and a length
  // of 1200, whatever follows. The source copy keeps its full length.
  if (Measure(data, length, &top) == kDerOk && top.length < length) length = top.length;
  DerValue content{};
  rc = DerGetContent(source, sourceLength, &content, kTagSequence);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to decode top sequence (%u bytes)", count);
    return rc;
  }
  u32 at = 0;
  static constexpr const char* kPartNames[] = {"info", "signAlg", "signature"};
  // The outer SEQUENCE holds exactly three elements in fixed order: the signed part, the signature
  // algorithm and the signature. The offset moves by whole elements, and a missing one fails as
  // soon as it is measured.
  for (u32 part = 0; part < 3; ++part) {
    Element element{};
    rc = Measure(content.data + at, content.length - at, &element);
    if (rc != kDerOk) {
      TraceMessage("DerCertificate - Failed to get %s", kPartNames[part]);
      return rc;
    }
    bool notThis = false;
    if (part == 0)
      rc = DecodeInfo(element.data, element.length);
    else if (part == 1)
      rc = DecodeSignatureAlgorithm(element.data, element.length, &notThis);
    else
      rc = DecodeSignature(element.data, element.length, &notThis);
    if (rc != kDerOk) return rc;
    at += element.length;
  }
  // Padding after the outer SEQUENCE is tolerated, but bytes left over inside it fail the load.
  if (at < content.length) {
    TraceMessage("DerCertificate - %u bytes ignored at end", content.length - at);
    return kDerBadOid;
  }
  // Set once the three parts are decoded. Earlier returns leave it 0, even though some fields may
  // already be filled.
  loaded = 1;
  selfIssued = SameBytes(issuer, subject) ? 1 : 0;
  // The name buffers are as large as the input and start zeroed. The results of the two
  // conversions are not checked, so a name that cannot be turned into text does not fail the load.
  issuerText = static_cast<char*>(std::calloc(count, 1));
  subjectText = static_cast<char*>(std::calloc(count, 1));
  if (!issuerText || !subjectText) return kDerNoMemory;
  GetNameText(false, issuerText, count, false);
  GetNameText(true, subjectText, count, false);

  // UTCTime years are read as 1950-2049 before comparing four-digit years,
  // so a certificate that ended in the 1990s counts as expired.
  char now[20] = {};
  OsFormatGeneralizedTime(0, 0, now, sizeof now);
  expiryChecked = 1;
  char end[20];
  // Both times have the form YYYYMMDDHHMMSS, so comparing 14 characters compares the times. An end
  // equal to the current second is not yet expired, and an end that cannot be read leaves the flag
  // 0.
  expired = TimeText(notAfter, end, sizeof end) && NormalizeTime(end, sizeof end) && std::strlen(now) >= 14 &&
                    std::memcmp(end, now, 14) < 0
                ? 1
                : 0;
  return kDerOk;
}

int CDerCertificate::DecodeField(u32 field, const u8* element, u32 elementLength, bool* notThis) {
  switch (field) {
    case 0:
      return DecodeVersion(element, elementLength, notThis);
    case 1:
      return DecodeSerialNumber(element, elementLength, notThis);
    case 2:
      return DecodeTbsSignature(element, elementLength, notThis);
    case 3:
      return DecodeIssuer(element, elementLength, notThis);
    case 4:
      return DecodeValidity(element, elementLength, notThis);
    case 5:
      return DecodeSubject(element, elementLength, notThis);
    case 6:
      return DecodePublicKeyInfo(element, elementLength, notThis);
    default:
      return DecodeExtensions(element, elementLength, notThis);
  }
}

int CDerCertificate::DecodeInfo(const u8* element, u32 elementLength) {
  // The view covers the whole element including its header, because these are the bytes the
  // signature is computed over.
  tbs = {element, elementLength};
  DerValue content{};
  int rc = DerGetContent(element, elementLength, &content, kTagSequence);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to decode top sequence");
    return rc;
  }
  u32 at = 0;
  u32 field = 0;
  bool done = false;
  while (!done && at < content.length && field < kFieldCount) {
    // A v1 certificate has no extensions, so the walk stops after the public key. DecodeVersion
    // marks the version as present even when it was absent, hence the test of its value too.
    if (field > kFieldPublicKey && !(versionPresent && version != 0)) break;
    Element item{};
    if (Measure(content.data + at, content.length - at, &item) != kDerOk) {
      TraceMessage("DerCertificate - Failed to get %s", kFieldNames[field]);
      // An element that cannot be measured moves the field on but not the offset. The same bytes
      // are tried until the fields run out, and the check for missing fields then decides.
      ++field;
      continue;
    }
    u32 taker = field;
    // The element is offered to the decoders from the expected field onwards until one takes it.
    // In a v1 certificate the first element is the serial number: DecodeVersion sets notThis and
    // notes version 0, DecodeSerialNumber takes the element, and the walk goes on with field 2. An
    // error from a decoder before the extensions also just passes the element on.
    for (; taker < kFieldCount; ++taker) {
      bool notThis = false;
      rc = DecodeField(taker, item.data, item.length, &notThis);
      if (rc == kDerOk && !notThis) break;
      if (taker == kFieldExtensions) {
        if (rc != kDerOk) {
          TraceMessage("DerCertificate - Failed to decode %s", kFieldNames[kFieldExtensions]);
          return rc;
        }
        // Not even the last decoder wanted the element, so the walk ends here without an error.
        // What remains is traced as ignored.
        done = true;
      }
    }
    if (done) break;
    at += item.length;
    // Decoding resumes behind the field that took the element, so skipped fields are not tried
    // again and the fields can appear in ascending order only.
    field = taker + 1;
  }
  if (at < content.length)
    TraceMessage("DerCertificate - %u bytes ignored at end of info", content.length - at);
  // A tbsCertificate without these is no certificate, whatever the decoders
  // before let pass.
  const char* missing = !serialNumber.length        ? kFieldNames[1]
                        : !tbsSignature.oid.text[0] ? kFieldNames[2]
                        : !issuer.length            ? kFieldNames[3]
                        : !subject.length           ? kFieldNames[5]
                        : !publicKeyInfo.length     ? kFieldNames[6]
                                                    : nullptr;
  if (missing) {
    TraceMessage("DerCertificate - Failed to decode %s", missing);
    return kDerBadTag;
  }
  return kDerOk;
}

// ---- Field codecs ------------------------------------------------------------

int CDerCertificate::CopyView(const DerValue& view, u8* out, u32* outLength) const {
  // The capacity goes in and the length comes out; when the room is too small the capacity is left
  // unchanged. An empty view succeeds with 0 bytes, which is how an absent field disappears from
  // an encoding.
  if (view.length > *outLength) return kDerBufferTooSmall;
  if (view.length) std::memcpy(out, view.data, view.length);
  *outLength = view.length;
  return kDerOk;
}

int CDerCertificate::DecodeSignatureAlgorithm(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  return DerDecodeAlgorithm(element, elementLength, &signatureAlgorithm);
}

int CDerCertificate::EncodeSignatureAlgorithm(u8* out, u32* outLength) {
  // A stored encoding is copied byte for byte, so unusual but valid forms survive a round trip.
  // The element is built from the text and parameters only when there is none.
  if (signatureAlgorithm.encoding.length) return CopyView(signatureAlgorithm.encoding, out, outLength);
  return DerEncodeAlgorithm(signatureAlgorithm, out, outLength);
}

int CDerCertificate::DecodeSignature(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  if (element[0] != kTagBitString) return kDerBadTag;
  // The whole BIT STRING element is kept, with its header and the byte for unused bits.
  // EncodeSignature can therefore copy it, while GetSignatureValue has to strip both.
  signatureValue = {element, elementLength};
  return kDerOk;
}

int CDerCertificate::EncodeSignature(u8* out, u32* outLength) {
  return CopyView(signatureValue, out, outLength);
}

int CDerCertificate::DecodeVersion(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  // The version is DEFAULT v1 and DER leaves a default out, so another tag here means v1 and the
  // element belongs to the next field.
  if (element[0] != kTagVersion) {
    *notThis = true;
    versionPresent = 1;
    version = 0;
    return kDerOk;
  }
  // Only the exact form A0 03 02 01 V is taken. The stored number is one below the usual name: 2
  // stands for v3.
  if (elementLength != 5 || element[1] != 3 || element[2] != kTagInteger || element[3] != 1)
    return kDerBadTag;
  version = element[4];
  versionPresent = 1;
  return kDerOk;
}

int CDerCertificate::EncodeVersion(u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  // Version 0 is the default and must not be written. A length of 0 with success tells EncodeInfo
  // that the field takes no room.
  if (!versionPresent || version == 0) {
    *outLength = 0;
    return kDerOk;
  }
  int rc = DerEncodeUInt32At(kTagInteger, &version, out, outLength);
  // The INTEGER is written first and then wrapped where it stands: 02 01 02 becomes A0 03 02 01
  // 02. The original capacity is passed because outLength now holds the bytes written.
  if (rc == kDerOk) rc = DerWrap(kTagVersion, out, outLength, capacity);
  return rc;
}

int CDerCertificate::DecodeSerialNumber(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  // Another tag is handed on instead of being refused. The serial stays empty then, and the check
  // at the end of DecodeInfo turns that into an error.
  if (element[0] != kTagInteger) {
    *notThis = true;
    serialNumber = {};
    return kDerOk;
  }
  // Tag and length stay in the view. GetSerialNumberHex strips them, and MatchIssuerAndSerial
  // accepts a serial with or without them.
  serialNumber = {element, elementLength};
  return kDerOk;
}

int CDerCertificate::EncodeSerialNumber(u8* out, u32* outLength) {
  return CopyView(serialNumber, out, outLength);
}

int CDerCertificate::DecodeTbsSignature(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  return DerDecodeAlgorithm(element, elementLength, &tbsSignature);
}

int CDerCertificate::EncodeTbsSignature(u8* out, u32* outLength) {
  if (tbsSignature.encoding.length) return CopyView(tbsSignature.encoding, out, outLength);
  return DerEncodeAlgorithm(tbsSignature, out, outLength);
}

int CDerCertificate::DecodeIssuer(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  if (element[0] != kTagSequence) return kDerBadTag;
  issuer = {element, elementLength};
  return kDerOk;
}

int CDerCertificate::EncodeIssuer(u8* out, u32* outLength) { return CopyView(issuer, out, outLength); }

int CDerCertificate::DecodeSubject(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  if (element[0] != kTagSequence) return kDerBadTag;
  // The view includes the header, so an empty name, 30 00, has length 2 and counts as present. A
  // certificate whose subject stands only in the alternative names therefore still loads.
  subject = {element, elementLength};
  return kDerOk;
}

int CDerCertificate::EncodeSubject(u8* out, u32* outLength) { return CopyView(subject, out, outLength); }

int CDerCertificate::DecodeValidity(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  if (element[0] != kTagSequence || element[1] < 5) return kDerBadTag;
  // Both times are measured inside the SEQUENCE; a validity they do not
  // fill is taken but nothing of it is stored.
  DerValue content{};
  if (DerGetContent(element, elementLength, &content, kTagSequence) != kDerOk) return kDerOk;
  Element first{};
  Element second{};
  if (Measure(content.data, content.length, &first) != kDerOk) return kDerOk;
  if (Measure(content.data + first.length, content.length - first.length, &second) != kDerOk) return kDerOk;
  notBefore = {first.data, first.length};
  notAfter = {second.data, second.length};
  return kDerOk;
}

int CDerCertificate::EncodeValidity(u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  const u32 content = notBefore.length + notAfter.length;
  // Six bytes beyond the times are required, more than the header usually takes. Two UTCTime
  // elements of 15 bytes give 30 bytes of content and a result of 32, beginning with 30 1E.
  if (capacity < content + 6) return kDerBufferTooSmall;
  if (notBefore.length) std::memcpy(out, notBefore.data, notBefore.length);
  if (notAfter.length) std::memcpy(out + notBefore.length, notAfter.data, notAfter.length);
  u32 total = capacity;
  const int rc = DerPrependHeader(kTagSequence, content, out, &total);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

int CDerCertificate::DecodePublicKeyInfo(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  if (element[0] != kTagSequence) return kDerBadTag;
  // The key info gets a block of its own because SetPublicKey replaces it independently of the
  // loaded buffer. The copy is made before the old block is freed, so a memory failure keeps the
  // old key.
  u8* copy = static_cast<u8*>(std::malloc(elementLength));
  if (!copy) return kDerNoMemory;
  std::memcpy(copy, element, elementLength);
  std::free(const_cast<u8*>(publicKeyInfo.data));
  publicKeyInfo = {copy, elementLength};
  return kDerOk;
}

int CDerCertificate::EncodePublicKeyInfo(u8* out, u32* outLength) {
  return CopyView(publicKeyInfo, out, outLength);
}

int CDerCertificate::DecodeExtensions(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  // Extensions exist from v3 on, which is the stored version 2. For lower versions the element is
  // not taken, which ends the walk in DecodeInfo without an error.
  if (version < 2 || elementLength < 2) {
    *notThis = true;
    return kDerOk;
  }
  if (element[0] != kTagExtensions) return kDerBadTag;
  DerValue outer{};
  int rc = DerGetContent(element, elementLength, &outer, kTagExtensions);
  if (rc != kDerOk) return rc;
  if (outer.length == 0) return kDerOk;
  DerValue list{};
  // The explicit [3] must hold one SEQUENCE, the list. A [3] without content is accepted as no
  // extensions.
  if (DerGetContent(outer.data, outer.length, &list, kTagSequence) != kDerOk) return kDerBadTag;
  u32 at = 0;
  u32 index = 0;
  // The list is read until it ends or the slots are full, so at most kCertificateMaxExtensions are
  // stored, in their order in the certificate. That order is also the numbering of
  // GetExtensionByIndex.
  while (at < list.length && index < kCertificateMaxExtensions) {
    Element item{};
    rc = Measure(list.data + at, list.length - at, &item);
    if (rc != kDerOk) return rc;
    if (item.contentLength == 0) break;
    rc = DecodeExtension(item.data, item.length, &extensions[index]);
    if (rc != kDerOk) return rc;
    ++index;
    at += item.length;
  }
  return kDerOk;
}

int CDerCertificate::DecodeExtension(const u8* element, u32 elementLength, CertificateExtension* extension) {
  DerValue sequence{};
  if (DerGetContent(element, elementLength, &sequence, kTagSequence) != kDerOk) {
    TraceMessage("DerCertificate - Invalid extension encoding (top sequense missing)");
    return kDerBadTag;
  }
  Element oid{};
  // The OID comes first and must not be empty. Its text is what the lookups compare, and an empty
  // text marks a free slot, so an extension without a readable OID is refused.
  if (Measure(sequence.data, sequence.length, &oid) != kDerOk || oid.data[0] != kTagOid ||
      oid.contentLength == 0) {
    TraceMessage("DerCertificate - Invalid extension encoding (oid missing)");
    return kDerBadTag;
  }
  *extension = {};
  if (DerOidToText(oid.data, oid.length, extension->oid.text, kDerOidTextSize) != kDerOk) {
    extension->oid.text[0] = 0;
    TraceMessage("DerCertificate - Internal buffer to small");
    return kDerBadOid;
  }
  extension->oid.der = oid.data;
  extension->oid.length = oid.length;
  u32 at = oid.length;
  Element item{};
  int rc = Measure(sequence.data + at, sequence.length - at, &item);
  // Nothing after the OID is accepted as an extension with an empty value, so a lookup can succeed
  // and still give a null value. Bytes that are there but form no element are an error.
  if (rc != kDerOk) return sequence.length == at ? kDerOk : rc;
  if (item.data[0] == kTagBoolean) {
    // critical is optional and comes before the value. BER senders may use another byte than FF
    // for true, so a non-zero byte counts as true; then the next element is measured as the value.
    extension->critical = item.contentLength > 0 && item.content()[0] != 0 ? 1 : 0;
    at += item.length;
    rc = Measure(sequence.data + at, sequence.length - at, &item);
    if (rc != kDerOk) return sequence.length == at ? kDerOk : rc;
  }
  if (item.data[0] != kTagOctetString)
    TraceMessage("DerCertificate - Unexpected extension encoding for %s (no octet string)",
                 extension->oid.text);
  // The value is the whole OCTET STRING element, header included. Readers of extension values rely
  // on this and check the tag themselves, and EncodeExtension copies it back without adding a
  // header.
  extension->value = {item.data, item.length};

  const u8* v = item.data;
  if (StrCompare(extension->oid.text, kOidKeyUsage) == 0 && v[0] == kTagOctetString) {
    // 03 L unused-bits bits...
    const u8* bits = item.content();
    // The view holds just the usage bytes behind the unused-bits byte. For 03 02 05 A0 the content
    // has 4 bytes, the inner length 2 matches, and keyUsage becomes the single byte A0.
    if (item.contentLength > 3 && bits[0] == kTagBitString && bits[1] == item.contentLength - 2)
      keyUsage = {bits + 3, item.contentLength - 3};
  } else if (StrCompare(extension->oid.text, kOidBasicConstraints) == 0 && item.length > 6) {
    // 04 L 30 L 01 01 V: only a leading BOOLEAN is the cA flag; a lone
    // pathLenConstraint makes no CA.
    hasBasicConstraints = 1;
    // In 04 05 30 03 01 01 FF the BOOLEAN starts at index 4 and its value is at 6, so the flag is
    // set. An empty SEQUENCE, 04 02 30 00, is too short to get here and leaves the flag 0.
    isCa = v[2] == kTagSequence && v[4] == kTagBoolean && v[5] == 1 && v[6] != 0 ? 1 : 0;
  }
  return kDerOk;
}

int CDerCertificate::EncodeExtension(const CertificateExtension& extension, u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  u32 used = capacity;
  int rc = DerEncodeOid(extension.oid.text, out, &used);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode object identifier");
    return rc;
  }
  // critical is DEFAULT FALSE: DER leaves it out unless it is set.
  if (extension.critical) {
    u32 part = capacity - used;
    rc = DerEncodeBoolean(kTagBoolean, true, out + used, &part);
    if (rc != kDerOk) {
      TraceMessage("DerCertificate - Failed to encode critical");
      return rc;
    }
    used += part;
  }
  u32 part = capacity - used;
  // The stored value is already a complete OCTET STRING, so it is copied and not wrapped again.
  if (CopyView(extension.value, out + used, &part) != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode extension value");
    return kDerBufferTooSmall;
  }
  used += part;
  rc = DerWrap(kTagSequence, out, &used, capacity);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode extension top sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

int CDerCertificate::EncodeExtensions(u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  u32 used = 0;
  bool any = false;
  if (versionPresent && version != 0) {
    for (const CertificateExtension& extension : extensions) {
      // Slots without an OID text are free and skipped, so gaps between used slots do no harm.
      if (!extension.oid.text[0]) continue;
      any = true;
      u32 part = capacity - used;
      const int rc = EncodeExtension(extension, out + used, &part);
      if (rc != kDerOk) {
        TraceMessage("DerCertificate - Encode extension %s failed", extension.oid.text);
        return rc;
      }
      used += part;
    }
  }
  // An empty extension list is not valid X.509: no [3] at all then.
  if (!any) {
    *outLength = 0;
    return kDerOk;
  }
  // The inner wrap makes the list, the outer one the explicit [3]. Both work in place, so the
  // extensions must start at the beginning of the buffer.
  int rc = DerWrap(kTagSequence, out, &used, capacity);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode extensions sequence");
    return rc;
  }
  rc = DerWrap(kTagExtensions, out, &used, capacity);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode extensions top sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

int CDerCertificate::EncodeField(u32 field, u8* out, u32* outLength) {
  switch (field) {
    case 0:
      return EncodeVersion(out, outLength);
    case 1:
      return EncodeSerialNumber(out, outLength);
    case 2:
      return EncodeTbsSignature(out, outLength);
    case 3:
      return EncodeIssuer(out, outLength);
    case 4:
      return EncodeValidity(out, outLength);
    case 5:
      return EncodeSubject(out, outLength);
    case 6:
      return EncodePublicKeyInfo(out, outLength);
    default:
      return EncodeExtensions(out, outLength);
  }
}

int CDerCertificate::EncodeInfo(u8* out, u32* outLength) {
  static constexpr const char* kFailures[] = {
      "DerCertificate - Failed to encode version",    "DerCertificate - Failed to encode serial number",
      "DerCertificate - Failed to encode algorithm",  "DerCertificate - Failed to encode issuer",
      "DerCertificate - Failed to encode validity",   "DerCertificate - Failed to encode subject",
      "DerCertificate - Failed to encode public key", "DerCertificate - Failed to encode extensions",
  };
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  // The fields are written one behind another in certificate order. A field that reports 0 bytes,
  // such as a v1 version or no extensions, simply leaves no trace.
  for (u32 field = 0; field < kFieldCount; ++field) {
    u32 partLength = capacity - used;
    const int rc = EncodeField(field, out + used, &partLength);
    if (rc != kDerOk) {
      TraceMessage("%s", kFailures[field]);
      return rc;
    }
    used += partLength;
  }
  const int rc = DerWrap(kTagSequence, out, &used, capacity);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode info top sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

int CDerCertificate::Encode(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = capacity;
  // The signed part is rebuilt from the fields, not copied from a loaded certificate. The stored
  // signature is appended as it is, so after a change to a field the certificate must be signed
  // again before it verifies.
  int rc = EncodeInfo(out, &used);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode info");
    return rc;
  }
  u32 part = capacity - used;
  rc = EncodeSignatureAlgorithm(out + used, &part);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode signature algorithm");
    return rc;
  }
  used += part;
  part = capacity - used;
  rc = EncodeSignature(out + used, &part);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode signature");
    return rc;
  }
  used += part;
  // The three parts already lie in order from the start of the buffer, and one SEQUENCE around
  // them completes the certificate.
  rc = DerWrap(kTagSequence, out, &used, capacity);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode top sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

int CDerCertificate::GetData(u8** bytes, u32* count) { return CDer::GetData(bytes, count); }

// ---- Whole-certificate operations ----------------------------------------

int CDerCertificate::LoadBlob(CDer& sourceCodec) {
  u8* bytes = nullptr;
  u32 count = 0;
  const int rc = sourceCodec.GetData(&bytes, &count);
  if (rc != kDerOk) return rc;
  return Load(bytes, count);
}

int CDerCertificate::CompareEncoding(CDer& other) {
  u8* mine = nullptr;
  u32 mineLength = 0;
  u8* theirs = nullptr;
  u32 theirsLength = 0;
  // The results are not checked: a codec without data leaves null and 0, and two such codecs
  // compare as equal. The return value follows memcmp style, 0 for the same bytes and -1
  // otherwise.
  GetData(&mine, &mineLength);
  other.GetData(&theirs, &theirsLength);
  return SameBytes({mine, mineLength}, {theirs, theirsLength}) ? 0 : -1;
}

int CDerCertificate::GetVersion(u32* value) {
  if (value) *value = versionPresent ? version : 0;
  return kDerOk;
}

int CDerCertificate::SetVersion(u32 value) {
  // The number is stored as encoded, so v3 is set as 2. With version 0 the extensions are not
  // written at all.
  version = value;
  versionPresent = 1;
  return kDerOk;
}

int CDerCertificate::GetTbs(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  // A loaded certificate gives the very bytes it came with, because its signature covers exactly
  // those. Without them the part is encoded from the fields. The needed size is reported back only
  // for loaded bytes.
  if (tbs.length) {
    if (*outLength < tbs.length) {
      *outLength = tbs.length;
      return kDerBufferTooSmall;
    }
    return CopyView(tbs, out, outLength);
  }
  const int rc = EncodeInfo(out, outLength);
  if (rc != kDerOk) TraceMessage("DerCertificate - Failed to encode info");
  return rc;
}

int CDerCertificate::SetSignatureAlgorithm(const char* text, const u8* signature, u32 signatureLength) {
  if (!text || !build.data) return kDerBadOid;
  // The text is an OID, optionally followed by a comma and a hash OID, such as
  // 1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1. The hash part matters for RSASSA-PSS only and is
  // ignored for other algorithms.
  const std::string full(text);
  const size_t comma = full.find(',');
  const std::string oid = full.substr(0, comma);
  const std::string hash = comma == std::string::npos ? std::string() : full.substr(comma + 1);
  if (oid.empty() || oid.size() >= kDerOidTextSize) return kDerBadOid;

  DerAlgorithm algorithm{};
  StrCopyN(algorithm.oid.text, oid.c_str(), kDerOidTextSize - 1);
  u32 room = build.capacity - build.used;
  u8* at = build.data + build.used;
  int rc = kDerOk;
  if (oid == kOidRsassaPss) {
    u32 parametersLength = room;
    rc = EncodePssParameters(hash.c_str(), at, &parametersLength);
    if (rc == kDerOk) {
      // The parameters are written first and the algorithm element behind them, since it is built
      // by copying the parameters and source and target must not overlap. The first copy stays in
      // the build buffer as used space.
      algorithm.parameters = {at, parametersLength};
      at += parametersLength;
      room -= parametersLength;
    }
  }
  u32 encoded = room;
  // ECDSA identifiers go through their own writer, which adds nothing behind the OID.
  if (rc == kDerOk)
    rc = IsEcdsaOid(algorithm.oid.text) ? EncodeBareAlgorithm(algorithm.oid.text, at, &encoded)
                                        : DerEncodeAlgorithm(algorithm, at, &encoded);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode algorithm");
    return rc;
  }
  algorithm.encoding = {at, encoded};
  u32 header = 0;
  // The new element is read back so that its views look as if it had been decoded. For ECDSA with
  // SHA-256 the headers are 2 and 2 bytes and the OID content 8, so the OID element is 10 long and
  // the parameters are empty.
  if (DerDecodeHeader(at, encoded, &header) >= 0) {
    u32 oidHeader = 0;
    const int oidContent = DerDecodeHeader(at + header, encoded - header, &oidHeader);
    if (oidContent >= 0) {
      algorithm.oid.der = at + header;
      algorithm.oid.length = oidHeader + static_cast<u32>(oidContent);
      // The parameters as written, NULL included, inside the new element.
      const u8* after = algorithm.oid.der + algorithm.oid.length;
      algorithm.parameters = {after, static_cast<u32>(at + encoded - after)};
    }
  }
  // A certificate names its algorithm twice, inside and outside the signed part, and the two must
  // agree, so both are set from one value.
  tbsSignature = algorithm;
  signatureAlgorithm = algorithm;
  // The fill count moves only after the algorithm was written, so a failure before this leaves the
  // space free for reuse. If the signature below fails, the new algorithm is kept while the old
  // signature view stays.
  build.used = static_cast<u32>(at + encoded - build.data);

  u32 bitsLength = build.capacity - build.used;
  rc = DerEncodeBitString(kTagBitString, signature, signatureLength, build.data + build.used, &bitsLength);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Failed to encode signature");
    return rc;
  }
  signatureValue = {build.data + build.used, bitsLength};
  build.used += bitsLength;
  return kDerOk;
}

int CDerCertificate::GetSignatureValue(char* oidText, u32 oidCapacity, u8* parameters, u32* parametersLength,
                                       u8* signature, u32* signatureLength) {
  DerValue bits{};
  if (signatureValue.length &&
      DerGetContent(signatureValue.data, signatureValue.length, &bits, kTagBitString) == kDerOk &&
      bits.length && bits.data[0] == 0) {
    // The first content byte counts the unused bits of the last byte. It is 0 for signatures made
    // of whole bytes and does not belong to the signature.
    ++bits.data;
    --bits.length;
  }
  // The three outputs are independent, and one whose length or text pointer is null is skipped.
  // They are filled in turn, so a late failure can leave earlier ones written.
  if (signatureLength) {
    if (!signature || *signatureLength < bits.length) return kDerBufferTooSmall;
    if (bits.length) std::memcpy(signature, bits.data, bits.length);
    *signatureLength = bits.length;
  }
  if (oidText) {
    const u32 n = static_cast<u32>(std::strlen(tbsSignature.oid.text));
    if (n + 1 > oidCapacity) return kDerBufferTooSmall;
    std::memcpy(oidText, tbsSignature.oid.text, n + 1);
  }
  if (parametersLength) {
    DerValue p = tbsSignature.parameters;
    // An explicit NULL, 05 00, means the same as no parameters and is reported as empty.
    if (p.length == 2 && p.data[0] == 0x05 && p.data[1] == 0) p = {};
    if (p.length > *parametersLength || (p.length && !parameters)) return kDerBufferTooSmall;
    if (p.length) std::memcpy(parameters, p.data, p.length);
    *parametersLength = p.length;
  }
  return kDerOk;
}

int CDerCertificate::GetEcdsaSignatureDer(const char* algorithmOid, u8* signature, u32* signatureLength,
                                          u32 capacity) {
  u32 raw = 0;
  // Other algorithms need no conversion, so the signature stays as it is and the call succeeds.
  if (!algorithmOid || !CertificateSplitMechanism(algorithmOid, nullptr, &raw, nullptr) || raw != CKM_ECDSA)
    return kDerOk;
  if (!signature || !signatureLength) return kDerBadOid;
  u8* der = nullptr;
  u32 derLength = 0;
  if (!EcdsaSigToDer(signature, *signatureLength, &der, &derLength)) return kDerBadOid;
  int rc = kDerOk;
  // The DER form replaces the raw one in the same buffer and can be longer, which is why the
  // capacity is passed apart from the length. For P-256 the raw 64 bytes can grow to 72: two
  // INTEGERs of up to 35 bytes and a 2-byte header.
  if (derLength > capacity) {
    rc = kDerBufferTooSmall;
  } else {
    std::memcpy(signature, der, derLength);
    *signatureLength = derLength;
  }
  std::free(der);
  return rc;
}

// ---- Public key --------------------------------------------------------------

bool CDerCertificate::IsSamePublicKey(const u8* info, u32 infoLength) {
  // The encoded key infos are compared byte for byte, so the same key with differently written
  // algorithm parameters counts as different. A certificate without a key matches nothing.
  return info && publicKeyInfo.length && SameBytes(publicKeyInfo, {info, infoLength});
}

int CDerCertificate::GetPublicKeyInfo(u8* out, u32* outLength) {
  if (!outLength || !publicKeyInfo.length) return kDerBadOid;
  // A null buffer asks for the size. A buffer that is too small also gets the needed size back,
  // together with the error.
  if (out && *outLength < publicKeyInfo.length) {
    TraceMessage("DerCertificate - Buffer too small");
    *outLength = publicKeyInfo.length;
    return kDerBufferTooSmall;
  }
  if (out) std::memcpy(out, publicKeyInfo.data, publicKeyInfo.length);
  *outLength = publicKeyInfo.length;
  return kDerOk;
}

int CDerCertificate::GetPublicKey(CDerKeyPair& keyPair) {
  if (!publicKeyInfo.length) return kDerBadOid;
  return keyPair.Load(publicKeyInfo.data, publicKeyInfo.length);
}

int CDerCertificate::SetPublicKey(const u8* info, u32 infoLength) {
  CDerKeyPair key;
  // The key is decoded only to check it and then discarded; what is stored are the bytes as given.
  // A value that does not parse leaves the old key in place.
  if (!info || key.Load(info, infoLength) != kDerOk) {
    TraceMessage("DerCertificate - Bad key value");
    return kDerBadOid;
  }
  u8* copy = static_cast<u8*>(std::malloc(infoLength));
  if (!copy) {
    TraceMessage("DerCertificate - Out of memory");
    return kDerBadOid;
  }
  std::memcpy(copy, info, infoLength);
  std::free(const_cast<u8*>(publicKeyInfo.data));
  publicKeyInfo = {copy, infoLength};
  return kDerOk;
}

int CDerCertificate::GetKeyType() {
  CDerKeyPair key;
  u32 type = 0;
  // -1 marks a missing or unreadable key, as 0 can be a real type number.
  if (GetPublicKey(key) != kDerOk || key.GetKeyType(&type) != kDerOk) return -1;
  return static_cast<int>(type);
}

u32 CDerCertificate::GetKeyBits() {
  CDerKeyPair key;
  u32 bits = 0;
  if (GetPublicKey(key) != kDerOk || key.GetKeyBits(&bits) != kDerOk) return 0;
  return bits;
}

// ---- Thumbprint, serial, key identifiers ---------------------------------

int CDerCertificate::GetThumbprint(u8* out, u32* outLength) {
  if (!outLength) return kDerBadTag;
  const u32 given = *outLength;
  *outLength = kCertificateThumbprintLength;
  if (!out) return kDerOk;
  if (given < kCertificateThumbprintLength) return kDerBufferTooSmall;
  if (!data || !length) return kDerBadOid;
  Sha1State state;
  Sha1Init(&state);
  // SHA-1 runs over the working copy, which Load has cut to the certificate itself, so padding
  // does not change the thumbprint. An object filled through setters has no such copy and gets an
  // error.
  Sha1Update(&state, data, length);
  Sha1Final(&state, out);
  return kDerOk;
}

int CDerCertificate::GetThumbprintHex(char* buffer, u32 size) {
  if (!buffer || size == 0) return kDerBufferTooSmall;
  u8 thumbprint[kCertificateThumbprintLength];
  u32 n = kCertificateThumbprintLength;
  if (GetThumbprint(thumbprint, &n) != kDerOk) return kDerBadOid;
  // A small buffer gets as many whole bytes as fit instead of an error. With size 9 these are (9 -
  // 1) / 2 = 4 bytes, or 8 digits and the terminator.
  const u32 count = (size - 1) / 2 < n ? (size - 1) / 2 : n;
  if (HexEncode(thumbprint, count, buffer, size) < 0) return kDerBufferTooSmall;
  buffer[2 * count] = 0;
  return kDerOk;
}

char* CDerCertificate::GetThumbprintText() {
  // Two digits for each byte and the terminator. The block comes from malloc and passes to the
  // caller, who must free it; null reports failure.
  char* text = static_cast<char*>(std::malloc(2 * kCertificateThumbprintLength + 1));
  if (text && GetThumbprintHex(text, 2 * kCertificateThumbprintLength + 1) != kDerOk) {
    std::free(text);
    text = nullptr;
  }
  return text;
}

// Only the whole thumbprint identifies a certificate: a prefix would let a
// short or empty text select someone else's certificate.
bool CDerCertificate::MatchThumbprint(const char* text) {
  if (!text || std::strlen(text) != 2 * kCertificateThumbprintLength) return false;
  char own[2 * kCertificateThumbprintLength + 1];
  // The length test above makes this a comparison of complete texts, and the case of the digits
  // does not matter.
  return GetThumbprintHex(own, sizeof own) == kDerOk && StrCompareNoCase(own, text) == 0;
}

int CDerCertificate::GetSerialNumberHex(char* buffer, u32 size) {
  DerValue content{};
  if (!buffer || !serialNumber.length ||
      DerGetContent(serialNumber.data, serialNumber.length, &content, kTagInteger) != kDerOk)
    return kDerBadOid;
  // The digits and the terminator must fit. Leading zero bytes are part of the text: the serial 02
  // 02 00 9F gives four digits and needs a size of at least 5.
  if (2 * content.length >= size) return kDerBufferTooSmall;
  if (HexEncode(content.data, content.length, buffer, size) < 0) return kDerBadOid;
  buffer[2 * content.length] = 0;
  return kDerOk;
}

bool CDerCertificate::KeyIdFromExtension(const char* oid, bool authority, const u8** keyId,
                                         u32* keyIdLength) {
  const u8* v = nullptr;
  u32 n = 0;
  // An extension can be found and still have no value, hence the test of the pointer.
  if (GetExtension(oid, &v, &n) != kDerOk || !v) return false;
  if (authority) {
    // 04 L1 30 L2 80 L3 keyId, nothing else in the extension.
    if (n <= 25 || n - 2 >= 0x80 || v[0] != kTagOctetString || v[1] != n - 2 || v[2] != kTagSequence ||
        v[3] != n - 4 || v[4] != 0x80 || v[5] != n - 6)
      return false;
    *keyId = v + 6;
    *keyIdLength = n - 6;
    return true;
  }
  // 04 L1 04 L2 keyId.
  if (n <= 23 || n - 2 >= 0x80 || v[0] != kTagOctetString || v[1] != n - 2 || v[2] != kTagOctetString ||
      v[3] != n - 4)
    return false;
  *keyId = v + 4;
  *keyIdLength = n - 4;
  return true;
}

bool CDerCertificate::GetAuthorityKeyIdHex(char* buffer, u32 size) {
  const u8* keyId = nullptr;
  u32 n = 0;
  if (!buffer || !KeyIdFromExtension(kOidAuthorityKeyId, true, &keyId, &n) || 2 * n >= size) return false;
  return HexEncode(keyId, n, buffer, size) >= 0;
}

bool CDerCertificate::GetSubjectKeyIdHex(char* buffer, u32 size) {
  const u8* keyId = nullptr;
  u32 n = 0;
  if (!buffer || !KeyIdFromExtension(kOidSubjectKeyId, false, &keyId, &n) || 2 * n >= size) return false;
  return HexEncode(keyId, n, buffer, size) >= 0;
}

bool CDerCertificate::GetSubjectKeyId(const u8** value, u32* valueLength) {
  // This gives the whole extension value with its OCTET STRING header, unlike GetSubjectKeyIdHex,
  // which gives the bare identifier.
  return GetExtension(kOidSubjectKeyId, value, valueLength) == kDerOk;
}

bool CDerCertificate::MatchAuthorityKeyId(const char* list) {
  // Holds an identifier of up to 31 bytes as text; a longer one does not fit and matches nothing.
  char own[64];
  if (!list || !GetAuthorityKeyIdHex(own, sizeof own)) return false;
  const std::string entries(list);
  size_t start = 0;
  // The list is split at semicolons, and empty entries are skipped. For a list of three characters
  // such as A;B the starts are 0 and 2; after the last entry start is 4, past the size, and the
  // loop ends.
  while (start <= entries.size()) {
    size_t end = entries.find(';', start);
    if (end == std::string::npos) end = entries.size();
    const std::string entry = entries.substr(start, end - start);
    if (!entry.empty() && StrCompareNoCase(entry.c_str(), own) == 0) return true;
    start = end + 1;
  }
  return false;
}

// ---- Names -------------------------------------------------------------------

int CDerCertificate::GetNameText(bool ofSubject, char* buffer, u32 size, bool shortNames) {
  const DerValue& name = ofSubject ? subject : issuer;
  if (!buffer || size == 0) return kDerBufferTooSmall;
  // The text is emptied first, so a caller that ignores the result for a missing name still finds
  // a terminated string.
  buffer[0] = 0;
  if (!name.length) return kDerBadTag;
  return CertificateNameToText(name.data, name.length, buffer, size, shortNames);
}

bool CDerCertificate::IsSameName(bool ofSubject, const CDerCertificate& other) const {
  // Names are compared as encoded, so equal texts in different string types differ. Two missing
  // names count as the same.
  return ofSubject ? SameBytes(subject, other.subject) : SameBytes(issuer, other.issuer);
}

// The text was made by Load and is null before that. SetName changes the encoded name but not this
// text, which the matching and display methods below work from.
const char* CDerCertificate::NameText(bool ofSubject) const { return ofSubject ? subjectText : issuerText; }

int CDerCertificate::SetName(bool ofSubject, const char* text) {
  if (!text || !build.data) return kDerBadOid;
  // The builder gets the build buffer with its fill count and the view to set, so the new name
  // lies beside the elements of the other setters.
  return CertificateNameBuild(text, build.data, &build.used, build.capacity, ofSubject ? &subject : &issuer);
}

bool CDerCertificate::MatchNamePattern(bool ofSubject, const char* patterns) {
  return NameTextMatchPattern(NameText(ofSubject), patterns);
}

bool CDerCertificate::MatchNameText(bool ofSubject, const char* pattern) {
  return NameTextMatch(NameText(ofSubject), pattern);
}

int CDerCertificate::ExpandNames(char* text, u32 size) {
  return CertificateExpandNames(subjectText, issuerText, text, size);
}

int CDerCertificate::ExpandName(const char* prefix, const char* nameText, char* text, u32 size) {
  return CertificateExpandName(prefix, nameText, text, size);
}

bool CDerCertificate::GetDisplayName(bool ofSubject, char* buffer, u32 size) {
  return NameTextGetDisplayName(NameText(ofSubject), buffer, size);
}

int CDerCertificate::GetNameAttribute(bool ofSubject, const char* key, char* buffer, u32 size) {
  return NameTextGetAttribute(NameText(ofSubject), key, buffer, size);
}

bool CDerCertificate::FormatName(const char* templates, char* buffer, u32 size) {
  return CertificateFormatName(this, length, subjectText, templates, buffer, size);
}

int CDerCertificate::GetAltName(char* buffer, u32 size, bool email) {
  const u8* value = nullptr;
  u32 valueLength = 0;
  // The result is ignored on purpose: without the extension the value stays null with length 0,
  // and the helper still gets the subject text.
  GetExtension("2.5.29.17", &value, &valueLength);
  return CertificateGetAltName(subjectText, value, valueLength, buffer, size, email);
}

int CDerCertificate::GetNtdsSecurityId(char* buffer, u32 size) {
  const u8* value = nullptr;
  u32 valueLength = 0;
  if (GetExtension("1.3.6.1.4.1.311.25.2", &value, &valueLength) != kDerOk) return kDerBadTag;
  return CertificateGetNtdsSecurityId(value, valueLength, buffer, size);
}

// ---- Validity ----------------------------------------------------------------

bool CDerCertificate::NormalizeTime(char* text, u32 size) {
  if (!text || size < 16) return false;
  const size_t n = std::strlen(text);
  // Only YYMMDDHHMMSSZ and YYYYMMDDHHMMSSZ pass. Forms with fractions, offsets or without seconds
  // are refused, so later code can compare and parse fixed positions.
  if ((n != 13 && n != 15) || text[n - 1] != 'Z') return false;
  for (size_t i = 0; i + 1 < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  if (n == 13) {
    // The 13 characters and the terminator move right by two, which is why at least 16 bytes are
    // required. The decade digit is then at index 2 and selects the century: 49 becomes 2049 and
    // 50 becomes 1950.
    std::memmove(text + 2, text, 14);
    text[0] = text[2] < '5' ? '2' : '1';
    text[1] = text[2] < '5' ? '0' : '9';
  }
  return true;
}

bool CDerCertificate::GetValidityText(char* notBeforeText, u32 notBeforeSize, char* notAfterText,
                                      u32 notAfterSize, bool format, bool dateOnly) {
  if (!notBeforeText || !notAfterText) return false;
  if (!TimeText(notBefore, notBeforeText, notBeforeSize) || !TimeText(notAfter, notAfterText, notAfterSize))
    return false;
  if (!NormalizeTime(notBeforeText, notBeforeSize) || !NormalizeTime(notAfterText, notAfterSize))
    return false;
  // Without formatting the result is the four-digit-year form ending in Z, which GetValidityPeriod
  // parses. Both buffers need at least 16 bytes even for a date.
  if (!format) return true;
  i64 first = 0;
  i64 second = 0;
  if (!OsParseTime(notBeforeText, &first) || !OsParseTime(notAfterText, &second)) return false;
  if (dateOnly)
    return OsFormatDate(first, true, notBeforeText, notBeforeSize) &&
           OsFormatDate(second, true, notAfterText, notAfterSize);
  return OsFormatDateTime(first, true, notBeforeText, notBeforeSize) &&
         OsFormatDateTime(second, true, notAfterText, notAfterSize);
}

int CDerCertificate::GetValidityPeriod(bool inDays, u32* remaining, u32* total, u32* notYetValid) {
  u32 unused = 0;
  if (!remaining) remaining = &unused;
  *remaining = 0xFFFFFFFF;
  char first[20];
  char second[20];
  if (!GetValidityText(first, sizeof first, second, sizeof second, false, false)) return kDerBadOid;
  i64 start = 0;
  i64 end = 0;
  if (!OsParseTime(first, &start) || !OsParseTime(second, &end) || start >= end) return kDerBadOid;
  const i64 now = OsGetTime(nullptr);
  i64 left = now >= end ? 0 : end - now;
  i64 period = end - start;
  if (inDays) {
    // Days are rounded up, so one second left still counts as one day: (1 + 86399) / 86400 = 1,
    // while 86401 seconds give 2.
    left = (left + 86399) / 86400;
    period = (period + 86399) / 86400;
  }
  // Long periods are capped just below the marker for an unknown period, so a certificate that
  // runs to the year 9999 is not mistaken for a failure.
  constexpr i64 kLargest = 0xFFFFFFFE;
  *remaining = static_cast<u32>(left < kLargest ? left : kLargest);
  if (total) *total = static_cast<u32>(period < kLargest ? period : kLargest);
  if (notYetValid) *notYetValid = now < start ? 1 : 0;
  return kDerOk;
}

bool CDerCertificate::IsTimeValid() {
  u32 remaining = 0;
  u32 notYet = 0;
  // All three must hold: the period was readable, time is left and the start has passed. The last
  // is needed because the remaining time also counts before the start. An unreadable validity is
  // not valid.
  return GetValidityPeriod(false, &remaining, nullptr, &notYet) == kDerOk && remaining > 0 && !notYet;
}

bool CDerCertificate::IsNotYetValid() {
  u32 remaining = 0;
  u32 notYet = 0;
  return GetValidityPeriod(false, &remaining, nullptr, &notYet) == kDerOk && notYet;
}

// Times are written as RFC 5280 wants them: UTCTime for 1950 to 2049, and
// GeneralizedTime from 2050 on, where a two-digit year would read as 19xx.
int CDerCertificate::SetValidity(const char* notBeforeText, const char* notAfterText) {
  if (!notBeforeText || !notAfterText || !build.data) return kDerBadOid;
  const char* texts[2] = {notBeforeText, notAfterText};
  u32 lengths[2] = {static_cast<u32>(std::strlen(notBeforeText)),
                    static_cast<u32>(std::strlen(notAfterText))};
  // Checked for both times before anything is written, so the two are set together or not at all.
  // Each text must fit a one-byte length, and the 4 covers the two headers.
  if (lengths[0] >= 0x80 || lengths[1] >= 0x80 || build.used + lengths[0] + lengths[1] + 4 >= build.capacity)
    return kDerBadOid;
  DerValue* views[2] = {&notBefore, &notAfter};
  for (int i = 0; i < 2; ++i) {
    const char* text = texts[i];
    u32 n = lengths[i];
    u8 tag = kTagUtcTime;
    if (n == 15 && text[14] == 'Z') {
      // The range is decided from the first three digits. 20491231235959Z loses its century and
      // becomes 17 0D with 13 characters; 20500101000000Z stays whole as 18 0F with 15.
      const bool utcRange = (text[0] == '1' && text[1] == '9' && text[2] >= '5') ||
                            (text[0] == '2' && text[1] == '0' && text[2] < '5');
      if (utcRange) {
        text += 2;
        n -= 2;
      } else {
        tag = kTagGeneralizedTime;
      }
    }
    u8* at = build.data + build.used;
    at[0] = tag;
    at[1] = static_cast<u8>(n);
    std::memcpy(at + 2, text, n);
    *views[i] = {at, n + 2};
    build.used += n + 2;
  }
  return kDerOk;
}

// ---- Key usage and extensions ------------------------------------------------

int CDerCertificate::GetKeyUsage(u8* value) {
  if (value) *value = 0;
  if (!keyUsage.length) return kDerBadOid;
  // The first byte carries the first eight usages from the top bit down: 0x80 is digitalSignature
  // and 0x04 is keyCertSign. An absent extension gives an error and 0, so a caller can tell it
  // from a present one.
  if (value) *value = keyUsage.data[0];
  return kDerOk;
}

int CDerCertificate::GetKeyUsageBits(u32* value) {
  if (value) *value = 0;
  if (!keyUsage.length) return kDerBadOid;
  // The second byte goes to bits 8 to 15, which puts decipherOnly at 0x8000. It is often missing,
  // because trailing zero bits are not encoded.
  if (value) *value = keyUsage.data[0] | (keyUsage.length > 1 ? static_cast<u32>(keyUsage.data[1]) << 8 : 0);
  return kDerOk;
}

bool CDerCertificate::HasKeyUsage(u8 mask) {
  u8 usage = 0;
  // Every bit of the mask must be set, not just one of them. A certificate without the extension
  // gives false.
  return GetKeyUsage(&usage) == kDerOk && (usage & mask) == mask;
}

bool CDerCertificate::HasExtendedKeyUsage(const char* oidText) {
  const u8* v = nullptr;
  u32 n = 0;
  if (!oidText || GetExtension(kOidExtendedKeyUsage, &v, &n) != kDerOk) return false;
  DerValue octets{};
  DerValue list{};
  // The extension value is an OCTET STRING around a SEQUENCE of OIDs, so two headers are removed
  // before the walk. A malformed list gives false unless a match came before the damage.
  if (DerGetContent(v, n, &octets, kTagOctetString) != kDerOk ||
      DerGetContent(octets.data, octets.length, &list, kTagSequence) != kDerOk)
    return false;
  u32 at = 0;
  while (at < list.length) {
    Element item{};
    if (Measure(list.data + at, list.length - at, &item) != kDerOk) return false;
    char text[kDerOidTextSize];
    if (item.data[0] == kTagOid && DerOidToText(item.data, item.length, text, sizeof text) == kDerOk &&
        StrCompare(text, oidText) == 0)
      return true;
    at += item.length;
  }
  return false;
}

// The result is a code, not a truth value: 0 means the extension is there.
int CDerCertificate::HasExtension(const char* oidText) { return GetExtension(oidText, nullptr, nullptr); }

int CDerCertificate::GetExtension(const char* oidText, const u8** value, u32* valueLength) {
  if (!oidText) return kDerBadOid;
  for (const CertificateExtension& extension : extensions) {
    if (extension.oid.text[0] && StrCompare(extension.oid.text, oidText) == 0) {
      // The view points into the loaded copy or the build buffer and ends with them; the caller
      // must not free it. On failure the outputs are left untouched, so callers preset them.
      if (value) *value = extension.value.data;
      if (valueLength) *valueLength = extension.value.length;
      return kDerOk;
    }
  }
  return kDerBadOid;
}

int CDerCertificate::GetExtensionByIndex(u32 index, const char** oidText, const u8** value,
                                         u32* valueLength) {
  if (index >= kCertificateMaxExtensions || !extensions[index].oid.text[0]) return kDerBadOid;
  if (oidText) *oidText = extensions[index].oid.text;
  if (value) *value = extensions[index].value.data;
  if (valueLength) *valueLength = extensions[index].value.length;
  return kDerOk;
}

int CDerCertificate::AddExtension(const char* oidText, const u8* value, u32 valueLength) {
  if (!oidText || !value || !build.data || std::strlen(oidText) >= kDerOidTextSize) return kDerBadOid;
  if (build.used + valueLength >= build.capacity) return kDerBadOid;
  CertificateExtension* slot = nullptr;
  // A slot with the same OID is reused, so setting an extension twice replaces its value;
  // otherwise the first free slot is taken. Bytes of a replaced value stay in the build buffer.
  for (CertificateExtension& extension : extensions)
    if (extension.oid.text[0] && StrCompare(extension.oid.text, oidText) == 0) slot = &extension;
  for (CertificateExtension& extension : extensions)
    if (!slot && !extension.oid.text[0]) slot = &extension;
  if (!slot) return kDerBadOid;
  u8* at = build.data + build.used;
  std::memcpy(at, value, valueLength);
  build.used += valueLength;
  StrCopyN(slot->oid.text, oidText, kDerOidTextSize - 1);
  // The value must be a complete OCTET STRING element, as EncodeExtension writes it without a
  // header of its own. The critical flag of the slot is left as it is.
  slot->value = {at, valueLength};
  return kDerOk;
}

int CDerCertificate::GetExtensionText(const char* key, char* buffer, u32 size) {
  if (!key || !buffer || size == 0) return kDerBadOid;
  buffer[0] = 0;
  const u8* v = nullptr;
  u32 n = 0;
  int rc = kDerBadOid;
  // A key with a dot is an OID, a key of digits alone is a slot number from 0. Other characters
  // are refused.
  if (std::strchr(key, '.')) {
    rc = GetExtension(key, &v, &n);
  } else if (*key) {
    u32 index = 0;
    for (const char* c = key; *c; ++c) {
      if (*c < '0' || *c > '9' || index > kCertificateMaxExtensions) return kDerBadOid;
      index = index * 10 + static_cast<u32>(*c - '0');
    }
    rc = GetExtensionByIndex(index, nullptr, &v, &n);
  }
  if (rc != kDerOk || !v || n < 2 || v[0] != kTagOctetString || v[1] >= 0x80 || v[1] != n - 2)
    return kDerBadOid;
  const u8* content = v + 2;
  const u32 contentLength = n - 2;
  // When the content is itself one short-form string element it is shown as text, converted to
  // UTF-8 where needed. Anything else, also a string that cannot be converted or does not fit,
  // goes on to the hexadecimal form.
  if (contentLength > 2 && content[1] < 0x80 && content[1] == contentLength - 2) {
    const u8 tag = content[0];
    const std::string text(reinterpret_cast<const char*>(content + 2), contentLength - 2);
    // UTF8String and PrintableString are already valid UTF-8 and are copied, cut to the buffer if
    // need be.
    if (tag == 0x0C || tag == 0x13) {
      StrCopyN(buffer, text.c_str(), size - 1);
      buffer[size - 1] = 0;
      return kDerOk;
    }
    if (tag == 0x14 || tag == 0x16) {
      char* utf8 = nullptr;
      const u32 converted = AnsiToUtf8(text.c_str(), &utf8);
      const bool fits = utf8 && converted > 0 && converted < size;
      if (fits) std::memcpy(buffer, utf8, converted + 1);
      std::free(utf8);
      if (fits) return kDerOk;
    }
    // BMPString holds two bytes per character with the high byte first, so 00 41 becomes the
    // letter A. An odd length cannot be such a string.
    if (tag == 0x1E && text.size() % 2 == 0) {
      std::u16string wide;
      for (size_t i = 0; i < text.size(); i += 2)
        wide.push_back(static_cast<char16_t>(static_cast<u8>(text[i]) << 8 | static_cast<u8>(text[i + 1])));
      if (WideToUtf8Buffer(wide.c_str(), buffer, size) > 0 || wide.empty()) return kDerOk;
    }
  }
  // A failed conversion may have left something in the buffer, so it is emptied before the
  // fallback. The 3 content bytes 02 01 05 give 0x020105 and need a size of at least 9.
  buffer[0] = 0;
  if (2 * contentLength + 2 >= size) return kDerBadOid;
  buffer[0] = '0';
  buffer[1] = 'x';
  if (HexEncode(content, contentLength, buffer + 2, size - 2) < 0) return kDerBadOid;
  buffer[2 + 2 * contentLength] = 0;
  return kDerOk;
}

// ---- Relations ---------------------------------------------------------------

bool CDerCertificate::IsCa(bool rootOnly) {
  // From v2 on the cA flag read by DecodeExtension decides. A v1 certificate has no such
  // extension, so there the answer rests on rootOnly and the names alone.
  if (versionPresent && version != 0) return isCa && (!rootOnly || selfIssued);
  return !rootOnly || IsSelfIssued();
}

// The length test keeps an object without names from counting as self-issued, since two empty
// views compare equal. Only the names are compared, not the signature.
bool CDerCertificate::IsSelfIssued() const { return issuer.length && SameBytes(issuer, subject); }

bool CDerCertificate::IsNotBeforeNotEarlier(const CDerCertificate& other) const {
  // Whole elements are compared, which needs equal lengths: a UTCTime against a GeneralizedTime
  // gives false in both directions. Equal times count as not earlier.
  return notBefore.length && notBefore.length == other.notBefore.length &&
         std::memcmp(notBefore.data, other.notBefore.data, notBefore.length) >= 0;
}

bool CDerCertificate::MatchIssuerAndSerial(const u8* issuerName, u32 issuerLength, const u8* serial,
                                           u32 serialLength) {
  if (!issuerName || !serial || !issuer.length || !SameBytes(issuer, {issuerName, issuerLength}))
    return false;
  // Callers may hold the serial as a whole INTEGER element or as its bare content. For a stored 02
  // 02 12 34 both 02 02 12 34 and 12 34 match; the second form is tried with the short length form
  // only.
  if (SameBytes(serialNumber, {serial, serialLength})) return true;
  return serialNumber.length == serialLength + 2 && serialLength < 0x80 &&
         serialNumber.data[0] == kTagInteger && serialNumber.data[1] == serialLength &&
         std::memcmp(serialNumber.data + 2, serial, serialLength) == 0;
}

bool CDerCertificate::IsIssuedBy(CDerCertificate& candidate) {
  const u8* subjectKeyId = nullptr;
  u32 subjectKeyIdLength = 0;
  const u8* authorityKeyId = nullptr;
  u32 authorityKeyIdLength = 0;
  // The link is made through key identifiers: the subject key id of the candidate must equal the
  // authority key id of this certificate. If either is missing the answer is false. Names are not
  // compared and no signature is verified, so this finds a candidate issuer and does not prove the
  // chain.
  return candidate.IsCa(false) &&
         candidate.KeyIdFromExtension(kOidSubjectKeyId, false, &subjectKeyId, &subjectKeyIdLength) &&
         KeyIdFromExtension(kOidAuthorityKeyId, true, &authorityKeyId, &authorityKeyIdLength) &&
         SameBytes({subjectKeyId, subjectKeyIdLength}, {authorityKeyId, authorityKeyIdLength});
}
