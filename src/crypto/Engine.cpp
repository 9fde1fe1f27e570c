#include "crypto/Engine.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "core/Context.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "crypto/EngineToken.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/NameTables.h"

namespace {

std::atomic<EngineReportCall> g_report{nullptr};
std::atomic<EngineReportWanted> g_reportWanted{nullptr};

constexpr CK_ATTRIBUTE_TYPE kNoUsage = CK_UNAVAILABLE_INFORMATION;
constexpr u32 kKeyIdRoom = 64;
constexpr u32 kCertificateRoom = 16384;
constexpr u32 kOptionFieldSize = 256;

// The attribute that allows the key's use for an operation, by code.
constexpr CK_ATTRIBUTE_TYPE kUsageAttribute[] = {
    CKA_ENCRYPT, CKA_DECRYPT, kNoUsage, CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY, CKA_VERIFY_RECOVER,
    CKA_WRAP,    CKA_UNWRAP,  kNoUsage, kNoUsage, CKA_DERIVE,       kNoUsage,
};

// The name under which a finished operation is reported, by code.
constexpr const char* kReportName[] = {
    "Encrypt", "Decrypt", nullptr, "Sign",  "Sign",  "Verify",
    "Verify",  nullptr,   nullptr, nullptr, nullptr, "Derive",
};

CK_ATTRIBUTE_TYPE UsageAttribute(u32 operation) {
  return operation < std::size(kUsageAttribute) ? kUsageAttribute[operation] : kNoUsage;
}

const char* ReportName(u32 operation) {
  return operation < std::size(kReportName) ? kReportName[operation] : nullptr;
}

CK_RV NotPermitted(const char* message) {
  TraceMessage("%s", message);
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV KeyAttributesFailed(CK_RV read) {
  TraceMessage("Engine - Failed to get key attributes");
  return read == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_KEY_TYPE_INCONSISTENT : CKR_KEY_HANDLE_INVALID;
}

// A set holding one zero value of the given room, for a token to replace.
bool MakeRequest(CAttributes& set, u32 type, u32 room) {
  return set.Allocate(1, room) == CKR_OK && set.SetZeroValue(type, room) == CKR_OK;
}

}  // namespace

void EngineRegisterReport(EngineReportCall report, EngineReportWanted wanted) {
  g_reportWanted.store(wanted);
  g_report.store(report);
}
EngineReportCall EngineGetReport() { return g_report.load(); }
EngineReportWanted EngineGetReportWanted() { return g_reportWanted.load(); }

CEngine::CEngine(CSession* session, CK_MECHANISM_TYPE mechanism) : session_(session), mechanism_(mechanism) {}

CEngine::~CEngine() { data_.Erase(); }

CK_RV CEngine::SetOperation(u32 operation, const u8*, u32, const void*, u32) {
  operation_ = operation;
  return CKR_OK;
}

CK_RV CEngine::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const char* name = Pkcs11MechanismName(mechanism != nullptr ? mechanism->mechanism : mechanism_);
  if (key != 0) {
    TraceMessage("Engine - Mechanism %s with key 0x%.8X", name, key);
  } else {
    TraceMessage("Engine - Mechanism %s", name);
  }
  if (operation_ != kEngineIdle) {
    TraceMessage("Engine - Operation active");
    return CKR_OPERATION_ACTIVE;
  }
  operation_ = operation;
  // Data gathered by an earlier operation of this engine never joins the new one.
  data_.Erase();
  if (key == 0) return CKR_OK;

  key_ = key;
  keyClass_ = 0;
  keyOnToken_ = 0;
  keyExtractable_ = 0;
  if (session_ == nullptr) {
    TraceMessage("Engine - Session object missing");
    return CKR_SESSION_CLOSED;
  }
  // An operation without a usage attribute cannot be asked for one.
  const CK_ATTRIBUTE_TYPE usageType = UsageAttribute(operation);
  if (usageType == kNoUsage) return KeyAttributesFailed(CKR_ATTRIBUTE_TYPE_INVALID);

  u8 usage = 0;
  CK_ATTRIBUTE read[] = {
      {CKA_CLASS, &keyClass_, sizeof(keyClass_)},
      {CKA_TOKEN, &keyOnToken_, 1},
      {usageType, &usage, 1},
  };
  CK_RV rv = Session().GetAttributeValue(key, read, 3, true);
  if (rv != CKR_OK) return KeyAttributesFailed(rv);

  if (keyClass_ == CKO_PRIVATE_KEY || keyClass_ == CKO_SECRET_KEY) {
    CK_ATTRIBUTE extractable = {CKA_EXTRACTABLE, &keyExtractable_, 1};
    rv = Session().GetAttributeValue(key, &extractable, 1, true);
    if (rv != CKR_OK) {
      TraceMessage("Engine - Failed to get key extractable");
      return CKR_KEY_HANDLE_INVALID;
    }
  }
  if (usage == 0) {
    TraceMessage("Engine - Key function not permitted");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  return CKR_OK;
}

bool CEngine::EndOperation(CK_RV result) {
  if (result != CKR_OK && result != CKR_BUFFER_TOO_SMALL) operation_ = kEngineIdle;
  return operation_ == kEngineIdle;
}

CK_MECHANISM_TYPE CEngine::GetMechanism() const { return mechanism_; }

void CEngine::GetMechanismInfo(CK_MECHANISM_INFO* info) const {
  if (info != nullptr) *info = mechanismInfo_;
}

CK_RV CEngine::GetOperationState(CBuffer&) {
  TraceMessage("Engine - Get operation state not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngine::SetOperationState(const CBuffer&, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  TraceMessage("Engine - Set operation state not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngine::Encrypt(CBuffer&, CBuffer&) { return NotPermitted("Engine - Encrypt not permitted"); }

CK_RV CEngine::EncryptUpdate(CBuffer&, CBuffer&) {
  return NotPermitted("Engine - Encrypt update not permitted");
}

CK_RV CEngine::EncryptFinal(CBuffer&) { return NotPermitted("Engine - Encrypt final not permitted"); }

CK_RV CEngine::Decrypt(CBuffer&, CBuffer&) { return NotPermitted("Engine - Decrypt not permitted"); }

CK_RV CEngine::DecryptUpdate(CBuffer&, CBuffer&) {
  return NotPermitted("Engine - Decrypt update not permitted");
}

CK_RV CEngine::DecryptFinal(CBuffer&) { return NotPermitted("Engine - Decrypt final not permitted"); }

CK_RV CEngine::Digest(CBuffer&, CBuffer&) { return NotPermitted("Engine - Digest not permitted"); }

CK_RV CEngine::DigestUpdate(CBuffer&) { return NotPermitted("Engine - Digest update not permitted"); }

CK_RV CEngine::DigestKey(CK_OBJECT_HANDLE) { return NotPermitted("Engine - Digest key not permitted"); }

CK_RV CEngine::DigestFinal(CBuffer&) { return NotPermitted("Engine - Digest final not permitted"); }

CK_RV CEngine::Sign(CBuffer&, CBuffer&) { return NotPermitted("Engine - Sign not permitted"); }

CK_RV CEngine::SignUpdate(CBuffer& data) {
  if (operation_ != kEngineSign) return NotPermitted("Engine - Sign update not permitted");
  return data_.Append(data.GetData(), data.GetLength());
}

CK_RV CEngine::SignFinal(CBuffer& signature) {
  if (operation_ != kEngineSign) return NotPermitted("Engine - Sign final not permitted");
  // Sign may transform its input in place; the gathered data must survive a
  // call that asks for a larger signature buffer.
  CBuffer data;
  CK_RV rv = data.Assign(data_);
  if (rv != CKR_OK) return rv;
  rv = Sign(data, signature);
  if (rv == CKR_OK) data_.Erase();
  return rv;
}

CK_RV CEngine::SignRecover(CBuffer&, CBuffer&) { return NotPermitted("Engine - Sign recover not permitted"); }

CK_RV CEngine::Verify(CBuffer&, CBuffer&) { return NotPermitted("Engine - Verify not permitted"); }

CK_RV CEngine::VerifyUpdate(CBuffer& data) {
  if (operation_ != kEngineVerify) return NotPermitted("Engine - Verify update not permitted");
  return data_.Append(data.GetData(), data.GetLength());
}

CK_RV CEngine::VerifyFinal(CBuffer& signature) {
  if (operation_ != kEngineVerify) return NotPermitted("Engine - Verify final not permitted");
  CBuffer data;
  CK_RV rv = data.Assign(data_);
  if (rv != CKR_OK) return rv;
  rv = Verify(signature, data);
  if (rv == CKR_OK) data_.Erase();
  return rv;
}

CK_RV CEngine::VerifyRecover(CBuffer&, CBuffer&) {
  return NotPermitted("Engine - Verify recover not permitted");
}

CK_RV CEngine::GenerateKey(CAttributes&, CK_OBJECT_HANDLE*) {
  return NotPermitted("Engine - Generate key not permitted");
}

CK_RV CEngine::GenerateKeyPair(CAttributes&, CAttributes&, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  return NotPermitted("Engine - Generate key pair not permitted");
}

CK_RV CEngine::WrapKey(CK_OBJECT_HANDLE, CBuffer&) { return NotPermitted("Engine - Wrap key not permitted"); }

CK_RV CEngine::UnwrapKey(CBuffer&, CAttributes&, CK_OBJECT_HANDLE*) {
  return NotPermitted("Engine - Unwrap key not permitted");
}

CK_RV CEngine::DeriveKey(CAttributes&, CK_OBJECT_HANDLE*) {
  return NotPermitted("Engine - Derive key not permitted");
}

u32 CEngine::GetCertificateKeyUsage() { return 0; }

void CEngine::ReportOperation(CK_RV result, u32 operation) {
  if (result != CKR_OK || key_ <= kTokenObjectHandleBase) return;
  if (keyClass_ != CKO_PUBLIC_KEY && keyClass_ != CKO_PRIVATE_KEY) return;
  const char* name = ReportName(operation);
  if (name == nullptr || session_ == nullptr) return;
  // Every signature would otherwise search the token for a report that no
  // line asks for.
  const EngineReportCall report = g_report.load();
  const EngineReportWanted wanted = g_reportWanted.load();
  if (report == nullptr || (wanted != nullptr && !wanted(name))) return;
  CEngineToken* token = Session().GetToken();
  if (token == nullptr) return;

  CAttributes id;
  if (!MakeRequest(id, CKA_ID, kKeyIdRoom) || token->GetAttributes(key_, id) != CKR_OK) return;
  CAttributes search;
  if (search.Allocate(2, id.GetValueLength(CKA_ID) + 4) != CKR_OK ||
      search.CopyAttribute(CKA_ID, id) != CKR_OK || search.SetUlong(CKA_CLASS, CKO_CERTIFICATE) != CKR_OK) {
    return;
  }
  CK_OBJECT_HANDLE certificates[2] = {};
  u32 count = 2;
  if (token->FindObjects(search, certificates, &count) != CKR_OK || count == 0) return;

  CAttributes certificate;
  if (!MakeRequest(certificate, CKA_VALUE, kCertificateRoom) ||
      token->GetAttributes(certificates[0], certificate) != CKR_OK) {
    return;
  }
  const u32 reported = report(name, "PKCS11", token->GetNumber(),
                              static_cast<const u8*>(certificate.GetValuePointer(CKA_VALUE)),
                              certificate.GetValueLength(CKA_VALUE));
  if (reported != 0 && count > 1) {
    TraceMessage("Engine - WARNING: Reported with multiple certificates available for key pair (used first)");
  }
}

bool CEngine::HasKeyObject(CK_OBJECT_CLASS objectClass, const CAttributes& attributes) {
  if (session_ == nullptr) return false;
  if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY)
    return false;
  CEngineToken* token = Session().GetToken();
  if (token == nullptr) return false;
  CAttributes search;
  // CopyAttribute stores a missing CKA_ID as an empty one.
  if (search.Allocate(3, attributes.GetValueLength(CKA_ID) + 5) != CKR_OK ||
      search.SetUlong(CKA_CLASS, objectClass) != CKR_OK || search.SetBool(CKA_TOKEN, true) != CKR_OK ||
      search.CopyAttribute(CKA_ID, attributes) != CKR_OK) {
    return false;
  }
  CK_OBJECT_HANDLE handle = 0;
  u32 count = 1;
  return token->FindObjects(search, &handle, &count) == CKR_OK && count == 1;
}

bool EngineIsOptionSet(const char* feature, const char* option) {
  const ProcessContext* context = ContextGet();
  if (feature == nullptr || option == nullptr || context == nullptr) return false;
  const char* text = context->settings.pkcs11EngineSpecial;
  if (text == nullptr) return false;
  while (*text != 0) {
    const char* end = std::strchr(text, ';');
    const size_t length = end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text);
    char field[kOptionFieldSize];
    const size_t kept = length < sizeof(field) - 1 ? length : sizeof(field) - 1;
    std::memcpy(field, text, kept);
    field[kept] = 0;
    char* colon = std::strchr(field, ':');
    if (colon != nullptr) {
      *colon = 0;
      // An empty option list names no option.
      if (std::strcmp(field, feature) == 0 && HelperIsInList(option, colon + 1, ',', false)) return true;
    }
    if (end == nullptr) break;
    text = end + 1;
  }
  return false;
}

CK_RV EngineDefaultKeyPairId(CAttributes& publicAttributes, CAttributes& privateAttributes, const u8* value,
                             u32 length) {
  if (publicAttributes.Has(CKA_ID) || privateAttributes.Has(CKA_ID)) return CKR_OK;
  if (value == nullptr || length == 0) return CKR_FUNCTION_FAILED;
  Sha1State state;
  u8 id[kSha1Length];
  Sha1Init(&state);
  Sha1Update(&state, value, length);
  Sha1Final(&state, id);
  CK_RV rv = publicAttributes.SetValue(CKA_ID, id, sizeof id);
  if (rv == CKR_OK) rv = privateAttributes.SetValue(CKA_ID, id, sizeof id);
  return rv;
}

CK_RV EngineCheckKeyPairTypes(const char* tag, CK_KEY_TYPE keyType, const CAttributes& publicAttributes,
                              const CAttributes& privateAttributes) {
  const char* typeName = keyType == CKK_RSA ? "CKK_RSA" : "CKK_EC";
  if (publicAttributes.Has(CKA_CLASS) && !publicAttributes.EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY)) {
    TraceMessage("%s - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY", tag);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (privateAttributes.Has(CKA_CLASS) && !privateAttributes.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY)) {
    TraceMessage("%s - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY", tag);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (publicAttributes.Has(CKA_KEY_TYPE) && !publicAttributes.EqualsUlong(CKA_KEY_TYPE, keyType)) {
    TraceMessage("%s - Specified CKA_KEY_TYPE in public key template not %s", tag, typeName);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (privateAttributes.Has(CKA_KEY_TYPE) && !privateAttributes.EqualsUlong(CKA_KEY_TYPE, keyType)) {
    TraceMessage("%s - Specified CKA_KEY_TYPE in private key template not %s", tag, typeName);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}
