// The simulated PIV card through the real pcscd and its vpcd reader:
// vemox.so beside OpenSC's opensc-pkcs11.so, both loaded in the same run and
// both on the same card, each operation as vemox, OpenSC, OpenSC, vemox.
// Two kinds of operation, each with the authentication key (RSA-2048 PKCS#1
// v1.5 over a SHA-256 DigestInfo) and with the signature key (ECDSA P-256
// over a hash):
// - a whole use of the card, C_Initialize to C_Finalize: the token waited
//   for, its certificates listed and read, the user logged in, one
//   signature;
// - a use of the key with the module initialised: a session opened, the
//   user logged in, one signature, the session closed.
// Beside the time, "apdus" counts the commands the card answered per
// operation. The run ends with both modules' medians and the ratios
// vemox / OpenSC (below 1: vemox takes less), and the commands of one
// operation of each module counted by instruction byte.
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
#include <utility>
#include <vector>

#include "CardBenchSession.h"
#include "CardModule.h"
#include "CardUseBench.h"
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

// One PKCS#11 module on the card's token: the two private keys, found by
// the CKA_ID of the certificates the card holds.
class Module : public CardModule {
 public:
  Module(const char* name, std::string path) : CardModule(name), path_(std::move(path)) {}

  // The first call sets the module up; a module that failed stays failed.
  void SetUpOnce(const std::string& reader, const Bytes& rsaCert, const Bytes& ecCert) {
    if (triedSetUp_) return;
    triedSetUp_ = true;
    if (!std::filesystem::exists(path_)) {
      Fail(path_ + " is not installed");
    } else {
      SetUp(reader, rsaCert, ecCert);
    }
    if (!Ready()) std::fprintf(stderr, "%s\n", Error().c_str());
  }

  bool SetUp(const std::string& reader, const Bytes& rsaCert, const Bytes& ecCert) {
    const std::string& path = path_;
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
    if (f_ && triedSetUp_) f_->C_Finalize(nullptr);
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

  std::string path_;
  bool triedSetUp_ = false;
  host::CK_SLOT_ID slot_ = 0;
  Key rsaKey_;
  Key ecKey_;
};

Module gVemox("vemox", CardModule::VemoxPath());
Module gOpenSc("OpenSC", CardModule::kOpenScPath);

}  // namespace

int main(int argc, char** argv) {
  PivSim card;
  // OpenSC: its PIV driver. The whole uses: with the authentication key
  // (RSA-2048) and with the signature key (P-256).
  CardUseBench bench("PivBench", &card, {"vemox-pivbench", "PIV-II", ""}, kPin,
                     {CardUse{"InitializeListSignRsa2048", CKM_RSA_PKCS, kDigestInfo, 256, {}},
                      CardUse{"InitializeListSignP256", CKM_ECDSA, kHash, 64, {}}});
  Bytes rsaCert;
  Bytes ecCert;
  // The login and signature benchmarks keep their modules initialised: set
  // up on first use, after the whole uses, and finalised before the whole
  // uses' commands are printed.
  bench.AddMore(
      [&](CardBenchSession& session) {
        for (bool ec : {false, true}) {
          RatioReporter::RegisterAbba<Module>(
              ec ? "LoginSignP256" : "LoginSignRsa2048", &gVemox, &gOpenSc,
              [&session, &rsaCert, &ecCert, ec](benchmark::State& state, Module* m) {
                m->SetUpOnce(session.Reader(), rsaCert, ecCert);
                session.Measure(state, *m, [m, ec] { return m->LoginAndSign(ec); });
              });
        }
      },
      [&](CardBenchSession& session, InterleavedRatio& interleaved) {
        if (interleaved.Rounds() > 0) {
          for (Module* m : {&gVemox, &gOpenSc}) m->SetUpOnce(session.Reader(), rsaCert, ecCert);
        }
        for (bool ec : {false, true}) {
          if (!gVemox.Ready() || !gOpenSc.Ready()) break;
          interleaved.Measure(
              ec ? "LoginSignP256" : "LoginSignRsa2048", [ec] { return gVemox.LoginAndSign(ec); },
              [ec] { return gOpenSc.LoginAndSign(ec); }, [&session] { return session.Commands(); });
        }
        for (bool ec : {false, true}) {
          std::printf("%s:\n", ec ? "LoginSignP256" : "LoginSignRsa2048");
          for (Module* m : {&gVemox, &gOpenSc})
            session.PrintInstructions(*m, [m, ec] { return m->LoginAndSign(ec); });
        }
        gVemox.TearDown();
        gOpenSc.TearDown();
      });
  return bench.Run(argc, argv, [&](std::vector<Bytes>* certificates) {
    if (!ProvisionPivSim(&card, "")) return false;
    rsaCert = PivCertificateOfObject(card.Object(kAuthenticationCertificate));
    ecCert = PivCertificateOfObject(card.Object(kSignatureCertificate));
    (*certificates)[0] = rsaCert;
    (*certificates)[1] = ecCert;
    return !rsaCert.empty() && !ecCert.empty();
  });
}
