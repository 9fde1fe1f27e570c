// The external-library loader and its adapter, against SoftHSM2 in a private
// token folder: the library's host-ABI list is reached through the internal
// 32-bit form, and a name that cannot be used is a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "faces/Pkcs11ExternalLibrary.h"
#include "pkcs11/FunctionList.h"

namespace {

// Drives Pkcs11ExternalLoad and Pkcs11ExternalUnload, first with names that give no usable
// library, then with a real SoftHSM2 on a token made for the test. One fixture restores the
// working directory; the one derived from it points SOFTHSM2_CONF at a fresh folder and keeps the
// loaded handle and list in library_ and list_, which Load fills and TearDown releases. The order
// matters: the environment is set before the load, and C_Finalize runs before the unload. The
// SoftHSM2 tests are skipped where its file cannot be read.
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kLabel[] = "ext-test";
// Both PINs are four characters long, and the calls below pass a literal 4 as the length, so a
// longer PIN needs those calls changed too.
constexpr char kSoPin[] = "5678";
constexpr char kUserPin[] = "1234";

// Entries of the packed list are read by value: a reference to one would be
// misaligned.
template <typename Entry>
bool Has(Entry entry) {
  // EXPECT_NE would bind the list's field by const reference; here a copy is compared and only a
  // bool reaches the macro.
  return entry != nullptr;
}

bool HaveSoftHsm() { return access(kSoftHsm, R_OK) == 0; }

// Drops const because the PKCS#11 calls take non-const pointers. Use it only for input parameters:
// writing to a string literal is undefined.
u8* Bytes(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

// An in-memory configuration object for one test.
class MemoryConfig {
 public:
  explicit MemoryConfig(const std::string& text) {
    ok_ = config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  }
  // Check for null before use: Pkcs11ExternalLoad takes a null configuration as none given, so a
  // failed open could pass for a valid kNotConfigured result.
  CConfig* Get() { return ok_ ? &config_ : nullptr; }

 private:
  CConfig config_;
  bool ok_ = false;
};

// A process context and a private root; the current directory is put back
// (a retried load moves it to the library's folder).
class Pkcs11External : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    // Empty when SetUp stopped before it had the directory, so there is nothing to go back to.
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    ConfigTestRoot::TearDown();
  }

  std::string cwd_;
};

TEST_F(Pkcs11External, NoNameIsNotConfigured) {
  // Both outputs start as a non-null dummy, so the null checks prove that the loader clears them
  // even when it has nothing to load.
  OsHandle library = reinterpret_cast<OsHandle>(1);
  CK_FUNCTION_LIST* list = reinterpret_cast<CK_FUNCTION_LIST*>(1);
  EXPECT_EQ(Pkcs11ExternalLoad(nullptr, nullptr, &library, &list), Pkcs11ExternalResult::kNotConfigured);
  EXPECT_EQ(library, nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(Pkcs11ExternalLoad(nullptr, "", &library, &list), Pkcs11ExternalResult::kNotConfigured);

  // Only the wrapper's own section names the library.
  MemoryConfig config("[Service]\nLibrary=/nonexistent/libnothing.so\n");
  ASSERT_NE(config.Get(), nullptr);
  // The path sits under [Service], not [Service PKCS11]. Had the loader picked it up, the missing
  // file would have given kFailed.
  EXPECT_EQ(Pkcs11ExternalLoad(config.Get(), nullptr, &library, &list), Pkcs11ExternalResult::kNotConfigured);
  // A missing output pointer outranks the missing name: the same null name and configuration gave
  // kNotConfigured above.
  EXPECT_EQ(Pkcs11ExternalLoad(nullptr, nullptr, nullptr, &list), Pkcs11ExternalResult::kFailed);
}

// A named library that cannot serve is a failure, never "not configured".
TEST_F(Pkcs11External, UnusableLibraryFails) {
  struct Case {
    const char* what;
    const char* name;
  };
  // Each case stops at a later stage: nothing to open, a file that is no shared object, and a real
  // library without the entry point.
  const Case cases[] = {
      {"missing file", "/nonexistent/libnothing.so"},
      {"not a library", "/etc/hostname"},
      {"no C_GetFunctionList", "libm.so.6"},
  };
  for (const Case& c : cases) {
    OsHandle library = nullptr;
    CK_FUNCTION_LIST* list = nullptr;
    EXPECT_EQ(Pkcs11ExternalLoad(nullptr, c.name, &library, &list), Pkcs11ExternalResult::kFailed) << c.what;
    EXPECT_EQ(library, nullptr) << c.what;
    EXPECT_EQ(list, nullptr) << c.what;

    // The same name again, now through the configuration, must fail in the same way as the direct
    // argument.
    MemoryConfig config(std::string("[Service PKCS11]\nLibrary=") + c.name + "\n");
    ASSERT_NE(config.Get(), nullptr);
    EXPECT_EQ(Pkcs11ExternalLoad(config.Get(), nullptr, &library, &list), Pkcs11ExternalResult::kFailed)
        << c.what;
    EXPECT_EQ(list, nullptr) << c.what;
  }
}

// SoftHSM2 with its own configuration and token folder under a new
// temporary root.
class Pkcs11ExternalSoftHsm : public Pkcs11External {
 protected:
  void SetUp() override {
    Pkcs11External::SetUp();
    // The skip leaves SetUp but TearDown still runs; confSet_ is still false then, so the
    // environment is left alone.
    if (!HaveSoftHsm()) GTEST_SKIP() << kSoftHsm << " is not installed";
    const std::string tokens = root_.Path("tokens");
    ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
    const std::string conf = root_.Path("softhsm2.conf");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the library can read it.
    std::ofstream(conf) << "directories.tokendir = " << tokens
                        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // The value is copied before setenv, which may invalidate the pointer from getenv. hadConf_
    // tells a variable set to empty from one that was not set.
    const char* saved = std::getenv("SOFTHSM2_CONF");
    hadConf_ = saved != nullptr;
    if (saved) savedConf_ = saved;
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    confSet_ = true;
  }

  void TearDown() override {
    // The result is ignored because a test may never have called C_Initialize. After a skip or a
    // failed load both members are null, so the unload has to accept nulls.
    if (list_ && list_->C_Finalize) list_->C_Finalize(nullptr);
    Pkcs11ExternalUnload(library_, list_);
    if (confSet_ && hadConf_) setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    if (confSet_ && !hadConf_) unsetenv("SOFTHSM2_CONF");
    Pkcs11External::TearDown();
  }

  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. Before
  // a second call, unload and clear both members.
  void Load(CConfig* config, const char* name) {
    ASSERT_EQ(Pkcs11ExternalLoad(config, name, &library_, &list_), Pkcs11ExternalResult::kLoaded);
    ASSERT_NE(list_, nullptr);
    ASSERT_NE(library_, nullptr);
  }

  // Lists slots with a token present: the first call gets the count, the second fills the array,
  // and the resize drops entries the second call did not report.
  std::vector<CK_SLOT_ID> Slots() {
    CK_ULONG count = 0;
    EXPECT_EQ(list_->C_GetSlotList(true, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(list_->C_GetSlotList(true, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
  }

  // The label field is padded with blanks and has no terminator. For "ext-test" the last non-blank
  // is at index 7, so 8 characters are kept; an all-blank label gives npos + 1 = 0 and an empty
  // string.
  std::string Label(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (list_->C_GetTokenInfo(slot, &info) != CKR_OK) return "<none>";
    std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
  }

  // A token initialised through the adapter, with the user PIN set; the
  // library is started again so that the token sits in its final slot.
  CK_SLOT_ID MakeToken() {
    // Expects a loaded library that is not yet initialised, and leaves it initialised for the
    // caller.
    EXPECT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    std::vector<CK_SLOT_ID> slots = Slots();
    EXPECT_FALSE(slots.empty());
    // ASSERT macros need a void function, so failures are recorded with EXPECT and 0 is returned.
    // The caller must check HasFailure, as 0 alone does not signal an error.
    if (slots.empty()) return 0;
    u8 label[32];
    // C_InitToken takes exactly 32 bytes without a terminator: here 8 label characters and 24
    // blanks.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, kLabel, std::strlen(kLabel));
    EXPECT_EQ(list_->C_InitToken(slots[0], Bytes(kSoPin), 4, label), CKR_OK);
    EXPECT_EQ(list_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    // The slot number from before the restart may no longer be the token's, so it is looked up by
    // label.
    for (CK_SLOT_ID slot : Slots()) {
      if (Label(slot) != kLabel) continue;
      CK_SESSION_HANDLE session = 0;
      EXPECT_EQ(list_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                CKR_OK);
      // Only the security officer, in a read/write session, can set the first user PIN.
      EXPECT_EQ(list_->C_Login(session, CKU_SO, Bytes(kSoPin), 4), CKR_OK);
      EXPECT_EQ(list_->C_InitPIN(session, Bytes(kUserPin), 4), CKR_OK);
      // Closing the token's last session also ends the security officer's login, which would
      // otherwise block the user login in the test.
      EXPECT_EQ(list_->C_CloseSession(session), CKR_OK);
      return slot;
    }
    ADD_FAILURE() << "no slot holds the new token";
    return 0;
  }

  std::string savedConf_;
  bool confSet_ = false;
  bool hadConf_ = false;
  // Set by Load and cleared by hand after an early unload; a stale list_ would make TearDown call
  // into a library that is gone.
  OsHandle library_ = nullptr;
  CK_FUNCTION_LIST* list_ = nullptr;
};

TEST_F(Pkcs11ExternalSoftHsm, ListCarriesStandardEntriesOnly) {
  ASSERT_NO_FATAL_FAILURE(Load(nullptr, kSoftHsm));
  EXPECT_EQ(list_->version.major, 2);
  EXPECT_TRUE(Has(list_->C_Initialize));
  EXPECT_TRUE(Has(list_->C_WaitForSlotEvent));
  EXPECT_FALSE(Has(list_->C_SetTraceCallback));
  EXPECT_FALSE(Has(list_->C_HasNewEvent));
  EXPECT_FALSE(Has(list_->C_GetVariable));
  EXPECT_FALSE(Has(list_->PingPong));
  CK_FUNCTION_LIST* again = nullptr;
  // The adapter must hand out its own list again, not the library's host-ABI one, whose structures
  // have other sizes.
  EXPECT_EQ(list_->C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, list_);
  EXPECT_EQ(list_->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

  // One library at a time: a second load while this one is bound fails.
  OsHandle other = nullptr;
  CK_FUNCTION_LIST* otherList = nullptr;
  EXPECT_EQ(Pkcs11ExternalLoad(nullptr, kSoftHsm, &other, &otherList), Pkcs11ExternalResult::kFailed);
  EXPECT_EQ(otherList, nullptr);

  CK_INFO info{};
  // These calls also show that the refused second load left the first binding working.
  ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(list_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  ASSERT_EQ(list_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 8), "SoftHSM ");
}

// The wrapper's own name wins over "Library"; the configured name is used
// when the wrapper has none.
TEST_F(Pkcs11ExternalSoftHsm, NameSources) {
  MemoryConfig broken("[Service PKCS11]\nLibrary=/nonexistent/libnothing.so\n");
  ASSERT_NE(broken.Get(), nullptr);
  ASSERT_NO_FATAL_FAILURE(Load(broken.Get(), kSoftHsm));
  // Only one library can be bound, so the first goes before the next load. It was never
  // initialised, hence no C_Finalize.
  Pkcs11ExternalUnload(library_, list_);
  library_ = nullptr;
  list_ = nullptr;

  MemoryConfig good(std::string("[Service PKCS11]\nLibrary=") + kSoftHsm +
                    "\nPCSC=/nonexistent/libpcsc.so\n");
  ASSERT_NE(good.Get(), nullptr);
  ASSERT_NO_FATAL_FAILURE(Load(good.Get(), nullptr));
}

TEST_F(Pkcs11ExternalSoftHsm, TokenKeysAndSignatures) {
  ASSERT_NO_FATAL_FAILURE(Load(nullptr, kSoftHsm));
  const CK_SLOT_ID slot = MakeToken();
  ASSERT_FALSE(HasFailure());

  CK_TOKEN_INFO token{};
  ASSERT_EQ(list_->C_GetTokenInfo(slot, &token), CKR_OK);
  EXPECT_NE(token.flags & CKF_TOKEN_INITIALIZED, 0u);
  // Unlimited counts of the library stay "unavailable/effectively infinite"
  // values in 32 bits, never truncated garbage.
  EXPECT_GT(token.ulMaxPinLen, 4u);

  CK_ULONG mechanismCount = 0;
  ASSERT_EQ(list_->C_GetMechanismList(slot, nullptr, &mechanismCount), CKR_OK);
  ASSERT_GT(mechanismCount, 1u);
  std::vector<CK_MECHANISM_TYPE> mechanisms(mechanismCount);
  // The count is the claimed capacity going in and the required one coming out, so 1 must be
  // replaced by the full number.
  CK_ULONG tooFew = 1;
  EXPECT_EQ(list_->C_GetMechanismList(slot, mechanisms.data(), &tooFew), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooFew, mechanismCount);
  ASSERT_EQ(list_->C_GetMechanismList(slot, mechanisms.data(), &mechanismCount), CKR_OK);
  EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), CKM_SHA256_RSA_PKCS), mechanisms.end());
  CK_MECHANISM_INFO mechInfo{};
  ASSERT_EQ(list_->C_GetMechanismInfo(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &mechInfo), CKR_OK);
  EXPECT_LE(mechInfo.ulMinKeySize, 2048u);
  EXPECT_GE(mechInfo.ulMaxKeySize, 2048u);

  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(list_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  EXPECT_EQ(list_->C_Login(session, CKU_USER, Bytes("0000"), 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(list_->C_Login(session, CKU_USER, Bytes(kUserPin), 4), CKR_OK);
  CK_SESSION_INFO sessionInfo{};
  ASSERT_EQ(list_->C_GetSessionInfo(session, &sessionInfo), CKR_OK);
  EXPECT_EQ(sessionInfo.slotID, slot);
  EXPECT_EQ(sessionInfo.state, 3u);  // read/write user functions

  // RSA-2048 key pair with 32-bit CK_ULONG values in the templates.
  CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 2048;
  // Big-endian bytes: 1 * 65536 + 0 * 256 + 1 = 65537.
  u8 exponent[] = {1, 0, 1};
  CK_BBOOL yes = 1;
  char keyLabel[] = "rsa-ext";
  u8 id[] = {0x42};
  CK_ATTRIBUTE publicTemplate[] = {
      {CKA_MODULUS_BITS, &bits, sizeof bits},
      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
      {CKA_VERIFY, &yes, 1},
      {CKA_TOKEN, &yes, 1},
      {CKA_LABEL, keyLabel, 7},
      {CKA_ID, id, 1},
  };
  // Sensitivity is not requested here, so the later check that the private exponent cannot be read
  // rests on the library's default.
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_SIGN, &yes, 1},      {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1},
      {CKA_LABEL, keyLabel, 7}, {CKA_ID, id, 1},
  };
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  ASSERT_EQ(list_->C_GenerateKeyPair(session, &generate, publicTemplate, 6, privateTemplate, 5, &publicKey,
                                     &privateKey),
            CKR_OK);

  // Attributes back in the internal form: a CK_ULONG value shrinks to 4
  // bytes, a byte string follows the two-call rule.
  CK_ULONG readBits = 0;
  CK_ATTRIBUTE bitsQuery[] = {{CKA_MODULUS_BITS, &readBits, sizeof readBits}};
  ASSERT_EQ(list_->C_GetAttributeValue(session, publicKey, bitsQuery, 1), CKR_OK);
  EXPECT_EQ(readBits, 2048u);
  EXPECT_EQ(bitsQuery[0].ulValueLen, 4u);
  CK_ATTRIBUTE modulusQuery[] = {{CKA_MODULUS, nullptr, 0}};
  ASSERT_EQ(list_->C_GetAttributeValue(session, publicKey, modulusQuery, 1), CKR_OK);
  // A 2048-bit modulus takes 2048 / 8 = 256 bytes.
  ASSERT_EQ(modulusQuery[0].ulValueLen, 256u);
  std::vector<u8> modulus(256);
  modulusQuery[0].pValue = modulus.data();
  ASSERT_EQ(list_->C_GetAttributeValue(session, publicKey, modulusQuery, 1), CKR_OK);
  // The modulus is big-endian and exactly 2048 bits long, so the top bit of its first byte must be
  // set.
  EXPECT_NE(modulus[0] & 0x80, 0);

  // The private key's value stays inside: sensitive, length unavailable.
  u8 secret[512];
  CK_ATTRIBUTE sensitive[] = {{0x123 /* CKA_PRIVATE_EXPONENT */, secret, sizeof secret}};
  EXPECT_EQ(list_->C_GetAttributeValue(session, privateKey, sensitive, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(sensitive[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // Find the private key by class and label.
  CK_ULONG keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE find[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_LABEL, keyLabel, 7}};
  ASSERT_EQ(list_->C_FindObjectsInit(session, find, 2), CKR_OK);
  CK_OBJECT_HANDLE found[4] = {};
  CK_ULONG foundCount = 0;
  ASSERT_EQ(list_->C_FindObjects(session, found, 4, &foundCount), CKR_OK);
  ASSERT_EQ(list_->C_FindObjectsFinal(session), CKR_OK);
  ASSERT_EQ(foundCount, 1u);
  EXPECT_EQ(found[0], privateKey);

  // Sign (length query first), verify, and a changed message fails.
  CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
  u8 message[] = "message for the external library";
  ASSERT_EQ(list_->C_SignInit(session, &sign, privateKey), CKR_OK);
  CK_ULONG signatureLength = 0;
  ASSERT_EQ(list_->C_Sign(session, message, sizeof message, nullptr, &signatureLength), CKR_OK);
  ASSERT_EQ(signatureLength, 256u);
  std::vector<u8> signature(signatureLength);
  // The length query left the signing operation active, so no second C_SignInit is needed.
  ASSERT_EQ(list_->C_Sign(session, message, sizeof message, signature.data(), &signatureLength), CKR_OK);
  ASSERT_EQ(list_->C_VerifyInit(session, &sign, publicKey), CKR_OK);
  EXPECT_EQ(list_->C_Verify(session, message, sizeof message, signature.data(), signatureLength), CKR_OK);
  // One flipped bit is enough to break the signature. C_Verify ended the previous operation, so
  // C_VerifyInit has to run again.
  message[0] ^= 1;
  ASSERT_EQ(list_->C_VerifyInit(session, &sign, publicKey), CKR_OK);
  EXPECT_EQ(list_->C_Verify(session, message, sizeof message, signature.data(), signatureLength),
            CKR_SIGNATURE_INVALID);

  EXPECT_EQ(list_->C_Logout(session), CKR_OK);
  EXPECT_EQ(list_->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(list_->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
