// The key container list kept by the convenience layer's certificate write
// and delete on a soft token that reports itself as an Oberthur IAS ECC
// card; the container DER is read back with openssl asn1parse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "pkcs11/HelperPkcs11ListDouble.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pkcs11/HelperPkcs11Write.h"

namespace {

using Bytes = std::vector<u8>;

struct KeyAndCertificate {
  Bytes key;  // PKCS#8 DER
  Bytes certificate;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

KeyAndCertificate MakeRsa(const std::string& folder, const std::string& name) {
  const std::string ssl = "/usr/bin/openssl";
  const std::string base = folder + "/" + name;
  RunProgram({ssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".pem", "-out",
              base + ".der", "-outform", "DER", "-subj", "/CN=" + name, "-days", "30"});
  RunProgram(
      {ssl, "pkcs8", "-topk8", "-nocrypt", "-in", base + ".pem", "-outform", "DER", "-out", base + ".p8"});
  return {ReadFile(base + ".p8"), ReadFile(base + ".der")};
}

class OberthurSoftToken : public HelperPkcs11SoftFixture {
 protected:
  OberthurSoftToken() : HelperPkcs11SoftFixture("oberthur") {}

  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    double_.rewriteSlot = slot_;
    double_.manufacturer = "Oberthur Technologies";
    double_.model = "IAS ECC";
    double_.Install(fl_);
  }

  // The key objects that the import labelled get the identifier.
  void Rename(const char* label, const std::string& id) {
    CK_ATTRIBUTE search{CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))};
    ASSERT_EQ(fl_->C_FindObjectsInit(Session(), &search, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(fl_->C_FindObjects(Session(), found, 4, &count), CKR_OK);
    fl_->C_FindObjectsFinal(Session());
    ASSERT_EQ(count, 2u) << label;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE value{CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())};
      ASSERT_EQ(fl_->C_SetAttributeValue(Session(), found[i], &value, 1), CKR_OK);
    }
  }

  std::vector<CK_OBJECT_HANDLE> ContainerObjects() {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE search[2] = {{CKA_CLASS, &dataClass, 4}, {CKA_APPLICATION, const_cast<char*>("CSP"), 3}};
    std::vector<CK_OBJECT_HANDLE> handles(16);
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_FindObjectsInit(Session(), search, 2), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjects(Session(), handles.data(), 16, &count), CKR_OK);
    fl_->C_FindObjectsFinal(Session());
    handles.resize(count);
    return handles;
  }

  std::string Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (fl_->C_GetAttributeValue(Session(), object, &a, 1) != CKR_OK) return "<none>";
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    fl_->C_GetAttributeValue(Session(), object, &a, 1);
    return value;
  }

  std::string Asn1Parse(const std::string& der) {
    const std::string path = Path("container.der");
    std::ofstream(path, std::ios::binary) << der;
    return RunProgram({"/usr/bin/openssl", "asn1parse", "-inform", "DER", "-in", path});
  }

  HelperPkcs11ListDouble double_;
};

TEST_F(OberthurSoftToken, CertificateWriteAndDeleteKeepTheContainerList) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  const std::string folder = Path("keys");
  mkdir(folder.c_str(), 0700);
  const KeyAndCertificate first = MakeRsa(folder, "first");
  const KeyAndCertificate second = MakeRsa(folder, "second");
  ASSERT_FALSE(first.key.empty());
  ASSERT_FALSE(second.certificate.empty());
  Session();  // logged in before the helpers find the login there
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, first.key.data(),
                                         static_cast<u32>(first.key.size()), "first key"),
            CKR_OK);
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, second.key.data(),
                                         static_cast<u32>(second.key.size()), "second key"),
            CKR_OK);
  Rename("first key", "Alice>1");
  Rename("second key", "Alice>2");

  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, first.certificate.data(),
                                         static_cast<u32>(first.certificate.size()), "one"),
            CKR_OK);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, second.certificate.data(),
                                         static_cast<u32>(second.certificate.size()), "two"),
            CKR_OK);
  std::vector<CK_OBJECT_HANDLE> containers = ContainerObjects();
  ASSERT_EQ(containers.size(), 1u) << "two keys of one name share a container";
  EXPECT_EQ(Attribute(containers[0], CKA_LABEL), "Alice");
  EXPECT_EQ(Attribute(containers[0], CKA_TOKEN), std::string(1, '\1'));
  EXPECT_EQ(Attribute(containers[0], CKA_PRIVATE), std::string(1, '\0'));
  EXPECT_EQ(Attribute(containers[0], CKA_PATH), std::string("\xCC\x00", 2));
  std::string parsed = Asn1Parse(Attribute(containers[0], CKA_VALUE));
  EXPECT_NE(parsed.find(":Alice>1"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(":Alice>2"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("INTEGER           :01"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("INTEGER           :02"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("cont [ 0 ]"), std::string::npos) << "the index [0x80]\n" << parsed;
  EXPECT_NE(parsed.find("cont [ 1 ]"), std::string::npos) << "the flags [0x81]\n" << parsed;

  ASSERT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, slot_, first.certificate.data(),
                                          static_cast<u32>(first.certificate.size())),
            CKR_OK);
  containers = ContainerObjects();
  ASSERT_EQ(containers.size(), 1u);
  parsed = Asn1Parse(Attribute(containers[0], CKA_VALUE));
  EXPECT_EQ(parsed.find(":Alice>1"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(":Alice>2"), std::string::npos) << parsed;

  ASSERT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, slot_, second.certificate.data(),
                                          static_cast<u32>(second.certificate.size())),
            CKR_OK);
  EXPECT_TRUE(ContainerObjects().empty()) << "the last key gone, the container goes";
}

}  // namespace
