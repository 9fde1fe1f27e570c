// "List CAPI" of the console tool lists a certificate placed into the
// user's "MY" store with its key provider, type and container; an empty
// store says so.
#include <gtest/gtest.h>

#include <string>

#include "admin/CommandTool.h"
#include "admin/CommandToolActions.h"
#include "admin/ConsoleKeys.h"
#include "core/ConfigTestRoot.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "winprov/CspSettings.h"

namespace {

// The fixture starts each test from a bare [CSP] configuration and frees the CSP settings on both
// sides of it. ListCapi runs the list action and returns what it printed. The test lists once
// before a certificate is placed and once after, so the first listing proves that the store began
// empty.
class CommandToolCapi : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[CSP]\n");
    CspFreeSettings();
  }
  void TearDown() override {
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }
  static std::string ListCapi() {
    CommandToolRun run;
    run.action = kActionListCapi;
    // Built before the action runs, because text is caught from here on; the empty key string
    // gives a prompt an input that ends at once.
    ConsoleKeys out("");
    EXPECT_EQ(CommandToolRunAction(&run), 0u);
    return out.Output();
  }
};

TEST_F(CommandToolCapi, ListsTheCertificateOfMyStore) {
  EXPECT_NE(ListCapi().find("ERROR - No certificates found in CryptoAPI store"), std::string::npos);
  testcert::Spec spec;
  spec.subject = "Console User";
  const testcert::Bytes der = testcert::Build(spec);
  CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  ASSERT_NE(record, nullptr);
  const bool placed =
      CertStoreAddEntry(record, "Vemox CSP", 1, "box-7", 0, 2, "Reader A", "SERIAL01", 0x40D, 1, kCertModeUserStore);
  // Freed before the assertion, which leaves the test when it fails.
  CertificateFree(record);
  ASSERT_TRUE(placed);
  const std::string text = ListCapi();
  EXPECT_NE(text.find("\n CryptoAPI user store\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    [00] Name:        '"), std::string::npos) << text;
  EXPECT_NE(text.find("         Provider:    'Vemox CSP'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         Type:        CSP/RSA-FULL\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         Container:   'box-7'\n"), std::string::npos) << text;
  // In Base64, MIH is 30 81 and a length byte of C0 or more: a DER SEQUENCE with 192 to 255 bytes
  // of content.
  EXPECT_NE(text.find("         Value:       MIH"), std::string::npos) << text;
  EXPECT_EQ(text.find("No certificates found"), std::string::npos) << text;
}

}  // namespace
