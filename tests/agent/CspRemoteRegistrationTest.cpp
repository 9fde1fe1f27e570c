// The window-station registration in the cache service (in process): the
// certificate identifier of a container name, the registration by the
// modes of "RemoteRegister", the lookup only in a process that
// "RemoteCheck" names, and the provider's lookup hook filled by it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/CacheServiceFixture.h"
#include "agent/service/CspRemoteRegistration.h"
#include "core/HelperProcess.h"
#include "system/OsError.h"
#include "system/OsProcess.h"
#include "winprov/csp/CspWinStation.h"

namespace {

class CspRemoteRegistrationTest : public CacheServiceFixture {
 protected:
  CspRemoteRegistrationTest() : CacheServiceFixture("vcspreg") {}
  void SetUp() override {
    CacheServiceFixture::SetUp();
    if (IsSkipped()) return;
    char name[256] = {};
    ASSERT_TRUE(OsGetProcessName(OsGetCurrentProcessId(), name, sizeof name));
    self_ = name;
    if (self_.find('/') != std::string::npos) self_ = self_.substr(self_.rfind('/') + 1);
    char* station = GetWinStationName();
    station_ = station ? station : "";
    std::free(station);
  }
  void Csp(const std::string& section) {
    Settings("[CSP]\n" + section);
    ClearPathCaches();
    if (!service_) StartService();
  }
  std::string Lookup(const char* container) {
    std::string station;
    return CspLookupWinStation(container, &station) ? station : "(none)";
  }
  std::string self_, station_;
};

TEST(CspCertificateIdTest, TheContainerPartUpToItsFirstBlank) {
  struct Row {
    const char* container;
    const char* id;
  };
  for (const Row& row : {Row{"\\\\.\\Reader 0\\0123ABCD", "0123ABCD"}, Row{"\\\\.\\Reader 0\\0123ABCD extra", "0123ABCD"},
                         Row{"plain name", "plain"}, Row{"\\\\.\\Reader\\", ""}, Row{"\\\\.\\NoContainer", ""}})
    EXPECT_EQ(CspGetCertificateId(row.container), row.id) << row.container;
}

TEST_F(CspRemoteRegistrationTest, RegisteredCertificatesLeadTheNamedProcessToTheSession) {
  if (station_.empty()) GTEST_SKIP() << "no window station here";
  const char* container = "\\\\.\\Reader 0\\AABBCCDD";
  Csp("RemoteRegister=true\nRemoteCheck=lsass.exe;" + self_ + "\n");
  CspRegisterCertificate("Vemox CSP", container);
  EXPECT_EQ(Lookup(container), station_);
  // The provider's lookup is this one.
  std::string hooked;
  EXPECT_TRUE(CspFindWinStation("\\\\.\\Another Reader\\AABBCCDD", &hooked));
  EXPECT_EQ(hooked, station_);
  // Another process makes no lookup.
  Csp("RemoteRegister=true\n");
  EXPECT_EQ(Lookup(container), "(none)");
  // A provider name without the product's registers nothing.
  Csp("RemoteRegister=true\nRemoteCheck=" + self_ + "\n");
  CspRegisterCertificate("Other CSP", "\\\\.\\Reader 0\\EEFF0011");
  EXPECT_EQ(Lookup("\\\\.\\Reader 0\\EEFF0011"), "(none)");
  // Without a window station the entry goes, and nothing is found.
  Csp("RemoteRegister=false\nRemoteCheck=" + self_ + "\n");
  CspRegisterCertificate("Vemox CSP", container);
  EXPECT_EQ(Lookup(container), "(none)");
  // Automatic: only over a remote-desktop transport, which is not here.
  Csp("RemoteCheck=" + self_ + "\n");
  CspRegisterCertificate("Vemox CSP", container);
  EXPECT_EQ(Lookup(container), "(none)");
}

}  // namespace
