// A smart-card logon on the simulated PIV card through the real pcscd and
// its vpcd reader: vemox.so's minidriver called as Windows' smart-card base
// CSP calls it at a logon (a CARD_DATA acquired, "cardcf" and
// "mscp/cmapfile" read, the container's information, the user's PIN, one
// signature of a SHA-256 hash, the logout and the deletion), beside
// OpenSC's opensc-pkcs11.so logging in and signing the same hash on the same
// card (a session opened, the user logged in, one signature, the session
// closed), each as vemox, OpenSC, OpenSC, vemox; the same logon while
// another context of the process is acquired on the same connection (as
// Windows keeps one while the card is in), which finds the card's token
// already read; then the same logon beside OpenSC's whole use of the card
// (C_Initialize to C_Finalize, the certificates listed and read, the login
// and the signature), which like the logon starts from a card not yet
// read. Beside the time, "apdus"
// counts the commands the card answered per logon and "fileapdus" those
// answered while the minidriver read its two cached files after the first
// logon. The run ends with both modules' medians, the ratios vemox / OpenSC
// and the commands of one logon of each (and of OpenSC's login and
// signature) counted by instruction byte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CardBenchSession.h"
#include "CardModule.h"
#include "CardUseBench.h"
#include "CardUseModule.h"
#include "RatioReporter.h"
#include "common/MiniDriverCaller.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"

namespace {

using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_SESSION_HANDLE;
using host::CK_ULONG;
using Bytes = std::vector<u8>;

constexpr const char* kPin = "123456";
constexpr u32 kCalgSha256 = 0x800C;
const Bytes kHash(32, 0x5A);
const Bytes kDigestInfo = CardUseBench::Sha256DigestInfo();

PivSim gCard;

// vemox.so's minidriver on its own PC/SC connection to the card, as the
// base CSP of the logon process holds one.
class MiniDriverModule : public CardModule {
 public:
  MiniDriverModule() : CardModule("vemox") {}

  void SetUpOnce(const std::string& reader) {
    if (tried_) return;
    tried_ = true;
    if (!Load(VemoxPath())) return;
    void* handle = dlopen(VemoxPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    acquire_ = handle ? reinterpret_cast<u32 (*)(CARD_DATA*, u32)>(dlsym(handle, "CardAcquireContext")) : nullptr;
    if (!acquire_) {
      Fail("no CardAcquireContext");
    } else if (!pcsc_.Ready() || pcsc_.Establish(&context_) != 0) {
      Fail("no pcsc-lite");
    } else {
      long rv = 0;
      for (int attempt = 0; attempt < 100; ++attempt) {
        rv = pcsc_.Connect(context_, reader, &card_);
        if (rv == 0) break;
        usleep(100000);
      }
      if (rv != 0) Fail("no card in " + reader);
    }
    if (!Ready()) std::fprintf(stderr, "%s\n", Error().c_str());
  }

  // A context acquired on the same connection and kept, as Windows keeps
  // one for the card while it is in; false when it cannot be had.
  bool Hold() {
    if (held_.data.pvVendorSpecific) return true;
    held_.Fill(kCardDataVersionSeven, context_, card_, pcsc_.Atr(card_));
    return acquire_ && acquire_(&held_.data, 0) == 0;
  }
  void Drop() {
    if (held_.data.pvVendorSpecific) held_.data.pfnCardDeleteContext(&held_.data);
  }

  // One logon; fileCommands gets the commands the card answered while the
  // two cached files were read.
  bool Logon(u32* fileCommands) {
    mdcaller::Record record;
    record.Fill(kCardDataVersionSeven, context_, card_, pcsc_.Atr(card_));
    CARD_DATA& data = record.data;
    u32 rv = acquire_(&data, 0);
    if (rv != 0) return Note("CardAcquireContext " + std::to_string(rv));
    const char* step = "CardReadFile";
    const u32 before = gCard.CommandCount();
    char cardcf[] = "cardcf";
    char mscp[] = "mscp";
    char cmapfile[] = "cmapfile";
    for (auto [directory, file] : {std::pair{static_cast<char*>(nullptr), cardcf}, std::pair{mscp, cmapfile}}) {
      u8* content = nullptr;
      u32 length = 0;
      if (rv == 0) rv = data.pfnCardReadFile(&data, directory, file, 0, &content, &length);
      if (content) data.pfnCspFree(content);
    }
    *fileCommands += gCard.CommandCount() - before;
    CONTAINER_INFO info{};
    info.dwVersion = 1;
    if (rv == 0) {
      step = "CardGetContainerInfo";
      rv = data.pfnCardGetContainerInfo(&data, 0, 0, &info);
    }
    if (info.pbSigPublicKey) data.pfnCspFree(info.pbSigPublicKey);
    if (info.pbKeyExPublicKey) data.pfnCspFree(info.pbKeyExPublicKey);
    char16_t user[] = u"user";
    std::string pin = kPin;
    if (rv == 0) {
      step = "CardAuthenticatePin";
      u32 tries = 0;
      rv = data.pfnCardAuthenticatePin(&data, user, reinterpret_cast<u8*>(pin.data()), static_cast<u32>(pin.size()),
                                       &tries);
    }
    if (rv == 0) {
      step = "CardSignData";
      Bytes hash = kHash;
      CARD_SIGNING_INFO signing{};
      signing.dwVersion = 2;
      signing.bContainerIndex = 0;
      signing.dwKeySpec = info.pbKeyExPublicKey || info.cbKeyExPublicKey ? 1 : 2;
      signing.aiHashAlg = kCalgSha256;
      signing.pbData = hash.data();
      signing.cbData = static_cast<u32>(hash.size());
      rv = data.pfnCardSignData(&data, &signing);
      if (rv == 0 && signing.cbSignedData != 256) rv = 1;
      if (signing.pbSignedData) data.pfnCspFree(signing.pbSignedData);
    }
    if (rv == 0) {
      step = "CardDeauthenticate";
      rv = data.pfnCardDeauthenticate(&data, user, 0);
    }
    data.pfnCardDeleteContext(&data);
    if (rv != 0) return Note(std::string(step) + " failed: " + std::to_string(rv));
    return true;
  }

 private:
  bool tried_ = false;
  u32 (*acquire_)(CARD_DATA*, u32) = nullptr;
  mdcaller::Pcsc pcsc_;
  PcscContext context_ = 0;
  PcscHandle card_ = 0;
  mdcaller::Record held_;
};

// OpenSC's module with its PIV driver: the authentication key beside the
// certificate of the minidriver's first container.
class OpenScModule : public CardModule {
 public:
  OpenScModule() : CardModule("OpenSC") {}

  void SetUpOnce(const std::string& reader, const Bytes& certificate) {
    if (tried_) return;
    tried_ = true;
    if (!std::filesystem::exists(kOpenScPath)) {
      Fail(std::string(kOpenScPath) + " is not installed");
    } else if (Load(kOpenScPath)) {
      SetUp(reader, certificate);
    }
    if (!Ready()) std::fprintf(stderr, "%s\n", Error().c_str());
  }

  bool LoginAndSign() {
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Note("C_OpenSession failed");
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    host::CK_RV rv = f_->C_Login(session, CKU_USER, Text(kPin), std::strlen(kPin));
    if (rv == 0) rv = f_->C_SignInit(session, &mechanism, key_);
    if (rv == 0)
      rv = f_->C_Sign(session, const_cast<u8*>(kDigestInfo.data()), kDigestInfo.size(), signature, &length);
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    if (rv != 0) return Note("login and signature failed: " + std::to_string(rv));
    return length == 256 || Note("a signature of another size");
  }

  void TearDown() {
    if (f_ && tried_) f_->C_Finalize(nullptr);
  }

 private:
  bool SetUp(const std::string& reader, const Bytes& certificate) {
    if (f_->C_Initialize(nullptr) != 0) return Fail("C_Initialize failed");
    if (!WaitForSlot(reader, &slot_, 40, 250000)) return Fail("no token in " + reader);
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Fail("C_OpenSession failed");
    CK_ULONG cls = CKO_CERTIFICATE;
    host::CK_ATTRIBUTE byValue[] = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_VALUE, const_cast<u8*>(certificate.data()), certificate.size()}};
    CK_OBJECT_HANDLE cert = 0;
    bool found = FindObjects(session, byValue, 2, &cert, 1) == 1;
    unsigned char id[64];
    host::CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
    found = found && f_->C_GetAttributeValue(session, cert, &idAttribute, 1) == 0;
    cls = CKO_PRIVATE_KEY;
    host::CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, idAttribute.ulValueLen}};
    // The private key is listed once the user logged in.
    found = found && f_->C_Login(session, CKU_USER, Text(kPin), std::strlen(kPin)) == 0 &&
            FindObjects(session, byId, 2, &key_, 1) == 1;
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    return found || Fail("the card's authentication key is not found");
  }

  bool tried_ = false;
  host::CK_SLOT_ID slot_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
};

MiniDriverModule gVemox;
OpenScModule gOpenSc;
CardUseModule gOpenScUse("OpenSC", kPin);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CardBenchSession session(&gCard, {"vemox-mdbench", "PIV-II", "[MiniDriver]\nComponentEnable=1\n"});
  std::string error;
  Bytes certificate;
  if (!session.Open(
          [&] {
            // The authentication key's certificate: the minidriver's first
            // container.
            if (!ProvisionPivSim(&gCard, "")) return false;
            certificate = PivCertificateOfObject(gCard.Object(0x5FC105));
            return !certificate.empty();
          },
          &error)) {
    std::fprintf(stderr, "MiniDriverBench: %s\n", error.c_str());
    return 1;
  }
  u32 logons = 0;
  u32 laterFileCommands = 0;
  RatioReporter::RegisterAbba<CardModule>(
      "LogonSignRsa2048", &gVemox, &gOpenSc, [&](benchmark::State& state, CardModule* m) {
        if (m == &gVemox) {
          gVemox.SetUpOnce(session.Reader());
          u32 fileCommands = 0;
          session.Measure(state, gVemox, [&] {
            u32 commands = 0;
            const bool ok = gVemox.Logon(&commands);
            if (logons++ > 0) fileCommands += commands;
            return ok;
          });
          laterFileCommands += fileCommands;
          state.counters["fileapdus"] = benchmark::Counter(fileCommands, benchmark::Counter::kAvgIterations);
        } else {
          gOpenSc.SetUpOnce(session.Reader(), certificate);
          session.Measure(state, gOpenSc, [] { return gOpenSc.LoginAndSign(); });
        }
      });
  // The same logon while another context of the process holds the card.
  RatioReporter::RegisterAbba<CardModule>(
      "LogonHeldSignRsa2048", &gVemox, &gOpenSc, [&](benchmark::State& state, CardModule* m) {
        if (m == &gVemox) {
          gVemox.SetUpOnce(session.Reader());
          if (gVemox.Ready() && !gVemox.Hold()) gVemox.Fail("no held context");
          u32 ignored = 0;
          session.Measure(state, gVemox, [&] { return gVemox.Logon(&ignored); });
        } else {
          gOpenSc.SetUpOnce(session.Reader(), certificate);
          session.Measure(state, gOpenSc, [] { return gOpenSc.LoginAndSign(); });
        }
      });
  // The whole uses run after the logins, once OpenSC's module is finalised.
  bool wholeUses = false;
  const CardUse use{"", CKM_RSA_PKCS, kDigestInfo, 256, certificate};
  RatioReporter::RegisterAbba<CardModule>(
      "LogonVsWholeUseRsa2048", &gVemox, &gOpenScUse, [&](benchmark::State& state, CardModule* m) {
        if (!wholeUses) {
          wholeUses = true;
          gVemox.Drop();
          std::printf("OpenSC's login and signature:\n");
          session.PrintInstructions(gOpenSc, [] { return gOpenSc.LoginAndSign(); });
          gOpenSc.TearDown();
          if (std::filesystem::exists(CardModule::kOpenScPath)) {
            gOpenScUse.Load(CardModule::kOpenScPath);
          } else {
            gOpenScUse.Fail(std::string(CardModule::kOpenScPath) + " is not installed");
          }
        }
        if (m == &gVemox) {
          u32 ignored = 0;
          session.Measure(state, gVemox, [&] { return gVemox.Logon(&ignored); });
        } else {
          session.Measure(state, gOpenScUse, [&] { return gOpenScUse.UseCard(session.Reader(), use); });
        }
      });
  RatioReporter reporter(24);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ncommands while reading cardcf and cmapfile after the first logon: %u\n", laterFileCommands);
  std::printf("LogonSignRsa2048 and LogonVsWholeUseRsa2048:\n");
  u32 ignored = 0;
  session.PrintInstructions(gVemox, [&] { return gVemox.Logon(&ignored); });
  session.PrintInstructions(gOpenScUse, [&] { return gOpenScUse.UseCard(session.Reader(), use); });
  std::printf("LogonHeldSignRsa2048:\n");
  if (gVemox.Hold()) session.PrintInstructions(gVemox, [&] { return gVemox.Logon(&ignored); });
  gVemox.Drop();
  if (!wholeUses) {
    session.PrintInstructions(gOpenSc, [] { return gOpenSc.LoginAndSign(); });
    gOpenSc.TearDown();
  }
  benchmark::Shutdown();
  session.Close();
  return 0;
}
