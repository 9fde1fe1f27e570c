// CEngineAssymetric: the key-pair operations common to the RSA and
// elliptic-curve engines: key and parameter set-up, the RSA flows around
// the raw key steps of the derived classes, wrapping and unwrapping of
// secret keys, and the key usage of the key's certificates.
#include "crypto/EngineAssymetric.h"

#include <cstdlib>
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EngineToken.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/NameTables.h"
#include "pki/Der.h"

namespace {

constexpr u32 kUnavailable = 0xFFFFFFFF;
constexpr u32 kOaepParameterSize = 24;
constexpr u32 kPssParameterSize = 12;
constexpr u32 kMaxIdLength = 64;
constexpr u32 kMaxCertificates = 16;

// DER DigestInfo prefixes of PKCS #1 v2.2, section 9.2, note 1.
struct DigestInfoPrefix {
  u32 mechanism;
  u8 length;
  u8 bytes[19];
};

constexpr DigestInfoPrefix kDigestInfoPrefixes[] = {
    {CKM_MD2,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x10}},
    {CKM_MD5,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10}},
    {CKM_SHA_1,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {CKM_SHA224,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00,
      0x04, 0x1c}},
    {CKM_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20}},
    {CKM_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30}},
    {CKM_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40}},
};

const DigestInfoPrefix* FindDigestInfoPrefix(u32 mechanism) {
  for (const DigestInfoPrefix& prefix : kDigestInfoPrefixes) {
    if (prefix.mechanism == mechanism) return &prefix;
  }
  return nullptr;
}

// The hashes of the OAEP and PSS parameters with the MGF1 of the same hash.
struct HashMgf {
  u32 hash;
  u32 mgf;
};

constexpr HashMgf kHashMgfs[] = {{CKM_SHA_1, CKG_MGF1_SHA1},
                                 {CKM_SHA224, CKG_MGF1_SHA224},
                                 {CKM_SHA256, CKG_MGF1_SHA256},
                                 {CKM_SHA384, CKG_MGF1_SHA384},
                                 {CKM_SHA512, CKG_MGF1_SHA512}};

bool IsParameterHash(u32 hash) {
  for (const HashMgf& entry : kHashMgfs) {
    if (entry.hash == hash) return true;
  }
  return false;
}

u32 MgfOfHash(u32 hash) {
  for (const HashMgf& entry : kHashMgfs) {
    if (entry.hash == hash) return entry.mgf;
  }
  return CKG_MGF1_SHA1;
}

bool IsValidMgf(u32 mgf) { return mgf >= CKG_MGF1_SHA1 && mgf <= CKG_MGF1_SHA224; }

u32 ReadU32(const u8* bytes) {
  u32 value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// Operations a key of the class may start.
bool ClassAllows(u32 keyClass, u32 operation) {
  switch (keyClass) {
    case CKO_PRIVATE_KEY:
      return operation == kEngineDecrypt || operation == kEngineSign || operation == kEngineSignRecover ||
             operation == kEngineUnwrapKey || operation == kEngineDeriveKey;
    case CKO_PUBLIC_KEY:
      return operation == kEngineEncrypt || operation == kEngineVerify || operation == kEngineVerifyRecover ||
             operation == kEngineWrapKey || operation == kEngineDeriveKey;
    default:
      return false;
  }
}

// A DER element of the expected tag; null for any other tag.
const u8* DerSplitElementOf(u8 tag, const u8* data, u32* remaining, u32* contentLength) {
  if (data == nullptr || *remaining == 0 || data[0] != tag) return nullptr;
  return DerSplitElement(data, remaining, contentLength);
}

// The first key-usage byte of an X.509 certificate's keyUsage extension, 0
// when the certificate has none or cannot be read.
u32 ExtensionsKeyUsage(const u8* data, u32 length) {
  u32 remaining = length;
  u32 sequenceLength = 0;
  const u8* extension = DerSplitElementOf(0x30, data, &remaining, &sequenceLength);
  static const u8 kKeyUsageOid[] = {0x06, 0x03, 0x55, 0x1D, 0x0F};
  u32 left = sequenceLength;
  while (extension != nullptr && left > 0) {
    u32 after = left;
    u32 extensionLength = 0;
    const u8* content = DerSplitElementOf(0x30, extension, &after, &extensionLength);
    if (content == nullptr) return 0;
    if (extensionLength > sizeof(kKeyUsageOid) &&
        std::memcmp(content, kKeyUsageOid, sizeof(kKeyUsageOid)) == 0) {
      const u8* field = content + sizeof(kKeyUsageOid);
      u32 fieldLeft = extensionLength - sizeof(kKeyUsageOid);
      if (fieldLeft > 0 && field[0] == 0x01) {  // critical flag
        u32 skip = fieldLeft;
        u32 flagLength = 0;
        const u8* flag = DerSplitElement(field, &skip, &flagLength);
        if (flag == nullptr) return 0;
        field = flag + flagLength;
        fieldLeft = skip;
      }
      u32 octetLeft = fieldLeft;
      u32 octetLength = 0;
      const u8* octets = DerSplitElementOf(0x04, field, &octetLeft, &octetLength);
      u32 bitsLeft = octetLength;
      u32 bitsLength = 0;
      const u8* bits = octets != nullptr ? DerSplitElementOf(0x03, octets, &bitsLeft, &bitsLength) : nullptr;
      return bits != nullptr && bitsLength >= 2 ? bits[1] : 0;
    }
    extension = content + extensionLength;
    left = after;
  }
  return 0;
}

u32 CertificateKeyUsage(const u8* der, u32 length) {
  u32 remaining = length;
  u32 certificateLength = 0;
  const u8* certificate = DerSplitElementOf(0x30, der, &remaining, &certificateLength);
  u32 tbsRemaining = certificateLength;
  u32 tbsLength = 0;
  const u8* tbs =
      certificate != nullptr ? DerSplitElementOf(0x30, certificate, &tbsRemaining, &tbsLength) : nullptr;
  const u8* field = tbs;
  u32 left = tbsLength;
  while (field != nullptr && left > 0) {
    const u8 tag = field[0];
    u32 after = left;
    u32 fieldLength = 0;
    const u8* content = DerSplitElement(field, &after, &fieldLength);
    if (content == nullptr) return 0;
    if (tag == 0xA3) return ExtensionsKeyUsage(content, fieldLength);
    field = content + fieldLength;
    left = after;
  }
  return 0;
}

void FreeParameters(EnginePaddingParameters& parameters) {
  if (parameters.label != nullptr) {
    SecureWipe(parameters.label, parameters.labelLength);
    std::free(parameters.label);
  }
  if (parameters.salt != nullptr) {
    SecureWipe(parameters.salt, parameters.saltLength);
    std::free(parameters.salt);
  }
  parameters = EnginePaddingParameters{};
}

// The record for the paddings; null when no OAEP or PSS parameter was set.
const EnginePaddingParameters* ParametersOf(const EnginePaddingParameters& parameters) {
  return parameters.padding != 0 ? &parameters : nullptr;
}

CK_RV SetOaepParameter(EnginePaddingParameters& parameters, const u8* parameter, u32 length) {
  if (length > 0 && length < kOaepParameterSize) {
    TraceMessage("EngineAssymetric - Bad size of parameter (got %u and expected %u bytes)", length,
                 kOaepParameterSize);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  EnginePaddingParameters record{};
  record.padding = kPaddingOaep;
  record.hashAlg = CKM_SHA_1;
  record.mgf = CKG_MGF1_SHA1;
  if (length > 0) {
    record.hashAlg = ReadU32(parameter);
    record.mgf = ReadU32(parameter + 4);
    record.source = ReadU32(parameter + 8);
    const u8* label = nullptr;
    std::memcpy(&label, parameter + 12, sizeof(label));
    const u32 labelLength = ReadU32(parameter + 20);
    if (labelLength > 0) {
      // A label that cannot be read or kept would change the label hash.
      if (label == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      record.label = static_cast<u8*>(std::malloc(labelLength));
      if (record.label == nullptr) return CKR_HOST_MEMORY;
      std::memcpy(record.label, label, labelLength);
      record.labelLength = labelLength;
    }
  }
  parameters = record;
  if (!IsParameterHash(record.hashAlg)) {
    TraceMessage("EngineAssymetric - Unsupported hash algorithm %s", Pkcs11MechanismName(record.hashAlg));
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (!IsValidMgf(record.mgf)) {
    TraceMessage("EngineAssymetric - Unsupported mgf algorithm 0x%.8X", record.mgf);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  TraceMessage("EngineAssymetric - Parameters %s and %s (source %u bytes)",
               Pkcs11MechanismName(record.hashAlg), Pkcs11MgfName(record.mgf), record.labelLength);
  return CKR_OK;
}

CK_RV SetPssParameter(EnginePaddingParameters& parameters, u32 digest, const u8* parameter, u32 length) {
  if (length > 0 && length < kPssParameterSize) {
    TraceMessage("EngineAssymetric - Bad size of parameter (got %u and expected at least %u bytes)", length,
                 kPssParameterSize);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  EnginePaddingParameters record{};
  record.padding = kPaddingPss;
  if (length == 0) {
    record.hashAlg = digest != 0 ? digest : CKM_SHA_1;
    record.mgf = MgfOfHash(record.hashAlg);
  } else {
    record.hashAlg = ReadU32(parameter);
    record.mgf = ReadU32(parameter + 4);
    u32 saltLength = ReadU32(parameter + 8);
    const u32 following = length - kPssParameterSize;
    if ((saltLength & kPssStandardForm) != 0) {
      // PKCS#11's form: sLen is the salt's length; salt bytes follow only
      // when a caller fixes them.
      saltLength &= ~kPssStandardForm;
      record.saltGiven = 1;
      record.saltLength = saltLength;
      record.predigested = digest == 0 ? 1 : 0;
      if (following != saltLength) saltLength = 0;
    } else if (saltLength > following) {
      // Only salt bytes that follow the structure make a fixed salt.
      saltLength = following;
    }
    if (saltLength > 0) {
      record.salt = static_cast<u8*>(std::malloc(saltLength));
      if (record.salt == nullptr) return CKR_HOST_MEMORY;
      std::memcpy(record.salt, parameter + kPssParameterSize, saltLength);
      record.saltLength = saltLength;
    }
  }
  parameters = record;
  if (record.hashAlg != 0 && !IsParameterHash(record.hashAlg)) {
    TraceMessage("EngineAssymetric - Unsupported hash algorithm %s", Pkcs11MechanismName(record.hashAlg));
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (!IsValidMgf(record.mgf)) {
    TraceMessage("EngineAssymetric - Unsupported mgf algorithm %s", Pkcs11MgfName(record.mgf));
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (digest != 0 && record.hashAlg != 0 && record.hashAlg != digest) {
    TraceMessage("EngineAssymetric - Hash algorithm mismatch (%s %s)", Pkcs11MechanismName(digest),
                 Pkcs11MechanismName(record.hashAlg));
    return CKR_MECHANISM_PARAM_INVALID;
  }
  TraceMessage("EngineAssymetric - Parameters %s and %s (salt %u bytes)", Pkcs11MechanismName(record.hashAlg),
               Pkcs11MgfName(record.mgf), record.saltLength);
  return CKR_OK;
}

// The recovered block against the prepared data: raw blocks may carry zeros
// in front, PSS gives the salt and H, everything else must match as it is.
CK_RV CompareRecovered(u32 padding, const EnginePaddingParameters& parameters, CBuffer& recovered,
                       const CBuffer& data) {
  if (padding == kPaddingRaw && data.GetLength() < recovered.GetLength()) {
    const u32 extra = recovered.GetLength() - data.GetLength();
    u8 leading = 0;
    for (u32 i = 0; i < extra; ++i) leading |= recovered.GetData()[i];
    if (leading != 0) return CKR_SIGNATURE_INVALID;
    recovered.RemoveFront(extra);
  }
  if (padding == kPaddingPss) {
    const u32 hashLength = DigestLength(parameters.hashAlg);
    const u32 length = recovered.GetLength();
    if (hashLength == 0 || length < hashLength) return CKR_SIGNATURE_INVALID;
    const bool fixedSalt = parameters.saltLength != 0 && parameters.salt != nullptr;
    const u8* salt = fixedSalt ? parameters.salt : recovered.GetData();
    const u32 saltLength = fixedSalt ? parameters.saltLength : length - hashLength;
    static const u8 kZeros[8] = {};
    CSoftDigest context;
    u8 h[kDigestMaxLength];
    u32 hLength = sizeof(h);
    CK_RV rv = CSoftDigest::Init(&context, parameters.hashAlg, nullptr, 0);
    if (rv == CKR_OK) rv = context.Update(kZeros, sizeof(kZeros));
    if (rv == CKR_OK && data.GetLength() > 0) rv = context.Update(data.GetData(), data.GetLength());
    if (rv == CKR_OK && saltLength > 0) rv = context.Update(salt, saltLength);
    if (rv == CKR_OK) rv = context.Final(h, &hLength);
    SecureWipe(&context, sizeof(context));
    if (rv != CKR_OK) return CKR_SIGNATURE_INVALID;
    return std::memcmp(h, recovered.GetData() + length - hashLength, hashLength) == 0 ? CKR_OK
                                                                                      : CKR_SIGNATURE_INVALID;
  }
  return recovered.IsEqual(data) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

CEngineAssymetric::CEngineAssymetric(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding)
    : CEngine(session, mechanism), padding_(padding) {}

CEngineAssymetric::~CEngineAssymetric() { FreeParameters(parameters_); }

CK_RV CEngineAssymetric::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Generic initialization failed");
    return rv;
  }
  if (operation == kEngineDigest || operation == kEngineGenerate || operation == kEngineUnused ||
      operation > kEngineDeriveKey) {
    TraceMessage("EngineAssymetric - Invalid operation for mechanism");
    return CKR_MECHANISM_INVALID;
  }
  if (key == 0) {
    TraceMessage("EngineAssymetric - Key object not specified");
    return CKR_KEY_HANDLE_INVALID;
  }
  rv = SetKey(key);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to set key");
    return rv;
  }
  rv = SetParameter(mechanism);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to set parameter");
    return rv;
  }
  return CKR_OK;
}

bool CEngineAssymetric::IsKeyUsable(CK_OBJECT_HANDLE key, CK_KEY_TYPE keyType) {
  if (session_ == nullptr) return false;
  u32 keyClass = kUnavailable;
  u32 type = kUnavailable;
  CK_ATTRIBUTE read[2] = {{CKA_CLASS, &keyClass, sizeof(keyClass)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
  if (Session().GetAttributeValue(key, read, 2, true) != CKR_OK || read[0].ulValueLen != sizeof(keyClass) ||
      read[1].ulValueLen != sizeof(type) || type != keyType) {
    return false;
  }
  return ClassAllows(keyClass, operation_);
}

CK_RV CEngineAssymetric::SetKey(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineAssymetric::SetParameter(const CK_MECHANISM* mechanism) {
  const u8* parameter = mechanism != nullptr ? static_cast<const u8*>(mechanism->pParameter) : nullptr;
  const u32 length = mechanism != nullptr ? mechanism->ulParameterLen : 0;
  if (parameter == nullptr && length > 0) return CKR_MECHANISM_PARAM_INVALID;
  FreeParameters(parameters_);
  switch (padding_) {
    case kPaddingOaep:
      return SetOaepParameter(parameters_, parameter, length);
    case kPaddingPss: {
      // The PSS hash takes over from the mechanism's digest, whatever the
      // check says.
      const u32 digest = digestMechanism_;
      digestMechanism_ = 0;
      const CK_RV rv = SetPssParameter(parameters_, digest, parameter, length);
      // A salt too long for the key is the parameter's fault, told here
      // rather than by a signature that cannot be made.
      if (rv == CKR_OK && parameters_.hashAlg != 0 && keyLength_ != 0 &&
          !PssFitsKey(keyLength_, keyBits_, &parameters_)) {
        TraceMessage("EngineAssymetric - Salt of %u bytes too long for the key (%u bits)",
                     parameters_.saltGiven || parameters_.salt ? parameters_.saltLength
                                                              : DigestLength(parameters_.hashAlg),
                     keyBits_);
        return CKR_MECHANISM_PARAM_INVALID;
      }
      return rv;
    }
    default:
      if (length > 0) {
        TraceMessage("EngineAssymetric - No parameters for mechanism");
        return CKR_MECHANISM_PARAM_INVALID;
      }
      return CKR_OK;
  }
}

CK_RV CEngineAssymetric::PrivateOperation(u8*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineAssymetric::PublicOperation(u8*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineAssymetric::PrepareData(CBuffer&) { return CKR_OK; }

CK_RV CEngineAssymetric::FindCounterpartKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* counterpart) {
  if (session_ == nullptr) return CKR_SESSION_CLOSED;
  // Only the three attributes the search needs are read, not a copy of the
  // whole key. A key without CKA_TOKEN counts as a session key; one without
  // a class or an ID, or with a longer ID, has no counterpart.
  u32 keyClass = kUnavailable;
  u8 onToken = 0;
  u8 id[kMaxIdLength];
  CK_ATTRIBUTE read[3] = {{CKA_CLASS, &keyClass, sizeof(keyClass)}, {CKA_TOKEN, &onToken, 1}, {CKA_ID, id, sizeof(id)}};
  CK_RV rv = Session().GetAttributeValue(key, read, 3, true);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL) rv = CKR_OK;
  if (rv == CKR_OK && (read[0].ulValueLen != sizeof(keyClass) || read[2].ulValueLen == kUnavailable ||
                       read[2].ulValueLen > kMaxIdLength)) {
    rv = CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to get CKA_ID from key");
    return rv;
  }
  if (read[1].ulValueLen != 1) onToken = 0;
  CAttributes search;
  const u32 idLength = read[2].ulValueLen;
  rv = search.Allocate(3, 16 + idLength);
  if (rv == CKR_OK) rv = search.SetBool(CKA_TOKEN, onToken != 0);
  if (rv == CKR_OK) rv = search.SetValue(CKA_ID, id, idLength);
  if (rv == CKR_OK) {
    rv = search.SetUlong(CKA_CLASS, keyClass == CKO_PRIVATE_KEY ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
  }
  if (rv != CKR_OK) return rv;
  if (Session().FindObject(search, counterpart) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to find corresponding key from CKA_ID");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CEngineAssymetric::DigestData(CBuffer& data, CBuffer& output) {
  CSoftDigest context;
  if (CSoftDigest::Init(&context, digestMechanism_, nullptr, 0) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to initialize digest operation");
    return CKR_MECHANISM_INVALID;
  }
  u32 length = DigestLength(digestMechanism_);
  CK_RV rv = output.SetLength(length);
  if (rv == CKR_OK) rv = context.Update(data.GetData(), data.GetLength());
  if (rv == CKR_OK) rv = context.Final(output.GetData(), &length);
  SecureWipe(&context, sizeof(context));
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to digest data");
    return rv;
  }
  return output.SetLength(length);
}

CK_RV CEngineAssymetric::EncodeDigestInfo(CBuffer& data, CBuffer& output) {
  const DigestInfoPrefix* prefix = FindDigestInfoPrefix(digestMechanism_);
  if (prefix == nullptr) {
    TraceMessage("EngineAssymetric - Failed to initialize digest operation");
    return CKR_MECHANISM_INVALID;
  }
  CBuffer digest;
  CK_RV rv = DigestData(data, digest);
  if (rv == CKR_OK) rv = output.SetData(prefix->bytes, prefix->length);
  if (rv == CKR_OK) rv = output.Append(digest.GetData(), digest.GetLength());
  return rv;
}

CK_RV CEngineAssymetric::Sign(CBuffer& data, CBuffer& signature) {
  if (operation_ != kEngineSign) {
    TraceMessage("EngineAssymetric - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (signature.GetLength() < keyLength_) {
    signature.SetLength(keyLength_);
    TraceMessage("EngineAssymetric - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = PrepareData(data);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to prepare data");
    return rv;
  }
  operation_ = kEngineIdle;
  rv = EngineAddPadding(padding_, kBlockSignature, data, keyLength_, ParametersOf(parameters_), keyBits_);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to add padding");
    return rv;
  }
  if (PrivateOperation(data.GetData(), keyLength_) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to do private key operation");
    return CKR_DATA_INVALID;
  }
  return signature.SetData(data.GetData(), keyLength_);
}

CK_RV CEngineAssymetric::SignRecover(CBuffer& data, CBuffer& signature) {
  if (operation_ != kEngineSignRecover) {
    TraceMessage("EngineAssymetric - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineSign;
  const CK_RV rv = Sign(data, signature);
  if (rv == CKR_BUFFER_TOO_SMALL) operation_ = kEngineSignRecover;
  return rv;
}

CK_RV CEngineAssymetric::Verify(CBuffer& signature, CBuffer& data) {
  if (operation_ != kEngineVerify) {
    TraceMessage("EngineAssymetric - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  CK_RV rv = PrepareData(data);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to prepare data");
    return rv;
  }
  operation_ = kEngineVerifyRecover;
  CBuffer recovered;
  rv = recovered.SetLength(signature.GetLength());
  if (rv != CKR_OK) {
    operation_ = kEngineIdle;
    return rv;
  }
  rv = VerifyRecover(signature, recovered);
  operation_ = kEngineIdle;
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to recover signed data");
    return rv;
  }
  rv = CompareRecovered(padding_, parameters_, recovered, data);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Signature not correct");
    return rv;
  }
  return CKR_OK;
}

CK_RV CEngineAssymetric::VerifyRecover(CBuffer& signature, CBuffer& data) {
  if (operation_ != kEngineVerifyRecover) {
    TraceMessage("EngineAssymetric - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  if (signature.GetLength() != keyLength_) {
    TraceMessage("EngineAssymetric - Invalid signature length");
    return CKR_SIGNATURE_LEN_RANGE;
  }
  // A copy: the caller repeats the call with the same signature after a
  // short output.
  CBuffer block;
  if (CK_RV rv = block.SetData(signature.GetData(), keyLength_); rv != CKR_OK) return rv;
  if (PublicOperation(block.GetData(), keyLength_) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to do public key operation");
    return CKR_SIGNATURE_INVALID;
  }
  if (EngineRemovePadding(padding_, kBlockSignature, block, ParametersOf(parameters_), keyBits_) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to remove padding");
    return CKR_SIGNATURE_INVALID;
  }
  if (data.GetLength() < block.GetLength()) {
    operation_ = kEngineVerifyRecover;
    data.SetLength(block.GetLength());
    TraceMessage("EngineAssymetric - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  const CK_RV rv = data.SetData(block.GetData(), block.GetLength());
  if (rv != CKR_OK) TraceMessage("EngineAssymetric - Failed to set data");
  return rv;
}

CK_RV CEngineAssymetric::Encrypt(CBuffer& data, CBuffer& output) {
  if (operation_ != kEngineEncrypt) {
    TraceMessage("EngineAssymetric - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (output.GetLength() < keyLength_) {
    output.SetLength(keyLength_);
    TraceMessage("EngineAssymetric - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  CK_RV rv = EngineAddPadding(padding_, kBlockEncryption, data, keyLength_, ParametersOf(parameters_), 0);
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to add padding");
    return rv;
  }
  if (PublicOperation(data.GetData(), keyLength_) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to do public key operation");
    return CKR_DATA_INVALID;
  }
  rv = output.SetData(data.GetData(), keyLength_);
  if (rv != CKR_OK) TraceMessage("EngineAssymetric - Failed to set value");
  return rv;
}

CK_RV CEngineAssymetric::Decrypt(CBuffer& data, CBuffer& output) {
  if (operation_ != kEngineDecrypt) {
    TraceMessage("EngineAssymetric - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  if (data.GetLength() != keyLength_) {
    TraceMessage("EngineAssymetric - Illegal length of encrypted data");
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  // A copy: after a short output the caller repeats the call with the same
  // encrypted data.
  CBuffer block;
  if (CK_RV rv = block.SetData(data.GetData(), keyLength_); rv != CKR_OK) return rv;
  if (PrivateOperation(block.GetData(), keyLength_) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to do private key operation");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  if (EngineRemovePadding(padding_, kBlockEncryption, block, ParametersOf(parameters_), 0) != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to remove padding");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  if (output.GetLength() < block.GetLength()) {
    operation_ = kEngineDecrypt;
    output.SetLength(block.GetLength());
    TraceMessage("EngineAssymetric - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  const CK_RV rv = output.SetData(block.GetData(), block.GetLength());
  if (rv != CKR_OK) TraceMessage("EngineAssymetric - Failed to set value");
  return rv;
}

CK_RV CEngineAssymetric::WrapKey(CK_OBJECT_HANDLE key, CBuffer& output) {
  operation_ = kEngineIdle;
  if (output.GetLength() < keyLength_) {
    output.SetLength(keyLength_);
    TraceMessage("EngineAssymetric - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (session_ == nullptr) return CKR_KEY_NOT_WRAPPABLE;
  CBuffer value;
  if (CK_RV rv = value.SetLength(output.GetLength()); rv != CKR_OK) return rv;
  u32 keyClass = kUnavailable;
  u8 extractable = 0;
  CK_ATTRIBUTE read[3] = {{CKA_VALUE, value.GetData(), value.GetLength()},
                          {CKA_CLASS, &keyClass, sizeof(keyClass)},
                          {CKA_EXTRACTABLE, &extractable, sizeof(extractable)}};
  const CK_RV rv = Session().GetAttributeValue(key, read, 3, true);
  const bool classRead = read[1].ulValueLen == sizeof(keyClass);
  if (classRead && keyClass != CKO_SECRET_KEY) {
    TraceMessage("EngineAssymetric - Only wrapping of secret keys supported");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  // A value too long for the output cannot fit the block either.
  const bool tooLong = rv == CKR_BUFFER_TOO_SMALL &&
                       (read[0].ulValueLen == kUnavailable || read[0].ulValueLen > value.GetLength());
  const bool valueRead = rv == CKR_OK && read[0].ulValueLen != 0 && read[0].ulValueLen != kUnavailable;
  if (!(valueRead || tooLong) || !classRead || read[2].ulValueLen != sizeof(extractable) ||
      extractable == 0) {
    TraceMessage("EngineAssymetric - Failed to get key value or key not extractable");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  if (tooLong || keyLength_ < 11 || read[0].ulValueLen > keyLength_ - 11) {
    TraceMessage("EngineAssymetric - Key too big");
    return CKR_KEY_SIZE_RANGE;
  }
  value.SetLength(read[0].ulValueLen);
  operation_ = kEngineEncrypt;
  const CK_RV encrypted = Encrypt(value, output);
  if (encrypted != CKR_OK) TraceMessage("EngineAssymetric - Failed to encrypt");
  return encrypted;
}

CK_RV CEngineAssymetric::UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  operation_ = kEngineDecrypt;
  CBuffer plain;
  CK_RV rv = plain.SetLength(wrapped.GetLength() > keyLength_ ? wrapped.GetLength() : keyLength_);
  if (rv == CKR_OK) rv = Decrypt(wrapped, plain);
  operation_ = kEngineIdle;
  if (rv != CKR_OK) {
    TraceMessage("EngineAssymetric - Failed to decrypt");
    return rv;
  }
  u32 keyType = kUnavailable;
  u32 valueLength = 0;
  const bool hasKeyType = attributes.GetUlong(CKA_KEY_TYPE, &keyType) == CKR_OK;
  // DES keys have one length; a block of any other length is no such key.
  const bool fixedLength = hasKeyType && (keyType == CKK_DES || keyType == CKK_DES3);
  if (fixedLength) {
    valueLength = keyType == CKK_DES ? 8 : 24;
  } else if (padding_ != kPaddingRaw) {
    valueLength = plain.GetLength();
  } else if (attributes.GetValueLength(CKA_VALUE_LEN) == 0 ||
             attributes.GetUlong(CKA_VALUE_LEN, &valueLength) != CKR_OK) {
    TraceMessage("EngineAssymetric - Unable to calculate key length");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  const u32 length = plain.GetLength();
  bool bad = length < valueLength || (fixedLength && padding_ != kPaddingRaw && length != valueLength);
  if (!bad && padding_ == kPaddingRaw) {
    // The raw block holds the key right-aligned behind zeros; anything else
    // in front means the block is not the key asked for.
    u8 leading = 0;
    for (u32 i = 0; i < length - valueLength; ++i) leading |= plain.GetData()[i];
    bad = leading != 0;
  }
  if (bad) {
    TraceMessage("EngineAssymetric - Bad length of unwrapped key");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  rv = attributes.SetValue(CKA_VALUE, plain.GetData() + length - valueLength, valueLength);
  if (rv == CKR_OK) rv = session_ != nullptr ? Session().CreateObject(attributes, key) : CKR_SESSION_CLOSED;
  if (rv != CKR_OK) TraceMessage("EngineAssymetric - Failed to create unwrapped key");
  return rv;
}

u32 CEngineAssymetric::GetCertificateKeyUsage() {
  if (session_ == nullptr || key_ == 0) return 0;
  CEngineToken* token = Session().GetToken();
  u8 id[kMaxIdLength];
  CK_ATTRIBUTE read = {CKA_ID, id, sizeof(id)};
  if (token == nullptr || Session().GetAttributeValue(key_, &read, 1, true) != CKR_OK ||
      read.ulValueLen > sizeof(id)) {
    return 0;
  }
  CAttributes search;
  if (search.Allocate(4, 16 + read.ulValueLen) != CKR_OK || search.SetBool(CKA_TOKEN, true) != CKR_OK ||
      search.SetUlong(CKA_CLASS, CKO_CERTIFICATE) != CKR_OK ||
      search.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509) != CKR_OK ||
      search.SetValue(CKA_ID, id, read.ulValueLen) != CKR_OK) {
    return 0;
  }
  CK_OBJECT_HANDLE handles[kMaxCertificates];
  u32 count = kMaxCertificates;
  if (token->FindObjects(search, handles, &count) != CKR_OK) return 0;
  u32 usage = 0;
  for (u32 i = 0; i < count && i < kMaxCertificates; ++i) {
    CAttributes wanted;
    if (wanted.Allocate(1, 0) != CKR_OK || wanted.SetValue(CKA_VALUE, nullptr, 0) != CKR_OK ||
        token->GetAttributes(handles[i], wanted) != CKR_OK) {
      continue;
    }
    usage |= CertificateKeyUsage(static_cast<const u8*>(wanted.GetValuePointer(CKA_VALUE)),
                                 wanted.GetValueLength(CKA_VALUE));
  }
  return usage;
}
