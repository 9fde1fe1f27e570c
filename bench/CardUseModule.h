// A whole use of a card through one PKCS#11 module, C_Initialize to
// C_Finalize: the token waited for, every certificate it offers listed and
// read, one login and one signature with the key of the user's
// certificate. The card's mechanism and signed input are given.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CardModule.h"

class CardUseModule : public CardModule {
 public:
  using Bytes = std::vector<u8>;

  // signatureLength: the length a signature must have; 0 takes any but
  // an empty one.
  CardUseModule(const char* name, const char* pin, host::CK_MECHANISM_TYPE mechanism, Bytes input,
                host::CK_ULONG signatureLength)
      : CardModule(name),
        pin_(pin),
        mechanism_(mechanism),
        input_(std::move(input)),
        signatureLength_(signatureLength) {}

  // False (with the failing step in Error()) when a step failed.
  bool UseCard(const std::string& reader, const Bytes& userCertificate) {
    if (f_->C_Initialize(nullptr) != 0) return Fail("C_Initialize failed");
    const bool ok = UseToken(reader, userCertificate);
    f_->C_Finalize(nullptr);
    return ok;
  }

 private:
  bool UseToken(const std::string& reader, const Bytes& userCertificate) {
    host::CK_SLOT_ID slot = 0;
    if (!WaitForSlot(reader, &slot, 1000, 10000)) return Fail("no token in " + reader);
    host::CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Fail("C_OpenSession failed");
    Bytes id;
    const char* step = "the certificate list";
    bool ok = ReadCertificates(session, userCertificate, &id) && !id.empty();
    host::CK_OBJECT_HANDLE key = 0;
    if (ok) {
      step = "C_Login";
      ok = f_->C_Login(session, CKU_USER, Text(pin_), std::strlen(pin_)) == 0;
    }
    if (ok) {
      step = "the private key";
      host::CK_ULONG cls = CKO_PRIVATE_KEY;
      host::CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
      ok = FindObjects(session, byId, 2, &key, 1) == 1;
    }
    if (ok) {
      step = "the signature";
      host::CK_MECHANISM mechanism{mechanism_, nullptr, 0};
      unsigned char signature[512];
      host::CK_ULONG length = sizeof signature;
      ok = f_->C_SignInit(session, &mechanism, key) == 0 &&
           f_->C_Sign(session, input_.data(), input_.size(), signature, &length) == 0 &&
           (signatureLength_ ? length == signatureLength_ : length > 0);
    }
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    return ok || Fail(std::string(step) + " failed");
  }

  // Every certificate's value; the ID of the user's certificate to *id.
  bool ReadCertificates(host::CK_SESSION_HANDLE session, const Bytes& userCertificate, Bytes* id) {
    host::CK_ULONG cls = CKO_CERTIFICATE;
    host::CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
    host::CK_OBJECT_HANDLE certs[16];
    const host::CK_ULONG found = FindObjects(session, &byClass, 1, certs, 16);
    for (host::CK_ULONG i = 0; i < found; ++i) {
      unsigned char value[4096];
      unsigned char idBytes[64];
      host::CK_ATTRIBUTE attributes[] = {{CKA_VALUE, value, sizeof value}, {CKA_ID, idBytes, sizeof idBytes}};
      if (f_->C_GetAttributeValue(session, certs[i], attributes, 2) != 0) return false;
      if (Bytes(value, value + attributes[0].ulValueLen) == userCertificate)
        id->assign(idBytes, idBytes + attributes[1].ulValueLen);
    }
    return found > 0;
  }

  const char* pin_;
  host::CK_MECHANISM_TYPE mechanism_;
  Bytes input_;
  host::CK_ULONG signatureLength_;
};
