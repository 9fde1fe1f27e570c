// The cache service as users meet it: "vemox -service system" runs the
// Cache component in a process of its own, and pkcs11-tool processes on
// vemox.so use the simulated PIV card behind pcscd. A PIN entered in one
// process logs the card in for the next process of the user, until
// "-cache clear all-pin" from yet another process drops it; the PIN's
// remaining tries are seen by every process of the user, and by no process
// of another user.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/Cache.h"
#include "agent/service/CacheClient.h"
#include "common/OtherAccount.h"
#include "common/RunProgram.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "pkcs11/FunctionList.h"
#include "pcsc/CacheServiceSupport.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"


namespace {

constexpr char kPkcs11Tool[] = "/usr/bin/pkcs11-tool";

class CachePivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, "", MainPath()));
    const std::string text = CacheServiceSettings("vcpiv") +
                             "[PKCS11]\nSessionToken=0\n"
                             "[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
                             "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
                             reader_.Name() + "\n";
    Write(MainPath(), text);
    Write(Path("Vemox/vemox.cfg"), text);
    ClearPathCaches();
    savedMask_ = ctx_->serviceClientMask;
    ctx_->serviceClientMask = 0;
    // This program takes the card-data cache (and its registration) from
    // the static library only when it names it, as vemox.so always does.
    EXPECT_TRUE(CacheCardKey(CBuffer()).empty());
  }
  void TearDown() override {
    StopService();
    CacheClientReleaseAll();
    ctx_->serviceClientMask = savedMask_;
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  void LaunchService() { service_.Launch(); }
  bool StartService() { return service_.Start(); }
  void StopService() { service_.Stop(); }

  // pkcs11-tool on vemox.so; a sanitizer build's library needs its runtime
  // loaded first.
  static std::string Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
    command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
    command.insert(command.end(), {kPkcs11Tool, "--module", VEMOX_LIBRARY});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }
  std::string Tool(std::vector<std::string> arguments) {
    for (int i = 0; i < 40 && slot_.empty(); ++i) {
      slot_ = SlotOf(Run({"-L"}));
      if (slot_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    arguments.insert(arguments.begin(), {"--slot", slot_});
    return Run(arguments);
  }
  // "Slot N (0xID): DESCRIPTION" of the reader's first slot.
  std::string SlotOf(const std::string& listing) {
    const size_t at = listing.find(reader_.Name());
    if (at == std::string::npos) return "";
    const size_t open = listing.rfind("(0x", at);
    return open == std::string::npos ? "" : listing.substr(open + 1, listing.find(')', open) - open - 1);
  }
  // This process as the next one of the user: whether its new session on
  // the card shows the user logged in, and then signs without a PIN.
  // sawSlot (when given) tells whether the card's slot was there at all.
  bool SignsWithoutPin(bool* sawSlot = nullptr) {
    CK_FUNCTION_LIST* f = nullptr;
    if (Pkcs11GetFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return false;
    bool signs = false;
    CK_SLOT_ID slot = 0;
    for (int i = 0; i < 40 && !FindSlotOfReader(f, reader_.Name(), &slot); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (sawSlot) *sawSlot = slot != 0;
    CK_SESSION_HANDLE session = 0;
    if (slot && f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
      CK_SESSION_INFO info{};
      // The PIV authentication key, which signs only after a login.
      CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
      char label[] = "PIV Authentication Key";
      CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_LABEL, label, sizeof label - 1}};
      CK_OBJECT_HANDLE key = 0;
      CK_ULONG found = 0;
      if (f->C_FindObjectsInit(session, search, 2) == CKR_OK) {
        f->C_FindObjects(session, &key, 1, &found);
        f->C_FindObjectsFinal(session);
      }
      CK_KEY_TYPE type = CKK_RSA;
      CK_ATTRIBUTE typeAttribute{CKA_KEY_TYPE, &type, sizeof type};
      if (found == 1) f->C_GetAttributeValue(session, key, &typeAttribute, 1);
      CK_MECHANISM mechanism{type == CKK_EC ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
      u8 hash[32] = {1, 2, 3};
      u8 signature[256];
      CK_ULONG length = sizeof signature;
      signs = found == 1 && f->C_SignInit(session, &mechanism, key) == CKR_OK &&
              f->C_Sign(session, hash, sizeof hash, signature, &length) == CKR_OK && length > 0;
      // A login the card took from the cache shows as this session's.
      if (signs) signs = f->C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RO_USER_FUNCTIONS;
      f->C_CloseSession(session);
    }
    f->C_Finalize(nullptr);
    return signs;
  }
  static int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CacheServiceProcess service_;
  u32 savedMask_ = 0;
  std::string slot_;
};

TEST_F(CachePivPcsc, APinEnteredInOneProcessLogsTheCardInForTheNext) {
  ASSERT_TRUE(StartService());
  EXPECT_FALSE(SignsWithoutPin());
  // pkcs11-tool logs in with the PIN.
  const std::string first = Tool({"--login", "--pin", "123456", "--list-objects", "--type", "privkey"});
  ASSERT_FALSE(slot_.empty()) << "no slot of " << reader_.Name();
  ASSERT_NE(first.find("Private Key Object"), std::string::npos) << first;
  // The PIN's remaining tries are there for every process of the user.
  char* names = CacheGetNamesOfKind(CacheTriesKey(0, 1));
  ASSERT_NE(names, nullptr);
  const std::string card(names, std::strcspn(names, ";"));
  std::free(names);
  u8* tries = nullptr;
  u32 length = 0;
  ASSERT_TRUE(CacheGetValue(card.c_str(), static_cast<u32>(card.size()), CacheTriesKey(0, 1), &tries, &length));
  ASSERT_EQ(length, 4u);
  u32 value = 0;
  std::memcpy(&value, tries, sizeof value);
  std::free(tries);
  EXPECT_EQ(value, 3u);
  // The next process finds the user logged in: the card took the cached
  // PIN, which it counts as a right one.
  EXPECT_TRUE(SignsWithoutPin());
  EXPECT_EQ(card_.PinTries(), 3u);
  // Another process registers this session's token list: the card's serial.
  RunProgram({VEMOX_HOST, "-cache", "register", "token"});
  char* station = GetWinStationName();
  const std::string listName = std::string(station ? station : "") + "_TokenList";
  std::free(station);
  char registered[256] = {};
  ASSERT_TRUE(CacheGetText(listName.c_str(), kCacheKindTokenList, registered, sizeof registered));
  const std::string slots = Run({"-L"});
  const size_t serial = slots.find("serial num");
  ASSERT_NE(serial, std::string::npos) << slots;
  const size_t start = slots.find_first_not_of(" :", serial + 10);
  EXPECT_EQ(slots.substr(start, slots.find_first_of(" \n", start) - start), registered) << slots;
  // Dropped from a third process: the next one has no login.
  RunProgram({VEMOX_HOST, "-cache", "clear", "all-pin"});
  EXPECT_FALSE(SignsWithoutPin());
}

// "nobody" beside this user: the same card and service, but the PIN this
// user entered does not log the card in for it, and none of this user's
// values (the PIN's tries, a value of its own) reach it, while its own
// values do. Its attempt leaves this user's login in place.
TEST_F(CachePivPcsc, AProcessOfAnotherUserGetsNoneOfTheUsersValues) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account 'nobody'";
  if (!OtherAccountReaches(VEMOX_HOST) || !OtherAccountReaches(Path("user")))
    GTEST_SKIP() << "another account cannot reach the build folder";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_TRUE(StartService());
  EXPECT_FALSE(SignsWithoutPin());
  const std::string first = Tool({"--login", "--pin", "123456", "--list-objects", "--type", "privkey"});
  ASSERT_NE(first.find("Private Key Object"), std::string::npos) << first;
  char* names = CacheGetNamesOfKind(CacheTriesKey(0, 1));
  ASSERT_NE(names, nullptr);
  const std::string card(names, std::strcspn(names, ";"));
  std::free(names);
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(CacheSetText("RootsOwn", kCacheKindUser, "mine", nullptr, false));
  char check[32] = {};
  ASSERT_TRUE(CacheGetText("RootsOwn", kCacheKindUser, check, sizeof check));

  // The other account reads the same configuration and starts on a
  // connection of its own.
  for (const std::string& folder : {Path(""), Path("Vemox"), Path("user")}) chmod(folder.c_str(), 0755);
  for (const std::string& file : {MainPath(), Path("Vemox/vemox.cfg")}) chmod(file.c_str(), 0644);
  CacheClientReleaseAll();
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
    bool sawSlot = false;
    if (SignsWithoutPin(&sawSlot)) _exit(10);
    if (!sawSlot) _exit(11);
    u8* value = nullptr;
    u32 length = 0;
    // A missing value reads as no bytes.
    const bool read = CacheGetValue(card.c_str(), static_cast<u32>(card.size()), CacheTriesKey(0, 1), &value, &length);
    std::free(value);
    if (!read || length != 0) _exit(12);
    char* seen = CacheGetNamesOfKind(CacheTriesKey(0, 1));
    const bool listed = seen && std::strstr(seen, card.c_str());
    std::free(seen);
    if (listed) _exit(13);
    char text[32] = {};
    if (CacheGetText("RootsOwn", kCacheKindUser, text, sizeof text)) _exit(14);
    // It does reach the service: its own value comes back.
    if (!CacheSetText("NobodysOwn", kCacheKindUser, "theirs", nullptr, false)) _exit(15);
    if (!CacheGetText("NobodysOwn", kCacheKindUser, text, sizeof text) || std::strcmp(text, "theirs") != 0)
      _exit(16);
    CacheClientReleaseAll();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 signed, 11 no slot, 12-14 read this user's values, 15-16 no service";
  // This user's login and values are still there.
  EXPECT_TRUE(SignsWithoutPin());
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_TRUE(CacheGetText("RootsOwn", kCacheKindUser, check, sizeof check));
  EXPECT_STREQ(check, "mine");
}

// The service killed under a connected client: the first call meets the
// transport failure, then every call fails with 6 for "ReconnectTimeout"
// (3) seconds although a new service is already starting, and the next call
// after that connects to it.
TEST_F(CachePivPcsc, AfterTheServiceDiesCallsFailForTheReconnectTimeoutThenReconnect) {
  ASSERT_TRUE(StartService());
  const u8 value[] = {'u', 'p'};
  ASSERT_EQ(CacheClientSet("ReconnectProbe", value, sizeof value, nullptr), 0u);
  StopService();
  EXPECT_EQ(CacheClientSet("ReconnectProbe", value, sizeof value, nullptr), kCacheTransportFailure);
  const auto failed = std::chrono::steady_clock::now();
  LaunchService();
  std::vector<u32> results;
  u32 result = kCacheFailed;
  double seconds = 0;
  while (seconds < 20) {
    result = CacheClientSet("ReconnectProbe", value, sizeof value, nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - failed).count();
    if (result == 0) break;
    results.push_back(result);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(result, 0u) << "no reconnect in " << seconds << " s";
  // The retry time is in whole seconds: at least two of the three pass.
  EXPECT_GE(seconds, 2.0);
  ASSERT_FALSE(results.empty());
  for (u32 each : results) EXPECT_EQ(each, kCacheFailed);
  u8* back = nullptr;
  u32 length = 0;
  ASSERT_EQ(CacheClientGet("ReconnectProbe", &back, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), "up");
  std::free(back);
}

}  // namespace
