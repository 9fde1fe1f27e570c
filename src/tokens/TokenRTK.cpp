/*
 * Presents a token that is reached through a kit's function table as an ordinary PKCS#11 token.
 * Load copies the record's identity into the token info, then reads each listed certificate and
 * builds certificate, private key and public key objects from it. keys_ links a private key's
 * handle to the kit's key name, and Sign, Decrypt and DeriveKey use that link to let the kit do
 * the key operation. OAEP and PSS parameters must be stored with TakeMechanismParameters before
 * each Sign or Decrypt, because KeyCall uses them up. lock_ guards this shared state.
 */
#include "tokens/TokenRTK.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EngineEccDHLocal.h"
#include "crypto/EngineEccLocal.h"
#include "crypto/EngineKeyGenEccLocal.h"
#include "crypto/EngineKeyGenRsaLocal.h"
#include "crypto/EngineRsaLocal.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "tokens/TokenMechanisms.h"

namespace {

// Slots from here up get a numbered description; the number shown is the distance from this slot.
constexpr u32 kFirstRemoteSlot = 400;
// 59 characters plus " R" and up to three digits make at most 64, the width of a PKCS#11 slot
// description.
constexpr u32 kDescriptionCut = 59;
// The OAEP parameter record is packed: three 4-byte values, an 8-byte label pointer at offset 12
// and a 4-byte label length at offset 20.
constexpr u32 kOaepRecord = 24;
// Three 4-byte values, the last of which, at offset 8, is the salt length.
constexpr u32 kPssRecord = 12;

// Holds the lock to the end of the scope, so the many early returns below release it too.
class Held {
 public:
  explicit Held(CMutexCounter& lock) : lock_(lock) { lock_.Lock(); }
  ~Held() { lock_.Unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  CMutexCounter& lock_;
};

// The table or a single entry in it can be null, so callers test both before a call.
const RtkFunctionList* Kit() { return TokenRemoteTokenTable(); }

bool IsPss(CK_MECHANISM_TYPE mechanism) {
  const TokenEngineShape shape = TokenEngineShapeOf(mechanism);
  return shape.kind == TokenEngineKind::kRsa && shape.padding == kPaddingPss;
}

// PKCS#11 info fields have a fixed width, are filled with blanks and carry no closing zero. "ABC"
// in a 16-byte field gives three letters and 13 blanks; a longer text is cut.
void CopyPadded(u8* field, u32 width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace

CTokenRTK::CTokenRTK() = default;

// Inside a destructor this call runs this class's Finalize, which in turn runs the base one.
CTokenRTK::~CTokenRTK() { Finalize(); }

CK_RV CTokenRTK::Finalize() {
  CToken::Finalize();
  Held held(lock_);
  description_.clear();
  remoteHandle_ = 0;
  keys_.clear();
  // Parameters left from an operation that was prepared but not carried out are wiped here.
  DropParameters();
  return CKR_OK;
}

// Keeps the loaded keys, handle and token info as they are and reports success.
CK_RV CTokenRTK::Reinitialize(CConfig*) { return CKR_OK; }

// Replaces the number at the end of a kit's description with one derived from the slot. "Reader
// 12" in slot 403 loses its digits and the blank before them and becomes "Reader R3". Lower slots
// keep their text unchanged.
std::string CTokenRTK::MakeSlotDescription(u32 slotId, const std::string& description) {
  if (slotId < kFirstRemoteSlot) return description;
  std::string text = description.substr(0, kDescriptionCut);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '0' && text.back() <= '9'))) text.pop_back();
  return text + " R" + std::to_string(slotId - kFirstRemoteSlot);
}

// Initialize comes first, and the record's values are then written over the token info. On a later
// failure the error is returned with those values already in place.
CK_RV CTokenRTK::Load(CConfig* config, u32 slotId, const RtkToken& record) {
  CK_RV rv = Initialize(config, slotId);
  if (rv != CKR_OK) {
    TraceMessage("TokenRTK - Generic initialization failed");
    return rv;
  }
  section_ = "TokenRTK";
  {
    // This scope ends before LoadKeyObjects, which takes the lock for itself.
    Held held(lock_);
    remoteHandle_ = record.key;
    tokenInfo_.flags = record.flags;
    // Four version bytes are packed from the top down: 0x01020304 means firmware 1.2 and hardware
    // 3.4.
    tokenInfo_.firmwareVersion.major = static_cast<u8>(record.versions >> 24);
    tokenInfo_.firmwareVersion.minor = static_cast<u8>(record.versions >> 16);
    tokenInfo_.hardwareVersion.major = static_cast<u8>(record.versions >> 8);
    tokenInfo_.hardwareVersion.minor = static_cast<u8>(record.versions);
    CopyPadded(tokenInfo_.label, sizeof tokenInfo_.label, record.label);
    CopyPadded(tokenInfo_.serialNumber, sizeof tokenInfo_.serialNumber, record.serial);
    CopyPadded(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID, record.manufacturer);
    CopyPadded(tokenInfo_.model, sizeof tokenInfo_.model, record.model);
    tokenInfo_.ulMaxPinLen = 64;
    tokenInfo_.ulMinPinLen = 1;
  }
  rv = LoadKeyObjects(record);
  if (rv != CKR_OK) {
    TraceMessage("TokenRTK - Failed to load certificate information");
    return rv;
  }
  Held held(lock_);
  // Set last, so a failed load leaves the description as it was.
  description_ = MakeSlotDescription(slotId, record.description);
  return CKR_OK;
}

// Adds a data object with the serial number, then the objects of each certificate. A failure on
// the serial object fails the load, while a certificate that cannot be read, decoded or added is
// skipped so that the others stay usable.
CK_RV CTokenRTK::LoadKeyObjects(const RtkToken& record) {
  const RtkFunctionList* kit = Kit();
  Held held(lock_);
  const ProcessContext* context = ContextGet();
  const char* product = context ? context->productName : "";
  CAttributes serial;
  // Each step runs only if the one before it succeeded, so rv keeps the first error. The same
  // pattern is used for the key objects.
  CK_RV rv = serial.Allocate(9, 256);
  if (rv == CKR_OK) rv = serial.SetUlong(CKA_CLASS, CKO_DATA);
  if (rv == CKR_OK) rv = serial.SetBool(CKA_TOKEN, true);
  if (rv == CKR_OK) rv = serial.SetBool(CKA_PRIVATE, false);
  if (rv == CKR_OK) rv = serial.SetBool(CKA_MODIFIABLE, false);
  if (rv == CKR_OK) rv = serial.SetUlong(CKA_DATA_TYPE, CKA_DATA_TYPE);
  if (rv == CKR_OK) rv = serial.SetString(CKA_APPLICATION, product);
  if (rv == CKR_OK) rv = serial.SetString(CKA_LABEL, "TokenSerialNumber");
  if (rv == CKR_OK) rv = serial.SetValue(CKA_VALUE, record.serial.data(), static_cast<u32>(record.serial.size()));
  if (rv == CKR_OK) rv = AddUnique(serial, true, nullptr);
  if (rv != CKR_OK) return rv;
  // Without a way to read certificates the token still loads, with no keys.
  if (!kit || !kit->Read) return CKR_OK;
  for (const RtkCertificate& listed : record.certificates) {
    if (listed.name.empty()) continue;
    char* text = nullptr;
    if (kit->Read(listed.name.c_str(), &text) != CKR_OK || !text) {
      std::free(text);
      continue;
    }
    u8* der = nullptr;
    const int length = Base64Decode(&der, text, static_cast<u32>(std::strlen(text)));
    // The text handed out by the kit belongs to the caller and is freed as soon as it is decoded.
    std::free(text);
    if (length <= 0) continue;
    CBuffer certificate;
    const CK_RV copied = certificate.SetData(der, static_cast<u32>(length));
    std::free(der);
    KeyNode node;
    node.name = listed.name;
    // The node is kept only when all three objects were added; FindKey knows no key without a
    // node.
    if (copied == CKR_OK && AddCertificateAndKeys(listed.name, certificate, &node) == CKR_OK)
      keys_.push_back(node);
  }
  return CKR_OK;
}

// Everything about the keys comes from the certificate, since the private key stays with the kit.
// The certificate is decoded and its key type checked before the first object is added, so an
// unsuitable one leaves nothing behind.
CK_RV CTokenRTK::AddCertificateAndKeys(const std::string& name, const CBuffer& certificate, KeyNode* node) {
  CDerCertificate decoded;
  CDerKeyPair publicKey;
  if (decoded.Load(certificate.GetData(), certificate.GetLength()) != kDerOk ||
      decoded.GetPublicKey(publicKey) != kDerOk)
    return CKR_FUNCTION_FAILED;
  CAttributes key;
  if (!KeyPairToAttributes(publicKey, true, key)) return CKR_FUNCTION_FAILED;
  u32 keyType = 0;
  if (key.GetUlong(CKA_KEY_TYPE, &keyType) != CKR_OK || (keyType != CKK_RSA && keyType != CKK_EC))
    return CKR_FUNCTION_FAILED;
  // What every object of a kit key holds: its class, token, privacy, no
  // changes, and the key name as its id.
  auto start = [&](CAttributes& templ, u32 objectClass, bool isPrivate, u32 room) {
    CK_RV rv = templ.Allocate(16, room);
    if (rv == CKR_OK) rv = templ.SetUlong(CKA_CLASS, objectClass);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_TOKEN, true);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_PRIVATE, isPrivate);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_MODIFIABLE, false);
    // The shared id lets applications match the certificate with its private and public key, as is
    // usual in PKCS#11.
    if (rv == CKR_OK) rv = templ.SetValue(CKA_ID, name.data(), static_cast<u32>(name.size()));
    return rv;
  };
  CAttributes cert;
  CK_RV rv = start(cert, CKO_CERTIFICATE, false, 256 + certificate.GetLength());
  if (rv == CKR_OK) rv = cert.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  if (rv == CKR_OK) rv = cert.SetBuffer(CKA_VALUE, certificate);
  if (rv == CKR_OK) rv = AddUnique(cert, false, &node->certificate);
  if (rv != CKR_OK) return rv;
  // The private key first, from the same values; the public key after it.
  CAttributes privateKey;
  rv = start(privateKey, CKO_PRIVATE_KEY, true, 1024);
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_EXTRACTABLE, false);
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_SENSITIVE, true);
  // What the kit does with the key: signing, and decryption or agreement.
  if (rv == CKR_OK) rv = privateKey.SetBool(CKA_SIGN, true);
  // An EC key cannot decrypt, so it is marked for derivation instead; an RSA key is marked for
  // decryption.
  if (rv == CKR_OK) rv = privateKey.SetBool(keyType == CKK_EC ? CKA_DERIVE : CKA_DECRYPT, true);
  // The list covers both key types, and Has picks what applies: modulus and exponent for RSA,
  // point and parameters for EC.
  for (u32 type : {CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_POINT, CKA_EC_PARAMS})
    if (rv == CKR_OK && key.Has(type)) rv = privateKey.CopyAttribute(type, key);
  if (rv == CKR_OK) rv = AddUnique(privateKey, false, &node->privateKey);
  if (rv != CKR_OK) return rv;
  CAttributes publicObject;
  rv = start(publicObject, CKO_PUBLIC_KEY, false, 1024);
  for (u32 type : {CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS, CKA_EC_POINT, CKA_EC_PARAMS})
    if (rv == CKR_OK && key.Has(type)) rv = publicObject.CopyAttribute(type, key);
  if (rv == CKR_OK) rv = AddUnique(publicObject, false, nullptr);
  return rv;
}

// Matches private key handles only, so the handle of a certificate or public key finds nothing.
// The result points into keys_ and is good only while the lock is held and the vector is
// unchanged.
const CTokenRTK::KeyNode* CTokenRTK::FindKey(CK_OBJECT_HANDLE privateKey) const {
  for (const KeyNode& node : keys_)
    if (node.privateKey == privateKey) return &node;
  return nullptr;
}

void CTokenRTK::DropParameters() {
  // The wipe must come before clear, which drops the elements but may leave their bytes in memory.
  if (!pendingParameters_.empty()) SecureWipe(pendingParameters_.data(), static_cast<u32>(pendingParameters_.size()));
  pendingParameters_.clear();
  // Zero means that nothing is pending. Only OAEP and PSS types are stored here, so it cannot be
  // confused with the key pair mechanism whose PKCS#11 value is 0.
  pendingMechanism_ = 0;
}

// Keeps a private copy of the parameters for the next KeyCall. True with nothing stored means the
// mechanism had none; false means they were of an unknown kind or too short, and nothing is
// pending then either.
bool CTokenRTK::TakeMechanismParameters(const CK_MECHANISM* mechanism) {
  Held held(lock_);
  // Dropped before any check, so a refused call cannot leave the parameters of an earlier
  // operation behind.
  DropParameters();
  if (!mechanism || mechanism->ulParameterLen == 0) return true;
  const u32 given = mechanism->ulParameterLen;
  const auto* bytes = static_cast<const u8*>(mechanism->pParameter);
  if (bytes && mechanism->mechanism == CKM_RSA_PKCS_OAEP) {
    u32 sourceLength = 0;
    const u8* source = nullptr;
    if (given >= kOaepRecord) {
      // Copied bytewise because offset 12 is not aligned for an 8-byte pointer.
      std::memcpy(&source, bytes + 12, sizeof source);
      std::memcpy(&sourceLength, bytes + 20, 4);
    }
    // The given length must count the label as well: a 10-byte label needs at least 34. Testing
    // for 24 first keeps the subtraction from wrapping, and subtracting avoids a sum that could
    // overflow for a huge label length.
    if (given >= kOaepRecord && given - kOaepRecord >= sourceLength && (source || !sourceLength)) {
      // The label follows the record in the copy, which points at it.
      pendingParameters_.assign(bytes, bytes + kOaepRecord);
      pendingParameters_.insert(pendingParameters_.end(), source, source + sourceLength);
      // Taken after the insert, which may move the buffer; an earlier address could dangle. An
      // empty label gets a null pointer.
      const u8* inside = sourceLength ? pendingParameters_.data() + kOaepRecord : nullptr;
      std::memcpy(pendingParameters_.data() + 12, &inside, sizeof inside);
      pendingMechanism_ = mechanism->mechanism;
      return true;
    }
    TraceMessage("TokenRTK - Unexpected OAEP mechanism parameters size (%u %u)", given, kOaepRecord + sourceLength);
  } else if (bytes && IsPss(mechanism->mechanism)) {
    if (given >= kPssRecord) {
      pendingParameters_.assign(bytes, bytes + kPssRecord);
      // A kit speaks PKCS#11: the salt length without this library's mark.
      u32 salt = 0;
      std::memcpy(&salt, pendingParameters_.data() + 8, 4);
      // Clears the mark bits in the copy and leaves the caller's record as it was.
      salt &= ~kPssStandardForm;
      std::memcpy(pendingParameters_.data() + 8, &salt, 4);
      pendingMechanism_ = mechanism->mechanism;
      return true;
    }
    TraceMessage("TokenRTK - Unexpected PSS mechanism parameters size (%u %u)", given, kPssRecord);
  }
  TraceMessage("TokenRTK - Mechanism parameters unknown");
  return false;
}

// Asks the kit each time instead of relying on loginUser_, and refreshes the token flags on the
// way. The PIN argument is ignored, and a failed query counts as not logged in.
bool CTokenRTK::IsLoggedIn(u32 userType, const CBuffer*) {
  if (userType != kNoUser && userType != CKU_USER) return false;
  const RtkFunctionList* kit = Kit();
  Held held(lock_);
  u32 flags = 0;
  CK_BBOOL loggedIn = 0;
  if (!kit || !kit->Status || kit->Status(remoteHandle_, &flags, &loggedIn) != CKR_OK) {
    TraceMessage("TokenRTK - Unable to get token status");
    return false;
  }
  tokenInfo_.flags = flags;
  return loggedIn != 0;
}

CK_RV CTokenRTK::Login(CK_USER_TYPE userType, const CBuffer& pin) {
  if (userType != CKU_USER) {
    TraceMessage("TokenRTK - User type not supported");
    return CKR_USER_TYPE_INVALID;
  }
  const RtkFunctionList* kit = Kit();
  Held held(lock_);
  // The kit takes a zero-terminated text, which the buffer does not promise. This copy is wiped
  // right after the call, whatever its result.
  std::string text(reinterpret_cast<const char*>(pin.GetData()), pin.GetLength());
  u32 flags = tokenInfo_.flags;
  const CK_RV rv = kit && kit->Open ? kit->Open(remoteHandle_, text.c_str(), &flags) : CKR_FUNCTION_FAILED;
  if (!text.empty()) SecureWipe(text.data(), static_cast<u32>(text.size()));
  // Taken over even when the login failed, so flag changes the kit reports for a wrong PIN become
  // visible. Zero is read as no report.
  if (flags) tokenInfo_.flags = flags;
  if (rv != CKR_OK) {
    TraceMessage("TokenRTK - Unable to open token");
    return rv;
  }
  loginUser_ = CKU_USER;
  return CKR_OK;
}

// Always succeeds: even if the kit cannot close the token, this side counts the user as logged
// out.
CK_RV CTokenRTK::Logout() {
  const RtkFunctionList* kit = Kit();
  Held held(lock_);
  u32 flags = tokenInfo_.flags;
  if (!kit || !kit->Close || kit->Close(remoteHandle_, &flags) != CKR_OK)
    TraceMessage("TokenRTK - Unable to close token");
  else if (flags)
    tokenInfo_.flags = flags;
  loginUser_ = kNoUser;
  return CKR_OK;
}

// The common path of Sign and Decrypt: handle to key name, pending parameters into the mechanism
// record, then the kit's call.
CK_RV CTokenRTK::KeyCall(bool sign, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                         CBuffer& output) {
  const RtkFunctionList* kit = Kit();
  Held held(lock_);
  CK_MECHANISM record{mechanism, nullptr, 0};
  if (pendingMechanism_) {
    // The stored mechanism replaces the argument. An OAEP engine is built with CKM_RSA_X_509, yet
    // the kit has to see CKM_RSA_PKCS_OAEP together with its parameters.
    record.mechanism = pendingMechanism_;
    record.pParameter = pendingParameters_.empty() ? nullptr : pendingParameters_.data();
    record.ulParameterLen = static_cast<u32>(pendingParameters_.size());
  }
  const KeyNode* node = FindKey(key);
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (node && kit) {
    RtkKeyDataCall call = sign ? kit->Sign : kit->Decrypt;
    // Goes in as the room in the output buffer and comes back as the size the kit reports.
    u32 length = output.GetLength();
    rv = call ? call(node->name.c_str(), &record, input.GetData(), input.GetLength(), output.GetData(), &length)
              : CKR_FUNCTION_FAILED;
    // Also done when the buffer was too small, so that the reported size reaches the caller.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) output.SetLength(length);
    if (rv != CKR_OK) TraceMessage(sign ? "TokenRTK - Failed to sign" : "TokenRTK - Failed to decrypt");
  }
  // Done after success and failure alike, so the parameters serve one operation only.
  DropParameters();
  return rv;
}

CK_RV CTokenRTK::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& signature) {
  return KeyCall(true, key, mechanism, data, signature);
}

CK_RV CTokenRTK::Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output) {
  return KeyCall(false, key, mechanism, input, output);
}

CK_RV CTokenRTK::DeriveKey(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, CBuffer& output) {
  const RtkFunctionList* kit = Kit();
  Held held(lock_);
  const KeyNode* node = FindKey(key);
  if (!node || !kit || !kit->DeriveKey || !mechanism) return CKR_FUNCTION_FAILED;
  // The kit gets a copy of the record, so it cannot alter the caller's; the parameter bytes behind
  // it are shared.
  CK_MECHANISM given = *mechanism;
  u32 length = output.GetLength();
  const CK_RV rv = kit->DeriveKey(node->name.c_str(), &given, output.GetData(), &length);
  if (rv != CKR_OK) {
    TraceMessage("TokenRTK - Failed to derive key");
    return rv;
  }
  return output.SetLength(length);
}

// Private-key mechanisms get local engines that are given this token; everything else goes to the
// base factory.
CEngine* CTokenRTK::CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
  CEngine* engine = nullptr;
  const TokenEngineShape shape = TokenEngineShapeOf(mechanism);
  switch (shape.kind) {
    case TokenEngineKind::kRsaKeyGen:
      engine = new (std::nothrow) CEngineKeyGenRsaLocal(session, mechanism, this);
      break;
    case TokenEngineKind::kRsa:
      // Uses the shape's mechanism because OAEP needs the raw one; in the other cases the shape's
      // mechanism equals the argument.
      engine = new (std::nothrow) CEngineRsaLocal(session, shape.mechanism, shape.padding, this);
      break;
    case TokenEngineKind::kEcKeyGen:
      engine = new (std::nothrow) CEngineKeyGenEccLocal(session, mechanism, this);
      break;
    case TokenEngineKind::kEcdsa:
      engine = new (std::nothrow) CEngineEccLocal(session, mechanism, this);
      break;
    case TokenEngineKind::kEcdh:
      engine = new (std::nothrow) CEngineEccDHLocal(session, mechanism, this);
      break;
    case TokenEngineKind::kDes3CbcPad:
    case TokenEngineKind::kNone:
      return CToken::CreateEngine(mechanism, session);
  }
  if (!engine) TraceMessage("TokenRTK - Mechanism not supported");
  return engine;
}
