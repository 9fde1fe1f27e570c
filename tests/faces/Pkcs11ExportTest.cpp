// The exported PKCS#11 face as an application sees it: vemox.so loaded with
// dlopen, the host ABI throughout, a soft token created through the
// library's own variables in a private root.
#include <dlfcn.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "faces/Pkcs11HostAbi.h"

namespace {

using HUL = host::CK_ULONG;
constexpr HUL kAll = ~0UL;
constexpr char kLabel[] = "ExportTest";
constexpr char kCreateText[] = "VSC;3;4;16;64;;ExportTest;";
constexpr char kUserPin[] = "1234";

u8* Text(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

// One library for the whole program, kept loaded (its globals stay
// reachable), over a root of its own.
class Pkcs11Export : public ::testing::Test {
 protected:
  // Once for the program: the library caches its root's paths.
  static void SetUpTestSuite() {
    if (root_ != nullptr) return;
    const char* base = std::getenv("VEMOX_TEST_TMP");
    const std::string parent = base && base[0] ? base : "/tmp";
    mkdir(parent.c_str(), 0777);
    std::string pattern = parent + "/vemox-export-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = new std::string(pattern);
    setenv("VEMOX_ROOT", root_->c_str(), 1);
    unsetenv("vemoxconfig");
    mkdir((*root_ + "/Vemox").c_str(), 0700);
    if (FILE* f = std::fopen((*root_ + "/Vemox/vemox.cfg").c_str(), "w")) {
      std::fputs("[PKCS11]\nComponentEnable=1\n[TokenVSC]\nPinFailMode=0x00000A03\n", f);
      std::fclose(f);
    }
    library_ = dlopen(VEMOX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    auto get = reinterpret_cast<HUL (*)(host::CK_FUNCTION_LIST**)>(dlsym(library_, "C_GetFunctionList"));
    if (get != nullptr && get(&list_) != CKR_OK) list_ = nullptr;
  }

  // The root goes with the program.
  struct RootRemover {
    ~RootRemover() {
      if (root_ == nullptr) return;
      nftw(
          root_->c_str(), [](const char* path, const struct stat*, int, FTW*) { return std::remove(path); },
          16, FTW_DEPTH | FTW_PHYS);
      delete root_;
    }
  };
  static inline RootRemover remover_;

  void SetUp() override {
    ASSERT_NE(root_, nullptr) << "no private root";
    ASSERT_NE(library_, nullptr) << dlerror();
    ASSERT_NE(list_, nullptr);
    f_ = list_;
  }

  template <typename T>
  T Symbol(const char* name) {
    return reinterpret_cast<T>(dlsym(library_, name));
  }

  // Creates the soft token once and answers its slot; the token is
  // initialised with the SO PIN and the user PIN.
  HUL TokenSlot() {
    if (slot_ != kAll) return slot_;
    EXPECT_EQ(f_->C_SetVariable("vemox-createtoken", kCreateText), CKR_OK);
    EXPECT_EQ(f_->C_Reinitialize(0), CKR_OK);
    // The new token arrives as a slot event, and with it in the slot list.
    HUL arrived = kAll;
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &arrived, nullptr), CKR_OK);
    HUL count = 0;
    EXPECT_EQ(f_->C_GetSlotList(true, nullptr, &count), CKR_OK);
    std::vector<HUL> slots(count);
    EXPECT_EQ(f_->C_GetSlotList(true, slots.data(), &count), CKR_OK);
    for (HUL each : slots) {
      host::CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(each, &info) != CKR_OK) continue;
      if (std::memcmp(info.label, kLabel, sizeof kLabel - 1) == 0) slot_ = each;
    }
    if (slot_ == kAll) return slot_;
    u8 label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, kLabel, sizeof kLabel - 1);
    // The soft token takes the PIN given at initialisation as its user PIN.
    EXPECT_EQ(f_->C_InitToken(slot_, Text(kUserPin), 4, label), CKR_OK);
    return slot_;
  }

  HUL UserSession() {
    HUL session = 0;
    EXPECT_EQ(f_->C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    const HUL rv = f_->C_Login(session, CKU_USER, Text(kUserPin), 4);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    return session;
  }

  static inline void* library_ = nullptr;
  static inline host::CK_FUNCTION_LIST* list_ = nullptr;
  static inline std::string* root_ = nullptr;
  static inline HUL slot_ = kAll;
  host::CK_FUNCTION_LIST* f_ = nullptr;
};

TEST_F(Pkcs11Export, FunctionListIsTheExportsInTheirPlaces) {
  auto get = Symbol<HUL (*)(host::CK_FUNCTION_LIST**)>("C_GetFunctionList");
  EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->version.major, 2);
  EXPECT_EQ(f_->version.minor, 11);
  auto* places = reinterpret_cast<void**>(reinterpret_cast<u8*>(f_) + 8);
  for (int i = 0; i < 84; ++i) EXPECT_NE(places[i], nullptr) << "place " << i;
  EXPECT_EQ(places[84], nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(f_->C_UnblockPIN), dlsym(library_, "C_UnblockPIN"));
  EXPECT_EQ(reinterpret_cast<void*>(f_->C_Sign), dlsym(library_, "C_Sign"));
  EXPECT_EQ(reinterpret_cast<void*>(f_->C_AddExternalStorage), dlsym(library_, "C_AddExternalStorage"));
}

TEST_F(Pkcs11Export, FixedAnswersNeedNoInitialisation) {
  EXPECT_EQ(f_->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(f_->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
  HUL length = 0;
  EXPECT_EQ(f_->C_DigestEncryptUpdate(1, nullptr, 0, nullptr, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_DecryptDigestUpdate(1, nullptr, 0, nullptr, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_SignEncryptUpdate(1, nullptr, 0, nullptr, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, &length), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Pkcs11Export, InitialiseCountsAndInformation) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  host::CK_INFO info{};
  ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_NE(info.manufacturerID[0], 0);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK) << "still initialised once";
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  // Initialisation arguments in the host layout: OS locking.
  host::CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  args.flags = 0x100000002UL;
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
}

class Pkcs11ExportSession : public Pkcs11Export {
 protected:
  void SetUp() override {
    Pkcs11Export::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_NE(TokenSlot(), kAll) << "soft token not created";
  }
  void TearDown() override {
    if (f_ != nullptr) f_->C_Finalize(nullptr);
  }
};

TEST_F(Pkcs11ExportSession, SlotsMechanismsAndInfoInHostForm) {
  const HUL slot = TokenSlot();
  host::CK_SLOT_INFO slotInfo{};
  ASSERT_EQ(f_->C_GetSlotInfo(slot, &slotInfo), CKR_OK);
  EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
  host::CK_TOKEN_INFO token{};
  ASSERT_EQ(f_->C_GetTokenInfo(slot, &token), CKR_OK);
  EXPECT_TRUE(token.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_TRUE(token.flags & CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(token.ulMinPinLen, 4u);

  HUL count = 0;
  ASSERT_EQ(f_->C_GetMechanismList(slot, nullptr, &count), CKR_OK);
  ASSERT_GT(count, 0u);
  std::vector<HUL> mechanisms(count);
  HUL tooFew = 1;
  EXPECT_EQ(f_->C_GetMechanismList(slot, mechanisms.data(), &tooFew), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooFew, count);
  ASSERT_EQ(f_->C_GetMechanismList(slot, mechanisms.data(), &count), CKR_OK);
  bool rsa = false;
  for (HUL m : mechanisms) rsa = rsa || m == CKM_RSA_PKCS_KEY_PAIR_GEN;
  EXPECT_TRUE(rsa);
  host::CK_MECHANISM_INFO info{};
  ASSERT_EQ(f_->C_GetMechanismInfo(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
  EXPECT_LE(info.ulMinKeySize, 2048u);
  EXPECT_GE(info.ulMaxKeySize, 2048u);

  // Values the internal form cannot carry are refused, not truncated.
  EXPECT_EQ(f_->C_GetTokenInfo(slot | 0x100000000UL, &token), CKR_SLOT_ID_INVALID);
  HUL session = 0;
  EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  host::CK_SESSION_INFO sessionInfo{};
  ASSERT_EQ(f_->C_GetSessionInfo(session, &sessionInfo), CKR_OK);
  EXPECT_EQ(sessionInfo.slotID, slot);
  EXPECT_EQ(f_->C_GetSessionInfo(session | 0x100000000UL, &sessionInfo), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);
}

TEST_F(Pkcs11ExportSession, RsaKeyPairSignsVerifiesAndAnswersAttributes) {
  const HUL session = UserSession();
  host::CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  HUL bits = 2048;
  u8 exponent[] = {1, 0, 1};
  u8 yes = 1;
  u8 id[] = {0x42};
  host::CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                         {CKA_TOKEN, &yes, 1},
                                         {CKA_VERIFY, &yes, 1},
                                         {CKA_ID, id, 1}};
  host::CK_ATTRIBUTE privateTemplate[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, 1}};
  HUL publicKey = 0, privateKey = 0;
  ASSERT_EQ(f_->C_GenerateKeyPair(session, &generate, publicTemplate, 5, privateTemplate, 4, &publicKey,
                                  &privateKey),
            CKR_OK);

  // Two calls: lengths first (a CK_ULONG is eight bytes here), then values.
  host::CK_ATTRIBUTE ask[] = {{CKA_KEY_TYPE, nullptr, 0}, {CKA_MODULUS, nullptr, 0}, {CKA_CLASS, nullptr, 0}};
  ASSERT_EQ(f_->C_GetAttributeValue(session, publicKey, ask, 3), CKR_OK);
  EXPECT_EQ(ask[0].ulValueLen, sizeof(HUL));
  EXPECT_EQ(ask[1].ulValueLen, 256u);
  EXPECT_EQ(ask[2].ulValueLen, sizeof(HUL));
  HUL keyType = kAll, cls = kAll;
  std::vector<u8> modulus(ask[1].ulValueLen);
  ask[0].pValue = &keyType;
  ask[1].pValue = modulus.data();
  ask[2].pValue = &cls;
  ASSERT_EQ(f_->C_GetAttributeValue(session, publicKey, ask, 3), CKR_OK);
  EXPECT_EQ(keyType, CKK_RSA);
  EXPECT_EQ(cls, CKO_PUBLIC_KEY);
  EXPECT_TRUE(modulus[0] & 0x80);
  // The private exponent stays inside: unavailable in the host form.
  host::CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ(f_->C_GetAttributeValue(session, privateKey, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(secret.ulValueLen, kAll);

  // Found again through a template with a CK_ULONG value.
  HUL privateClass = CKO_PRIVATE_KEY;
  host::CK_ATTRIBUTE find[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, id, 1}};
  ASSERT_EQ(f_->C_FindObjectsInit(session, find, 2), CKR_OK);
  HUL found[4] = {};
  HUL foundCount = 0;
  ASSERT_EQ(f_->C_FindObjects(session, found, 4, &foundCount), CKR_OK);
  ASSERT_EQ(f_->C_FindObjectsFinal(session), CKR_OK);
  ASSERT_EQ(foundCount, 1u);
  EXPECT_EQ(found[0], privateKey);
  HUL wideClass = 0x100000003UL;
  host::CK_ATTRIBUTE wide{CKA_CLASS, &wideClass, sizeof wideClass};
  EXPECT_EQ(f_->C_FindObjectsInit(session, &wide, 1), CKR_ATTRIBUTE_VALUE_INVALID);

  // PKCS#1 v1.5 and PSS signatures, verified; a changed byte fails.
  u8 data[] = "data to sign";
  host::CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  const host::CK_MECHANISM mechanisms[] = {{CKM_SHA256_RSA_PKCS, nullptr, 0},
                                           {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}};
  for (host::CK_MECHANISM mechanism : mechanisms) {
    ASSERT_EQ(f_->C_SignInit(session, &mechanism, privateKey), CKR_OK);
    HUL length = 0;
    ASSERT_EQ(f_->C_Sign(session, data, sizeof data, nullptr, &length), CKR_OK);
    ASSERT_EQ(length, 256u);
    std::vector<u8> signature(length);
    ASSERT_EQ(f_->C_Sign(session, data, sizeof data, signature.data(), &length), CKR_OK);
    ASSERT_EQ(f_->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(f_->C_Verify(session, data, sizeof data, signature.data(), length), CKR_OK);
    signature[10] ^= 1;
    ASSERT_EQ(f_->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(f_->C_Verify(session, data, sizeof data, signature.data(), length), CKR_SIGNATURE_INVALID);
  }

  // OAEP round trip through the host parameter record.
  host::CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  host::CK_MECHANISM oaepMechanism{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  ASSERT_EQ(f_->C_EncryptInit(session, &oaepMechanism, publicKey), CKR_OK);
  u8 secretText[] = "secret";
  u8 encrypted[256];
  HUL encryptedLength = sizeof encrypted;
  ASSERT_EQ(f_->C_Encrypt(session, secretText, sizeof secretText, encrypted, &encryptedLength), CKR_OK);
  ASSERT_EQ(f_->C_DecryptInit(session, &oaepMechanism, privateKey), CKR_OK);
  u8 decrypted[256];
  HUL decryptedLength = sizeof decrypted;
  ASSERT_EQ(f_->C_Decrypt(session, encrypted, encryptedLength, decrypted, &decryptedLength), CKR_OK);
  ASSERT_EQ(decryptedLength, sizeof secretText);
  EXPECT_EQ(std::memcmp(decrypted, secretText, sizeof secretText), 0);

  EXPECT_EQ(f_->C_DestroyObject(session, publicKey), CKR_OK);
  EXPECT_EQ(f_->C_DestroyObject(session, privateKey), CKR_OK);
  EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);
}

TEST_F(Pkcs11ExportSession, DataObjectWrittenAndReadBack) {
  const HUL session = UserSession();
  HUL cls = CKO_DATA;
  u8 yes = 1;
  u8 value[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  char application[] = "export test";
  host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_APPLICATION, application, sizeof application - 1},
                                {CKA_VALUE, value, sizeof value}};
  HUL object = 0;
  const HUL rv = f_->C_CreateObject(session, templ, 4, &object);
  ASSERT_EQ(rv, CKR_OK) << std::hex << rv;
  HUL readClass = kAll;
  u8 readValue[16] = {};
  u8 tooSmall[2] = {};
  host::CK_ATTRIBUTE ask[] = {{CKA_CLASS, &readClass, sizeof readClass},
                              {CKA_VALUE, readValue, sizeof readValue},
                              {CKA_APPLICATION, tooSmall, sizeof tooSmall}};
  EXPECT_EQ(f_->C_GetAttributeValue(session, object, ask, 3), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(readClass, CKO_DATA);
  ASSERT_EQ(ask[1].ulValueLen, sizeof value);
  EXPECT_EQ(std::memcmp(readValue, value, sizeof value), 0);
  EXPECT_EQ(f_->C_DestroyObject(session, object), CKR_OK);
  EXPECT_EQ(f_->C_DestroyObject(session, object | 0x100000000UL), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);
}

}  // namespace
