// A whole use of a card through one PKCS#11 module, C_Initialize to
// C_Finalize: the token waited for, every certificate it offers listed and
// read, one login and one signature with the key of the user's
// certificate. The use names the mechanism and the signed input.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CardModule.h"

// What one use signs, and with which key.
struct CardUse {
  using Bytes = std::vector<u8>;
  // The benchmark's operation name.
  std::string operation;
  host::CK_MECHANISM_TYPE mechanism;
  // Empty: the use ends at the key, no signature.
  Bytes input;
  // The length a signature must have; 0 takes any but an empty one.
  host::CK_ULONG signatureLength;
  // The value of the certificate whose key signs; empty: the token's
  // first private key signs, no certificate read.
  Bytes certificate;
  // False where OpenSC's module offers no way to do this use on the card:
  // vemox alone.
  bool openSc = true;
};

class CardUseModule : public CardModule {
 public:
  using Bytes = std::vector<u8>;

  CardUseModule(const char* name, const char* pin) : CardModule(name), pin_(pin) {}

  // False (with the failing step in Error()) when a step failed.
  bool UseCard(const std::string& reader, const CardUse& use) {
    if (f_->C_Initialize(nullptr) != 0) return Fail("C_Initialize failed");
    const bool ok = UseToken(reader, use);
    f_->C_Finalize(nullptr);
    return ok;
  }

 private:
  bool UseToken(const std::string& reader, const CardUse& use) {
    host::CK_SLOT_ID slot = 0;
    if (!WaitForSlot(reader, &slot, 1000, 10000)) return Fail("no token in " + reader);
    host::CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Fail("C_OpenSession failed");
    Bytes id;
    const char* step = "the certificate list";
    // A card issued without certificates signs with its first key.
    bool ok = use.certificate.empty() || (ReadCertificates(session, use.certificate, &id) && !id.empty());
    host::CK_OBJECT_HANDLE key = 0;
    if (ok) {
      step = "C_Login";
      ok = f_->C_Login(session, CKU_USER, Text(pin_), std::strlen(pin_)) == 0;
    }
    if (ok) {
      step = "the private key";
      host::CK_ULONG cls = CKO_PRIVATE_KEY;
      host::CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
      ok = FindObjects(session, byId, id.empty() ? 1 : 2, &key, 1) == 1;
    }
    if (ok && !use.input.empty()) {
      step = "the signature";
      host::CK_MECHANISM mechanism{use.mechanism, nullptr, 0};
      unsigned char signature[512];
      host::CK_ULONG length = sizeof signature;
      ok =
          f_->C_SignInit(session, &mechanism, key) == 0 && ContextLogin(session, key) &&
          f_->C_Sign(session, const_cast<u8*>(use.input.data()), use.input.size(), signature, &length) == 0 &&
          (use.signatureLength ? length == use.signatureLength : length > 0);
    }
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    return ok || Fail(std::string(step) + " failed");
  }

  // A key that asks for the PIN before each use gets it.
  bool ContextLogin(host::CK_SESSION_HANDLE session, host::CK_OBJECT_HANDLE key) {
    unsigned char always = 0;
    host::CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &always, 1};
    if (f_->C_GetAttributeValue(session, key, &attribute, 1) != 0 || !always) return true;
    return f_->C_Login(session, CKU_CONTEXT_SPECIFIC, Text(pin_), std::strlen(pin_)) == 0;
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
};
