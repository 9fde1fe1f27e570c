// The CryptoAPI provider's tests on soft tokens of the built-in PKCS#11
// provider: tokens made in a private root before the provider starts, key
// pairs generated on them with a certificate of the public key beside each,
// and the provider's use of PKCS#11 held for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CapiStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "tokens/CertList.h"
#include "tokens/SoftTokenTestSupport.h"
#include "winprov/CspSettings.h"
#include "winprov/CspTestSupport.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHandleTables.h"

struct SoftKey {
  u32 slot = 0;
  std::vector<u8> id;
  std::vector<u8> der;  // empty: a key without a certificate
  std::string thumbprint;
};

class CspSoftFixture : public softtoken::SoftTokenFixture {
 protected:
  static constexpr char kPin[] = "1357";

  void SetUp() override {
    SoftTokenFixture::SetUp();
    CapiRegisterCertificateCalls();
    Configure("");
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    CspTestEndContexts();
    CspFreeSettings();
    SoftTokenFixture::TearDown();
  }

  // The configuration: soft tokens only, and the provider's section (with
  // the tokens' PIN as its default unless asked otherwise).
  void Configure(const std::string& csp, bool withPin = true) {
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[TokenVSC]\nPinFailMode=0x00000A03\n"
          "[CSP]\n" +
              (withPin ? "DefaultPin=" + std::string(kPin) + "\n" : std::string()) + csp);
    ClearPathCaches();
    CspFreeSettings();
  }

  // Before Start: a soft token with the PIN.
  void MakeToken(const char* label) { ASSERT_NE(Ready(label, 0x40, kPin), nullptr) << label; }

  // The provider's use of PKCS#11, as a context takes it.
  void Start() {
    ASSERT_FALSE(WrapperPkcs11Get().IsLoaded() && HelperPkcs11IsWrapperInitialized());
    ASSERT_TRUE(CspPkcs11Acquire("fixture"));
    fl_ = HelperPkcs11GetFunctions();
    ASSERT_NE(fl_, nullptr);
  }
  u32 SlotOf(const char* label) { return static_cast<u32>(HelperPkcs11FindSlotByLabel(label)); }

  CK_SESSION_HANDLE Session(u32 slot) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(fl_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    u8 pin[4];
    std::memcpy(pin, kPin, 4);
    const CK_RV rv = fl_->C_Login(session, CKU_USER, pin, 4);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    return session;
  }

  // A P-256 (or, with spec.rsa, RSA-2048) key pair with the identifier on
  // the token, and (unless none is asked for) a certificate of its public
  // key. An exchange pair also encrypts and decrypts (RSA) or derives (EC).
  SoftKey AddKey(u32 slot, const std::string& id, testcert::Spec spec, bool withCertificate = true,
                 bool exchange = false) {
    SoftKey key;
    key.slot = slot;
    key.id.assign(id.begin(), id.end());
    CK_SESSION_HANDLE session = Session(slot);
    CK_MECHANISM mechanism{spec.rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    u8 params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    u8 exponent[] = {0x01, 0x00, 0x01};
    CK_ULONG bits = 2048;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_ID, key.id.data(), static_cast<CK_ULONG>(key.id.size())},
                                     {CKA_EC_PARAMS, params, sizeof params},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    if (spec.rsa) publicTemplate[3] = publicTemplate[5];
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_ID, key.id.data(), static_cast<CK_ULONG>(key.id.size())},
                                      {spec.rsa ? CKA_DECRYPT : CKA_DERIVE, &yes, 1}};
    u32 publicCount = spec.rsa ? 5 : 4;
    CK_ATTRIBUTE exchangePublic{spec.rsa ? CKA_ENCRYPT : CKA_DERIVE, &yes, 1};
    if (exchange) publicTemplate[publicCount++] = exchangePublic;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(fl_->C_GenerateKeyPair(session, &mechanism, publicTemplate, publicCount, privateTemplate,
                                     exchange ? 5 : 4, &publicKey, &privateKey),
              CKR_OK);
    if (withCertificate && spec.rsa) {
      u8 modulus[512] = {};
      CK_ATTRIBUTE read{CKA_MODULUS, modulus, sizeof modulus};
      EXPECT_EQ(fl_->C_GetAttributeValue(session, publicKey, &read, 1), CKR_OK);
      spec.modulus.assign(modulus, modulus + read.ulValueLen);
    }
    if (withCertificate && !spec.rsa) {
      u8 point[80] = {};
      CK_ATTRIBUTE read{CKA_EC_POINT, point, sizeof point};
      EXPECT_EQ(fl_->C_GetAttributeValue(session, publicKey, &read, 1), CKR_OK);
      // The system keeps an OCTET STRING of X || Y; a certificate holds the
      // uncompressed point 04 X Y.
      const bool wrapped = read.ulValueLen > 2 && point[0] == 0x04 && point[1] == read.ulValueLen - 2;
      spec.point.assign(point + (wrapped ? 2 : 0), point + read.ulValueLen);
      if (spec.point.size() == 64) spec.point.insert(spec.point.begin(), 0x04);
    }
    if (withCertificate) {
      key.der = testcert::Build(spec);
      CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
      CK_ULONG x509 = CKC_X_509;
      CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                    {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_ID, key.id.data(), static_cast<CK_ULONG>(key.id.size())},
                                    {CKA_VALUE, key.der.data(), static_cast<CK_ULONG>(key.der.size())}};
      CK_OBJECT_HANDLE object = 0;
      EXPECT_EQ(fl_->C_CreateObject(session, certificate, 5, &object), CKR_OK);
      char text[41] = {};
      CertificateGetThumbprintText(key.der.data(), static_cast<u32>(key.der.size()), text, sizeof text);
      key.thumbprint = text;
    }
    fl_->C_CloseSession(session);
    return key;
  }

  // The token objects of the class with the identifier.
  u32 CountObjects(u32 slot, CK_OBJECT_CLASS objectClass, const std::vector<u8>& id) {
    CK_SESSION_HANDLE session = Session(slot);
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_ID, const_cast<u8*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE objects[8];
    CK_ULONG found = 0;
    EXPECT_EQ(fl_->C_FindObjectsInit(session, search, 3), CKR_OK);
    fl_->C_FindObjects(session, objects, 8, &found);
    fl_->C_FindObjectsFinal(session);
    fl_->C_CloseSession(session);
    return static_cast<u32>(found);
  }

  const CK_FUNCTION_LIST* fl_ = nullptr;
};
