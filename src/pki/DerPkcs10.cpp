#include "pki/DerPkcs10.h"

#include <cstdlib>
#include <cstring>

#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagSet = 0x31;
constexpr u8 kTagAttributes = 0xA0;

constexpr const char* kOidExtensionRequest = "1.2.840.113549.1.9.14";

constexpr u32 kFieldCount = 4;
constexpr u32 kFieldSubject = 1;
constexpr u32 kFieldPublicKey = 2;
constexpr u32 kFieldAttributes = 3;
constexpr const char* kFieldNames[kFieldCount] = {"version", "subject", "publicKey", "extensions"};

// [0] { extensionRequest, SET { Extensions { keyUsage, OCTET STRING { BIT
// STRING U K } } } }: the last two bytes are filled in.
constexpr u8 kKeyUsageTemplate[32] = {0xA0, 0x1E, 0x30, 0x1C, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                      0x0D, 0x01, 0x09, 0x0E, 0x31, 0x0F, 0x30, 0x0D, 0x30, 0x0B, 0x06,
                                      0x03, 0x55, 0x1D, 0x0F, 0x04, 0x04, 0x03, 0x02, 0x00, 0x00};

struct Element {
  const u8* data;
  u32 length;
  u32 header;
  u32 contentLength;
  const u8* content() const { return data + header; }
};

int Measure(const u8* data, u32 available, Element* element) {
  u32 header = 0;
  const int content = DerDecodeHeader(data, available, &header);
  if (content < 0) return content;
  *element = {data, header + static_cast<u32>(content), header, static_cast<u32>(content)};
  return kDerOk;
}

u8 UnusedLowBits(u8 bits) {
  u8 unused = 0;
  while (unused < 7 && (bits & (1u << unused)) == 0) ++unused;
  return unused;
}

}  // namespace

CDerPkcs10::~CDerPkcs10() {
  std::free(attributes.data);
  attributes = {};
}

// ---- Decoding ----------------------------------------------------------------

int CDerPkcs10::Load(const u8* bytes, u32 count) {
  Clear();
  int rc = CDer::Load(bytes, count);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs10 - Generic decoding failed (%d)", rc);
    return rc;
  }
  Element top{};
  if (Measure(data, length, &top) == kDerOk && top.length < length) length = top.length;
  DerValue content{};
  rc = DerGetContent(source, sourceLength, &content, kTagSequence);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs10 - Failed to decode top sequence");
    return rc;
  }
  static constexpr const char* kPartNames[] = {"info", "signAlg", "signature"};
  u32 at = 0;
  for (u32 part = 0; part < 3; ++part) {
    Element element{};
    rc = Measure(content.data + at, content.length - at, &element);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs10 - Failed to get %s", kPartNames[part]);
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
  if (at < content.length) TraceMessage("DerPkcs10 - %u bytes ignored at end", content.length - at);
  // A request names its algorithm once; the certificate's queries read the
  // inner one.
  tbsSignature = signatureAlgorithm;
  return kDerOk;
}

int CDerPkcs10::DecodeRequestField(u32 field, const u8* element, u32 elementLength, bool* notThis) {
  switch (field) {
    case 0:
      return DecodeVersion(element, elementLength, notThis);
    case kFieldSubject:
      return DecodeSubject(element, elementLength, notThis);
    case kFieldPublicKey:
      return DecodePublicKeyInfo(element, elementLength, notThis);
    default:
      return DecodeAttributes(element, elementLength, notThis);
  }
}

int CDerPkcs10::DecodeInfo(const u8* element, u32 elementLength) {
  tbs = {element, elementLength};
  DerValue content{};
  int rc = DerGetContent(element, elementLength, &content, kTagSequence);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs10 - Failed to decode top sequence");
    return rc;
  }
  u32 at = 0;
  u32 field = 0;
  bool done = false;
  while (!done && at < content.length && field < kFieldCount) {
    Element item{};
    if (Measure(content.data + at, content.length - at, &item) != kDerOk) {
      TraceMessage("DerPkcs10 - Failed to get %s", kFieldNames[field]);
      ++field;
      continue;
    }
    u32 taker = field;
    for (; taker < kFieldCount; ++taker) {
      bool notThis = false;
      rc = DecodeRequestField(taker, item.data, item.length, &notThis);
      if (rc == kDerOk && !notThis) break;
      if (taker == kFieldAttributes) {
        if (rc != kDerOk) {
          TraceMessage("DerPkcs10 - Failed to decode %s", kFieldNames[kFieldAttributes]);
          return rc;
        }
        done = true;
      }
    }
    if (done) break;
    at += item.length;
    field = taker + 1;
  }
  if (at < content.length) TraceMessage("DerPkcs10 - %u bytes ignored at end of info", content.length - at);
  // The decoders let a misplaced element through to the next field; a
  // request without a name or key is no request.
  const char* missing = !subject.length         ? kFieldNames[kFieldSubject]
                        : !publicKeyInfo.length ? kFieldNames[kFieldPublicKey]
                                                : nullptr;
  if (missing) {
    TraceMessage("DerPkcs10 - Failed to decode %s", missing);
    return kDerBadTag;
  }
  return kDerOk;
}

int CDerPkcs10::DecodeVersion(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) return kDerBadLength;
  if (element[0] != kTagInteger) {
    *notThis = true;
    versionPresent = 1;
    version = 0;
    return kDerOk;
  }
  if (elementLength != 3 || element[1] != 1) return kDerBadTag;
  version = element[2];
  versionPresent = 1;
  return kDerOk;
}

int CDerPkcs10::EncodeVersion(u8* out, u32* outLength) {
  return DerEncodeUInt32At(kTagInteger, &version, out, outLength);
}

int CDerPkcs10::DecodeAttributes(const u8* element, u32 elementLength, bool* notThis) {
  *notThis = false;
  if (elementLength < 2) {
    *notThis = true;
    return kDerOk;
  }
  DerValue list{};
  if (element[0] != kTagAttributes || DerGetContent(element, elementLength, &list, kTagAttributes) != kDerOk)
    return kDerBadTag;
  // Requests carry other attributes too (challengePassword, signingTime):
  // the extensions are those of the extensionRequest, wherever it stands.
  u32 at = 0;
  while (at < list.length) {
    Element attribute{};
    int rc = Measure(list.data + at, list.length - at, &attribute);
    if (rc != kDerOk) return rc;
    if (attribute.data[0] != kTagSequence) return kDerBadTag;
    Element oid{};
    if (Measure(attribute.content(), attribute.contentLength, &oid) != kDerOk || oid.data[0] != kTagOid)
      return kDerBadTag;
    Element values{};
    if (Measure(oid.data + oid.length, attribute.contentLength - oid.length, &values) != kDerOk ||
        values.data[0] != kTagSet)
      return kDerBadTag;
    char text[kDerOidTextSize];
    if (DerOidToText(oid.data, oid.length, text, sizeof text) == kDerOk &&
        StrCompare(text, kOidExtensionRequest) == 0)
      return DecodeExtensionRequest(values.content(), values.contentLength);
    at += attribute.length;
  }
  return kDerOk;
}

int CDerPkcs10::DecodeExtensionRequest(const u8* values, u32 valuesLength) {
  Element sequence{};
  if (Measure(values, valuesLength, &sequence) != kDerOk || sequence.data[0] != kTagSequence)
    return kDerBadTag;
  u32 at = 0;
  u32 index = 0;
  while (at < sequence.contentLength && index < kCertificateMaxExtensions) {
    Element item{};
    int rc = Measure(sequence.content() + at, sequence.contentLength - at, &item);
    if (rc != kDerOk) return rc;
    if (item.contentLength == 0) break;
    rc = DecodeExtension(item.data, item.length, &extensions[index]);
    if (rc != kDerOk) return rc;
    ++index;
    at += item.length;
  }
  return kDerOk;
}

// ---- Encoding ----------------------------------------------------------------

int CDerPkcs10::EncodeInfo(u8* out, u32* outLength) {
  static constexpr const char* kFailures[kFieldCount] = {
      "DerPkcs10 - Failed to encode version", "DerPkcs10 - Failed to encode subject",
      "DerPkcs10 - Failed to encode public key", "DerPkcs10 - Failed to encode extensions"};
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  for (u32 field = 0; field < kFieldCount; ++field) {
    u32 part = capacity - used;
    const int rc = field == 0                 ? EncodeVersion(out + used, &part)
                   : field == kFieldSubject   ? EncodeSubject(out + used, &part)
                   : field == kFieldPublicKey ? EncodePublicKeyInfo(out + used, &part)
                                              : EncodeAttributes(out + used, &part);
    if (rc != kDerOk) {
      TraceMessage("%s", kFailures[field]);
      return rc;
    }
    used += part;
  }
  const int rc = DerWrap(kTagSequence, out, &used, capacity);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs10 - Failed to encode info top sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

int CDerPkcs10::EncodeAttributes(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  if (attributes.length)
    return DerEncodeBytesWrap(kTagAttributes, attributes.data, attributes.length, out, outLength);
  if (keyUsage) {
    if (*outLength < sizeof kKeyUsageTemplate) return kDerBufferTooSmall;
    std::memcpy(out, kKeyUsageTemplate, sizeof kKeyUsageTemplate);
    out[30] = UnusedLowBits(keyUsage);
    out[31] = keyUsage;
    *outLength = sizeof kKeyUsageTemplate;
    return kDerOk;
  }
  if (*outLength < 2) return kDerBufferTooSmall;
  out[0] = kTagAttributes;
  out[1] = 0x00;
  *outLength = 2;
  return kDerOk;
}

int CDerPkcs10::AddAttribute(const char* oidText, const u8* value, u32 valueLength) {
  if (!oidText || (!value && valueLength)) return kDerBadTag;
  const u64 size = static_cast<u64>(attributes.length) + valueLength + std::strlen(oidText) + 10;
  if (size > kDerMaxContentLength) return kDerBadLength;
  u8* grown = static_cast<u8*>(std::malloc(size));
  if (!grown) return kDerNoMemory;
  if (attributes.length) std::memcpy(grown, attributes.data, attributes.length);
  u8* at = grown + attributes.length;
  const u32 capacity = static_cast<u32>(size) - attributes.length;

  u32 used = capacity;
  int rc = DerEncodeOid(oidText, at, &used);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs10 - Failed to encode object id");
  } else {
    u32 set = capacity - used;
    rc = DerEncodeBytesWrap(kTagSet, value, valueLength, at + used, &set);
    if (rc != kDerOk) TraceMessage("DerPkcs10 - Failed to encode value");
    used += set;
  }
  if (rc == kDerOk) {
    rc = DerWrap(kTagSequence, at, &used, capacity);
    if (rc != kDerOk) TraceMessage("DerPkcs10 - Failed to encode request info top sequence");
  }
  if (rc != kDerOk) {
    std::free(grown);
    return rc;
  }
  std::free(attributes.data);
  attributes = {grown, attributes.length + used};
  return kDerOk;
}
