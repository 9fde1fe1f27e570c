#include "rpc/TlsServerKey.h"

#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "rpc/SerializePKCS11.h"
#include "rpc/TlsContext.h"

namespace {

constexpr CK_ATTRIBUTE_TYPE kAccessAttribute = 0xFFFF000A;

bool FindOne(CSerializePKCS11* p11, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
             CK_OBJECT_HANDLE* object) {
  if (p11->C_FindObjectsInit(session, templ, count) != CKR_OK) return false;
  CK_OBJECT_HANDLE found[2] = {};
  CK_ULONG n = 0;
  const CK_RV rv = p11->C_FindObjects(session, found, 2, &n);
  p11->C_FindObjectsFinal(session);
  if (rv != CKR_OK || n != 1) return false;
  *object = found[0];
  return true;
}

bool IsLoggedIn(CSerializePKCS11* p11, CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  return p11->C_GetSessionInfo(session, &info) == CKR_OK &&
         (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

// A session that the token dropped, or a login it lost.
bool IsLost(CK_RV rv) {
  switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TlsFindKey(CSerializePKCS11* p11, const TlsCertificate* certificate, bool publicKey,
                CK_SESSION_HANDLE* sessionOut, CK_OBJECT_HANDLE* keyOut, CK_KEY_TYPE* keyType) {
  CK_SESSION_HANDLE session = 0;
  if (!p11 || !certificate ||
      p11->C_OpenSession(certificate->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return false;
  bool ok = publicKey || IsLoggedIn(p11, session) ||
            (certificate->pin && p11->C_Login(session, CKU_USER, reinterpret_cast<u8*>(certificate->pin),
                                              static_cast<CK_ULONG>(std::strlen(certificate->pin))) == CKR_OK);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL yes = 1;
  const CK_ULONG accessLength = certificate->access ? static_cast<CK_ULONG>(std::strlen(certificate->access)) : 0;
  CK_ATTRIBUTE certTemplate[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_VALUE, certificate->certificate, certificate->length},
                                 {kAccessAttribute, certificate->access, accessLength}};
  CK_OBJECT_HANDLE object = 0;
  ok = ok && FindOne(p11, session, certTemplate, certificate->access ? 4 : 3, &object);
  u8 id[256];
  CK_ATTRIBUTE idAttribute{CKA_ID, nullptr, 0};
  ok = ok && p11->C_GetAttributeValue(session, object, &idAttribute, 1) == CKR_OK &&
       idAttribute.ulValueLen <= sizeof id;
  idAttribute.pValue = id;
  ok = ok && p11->C_GetAttributeValue(session, object, &idAttribute, 1) == CKR_OK;
  CK_OBJECT_CLASS keyClass = publicKey ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_ID, id, idAttribute.ulValueLen},
                                {kAccessAttribute, certificate->access, accessLength}};
  CK_OBJECT_HANDLE key = 0;
  ok = ok && FindOne(p11, session, keyTemplate, certificate->access ? 4 : 3, &key);
  if (ok && keyType) {
    CK_ATTRIBUTE type{CKA_KEY_TYPE, keyType, sizeof *keyType};
    if (p11->C_GetAttributeValue(session, key, &type, 1) != CKR_OK) *keyType = 0;
  }
  if (!ok) {
    p11->C_CloseSession(session);
    return false;
  }
  *sessionOut = session;
  *keyOut = key;
  return true;
}

CTlsServerKey::CTlsServerKey(CSerializePKCS11* wrapper, const TlsCertificate& certificate)
    : wrapper_(wrapper),
      slot_(certificate.slot),
      certificate_(certificate.certificate, certificate.certificate + certificate.length),
      pin_(certificate.pin ? certificate.pin : ""),
      hasPin_(certificate.pin != nullptr),
      access_(certificate.access ? certificate.access : ""),
      hasAccess_(certificate.access != nullptr) {}

CTlsServerKey::~CTlsServerKey() {
  Close();
  if (!pin_.empty()) SecureWipe(pin_.data(), static_cast<u32>(pin_.size()));
}

void CTlsServerKey::AddRef() { ++references_; }

void CTlsServerKey::Release() {
  if (--references_ == 0) delete this;
}

bool CTlsServerKey::Open() {
  TlsCertificate certificate{slot_,   certificate_.data(), static_cast<u32>(certificate_.size()),
                             hasPin_ ? pin_.data() : nullptr, hasAccess_ ? access_.data() : nullptr,
                             nullptr};
  CK_SESSION_HANDLE session = 0;
  if (wrapper_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
  // A login of the token that was there before stays its owner's.
  const bool before = IsLoggedIn(wrapper_, session);
  wrapper_->C_CloseSession(session);
  CK_OBJECT_HANDLE key = 0;
  if (!TlsFindKey(wrapper_, &certificate, false, &session, &key, nullptr)) {
    TraceMessage("TLS - Server key not found");
    return false;
  }
  session_ = session;
  key_ = key;
  loggedInHere_ = !before && hasPin_;
  return true;
}

void CTlsServerKey::Close() {
  if (!session_) return;
  if (loggedInHere_ && IsLoggedIn(wrapper_, session_)) wrapper_->C_Logout(session_);
  wrapper_->C_CloseSession(session_);
  session_ = 0;
  key_ = 0;
  loggedInHere_ = false;
}

CK_RV CTlsServerKey::Run(const Step& step) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!session_ && !Open()) return CKR_FUNCTION_FAILED;
  CK_RV rv = step(wrapper_, session_, key_);
  if (!IsLost(rv)) return rv;
  // The token dropped the session or its login: once more on a new one.
  Close();
  if (!Open()) return rv;
  return step(wrapper_, session_, key_);
}
