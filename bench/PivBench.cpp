// Login and signature on the simulated PIV card through the real pcscd and
// its vpcd reader: vemox.so beside OpenSC's opensc-pkcs11.so, both loaded in
// the same run and both on the same card. Each operation is a whole use of
// the key: a session opened, the user logged in, one signature (RSA-2048
// PKCS#1 v1.5 over a SHA-256 DigestInfo, or ECDSA P-256 over a hash), the
// session closed. Beside the time, "apdus" counts the commands the card
// answered per operation. The run ends with both modules' figures and the
// ratios vemox / OpenSC (below 1: vemox takes less).
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
// vemox's state and OpenSC's configuration live in a private folder in
// /tmp; both modules see only the benchmark's reader.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CardBenchSession.h"
#include "CardModule.h"
#include "RatioReporter.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"

namespace {

using host::CK_ATTRIBUTE;
using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_ULONG;
using Bytes = std::vector<u8>;

constexpr const char* kPin = "123456";
constexpr u32 kAuthenticationCertificate = 0x5FC105;
constexpr u32 kSignatureCertificate = 0x5FC10A;
// A DigestInfo of SHA-256 over a digest of 32 bytes 5A.
const Bytes kDigestInfo = [] {
  Bytes out = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  out.resize(out.size() + 32, 0x5A);
  return out;
}();
const Bytes kHash(32, 0x5A);

// The certificate inside a certificate object's content (70 L DER ...).
Bytes CertificateOf(const Bytes& content) {
  if (content.size() < 4 || content[0] != 0x70) return {};
  size_t at = 1;
  size_t length = content[at++];
  if (length == 0x81) {
    length = content[at++];
  } else if (length == 0x82) {
    length = (size_t{content[at]} << 8) | content[at + 1];
    at += 2;
  }
  if (at + length > content.size()) return {};
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
               content.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// One PKCS#11 module on the card's token: the two private keys, found by
// the CKA_ID of the certificates the card holds.
class Module : public CardModule {
 public:
  using CardModule::CardModule;

  bool SetUp(const std::string& path, const std::string& reader, const Bytes& rsaCert, const Bytes& ecCert) {
    if (!Load(path)) return false;
    if (f_->C_Initialize(nullptr) != 0) return Fail(path + ": C_Initialize failed");
    // pcscd reports the card a moment after it went in.
    if (!WaitForSlot(reader, &slot_, 40, 250000)) return Fail("no token in " + reader);
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Fail("C_OpenSession failed");
    const bool found = f_->C_Login(session, CKU_USER, Text(kPin), std::strlen(kPin)) == 0 &&
                       FindKey(session, rsaCert, &rsaKey_) && FindKey(session, ecCert, &ecKey_);
    // A module may keep the login past the last session: every run starts
    // logged out.
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    if (!found) return Fail("the card's keys are not found");
    return true;
  }

  void TearDown() {
    if (f_) f_->C_Finalize(nullptr);
  }

  // One login and signature; false (with the failing step in Error())
  // when a step failed.
  bool LoginAndSign(bool ec) {
    const Key& key = ec ? ecKey_ : rsaKey_;
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Note("C_OpenSession failed");
    CK_MECHANISM mechanism{ec ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
    const Bytes& input = ec ? kHash : kDigestInfo;
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    const char* step = "C_Login";
    CK_RV rv = f_->C_Login(session, CKU_USER, Text(kPin), std::strlen(kPin));
    if (rv == 0) {
      step = "C_SignInit";
      rv = f_->C_SignInit(session, &mechanism, key.handle);
    }
    if (rv == 0 && key.alwaysAuthenticate) {
      step = "C_Login (context specific)";
      rv = f_->C_Login(session, CKU_CONTEXT_SPECIFIC, Text(kPin), std::strlen(kPin));
    }
    if (rv == 0) {
      step = "C_Sign";
      rv = f_->C_Sign(session, const_cast<u8*>(input.data()), input.size(), signature, &length);
    }
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    if (rv != 0) return Note(std::string(step) + " failed: " + std::to_string(rv));
    return length > 0 || Note("an empty signature");
  }

 private:
  struct Key {
    CK_OBJECT_HANDLE handle = 0;
    bool alwaysAuthenticate = false;
  };

  // The private key beside the certificate with this value.
  bool FindKey(CK_SESSION_HANDLE session, const Bytes& certificate, Key* key) {
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byValue[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_VALUE, const_cast<u8*>(certificate.data()), certificate.size()}};
    CK_OBJECT_HANDLE cert = 0;
    if (FindObjects(session, byValue, 2, &cert, 1) != 1) return false;
    unsigned char id[64];
    CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
    if (f_->C_GetAttributeValue(session, cert, &idAttribute, 1) != 0) return false;
    cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, idAttribute.ulValueLen}};
    if (FindObjects(session, byId, 2, &key->handle, 1) != 1) return false;
    unsigned char always = 0;
    CK_ATTRIBUTE alwaysAttribute{CKA_ALWAYS_AUTHENTICATE, &always, 1};
    key->alwaysAuthenticate =
        f_->C_GetAttributeValue(session, key->handle, &alwaysAttribute, 1) == 0 && always;
    return true;
  }

  host::CK_SLOT_ID slot_ = 0;
  Key rsaKey_;
  Key ecKey_;
};

Module gVemox("vemox");
Module gOpenSc("OpenSC");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PivSim card;
  // OpenSC: its PIV driver.
  CardBenchSession session(&card, {"vemox-pivbench", "PIV-II", ""});
  std::string error;
  if (!session.Open([&] { return ProvisionPivSim(&card, ""); }, &error)) {
    std::fprintf(stderr, "PivBench: %s\n", error.c_str());
    session.Close();
    return 1;
  }
  const Bytes rsaCert = CertificateOf(card.Object(kAuthenticationCertificate));
  const Bytes ecCert = CertificateOf(card.Object(kSignatureCertificate));
  gVemox.SetUp(std::string(VEMOX_BINARY_DIR) + "/vemox.so", session.Reader(), rsaCert, ecCert);
  if (std::filesystem::exists(CardModule::kOpenScPath)) {
    gOpenSc.SetUp(CardModule::kOpenScPath, session.Reader(), rsaCert, ecCert);
  } else {
    gOpenSc.Fail("not installed");
  }
  for (Module* m : {&gVemox, &gOpenSc}) {
    if (!m->Ready()) std::fprintf(stderr, "%s\n", m->Error().c_str());
  }
  for (bool ec : {false, true}) {
    for (Module* m : {&gVemox, &gOpenSc}) {
      const std::string name = std::string(ec ? "LoginSignP256" : "LoginSignRsa2048") + "/" + m->Name();
      benchmark::RegisterBenchmark(name.c_str(),
                                   [&session, m, ec](benchmark::State& state) {
                                     session.Measure(state, *m, [m, ec] { return m->LoginAndSign(ec); });
                                   })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
  }
  RatioReporter reporter(16);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  gVemox.TearDown();
  gOpenSc.TearDown();
  session.Close();
  benchmark::Shutdown();
  return 0;
}
