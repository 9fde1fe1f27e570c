// Two host readers with a test card each, through the whole module: while
// a login on one reader waits in its VERIFY (as for a pin-pad entry), the
// other reader logs in and signs, the slot list answers, and the polling
// thread goes on looking at the free reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cards/ReaderExtern.h"
#include "core/ConfigTestRoot.h"
#include "crypto/Rsa.h"
#include "crypto/SoftDigest.h"
#include "data/testcard/TestCardKey.inc"
#include "pkcs11/FunctionList.h"
#include "pkcs11/FunctionsVendor.h"
#include "sim/TestCardSim.h"
#include "testcard/TestCardTables.h"

namespace {

using namespace std::chrono_literals;

constexpr u8 kInsVerify = 0x20;
constexpr char kPin[] = "123456";

// A host program's reader with a simulated test card in it, behind the
// callbacks of an external slot record. Its VERIFY commands can be held
// until the test lets them go.
class SimHostReader {
 public:
  SimHostReader(const char* name, u32 serial) : name_(name), sim_(serial) {
    std::memset(&record, 0, sizeof record);
    record.kind = kExternalSlotCallbacks;
    record.user = reinterpret_cast<u64>(this);
    record.initialize = reinterpret_cast<u64>(&Initialize);
    record.removed = reinterpret_cast<u64>(&Removed);
    record.cardPresent = reinterpret_cast<u64>(&CardPresent);
    record.open = reinterpret_cast<u64>(&Open);
    record.close = reinterpret_cast<u64>(&Close);
    record.send = reinterpret_cast<u64>(&Send);
  }

  void HoldVerify() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = true;
  }
  // True once a VERIFY waits.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return held_ > 0; });
  }
  void LetGo() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  // The length of the command APDU held last.
  u32 HeldLength() {
    std::lock_guard<std::mutex> guard(lock_);
    return heldLength_;
  }
  int PresenceChecks() const { return presenceChecks_.load(); }
  TestCardSim& Sim() { return sim_; }

  ExternalSlotRecord record;

 private:
  static SimHostReader* Self(void* user) { return static_cast<SimHostReader*>(user); }

  static u32 Initialize(void* user, char* name, u32 nameSize, char* manufacturer, u32 manufacturerSize,
                        u16* version, u32* maxTransfer) {
    std::snprintf(name, nameSize, "%s", Self(user)->name_.c_str());
    std::snprintf(manufacturer, manufacturerSize, "%s", "Test");
    *version = 0x0100;
    *maxTransfer = 255;
    return 0;
  }
  static void Removed(void*) {}
  static bool CardPresent(void* user) {
    ++Self(user)->presenceChecks_;
    return true;
  }
  // The card stays powered across card sessions, as with a PC/SC reader
  // that leaves the card as it is.
  static u32 Open(void* user, u8* atr, u32* atrLength, u32* protocol) {
    const std::vector<u8>& bytes = Self(user)->sim_.Atr();
    if (*atrLength < bytes.size()) return 1;
    std::memcpy(atr, bytes.data(), bytes.size());
    *atrLength = static_cast<u32>(bytes.size());
    *protocol = 1;
    return 0;
  }
  static void Close(void*) {}
  static u32 Send(void* user, const u8* command, u32 length, u8* response, u32* responseLength) {
    SimHostReader* self = Self(user);
    if (length >= 2 && command[1] == kInsVerify) {
      std::unique_lock<std::mutex> guard(self->lock_);
      if (self->hold_) {
        self->heldLength_ = length;
        ++self->held_;
        self->changed_.notify_all();
        self->changed_.wait(guard, [&] { return !self->hold_; });
        --self->held_;
      }
    }
    const std::vector<u8> answer = self->sim_.Process(std::span<const u8>(command, length));
    if (answer.size() > *responseLength) return 1;
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = static_cast<u32>(answer.size());
    return 0;
  }

  std::string name_;
  TestCardSim sim_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool hold_ = false;
  int held_ = 0;
  u32 heldLength_ = 0;
  std::atomic<int> presenceChecks_{0};
};

// The PKCS#1 v1.5 signature block of SHA-256 over the data.
std::vector<u8> ExpectedBlock(const std::string& data) {
  static const u8 kPrefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  u8 digest[kSha256Length];
  Sha256State state;
  Sha256Init(&state);
  Sha256Update(&state, data.data(), static_cast<u32>(data.size()));
  Sha256Final(&state, digest);
  std::vector<u8> block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  const size_t info = sizeof kPrefix + sizeof digest;
  block[256 - info - 1] = 0x00;
  std::memcpy(&block[256 - info], kPrefix, sizeof kPrefix);
  std::memcpy(&block[256 - sizeof digest], digest, sizeof digest);
  return block;
}

class TestCardReaderWait : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TestCardInstallTables();
    // No PC/SC: the host readers are the only ones, and the polling thread
    // starts with the first of them.
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[SmartCard]\nMaxProfiles=3\n"
          "[SmartCardReader]\nTypeList=none\nPoll=50\nDetect=1\n");
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    initialized_ = true;
  }
  void TearDown() override {
    if (initialized_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    TestCardRemoveTables();
    ConfigTestRoot::TearDown();
  }

  u32 Add(SimHostReader& reader) {
    u32 first = 0;
    u32 count = 0;
    EXPECT_EQ(Pkcs11AddExternalSlot(&reader.record, &first, &count), CKR_OK);
    return first;
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  bool initialized_ = false;
  // Host readers outlive the module's finalisation, which lets go of them.
  SimHostReader readerA_{"Held reader", 1};
  SimHostReader readerB_{"Free reader", 2};
};

TEST_F(TestCardReaderWait, OneReaderWaitingInItsVerifyStallsNeitherTheOtherNorThePolling) {
  ASSERT_EQ(Add(readerA_), 1u);
  ASSERT_EQ(Add(readerB_), 4u);

  CK_SESSION_HANDLE sessionA = 0;
  ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &sessionA), CKR_OK);
  readerA_.HoldVerify();
  // A host reader declares no pin pad, so a held VERIFY stands for the
  // wait at the pad (a wrong PIN: what the card answers after the wait
  // does not matter here).
  std::promise<CK_RV> loginA;
  std::future<CK_RV> loginResultA = loginA.get_future();
  std::thread waiting([&] {
    static const char kWrong[] = "9999";
    u8* wrong = reinterpret_cast<u8*>(const_cast<char*>(kWrong));
    loginA.set_value(fl_->C_Login(sessionA, CKU_USER, wrong, sizeof kWrong - 1));
  });
  // A failed check lets the held login go before the test ends.
  struct LetGoAtEnd {
    SimHostReader& reader;
    std::thread& thread;
    ~LetGoAtEnd() {
      reader.LetGo();
      if (thread.joinable()) thread.join();
    }
  } letGo{readerA_, waiting};
  ASSERT_TRUE(readerA_.WaitUntilHeld());
  // The login's own VERIFY, with the PIN field that a pin pad would fill.
  EXPECT_EQ(readerA_.HeldLength(), 5 + TestCardSim::kStoredLength);
  const int checksAWhileHeld = readerA_.PresenceChecks();

  // Everything on reader B within a bounded time, while A waits.
  const std::string data = "signed while the other reader waits";
  auto work = std::async(std::launch::async, [&] {
    CK_SLOT_ID slots[8];
    CK_ULONG slotCount = 8;
    EXPECT_EQ(fl_->C_GetSlotList(true, slots, &slotCount), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(slots, slots + slotCount), (std::vector<CK_SLOT_ID>{1, 4}));

    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(fl_->C_OpenSession(4, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    u8* pin = reinterpret_cast<u8*>(const_cast<char*>(kPin));
    EXPECT_EQ(fl_->C_Login(session, CKU_USER, pin, std::strlen(kPin)), CKR_OK);

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_OBJECT_HANDLE keys[4] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(fl_->C_FindObjectsInit(session, find, 1), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjects(session, keys, 4, &found), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(found, 1u);

    std::vector<u8> modulus(256);
    CK_ATTRIBUTE shown[] = {{CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())}};
    EXPECT_EQ(fl_->C_GetAttributeValue(session, keys[0], shown, 1), CKR_OK);
    modulus.resize(shown[0].ulValueLen);

    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    std::vector<u8> signature(256);
    CK_ULONG signatureLength = static_cast<CK_ULONG>(signature.size());
    EXPECT_EQ(fl_->C_SignInit(session, &mechanism, keys[0]), CKR_OK);
    EXPECT_EQ(fl_->C_Sign(session, reinterpret_cast<u8*>(const_cast<char*>(data.data())), data.size(),
                          signature.data(), &signatureLength),
              CKR_OK);
    signature.resize(signatureLength);
    EXPECT_EQ(fl_->C_CloseSession(session), CKR_OK);
    return std::make_pair(modulus, signature);
  });
  if (work.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "reader B stalled behind the VERIFY held on reader A";
    readerA_.LetGo();
    if (work.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "deadlock: reader B never finished\n");
      std::_Exit(2);
    }
  }
  const auto [modulus, signature] = work.get();

  // The polling thread still looks at reader B, and passes the busy A by.
  const int checksB = readerB_.PresenceChecks();
  for (int i = 0; i < 200 && readerB_.PresenceChecks() < checksB + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(readerB_.PresenceChecks(), checksB + 2);
  EXPECT_EQ(readerA_.PresenceChecks(), checksAWhileHeld);
  EXPECT_EQ(readerA_.Sim().SignatureCount(), 0u);
  EXPECT_EQ(readerB_.Sim().SignatureCount(), 1u);

  // The signature is the card key's, and that key is the one the token shows.
  RsaKey rsa;
  RsaKeyInit(&rsa);
  ASSERT_EQ(RsaKeyFromPrimes(2048, 3, kTestCardPublicExponent.data(), kTestCardPrime1.data(), 128,
                             kTestCardPrime2.data(), 128, &rsa),
            CKR_OK);
  EXPECT_EQ(modulus,
            std::vector<u8>(rsa.values[kRsaModulus], rsa.values[kRsaModulus] + rsa.lengths[kRsaModulus]));
  ASSERT_EQ(signature.size(), 256u);
  std::vector<u8> block = signature;
  ASSERT_EQ(RsaPublic(&rsa, block.data(), 256), CKR_OK);
  RsaKeyFree(&rsa);
  EXPECT_EQ(block, ExpectedBlock(data));

  // Let A go: its login ends, and the card holds no verified PIN.
  readerA_.LetGo();
  if (loginResultA.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the held login never ended\n");
    std::_Exit(2);
  }
  waiting.join();
  EXPECT_NE(loginResultA.get(), CKR_OK);
  EXPECT_FALSE(readerA_.Sim().PinVerified());
  EXPECT_EQ(fl_->C_CloseSession(sessionA), CKR_OK);
}

}  // namespace
