// PKCS#11 in send mode between two processes: this test's wrapper sends,
// vemox-pkcs11-server serves the soft token of the same state root over
// shared memory, in the clear and over protected payloads.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "core/Config.h"
#include "crypto/Pkcs12Key.h"
#include "faces/WrapperPKCS11.h"
#include "rpc/CommunicationMemory.h"
#include "tokens/SoftTokenTestSupport.h"

extern char** environ;

namespace {

constexpr char kPin[] = "1357";

// The serving process: closing its input ends it.
class CServerProcess : public CServingProcess {
 public:
  CServerProcess() : CServingProcess(VEMOX_PKCS11_SERVER) {}
};

// The serving process and this test's client over shared memory or TCP.
class SerializePKCS11ProcessBase : public softtoken::SoftTokenFixture {
 protected:
  // One test runs a client as another account.
  SerializePKCS11ProcessBase() : SoftTokenFixture(OsTestRoot::Reach::OtherAccounts) {}

  // "ProtectAlgorithm" of both ends, the transport ("net": TCP on a free
  // port) and further server settings.
  void StartAll(const std::string& protect, bool net, const std::string& serverSettings = "") {
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    static int run = 0;
    prefix_ = "vemox-p11-" + std::to_string(getpid()) + "-" + std::to_string(++run);
    const std::string& prefix = prefix_;
    const std::string connect = net ? "Connect=net 127.0.0.1 " + std::to_string(LoopbackFreePort()) + "\n" : "";
    // Workers take calls that outlast one millisecond.
    const std::string settings =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\nPinFailMode=0x00000A03\n"
        "[Service]\nSharedPrefix=" +
        prefix + "\n[Service PKCS11]\nUseWorkerThread=0x00010001\nProtectAlgorithm=" + protect + "\n" + connect +
        serverSettings;
    // This program's configuration, and the serving program's.
    Write(MainPath(), settings);
    Write(Path("Vemox/vemox.cfg"), settings);
    ClearPathCaches();
    // The token is made as the serving program will look for it: by the
    // module's own tool.
    ASSERT_NE(
        RunProgram({VEMOX_MKTOKEN, "--module", VEMOX_LIBRARY, "--pin-min", "4", "--pin-max", "16", "Sent"}),
        "");
    ASSERT_TRUE(server_.Start()) << server_.Output();
    clientText_ = "[Service]\nSharedPrefix=" + prefix + "\nActiveClient=4\nAllowLocal=0\nProtectAlgorithm=" +
                  protect + "\n[Service PKCS11]\n" + connect;
    config_.OpenMemory(clientText_.c_str(), static_cast<u32>(clientText_.size()), true);
    wrapper_ = std::make_unique<CWrapperPKCS11>();
    ASSERT_TRUE(wrapper_->Load(&config_, false, false, false));
    ASSERT_TRUE(wrapper_->IsSending());
    ASSERT_EQ(wrapper_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 4;
    CK_SLOT_ID slots[4];
    ASSERT_EQ(wrapper_->C_GetSlotList(1, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
    // Initialisation sets the soft token's one PIN.
    u8 pin[4];
    std::memcpy(pin, kPin, 4);
    u8 label[33] = "Sent                            ";
    ASSERT_EQ(wrapper_->C_InitToken(slot_, pin, 4, label), CKR_OK);
  }
  void TearDown() override {
    if (wrapper_) {
      wrapper_->C_Finalize(nullptr);
      wrapper_->Unload();
      wrapper_.reset();
    }
    server_.Stop();
    if (!prefix_.empty()) RemoveChannelObjects(prefix_);
    SoftTokenFixture::TearDown();
  }
  static CK_SESSION_HANDLE OpenLoggedIn(CWrapperPKCS11& wrapper, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(wrapper.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    u8 pin[4];
    std::memcpy(pin, kPin, 4);
    const CK_RV rv = wrapper.C_Login(session, CKU_USER, pin, 4);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    return session;
  }
  CK_SESSION_HANDLE OpenLoggedIn() { return OpenLoggedIn(*wrapper_, slot_); }
  // The sessions the server holds on the token, of every client.
  CK_ULONG ServerSessions() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(wrapper_->C_GetTokenInfo(slot_, &info), CKR_OK);
    return info.ulSessionCount;
  }

  CServerProcess server_;
  std::string prefix_;
  std::string clientText_;
  CConfig config_;
  std::unique_ptr<CWrapperPKCS11> wrapper_;
  CK_SLOT_ID slot_ = 0;
};

// The parameter is "ProtectAlgorithm" of both ends.
class SerializePKCS11ProcessTest : public SerializePKCS11ProcessBase,
                                   public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    StartAll(GetParam(), false);
  }
};

TEST_P(SerializePKCS11ProcessTest, AnRsa4096KeyPairRunsOnAWorker) {
  const CK_SESSION_HANDLE session = OpenLoggedIn();
  CK_BBOOL yes = 1, no = 0;
  CK_ULONG bits = 4096;
  u8 exponent[] = {1, 0, 1};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_MODULUS_BITS, &bits, 4},
                                   {CKA_PUBLIC_EXPONENT, exponent, 3}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
  CK_MECHANISM pair{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  const u32 before = wrapper_->GetTransmissions();
  ASSERT_EQ(wrapper_->C_GenerateKeyPair(session, &pair, publicTemplate, 4, privateTemplate, 2, &publicKey,
                                        &privateKey),
            CKR_OK);
  EXPECT_NE(publicKey, privateKey);
  // Answered "not ready" at first, the result fetched later.
  EXPECT_GT(wrapper_->GetTransmissions() - before, 1u);
}

// The PKCS#12 key generation (NSS's import of a file's 3DES-encrypted key)
// goes over with its password and salt, and its IV, an output of the
// parameter, comes back into the caller's area and no further; without an
// area the key comes all the same.
TEST_P(SerializePKCS11ProcessTest, APkcs12KeyGenerationBringsItsIvBack) {
  const CK_SESSION_HANDLE session = OpenLoggedIn();
  std::vector<u8> password = {0, 'p', 0, 'f', 0, 'x', 0, 0};
  std::vector<u8> salt = {8, 7, 6, 5, 4, 3, 2, 1};
  auto derived = [&](u8 id, u32 length) {
    std::vector<u8> out(length);
    EXPECT_EQ(Pkcs12DeriveKeyFromBytes(CKM_SHA_1, password.data(), static_cast<u32>(password.size()), id,
                                       salt.data(), static_cast<u32>(salt.size()), 1000, out.data(), length),
              0);
    return out;
  };
  u8 iv[9];
  std::memset(iv, 0xEE, sizeof iv);
  CK_PBE_PARAMS parameters{iv, password.data(), static_cast<u32>(password.size()), salt.data(),
                           static_cast<u32>(salt.size()), 1000};
  CK_MECHANISM pbe{CKM_PBE_SHA1_DES3_EDE_CBC, &parameters, sizeof parameters};
  CK_BBOOL no = 0;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(wrapper_->C_GenerateKey(session, &pbe, keyTemplate, 1, &key), CKR_OK);
  EXPECT_EQ(std::vector<u8>(iv, iv + 8), derived(kPkcs12IdIv, 8));
  EXPECT_EQ(iv[8], 0xEE);
  u8 value[24] = {};
  CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}};
  ASSERT_EQ(wrapper_->C_GetAttributeValue(session, key, read, 1), CKR_OK);
  EXPECT_EQ(std::vector<u8>(value, value + 24), derived(kPkcs12IdKey, 24));
  parameters.pInitVector = nullptr;
  EXPECT_EQ(wrapper_->C_GenerateKey(session, &pbe, keyTemplate, 1, &key), CKR_OK);
}

// A mebibyte goes in chunks of one transmission, runs on a worker and comes
// back in parts.
TEST_P(SerializePKCS11ProcessTest, AMebibyteEncryptsAndDecryptsInChunks) {
  const CK_SESSION_HANDLE session = OpenLoggedIn();
  CK_BBOOL yes = 1, no = 0;
  CK_ULONG keyLength = 32;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_TOKEN, &no, 1},
                                {CKA_ENCRYPT, &yes, 1},
                                {CKA_DECRYPT, &yes, 1},
                                {CKA_VALUE_LEN, &keyLength, sizeof keyLength}};
  CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(wrapper_->C_GenerateKey(session, &generate, keyTemplate, 4, &key), CKR_OK);
  std::vector<u8> plain(1 << 20);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i * 7 + (i >> 9));
  u8 iv[16] = {1, 2, 3};
  CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, sizeof iv};
  ASSERT_EQ(wrapper_->C_EncryptInit(session, &cbc, key), CKR_OK);
  std::vector<u8> cipher(plain.size() + 16);
  CK_ULONG cipherLength = cipher.size();
  const u32 before = wrapper_->GetTransmissions();
  ASSERT_EQ(wrapper_->C_Encrypt(session, plain.data(), plain.size(), cipher.data(), &cipherLength), CKR_OK);
  EXPECT_EQ(cipherLength, plain.size() + 16);
  // Request and reply each take more than eight transmissions of 128 KiB.
  EXPECT_GT(wrapper_->GetTransmissions() - before, 16u);
  ASSERT_EQ(wrapper_->C_DecryptInit(session, &cbc, key), CKR_OK);
  std::vector<u8> back(cipher.size());
  CK_ULONG backLength = back.size();
  ASSERT_EQ(wrapper_->C_Decrypt(session, cipher.data(), cipherLength, back.data(), &backLength), CKR_OK);
  ASSERT_EQ(backLength, plain.size());
  back.resize(backLength);
  EXPECT_EQ(back, plain);
  // Nothing is left gathering or waiting on the server's side.
  CK_SESSION_INFO info{};
  EXPECT_EQ(wrapper_->C_GetSessionInfo(session, &info), CKR_OK);
}

TEST_P(SerializePKCS11ProcessTest, AnEndedServerGivesACleanErrorAndARestartedOneIsReachedAgain) {
  const CK_SESSION_HANDLE session = OpenLoggedIn();
  CK_SESSION_INFO info{};
  ASSERT_EQ(wrapper_->C_GetSessionInfo(session, &info), CKR_OK);

  server_.Stop();
  ASSERT_TRUE(server_.Start()) << server_.Output();
  // The call on the dead connection fails cleanly and reconnects.
  EXPECT_EQ(wrapper_->C_GetSessionInfo(session, &info), kSerializeFailed);
  // The old session is gone with the old server; new ones work.
  EXPECT_EQ(wrapper_->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE fresh = 0;
  ASSERT_EQ(wrapper_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh), CKR_OK);
  EXPECT_EQ(wrapper_->C_GetSessionInfo(fresh, &info), CKR_OK);
  EXPECT_EQ(info.slotID, slot_);
}

// The server killed while a key generation runs on its worker: the client's
// call ends with a clean error, and a restarted server is reached again.
TEST_P(SerializePKCS11ProcessTest, AServerKilledMidCallGivesACleanErrorAndARestartReconnects) {
  const CK_SESSION_HANDLE session = OpenLoggedIn();
  CK_BBOOL yes = 1, no = 0;
  CK_ULONG bits = 4096;
  u8 exponent[] = {1, 0, 1};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_MODULUS_BITS, &bits, 4},
                                   {CKA_PUBLIC_EXPONENT, exponent, 3}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
  CK_MECHANISM pair{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  CK_RV rv = CKR_OK;
  const auto start = std::chrono::steady_clock::now();
  std::thread call([&] {
    rv = wrapper_->C_GenerateKeyPair(session, &pair, publicTemplate, 4, privateTemplate, 2, &publicKey,
                                     &privateKey);
  });
  // The first "not ready" has come back by now: the call is under way.
  const u32 before = wrapper_->GetTransmissions();
  for (int i = 0; i < 200 && wrapper_->GetTransmissions() == before; ++i) usleep(5000);
  server_.Kill();
  // Mostly up again before the client sees the loss and reconnects.
  ASSERT_TRUE(server_.Start()) << server_.Output();
  call.join();
  EXPECT_EQ(rv, kSerializeFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  // The session died with the server. A client tries to reconnect at most
  // every 10 s, so a later call is answered by the new server.
  CK_SESSION_INFO info{};
  CK_RV later = kSerializeFailed;
  for (int i = 0; i < 150 && later == kSerializeFailed; ++i) {
    later = wrapper_->C_GetSessionInfo(session, &info);
    if (later == kSerializeFailed) usleep(100000);
  }
  EXPECT_EQ(later, CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE fresh = 0;
  ASSERT_EQ(wrapper_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh), CKR_OK);
  EXPECT_EQ(wrapper_->C_GetSessionInfo(fresh, &info), CKR_OK);
}

// A client of another account beside this one: its extern handles are its
// own, it reaches none of this client's sessions or objects, and this
// client's login is not its login.
TEST_P(SerializePKCS11ProcessTest, AClientOfAnotherAccountReachesNothingOfThisOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account 'nobody'";
  const CK_SESSION_HANDLE session = OpenLoggedIn();
  CK_SESSION_HANDLE second = 0;
  ASSERT_EQ(wrapper_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
  ASSERT_EQ(session, 1u);
  CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_BBOOL yes = 1, no = 0;
  u8 id[] = {0x4B};
  CK_ATTRIBUTE publicTemplate[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}, {CKA_ID, id, 1}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, 1}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(
      wrapper_->C_GenerateKeyPair(session, &generate, publicTemplate, 4, privateTemplate, 3, &pub, &priv),
      CKR_OK);
  // A public session object of this client.
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE dataTemplate[] = {{CKA_CLASS, &dataClass, 4}, {CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
  CK_OBJECT_HANDLE sessionData = 0;
  ASSERT_EQ(wrapper_->C_CreateObject(session, dataTemplate, 3, &sessionData), CKR_OK);

  // The other account reads the same configuration.
  for (const std::string& folder : {Path(""), Path("Vemox")}) chmod(folder.c_str(), 0755);
  for (const std::string& file : {MainPath(), Path("Vemox/vemox.cfg")}) chmod(file.c_str(), 0644);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string text = clientText_;
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
    CConfig config;
    config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    CWrapperPKCS11 other;
    if (!other.Load(&config, false, false, false) || !other.IsSending()) _exit(10);
    if (other.C_Initialize(nullptr) != CKR_OK) _exit(11);
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    if (other.C_GetSlotList(1, slots, &count) != CKR_OK || count != 1) _exit(12);
    CK_SESSION_HANDLE mine = 0;
    if (other.C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &mine) != CKR_OK)
      _exit(13);
    // The same number as the first client's first session, but its own.
    if (mine != 1) _exit(14);
    CK_SESSION_INFO info{};
    if (other.C_GetSessionInfo(2, &info) != CKR_SESSION_HANDLE_INVALID) _exit(15);
    if (other.C_GetSessionInfo(mine, &info) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION) _exit(16);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    if (other.C_SignInit(mine, &ecdsa, priv) != CKR_KEY_HANDLE_INVALID) _exit(17);
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    if (other.C_GetAttributeValue(mine, sessionData, &label, 1) != CKR_OBJECT_HANDLE_INVALID) _exit(18);
    if (other.C_GetAttributeValue(mine, pub, &label, 1) != CKR_OK) _exit(24);
    if (other.C_FindObjectsInit(mine, nullptr, 0) != CKR_OK) _exit(19);
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    if (other.C_FindObjects(mine, found, 16, &n) != CKR_OK) _exit(20);
    bool publicKeyFound = false;
    for (CK_ULONG i = 0; i < n; ++i) {
      if (found[i] == sessionData || found[i] == priv) _exit(21);
      publicKeyFound = publicKeyFound || found[i] == pub;
    }
    if (!publicKeyFound) _exit(25);
    other.C_FindObjectsFinal(mine);
    if (other.C_Logout(mine) != CKR_USER_NOT_LOGGED_IN) _exit(22);
    if (other.C_CloseAllSessions(slots[0]) != CKR_OK) _exit(23);
    other.C_Finalize(nullptr);
    other.Unload();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Its C_CloseAllSessions left this client's sessions and login.
  CK_SESSION_INFO info{};
  ASSERT_EQ(wrapper_->C_GetSessionInfo(second, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  ASSERT_EQ(wrapper_->C_SignInit(session, &ecdsa, priv), CKR_OK);
  u8 digest[32] = {7};
  u8 signature[64];
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(wrapper_->C_Sign(session, digest, sizeof digest, signature, &length), CKR_OK);
  EXPECT_EQ(wrapper_->C_DestroyObject(session, priv), CKR_OK);
  EXPECT_EQ(wrapper_->C_DestroyObject(session, pub), CKR_OK);
}

// A client process of this account floods the server with Hellos of new
// ids, as the account "nobody": it holds at most its share of the records,
// and this account's next client initialises as ever.
TEST_P(SerializePKCS11ProcessTest, AFloodOfConnectionsOfOneAccountLeavesOthersTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  if (std::strcmp(GetParam(), "none") != 0) GTEST_SKIP() << "the clear connection shows it";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account 'nobody'";
  for (const std::string& folder : {Path(""), Path("Vemox")}) chmod(folder.c_str(), 0755);
  for (const std::string& file : {MainPath(), Path("Vemox/vemox.cfg")}) chmod(file.c_str(), 0644);
  const std::string text = clientText_;
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
    CConfig config;
    config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    struct CFlood : CSerializePKCS11 {
      void Renew() {
        std::free(connectionId_);
        connectionId_ = nullptr;
        MakeConnectionId();
      }
    } flood;
    if (!flood.InitializePkcs11(&config, false, false, nullptr)) _exit(10);
    u32 refused = 0;
    for (int i = 0; i < 4100; ++i) {
      flood.Renew();
      if (flood.SendHello() != 0) ++refused;
    }
    // The share of one account, less the record of the first Hello.
    _exit(refused == 4100 - (kSerializeMaxConnectionsPerUser - 1) ? 0 : 11);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CWrapperPKCS11 next;
  ASSERT_TRUE(next.Load(&config_, false, false, false));
  EXPECT_EQ(next.C_Initialize(nullptr), CKR_OK);
  CK_INFO info{};
  EXPECT_EQ(next.C_GetInfo(&info), CKR_OK);
  next.C_Finalize(nullptr);
  next.Unload();
}

INSTANTIATE_TEST_SUITE_P(Payloads, SerializePKCS11ProcessTest,
                         ::testing::Values("none", "secp256r1,aes-256-cbc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(std::strcmp(info.param, "none") == 0 ? "Clear" : "Protected");
                         });

// A client killed after its login, over shared memory and over TCP: its
// records, sessions and login end with it, well within the idle check.
class SerializePKCS11EndTest : public SerializePKCS11ProcessBase,
                               public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    StartAll("none", std::strcmp(GetParam(), "net") == 0, "IdleCheck=3600\n");
  }
};

TEST_P(SerializePKCS11EndTest, AKilledClientLeavesNoSessionOrLoginBehind) {
  const CK_SESSION_HANDLE mine = OpenLoggedIn();
  ASSERT_NE(mine, 0u);
  ASSERT_EQ(wrapper_->C_Logout(mine), CKR_OK);
  ASSERT_EQ(ServerSessions(), 1u);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string text = clientText_;
  const CK_SLOT_ID slot = slot_;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    CConfig config;
    config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    CWrapperPKCS11 other;
    if (!other.Load(&config, false, false, false) || other.C_Initialize(nullptr) != CKR_OK) _exit(10);
    for (int i = 0; i < 3; ++i) OpenLoggedIn(other, slot);
    const char byte = 'R';
    if (write(ready[1], &byte, 1) != 1) _exit(11);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  char byte = 0;
  pollfd p{ready[0], POLLIN, 0};
  const bool started = poll(&p, 1, 30000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (started) {
    u32 connections = 0, contexts = 0;
    EXPECT_TRUE(wrapper_->QueryStatus(&connections, &contexts));
    EXPECT_EQ(connections, 2u);
    EXPECT_EQ(contexts, 4u);
    EXPECT_EQ(ServerSessions(), 4u);
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(started);
  // Its records go, and with them its sessions and its login.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  u32 connections = 0, contexts = 0;
  do {
    usleep(50000);
    ASSERT_TRUE(wrapper_->QueryStatus(&connections, &contexts));
  } while ((connections != 1 || contexts != 1) && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(connections, 1u);
  EXPECT_EQ(contexts, 1u);
  EXPECT_EQ(ServerSessions(), 1u);
  CK_SESSION_INFO info{};
  ASSERT_EQ(wrapper_->C_GetSessionInfo(mine, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

INSTANTIATE_TEST_SUITE_P(Transports, SerializePKCS11EndTest, ::testing::Values("mem", "net"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(std::strcmp(info.param, "mem") == 0 ? "Memory" : "Tcp");
                         });

}  // namespace
