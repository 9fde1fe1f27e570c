// CTokenCSP: login with the provider's PIN parameter, signing and
// decryption through the provider, key generation in a new container,
// object creation and deletion, attribute changes, token reset and the
// engine factory.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EngineAssymetric.h"
#include "crypto/EngineKeyGenRsaLocal.h"
#include "crypto/EngineRsaLocal.h"
#include "pki/CapiNames.h"
#include "system/LoadAdvapi32.h"
#include "system/OsError.h"
#include "tokens/TokenCSP.h"

namespace {

constexpr u32 kCryptNewKeyset = 0x8;
constexpr u32 kCryptDeleteKeyset = 0x10;
constexpr u32 kCryptUserProtected = 0x2;
constexpr u32 kKpCertificate = 26;
constexpr u32 kMinBits = 1024;
constexpr u32 kMaxBits = 2048;
constexpr char kSerialLabel[] = "TokenSerialNumber";

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

const char* LastErrorText() { return OsGetErrorText(OsGetLastError()); }

// The provider's context and key of one call, released however it ends.
struct ProviderKey {
  uintptr_t context = 0;
  WinCryptKey key = 0;
  ~ProviderKey() {
    CLoadAdvapi32& advapi = LoadAdvapi32();
    if (key != 0) advapi.CryptDestroyKey(key);
    if (context != 0) advapi.CryptReleaseContext(context, 0);
  }
};

void Reverse(u8* data, u32 length) {
  for (u32 i = 0; i < length / 2; ++i) {
    const u8 swap = data[i];
    data[i] = data[length - 1 - i];
    data[length - 1 - i] = swap;
  }
}

bool IsFalse(const CAttributes& templ, u32 type) { return templ.Has(type) && templ.EqualsBool(type, false); }

}  // namespace

// ---- login ----

bool CTokenCSP::IsLoggedIn(u32 userType, const CBuffer* pin) {
  // Every search asks; the logout on the way takes the objects itself.
  StateGuard state(*this);
  if (userType != kNoUser && userType != CKU_USER) return false;
  if (loggedIn_ && pin != nullptr && pin->GetLength() != 0 && !pin->IsEqual(pin_)) Logout();
  return loggedIn_;
}

CK_RV CTokenCSP::Login(CK_USER_TYPE userType, const CBuffer& pin) {
  LockGuard guard(*this);
  if (userType != CKU_USER) {
    TraceMessage("TokenCSP - User type not supported");
    return CKR_USER_TYPE_INVALID;
  }
  loginUser_ = CKU_USER;
  if (pin.GetLength() == 0 && (tokenInfo_.flags & CKF_PROTECTED_AUTHENTICATION_PATH)) {
    if (modes_ & kCspModeForcePinPad) {
      const CK_RV rv = ForcePinPadPrompt();
      if (rv != CKR_OK) return rv;
    }
    loggedIn_ = true;
    return CKR_OK;
  }
  if (pin.GetLength() == 0) {
    TraceMessage("TokenCSP - PIN value missing");
    return CKR_PIN_INCORRECT;
  }
  Text container(lastFound_ != 0 ? GetContainerName(lastFound_) : nullptr);
  uintptr_t context = 0;
  if (AcquireContext(&context, container.get(), 0) != CKR_OK) {
    TraceMessage("TokenCSP - Failed to open provider (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  // The provider takes the PIN as a text.
  CBuffer text;
  CK_RV rv = text.Assign(pin);
  if (rv == CKR_OK) rv = text.AppendByte(0);
  if (rv != CKR_OK) {
    LoadAdvapi32().CryptReleaseContext(context, 0);
    return rv;
  }
  if (!LoadAdvapi32().CryptSetProvParam(context, pinParameter_, text.GetData(), 0)) {
    TraceMessage("TokenCSP - Failed to set provider parameter (%s)", LastErrorText());
    LoadAdvapi32().CryptReleaseContext(context, 0);
    return CKR_PIN_INCORRECT;
  }
  ReleaseContext();
  context_ = context;
  loggedIn_ = true;
  rv = pin_.Assign(pin);
  if (rv != CKR_OK) return rv;
  return LoadObjects();
}

CK_RV CTokenCSP::Logout() {
  LockGuard guard(*this);
  objects_.RemoveMatchingBool(CKA_PRIVATE, 1);
  loggedIn_ = false;
  loadedLoggedIn_ = false;
  loginUser_ = kNoUser;
  pin_.Erase();
  return CKR_OK;
}

CK_RV CTokenCSP::ForcePinPadPrompt() {
  LoadObjects();
  CAttributes search;
  search.Allocate(4, 1100);
  search.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  Text container(lastFound_ != 0 ? GetContainerName(lastFound_) : nullptr);
  if (container) search.SetValue(CKA_ID, container.get(), static_cast<u32>(std::strlen(container.get())));
  u32 handle = 0;
  u32 count = 1;
  objects_.FindObjects(search, &handle, &count, 0, true);
  if (count == 0) return CKR_OK;
  CBuffer data, signature;
  CK_RV rv = data.SetLength(20);
  if (rv == CKR_OK) rv = GenerateRandomBytes(data.GetData(), 20);
  if (rv == CKR_OK) rv = signature.SetLength(512);
  if (rv == CKR_OK) rv = Sign(handle, CKM_RSA_PKCS, data, signature);
  return rv;
}

CK_RV CTokenCSP::FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) {
  const CK_RV rv = CToken::FindObjects(templ, handles, count);
  if (rv == CKR_OK && handles != nullptr && *count > 0) {
    LockGuard guard(*this);
    lastFound_ = handles[0];
  }
  return rv;
}

// ---- private-key steps ----

CK_RV CTokenCSP::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE, const CBuffer& data, CBuffer& signature) {
  Text container(GetContainerName(key));
  if (!container) return CKR_FUNCTION_FAILED;
  const u32 alg = TokenCspHashAlgForLength(data.GetLength());
  if (alg == 0) return CKR_DATA_INVALID;
  const u32 hashLength = TokenCspHashLengthForAlg(alg);
  CLoadAdvapi32& advapi = LoadAdvapi32();
  ProviderKey provider;
  if (AcquireContext(&provider.context, container.get(), 0) != CKR_OK) {
    TraceMessage("TokenCSP - Failed to open container (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  if (!advapi.CryptGetUserKey(provider.context, keySpec_, &provider.key)) {
    TraceMessage("TokenCSP - Failed to get %s key (%s)", CapiAlgShortName(keySpec_), LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  WinCryptHash hash = 0;
  if (!advapi.CryptCreateHash(provider.context, alg, 0, 0, &hash)) {
    TraceMessage("TokenCSP - Failed to create hash (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = CKR_FUNCTION_FAILED;
  u32 length = 0;
  CBuffer out;
  if (!advapi.CryptSetHashParam(hash, kWinHpHashVal, data.GetData() + data.GetLength() - hashLength, 0)) {
    TraceMessage("TokenCSP - Failed to set hash value (%s)", LastErrorText());
  } else if (!advapi.CryptSignHashW(hash, keySpec_, nullptr, 0, nullptr, &length) || length == 0 ||
             out.SetLength(length) != CKR_OK ||
             !advapi.CryptSignHashW(hash, keySpec_, nullptr, 0, out.GetData(), &length)) {
    TraceMessage("TokenCSP - Failed to sign hash value (%s)", LastErrorText());
  } else {
    out.SetLength(length);
    Reverse(out.GetData(), length);
    rv = signature.SetData(out.GetData(), length);
  }
  advapi.CryptDestroyHash(hash);
  return rv;
}

CK_RV CTokenCSP::Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output) {
  if (mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  Text container(GetContainerName(key));
  if (!container) return CKR_FUNCTION_FAILED;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  ProviderKey provider;
  if (AcquireContext(&provider.context, container.get(), 0) != CKR_OK) {
    TraceMessage("TokenCSP - Failed to open container (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  if (!advapi.CryptGetUserKey(provider.context, keySpec_, &provider.key)) {
    TraceMessage("TokenCSP - Failed to get %s key (%s)", CapiAlgShortName(keySpec_), LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  CBuffer block;
  if (block.Assign(input) != CKR_OK) return CKR_HOST_MEMORY;
  Reverse(block.GetData(), block.GetLength());
  u32 length = block.GetLength();
  if (!advapi.CryptDecrypt(provider.key, 0, 1, 0, block.GetData(), &length) || length > block.GetLength()) {
    TraceMessage("TokenCSP - Failed to decrypt with user key (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  // The two-call rule: a short output learns the length it needs.
  if (output.GetLength() < length) {
    output.SetLength(length);
    return CKR_BUFFER_TOO_SMALL;
  }
  return output.SetData(block.GetData(), length);
}

// ---- key generation and objects ----

CK_RV CTokenCSP::GenerateKeyPair(const CK_MECHANISM*, CAttributes& publicTemplate, CAttributes& privateTemplate,
                                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  if (!IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  u32 bits = 0;
  if (publicTemplate.GetUlong(CKA_MODULUS_BITS, &bits) != CKR_OK) return CKR_TEMPLATE_INCOMPLETE;
  if (bits < kMinBits || bits > kMaxBits) return CKR_ATTRIBUTE_VALUE_INVALID;
  Text container(GetContainerNameForTemplate(privateTemplate));
  if (!container) return CKR_HOST_MEMORY;
  if (IsIdInUse(container.get())) return CKR_ATTRIBUTE_VALUE_INVALID;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  if (modes_ & kCspModeDeleteAtNew) {
    uintptr_t removed = 0;
    AcquireContext(&removed, container.get(), kCryptDeleteKeyset);
  }
  {
    ProviderKey provider;
    if (AcquireContext(&provider.context, container.get(), kCryptNewKeyset) != CKR_OK) {
      TraceMessage("TokenCSP - Failed to create container (%s)", LastErrorText());
      return CKR_FUNCTION_FAILED;
    }
    if (!advapi.CryptGenKey(provider.context, keySpec_, (bits << 16) | kCryptUserProtected, &provider.key)) {
      TraceMessage("TokenCSP - Failed to generate key pair (%s)", LastErrorText());
      // No empty container stays behind.
      uintptr_t removed = 0;
      AcquireContext(&removed, container.get(), kCryptDeleteKeyset);
      return CKR_FUNCTION_FAILED;
    }
  }
  if (LoadContainer(container.get(), false) != CKR_OK) return CKR_FUNCTION_FAILED;
  if (publicKey != nullptr) *publicKey = FindByClassAndId(CKO_PUBLIC_KEY, container.get());
  if (privateKey != nullptr) *privateKey = FindByClassAndId(CKO_PRIVATE_KEY, container.get());
  return CKR_OK;
}

CK_OBJECT_HANDLE CTokenCSP::FindByClassAndId(u32 objectClass, const char* id) {
  CAttributes search;
  search.Allocate(4, 64 + static_cast<u32>(std::strlen(id)));
  search.SetUlong(CKA_CLASS, objectClass);
  search.SetValue(CKA_ID, id, static_cast<u32>(std::strlen(id)));
  u32 handle = 0;
  u32 count = 1;
  objects_.FindObjects(search, &handle, &count, 0, true);
  return count != 0 ? handle : 0;
}

CK_RV CTokenCSP::GetKeySpec(const CAttributes& templ, u32* spec, u32* bits) {
  *spec = 0;
  *bits = 0;
  u32 objectClass = 0xFFFFFFFF;
  u32 keyType = 0xFFFFFFFF;
  templ.GetUlong(CKA_CLASS, &objectClass);
  templ.GetUlong(CKA_KEY_TYPE, &keyType);
  const bool isPrivate = objectClass == CKO_PRIVATE_KEY;
  if (!isPrivate && objectClass != CKO_PUBLIC_KEY) return CKR_FUNCTION_FAILED;
  const bool signs = !IsFalse(templ, isPrivate ? CKA_SIGN : CKA_VERIFY);
  if (keyType == CKK_RSA) {
    const bool noExchange = isPrivate ? IsFalse(templ, CKA_UNWRAP) && IsFalse(templ, CKA_DECRYPT)
                                      : IsFalse(templ, CKA_WRAP) && IsFalse(templ, CKA_ENCRYPT);
    *spec = signs && noExchange ? kCapiAtSignature : kCapiAtKeyExchange;
    if (isPrivate) {
      *bits = 8 * templ.GetValueLength(CKA_MODULUS);
    } else {
      templ.GetUlong(CKA_MODULUS_BITS, bits);
    }
    return CKR_OK;
  }
  if (keyType == CKK_EC) {
    const void* params = nullptr;
    u32 length = 0;
    if (templ.GetValueRef(CKA_EC_PARAMS, &params, &length) != CKR_OK) return CKR_FUNCTION_FAILED;
    for (u32 candidate = kCapiAtEcdsaP256; candidate <= kCapiAtEcdsaP521; ++candidate) {
      u8 oid[16];
      u32 oidLength = sizeof oid;
      if (!CurveOidForKeySpec(candidate, oid, &oidLength) || oidLength != length ||
          std::memcmp(oid, params, length) != 0)
        continue;
      const bool ecdh = !IsFalse(templ, CKA_DERIVE);
      *spec = signs && !ecdh ? candidate : candidate + 3;
      return CKR_OK;
    }
  }
  return CKR_FUNCTION_FAILED;
}

bool CTokenCSP::IsKeyExchangeSpec(u32 spec) { return spec < 2 || spec > 5; }

CK_RV CTokenCSP::WriteCertificate(const char* container, const CBuffer& certificate) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  ProviderKey provider;
  if (AcquireContext(&provider.context, container, 0) != CKR_OK) {
    TraceMessage("TokenCSP - Failed to open container (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  if (!advapi.CryptGetUserKey(provider.context, keySpec_, &provider.key)) {
    TraceMessage("TokenCSP - Failed to get %s key (%s)", CapiAlgShortName(keySpec_), LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  if (modes_ & kCspModeExternalCertificate) {
    if (StoreCertificate(container, certificate) != CKR_OK) return CKR_FUNCTION_FAILED;
  } else if (!advapi.CryptSetKeyParam(provider.key, kKpCertificate, certificate.GetData(), 0)) {
    TraceMessage("TokenCSP - Failed to set user key certificate (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  return AddCertificateObject(container, certificate) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CTokenCSP::WritePrivateKey(const char*, u32, const CAttributes&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCSP::WriteDataObject(const char*, bool, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCSP::CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle) {
  if (handle != nullptr) *handle = 0;
  if (!IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  u32 objectClass = 0xFFFFFFFF;
  templ.GetUlong(CKA_CLASS, &objectClass);
  if (objectClass == CKO_PUBLIC_KEY) return CKR_OK;
  if (objectClass != CKO_CERTIFICATE && objectClass != CKO_PRIVATE_KEY && objectClass != CKO_DATA)
    return CKR_FUNCTION_FAILED;
  Text container(objectClass == CKO_DATA ? NewContainerName() : GetContainerNameForTemplate(templ));
  if (!container) {
    TraceMessage("TokenCSP - Failed to get container name");
    return CKR_FUNCTION_FAILED;
  }
  if (objectClass == CKO_CERTIFICATE) {
    CBuffer value;
    CK_RV rv = templ.GetBuffer(CKA_VALUE, value);
    if (rv == CKR_OK) rv = WriteCertificate(container.get(), value);
    if (rv != CKR_OK) {
      TraceMessage("TokenCSP - Failed to write certificate");
      return rv == CKR_FUNCTION_NOT_SUPPORTED ? rv : CKR_FUNCTION_FAILED;
    }
    if (handle != nullptr) {
      CAttributes search;
      search.Allocate(4, 64 + value.GetLength() + static_cast<u32>(std::strlen(container.get())));
      search.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
      search.SetValue(CKA_ID, container.get(), static_cast<u32>(std::strlen(container.get())));
      search.SetBuffer(CKA_VALUE, value);
      u32 count = 1;
      u32 found = 0;
      objects_.FindObjects(search, &found, &count, 0, true);
      if (count != 0) *handle = found;
    }
    return CKR_OK;
  }
  if (objectClass == CKO_PRIVATE_KEY) {
    u32 spec = 0;
    u32 bits = 0;
    if (GetKeySpec(templ, &spec, &bits) != CKR_OK) {
      TraceMessage("TokenCSP - Failed to get key type");
      return CKR_FUNCTION_FAILED;
    }
    const CK_RV rv = WritePrivateKey(container.get(), spec, templ);
    if (rv != CKR_OK) TraceMessage("TokenCSP - Failed to write private key");
    return rv;
  }
  CBuffer application, label, objectId, value, encoded;
  if (templ.Has(CKA_APPLICATION)) templ.GetBuffer(CKA_APPLICATION, application);
  if (templ.Has(CKA_LABEL)) templ.GetBuffer(CKA_LABEL, label);
  if (templ.Has(CKA_OBJECT_ID)) templ.GetBuffer(CKA_OBJECT_ID, objectId);
  if (templ.Has(CKA_VALUE)) templ.GetBuffer(CKA_VALUE, value);
  CK_RV rv = TokenCspEncodeDataObject(application, label, objectId, value, encoded);
  if (rv == CKR_OK) rv = WriteDataObject(container.get(), templ.EqualsBool(CKA_PRIVATE, true), encoded);
  if (rv != CKR_OK) TraceMessage("TokenCSP - Failed to write data object");
  return rv;
}

CK_RV CTokenCSP::SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes) {
  LockGuard guard(*this);
  if (attributes.GetCount() != 1 || !attributes.Has(CKA_VALUE)) return CKR_FUNCTION_NOT_SUPPORTED;
  CObject* object = objects_.AcquireObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const bool isData = object->EqualsUlong(CKA_CLASS, CKO_DATA) && object->GetValueLength(CKA_OBJECT_ID) == 0;
  const bool isSerial = object->EqualsString(CKA_LABEL, kSerialLabel);
  objects_.Release(handle);
  if (!isData) return CKR_FUNCTION_FAILED;
  CBuffer value;
  CK_RV rv = attributes.GetBuffer(CKA_VALUE, value);
  if (rv != CKR_OK) return rv;
  if (isSerial) {
    CBuffer text;
    rv = text.Assign(value);
    if (rv == CKR_OK) rv = text.AppendByte(0);
    if (rv == CKR_OK) rv = StoreSerialNumber(reinterpret_cast<const char*>(text.GetData()));
  } else {
    rv = UpdateDataObject(handle, value);
  }
  if (rv != CKR_OK) return rv;
  object = objects_.AcquireObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  rv = object->Merge(attributes, true);
  objects_.Release(handle);
  return rv;
}

CK_RV CTokenCSP::DeleteCertificate(CK_OBJECT_HANDLE handle) {
  Text container(GetContainerName(handle));
  CObject* object = objects_.AcquireObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  CBuffer value;
  object->GetBuffer(CKA_VALUE, value);
  objects_.Release(handle);
  return container && DeleteStoredCertificate(container.get(), value) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CTokenCSP::DeleteKeyContainer(CK_OBJECT_HANDLE handle) {
  Text container(GetContainerName(handle));
  uintptr_t removed = 0;
  if (!container || AcquireContext(&removed, container.get(), kCryptDeleteKeyset) != CKR_OK) {
    TraceMessage("TokenCSP - Failed to delete container (%s)", LastErrorText());
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CTokenCSP::DeleteDataObject(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCSP::UpdateDataObject(CK_OBJECT_HANDLE, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCSP::DestroyObject(CK_OBJECT_HANDLE handle) {
  if (!IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  CObject* object = objects_.AcquireObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  u32 objectClass = 0xFFFFFFFF;
  object->GetUlong(CKA_CLASS, &objectClass);
  objects_.Release(handle);
  CK_RV rv = CKR_FUNCTION_FAILED;
  switch (objectClass) {
    case CKO_DATA: rv = DeleteDataObject(handle); break;
    case CKO_CERTIFICATE: rv = DeleteCertificate(handle); break;
    case CKO_PUBLIC_KEY: rv = CKR_OK; break;
    case CKO_PRIVATE_KEY: rv = DeleteKeyContainer(handle); break;
    default: break;
  }
  // What the provider still holds stays an object of the token.
  if (rv == CKR_OK) objects_.Remove(handle);
  return rv;
}

CK_RV CTokenCSP::ResetToken(const CBuffer& pin) {
  if (pin.GetLength() != 0 || !IsUserLoggedIn()) {
    const CK_RV rv = Login(CKU_USER, pin);
    if (rv != CKR_OK) {
      LockGuard guard(*this);
      objects_.RemoveAllObjects();
      loadedLoggedIn_ = false;
      objectsLoaded_ = false;
      LoadObjects();
      InitSerialNumber(false);
      return rv;
    }
  }
  LockGuard guard(*this);
  u32 handle = 0;
  while ((handle = objects_.NextHandle(handle)) != 0) {
    CObject* object = objects_.AcquireObject(handle);
    if (object == nullptr) continue;
    u32 objectClass = 0xFFFFFFFF;
    object->GetUlong(CKA_CLASS, &objectClass);
    CBuffer value;
    if (objectClass == CKO_CERTIFICATE) object->GetBuffer(CKA_VALUE, value);
    objects_.Release(handle);
    Text container(GetContainerName(handle));
    if (!container) continue;
    if (objectClass == CKO_CERTIFICATE) {
      DeleteStoredCertificate(container.get(), value);
    } else if (objectClass == CKO_DATA || objectClass == CKO_PRIVATE_KEY) {
      uintptr_t removed = 0;
      if (AcquireContext(&removed, container.get(), kCryptDeleteKeyset) != CKR_OK)
        TraceMessage("TokenCSP - Failed to delete container (%s)", LastErrorText());
    }
  }
  objects_.RemoveAllObjects();
  loadedLoggedIn_ = false;
  objectsLoaded_ = false;
  LoadObjects();
  return InitSerialNumber(false);
}

CEngine* CTokenCSP::CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
  CEngine* engine = nullptr;
  switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      engine = new (std::nothrow) CEngineKeyGenRsaLocal(session, mechanism, this);
      break;
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      engine = new (std::nothrow) CEngineRsaLocal(session, mechanism, kPaddingPkcs1, this);
      break;
    case CKM_RSA_PKCS_OAEP:
      engine = new (std::nothrow) CEngineRsaLocal(session, CKM_RSA_X_509, kPaddingOaep, this);
      break;
    default:
      return CToken::CreateEngine(mechanism, session);
  }
  if (engine == nullptr) TraceMessage("TokenCSP - Mechanism not supported");
  return engine;
}
