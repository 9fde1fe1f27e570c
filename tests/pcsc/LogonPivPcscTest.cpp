// The logon code on the simulated PIV card behind the real pcscd: the token
// session finds the card by reader name and by a long serial, logs in (a
// wrong PIN costs a try), changes the PIN (pkcs11-tool logs in with the new
// one), unlocks it and reuses a challenge until the unlock; the CryptoAPI container
// of a card certificate, found and read through the provider router; and
// the token monitor seeing the card go and come ten times, then stopping.
// No PIN reaches the trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonTokenContext.h"
#include "logon/PromptPin.h"
#include "logon/TokenMonitor.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/Certificate.h"
#include "platform/Credui.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "tokens/TokenList.h"
#include "winprov/CspSettings.h"
#include "winprov/CspTestSupport.h"

namespace {

using Der = std::vector<u8>;
constexpr const char* kPkcs11Tool = kPkcs11ToolPath;

Der ReadDer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LogonPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    certs_ = Path("certs");
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, Path(""), MainPath()));
    // For this program and for the library that the provider router loads.
    const std::string config =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\nWaitService=yes\n[SmartCardReader]\nPoll=300\nDetect=1\n"
        "NameAllow=" + reader_.Name() +
        "\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=wait 8000\nProviderName=Vemox CSP\n"
        "[KSP]\nComponentEnable=0\n[Service]\nCheckLocation=0\n"
        "[Service Mover]\nModeReadCertificate=PKCS11,pkcs11\n";
    Write(MainPath(), config);
    Write(Path("Vemox/vemox.cfg"), config);
    ClearPathCaches();
    CredentialConfigRelease();
    CredentialResetSources();
    CspFreeSettings();
    WrapperPkcs11Get().Unload();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    ASSERT_TRUE(LogonTokenOpen(&context_, nullptr, nullptr));
    opened_ = true;
    bool found = false;
    // The slot is there before the layer has seen the card in it.
    for (int attempt = 0; attempt < 80 && !found; ++attempt) {
      TokenListEntry entry{};
      found = LogonTokenFindSlot(&context_, reader_.Name().c_str()) && LogonTokenReadEntry(&context_, &entry);
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(found) << "no slot of " << reader_.Name();
    slot_ = context_.slotId;
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    if (opened_) LogonTokenClose(&context_);
    WrapperPkcs11Get().Unload();
    if (client_) client_->Remove();
    CredentialConfigRelease();
    CredentialResetSources();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  // pkcs11-tool on vemox.so and the reader's first slot.
  std::string Tool(const std::vector<std::string>& arguments) {
    return RunPkcs11Tool(VEMOX_LIBRARY, std::to_string(slot_), arguments);
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::string certs_;
  LogonTokenContext context_{};
  bool opened_ = false;
  u32 slot_ = 0;
};

TEST_F(LogonPivPcsc, SessionFindsLogsInChangesAndUnlocks) {
  TokenListEntry entry{};
  ASSERT_TRUE(LogonTokenReadEntry(&context_, &entry));
  EXPECT_EQ(entry.present, 1);
  const std::string serial = entry.serialNumber;
  ASSERT_FALSE(serial.empty());
  const u32 slot = context_.slotId;
  char reader[80];
  ASSERT_TRUE(LogonFindPresentReader(&context_, reader, sizeof reader));
  EXPECT_EQ(std::string(reader).rfind(reader_.Name(), 0), 0u) << reader;

  // A 20-character serial finds the token by its last 16.
  char tokenSerial[17];
  CopyBlankPadded(context_.tokenInfo.serialNumber, 16, tokenSerial, sizeof tokenSerial);
  context_.slotId = 0;
  const std::string longSerial = std::string(20 - std::strlen(tokenSerial) > 0 ? 20 - std::strlen(tokenSerial) : 0, 'X') +
                                 tokenSerial;
  ASSERT_EQ(longSerial.size(), 20u);
  ASSERT_TRUE(LogonTokenFindToken(&context_, longSerial.c_str()));
  EXPECT_EQ(context_.slotId, slot);
  EXPECT_FALSE(LogonTokenFindToken(&context_, "no such serial"));
  EXPECT_EQ(context_.slotId, 0u);
  ASSERT_TRUE(LogonTokenFindToken(&context_, tokenSerial));

  // The card's certificate is on the token; another one is not.
  const Der own = ReadDer(certs_ + "/9a.der");
  const Der authority = ReadDer(certs_ + "/ca.der");
  CertificateRecord* ownRecord = CertificateCreate(own.data(), static_cast<u32>(own.size()));
  CertificateRecord* otherRecord = CertificateCreate(authority.data(), static_cast<u32>(authority.size()));
  EXPECT_TRUE(LogonTokenHasCertificate(&context_, ownRecord));
  EXPECT_FALSE(LogonTokenHasCertificate(&context_, otherRecord));
  CertificateFree(ownRecord);
  CertificateFree(otherRecord);

  // A wrong PIN costs a try, and the flags say so; pkcs11-tool sees it too.
  u32 flags = 0;
  EXPECT_EQ(LogonTokenLogin(&context_, "654321", 6, &flags), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.PinTries(), 2u);
  EXPECT_NE(flags & CKF_USER_PIN_COUNT_LOW, 0u) << std::hex << flags;
  EXPECT_EQ(LogonTokenLogin(&context_, "123456", 6, &flags), CKR_OK);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(LogonTokenLogin(&context_, "123456", 6, &flags), CKR_OK);  // already logged in
  LogonTokenLogout(&context_);

  EXPECT_EQ(LogonTokenChangePin(&context_, "123456", "24680135", &flags), CKR_OK);
  LogonTokenLogout(&context_);
  EXPECT_EQ(LogonTokenLogin(&context_, "24680135", 8, &flags), CKR_OK);
  LogonTokenLogout(&context_);
  // Another client of the card logs in with the new PIN.
  if (access(kPkcs11Tool, X_OK) == 0) {
    const std::string right = Tool({"--login", "--pin", "24680135", "-O"});
    EXPECT_EQ(right.find("CKR_PIN_INCORRECT"), std::string::npos) << right;
    EXPECT_NE(right.find("Certificate Object"), std::string::npos) << right;
    EXPECT_EQ(card_.PinTries(), 3u);
  }

  // A challenge is reused until the unlock drops it.
  const u8 challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ChallengeCacheStore(tokenSerial, challenge, sizeof challenge);
  u8 buffer[32];
  u32 length = sizeof buffer;
  ASSERT_EQ(LogonTokenGetChallenge(&context_, tokenSerial, 30, buffer, &length), CKR_OK);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::memcmp(buffer, challenge, 8), 0);
  EXPECT_EQ(TraceLines::Count("Credential - Challenge reused (8 bytes)"), 1u);

  for (int i = 0; i < 3; ++i) LogonTokenLogin(&context_, "000000", 6, &flags);
  EXPECT_EQ(card_.PinTries(), 0u);
  EXPECT_NE(flags & CKF_USER_PIN_LOCKED, 0u) << std::hex << flags;
  EXPECT_EQ(LogonTokenUnlockPin(&context_, tokenSerial, "12345678", "13579246", &flags), CKR_OK);
  EXPECT_STREQ(ChallengeCacheText(), "");
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(LogonTokenLogin(&context_, "13579246", 8, &flags), CKR_OK);
  LogonTokenLogout(&context_);
  length = sizeof buffer;
  LogonTokenGetChallenge(&context_, tokenSerial, 30, buffer, &length);
  EXPECT_EQ(TraceLines::Count("Credential - Challenge reused"), 1u);

  const std::string trace = TraceLines::Dump();
  for (const char* pin : {"123456", "654321", "24680135", "12345678", "13579246"})
    EXPECT_EQ(trace.find(pin), std::string::npos) << pin << " in the trace";
  EXPECT_NE(trace.find("Credential - PIN changed"), std::string::npos);
  EXPECT_NE(trace.find("Credential - PIN unlocked"), std::string::npos);
}

TEST_F(LogonPivPcsc, ContainerOfACardCertificateThroughTheProviderRouter) {
  CspTestRegister("Vemox CSP", VEMOX_LIBRARY);
  bool any = false;
  for (const char* name : {"9a", "9c", "9d", "9e"}) {
    const Der der = ReadDer(certs_ + "/" + name + ".der");
    char* container = nullptr;
    char* provider = nullptr;
    if (!FindCspContainerByCertificate(&context_, der.data(), static_cast<u32>(der.size()), &container, &provider))
      continue;
    any = true;
    EXPECT_STREQ(provider, "Vemox CSP");
    bool noPin = true;
    CertificateRecord* read = ContainerReadCertificate(provider, container, 0, &noPin);
    ASSERT_NE(read, nullptr) << container;
    u8* bytes = nullptr;
    u32 count = 0;
    ASSERT_EQ(read->cert.GetData(&bytes, &count), 0);
    EXPECT_EQ(Der(bytes, bytes + count), der) << name;
    // Only the card authentication key is used without PIN.
    const bool authentication = std::string(name) == "9e";
    EXPECT_EQ(noPin, authentication) << name;
    EXPECT_EQ(ContainerNoNeedPin(provider, container, 0), authentication) << name;
    CertificateFree(read);
    // A wrong PIN fails as the card's error says: the router takes the
    // last error of the library copy it loaded.
    EXPECT_EQ(SetContainerPin(provider, container, "999999"), CKR_PIN_INCORRECT) << name;
    EXPECT_EQ(CkrToScardError(CKR_PIN_INCORRECT), static_cast<i32>(0x8010006B));
    EXPECT_EQ(SetContainerPin(provider, container, "123456"), CKR_OK);
    EXPECT_EQ(ContainerReadCertificate(provider, "no such container", 0, nullptr), nullptr);
    std::free(container);
    std::free(provider);
  }
  EXPECT_TRUE(any) << "no exchange-key container holds a card certificate";
  EXPECT_EQ(ContainerReadCertificate("Vemox CSP", "", 0, nullptr), nullptr);
  EXPECT_EQ(ContainerReadCertificate("Unregistered Provider", "x", 0, nullptr), nullptr);
}

// The credential dialog, pre-filled with the card's container, asks until
// the container takes the PIN; a blocked PIN is told as blocked, by the
// container and by the next prompt.
TEST_F(LogonPivPcsc, TheCredentialDialogsPinReachesTheCardsContainer) {
  CspTestRegister("Vemox CSP", VEMOX_LIBRARY);
  const Der der = ReadDer(certs_ + "/9a.der");
  char* container = nullptr;
  char* provider = nullptr;
  ASSERT_TRUE(FindCspContainerByCertificate(&context_, der.data(), static_cast<u32>(der.size()), &container,
                                            &provider));
  PlatformCredUiClear();
  PlatformCredUiAnswerPin("999999");
  PlatformCredUiAnswerPin("123456");
  CK_RV last = 0;
  char pin[64];
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(
        PromptPinByCredUI(nullptr, "Log in", "PIV", nullptr, provider, container, last, pin, sizeof pin));
    last = SetContainerPin(provider, container, pin);
    if (last == CKR_OK) break;
    EXPECT_EQ(last, CKR_PIN_INCORRECT);
  }
  EXPECT_EQ(last, CKR_OK);
  EXPECT_EQ(card_.PinTries(), 3u);
  auto prompts = PlatformCredUiPrompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].authError, 0x8010006Bu);  // SCARD_W_WRONG_CHV
  EXPECT_NE(
      std::search(prompts[0].input.begin(), prompts[0].input.end(), reinterpret_cast<const u8*>(u"Vemox CSP"),
                  reinterpret_cast<const u8*>(u"Vemox CSP") + 18),
      prompts[0].input.end())
      << "the dialog names the container's provider";

  // Three wrong PINs block the card; then even the right one is refused
  // as blocked, and the next prompt says so.
  CK_RV result = 0;
  for (const char* wrong : {"000000", "000001", "000002"})
    result = SetContainerPin(provider, container, wrong);
  EXPECT_EQ(card_.PinTries(), 0u);
  EXPECT_EQ(SetContainerPin(provider, container, "123456"), CKR_PIN_LOCKED) << std::hex << result;
  PlatformCredUiAnswerCancel();
  EXPECT_FALSE(PromptPinByCredUI(nullptr, "Log in", "PIV", nullptr, provider, container, CKR_PIN_LOCKED, pin,
                                 sizeof pin));
  prompts = PlatformCredUiPrompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[2].authError, 0x8010006Cu);  // SCARD_W_CHV_BLOCKED
  EXPECT_EQ(TraceLines::Dump().find("123456"), std::string::npos);
  PlatformCredUiClear();
  std::free(container);
  std::free(provider);
}

// What the provider's side of the monitor saw: the card's presence at
// every update, with the time of each change.
struct MonitorProbe {
  std::string reader;
  std::mutex lock;
  bool present = false;
  u32 changes = 0;
  std::atomic<u32> updates{0};

  // Every pass reads the list: what is timed is the monitor and the
  // layer's view of the reader, not a change report that a quick removal
  // and insertion may fold into one.
  static bool Check(void*) {
    TokenListRefreshForce();
    return true;
  }
  static void Update(void* self, bool) {
    auto* probe = static_cast<MonitorProbe*>(self);
    bool now = false;
    TokenListEntry entry{};
    u32 index = 0;
    while (TokenListNext(true, false, &entry, &index))
      if (entry.present && std::string(entry.description).rfind(probe->reader, 0) == 0) now = true;
    std::lock_guard<std::mutex> guard(probe->lock);
    if (now != probe->present) ++probe->changes;
    probe->present = now;
    ++probe->updates;
  }
  bool WaitFor(bool wanted, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (present == wanted) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(LogonPivPcsc, MonitorSeesTheCardComeAndGoTenTimes) {
  MonitorProbe probe;
  probe.reader = reader_.Name();
  const TokenMonitorCalls calls{MonitorProbe::Check, MonitorProbe::Update};
  TokenMonitor* monitor = nullptr;
  ASSERT_TRUE(TokenMonitorStart(true, &probe, &calls, &monitor));
  EXPECT_EQ(TokenMonitorInterval(monitor), 100u);
  ASSERT_TRUE(probe.WaitFor(true, 30));
  for (int cycle = 0; cycle < 10; ++cycle) {
    client_->Remove();
    ASSERT_TRUE(probe.WaitFor(false, 30)) << "removal " << cycle;
    ASSERT_TRUE(client_->Insert());
    ASSERT_TRUE(probe.WaitFor(true, 30)) << "insertion " << cycle;
  }
  EXPECT_GE(probe.changes, 21u);
  // Paused, it does not update; it continues afterwards.
  TokenMonitorPause(monitor, 2000);
  EXPECT_TRUE(TokenMonitorIsPaused(monitor));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const u32 before = probe.updates.load();
  client_->Remove();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(probe.updates.load(), before);
  TokenMonitorPause(monitor, 0);
  EXPECT_TRUE(probe.WaitFor(false, 30));
  TokenMonitorStop(&monitor);
  EXPECT_EQ(monitor, nullptr);
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Token monitor thread finished"), 1u);
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Token monitor stop ... done"), 1u);
}

}  // namespace
