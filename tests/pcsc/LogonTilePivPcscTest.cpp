// A whole logon on the simulated PIV card behind the real pcscd: the
// LogonUI stand-in types the PIN into the card's tile, hands the
// serialization to the LSA stand-in, which reads it, unprotects the PIN,
// finds the card's certificate in the container it names and has
// pkcs11-tool log in with that PIN on the same card, and the answer goes
// back through ReportResult. A wrong PIN costs a try; a locked PIN is
// unlocked with the PUK; the PIN is changed; the PIN-only tile checks the
// PIN at the card itself; a card taken out before the submission and PINs
// of the wrong form end in a status text. No PIN reaches the trace.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/service/CacheClient.h"
#include "browser/ComServer.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "core/LogonRecord.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonTokenContext.h"
#include "logon/LogonUiHarness.h"
#include "logon/LsaStandIn.h"
#include "pcsc/CacheServiceSupport.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/Certificate.h"
#include "rpc/SerializeCache.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "tokens/TokenList.h"
#include "system/OleForwarding.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/CspTestSupport.h"

namespace {

using namespace logonui;
using Der = std::vector<u8>;

constexpr const char* kPkcs11Tool = kPkcs11ToolPath;
constexpr char kPin[] = "123456";
constexpr char kPuk[] = "12345678";
// Field ids of the table: the internal tiles' fields are the table's.
enum : DWORD {
  kPinField = 6,
  kChallengeField = 8,
  kResponseField = 9,
  kPukField = 10,
  kNewPinField = 11,
  kConfirmPinField = 12
};

Der ReadDer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Der DerOf(CertificateRecord* record) {
  u8* bytes = nullptr;
  u32 count = 0;
  if (!record || record->cert.GetData(&bytes, &count) != 0 || !bytes) return {};
  return Der(bytes, bytes + count);
}

std::u16string Text(u32 number) {
  char16_t buffer[512] = {};
  CredentialGetTranslatedText(number, buffer, 512);
  return buffer;
}

std::u16string Wide(const char* text) { return PlatformToUtf16(text); }

class LogonTilePivPcsc : public ConfigTestRoot {
 protected:
  // More of the configuration, for the tests that need a service.
  virtual std::string MoreSettings() { return ""; }
  void SetUp() override {
    ConfigTestRoot::SetUp();
    certs_ = Path("certs");
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, Path(""), MainPath()));
    // For this program and for the library copy that the provider router loads.
    const std::string config =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\nWaitService=yes\n[SmartCardReader]\nPoll=300\nDetect=1\n"
        "NameAllow=" + reader_.Name() +
        "\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=wait 8000\nProviderName=Vemox CSP\n"
        "[KSP]\nComponentEnable=0\n[Service]\nCheckLocation=0\n"
        "[Service Mover]\nModeReadCertificate=Vemox CSP,pkcs11\nModeTokenEvent=2\n"
        "[CredentialProvider]\nComponentEnable=1\nModeAllowNoUPN=1\nModeAllowGeneration2=1\n" + MoreSettings();
    Write(MainPath(), config);
    Write(Path("Vemox/vemox.cfg"), config);
    ClearPathCaches();
    CredentialConfigRelease();
    CredentialResetSources();
    CspFreeSettings();
    WrapperPkcs11Get().Unload();
    CspTestRegister("Vemox CSP", VEMOX_LIBRARY);
    ui_.Use(reinterpret_cast<GetClassObjectFn>(&DllGetClassObject), &DllCanUnloadNow, &CoTaskMemFree,
            &CoTaskMemAlloc);
    own_ = ReadDer(certs_ + "/9a.der");
    ASSERT_FALSE(own_.empty());
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    lsa_.containerHoldsCertificate = [this](const std::string& csp, const std::string& container) {
      CertificateRecord* read = ContainerReadCertificate(csp.c_str(), container.c_str(), 0, nullptr);
      const bool same = read && DerOf(read) == own_;
      if (read) CertificateFree(read);
      return same;
    };
    lsa_.verifyPin = [this](const std::string& pin) { return VerifyPin(pin); };
  }
  void ReleaseTiles() {
    for (CCredential* tile : tiles_) tile->Release();
    for (auto& [provider, run] : providers_) {
      ui_.Stop(provider, &run);
      provider->Release();
    }
    tiles_.clear();
    providers_.clear();
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    ReleaseTiles();
    for (int i = 0; i < 8 && WrapperPkcs11Get().GetInitializeCount(); ++i) WrapperPkcs11Get().C_Finalize(nullptr);
    WrapperPkcs11Get().Unload();
    if (client_) client_->Remove();
    CredentialConfigRelease();
    CredentialResetSources();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  // pkcs11-tool on vemox.so, in the card's reader.
  std::string Tool(const std::vector<std::string>& arguments) {
    return RunPkcs11Tool(VEMOX_LIBRARY, std::to_string(slot_), arguments);
  }
  // The card's own answer to the PIN, through another client.
  i32 VerifyPin(const std::string& pin) {
    if (pin.find('\'') != std::string::npos) return lsa::kStatusSmartcardWrongPin;
    const std::string out = Tool({"--login", "--pin", pin, "-O"});
    lastTool_ = out;
    if (out.find("CKR_PIN_INCORRECT") != std::string::npos || out.find("CKR_PIN_LEN_RANGE") != std::string::npos)
      return lsa::kStatusSmartcardWrongPin;
    if (out.find("CKR_PIN_LOCKED") != std::string::npos) return lsa::kStatusSmartcardCardBlocked;
    if (out.find("Certificate Object") == std::string::npos || out.find("exit 0") == std::string::npos)
      return lsa::kStatusSmartcardNoCard;
    return lsa::kStatusSuccess;
  }

  // The provider of the kind started for the scenario, and its tile of the
  // card's authentication certificate once the card is read.
  CCredential* CardTile(u32 kind, u32 scenario) {
    auto* provider = new CCredentialProvider(kind);
    providers_.push_back({provider, Pass{}});
    Pass& run = providers_.back().second;
    run = ui_.Start(provider, scenario);
    EXPECT_EQ(run.usage, S_OK);
    CCredential* found = nullptr;
    LogonUi::WaitFor([&] {
      ui_.Count(provider, &run);
      for (u32 i = 0; !found && i < provider->TileCount(); ++i) {
        CCredential* tile = provider->TileAt(i);
        if (tile && DerOf(tile->GetCertificate()) == own_)
          found = tile;
        else if (tile)
          tile->Release();
      }
      return found != nullptr;
    });
    if (!found) return nullptr;
    tiles_.push_back(found);
    found->Advise(&events_);
    if (!slot_) slot_ = found->SlotId();
    return found;
  }
  // The token entry of the slot, as the logon's token layer reads it.
  TokenListEntry EntryOf(u32 slot) {
    LogonTokenContext context{};
    TokenListEntry entry{};
    EXPECT_TRUE(LogonTokenOpen(&context, nullptr, nullptr));
    context.slotId = slot;
    EXPECT_TRUE(LogonTokenReadEntry(&context, &entry));
    LogonTokenClose(&context);
    return entry;
  }
  // A tile of another kind or scenario for the same certificate, as the
  // provider of that kind builds it.
  CCredential* TileLike(CCredential* from, u32 kind, u32 scenario) {
    auto* provider = new CCredentialProvider(kind);
    providers_.push_back({provider, Pass{}});
    auto* tile = new CCredential(scenario, false, provider);
    tiles_.push_back(tile);
    EXPECT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
    TokenListEntry entry = EntryOf(from->SlotId());
    char reader[80] = "";
    from->GetReaderName(reader, sizeof reader, nullptr);
    std::strcpy(entry.description, reader);
    EXPECT_EQ(tile->SetInformation(from->SlotId(), nullptr, false, from->GetCertificate(), from->CspName(),
                                   from->ContainerName(), from->KeySpec(), &entry, nullptr),
              0);
    tile->Advise(&events_);
    return tile;
  }
  // LogonUI's round: the typing, the submission, the LSA's answer reported.
  struct Round {
    Submission submission;
    i32 status = 1;
    Report report;
  };
  Round Logon(CCredential* tile, const std::map<DWORD, std::u16string>& typing) {
    Round round;
    Type(tile, typing);
    round.submission = Submit(tile, &CoTaskMemFree);
    if (round.submission.response == 2) {
      round.status = lsa_.LogonUser(round.submission.serialization);
      FreeSerialization(&round.submission, &CoTaskMemFree);
      round.report = ReportResult(tile, round.status, 0, &CoTaskMemFree);
    }
    return round;
  }
  // Three wrong PINs through the logon's own token layer lock the card;
  // the tile reads its state again.
  void LockPin(CCredential* tile) {
    LogonTokenContext context{};
    ASSERT_TRUE(LogonTokenOpen(&context, nullptr, nullptr));
    context.slotId = tile->SlotId();
    u32 flags = 0;
    for (int i = 0; i < 3; ++i) LogonTokenLogin(&context, "000000", 6, &flags);
    LogonTokenClose(&context);
    ASSERT_EQ(card_.PinTries(), 0u);
    EXPECT_NE(flags & CKF_USER_PIN_LOCKED, 0u) << std::hex << flags;
    tile->UpdateStatus(true);
  }
  void ExpectNoSecretInTrace() {
    const std::string trace = TraceLines::Dump();
    for (const char* secret : {kPin, kPuk, "654321", "13579246", "24680135"})
      EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in the trace";
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::string certs_;
  Der own_;
  LogonUi ui_;
  CredentialEvents events_;
  lsa::StandIn lsa_;
  std::vector<std::pair<CCredentialProvider*, Pass>> providers_;
  std::vector<CCredential*> tiles_;
  u32 slot_ = 0;
  std::string lastTool_;
};

TEST_F(LogonTilePivPcsc, ThePinTypedIntoTheTileLogsOnAndAWrongOneCostsATry) {
  if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  CCredential* tile = CardTile(1, CPUS_LOGON);
  ASSERT_NE(tile, nullptr);
  u32 kerberos = 0;
  ASSERT_EQ(LookupKerberosPackage(true, &kerberos), 0u);
  lsa_.kerberosPackage = kerberos;

  Round right = Logon(tile, {{kPinField, Wide(kPin)}});
  ASSERT_EQ(right.submission.response, 2u) << PlatformToUtf8(right.submission.status.c_str());
  EXPECT_EQ(lsa_.last.messageType, 13u);
  EXPECT_TRUE(lsa_.last.secretWasProtected);
  EXPECT_EQ(PlatformToUtf8(lsa_.last.reader.c_str()).rfind(reader_.Name(), 0), 0u);
  EXPECT_EQ(right.status, lsa::kStatusSuccess) << std::hex << right.status << " for "
                                               << PlatformToUtf8(lsa_.last.csp.c_str()) << " / "
                                               << PlatformToUtf8(lsa_.last.container.c_str());
  EXPECT_EQ(right.report.result, S_OK);
  EXPECT_TRUE(right.report.text.empty());
  EXPECT_EQ(card_.PinTries(), 3u);

  Round wrong = Logon(tile, {{kPinField, u"654321"}});
  ASSERT_EQ(wrong.submission.response, 2u);
  EXPECT_EQ(wrong.status, lsa::kStatusSmartcardWrongPin) << lastTool_;
  EXPECT_EQ(card_.PinTries(), 2u);
  EXPECT_EQ(wrong.report.icon, 1u);
  EXPECT_FALSE(wrong.report.text.empty());
  EXPECT_EQ(TraceLines::Count("Credential - Extern report result ... DONE"), 2u);
  ExpectNoSecretInTrace();
}

TEST_F(LogonTilePivPcsc, TheUnlockScenarioGivesTheUnlockBuffer) {
  if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  Write(MainPath(), Read(MainPath()) + "[CredentialProvider]\nModeSlimKerberos=1\n");
  CredentialConfigRelease();
  CCredential* tile = CardTile(1, CPUS_UNLOCK_WORKSTATION);
  ASSERT_NE(tile, nullptr);
  Round round = Logon(tile, {{kPinField, Wide(kPin)}});
  ASSERT_EQ(round.submission.response, 2u);
  EXPECT_EQ(lsa_.last.messageType, 15u);
  EXPECT_FALSE(lsa_.last.reader.empty()) << "the slim form is for the logon buffer only";
  EXPECT_EQ(round.status, lsa::kStatusSuccess);
  ExpectNoSecretInTrace();
}

TEST_F(LogonTilePivPcsc, PukUnlockAndPinChange) {
  if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  CCredential* tile = CardTile(1, CPUS_LOGON);
  ASSERT_NE(tile, nullptr);
  ASSERT_NO_FATAL_FAILURE(LockPin(tile));

  // An empty PUK with the locked PIN, then a PUK the card refuses.
  Round empty = Logon(tile, {{kNewPinField, u"13579246"}, {kConfirmPinField, u"13579246"}});
  EXPECT_EQ(empty.submission.response, 0u);
  EXPECT_EQ(empty.submission.status, Text(1315));
  EXPECT_EQ(card_.PukTries(), 3u);
  Round refused = Logon(tile, {{kPukField, u"87654321"}, {kNewPinField, u"13579246"}, {kConfirmPinField, u"13579246"}});
  EXPECT_EQ(refused.submission.response, 1u);
  EXPECT_EQ(refused.submission.status, Text(1315));
  EXPECT_EQ(card_.PukTries(), 2u);
  // PUKs of the wrong form end in a text, never in an unlock.
  for (const char16_t* hostile : {u"12ab5678", u"123456789012345678901234567890"}) {
    Round bad = Logon(tile, {{kPukField, hostile}, {kNewPinField, u"13579246"}, {kConfirmPinField, u"13579246"}});
    EXPECT_EQ(bad.submission.serialization.bytes, nullptr);
    EXPECT_EQ(bad.submission.icon, 1u);
    EXPECT_FALSE(bad.submission.status.empty());
  }
  ASSERT_GT(card_.PukTries(), 0u);
  Round unlocked = Logon(tile, {{kPukField, Wide(kPuk)}, {kNewPinField, u"13579246"}, {kConfirmPinField, u"13579246"}});
  EXPECT_EQ(unlocked.submission.response, 1u);
  EXPECT_EQ(unlocked.submission.status, Text(1401));
  EXPECT_EQ(unlocked.submission.icon, 3u);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(VerifyPin("13579246"), lsa::kStatusSuccess);

  // The change scenario: a differing confirmation never reaches the card.
  CCredential* change = TileLike(tile, 1, CPUS_CHANGE_PASSWORD);
  ASSERT_NE(change, nullptr);
  Round differs = Logon(change, {{kPinField, u"13579246"}, {kNewPinField, u"24680135"}, {kConfirmPinField, u"24680136"}});
  EXPECT_EQ(differs.submission.status, Text(1306));
  EXPECT_EQ(card_.PinTries(), 3u);
  Round same = Logon(change, {{kPinField, u"13579246"}, {kNewPinField, u"13579246"}, {kConfirmPinField, u"13579246"}});
  EXPECT_EQ(same.submission.status, Text(1333));
  Round changed = Logon(change, {{kPinField, u"13579246"}, {kNewPinField, u"24680135"}, {kConfirmPinField, u"24680135"}});
  EXPECT_EQ(changed.submission.response, 1u);
  EXPECT_EQ(changed.submission.status, Text(1400));
  EXPECT_EQ(changed.submission.icon, 3u);
  EXPECT_EQ(VerifyPin("24680135"), lsa::kStatusSuccess);
  ExpectNoSecretInTrace();
}

// A locked card whose PIN takes a challenge and response: the tile shows
// the card's challenge; a response the card refuses ends in text 1315 and
// costs an unblocking try; once the challenge's time is over the response
// is not sent at all: the attempt fails with the incorrect-PIN error and
// the tile shows a new challenge.
TEST_F(LogonTilePivPcsc, ChallengeAndResponseUnlock) {
  std::string config = Read(MainPath());
  const std::string smartCard = "[SmartCard]\nComponentEnable=1\n";
  ASSERT_NE(config.find(smartCard), std::string::npos);
  // The shortest time a challenge may hold.
  config.replace(config.find(smartCard), smartCard.size(), smartCard + "UseChallengeResponse=10:8\n");
  Write(MainPath(), config);
  Write(Path("Vemox/vemox.cfg"), config);
  ClearPathCaches();
  CredentialConfigRelease();
  CCredential* tile = CardTile(1, CPUS_LOGON);
  ASSERT_NE(tile, nullptr);
  ASSERT_NO_FATAL_FAILURE(LockPin(tile));
  auto challenge = [&] {
    char16_t* text = nullptr;
    std::u16string shown;
    if (tile->GetStringValue(kChallengeField, &text) == S_OK && text) shown = text;
    CoTaskMemFree(text);
    return shown;
  };
  const std::u16string first = challenge();
  ASSERT_EQ(first.size(), 19u) << PlatformToUtf8(first.c_str());

  const std::map<DWORD, std::u16string> pins = {{kNewPinField, u"13579246"}, {kConfirmPinField, u"13579246"}};
  auto with = [&](const char16_t* response) {
    auto typing = pins;
    typing[kResponseField] = response;
    return typing;
  };
  Round refused = Logon(tile, with(u"0x0011223344556677"));
  EXPECT_EQ(refused.submission.response, 1u);
  EXPECT_EQ(refused.submission.status, Text(1315));
  EXPECT_EQ(card_.PinTries(), 0u);
  EXPECT_EQ(TraceLines::Count("Credential - Failed to unlock with pkcs11"), 1u);

  // A challenge of its own for the next attempt, left to expire.
  tile->UpdateStatus(true);
  const std::u16string held = challenge();
  ASSERT_EQ(held.size(), 19u);
  const u32 pukTries = card_.PukTries();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  Round expired = Logon(tile, with(u"0011 2233 4455 6677"));
  EXPECT_EQ(expired.submission.response, 0u);
  EXPECT_EQ(expired.submission.icon, 1u);
  char16_t error[512] = {};
  ASSERT_TRUE(CredentialGetErrorText(0, CKR_PIN_INCORRECT, error, 512));
  EXPECT_EQ(expired.submission.status, error);
  EXPECT_EQ(card_.PukTries(), pukTries);
  EXPECT_EQ(TraceLines::Count("Credential - Failed to unlock with pkcs11"), 1u);
  const std::u16string fresh = challenge();
  EXPECT_EQ(fresh.size(), 19u);
  EXPECT_NE(fresh, held);
  ExpectNoSecretInTrace();
}

// A Crescendo key: its reset application's challenge, answered with the
// challenge enciphered under the card's AES management key, sets a new PIN
// without the PUK. A wrong answer is refused and costs no PUK try; the
// right one to a fresh challenge unlocks, and the new PIN works in another
// client. The response never reaches the trace.
class LogonTileCrescendoPcsc : public LogonTilePivPcsc {
 protected:
  LogonTileCrescendoPcsc() { card_.SetAtr(PivSim::CrescendoAtr()); }
  void SetUp() override {
    LogonTilePivPcsc::SetUp();
    if (HasFatalFailure()) return;
    card_.SetManagementKey(key_, 0x08);
    std::string config = Read(MainPath());
    const std::string smartCard = "[SmartCard]\nComponentEnable=1\n";
    ASSERT_NE(config.find(smartCard), std::string::npos);
    // The reset application's challenge is 16 bytes; a minute to answer.
    config.replace(config.find(smartCard), smartCard.size(), smartCard + "UseChallengeResponse=60:16\n");
    Write(MainPath(), config);
    Write(Path("Vemox/vemox.cfg"), config);
    ClearPathCaches();
    CredentialConfigRelease();
  }
  // The answer to the shown challenge ("0011 2233 ..."), computed apart
  // from the library: one AES block under the management key.
  std::string Answer(const std::u16string& shown) {
    std::vector<u8> challenge;
    std::string digits;
    for (char16_t c : shown)
      if (c != u' ') digits += static_cast<char>(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      challenge.push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    if (challenge.size() != 16) return "";
    u8 out[32] = {};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key_.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out, &n, challenge.data(), 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "";
    std::string hex;
    char two[3];
    for (int i = 0; i < 16; ++i) {
      std::snprintf(two, sizeof two, "%02X", out[i]);
      hex += two;
    }
    return hex;
  }
  std::u16string Shown(CCredential* tile) {
    char16_t* text = nullptr;
    std::u16string shown;
    if (tile->GetStringValue(kChallengeField, &text) == S_OK && text) shown = text;
    CoTaskMemFree(text);
    return shown;
  }
  const std::vector<u8> key_ = {0x4B, 0x65, 0x79, 0x20, 0x6F, 0x66, 0x20, 0x74,
                                0x68, 0x65, 0x20, 0x63, 0x61, 0x72, 0x64, 0x21};
};

TEST_F(LogonTileCrescendoPcsc, TheRightResponseUnlocksWithoutThePuk) {
  if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  CCredential* tile = CardTile(1, CPUS_LOGON);
  ASSERT_NE(tile, nullptr);
  ASSERT_NO_FATAL_FAILURE(LockPin(tile));
  const std::map<DWORD, std::u16string> pins = {{kNewPinField, u"13579246"}, {kConfirmPinField, u"13579246"}};
  auto with = [&](const std::string& response) {
    auto typing = pins;
    typing[kResponseField] = Wide(response.c_str());
    return typing;
  };
  const std::u16string first = Shown(tile);
  ASSERT_EQ(first.size(), 39u) << PlatformToUtf8(first.c_str()) << TraceLines::Dump();
  const std::string wrongAnswer = "0x" + std::string(32, '0');
  Round refused = Logon(tile, with(wrongAnswer));
  EXPECT_EQ(refused.submission.response, 1u);
  EXPECT_EQ(refused.submission.status, Text(1315)) << PlatformToUtf8(refused.submission.status.c_str());
  EXPECT_EQ(card_.PinTries(), 0u);
  EXPECT_EQ(card_.PukTries(), 3u);

  // The card's challenge went with that attempt (the refusing tile keeps
  // showing it until it expires): the answer is to a new tile's challenge.
  CCredential* next = TileLike(tile, 1, CPUS_LOGON);
  ASSERT_NE(next, nullptr);
  next->UpdateStatus(true);
  const std::u16string fresh = Shown(next);
  ASSERT_EQ(fresh.size(), 39u) << TraceLines::Dump();
  EXPECT_NE(fresh, first);
  const std::string answer = Answer(fresh);
  ASSERT_EQ(answer.size(), 32u);
  Round unlocked = Logon(next, with(answer));
  EXPECT_EQ(unlocked.submission.response, 1u);
  EXPECT_EQ(unlocked.submission.status, Text(1401)) << PlatformToUtf8(unlocked.submission.status.c_str())
                                                   << TraceLines::Dump();
  EXPECT_EQ(unlocked.submission.icon, 3u);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(card_.PukTries(), 3u);
  EXPECT_EQ(VerifyPin("13579246"), lsa::kStatusSuccess) << lastTool_;
  ExpectNoSecretInTrace();
  const std::string trace = TraceLines::Dump();
  std::string lower = answer;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& secret : {answer, lower, answer.substr(0, 8), lower.substr(0, 8)})
    EXPECT_EQ(trace.find(secret), std::string::npos) << "the response in the trace";
}

TEST_F(LogonTilePivPcsc, PinOnlyTileChecksThePinAtTheCard) {
  CCredential* card = CardTile(1, CPUS_LOGON);
  ASSERT_NE(card, nullptr);
  CCredential* tile = TileLike(card, 4, CPUS_LOGON);
  Round right = Logon(tile, {{kPinField, Wide(kPin)}});
  ASSERT_EQ(right.submission.response, 2u) << PlatformToUtf8(right.submission.status.c_str());
  EXPECT_EQ(right.submission.serialization.authenticationPackage, kPinOnlyPackage);
  EXPECT_TRUE(lsa_.last.pinOnly);
  EXPECT_EQ(card_.PinTries(), 3u);

  // A wrong PIN counts down on the card and says so; PINs of the wrong
  // form, and a card taken out before the submission, end in a text too.
  struct Case {
    const char16_t* pin;
    bool costsATry;
  } cases[] = {{u"654321", true}, {u"12ab56", false}, {u"1234567890123", false}, {u"", false}};
  const std::u16string failed = Text(1310).substr(0, Text(1310).rfind(u" ("));
  for (const Case& c : cases) {
    SCOPED_TRACE(PlatformToUtf8(c.pin));
    const u32 before = card_.PinTries();
    Round wrong = Logon(tile, {{kPinField, c.pin}});
    EXPECT_EQ(wrong.submission.response, 0u);
    EXPECT_EQ(wrong.submission.serialization.bytes, nullptr);
    EXPECT_EQ(wrong.submission.icon, 1u);
    // The logon text with the card's answer in place of its own code.
    EXPECT_EQ(wrong.submission.status.rfind(failed, 0), 0u) << PlatformToUtf8(wrong.submission.status.c_str());
    EXPECT_GT(wrong.submission.status.size(), failed.size() + 1);
    if (c.costsATry) EXPECT_EQ(card_.PinTries(), before - 1);
  }
  client_->Remove();
  Round removed = Logon(tile, {{kPinField, Wide(kPin)}});
  EXPECT_EQ(removed.submission.response, 0u);
  EXPECT_EQ(removed.submission.status.rfind(failed, 0), 0u) << PlatformToUtf8(removed.submission.status.c_str());
  ExpectNoSecretInTrace();
}

TEST_F(LogonTilePivPcsc, CardTakenOutBeforeTheLsaReadsIt) {
  if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  CCredential* tile = CardTile(1, CPUS_LOGON);
  ASSERT_NE(tile, nullptr);
  Type(tile, {{kPinField, Wide(kPin)}});
  client_->Remove();
  Submission s = Submit(tile, &CoTaskMemFree);
  ASSERT_EQ(s.response, 2u);
  const i32 status = lsa_.LogonUser(s.serialization);
  FreeSerialization(&s, &CoTaskMemFree);
  EXPECT_NE(status, lsa::kStatusSuccess);
  const Report report = ReportResult(tile, status, 0, &CoTaskMemFree);
  EXPECT_EQ(report.result, S_OK);
  EXPECT_EQ(report.icon, 1u);
  EXPECT_FALSE(report.text.empty());
  ExpectNoSecretInTrace();
}

// Once the tile has worked with its card, data that names the card's
// container (the tile's own serialization) gives the tile the certificate
// read from that container and, through its token session, the token
// list's entry of the card: its reader, serial number and label.
TEST_F(LogonTilePivPcsc, DataNamingTheCardsContainerGivesTheCardsEntry) {
  if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  CCredential* tile = CardTile(1, CPUS_LOGON);
  ASSERT_NE(tile, nullptr);
  TokenListEntry card{};
  ASSERT_TRUE(TokenListFind(tile->SlotId(), nullptr, &card));
  Type(tile, {{kPinField, Wide(kPin)}});
  Submission s = Submit(tile, &CoTaskMemFree);
  ASSERT_EQ(s.response, 2u);
  const std::vector<u8> data(s.serialization.bytes, s.serialization.bytes + s.serialization.size);
  FreeSerialization(&s, &CoTaskMemFree);
  TraceLines::Clear();
  ASSERT_TRUE(tile->LoadInformation(data.data(), static_cast<u32>(data.size()))) << TraceLines::Dump();
  EXPECT_EQ(DerOf(tile->GetCertificate()), own_);
  char reader[80] = "";
  bool present = false;
  ASSERT_TRUE(tile->GetReaderName(reader, sizeof reader, &present));
  EXPECT_STREQ(reader, card.description);
  EXPECT_TRUE(present);
  EXPECT_EQ(tile->SlotId(), card.slotId);
  ExpectNoSecretInTrace();
}

// The report after a successful logon: the logon record of the card's
// certificate goes to the cache of "vemox -service system", where a fresh
// client of the service finds it.
class LogonTileReportPivPcsc : public LogonTilePivPcsc {
 protected:
  std::string MoreSettings() override { return CacheServiceSettings("vclogon"); }
  void SetUp() override {
    LogonTilePivPcsc::SetUp();
    if (HasFatalFailure()) return;
    savedMask_ = ctx_->serviceClientMask;
    ctx_->serviceClientMask = 0;
    // The user of the console session, for whom the service protects the
    // session's values: this one.
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    sessionUser_ = std::make_unique<ScopedVariable>("VEMOX_SESSION_USER", me->pw_name);
  }
  void TearDown() override {
    // The tiles and providers go while the service still answers them.
    ReleaseTiles();
    service_.Stop();
    ProcessContext* ctx = ctx_;
    LogonTilePivPcsc::TearDown();
    // The layer's own release above may open a client again.
    CacheClientReleaseAll();
    ctx->serviceClientMask = savedMask_;
  }
  bool StartService() { return service_.Start(); }
  CacheServiceProcess service_;
  u32 savedMask_ = 0;
  std::unique_ptr<ScopedVariable> sessionUser_;
};

TEST_F(LogonTileReportPivPcsc, TheLogonRecordReachesTheCacheService) {
  if (access(kPkcs11Tool, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  ASSERT_TRUE(StartService());
  CCredential* tile = CardTile(1, CPUS_LOGON);
  ASSERT_NE(tile, nullptr);
  // A failed logon leaves no record.
  Round wrong = Logon(tile, {{kPinField, u"654321"}});
  ASSERT_EQ(wrong.submission.response, 2u);
  CacheClientReleaseAll();
  EXPECT_TRUE(HelperNoLogonCredential());
  Round right = Logon(tile, {{kPinField, Wide(kPin)}});
  ASSERT_EQ(right.status, lsa::kStatusSuccess);
  EXPECT_EQ(TraceLines::Count("Helper - Set logon credential ... OK"), 1u) << TraceLines::Dump();
  CacheClientReleaseAll();
  char station[256] = "";
  auto* record = reinterpret_cast<CertListEntry*>(HelperGetLogonCredential(station, sizeof station));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(DerOf(record->certificate), own_);
  EXPECT_STREQ(record->providerName, "Vemox CSP");
  EXPECT_STREQ(record->containerName, tile->ContainerName());
  ASSERT_NE(record->readerName, nullptr);
  EXPECT_EQ(std::string(record->readerName).rfind(reader_.Name(), 0), 0u);
  const TokenListEntry entry = EntryOf(tile->SlotId());
  ASSERT_NE(record->tokenSerial, nullptr);
  EXPECT_STREQ(record->tokenSerial, entry.serialNumber);
  // The trace names the certificate's user; the PIN goes to the cache
  // under the token's label for this session (a kind the cache protects).
  char user[256] = "";
  ASSERT_TRUE(HelperGetCertificateUserName(reinterpret_cast<const CertRecord*>(record), user, sizeof user));
  EXPECT_EQ(TraceLines::Count(std::string("' for '") + user + "' OK"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count(std::string("Helper - Set credential token '") + entry.label + "' pin 6 bytes OK"), 1u);
  EXPECT_TRUE(CacheIsProtectedKind(kCacheKindLogonPin));
  CertListFree(record);

  // The service protects the PIN for the session's user before it keeps it
  // (a moment after the store): never in the clear.
  char* session = GetWinStationName();
  ASSERT_NE(session, nullptr);
  char key[260] = "";
  ASSERT_TRUE(CacheBuildKey(session, entry.label, static_cast<u32>(std::strlen(entry.label)), kCacheKindLogonPin,
                            key, sizeof key));
  std::free(session);
  std::string stored;
  for (int i = 0; i < 100 && stored.empty(); ++i) {
    u8* value = nullptr;
    u32 length = 0;
    if (CacheClientGet(key, &value, &length) == 0 && value) stored.assign(reinterpret_cast<char*>(value), length);
    std::free(value);
    if (stored.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(stored.empty()) << key;
  EXPECT_EQ(stored.rfind("@@", 0), 0u);
  EXPECT_EQ(stored.find(kPin), std::string::npos);
  // A second process of the session reads the PIN back.
  CacheClientReleaseAll();
  const pid_t child = fork();
  if (child == 0) {
    char pin[64] = "";
    const bool read = CacheGetText(entry.label, kCacheKindLogonPin, pin, sizeof pin);
    CacheClientReleaseAll();
    _exit(!read ? 10 : std::strcmp(pin, kPin) != 0 ? 11 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 nothing read, 11 another PIN";
  ExpectNoSecretInTrace();
}

}  // namespace
