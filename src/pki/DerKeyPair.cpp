#include "pki/DerKeyPair.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kOidRsaPss = "1.2.840.113549.1.1.10";
constexpr const char* kOidEcPublicKey = "1.2.840.10045.2.1";

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagBitString = 0x03;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagContext0 = 0xA0;
constexpr u8 kTagContext1 = 0xA1;

constexpr u8 kPointUncompressed = 0x04;
constexpr u32 kMinPointElement = 6;
constexpr u32 kCurveOidCapacity = 32;

// Mechanisms whose keys are marked as RSASSA-PSS keys.
constexpr u32 kPssMechanisms[] = {CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
                                  CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};

// One element of a constructed content: the whole element and its content.
struct DerElement {
  const u8* start = nullptr;
  u32 length = 0;
  u8 tag = 0;
  DerValue content{};
};

// Walks the elements of a constructed content, left to right.
class ElementReader {
 public:
  explicit ElementReader(const DerValue& content) : next_(content.data), left_(content.length) {}

  u32 Left() const { return left_; }
  u8 PeekTag() const { return left_ ? next_[0] : 0; }

  int Next(DerElement* element) {
    if (!next_ || left_ == 0) return kDerBadLength;
    const u8* content = nullptr;
    u32 contentLength = 0;
    u32 header = 0;
    const int rc = DerGetValue(next_, left_, &content, &contentLength, &header);
    if (rc != kDerOk) return rc;
    element->start = next_;
    element->length = header + contentLength;
    element->tag = next_[0];
    element->content = {content, contentLength};
    next_ += element->length;
    left_ -= element->length;
    return kDerOk;
  }

 private:
  const u8* next_;
  u32 left_;
};

bool SameBytes(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

bool Present(const DerValue& value) { return value.data && value.length > 0; }

// The number without redundant leading zero bytes; one byte stays.
DerValue StripZeros(const DerValue& value) {
  DerValue result = value;
  while (result.length > 1 && result.data[0] == 0) {
    ++result.data;
    --result.length;
  }
  return result;
}

// Copies the parts one after another into a new block; null when memory is short.
u8* CopyParts(const DerValue* parts, u32 count, u32* total) {
  u64 size = 0;
  for (u32 i = 0; i < count; ++i) size += parts[i].length;
  if (size > kDerMaxContentLength) return nullptr;
  u8* block = static_cast<u8*>(std::malloc(size ? size : 1));
  if (!block) return nullptr;
  u32 offset = 0;
  for (u32 i = 0; i < count; ++i) {
    if (parts[i].length) std::memcpy(block + offset, parts[i].data, parts[i].length);
    offset += parts[i].length;
  }
  *total = offset;
  return block;
}

bool ValidPart(const u8* bytes, u32 count) { return bytes || count == 0; }

// Writes an element of the given content bytes at out; used is advanced.
int PutBytes(u8 tag, const u8* bytes, u32 count, u8* out, u32 capacity, u32* used) {
  u32 written = capacity - *used;
  const int rc = DerEncodeBytes(tag, bytes, count, out + *used, &written);
  if (rc == kDerOk) *used += written;
  return rc;
}

// Wraps the content written from out + start to out + used into one element.
int WrapFrom(u8 tag, u8* out, u32 start, u32 capacity, u32* used) {
  u32 total = capacity - start;
  const int rc = DerPrependHeader(tag, *used - start, out + start, &total);
  if (rc == kDerOk) *used = start + total;
  return rc;
}

}  // namespace

CDerKeyPair::~CDerKeyPair() { CDerKeyPair::Clear(); }

int CDerKeyPair::Clear() {
  algorithm = {};
  rsaKey = {};
  for (DerKeyComponent* component :
       {&modulus, &publicExp, &privateExp, &prime1, &prime2, &exponent1, &exponent2, &coefficient}) {
    *component = {};
  }
  curve = {};
  pointX = {};
  pointY = {};
  return CDer::Clear();
}

// Replaces every view and both copies by a block the caller filled.
void CDerKeyPair::Adopt(u8* block, u32 blockLength) {
  Clear();
  source = block;
  sourceLength = blockLength;
}

int CDerKeyPair::Load(const u8* bytes, u32 count) {
  Clear();
  int rc = CDer::Load(bytes, count);
  if (rc != kDerOk) return rc;
  rc = DecodeKeyInfo();
  if (rc != kDerOk) Clear();
  return rc;
}

int CDerKeyPair::DecodeKeyInfo() {
  DerValue top{};
  int rc = DerGetContent(source, sourceLength, &top, kTagSequence);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to decode top sequence");
    return rc;
  }
  ElementReader reader(top);
  DerElement element;
  const char* name = reader.PeekTag() == kTagInteger ? "version" : "algorithm";
  rc = reader.Next(&element);
  if (rc == kDerOk && element.tag == kTagInteger) {
    // The version of a PrivateKeyInfo; its value does not change the layout.
    name = "algorithm";
    rc = reader.Next(&element);
  }
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to get %s", name);
    return rc;
  }
  rc = DecodeAlgorithm(element.start, element.length);
  if (rc != kDerOk) return rc;
  rc = reader.Next(&element);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to get %s", "key");
    return rc;
  }
  rc = DecodeKey(element.start, element.length);
  if (rc != kDerOk) return rc;
  const u32 ignored = reader.Left() + static_cast<u32>(source + sourceLength - (top.data + top.length));
  if (ignored) TraceMessage("DerKeyPair - %u bytes ignored at end", ignored);
  return kDerOk;
}

int CDerKeyPair::Encode(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  int rc = kDerOk;
  const bool privateKey = !IsPublicOnly();
  if (privateKey) {
    // A private key leaves as a PKCS#8 PrivateKeyInfo, which needs its version.
    u32 written = capacity;
    rc = DerEncodeUInt32(kTagInteger, 0, out, &written);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to encode version");
      return rc;
    }
    used = written;
  }
  u32 written = capacity - used;
  rc = EncodeAlgorithm(out + used, &written);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode algorithm");
    return rc;
  }
  used += written;
  written = capacity - used;
  rc = EncodeKey(out + used, &written);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode key pair");
    return rc;
  }
  used += written;
  rc = WrapFrom(kTagSequence, out, 0, capacity, &used);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode key pair top sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

int CDerKeyPair::GetData(u8** bytes, u32* count) { return CDer::GetData(bytes, count); }

bool CDerKeyPair::MatchesKeyPair(const CDerKeyPair* other) const {
  if (!other) return false;
  if (Present(modulus.value) && Present(publicExp.value) && Present(other->modulus.value) &&
      Present(other->publicExp.value)) {
    return SameBytes(modulus.value, other->modulus.value) &&
           SameBytes(publicExp.value, other->publicExp.value);
  }
  if (Present(pointX) && Present(pointY) && Present(other->pointX) && Present(other->pointY)) {
    return SameBytes(pointX, other->pointX) && SameBytes(pointY, other->pointY);
  }
  return false;
}

int CDerKeyPair::GetKeyType(u32* keyType) const {
  const char* text = algorithm.oid.text;
  u32 type = 0;
  if (StrCompare(text, kOidRsaEncryption) == 0 || StrCompare(text, kOidRsaPss) == 0) {
    type = CKK_RSA;
  } else if (StrCompare(text, kOidEcPublicKey) == 0) {
    type = CKK_EC;
  } else {
    return kDerBadOid;
  }
  if (keyType) *keyType = type;
  return kDerOk;
}

int CDerKeyPair::SetAlgorithm(u32 keyType, u32 mechanism) {
  const char* text = nullptr;
  if (keyType == CKK_RSA) {
    text = kOidRsaEncryption;
    for (u32 pss : kPssMechanisms) {
      if (mechanism == pss) text = kOidRsaPss;
    }
  } else if (keyType == CKK_EC) {
    text = kOidEcPublicKey;
  } else {
    return kDerBadOid;
  }
  // A new algorithm drops the views of the old one, with its parameters.
  algorithm = {};
  StrCopyN(algorithm.oid.text, text, kDerOidTextSize - 1);
  return kDerOk;
}

int CDerKeyPair::GetKeyBits(u32* bits) const {
  if (bits) *bits = 0;
  u32 type = 0;
  if (GetKeyType(&type) != kDerOk) return kDerBadOid;
  u32 result = 0;
  if (type == CKK_RSA) {
    result = modulus.value.length * 8;
  } else if (curve.text[0]) {
    if (!EccGetCurveBits(curve.text, &result)) result = 0;
  } else if (curve.der && curve.length) {
    if (!EccGetCurveBitsByOid(curve.der, curve.length, &result)) result = 0;
  }
  if (result == 0) return kDerBadOid;
  if (bits) *bits = result;
  return kDerOk;
}

int CDerKeyPair::SetPublicKey(u32 keyType, const u8* first, u32 firstLength, const u8* second,
                              u32 secondLength, u32 mechanism) {
  const int rc = SetAlgorithm(keyType, 0);
  if (rc != kDerOk) return rc;
  if (keyType == CKK_RSA) return SetRsaPublicKey(first, firstLength, second, secondLength, mechanism);
  return SetEcPoint(first, firstLength, second, secondLength, nullptr, 0);
}

int CDerKeyPair::LoadByTag(const u8* bytes, u32 count) {
  if (!bytes || count <= 2) return kDerBadOid;
  if (bytes[0] == kTagOctetString) return SetEcPointRaw(bytes, count);
  if (bytes[0] != kTagSequence && bytes[0] != kTagContext1) return kDerBadOid;
  const u8* content = nullptr;
  u32 contentLength = 0;
  if (DerGetValue(bytes, count, &content, &contentLength, nullptr) != kDerOk || contentLength <= 2) {
    return kDerBadOid;
  }
  if (content[0] == kTagInteger) return DecodeRsaPublicKey(bytes, count);
  return Load(bytes, count);
}

bool CDerKeyPair::IsPublicOnly() const {
  // An EC private key carries its scalar in the private exponent's value.
  return privateExp.element.length == 0 && privateExp.value.length == 0;
}

int CDerKeyPair::DecodeAlgorithm(const u8* element, u32 elementLength) {
  return DerDecodeAlgorithm(element, elementLength, &algorithm);
}

int CDerKeyPair::CurveElement(u8* buffer, u32 capacity, DerValue* element) const {
  if (curve.der && curve.length) {
    *element = {curve.der, curve.length};
    return kDerOk;
  }
  if (!curve.text[0]) return kDerBadTag;
  u32 written = capacity;
  const int rc = DerEncodeOid(curve.text, buffer, &written);
  if (rc != kDerOk) return rc;
  *element = {buffer, written};
  return kDerOk;
}

int CDerKeyPair::EncodeAlgorithm(u8* out, u32* outLength) {
  if (!algorithm.oid.text[0]) {
    const char* text = nullptr;
    if (Present(modulus.value) && Present(publicExp.value)) {
      text = kOidRsaEncryption;
    } else if ((curve.der && curve.length) || curve.text[0]) {
      text = kOidEcPublicKey;
    } else {
      return kDerUnsupported;
    }
    StrCopyN(algorithm.oid.text, text, kDerOidTextSize - 1);
  }
  DerAlgorithm written = algorithm;
  u8 curveBuffer[kCurveOidCapacity];
  DerValue curveElement{};
  if (StrCompare(algorithm.oid.text, kOidEcPublicKey) == 0) {
    written.parameters = {};
    if (CurveElement(curveBuffer, sizeof curveBuffer, &curveElement) == kDerOk) {
      written.parameters = curveElement;
    }
  }
  return DerEncodeAlgorithm(written, out, outLength);
}

int CDerKeyPair::DecodeKey(const u8* element, u32 elementLength) {
  u32 type = 0;
  if (GetKeyType(&type) != kDerOk) {
    TraceMessage("DerKeyPair - Key type %s not supported", algorithm.oid.text);
    return kDerUnsupported;
  }
  return type == CKK_RSA ? DecodeRsaKey(element, elementLength) : DecodeEcKey(element, elementLength);
}

int CDerKeyPair::EncodeKey(u8* out, u32* outLength) {
  u32 type = CKK_RSA;
  if (algorithm.oid.text[0] && GetKeyType(&type) != kDerOk) {
    TraceMessage("DerKeyPair - Key type %s not supported", algorithm.oid.text);
    return kDerUnsupported;
  }
  return type == CKK_RSA ? EncodeRsaKey(out, outLength) : EncodeEcKey(out, outLength);
}

// ---- RSA -------------------------------------------------------------------

namespace {

struct RsaComponentInfo {
  DerKeyComponent CDerKeyPair::*member;
  const char* name;  // in decoding messages
  const char* encodeFailure;
};

constexpr RsaComponentInfo kRsaComponents[] = {
    {&CDerKeyPair::modulus, "modulus", "DerKeyPair - Failed to encode modulus"},
    {&CDerKeyPair::publicExp, "publicExp", "DerKeyPair - Failed to encode public exponent"},
    {&CDerKeyPair::privateExp, "privateExp", "DerKeyPair - Failed to encode private exponent"},
    {&CDerKeyPair::prime1, "prime1", "DerKeyPair - Failed to encode prime 1"},
    {&CDerKeyPair::prime2, "prime2", "DerKeyPair - Failed to encode prime 2"},
    {&CDerKeyPair::exponent1, "exponent1", "DerKeyPair - Failed to encode exponent 1"},
    {&CDerKeyPair::exponent2, "exponent2", "DerKeyPair - Failed to encode exponent 2"},
    {&CDerKeyPair::coefficient, "coefficient", "DerKeyPair - Failed to encode coefficient"},
};
constexpr u32 kRsaPublicComponents = 2;

// The version INTEGER 0 that opens a two-prime RSAPrivateKey.
constexpr u8 kRsaPrivateVersion[] = {0x02, 0x01, 0x00};

}  // namespace

int CDerKeyPair::DecodeRsaKey(const u8* element, u32 elementLength) {
  if (!element || elementLength < 2 || (element[0] != kTagBitString && element[0] != kTagOctetString)) {
    TraceMessage("DerKeyPair - Bad rsa key (no bit string)");
    return kDerBadTag;
  }
  DerValue wrapped{};
  int rc = DerGetContent(element, elementLength, &wrapped, element[0]);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Bad rsa key (no bit string)");
    return rc;
  }
  DerValue sequence = wrapped;
  if (element[0] == kTagBitString) {
    if (wrapped.length < 2 || wrapped.data[0] != 0x00 || wrapped.data[1] != kTagSequence) {
      TraceMessage("DerKeyPair - Bad rsa key (first byte not zero)");
      return kDerBadTag;
    }
    sequence = {wrapped.data + 1, wrapped.length - 1};
  } else if (wrapped.length == 0 || wrapped.data[0] != kTagSequence) {
    TraceMessage("DerKeyPair - Bad rsa key");
    return kDerBadTag;
  }
  DerValue content{};
  u32 header = 0;
  rc = DerGetValue(sequence.data, sequence.length, &content.data, &content.length, &header);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to decode rsa top sequence");
    return rc;
  }
  rsaKey = {sequence.data, header + content.length};
  if (element[0] == kTagOctetString && content.length > sizeof kRsaPrivateVersion) {
    // RSAPrivateKey opens with its version; only the two-prime form (0) is
    // understood, a multi-prime key would lose its further primes.
    if (std::memcmp(content.data, kRsaPrivateVersion, sizeof kRsaPrivateVersion) != 0) {
      TraceMessage("DerKeyPair - Bad rsa key");
      return kDerBadTag;
    }
    content.data += sizeof kRsaPrivateVersion;
    content.length -= sizeof kRsaPrivateVersion;
  }
  return DecodeRsaComponents(content);
}

int CDerKeyPair::DecodeRsaComponents(const DerValue& content) {
  ElementReader reader(content);
  u32 index = 0;
  for (const RsaComponentInfo& info : kRsaComponents) {
    if (index == kRsaPublicComponents && reader.Left() == 0) return kDerOk;  // a public key
    DerElement element;
    const int rc = reader.Next(&element);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Bad rsa key (no %s)", info.name);
      return rc;
    }
    // An INTEGER has at least one content byte.
    if (element.tag != kTagInteger || element.content.length == 0) {
      TraceMessage("DerKeyPair - Bad rsa key (%s not integer)", info.name);
      return kDerBadTag;
    }
    DerKeyComponent& component = this->*info.member;
    component.element = {element.start, element.length};
    component.value = element.content;
    if (component.value.length > 1 && component.value.data[0] == 0x00) {
      ++component.value.data;
      --component.value.length;
    }
    ++index;
  }
  if (reader.Left()) TraceMessage("DerKeyPair - %u bytes ignored at end of rsa key", reader.Left());
  return kDerOk;
}

int CDerKeyPair::EncodeRsaKey(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  const bool privateKey = Present(privateExp.value);
  u32 used = privateKey ? 0 : 1;  // room for the unused-bits byte of the BIT STRING
  if (used > capacity) return kDerBufferTooSmall;
  if (privateKey) {
    // A private key is written as a PKCS#1 RSAPrivateKey in an OCTET STRING,
    // the form PKCS#8 and every other reader expect.
    if (capacity < sizeof kRsaPrivateVersion) {
      TraceMessage("DerKeyPair - Failed to encode version");
      return kDerBufferTooSmall;
    }
    std::memcpy(out, kRsaPrivateVersion, sizeof kRsaPrivateVersion);
    used = sizeof kRsaPrivateVersion;
  }
  const u32 count = privateKey ? static_cast<u32>(std::size(kRsaComponents)) : kRsaPublicComponents;
  for (u32 i = 0; i < count; ++i) {
    const RsaComponentInfo& info = kRsaComponents[i];
    const DerValue value = StripZeros((this->*info.member).value);
    int rc = value.length ? kDerOk : kDerBadTag;
    u32 written = capacity - used;
    if (rc == kDerOk) rc = DerEncodeUnsigned(kTagInteger, value.data, value.length, out + used, &written);
    if (rc != kDerOk) {
      TraceMessage("%s", info.encodeFailure);
      return rc;
    }
    used += written;
  }
  const u32 start = privateKey ? 0 : 1;
  int rc = WrapFrom(kTagSequence, out, start, capacity, &used);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode rsa top sequence");
    return rc;
  }
  if (privateKey) {
    rc = WrapFrom(kTagOctetString, out, 0, capacity, &used);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to encode rsa top octet string");
      return rc;
    }
  } else {
    out[0] = 0x00;
    rc = WrapFrom(kTagBitString, out, 0, capacity, &used);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to encode rsa top bit string");
      return rc;
    }
  }
  *outLength = used;
  return kDerOk;
}

int CDerKeyPair::DecodeRsaPublicKey(const u8* bytes, u32 count) {
  Clear();
  const int rc = DecodeRsaPublicKeyBody(bytes, count);
  if (rc != kDerOk) Clear();
  return rc;
}

int CDerKeyPair::DecodeRsaPublicKeyBody(const u8* bytes, u32 count) {
  int rc = CDer::Load(bytes, count);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Generic decoding failed");
    return rc;
  }
  DerValue top{};
  rc = DerGetContent(source, sourceLength, &top, kTagSequence);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to decode top sequence");
    return rc;
  }
  ElementReader reader(top);
  struct Field {
    DerKeyComponent* component;
    const char* name;
    const char* missing;
  };
  const Field fields[] = {{&modulus, "modulus", "DerKeyPair - Modulus missing"},
                          {&publicExp, "exponent", "DerKeyPair - Public exponent missing"}};
  for (const Field& field : fields) {
    DerElement element;
    rc = reader.Next(&element);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to get %s", field.name);
      return rc;
    }
    if (element.tag != kTagInteger) {
      TraceMessage("%s", field.missing);
      return kDerBadTag;
    }
    DerValue value = element.content;
    while (value.length && value.data[0] == 0x00) {
      ++value.data;
      --value.length;
    }
    if (value.length == 0) {
      // A zero modulus or exponent is no key.
      TraceMessage("%s", field.missing);
      return kDerBadTag;
    }
    *field.component = {{element.start, element.length}, value};
  }
  if (reader.Left()) TraceMessage("DerKeyPair - %u bytes ignored at end", reader.Left());
  return SetAlgorithm(CKK_RSA, 0);
}

int CDerKeyPair::SetRsaPrivateKey(const u8* publicExponent, u32 publicExponentLength, const u8* modulusBytes,
                                  u32 modulusLength, const u8* privateExponent, u32 privateExponentLength,
                                  const u8* prime1Bytes, u32 prime1Length, const u8* prime2Bytes,
                                  u32 prime2Length, const u8* exponent1Bytes, u32 exponent1Length,
                                  const u8* exponent2Bytes, u32 exponent2Length, const u8* coefficientBytes,
                                  u32 coefficientLength, u32 mechanism) {
  const DerValue parts[] = {{publicExponent, publicExponentLength},
                            {modulusBytes, modulusLength},
                            {privateExponent, privateExponentLength},
                            {prime1Bytes, prime1Length},
                            {prime2Bytes, prime2Length},
                            {exponent1Bytes, exponent1Length},
                            {exponent2Bytes, exponent2Length},
                            {coefficientBytes, coefficientLength}};
  return SetRsaParts(parts, static_cast<u32>(std::size(parts)), mechanism);
}

int CDerKeyPair::SetRsaPublicKey(const u8* publicExponent, u32 publicExponentLength, const u8* modulusBytes,
                                 u32 modulusLength, u32 mechanism) {
  const DerValue parts[] = {{publicExponent, publicExponentLength}, {modulusBytes, modulusLength}};
  return SetRsaParts(parts, static_cast<u32>(std::size(parts)), mechanism);
}

int CDerKeyPair::SetRsaParts(const DerValue* parts, u32 count, u32 mechanism) {
  for (u32 i = 0; i < count; ++i) {
    if (!ValidPart(parts[i].data, parts[i].length)) return kDerBadTag;
  }
  u32 total = 0;
  u8* block = CopyParts(parts, count, &total);
  if (!block) {
    Clear();
    return kDerNoMemory;
  }
  Adopt(block, total);
  // The block holds the public exponent first, then the modulus, then the
  // private components in their usual order.
  DerKeyComponent* const order[] = {&publicExp, &modulus,   &privateExp, &prime1,
                                    &prime2,    &exponent1, &exponent2,  &coefficient};
  u32 offset = 0;
  for (u32 i = 0; i < count; ++i) {
    order[i]->value = {block + offset, parts[i].length};
    offset += parts[i].length;
  }
  return SetAlgorithm(CKK_RSA, mechanism);
}

// ---- EC --------------------------------------------------------------------

int CDerKeyPair::DecodeEcKey(const u8* element, u32 elementLength) {
  if (!element || elementLength < 2 || (element[0] != kTagBitString && element[0] != kTagOctetString)) {
    TraceMessage("DerKeyPair - Bad ecc key");
    return kDerBadTag;
  }
  const DerValue& parameters = algorithm.parameters;
  const bool isNull = parameters.length == 2 && parameters.data[0] == 0x05 && parameters.data[1] == 0x00;
  if (!isNull) {
    if (parameters.length == 0 || parameters.data[0] != kTagOid ||
        DerDecodeOid(parameters.data, parameters.length, &curve) != kDerOk) {
      TraceMessage("DerKeyPair - Curve not specified as algorithm parameter");
      return kDerBadTag;
    }
  }
  if (element[0] == kTagBitString) return DecodeEcPublicKey(element, elementLength);
  return DecodeEcPrivateKey(element, elementLength);
}

int CDerKeyPair::EncodeEcKey(u8* out, u32* outLength) {
  if (Present(privateExp.value)) return EncodeEcPrivateKey(out, outLength);
  return EncodeEcPublicKey(out, outLength);
}

int CDerKeyPair::DecodeEcPublicKey(const u8* element, u32 elementLength) {
  if (!element || elementLength < 2 || element[0] != kTagBitString) {
    TraceMessage("DerKeyPair - Bad ecc public key (not bit string)");
    return kDerBadTag;
  }
  DerValue content{};
  const int rc = DerGetContent(element, elementLength, &content, kTagBitString);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to decode ecc top bit string");
    return rc;
  }
  if (content.length <= 16) {
    TraceMessage("DerKeyPair - Bad ecc public key (too small)");
    return kDerBadTag;
  }
  if (content.data[1] != kPointUncompressed) {
    TraceMessage("DerKeyPair - Key compression not supported (%.2X)", content.data[1]);
    return kDerBadTag;
  }
  const u32 coordinates = content.length - 2;
  if (coordinates % 2) {
    TraceMessage("DerKeyPair - Bad size of key components");
    return kDerBadTag;
  }
  pointX = {content.data + 2, coordinates / 2};
  pointY = {content.data + 2 + coordinates / 2, coordinates / 2};
  return kDerOk;
}

int CDerKeyPair::EncodeEcPublicKey(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  if (!Present(pointX) || !Present(pointY)) return kDerBadTag;
  const u64 needed = static_cast<u64>(pointX.length) + pointY.length + 2;
  if (*outLength < needed) {
    TraceMessage("DerKeyPair - Buffer too small");
    return kDerBufferTooSmall;
  }
  // memmove: a caller may encode into the block the views point into.
  std::memmove(out + 2 + pointX.length, pointY.data, pointY.length);
  std::memmove(out + 2, pointX.data, pointX.length);
  out[0] = 0x00;
  out[1] = kPointUncompressed;
  u32 total = *outLength;
  const int rc = DerPrependHeader(kTagBitString, static_cast<u32>(needed), out, &total);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode head");
    return rc;
  }
  *outLength = total;
  return kDerOk;
}

int CDerKeyPair::DecodeEcPrivateKey(const u8* element, u32 elementLength) {
  if (!element || elementLength < 2 || element[0] != kTagOctetString) {
    TraceMessage("DerKeyPair - Bad ecc public key (not octet string)");
    return kDerBadTag;
  }
  DerValue wrapped{};
  int rc = DerGetContent(element, elementLength, &wrapped, kTagOctetString);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to decode ecc top octet string");
    return rc;
  }
  DerValue content{};
  rc = DerGetContent(wrapped.data, wrapped.length, &content, kTagSequence);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to decode ecc top sequence");
    return rc;
  }
  ElementReader reader(content);
  DerElement item;
  static constexpr u8 kVersion1[] = {0x02, 0x01, 0x01};
  rc = reader.Next(&item);
  if (rc != kDerOk || item.length != sizeof kVersion1 ||
      std::memcmp(item.start, kVersion1, item.length) != 0) {
    TraceMessage("DerKeyPair - Private key ecc version missing or invalid");
    return kDerBadTag;
  }
  rc = reader.Next(&item);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to get %s", "private key");
    return rc;
  }
  if (item.tag != kTagOctetString || item.content.length == 0) {
    TraceMessage("DerKeyPair - Failed to decode ecc private key component");
    return kDerBadTag;
  }
  privateExp.value = item.content;
  if (reader.PeekTag() == kTagContext0) {
    rc = reader.Next(&item);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to get %s", "named curve");
      return rc;
    }
    if (DerDecodeOid(item.content.data, item.content.length, &curve) != kDerOk) {
      TraceMessage("DerKeyPair - Failed to decode ecc named curve");
      return kDerBadTag;
    }
  }
  if (reader.PeekTag() == kTagContext1) {
    rc = reader.Next(&item);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to get %s", "public key");
      return rc;
    }
    if (DecodeEcPublicKey(item.content.data, item.content.length) != kDerOk) {
      TraceMessage("DerKeyPair - Failed to decode ecc public key");
      return kDerBadTag;
    }
  }
  if (reader.Left()) TraceMessage("DerKeyPair - %u bytes ignored at end", reader.Left());
  return kDerOk;
}

int CDerKeyPair::EncodeEcPrivateKey(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  u32 written = capacity;
  int rc = DerEncodeUInt32(kTagInteger, 1, out, &written);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode version");
    return rc;
  }
  used = written;
  rc = PutBytes(kTagOctetString, privateExp.value.data, privateExp.value.length, out, capacity, &used);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode private integer");
    return rc;
  }
  u8 curveBuffer[kCurveOidCapacity];
  DerValue curveElement{};
  // A key without a known curve gets no [0]; an empty [0] would not parse.
  if (CurveElement(curveBuffer, sizeof curveBuffer, &curveElement) == kDerOk) {
    rc = PutBytes(kTagContext0, curveElement.data, curveElement.length, out, capacity, &used);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to encode curve");
      return rc;
    }
  }
  if (Present(pointX) && Present(pointY)) {
    const u32 start = used;
    written = capacity - used;
    rc = EncodeEcPublicKey(out + used, &written);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to encode public point");
      return rc;
    }
    used += written;
    rc = WrapFrom(kTagContext1, out, start, capacity, &used);
    if (rc != kDerOk) {
      TraceMessage("DerKeyPair - Failed to encode public point tag");
      return rc;
    }
  }
  rc = WrapFrom(kTagSequence, out, 0, capacity, &used);
  if (rc == kDerOk) rc = WrapFrom(kTagOctetString, out, 0, capacity, &used);
  if (rc != kDerOk) {
    TraceMessage("DerKeyPair - Failed to encode sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

bool CDerKeyPair::GetKeyIdentifier(u8* out, u32 size) const {
  if (!out && size) return false;
  if (size) std::memset(out, 0, size);
  Sha1State state;
  Sha1Init(&state);
  if (Present(modulus.value)) {
    Sha1Update(&state, modulus.value.data, modulus.value.length);
  } else if (Present(pointX) && Present(pointY)) {
    Sha1Update(&state, pointX.data, pointX.length);
    Sha1Update(&state, pointY.data, pointY.length);
  } else {
    return false;
  }
  u8 digest[kSha1Length];
  Sha1Final(&state, digest);
  std::memcpy(out, digest, size < kSha1Length ? size : kSha1Length);
  return true;
}

int CDerKeyPair::SetEcKey(const u8* curveOid, u32 curveOidLength, u32 coordinateLength, const u8* x,
                          const u8* y, const u8* privateValue) {
  if (!ValidPart(curveOid, curveOidLength) || coordinateLength == 0 || !x || !y) return kDerBadOid;
  const u32 n = coordinateLength;
  const DerValue parts[] = {{curveOid, curveOidLength}, {x, n}, {y, n}, {privateValue, privateValue ? n : 0}};
  DerOid decodedCurve{};
  if (curveOidLength && DerDecodeOid(curveOid, curveOidLength, &decodedCurve) != kDerOk) return kDerBadOid;
  u32 total = 0;
  u8* block = CopyParts(parts, static_cast<u32>(std::size(parts)), &total);
  if (!block) {
    Clear();
    return kDerNoMemory;
  }
  Adopt(block, total);
  if (curveOidLength) {
    curve = decodedCurve;
    curve.der = block;
  }
  pointX = {block + curveOidLength, n};
  pointY = {block + curveOidLength + n, n};
  if (privateValue) privateExp.value = {block + curveOidLength + 2 * n, n};
  return SetAlgorithm(CKK_EC, 0);
}

int CDerKeyPair::SetEcPoint(const u8* curveOid, u32 curveOidLength, const u8* point, u32 pointLength,
                            const u8* privateValue, u32 privateValueLength) {
  if (!point || pointLength < kMinPointElement || point[0] != kTagOctetString) return kDerBadOid;
  DerValue content{};
  if (DerGetContent(point, pointLength, &content, kTagOctetString) != kDerOk || content.length == 0) {
    return kDerBadOid;
  }
  if (content.length % 2) return kDerBadTag;
  const u32 half = content.length / 2;
  if (privateValue && privateValueLength != half) return kDerBadTag;
  return SetEcKey(curveOid, curveOidLength, half, content.data, content.data + half, privateValue);
}

int CDerKeyPair::SetEcPublicKey(const char* curveText, const u8* point, u32 pointLength) {
  if (!point || pointLength == 0 || !curveText) return kDerBadOid;
  u8 oid[kCurveOidCapacity];
  u32 oidLength = sizeof oid;
  u32 bits = 0;
  // Curve names are the curve table's; the OID texts of the codec know none.
  const char* curveOid = EccGetCurveOid(curveText);
  if (!curveOid || !*curveOid) curveOid = curveText;
  if (DerEncodeOid(curveOid, oid, &oidLength) != kDerOk || !EccGetCurveBits(curveText, &bits)) {
    return kDerBadOid;
  }
  const u32 n = (bits + 7) / 8;
  if (point[0] == kTagSequence || point[0] == kTagContext1) {
    const int rc = LoadByTag(point, pointLength);
    if (rc != kDerOk) return rc;
    if (pointX.length != n || pointY.length != n) return kDerBadTag;
    DerOid named{};
    if (DerDecodeOid(oid, oidLength, &named) != kDerOk) return kDerBadOid;
    // The element would point at this stack buffer; the text is enough to
    // write the curve again.
    StrCopyN(curve.text, named.text, kDerOidTextSize - 1);
    curve.der = nullptr;
    curve.length = 0;
    return kDerOk;
  }
  if (pointLength != 2 * n) return kDerBadOid;
  return SetEcKey(oid, oidLength, n, point, point + n, nullptr);
}

int CDerKeyPair::SetEcPointRaw(const u8* element, u32 elementLength) {
  if (!element || elementLength < kMinPointElement || element[0] != kTagOctetString) return kDerBadOid;
  DerValue content{};
  if (DerGetContent(element, elementLength, &content, kTagOctetString) != kDerOk || content.length == 0) {
    return kDerBadOid;
  }
  // Halves of an odd length would silently drop the last byte.
  if (content.length % 2) return kDerBadTag;
  u32 total = 0;
  u8* block = CopyParts(&content, 1, &total);
  if (!block) {
    Clear();
    return kDerNoMemory;
  }
  Adopt(block, total);
  pointX = {block, total / 2};
  pointY = {block + total / 2, total / 2};
  return SetAlgorithm(CKK_EC, 0);
}

int CDerKeyPair::GetEcKeyRaw(u8* out, u32* outLength) const {
  if (!outLength) return kDerBadTag;
  const u64 needed = static_cast<u64>(privateExp.value.length) + pointX.length + pointY.length;
  if (*outLength < needed || (!out && needed)) {
    *outLength = static_cast<u32>(needed);
    return kDerBufferTooSmall;
  }
  u32 offset = 0;
  for (const DerValue* part : {&privateExp.value, &pointX, &pointY}) {
    if (part->length) std::memcpy(out + offset, part->data, part->length);
    offset += part->length;
  }
  *outLength = offset;
  return kDerOk;
}

int CDerKeyPair::GenerateEcKey(const u8* curveOid, u32 curveOidLength) {
  if (!curveOid || curveOidLength == 0) return kDerBadOid;
  EccCurveParams* params = EccFindCurveByOid(curveOid, curveOidLength);
  if (!params) return kDerBadOid;
  const u32 n = params->bytes;
  DerOid decodedCurve{};
  u8* block = nullptr;
  const u64 size = static_cast<u64>(3) * n + curveOidLength;
  if (DerDecodeOid(curveOid, curveOidLength, &decodedCurve) == kDerOk && size <= kDerMaxContentLength) {
    block = static_cast<u8*>(std::malloc(size));
  }
  if (!block) {
    EccFreeCurve(params);
    return kDerBadOid;
  }
  const bool generated = EccGeneratePrivate(block, block + n, block + 2 * n, params);
  EccFreeCurve(params);
  if (!generated) {
    SecureWipe(block, static_cast<u32>(size));
    std::free(block);
    return kDerBadOid;
  }
  std::memcpy(block + 3 * n, curveOid, curveOidLength);
  Adopt(block, static_cast<u32>(size));
  privateExp.value = {block, n};
  pointX = {block + n, n};
  pointY = {block + 2 * n, n};
  curve = decodedCurve;
  curve.der = block + 3 * n;
  return SetAlgorithm(CKK_EC, 0);
}
