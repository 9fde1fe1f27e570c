// The service's "Certificate" component on a soft token: an update round
// that the host starts runs a propagation pass, hands its list to the host
// and completes the round; the certificate is then in the user's "MY".
#include <gtest/gtest.h>

#include "agent/CertificateComponent.h"
#include "agent/service/ServiceHost.h"
#include "core/Config.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "winprov/certs/CertListSources.h"

namespace {

// Takes one certificate from a soft token through a whole update round of a service host that has
// only the certificate component enabled. The settings name the token as the source to read, and
// SetUp registers the source readers and the component before the host starts, since the host
// creates its components from what is registered.
class CertificateComponentTest : public HelperPkcs11SoftFixture {
 protected:
  CertificateComponentTest()
      : HelperPkcs11SoftFixture("component", "[Service Mover]\nModeReadCertificate=Vemox Soft,pkcs11,1,0\n") {
  }
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    CertListSourcesRegister();
    CertificateComponentRegister();
  }
  void TearDown() override {
    // Null leaves no component, reader or fallback behind for later tests in the same program.
    ServiceRegisterComponent(kComponentCertificate, nullptr);
    CertListRegisterSourceReader(nullptr);
    CertificateRegisterProviderFallback(nullptr);
    HelperPkcs11SoftFixture::TearDown();
  }
};

TEST_F(CertificateComponentTest, ARoundPlacesTheTokensCertificatesAndCompletes) {
  testcert::Spec spec;
  spec.subject = "Alice";
  const std::vector<u8> der = testcert::Build(spec);
  X509Certificate(der, "alice");
  CServiceHost host;
  // The mask has one bit per component number, so no other component is enabled.
  host.componentMask = 1u << kComponentCertificate;
  CConfig* config = GetConfig();
  ServiceStart(&host, config);
  ReleaseConfig(config);
  ASSERT_NE(host.components[kComponentCertificate], nullptr);
  ServiceUpdateRound(&host, false);
  // The pass ends on its own time; 500 waits of 10 ms allow it about five seconds.
  for (int i = 0; i < 500 && host.roundRunning; ++i) OsSleep(10);
  EXPECT_FALSE(host.roundRunning) << "the pass completes the round";
  // The list is a copy that the caller frees.
  CertListEntry* held = ServiceCopyCertificates(&host);
  EXPECT_EQ(CertListCount(held), 1u);
  CertListFree(held);
  CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  EXPECT_TRUE(CertStoreContainsNamed("MY", record));
  CertificateFree(record);
  ServiceStop(&host);
  ServiceCleanup(&host);
  ServiceSetCertificates(&host, nullptr);
}

}  // namespace
