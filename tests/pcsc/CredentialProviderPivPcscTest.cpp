// The credential provider on the simulated PIV card behind the real pcscd,
// driven by the LogonUI stand-in: one tile per usable certificate of the
// card while it is in the reader, none once it is taken out (the reader's
// tile stays, empty and hidden beside a user array), and the tiles back
// when it returns; every change reaches the events sink as
// CredentialsChanged within the monitor's interval. Token-event mode 2
// reads the certificates again at each change (the lower modes keep the
// first list of the process). A tile walked as LogonUI walks it shows the
// PIN field once the card is in, and the PUK fields when it is selected
// again after wrong PINs blocked the card (in this process, or in
// pkcs11-tool's with the cache service sharing the PIN's state between the
// processes); with a challenge and response
// configured for the card it shows the card's challenge and asks for the
// response.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/Cache.h"
#include "agent/service/CacheClient.h"
#include "browser/ComServer.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonTokenContext.h"
#include "logon/LogonUiHarness.h"
#include "pcsc/CacheServiceSupport.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/Certificate.h"
#include "platform/PlatformText.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/OleForwarding.h"
#include "tokens/TokenList.h"
#include "winprov/CspSettings.h"

namespace {

using namespace logonui;

class CredentialProviderPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    certs_ = Path("certs");
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, Path(""), MainPath()));
    Write(
        MainPath(),
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\nWaitService=yes\n[SmartCardReader]\nPoll=300\nDetect=1\n"
        "NameAllow=" +
            reader_.Name() +
            "\n[KSP]\nComponentEnable=0\n[Service]\nCheckLocation=0\n"
            "[Service Mover]\nModeReadCertificate=PKCS11,pkcs11\nModeTokenEvent=2\n"
            "[CredentialProvider]\nModeAllowNoUPN=1\nModeAllowGeneration2=1\n");
    ClearPathCaches();
    CredentialConfigRelease();
    CredentialResetSources();
    CspFreeSettings();
    WrapperPkcs11Get().Unload();
    ui_.Use(reinterpret_cast<GetClassObjectFn>(&DllGetClassObject), &DllCanUnloadNow, &CoTaskMemFree,
            &CoTaskMemAlloc);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    for (int i = 0; i < 8 && WrapperPkcs11Get().GetInitializeCount(); ++i)
      WrapperPkcs11Get().C_Finalize(nullptr);
    WrapperPkcs11Get().Unload();
    if (client_) client_->Remove();
    CredentialConfigRelease();
    CredentialResetSources();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  // The card's certificates with digitalSignature: the tiles it should get.
  u32 UsableCertificates() {
    u32 usable = 0;
    for (const auto& file : std::filesystem::directory_iterator(certs_)) {
      if (file.path().filename() == "ca.der") continue;
      std::ifstream in(file.path(), std::ios::binary);
      const std::vector<u8> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      u8 usage = 0;
      if (CertificateGetKeyUsage(der.data(), static_cast<u32>(der.size()), &usage) && (usage & 0x80))
        ++usable;
    }
    return usable;
  }

  void FollowPinState(const std::function<void()>& block);

  SimReader reader_;
  PivSim card_;
  std::string certs_;
  std::unique_ptr<VpcdClient> client_;
  LogonUi ui_;
};

TEST_F(CredentialProviderPivPcsc, TilesFollowTheCard) {
  const u32 usable = UsableCertificates();
  ASSERT_GT(usable, 0u);
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  UserArray users;
  Pass run = ui_.Start(provider, CPUS_LOGON, 0, nullptr, &users);
  ASSERT_EQ(run.usage, S_OK);
  ASSERT_EQ(run.userArray, S_OK);
  ASSERT_EQ(run.count, S_OK);
  // The first load may see the reader before the card's certificates.
  auto countIs = [&](DWORD wanted) {
    return LogonUi::WaitFor([&] {
      ui_.Count(provider, &run);
      return run.count == S_OK && run.credentials == wanted;
    });
  };
  ASSERT_TRUE(countIs(usable)) << run.credentials << " of " << usable;
  for (HRESULT rv : run.at) EXPECT_EQ(rv, S_OK);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    u32 changes = ui_.events.changes.load();
    client_->Remove();
    ASSERT_TRUE(countIs(0)) << run.credentials;
    EXPECT_GT(ui_.events.changes.load(), changes);
    changes = ui_.events.changes.load();
    ASSERT_TRUE(client_->Insert());
    ASSERT_TRUE(countIs(usable)) << run.credentials;
    EXPECT_GT(ui_.events.changes.load(), changes);
  }
  EXPECT_EQ(ui_.Stop(provider, &run), S_OK);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(ui_.events.references.load(), 1u);
  EXPECT_EQ(users.references.load(), 1u);
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
  EXPECT_EQ(ui_.CanUnloadNow(), S_OK);
}


// A tile walked as LogonUI walks it shows the PIN field once the card is
// in; block() blocks the card's PIN, after which the tile, selected again,
// shows PUK, New PIN and Confirm PIN and tells LogonUI of each change in
// one batch.
void CredentialProviderPivPcsc::FollowPinState(const std::function<void()>& block) {
  // The unlock component on, and the mode texts that show which fields
  // the tile is in.
  std::ofstream(MainPath(), std::ios::app)
      << "[CredentialProvider]\nComponentEnable=1\n[Dialog Field]\nText=cp-std:s;cp-unlockpin-puk:u;cp-load:l;cp-missing:m\n"
         "1=s:PIN for {subject:CN}\n2=u:Unlock {token-label}\n3=l:Loading\n4=m:No card\n";
  ClearPathCaches();
  CredentialConfigRelease();
  client_->Remove();
  // The provider's first look at the reader must not meet the card on its
  // way out.
  ASSERT_NO_FATAL_FAILURE(WaitForEmptyReader(reader_.Name()));
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  Pass run = ui_.Start(provider, CPUS_LOGON);
  ASSERT_EQ(run.usage, S_OK);
  ASSERT_EQ(run.fields, kFieldCount);
  ASSERT_TRUE(client_->Insert());

  // The tile's title: its mode text tells which fields it shows.
  auto titleOf = [&](ICredentialProviderCredential* tile) {
    char16_t* text = nullptr;
    std::u16string title;
    if (tile->GetStringValue(1, &text) == S_OK && text) title = text;
    CoTaskMemFree(text);
    return title;
  };
  ICredentialProviderCredential* tile = nullptr;
  ASSERT_TRUE(LogonUi::WaitFor([&] {
    ui_.Count(provider, &run);
    if (tile) tile->Release();
    tile = nullptr;
    if (run.credentials == 0 || provider->GetCredentialAt(0, &tile) != S_OK) return false;
    return titleOf(tile).rfind(u"PIN for ", 0) == 0;
  })) << run.credentials << " tiles, the first titled '"
      << (tile ? PlatformToUtf8(titleOf(tile).c_str()) : std::string()) << "'";
  CredentialEvents events;
  TileWalk walk = WalkTile(tile, run.fieldTypes, &events, &CoTaskMemFree);
  EXPECT_EQ(walk.fields[6].state, kFieldStateSelected);  // PIN
  EXPECT_EQ(walk.fields[6].interactive, kFieldInteractiveFocused);
  EXPECT_EQ(walk.fields[10].state, kFieldStateHidden);  // PUK

  ASSERT_NO_FATAL_FAILURE(block());
  ASSERT_EQ(card_.PinTries(), 0u);

  // Selected again, the tile reads the card's state and turns to PUK, New
  // PIN and Confirm PIN, telling LogonUI of each change.
  ASSERT_EQ(tile->Advise(&events), S_OK);
  events.states.clear();
  const u32 outside = events.statesOutsideBatch.load(), begun = events.begun.load();
  BOOL autoLogon = 0;
  ASSERT_EQ(tile->SetSelected(&autoLogon), S_OK);
  for (DWORD field : {10u, 11u, 12u}) EXPECT_EQ(events.states[field], kFieldStateSelected) << field;
  EXPECT_EQ(events.states[6], kFieldStateHidden);
  EXPECT_GT(events.begun.load(), begun);
  EXPECT_EQ(events.begun.load(), events.ended.load());
  EXPECT_EQ(events.statesOutsideBatch.load(), outside);
  DWORD state = 99, interactive = 99;
  EXPECT_EQ(tile->GetFieldState(10, &state, &interactive), S_OK);
  EXPECT_EQ(state, kFieldStateSelected);
  EXPECT_EQ(interactive, kFieldInteractiveFocused);
  EXPECT_EQ(titleOf(tile).rfind(u"Unlock ", 0), 0u);
  EXPECT_EQ(tile->UnAdvise(), S_OK);
  tile->Release();
  EXPECT_EQ(ui_.Stop(provider, &run), S_OK);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(events.references.load(), 1u);
}

TEST_F(CredentialProviderPivPcsc, ATileFollowsTheCardsPinState) {
  // Three wrong PINs through this process's token layer (as failed logons
  // would give) block the card.
  FollowPinState([&] {
    LogonTokenContext context{};
    ASSERT_TRUE(LogonTokenOpen(&context, nullptr, nullptr));
    ASSERT_TRUE(LogonTokenFindSlot(&context, reader_.Name().c_str()));
    u32 flags = 0;
    for (int i = 0; i < 3; ++i) LogonTokenLogin(&context, "000000", 6, &flags);
    LogonTokenClose(&context);
  });
}

// The card-data cache service beside the tests: the PIN's tries that one
// process of the user saw are there for all of them.
class CredentialProviderPivCachePcsc : public CredentialProviderPivPcsc {
 protected:
  void SetUp() override {
    CredentialProviderPivPcsc::SetUp();
    if (HasFatalFailure()) return;
    // For this program and for pkcs11-tool's vemox.so.
    const std::string config = Read(MainPath()) + CacheServiceSettings("vccredpiv");
    Write(MainPath(), config);
    Write(Path("Vemox/vemox.cfg"), config);
    ClearPathCaches();
    CredentialConfigRelease();
    savedMask_ = ctx_->serviceClientMask;
    ctx_->serviceClientMask = 0;
    // This program takes the card-data cache from the static library only
    // when it names it, as vemox.so always does.
    EXPECT_TRUE(CacheCardKey(CBuffer()).empty());
  }
  void TearDown() override {
    service_.Stop();
    ProcessContext* ctx = ctx_;
    CredentialProviderPivPcsc::TearDown();
    // The layer's own release above may open a client again.
    CacheClientReleaseAll();
    ctx->serviceClientMask = savedMask_;
  }
  CacheServiceProcess service_;
  u32 savedMask_ = 0;
};

// Another program blocks the PIN: the tile's process sends the card no
// command of its own and learns the PIN's state from the cache.
TEST_F(CredentialProviderPivCachePcsc, ATileSeesThePinThatPkcs11ToolBlocked) {
  if (access(kPkcs11ToolPath, X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is missing";
  ASSERT_TRUE(service_.Start());
  FollowPinState([&] {
    const PivTool tool = [](const std::vector<std::string>& arguments) {
      return RunPkcs11Tool(VEMOX_LIBRARY, "", arguments);
    };
    const std::string slot = PivToolSlot(tool, reader_.Name());
    ASSERT_FALSE(slot.empty());
    std::string out;
    for (int i = 0; i < 3; ++i) out = RunPkcs11Tool(VEMOX_LIBRARY, slot, {"--login", "--pin", "000000", "-O"});
    EXPECT_NE(out.find("CKR_PIN_"), std::string::npos) << out;
  });
}

// A locked card whose PIN takes a challenge and response: the tile shows
// the challenge the card gave and asks for the response instead of the
// PUK; the process keeps the challenge while the tile lives.
TEST_F(CredentialProviderPivPcsc, ALockedCardWithAChallengeAsksForTheResponse) {
  std::string config = Read(MainPath());
  const std::string smartCard = "[SmartCard]\nComponentEnable=1\n";
  ASSERT_NE(config.find(smartCard), std::string::npos);
  config.replace(config.find(smartCard), smartCard.size(), smartCard + "UseChallengeResponse=60:8\n");
  Write(MainPath(), config + "ComponentEnable=1\n[Dialog Field]\nText=cp-unlockpin-chv:c;cp-unlockpin-puk:u\n"
                             "1=c:Answer for {token-label}\n2=u:Unlock\n");
  ClearPathCaches();
  CredentialConfigRelease();
  LogonTokenContext context{};
  ASSERT_TRUE(LogonTokenOpen(&context, nullptr, nullptr));
  TokenListEntry entry{};
  bool found = false;
  for (int attempt = 0; attempt < 80 && !found; ++attempt) {
    found = LogonTokenFindSlot(&context, reader_.Name().c_str()) && LogonTokenReadEntry(&context, &entry);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(found);
  u32 flags = 0;
  for (int i = 0; i < 3; ++i) LogonTokenLogin(&context, "000000", 6, &flags);
  ASSERT_EQ(card_.PinTries(), 0u);

  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  Pass run = ui_.Start(provider, CPUS_LOGON);
  ASSERT_EQ(run.fields, kFieldCount);
  ICredentialProviderCredential* tile = nullptr;
  std::u16string title;
  ASSERT_TRUE(LogonUi::WaitFor([&] {
    ui_.Count(provider, &run);
    if (tile) tile->Release();
    tile = nullptr;
    if (run.credentials == 0 || provider->GetCredentialAt(0, &tile) != S_OK) return false;
    char16_t* text = nullptr;
    title.clear();
    if (tile->GetStringValue(1, &text) == S_OK && text) title = text;
    CoTaskMemFree(text);
    return !title.empty();
  }));
  EXPECT_EQ(title, u"Answer for " + std::u16string(entry.label, entry.label + std::strlen(entry.label)));
  CredentialEvents events;
  const TileWalk walk = WalkTile(tile, run.fieldTypes, &events, &CoTaskMemFree, {{9, u"00112233"}});
  EXPECT_EQ(walk.fields[8].state, kFieldStateSelected);  // Challenge
  // Eight bytes as "XXXX XXXX XXXX XXXX", the ones the process keeps.
  std::string hex;
  for (char16_t c : walk.fields[8].text)
    if (c != u' ') hex += static_cast<char>(c);
  EXPECT_EQ(walk.fields[8].text.size(), 19u);
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_NE(std::string(ChallengeCacheText()).find("," + hex + ";"), std::string::npos) << ChallengeCacheText();
  EXPECT_EQ(walk.fields[9].state, kFieldStateSelected);  // Response
  EXPECT_EQ(walk.fields[9].interactive, kFieldInteractiveFocused);
  EXPECT_EQ(walk.typed.at(9), S_OK);
  for (DWORD field : {6u, 10u}) EXPECT_EQ(walk.fields[field].state, kFieldStateHidden) << field;  // PIN, PUK
  for (DWORD field : {11u, 12u}) EXPECT_EQ(walk.fields[field].state, kFieldStateSelected) << field;
  tile->Release();
  EXPECT_EQ(ui_.Stop(provider, &run), S_OK);
  EXPECT_EQ(provider->Release(), 0u);
  // The tile's end lets go of the challenge.
  EXPECT_EQ(std::string(ChallengeCacheText()).find(hex), std::string::npos);
  LogonTokenClose(&context);
}

}  // namespace
