#include "pkcs11/Pkcs12KeyId.h"

#include <cstring>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "pki/Pkcs12Import.h"

namespace {

constexpr u32 kKeyIdentifierLength = 8;
constexpr u32 kPublicKeyInfoMax = 4096;

const Pkcs12Bag* FindBag(const Pkcs12Data& data, const u8* bytes, u32 length) {
  const u32 count = data.bagCount < kPkcs12MaxBags ? data.bagCount : kPkcs12MaxBags;
  for (u32 i = 0; i < count; ++i) {
    const Pkcs12Bag& bag = data.bags[i];
    const DerValue& value = bag.kind == kPkcs12BagKey ? bag.key : bag.certificate;
    if ((bag.kind == kPkcs12BagKey || bag.kind == kPkcs12BagCertificate) && value.length == length &&
        length > 0 && std::memcmp(value.data, bytes, length) == 0)
      return &bag;
  }
  return nullptr;
}

}  // namespace

bool Pkcs12GetTokenKeyId(CK_SESSION_HANDLE session, const u8* publicKeyInfo, u32 length, u8* id,
                         u32* idLength) {
  if (!publicKeyInfo || !id || !idLength || session == 0) return false;
  CK_OBJECT_HANDLE key = 0;
  if (!HelperPkcs11FindKeyByKeyPair(publicKeyInfo, length, session, false, &key)) return false;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_GetAttributeValue) return false;
  CK_ATTRIBUTE attribute{CKA_ID, id, *idLength};
  if (functions->C_GetAttributeValue(session, key, &attribute, 1) != CKR_OK) return false;
  *idLength = static_cast<u32>(attribute.ulValueLen);
  return *idLength > 0;
}

bool Pkcs12GetKeyId(const Pkcs12Data& data, CK_SESSION_HANDLE session, const u8* bag, u32 length, u8* id,
                    u32* idLength) {
  if (!bag || !id || !idLength) return false;
  const Pkcs12Bag* found = FindBag(data, bag, length);
  if (found && found->kind == kPkcs12BagKey) {
    const u8* certificate = nullptr;
    u32 certificateLength = 0;
    if (!Pkcs12FindCertificateForKey(data, found->key.data, found->key.length, &certificate,
                                     &certificateLength))
      return false;
    found = FindBag(data, certificate, certificateLength);
  }
  if (!found || found->kind != kPkcs12BagCertificate) return false;

  CDerCertificate certificate;
  if (certificate.Load(found->certificate.data, found->certificate.length) != kDerOk) return false;
  std::vector<u8> info(kPublicKeyInfoMax);
  u32 infoLength = kPublicKeyInfoMax;
  if (certificate.GetPublicKeyInfo(info.data(), &infoLength) != kDerOk) return false;
  u32 tokenLength = *idLength;
  if (Pkcs12GetTokenKeyId(session, info.data(), infoLength, id, &tokenLength)) {
    *idLength = tokenLength;
    return true;
  }
  CDerKeyPair pair;
  u8 identifier[kKeyIdentifierLength] = {};
  if (pair.Load(info.data(), infoLength) != kDerOk ||
      !pair.GetKeyIdentifier(identifier, kKeyIdentifierLength))
    return false;
  const u32 take = *idLength < kKeyIdentifierLength ? *idLength : kKeyIdentifierLength;
  std::memcpy(id, identifier, take);
  *idLength = take;
  return take > 0;
}
