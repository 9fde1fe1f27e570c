// "List CAPI" of the console tool lists a certificate placed into the
// user's "MY" store with its key provider, type and container; an empty
// store says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "admin/CommandTool.h"
#include "admin/CommandToolActions.h"
#include "core/ConfigTestRoot.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "winprov/CspSettings.h"

namespace {

// Standard output caught in a file while it lives.
class Captured {
 public:
  Captured() {
    std::fflush(stdout);
    std::snprintf(path_, sizeof path_, "/tmp/vemox-capi-XXXXXX");
    const int out = mkstemp(path_);
    saved_ = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    close(out);
  }
  std::string Text() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string text;
    if (FILE* file = std::fopen(path_, "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
      std::fclose(file);
    }
    unlink(path_);
    return text;
  }

 private:
  char path_[64];
  int saved_ = -1;
};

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
    Captured out;
    EXPECT_EQ(CommandToolRunAction(&run), 0u);
    return out.Text();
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
  CertificateFree(record);
  ASSERT_TRUE(placed);
  const std::string text = ListCapi();
  EXPECT_NE(text.find("\n CryptoAPI user store\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    [00] Name:        '"), std::string::npos) << text;
  EXPECT_NE(text.find("         Provider:    'Vemox CSP'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         Type:        CSP/RSA-FULL\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         Container:   'box-7'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         Value:       MIH"), std::string::npos) << text;
  EXPECT_EQ(text.find("No certificates found"), std::string::npos) << text;
}

}  // namespace
