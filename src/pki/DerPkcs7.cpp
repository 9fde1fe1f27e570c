#include "pki/DerPkcs7.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "crypto/Ecc.h"
#include "crypto/Engine.h"
#include "pki/Certificate.h"
#include "pki/SignatureAlgorithm.h"
#include "system/LoadNetwork.h"
#include "system/OsTime.h"

namespace {

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagConstructedOctetString = 0x24;
constexpr u8 kTagUtcTime = 0x17;
constexpr u8 kTagGeneralizedTime = 0x18;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagSet = 0x31;
constexpr u8 kTagContext0 = 0xA0;
constexpr u8 kTagContext1 = 0xA1;
constexpr u8 kTagContext2 = 0xA2;
constexpr u8 kTagPrimitive0 = 0x80;

constexpr const char* kOidRsassaPss = "1.2.840.113549.1.1.10";
constexpr const char* kOidMgf1 = "1.2.840.113549.1.1.8";
constexpr const char* kOidRsaesOaep = "1.2.840.113549.1.1.7";

using Bytes = std::vector<u8>;

// One element of a content walked in order.
struct Element {
  const u8* data = nullptr;
  u32 length = 0;  // header and content
  u32 header = 0;
  u32 contentLength = 0;
  u8 tag() const { return data[0]; }
  const u8* content() const { return data + header; }
};

class Walk {
 public:
  Walk(const u8* data, u32 length) : at_(data), left_(data ? length : 0) {}
  // 1 an element, 0 the end, a negative code for a header that cannot be read.
  int Next(Element* element) {
    if (left_ == 0) return 0;
    u32 header = 0;
    const int content = DerDecodeHeader(at_, left_, &header);
    if (content < 0) return content;
    const u32 total = header + static_cast<u32>(content);
    if (total > left_) return kDerBadLength;
    *element = {at_, total, header, static_cast<u32>(content)};
    at_ += total;
    left_ -= total;
    return 1;
  }
  u32 Left() const { return left_; }

 private:
  const u8* at_;
  u32 left_;
};

// The next element; logs "Failed to get %s" when there is none.
int Take(Walk& walk, Element* element, const char* name) {
  const int rc = walk.Next(element);
  if (rc == 1) return kDerOk;
  TraceMessage("DerPkcs7 - Failed to get %s", name);
  return rc == 0 ? kDerBadTag : rc;
}

void Ignored(const Walk& walk, const char* what) {
  if (walk.Left()) TraceMessage("DerPkcs7 - %u bytes ignored at end%s", walk.Left(), what);
}

int Failed(int rc, const char* name) {
  if (rc != kDerOk) TraceMessage("DerPkcs7 - Failed to decode %s", name);
  return rc;
}

int CopyBlock(const u8* bytes, u32 count, DerBlock* block) {
  u8* copy = static_cast<u8*>(std::malloc(count ? count : 1));
  if (!copy) return kDerNoMemory;
  if (count) std::memcpy(copy, bytes, count);
  std::free(block->data);
  block->data = copy;
  block->length = count;
  return kDerOk;
}

void FreeBlock(DerBlock* block) {
  if (block->data) {
    SecureWipe(block->data, block->length);
    std::free(block->data);
  }
  *block = {};
}

// ---- Writers over growing vectors ----

void PutHeader(u8 tag, size_t length, Bytes* out) {
  out->push_back(tag);
  if (length < 0x80) {
    out->push_back(static_cast<u8>(length));
    return;
  }
  u8 digits[4];
  u32 count = 0;
  for (size_t rest = length; rest; rest >>= 8) digits[count++] = static_cast<u8>(rest);
  out->push_back(static_cast<u8>(0x80 | count));
  while (count) out->push_back(digits[--count]);
}

void Put(u8 tag, const u8* bytes, size_t length, Bytes* out) {
  PutHeader(tag, length, out);
  if (length) out->insert(out->end(), bytes, bytes + length);
}

void Put(u8 tag, const Bytes& content, Bytes* out) { Put(tag, content.data(), content.size(), out); }

void PutRaw(const u8* bytes, size_t length, Bytes* out) {
  if (length) out->insert(out->end(), bytes, bytes + length);
}

int PutOid(const char* text, Bytes* out) {
  u8 oid[80];
  u32 length = sizeof oid;
  const int rc = DerEncodeOid(text, oid, &length);
  if (rc != kDerOk) return rc;
  PutRaw(oid, length, out);
  return kDerOk;
}

// Identifiers whose parameters are absent rather than NULL: RSASSA-PSS
// without parameters, the AES key wraps (RFC 3565) and ECDSA (RFC 5758).
bool HasBareIdentifier(const char* oid) {
  static const char* const kBare[] = {
      kOidRsassaPss,        "2.16.840.1.101.3.4.1.5", "2.16.840.1.101.3.4.1.25", "2.16.840.1.101.3.4.1.45",
      "1.2.840.10045.4.1",  "1.2.840.10045.4.3.1",    "1.2.840.10045.4.3.2",     "1.2.840.10045.4.3.3",
      "1.2.840.10045.4.3.4"};
  for (const char* bare : kBare)
    if (std::strcmp(oid, bare) == 0) return true;
  return false;
}

// Parameters as stored, else NULL.
int PutAlgorithm(const DerAlgorithm& algorithm, Bytes* out) {
  Bytes content;
  int rc = PutOid(algorithm.oid.text, &content);
  if (rc != kDerOk) return rc;
  if (algorithm.parameters.length)
    PutRaw(algorithm.parameters.data, algorithm.parameters.length, &content);
  else if (std::strcmp(algorithm.oid.text, kOidRsaesOaep) == 0)
    content.insert(content.end(), {0x30, 0x00});  // RSAES-OAEP-params of the defaults (RFC 4055)
  else if (!HasBareIdentifier(algorithm.oid.text))
    content.insert(content.end(), {0x05, 0x00});
  Put(kTagSequence, content, out);
  return kDerOk;
}

void PutUnsigned(const DerValue& serial, Bytes* out) { Put(kTagInteger, serial.data, serial.length, out); }

void PutIssuerAndSerial(const DerValue& issuer, const DerValue& serial, Bytes* out) {
  Bytes content;
  PutRaw(issuer.data, issuer.length, &content);
  PutUnsigned(serial, &content);
  Put(kTagSequence, content, out);
}

int CopyOut(const Bytes& encoded, u8* out, u32* outLength) {
  if (!outLength) return kDerBadTag;
  if (!out || encoded.size() > *outLength) {
    *outLength = static_cast<u32>(encoded.size());
    return kDerBufferTooSmall;
  }
  std::memcpy(out, encoded.data(), encoded.size());
  *outLength = static_cast<u32>(encoded.size());
  return kDerOk;
}

void SetOidText(DerAlgorithm* algorithm, const char* text) {
  *algorithm = {};
  StrCopyN(algorithm->oid.text, text, kDerOidTextSize - 1);
}

struct PssHash {
  const char* oid;
  u32 length;
};
constexpr PssHash kPssHashes[] = {{"1.3.14.3.2.26", 20},
                                  {"2.16.840.1.101.3.4.2.4", 28},
                                  {"2.16.840.1.101.3.4.2.1", 32},
                                  {"2.16.840.1.101.3.4.2.2", 48},
                                  {"2.16.840.1.101.3.4.2.3", 64}};

// RSASSA-PSS-params with the MGF1 of the hash and a salt of its length; the
// empty SEQUENCE for SHA-1 (the defaults).
bool EncodePss(const char* hashOid, Bytes* out) {
  const PssHash* hash = nullptr;
  for (const PssHash& entry : kPssHashes)
    if (std::strcmp(hashOid, entry.oid) == 0) hash = &entry;
  if (!hash) return false;
  Bytes content;
  if (hash->length != 20) {
    DerAlgorithm hashAlgorithm{};
    SetOidText(&hashAlgorithm, hash->oid);
    Bytes hashId;
    if (PutAlgorithm(hashAlgorithm, &hashId) != kDerOk) return false;
    Put(kTagContext0, hashId, &content);
    DerAlgorithm mgf{};
    SetOidText(&mgf, kOidMgf1);
    mgf.parameters = {hashId.data(), static_cast<u32>(hashId.size())};
    Bytes mgfId;
    if (PutAlgorithm(mgf, &mgfId) != kDerOk) return false;
    Put(kTagContext1, mgfId, &content);
    Bytes salt;
    const u8 saltLength = static_cast<u8>(hash->length);
    Put(kTagInteger, &saltLength, 1, &salt);
    Put(kTagContext2, salt, &content);
  }
  Put(kTagSequence, content, out);
  return true;
}

// DER SET OF order: the encodings compared as octet strings, the shorter
// one padded with zeros.
void SortSetOf(std::vector<Bytes>* items) {
  std::sort(items->begin(), items->end(), [](const Bytes& a, const Bytes& b) {
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const u8 x = i < a.size() ? a[i] : 0;
      const u8 y = i < b.size() ? b[i] : 0;
      if (x != y) return x < y;
    }
    return false;
  });
}

// The octets of an OCTET STRING element, primitive or constructed.
bool OctetsOf(const u8* element, u32 length, Bytes* octets, u32 depth) {
  if (length == 0 || depth > 16) return false;
  Walk walk(element, length);
  Element e;
  if (walk.Next(&e) != 1) return false;
  if (e.tag() == kTagOctetString) {
    PutRaw(e.content(), e.contentLength, octets);
    return true;
  }
  if (e.tag() != kTagConstructedOctetString) return false;
  const bool indefinite = e.header == 2 && e.data[1] == 0x80;
  Walk inner(e.content(), indefinite ? e.contentLength - 2 : e.contentLength);
  Element part;
  int rc;
  while ((rc = inner.Next(&part)) == 1)
    if (!OctetsOf(part.data, part.length, octets, depth + 1)) return false;
  return rc == 0;
}

}  // namespace

// ---- Lifecycle ------------------------------------------------------------------

CDerPkcs7::~CDerPkcs7() { Clear(); }

void CDerPkcs7::FreeRecipients() {
  for (CmsRecipient& recipient : recipients) {
    FreeBlock(&recipient.encryptedKey);
    FreeBlock(&recipient.originator);
    for (CmsRecipientEncryptedKey& key : recipient.encryptedKeys) FreeBlock(&key.encryptedKey);
  }
  recipients.clear();
}

int CDerPkcs7::Clear() {
  FreeBlock(&content);
  FreeBlock(&digest);
  FreeBlock(&signature);
  FreeBlock(&encryptedContent);
  FreeRecipients();
  if (listOwned) delete[] certificates;
  certificates = nullptr;
  certificateCount = 0;
  listOwned = false;
  version = 0;
  versionSet = 0;
  std::memset(contentType, 0, sizeof contentType);
  signedAttributes = {};
  signatureAlgorithm = {};
  contentEncryption = {};
  decodedContentType = {};
  digestAlgorithm = {};
  std::memset(signingTime, 0, sizeof signingTime);
  std::memset(hostName, 0, sizeof hostName);
  std::memset(signatureParameters, 0, sizeof signatureParameters);
  signatureParametersLength = 0;
  signerIssuer = signerSerial = signerKeyId = {};
  signerVersion = 0;
  hasEncapsulatedContent = false;
  return CDer::Clear();
}

int CDerPkcs7::GetData(u8** bytes, u32* count) { return CDer::GetData(bytes, count); }

// ---- Decoding -------------------------------------------------------------------

int CDerPkcs7::Load(const u8* bytes, u32 count) {
  Clear();
  TraceDumpData("decode.p7m", bytes, count);
  int rc = CDer::Load(bytes, count);
  if (rc != kDerOk) return rc;
  Walk top(source, sourceLength);
  Element message;
  rc = top.Next(&message);
  if (rc != 1 || message.tag() != kTagSequence) {
    TraceMessage("DerPkcs7 - Failed to decode top sequence");
    return rc < 0 ? rc : kDerBadTag;
  }
  // Bytes after the message (appended certificates) stay out of GetData.
  length = message.length;
  Walk walk(message.content(), message.contentLength);
  Element type, inner;
  if ((rc = Take(walk, &type, "Algorithm")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeOid(type.data, type.length, &decodedContentType), "Algorithm")) != kDerOk)
    return rc;
  StrCopyN(contentType, decodedContentType.text, kDerOidTextSize - 1);
  if ((rc = Take(walk, &inner, "Content")) != kDerOk) return rc;
  if (inner.tag() != kTagContext0) return Failed(kDerBadTag, "Content");
  Ignored(walk, "");
  rc = DecodeContent(inner.content(), inner.contentLength);
  if (rc != kDerOk) TraceMessage("DerPkcs7 - Failed to decode content info");
  return rc;
}

int CDerPkcs7::DecodeContent(const u8* element, u32 elementLength) {
  const char* type = decodedContentType.text;
  if (std::strcmp(type, kOidPkcs7Data) == 0) return DecodeDataContent(element, elementLength);
  const bool signedData = std::strcmp(type, kOidPkcs7SignedData) == 0;
  if (!signedData && std::strcmp(type, kOidPkcs7EnvelopedData) != 0) return kDerUnsupported;
  Walk walk(element, elementLength);
  Element e;
  int rc = walk.Next(&e);
  if (rc != 1 || e.tag() != kTagSequence) {
    TraceMessage("DerPkcs7 - Failed to decode top sequence");
    return rc < 0 ? rc : kDerBadTag;
  }
  return signedData ? DecodeSignedData(e.content(), e.contentLength)
                    : DecodeEnvelopedData(e.content(), e.contentLength);
}

int CDerPkcs7::DecodeDataContent(const u8* element, u32 elementLength) {
  if (elementLength == 0 || element[0] != kTagOctetString) {
    TraceMessage("DerPkcs7 - Invalid value (no octet string)");
    return kDerBadTag;
  }
  Walk walk(element, elementLength);
  Element e;
  if (walk.Next(&e) != 1) {
    TraceMessage("DerPkcs7 - Invalid value (bad octet string)");
    return kDerBadLength;
  }
  return CopyBlock(e.content(), e.contentLength, &content);
}

static int DecodeVersionElement(const Element& e, u32* value) {
  if (e.length != 3 || e.tag() != kTagInteger || e.data[1] != 1) return kDerBadTag;
  *value = e.data[2];
  return kDerOk;
}

int CDerPkcs7::DecodeSignedData(const u8* body, u32 bodyLength) {
  Walk walk(body, bodyLength);
  Element e;
  int rc;
  if ((rc = Take(walk, &e, "Version")) != kDerOk) return rc;
  if ((rc = Failed(DecodeVersionElement(e, &version), "Version")) != kDerOk) return rc;
  versionSet = 1;
  if ((rc = Take(walk, &e, "DigestAlgorithm")) != kDerOk) return rc;
  {
    Walk set(e.content(), e.contentLength);
    Element first;
    if (e.tag() != kTagSet) return Failed(kDerBadTag, "DigestAlgorithm");
    // A certificate bundle has no digest algorithms.
    const int next = set.Next(&first);
    if (next < 0) return Failed(next, "DigestAlgorithm");
    if (next == 1 &&
        (rc = Failed(DerDecodeAlgorithm(first.data, first.length, &digestAlgorithm), "DigestAlgorithm")))
      return rc;
    if (set.Left()) TraceMessage("DerPkcs7 - %u bytes ignored at end of digest algorithms", set.Left());
  }
  if ((rc = Take(walk, &e, "Content")) != kDerOk) return rc;
  if ((rc = Failed(DecodeEncapsulatedContentInfo(e.data, e.length), "Content")) != kDerOk) return rc;
  if ((rc = Take(walk, &e, "Certificates")) != kDerOk) return rc;
  if (e.tag() != kTagContext0) return Failed(kDerBadTag, "Certificates");
  if ((rc = Failed(DecodeCertificates(e.content(), e.contentLength), "Certificates")) != kDerOk) return rc;
  if ((rc = Take(walk, &e, "SignerInfos")) != kDerOk) return rc;
  // Revocation lists are not used here.
  if (e.tag() == kTagContext1 && (rc = Take(walk, &e, "SignerInfos")) != kDerOk) return rc;
  if (e.tag() != kTagSet) return Failed(kDerBadTag, "SignerInfos");
  if ((rc = Failed(DecodeSignerInfos(e.content(), e.contentLength), "SignerInfos")) != kDerOk) return rc;
  Ignored(walk, " of signed data");
  return kDerOk;
}

int CDerPkcs7::DecodeEncapsulatedContentInfo(const u8* element, u32 elementLength) {
  Walk top(element, elementLength);
  Element sequence;
  if (top.Next(&sequence) != 1 || sequence.tag() != kTagSequence) return kDerBadTag;
  Walk walk(sequence.content(), sequence.contentLength);
  Element e;
  int rc;
  if ((rc = Take(walk, &e, "ContentType")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeOid(e.data, e.length, &decodedContentType), "ContentType")) != kDerOk) return rc;
  rc = walk.Next(&e);
  if (rc == 0) return kDerOk;  // detached
  if (rc < 0) return Failed(rc, "SignedContent");
  if (e.tag() != kTagContext0) return Failed(kDerBadTag, "SignedContent");
  const bool indefinite = e.header == 2 && e.data[1] == 0x80;
  const u32 inner = indefinite ? e.contentLength - 2 : e.contentLength;
  if ((rc = CopyBlock(e.content(), inner, &content)) != kDerOk) return rc;
  hasEncapsulatedContent = true;
  return kDerOk;
}

int CDerPkcs7::DecodeCertificates(const u8* body, u32 bodyLength) {
  // Counted first, so that every certificate of a bundle is kept.
  u32 total = 0;
  {
    Walk count(body, bodyLength);
    Element e;
    while (count.Next(&e) == 1) ++total;
  }
  certificates = new (std::nothrow) CDerCertificate[total ? total : 1];
  if (!certificates) return kDerNoMemory;
  listOwned = true;
  certificateCount = 0;
  Walk walk(body, bodyLength);
  Element e;
  for (u32 i = 0; i < total; ++i) {
    int rc = walk.Next(&e);
    if (rc != 1) {
      TraceMessage("DerPkcs7 - Failed to get certificate");
      return rc < 0 ? rc : kDerBadTag;
    }
    rc = certificates[i].Load(e.data, e.length);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs7 - Failed to decode certificate");
      return rc;
    }
    certificateCount = i + 1;
  }
  Ignored(walk, " of info");
  return kDerOk;
}

int CDerPkcs7::DecodeIssuerAndSerial(const u8* element, u32 elementLength, DerValue* issuer,
                                     DerValue* serial) {
  Walk top(element, elementLength);
  Element sequence;
  if (top.Next(&sequence) != 1 || sequence.tag() != kTagSequence) return kDerBadTag;
  Walk walk(sequence.content(), sequence.contentLength);
  Element e;
  int rc;
  if ((rc = Take(walk, &e, "Issuer")) != kDerOk) return rc;
  if (e.tag() != kTagSequence) return Failed(kDerBadTag, "Issuer");
  *issuer = {e.data, e.length};
  if ((rc = Take(walk, &e, "SerialNumber")) != kDerOk) return rc;
  if (e.tag() != kTagInteger || e.contentLength == 0) return Failed(kDerBadTag, "SerialNumber");
  *serial = {e.content(), e.contentLength};
  return kDerOk;
}

int CDerPkcs7::DecodeSignerInfos(const u8* body, u32 bodyLength) {
  Walk set(body, bodyLength);
  Element info;
  int rc = set.Next(&info);
  if (rc != 1 || info.tag() != kTagSequence) {
    TraceMessage("DerPkcs7 - Failed to decode top set");
    return rc < 0 ? rc : kDerBadTag;
  }
  Walk walk(info.content(), info.contentLength);
  Element e;
  if ((rc = Take(walk, &e, "version")) != kDerOk) return rc;
  if ((rc = Failed(DecodeVersionElement(e, &signerVersion), "version")) != kDerOk) return rc;
  if ((rc = Take(walk, &e, "IssuerAndSerialNumber")) != kDerOk) return rc;
  if (e.tag() == kTagPrimitive0) {
    signerKeyId = {e.content(), e.contentLength};
  } else if ((rc = Failed(DecodeIssuerAndSerial(e.data, e.length, &signerIssuer, &signerSerial),
                          "IssuerAndSerialNumber")) != kDerOk) {
    return rc;
  }
  if ((rc = Take(walk, &e, "DigestAlgorithm")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeAlgorithm(e.data, e.length, &digestAlgorithm), "DigestAlgorithm")) != kDerOk)
    return rc;
  if ((rc = Take(walk, &e, "AuthAttributes")) != kDerOk) return rc;
  if (e.tag() == kTagContext0) {
    signedAttributes = {e.data, e.length};
    if ((rc = Take(walk, &e, "SignAlgorithm")) != kDerOk) return rc;
  }
  if ((rc = Failed(DerDecodeAlgorithm(e.data, e.length, &signatureAlgorithm), "SignAlgorithm")) != kDerOk)
    return rc;
  if ((rc = Take(walk, &e, "Signature")) != kDerOk) return rc;
  if (e.tag() != kTagOctetString) return Failed(kDerBadTag, "Signature");
  if ((rc = CopyBlock(e.content(), e.contentLength, &signature)) != kDerOk) return rc;
  // Unsigned attributes and further signers are not read.
  return kDerOk;
}

int CDerPkcs7::DecodeEnvelopedData(const u8* body, u32 bodyLength) {
  Walk walk(body, bodyLength);
  Element e;
  int rc;
  if ((rc = Take(walk, &e, "version")) != kDerOk) return rc;
  if ((rc = Failed(DecodeVersionElement(e, &version), "version")) != kDerOk) return rc;
  versionSet = 1;
  if ((rc = Take(walk, &e, "RecipientInfos")) != kDerOk) return rc;
  if (e.tag() != kTagSet) return Failed(kDerBadTag, "RecipientInfos");
  if ((rc = Failed(DecodeRecipientInfos(e.content(), e.contentLength), "RecipientInfos")) != kDerOk)
    return rc;
  if ((rc = Take(walk, &e, "Content")) != kDerOk) return rc;
  if (e.tag() != kTagSequence) return Failed(kDerBadTag, "Content");
  if ((rc = Failed(DecodeEncryptedContentInfo(e.content(), e.contentLength), "Content")) != kDerOk) return rc;
  Ignored(walk, " of enveloped data");
  return kDerOk;
}

int CDerPkcs7::DecodeRecipientInfos(const u8* body, u32 bodyLength) {
  u32 entries = bodyLength / 100 + 3;
  if (bodyLength / 100 >= 98) entries = kCmsMaxRecipients;
  Walk walk(body, bodyLength);
  Element e;
  while (recipients.size() < entries) {
    const int next = walk.Next(&e);
    if (next == 0) break;
    if (next < 0) {
      TraceMessage("DerPkcs7 - Failed to get receipt");
      return next;
    }
    recipients.emplace_back();
    CmsRecipient& recipient = recipients.back();
    std::memset(&recipient, 0, sizeof recipient);
    int rc = kDerOk;
    if (e.tag() == kTagSequence) {
      recipient.kind = 1;
      rc = DecodeKeyTransRecipient(e.content(), e.contentLength, &recipient);
    } else if (e.tag() == kTagContext1) {
      recipient.kind = 2;
      rc = DecodeKeyAgreeRecipient(e.content(), e.contentLength, &recipient);
    }
    if (rc != kDerOk) {
      TraceMessage("DerPkcs7 - Failed to decode recipient");
      return rc;
    }
  }
  Ignored(walk, " of info");
  return kDerOk;
}

int CDerPkcs7::DecodeKeyTransRecipient(const u8* body, u32 bodyLength, CmsRecipient* recipient) {
  Walk walk(body, bodyLength);
  Element e;
  int rc;
  if ((rc = Take(walk, &e, "Version")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeUInt32(e.data, e.length, &recipient->version, kTagInteger), "Version")) != kDerOk)
    return rc;
  if ((rc = Take(walk, &e, "IssuerAndSerialNumber")) != kDerOk) return rc;
  if ((rc = Failed(DecodeIssuerAndSerial(e.data, e.length, &recipient->issuer, &recipient->serial),
                   "IssuerAndSerialNumber")) != kDerOk)
    return rc;
  if ((rc = Take(walk, &e, "KeyEncryptionAlgId")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeAlgorithm(e.data, e.length, &recipient->keyEncryption), "KeyEncryptionAlgId")))
    return rc;
  if ((rc = Take(walk, &e, "EncryptedKey")) != kDerOk) return rc;
  if (e.tag() != kTagOctetString) return Failed(kDerBadTag, "EncryptedKey");
  rc = CopyBlock(e.content(), e.contentLength, &recipient->encryptedKey);
  Ignored(walk, " of info");
  return rc;
}

int CDerPkcs7::DecodeKeyAgreeRecipient(const u8* body, u32 bodyLength, CmsRecipient* recipient) {
  Walk walk(body, bodyLength);
  Element e;
  int rc;
  if ((rc = Take(walk, &e, "Version")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeUInt32(e.data, e.length, &recipient->version, kTagInteger), "Version")) != kDerOk)
    return rc;
  if ((rc = Take(walk, &e, "Key")) != kDerOk) return rc;
  if (e.tag() != kTagContext0) return Failed(kDerBadTag, "Key");
  if ((rc = CopyBlock(e.content(), e.contentLength, &recipient->originator)) != kDerOk) return rc;
  if ((rc = Take(walk, &e, "Algorithm")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeAlgorithm(e.data, e.length, &recipient->keyEncryption), "Algorithm")) != kDerOk)
    return rc;
  const DerValue& parameters = recipient->keyEncryption.parameters;
  if ((rc = Failed(DerDecodeAlgorithm(parameters.data, parameters.length, &recipient->wrap), "Algorithm")))
    return rc;
  if ((rc = Take(walk, &e, "Recipients")) != kDerOk) return rc;
  if (e.tag() != kTagSequence) return Failed(kDerBadTag, "Recipients");
  Walk keys(e.content(), e.contentLength);
  Element key;
  while (recipient->encryptedKeyCount < kCmsMaxEncryptedKeys) {
    const int next = keys.Next(&key);
    if (next == 0) break;
    if (next < 0 || key.tag() != kTagSequence) {
      TraceMessage("DerPkcs7 - Failed to get derive info");
      return next < 0 ? next : kDerBadTag;
    }
    CmsRecipientEncryptedKey& entry = recipient->encryptedKeys[recipient->encryptedKeyCount];
    Walk parts(key.content(), key.contentLength);
    Element id, data;
    rc = Take(parts, &id, "Id");
    if (rc == kDerOk) {
      if (id.tag() == kTagContext0) {
        // rKeyId: SEQUENCE { subjectKeyIdentifier, ... } under [0].
        Walk inner(id.content(), id.contentLength);
        Element keyId;
        rc = inner.Next(&keyId) == 1 && keyId.tag() == kTagOctetString ? kDerOk : kDerBadTag;
        if (rc == kDerOk) entry.keyId = {keyId.content(), keyId.contentLength};
      } else {
        rc = DecodeIssuerAndSerial(id.data, id.length, &entry.issuer, &entry.serial);
      }
    }
    if (rc == kDerOk) rc = Take(parts, &data, "Data");
    if (rc == kDerOk && data.tag() != kTagOctetString) rc = kDerBadTag;
    if (rc == kDerOk) rc = CopyBlock(data.content(), data.contentLength, &entry.encryptedKey);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs7 - Failed to decode recipient derive info");
      return rc;
    }
    ++recipient->encryptedKeyCount;
  }
  Ignored(walk, " of info");
  return kDerOk;
}

int CDerPkcs7::DecodeEncryptedContentInfo(const u8* body, u32 bodyLength) {
  Walk walk(body, bodyLength);
  Element e;
  int rc;
  if ((rc = Take(walk, &e, "ContentType")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeOid(e.data, e.length, &decodedContentType), "ContentType")) != kDerOk) return rc;
  if ((rc = Take(walk, &e, "Algorithm")) != kDerOk) return rc;
  if ((rc = Failed(DerDecodeAlgorithm(e.data, e.length, &contentEncryption), "Algorithm")) != kDerOk)
    return rc;
  if ((rc = Take(walk, &e, "EncryptedContent")) != kDerOk) return rc;
  if (e.tag() == kTagPrimitive0) return CopyBlock(e.content(), e.contentLength, &encryptedContent);
  if (e.tag() != kTagContext0) return Failed(kDerBadTag, "EncryptedContent");
  const bool indefinite = e.header == 2 && e.data[1] == 0x80;
  Walk parts(e.content(), indefinite ? e.contentLength - 2 : e.contentLength);
  Bytes joined;
  Element part;
  while ((rc = parts.Next(&part)) == 1) {
    if (part.tag() != kTagOctetString) return Failed(kDerBadTag, "EncryptedContent");
    PutRaw(part.content(), part.contentLength, &joined);
  }
  if (rc < 0) return Failed(rc, "EncryptedContent");
  rc = CopyBlock(joined.data(), static_cast<u32>(joined.size()), &encryptedContent);
  SecureWipe(joined.data(), joined.size());
  return rc;
}

// ---- Building -------------------------------------------------------------------

int CDerPkcs7::SetContent(const u8* bytes, u32 count, const char* type) {
  if (type && std::strlen(type) >= kDerOidTextSize) return kDerBadOid;
  if (!bytes && count) return kDerBadTag;
  const int rc = CopyBlock(bytes, count, &content);
  if (rc == kDerOk && type) StrCopyN(contentType, type, kDerOidTextSize - 1);
  return rc;
}

int CDerPkcs7::SetEncryptedContent(const u8* bytes, u32 count, const char* algorithmOid, const u8* parameters,
                                   u32 parametersLength) {
  if (!algorithmOid || std::strlen(algorithmOid) >= kDerOidTextSize) return kDerBadOid;
  if (!bytes && count) return kDerBadTag;
  StrCopyN(contentType, kOidPkcs7EnvelopedData, kDerOidTextSize - 1);
  SetOidText(&contentEncryption, algorithmOid);
  contentEncryption.parameters = {parameters, parameters ? parametersLength : 0};
  return CopyBlock(bytes, count, &encryptedContent);
}

int CDerPkcs7::SetDigest(const char* digestOid, const u8* value, u32 valueLength) {
  if (!digestOid || std::strlen(digestOid) >= kDerOidTextSize) return kDerBadOid;
  SetOidText(&digestAlgorithm, digestOid);
  return CopyBlock(value, valueLength, &digest);
}

void CDerPkcs7::SetSigningTime(i64 time, bool shortForm) {
  (void)shortForm;
  char text[16] = {};
  OsFormatGeneralizedTime(time, 0, text, sizeof text);
  StrCopyN(signingTime, text, sizeof signingTime - 1);
}

int CDerPkcs7::SetHostInfo(const char* name) {
  if (!name || std::strlen(name) >= sizeof hostName) return kDerBadOid;
  StrCopyN(hostName, name, sizeof hostName - 1);
  return kDerOk;
}

void CDerPkcs7::SetCertificateList(CDerCertificate* list, u32 count) {
  if (listOwned) delete[] certificates;
  certificates = list;
  certificateCount = list ? count : 0;
  listOwned = false;
}

int CDerPkcs7::SetSignatureAlgorithm(const char* text, const u8* value, u32 valueLength) {
  if (!text) return kDerBadOid;
  const std::string full(text);
  const size_t comma = full.find(',');
  const std::string oid = full.substr(0, comma);
  if (oid.empty() || oid.size() >= kDerOidTextSize) return kDerBadOid;
  SetOidText(&signatureAlgorithm, oid.c_str());
  u32 raw = 0;
  int rc;
  u8* der = nullptr;
  u32 derLength = 0;
  if (CertificateSplitMechanism(oid.c_str(), nullptr, &raw, nullptr) && raw == CKM_ECDSA &&
      EcdsaSigToDer(value, valueLength, &der, &derLength)) {
    rc = CopyBlock(der, derLength, &signature);
    std::free(der);
  } else {
    rc = CopyBlock(value, valueLength, &signature);
  }
  signatureParametersLength = 0;
  if (oid == kOidRsassaPss && comma != std::string::npos) {
    Bytes parameters;
    if (EncodePss(full.c_str() + comma + 1, &parameters) && parameters.size() <= sizeof signatureParameters) {
      std::memcpy(signatureParameters, parameters.data(), parameters.size());
      signatureParametersLength = static_cast<u32>(parameters.size());
      signatureAlgorithm.parameters = {signatureParameters, signatureParametersLength};
    }
  }
  return rc;
}

int CDerPkcs7::AddKeyTransRecipient(CDerCertificate& certificate, const char* keyEncryptionOid, const u8* key,
                                    u32 keyLength) {
  if (!keyEncryptionOid || std::strlen(keyEncryptionOid) >= kDerOidTextSize) return kDerBadOid;
  if (!certificate.issuer.data || certificate.serialNumber.length < 3) return kDerBadTag;
  CmsRecipient recipient;
  std::memset(&recipient, 0, sizeof recipient);
  recipient.kind = 1;
  recipient.version = {0, 1};
  recipient.issuer = certificate.issuer;
  DerValue serial{};
  if (DerGetContent(certificate.serialNumber.data, certificate.serialNumber.length, &serial, kTagInteger))
    return kDerBadTag;
  recipient.serial = serial;
  SetOidText(&recipient.keyEncryption, keyEncryptionOid);
  const int rc = CopyBlock(key, keyLength, &recipient.encryptedKey);
  if (rc != kDerOk) return rc;
  recipients.push_back(recipient);
  return kDerOk;
}

int CDerPkcs7::AddKeyAgreeRecipient(CDerCertificate& certificate, const u8* originatorKey,
                                    u32 originatorLength, const char* agreementOid, const char* wrapOid,
                                    const u8* key, u32 keyLength) {
  if (!agreementOid || !wrapOid || std::strlen(agreementOid) >= kDerOidTextSize ||
      std::strlen(wrapOid) >= kDerOidTextSize)
    return kDerBadOid;
  if (!certificate.issuer.data || certificate.serialNumber.length < 3 || !originatorKey) return kDerBadTag;
  DerValue serial{};
  if (DerGetContent(certificate.serialNumber.data, certificate.serialNumber.length, &serial, kTagInteger))
    return kDerBadTag;
  CmsRecipient recipient;
  std::memset(&recipient, 0, sizeof recipient);
  recipient.kind = 2;
  recipient.version = {3, 1};
  SetOidText(&recipient.keyEncryption, agreementOid);
  SetOidText(&recipient.wrap, wrapOid);
  recipient.encryptedKeyCount = 1;
  recipient.encryptedKeys[0].issuer = certificate.issuer;
  recipient.encryptedKeys[0].serial = serial;
  int rc = CopyBlock(originatorKey, originatorLength, &recipient.originator);
  if (rc == kDerOk) rc = CopyBlock(key, keyLength, &recipient.encryptedKeys[0].encryptedKey);
  if (rc != kDerOk) {
    FreeBlock(&recipient.originator);
    FreeBlock(&recipient.encryptedKeys[0].encryptedKey);
    return kDerNoMemory;
  }
  recipients.push_back(recipient);
  return kDerOk;
}

// ---- Encoding -------------------------------------------------------------------

int Pkcs7EncodeHostInfo(const char* name, u8* out, u32* outLength) {
  if (!name || !outLength) return kDerBadOid;
  char address[256] = {};
  CLoadNetwork network;
  if (!network.GetHostAddress(name, address, sizeof address) || !address[0]) {
    TraceMessage("DerPkcs7 - Failed to translate host address");
    return kDerBadOid;
  }
  return DerEncodeHostInfo(name, address, out, outLength);
}

static int PutAttribute(const char* oid, const Bytes& value, Bytes* out) {
  Bytes content;
  int rc = PutOid(oid, &content);
  if (rc != kDerOk) return rc;
  Put(kTagSet, value, &content);
  Put(kTagSequence, content, out);
  return kDerOk;
}

int CDerPkcs7::EncodeSignedAttributes(Bytes* out) {
  std::vector<Bytes> attributes(3);
  Bytes value;
  int rc = PutOid(kOidPkcs7Data, &value);
  if (rc == kDerOk) rc = PutAttribute(kOidPkcs9ContentType, value, &attributes[0]);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode content type oid");
    return rc;
  }
  // UTCTime through 2049, GeneralizedTime from 2050 (RFC 5652 11.3).
  const size_t timeLength = std::strlen(signingTime);
  if (timeLength != 15) {
    TraceMessage("DerPkcs7 - Failed to encode signing time");
    return kDerBadOid;
  }
  const bool utc = std::strncmp(signingTime, "2050", 4) < 0 && std::strncmp(signingTime, "1950", 4) >= 0;
  value.clear();
  if (utc)
    Put(kTagUtcTime, reinterpret_cast<const u8*>(signingTime + 2), 13, &value);
  else
    Put(kTagGeneralizedTime, reinterpret_cast<const u8*>(signingTime), 15, &value);
  PutAttribute(kOidPkcs9SigningTime, value, &attributes[1]);
  value.clear();
  Put(kTagOctetString, digest.data, digest.length, &value);
  PutAttribute(kOidPkcs9MessageDigest, value, &attributes[2]);
  if (hostName[0]) {
    u8 host[600];
    u32 hostLength = sizeof host;
    rc = Pkcs7EncodeHostInfo(hostName, host, &hostLength);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs7 - Failed to encode host info");
      return rc;
    }
    attributes.emplace_back();
    PutAttribute(kOidHostInfo, Bytes(host, host + hostLength), &attributes.back());
  }
  // DER orders a SET OF by encoding; verifiers re-encode it to check.
  SortSetOf(&attributes);
  Bytes joined;
  for (const Bytes& attribute : attributes) PutRaw(attribute.data(), attribute.size(), &joined);
  Put(kTagContext0, joined, out);
  return kDerOk;
}

int CDerPkcs7::GetDataToBeSigned(u8* out, u32* outLength) {
  StrCopyN(contentType, kOidPkcs7SignedData, kDerOidTextSize - 1);
  Bytes attributes;
  int rc = EncodeSignedAttributes(&attributes);
  if (rc == kDerOk) {
    attributes[0] = kTagSet;
    rc = CopyOut(attributes, out, outLength);
  }
  // A length probe (no buffer) is no failure.
  if (rc != kDerOk && out) TraceMessage("DerPkcs7 - Failed to get data to be signed");
  return rc;
}

int CDerPkcs7::EncodeSignerInfo(Bytes* out) {
  if (certificateCount == 0 || !certificates) {
    TraceMessage("DerPkcs7 - Failed to encode signer identifier");
    return kDerBadTag;
  }
  CDerCertificate& signer = certificates[0];
  DerValue serial{};
  if (!signer.issuer.data ||
      DerGetContent(signer.serialNumber.data, signer.serialNumber.length, &serial, kTagInteger) != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode signer identifier");
    return kDerBadTag;
  }
  Bytes info;
  const u8 one = 1;
  Put(kTagInteger, &one, 1, &info);
  PutIssuerAndSerial(signer.issuer, serial, &info);
  int rc = PutAlgorithm(digestAlgorithm, &info);
  if (rc == kDerOk) rc = EncodeSignedAttributes(&info);
  if (rc == kDerOk) rc = PutAlgorithm(signatureAlgorithm, &info);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode signer info");
    return rc;
  }
  Put(kTagOctetString, signature.data, signature.length, &info);
  Put(kTagSequence, info, out);
  return kDerOk;
}

int CDerPkcs7::EncodeSignedData(Bytes* out) {
  Bytes body;
  const u8 one = 1;
  Put(kTagInteger, &one, 1, &body);
  Bytes algorithms;
  int rc = PutAlgorithm(digestAlgorithm, &algorithms);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode digest algorithm");
    return rc;
  }
  Put(kTagSet, algorithms, &body);
  // encapContentInfo; without content the detached form.
  Bytes encapsulated;
  PutOid(kOidPkcs7Data, &encapsulated);
  if (content.length) {
    Bytes octets;
    Put(kTagOctetString, content.data, content.length, &octets);
    Put(kTagContext0, octets, &encapsulated);
  }
  Put(kTagSequence, encapsulated, &body);
  Bytes list;
  for (u32 i = 0; i < certificateCount; ++i) {
    u8* der = nullptr;
    u32 derLength = 0;
    if (certificates[i].GetData(&der, &derLength) == kDerOk && der) PutRaw(der, derLength, &list);
  }
  Put(kTagContext0, list, &body);
  Bytes signer;
  if ((rc = EncodeSignerInfo(&signer)) != kDerOk) return rc;
  Put(kTagSet, signer, &body);
  Put(kTagSequence, body, out);
  return kDerOk;
}

int CDerPkcs7::EncodeRecipient(const CmsRecipient& recipient, Bytes* out) {
  Bytes body;
  if (recipient.kind == 1) {
    const u8 zero = 0;
    Put(kTagInteger, &zero, 1, &body);
    PutIssuerAndSerial(recipient.issuer, recipient.serial, &body);
    int rc = PutAlgorithm(recipient.keyEncryption, &body);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs7 - Failed to encode algorithm");
      return rc;
    }
    Put(kTagOctetString, recipient.encryptedKey.data, recipient.encryptedKey.length, &body);
    Put(kTagSequence, body, out);
    return kDerOk;
  }
  const u8 three = 3;
  Put(kTagInteger, &three, 1, &body);
  Put(kTagContext0, recipient.originator.data, recipient.originator.length, &body);
  Bytes wrap;
  int rc = PutAlgorithm(recipient.wrap, &wrap);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode derive parameters (wrap algorithm)");
    return rc;
  }
  DerAlgorithm scheme = recipient.keyEncryption;
  scheme.parameters = {wrap.data(), static_cast<u32>(wrap.size())};
  if ((rc = PutAlgorithm(scheme, &body)) != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode derive algorithm");
    return rc;
  }
  Bytes keys;
  for (u32 i = 0; i < recipient.encryptedKeyCount && i < kCmsMaxEncryptedKeys; ++i) {
    const CmsRecipientEncryptedKey& key = recipient.encryptedKeys[i];
    Bytes entry;
    PutIssuerAndSerial(key.issuer, key.serial, &entry);
    Put(kTagOctetString, key.encryptedKey.data, key.encryptedKey.length, &entry);
    Put(kTagSequence, entry, &keys);
  }
  Put(kTagSequence, keys, &body);
  Put(kTagContext1, body, out);
  return kDerOk;
}

int CDerPkcs7::EncodeEncryptedContentInfo(Bytes* out) {
  Bytes body;
  PutOid(kOidPkcs7Data, &body);
  int rc = PutAlgorithm(contentEncryption, &body);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode encryption algorithm");
    return rc;
  }
  if (EngineIsOptionSet("encode-pkcs7-encrypt", "single-data")) {
    Put(kTagPrimitive0, encryptedContent.data, encryptedContent.length, &body);
  } else {
    Bytes octets;
    Put(kTagOctetString, encryptedContent.data, encryptedContent.length, &octets);
    Put(kTagContext0, octets, &body);
  }
  Put(kTagSequence, body, out);
  return kDerOk;
}

bool CDerPkcs7::HasKeyAgreeRecipient() const {
  for (const CmsRecipient& recipient : recipients)
    if (recipient.kind == 2) return true;
  return false;
}

int CDerPkcs7::EncodeEnvelopedData(Bytes* out) {
  Bytes body;
  // RFC 5652 6.1: 2 once a key-agreement recipient (version 3) is present.
  const u8 envelopeVersion = HasKeyAgreeRecipient() ? 2 : 0;
  Put(kTagInteger, &envelopeVersion, 1, &body);
  Bytes infos;
  for (u32 i = 0; i < recipients.size(); ++i) {
    if (recipients[i].kind != 1 && recipients[i].kind != 2) continue;
    const int rc = EncodeRecipient(recipients[i], &infos);
    if (rc != kDerOk) {
      TraceMessage(recipients[i].kind == 1 ? "DerPkcs7 - Failed to encode recipient info %u"
                                           : "DerPkcs7 - Failed to encode recipient derive %u",
                   i);
      return rc;
    }
  }
  Put(kTagSet, infos, &body);
  const int rc = EncodeEncryptedContentInfo(&body);
  if (rc != kDerOk) return rc;
  Put(kTagSequence, body, out);
  return kDerOk;
}

int CDerPkcs7::Encode(u8* out, u32* outLength) {
  if (!outLength) return kDerBadTag;
  if (!versionSet) version = 0;
  Bytes inner;
  int rc;
  const char* type = contentType[0] ? contentType : kOidPkcs7Data;
  if (std::strcmp(type, kOidPkcs7Data) == 0) {
    Put(kTagOctetString, content.data, content.length, &inner);
    rc = kDerOk;
  } else if (std::strcmp(type, kOidPkcs7SignedData) == 0) {
    rc = EncodeSignedData(&inner);
  } else if (std::strcmp(type, kOidPkcs7EnvelopedData) == 0) {
    rc = EncodeEnvelopedData(&inner);
  } else {
    TraceMessage("DerPkcs7 - Failed to encode %s content", type);
    return kDerUnsupported;
  }
  if (rc != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode content info");
    return rc;
  }
  Bytes info;
  if (PutOid(type, &info) != kDerOk) {
    TraceMessage("DerPkcs7 - Failed to encode %s algorithm", type);
    return kDerBadOid;
  }
  if (!inner.empty()) Put(kTagContext0, inner, &info);
  Bytes message;
  Put(kTagSequence, info, &message);
  rc = CopyOut(message, out, outLength);
  if (rc == kDerOk) TraceDumpData("encode.p7m", out, *outLength);
  return rc;
}

int CDerPkcs7::EncodeAlgorithmIdentifier(const char* oidText, std::vector<u8>* out) {
  DerAlgorithm algorithm{};
  if (!oidText || std::strlen(oidText) >= kDerOidTextSize) return kDerBadOid;
  SetOidText(&algorithm, oidText);
  return PutAlgorithm(algorithm, out);
}

// ---- Reading --------------------------------------------------------------------

int CDerPkcs7::DecodeAttribute(const u8* element, u32 elementLength, DerOid* oid, DerValue* values) {
  if (!element || elementLength == 0 || element[0] != kTagSequence) return kDerBadOid;
  Walk top(element, elementLength);
  Element sequence;
  if (top.Next(&sequence) != 1) return kDerBadOid;
  Walk walk(sequence.content(), sequence.contentLength);
  Element e;
  if (walk.Next(&e) != 1 || DerDecodeOid(e.data, e.length, oid) != kDerOk) return kDerBadTag;
  if (walk.Next(&e) != 1 || e.tag() != kTagSet) return kDerBadTag;
  *values = {e.content(), e.contentLength};
  return kDerOk;
}

bool CDerPkcs7::MatchSignedAttribute(const char* oidText, const u8* value, u32 valueLength) {
  if (!signedAttributes.data || !oidText) return false;
  Walk top(signedAttributes.data, signedAttributes.length);
  Element set;
  if (top.Next(&set) != 1) return false;
  Walk walk(set.content(), set.contentLength);
  Element attribute;
  while (walk.Next(&attribute) == 1) {
    DerOid oid{};
    DerValue values{};
    if (DecodeAttribute(attribute.data, attribute.length, &oid, &values) != kDerOk) return false;
    if (std::strcmp(oid.text, oidText) != 0) continue;
    Walk inner(values.data, values.length);
    Element first;
    if (inner.Next(&first) != 1) return false;
    return first.contentLength == valueLength &&
           (valueLength == 0 || std::memcmp(first.content(), value, valueLength) == 0);
  }
  return false;
}

bool CDerPkcs7::GetContentOctets(Bytes* octets) const {
  octets->clear();
  if (!content.data || content.length == 0) return true;
  if (std::strcmp(contentType, kOidPkcs7SignedData) != 0 || !hasEncapsulatedContent) {
    PutRaw(content.data, content.length, octets);
    return true;
  }
  return OctetsOf(content.data, content.length, octets, 0);
}

static bool SameBytes(const DerValue& a, const u8* b, u32 bLength) {
  return a.data && a.length == bLength && std::memcmp(a.data, b, bLength) == 0;
}

static bool NamesCertificate(const DerValue& issuer, const DerValue& serial, CDerCertificate& certificate) {
  DerValue own{};
  if (!certificate.issuer.data || DerGetContent(certificate.serialNumber.data,
                                                certificate.serialNumber.length, &own, kTagInteger) != kDerOk)
    return false;
  return SameBytes(issuer, certificate.issuer.data, certificate.issuer.length) &&
         SameBytes(serial, own.data, own.length);
}

int CDerPkcs7::FindSignerCertificate() {
  for (u32 i = 0; i < certificateCount; ++i) {
    CDerCertificate& certificate = certificates[i];
    if (signerKeyId.data) {
      const u8* keyId = nullptr;
      u32 keyIdLength = 0;
      DerValue outer{}, inner{};
      if (certificate.GetSubjectKeyId(&keyId, &keyIdLength) &&
          DerGetContent(keyId, keyIdLength, &outer, kTagOctetString) == kDerOk &&
          DerGetContent(outer.data, outer.length, &inner, kTagOctetString) == kDerOk &&
          SameBytes(signerKeyId, inner.data, inner.length))
        return static_cast<int>(i);
    } else if (NamesCertificate(signerIssuer, signerSerial, certificate)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int CDerPkcs7::FindRecipient(CDerCertificate& certificate, u32* keyIndex) {
  for (u32 i = 0; i < recipients.size(); ++i) {
    const CmsRecipient& recipient = recipients[i];
    if (recipient.kind == 1 && NamesCertificate(recipient.issuer, recipient.serial, certificate)) {
      if (keyIndex) *keyIndex = 0;
      return static_cast<int>(i);
    }
    if (recipient.kind != 2) continue;
    for (u32 k = 0; k < recipient.encryptedKeyCount; ++k) {
      if (NamesCertificate(recipient.encryptedKeys[k].issuer, recipient.encryptedKeys[k].serial,
                           certificate)) {
        if (keyIndex) *keyIndex = k;
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}
