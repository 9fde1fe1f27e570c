#include "pkcs11/HelperPkcs11Write.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Encoding.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Texts.h"
#include "pki/Certificate.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "profiles/OberthurContainers.h"

namespace {

using Bytes = std::vector<u8>;

constexpr CK_OBJECT_CLASS kPkcs12Class = 0xFFFF0001;
constexpr u32 kIdMax = 64;
constexpr u32 kKeyIdLength = 8;
CK_BBOOL g_true = 1;

const CK_FUNCTION_LIST* Fns() { return HelperPkcs11GetFunctions(); }

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// Text that begins with "M" is Base64; anything else is used as it stands.
Bytes Decoded(const u8* data, u32 length) {
  if (!data || length == 0) return {};
  if (data[0] != 'M') return Bytes(data, data + length);
  Bytes out(length);
  const int n = Base64DecodeTo(out.data(), length, reinterpret_cast<const char*>(data), length);
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Token management around one writing operation, ended with a refresh.
class Management {
 public:
  Management() : begun_(HelperPkcs11BeginTokenManagement(false) == CKR_OK) {}
  ~Management() {
    if (begun_) HelperPkcs11EndTokenManagement(true);
  }
  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;

 private:
  bool begun_;
};

// An open session that is closed with its owner.
class Session {
 public:
  Session() = default;
  ~Session() { HelperPkcs11CloseSession(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CK_RV Open(CK_SLOT_ID slot) { return HelperPkcs11OpenSession(slot, &handle_); }
  void Adopt(CK_SESSION_HANDLE handle) {
    HelperPkcs11CloseSession(handle_);
    handle_ = handle;
  }
  CK_SESSION_HANDLE Get() const { return handle_; }

 private:
  CK_SESSION_HANDLE handle_ = 0;
};

CK_RV LoginForWrite(void* parent, CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin,
                    CK_SLOT_ID slot, const u8* certificate, u32 length) {
  Pkcs11LoginRecord record{slot, certificate, length, 0};
  return HelperPkcs11LoginForWrite(parent, session, user, pin, &record);
}

// Where a write or delete goes: the requested slot unless the object's slot
// (or, without a PIN text, the reader's first slot) takes over.
CK_SLOT_ID ChooseSlot(CK_SLOT_ID requested, CK_SLOT_ID objectSlot, const char* pin, const char* notMoved,
                      const char* firstSlot, const char* keySlot) {
  CK_SLOT_ID chosen = requested ? requested : objectSlot;
  if (objectSlot == 0) return chosen;
  if (pin && pin[0]) {
    if (objectSlot != chosen) TraceMessage(notMoved, static_cast<u32>(objectSlot), static_cast<u32>(chosen));
    return chosen;
  }
  CK_SLOT_ID mapped = objectSlot;
  if (HelperPkcs11MapWriteToFirstSlot(&mapped)) {
    TraceMessage(firstSlot, static_cast<u32>(objectSlot), static_cast<u32>(mapped));
    return mapped;
  }
  if (objectSlot != chosen) {
    TraceMessage(keySlot, static_cast<u32>(requested), static_cast<u32>(objectSlot));
    return objectSlot;
  }
  return chosen;
}

bool IsOberthurIasEcc(CK_SESSION_HANDLE session) {
  const CK_FUNCTION_LIST* functions = Fns();
  CK_SESSION_INFO session_info{};
  CK_TOKEN_INFO info{};
  if (!functions || functions->C_GetSessionInfo(session, &session_info) != CKR_OK ||
      functions->C_GetTokenInfo(session_info.slotID, &info) != CKR_OK)
    return false;
  return std::memcmp(info.manufacturerID, "Oberthur", 8) == 0 && std::memcmp(info.model, "IAS ECC", 7) == 0;
}

bool ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* value) {
  const CK_FUNCTION_LIST* functions = Fns();
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == 0xFFFFFFFF) return false;
  value->assign(a.ulValueLen, 0);
  a.pValue = value->data();
  return functions->C_GetAttributeValue(session, object, &a, 1) == CKR_OK;
}

CK_RV DestroyPair(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  const CK_FUNCTION_LIST* functions = Fns();
  CK_OBJECT_HANDLE privateKey = 0;
  if (HelperPkcs11FindKeyForObject(session, key, true, &privateKey) && privateKey != key) {
    const CK_RV rv = functions->C_DestroyObject(session, privateKey);
    if (rv != CKR_OK) return rv;
  }
  return functions->C_DestroyObject(session, key);
}

}  // namespace

bool HelperPkcs11RecordKeyContainer(CK_SESSION_HANDLE session, u8 keyUsage, const u8* id, u32 idLength) {
  return IsOberthurIasEcc(session) && OberthurSetKeyContainer(session, keyUsage, id, idLength);
}

bool HelperPkcs11RemoveKeyContainer(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate) {
  if (!IsOberthurIasEcc(session)) return false;
  Bytes id;
  return ReadValue(session, certificate, CKA_ID, &id) &&
         OberthurRemoveKeyContainer(session, id.data(), static_cast<u32>(id.size()));
}

CK_RV HelperPkcs11WriteCertificate(void* parent, const char* pin, CK_SLOT_ID slot, const u8* certificate,
                                   u32 length, const char* label) {
  const Bytes der = Decoded(certificate, length);
  if (der.empty()) return CKR_ARGUMENTS_BAD;
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Management management;
  const u32 derLength = static_cast<u32>(der.size());

  // The certificate takes the identifier and the token flag of its key.
  u8 id[kIdMax];
  CK_ULONG idLength = 0;
  CK_BBOOL token = 1;
  CK_SLOT_ID keySlot = slot;
  {
    Session keySession;
    CK_SESSION_HANDLE found = 0;
    CK_OBJECT_HANDLE key = 0;
    if (HelperPkcs11FindPublicKeyForCertificate(der.data(), derLength, false, &keySlot, &found, &key)) {
      keySession.Adopt(found);
      CK_ATTRIBUTE read[] = {Attr(CKA_ID, id, sizeof id), Attr(CKA_TOKEN, &token, 1)};
      if (functions->C_GetAttributeValue(found, key, read, 2) == CKR_OK) idLength = read[0].ulValueLen;
    } else {
      keySlot = 0;
    }
  }
  CK_SLOT_ID chosen = ChooseSlot(slot, keySlot, pin,
                                 "HelperPKCS11 - Will not write certificate to key slot (changed from %u to %u)",
                                 "HelperPKCS11 - Will use first slot for write certificate (changed from %u to %u)",
                                 "HelperPKCS11 - Will use key slot for write certificate (changed from %u to %u)");
  if (chosen == 0) chosen = HelperPkcs11SelectSlot();
  Session session;
  CK_RV rv = session.Open(chosen);
  if (rv != CKR_OK) return rv;
  rv = LoginForWrite(parent, session.Get(), CKU_USER, pin, chosen, der.data(), derLength);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  u32 certificateType = 0;
  CK_ATTRIBUTE t[7] = {Attr(CKA_ID, id, idLength),
                       Attr(CKA_TOKEN, &token, 1),
                       Attr(CKA_CLASS, &certificateClass, 4),
                       Attr(CKA_CERTIFICATE_TYPE, &certificateType, 4),
                       Attr(CKA_VALUE, der.data(), der.size())};
  CK_ULONG count = 5;
  if (label) t[count++] = Attr(CKA_LABEL, label, std::strlen(label));
  // The built-in tokens take the subject from the value; other libraries
  // want it given, as the standard asks for an X.509 certificate.
  CDerCertificate decoded;
  if (!HelperPkcs11IsBuiltIn() && decoded.Load(der.data(), derLength) == 0 && decoded.subject.data)
    t[count++] = Attr(CKA_SUBJECT, decoded.subject.data, decoded.subject.length);
  CK_OBJECT_HANDLE object = 0;
  rv = functions->C_CreateObject(session.Get(), t, count, &object);
  if (rv == CKR_OK) {
    u8 usage = 0;
    CertificateGetKeyUsage(der.data(), derLength, &usage);
    HelperPkcs11RecordKeyContainer(session.Get(), usage, id, static_cast<u32>(idLength));
  }
  return rv;
}

CK_RV HelperPkcs11DeleteCertificate(void* parent, const char* pin, CK_SLOT_ID slot, const u8* certificate,
                                    u32 length) {
  const Bytes der = Decoded(certificate, length);
  if (der.empty()) return CKR_ARGUMENTS_BAD;
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const u32 derLength = static_cast<u32>(der.size());
  CK_SLOT_ID certificateSlot = slot;
  Session first;
  CK_SESSION_HANDLE found = 0;
  CK_OBJECT_HANDLE handle = 0;
  if (!HelperPkcs11FindCertificate(der.data(), derLength, &certificateSlot, &found, &handle))
    return CKR_FUNCTION_FAILED;
  first.Adopt(found);
  const CK_SLOT_ID chosen =
      ChooseSlot(slot, certificateSlot, pin,
                 "HelperPKCS11 - Will not delete certificate on key slot (changed from %u to %u)",
                 "HelperPKCS11 - Will use first slot for delete certificate (changed from %u to %u)",
                 "HelperPKCS11 - Will use key slot for delete certificate (changed from %u to %u)");
  Session second;
  CK_SESSION_HANDLE used = first.Get();
  if (chosen != certificateSlot) {
    const CK_RV rv = second.Open(chosen);
    if (rv != CKR_OK) {
      TraceMessage("HelperPKCS11 - Failed to open second session (0x%.8X)", static_cast<u32>(rv));
      return rv;
    }
    used = second.Get();
    // The same certificate as the second slot shows it.
    CK_OBJECT_HANDLE there = 0;
    if (HelperPkcs11FindCertificateByValue(used, der.data(), derLength, &there)) handle = there;
  }
  CK_RV rv = LoginForWrite(parent, used, CKU_USER, pin, chosen, der.data(), derLength);
  if (rv != CKR_OK) return rv;
  HelperPkcs11RemoveKeyContainer(used, handle);
  return functions->C_DestroyObject(used, handle);
}

CK_RV HelperPkcs11ImportRsaKeyPair(void* parent, const char* pin, CK_SLOT_ID slot, bool token, const u8* key,
                                   u32 length, const char* label) {
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CDerKeyPair pair;
  if (!key || length == 0 || pair.Load(key, length) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  const DerKeyComponent* parts[] = {&pair.modulus,  &pair.publicExp, &pair.privateExp, &pair.prime1,
                                    &pair.prime2,   &pair.exponent1, &pair.exponent2,  &pair.coefficient};
  for (const DerKeyComponent* part : parts) {
    if (!part->value.data || part->value.length == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  u8 id[kKeyIdLength];
  u32 idLength = sizeof id;
  if (!CertificateGetSha1(pair.modulus.value.data, pair.modulus.value.length, id, &idLength))
    return CKR_FUNCTION_FAILED;
  if (slot == 0) slot = HelperPkcs11SelectSlot();
  Session session;
  CK_RV rv = session.Open(slot);
  if (rv != CKR_OK) return rv;
  rv = LoginForWrite(parent, session.Get(), CKU_USER, pin, slot, nullptr, 0);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
  u32 keyType = CKK_RSA;
  CK_BBOOL onToken = token ? 1 : 0;
  auto value = [](const DerKeyComponent& part, CK_ATTRIBUTE_TYPE type) {
    return Attr(type, part.value.data, part.value.length);
  };
  const size_t labelLength = label ? std::strlen(label) : 0;
  CK_ATTRIBUTE privateTemplate[] = {Attr(CKA_ID, id, idLength),
                                    Attr(CKA_CLASS, &privateClass, 4),
                                    Attr(CKA_KEY_TYPE, &keyType, 4),
                                    Attr(CKA_TOKEN, &onToken, 1),
                                    Attr(CKA_SIGN, &g_true, 1),
                                    Attr(CKA_SIGN_RECOVER, &g_true, 1),
                                    Attr(CKA_DECRYPT, &g_true, 1),
                                    Attr(CKA_UNWRAP, &g_true, 1),
                                    value(pair.modulus, CKA_MODULUS),
                                    value(pair.publicExp, CKA_PUBLIC_EXPONENT),
                                    value(pair.privateExp, CKA_PRIVATE_EXPONENT),
                                    value(pair.prime1, CKA_PRIME_1),
                                    value(pair.prime2, CKA_PRIME_2),
                                    value(pair.exponent1, CKA_EXPONENT_1),
                                    value(pair.exponent2, CKA_EXPONENT_2),
                                    value(pair.coefficient, CKA_COEFFICIENT),
                                    Attr(CKA_PRIVATE, &g_true, 1),
                                    Attr(CKA_SENSITIVE, &g_true, 1),
                                    Attr(CKA_EXTRACTABLE, &g_true, 1),
                                    Attr(CKA_LABEL, label, labelLength)};
  CK_ATTRIBUTE publicTemplate[] = {Attr(CKA_ID, id, idLength),
                                   Attr(CKA_CLASS, &publicClass, 4),
                                   Attr(CKA_KEY_TYPE, &keyType, 4),
                                   Attr(CKA_TOKEN, &onToken, 1),
                                   Attr(CKA_VERIFY, &g_true, 1),
                                   Attr(CKA_VERIFY_RECOVER, &g_true, 1),
                                   Attr(CKA_ENCRYPT, &g_true, 1),
                                   Attr(CKA_WRAP, &g_true, 1),
                                   value(pair.modulus, CKA_MODULUS),
                                   value(pair.publicExp, CKA_PUBLIC_EXPONENT),
                                   Attr(CKA_LABEL, label, labelLength)};
  const CK_ULONG privateCount = sizeof privateTemplate / sizeof privateTemplate[0] - (label ? 0 : 1);
  const CK_ULONG publicCount = sizeof publicTemplate / sizeof publicTemplate[0] - (label ? 0 : 1);
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  rv = functions->C_CreateObject(session.Get(), privateTemplate, privateCount, &privateKey);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to create private key object");
    return rv;
  }
  rv = functions->C_CreateObject(session.Get(), publicTemplate, publicCount, &publicKey);
  if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to create public key object");
  return rv;
}

CK_RV HelperPkcs11ImportPkcs12(CK_SLOT_ID slot, bool extractable, bool user, const char* pin,
                               const char* passPhrase, const char* label, const u8* data, u32 length) {
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Management management;
  Bytes bytes = Decoded(data, length);
  if (bytes.empty()) return CKR_ARGUMENTS_BAD;
  Session session;
  CK_RV rv = session.Open(slot);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to open session");
    return rv;
  }
  rv = LoginForWrite(nullptr, session.Get(), user ? CKU_USER : CKU_SO, pin, slot, nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to login session");
    return rv;
  }
  CK_OBJECT_CLASS objectClass = kPkcs12Class;
  CK_BBOOL canExtract = extractable ? 1 : 0;
  CK_ATTRIBUTE t[7];
  CK_ULONG count = 0;
  t[count++] = Attr(CKA_CLASS, &objectClass, 4);
  t[count++] = Attr(CKA_TOKEN, &g_true, 1);
  if (label) t[count++] = Attr(CKA_LABEL, label, std::strlen(label));
  if (passPhrase) t[count++] = Attr(CKA_PASSWORD, passPhrase, std::strlen(passPhrase));
  t[count++] = Attr(CKA_VALUE, bytes.data(), bytes.size());
  t[count++] = Attr(CKA_PRIVATE, &g_true, 1);
  t[count++] = Attr(CKA_EXTRACTABLE, &canExtract, 1);
  CK_OBJECT_HANDLE object = 0;
  rv = functions->C_CreateObject(session.Get(), t, count, &object);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to create pkcs12 object");
    return rv;
  }
  Bytes certificate, id;
  if (ReadValue(session.Get(), object, CKA_VALUE, &certificate) && ReadValue(session.Get(), object, CKA_ID, &id)) {
    u8 usage = 0;
    CertificateGetKeyUsage(certificate.data(), static_cast<u32>(certificate.size()), &usage);
    HelperPkcs11RecordKeyContainer(session.Get(), usage, id.data(), static_cast<u32>(id.size()));
  }
  return CKR_OK;
}

CK_RV HelperPkcs11DeleteKeyPair(void* parent, const char* pin, CK_SLOT_ID slot, CK_OBJECT_HANDLE key) {
  if (!Fns()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Management management;
  Session session;
  CK_RV rv = session.Open(slot);
  if (rv != CKR_OK) return rv;
  rv = LoginForWrite(parent, session.Get(), CKU_USER, pin, slot, nullptr, 0);
  if (rv != CKR_OK) return rv;
  return DestroyPair(session.Get(), key);
}

CK_RV HelperPkcs11DeleteKeyPairById(void* parent, const char* pin, CK_SLOT_ID slot, const u8* id,
                                    u32 idLength) {
  if (!Fns()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Management management;
  Session session;
  CK_RV rv = session.Open(slot);
  if (rv != CKR_OK) return rv;
  rv = LoginForWrite(parent, session.Get(), CKU_USER, pin, slot, nullptr, 0);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE key = 0;
  if (!HelperPkcs11FindKeyById(session.Get(), id, idLength, false, &key)) return CKR_FUNCTION_FAILED;
  return DestroyPair(session.Get(), key);
}

u32 HelperPkcs11DeleteAllObjects(CK_SLOT_ID slot) {
  const CK_FUNCTION_LIST* functions = Fns();
  Session session;
  if (!functions || session.Open(slot) != CKR_OK) return 0;
  u32 destroyed = 0;
  for (CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_DATA}) {
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &objectClass, 4), Attr(CKA_TOKEN, &g_true, 1)};
    for (CK_OBJECT_HANDLE handle : HelperPkcs11FindObjects(session.Get(), t, 2)) {
      if (functions->C_DestroyObject(session.Get(), handle) == CKR_OK) ++destroyed;
    }
  }
  return destroyed;
}
