// The exported PKCS#11 face as an application sees it: vemox.so loaded with
// dlopen, the host ABI throughout, a soft token created through the
// library's own variables in a private root.
#include <dlfcn.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "common/RunProgram.h"
#include "faces/Pkcs11HostAbi.h"
#include "system/OsSync.h"

namespace {

using HUL = host::CK_ULONG;
constexpr HUL kAll = ~0UL;
constexpr char kLabel[] = "ExportTest";
constexpr char kCreateText[] = "VSC;3;4;16;64;;ExportTest;";
constexpr char kUserPin[] = "1234";

// Set in a child run of this program: lines for section [PKCS11].
constexpr char kExtraConfig[] = "VEMOX_EXPORT_TEST_PKCS11_SETTINGS";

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
      std::fputs("[PKCS11]\nComponentEnable=1\n", f);
      // The run that checks the settings read at load adds its own.
      if (const char* extra = std::getenv(kExtraConfig)) std::fputs(extra, f);
      std::fputs("[TokenVSC]\nPinFailMode=0x00000A03\n", f);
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
      OsNamedMutexRemoveForRoot(root_->c_str());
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

TEST_F(Pkcs11Export, InitialiseOnceAndInformation) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // The application initialises once; the library's own faces count inside.
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  host::CK_INFO info{};
  ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_NE(info.manufacturerID[0], 0);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  // Initialisation arguments in the host layout: OS locking.
  host::CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  args.flags = 0x100000002UL;
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  // The mutex callbacks come all four or none.
  host::CK_C_INITIALIZE_ARGS some{};
  some.CreateMutex = [](void**) -> HUL { return CKR_OK; };
  some.LockMutex = [](void*) -> HUL { return CKR_OK; };
  EXPECT_EQ(f_->C_Initialize(&some), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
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

// ---- conformance through the exports ----

// Before C_Initialize every call answers CKR_CRYPTOKI_NOT_INITIALIZED, even
// with arguments it would refuse; a refused C_Initialize or C_Finalize
// changes nothing.
TEST_F(Pkcs11Export, InitialisationAtTheExports) {
  HUL count = 0;
  HUL session = 0;
  const struct {
    const char* name;
    std::function<HUL(host::CK_FUNCTION_LIST*)> call;
  } uninitialised[] = {
      {"C_GetInfo(null)", [](auto* f) { return f->C_GetInfo(nullptr); }},
      {"C_GetSlotList(null, null)", [](auto* f) { return f->C_GetSlotList(false, nullptr, nullptr); }},
      {"C_GetSlotInfo(wide id)", [](auto* f) { return f->C_GetSlotInfo(0x100000000UL, nullptr); }},
      {"C_OpenSession(wide id)",
       [&](auto* f) {
         return f->C_OpenSession(0x100000000UL, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
       }},
      {"C_CloseSession(wide handle)", [](auto* f) { return f->C_CloseSession(0x100000000UL); }},
      {"C_DestroyObject(wide handles)",
       [](auto* f) { return f->C_DestroyObject(0x100000000UL, 0x100000000UL); }},
      {"C_Encrypt(null length)", [](auto* f) { return f->C_Encrypt(1, nullptr, 5, nullptr, nullptr); }},
      {"C_GetMechanismList(null)", [&](auto* f) { return f->C_GetMechanismList(1, nullptr, &count); }},
      {"C_WaitForSlotEvent", [](auto* f) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }},
      {"C_Finalize(null)", [](auto* f) { return f->C_Finalize(nullptr); }},
      {"C_Finalize(reserved)", [&](auto* f) { return f->C_Finalize(&count); }},
  };
  for (const auto& c : uninitialised) EXPECT_EQ(c.call(f_), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;

  host::CK_C_INITIALIZE_ARGS args{};
  args.pReserved = &count;
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_GetSlotList(false, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED)
      << "refused, not counted";

  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A finalisation with a reserved argument is refused and leaves the
  // library initialised, at the export and underneath.
  EXPECT_EQ(f_->C_Finalize(&count), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_GetSlotList(false, nullptr, &count), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_GetSlotList(false, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Initialised again from scratch, then finalised once.
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_GetSlotList(false, nullptr, &count), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Keys and sessions for the conformance cases.
class Pkcs11Conformance : public Pkcs11ExportSession {
 protected:
  void SetUp() override {
    Pkcs11ExportSession::SetUp();
    if (HasFatalFailure()) return;
    session_ = UserSession();
  }
  void TearDown() override {
    if (f_ != nullptr && session_ != 0) f_->C_CloseSession(session_);
    Pkcs11ExportSession::TearDown();
  }

  // An RSA pair with a sensitive, non-extractable private key.
  void RsaPair(bool token, HUL* publicKey, HUL* privateKey) {
    host::CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    HUL bits = 1024;
    u8 exponent[] = {1, 0, 1};
    u8 yes = 1, no = 0;
    u8 onToken = token ? 1 : 0;
    host::CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                           {CKA_TOKEN, &onToken, 1}};
    host::CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &onToken, 1},
                                            {CKA_PRIVATE, &yes, 1},
                                            {CKA_SENSITIVE, &yes, 1},
                                            {CKA_EXTRACTABLE, &no, 1}};
    ASSERT_EQ(f_->C_GenerateKeyPair(session_, &generate, publicTemplate, 3, privateTemplate, 4, publicKey,
                                    privateKey),
              CKR_OK);
  }

  HUL SecretKey(HUL mechanism, HUL length, bool sensitive, bool extractable) {
    host::CK_MECHANISM generate{mechanism, nullptr, 0};
    u8 isSensitive = sensitive ? 1 : 0, isExtractable = extractable ? 1 : 0;
    host::CK_ATTRIBUTE templ[] = {{CKA_VALUE_LEN, &length, sizeof length},
                                  {CKA_SENSITIVE, &isSensitive, 1},
                                  {CKA_EXTRACTABLE, &isExtractable, 1}};
    HUL key = 0;
    EXPECT_EQ(f_->C_GenerateKey(session_, &generate, templ, mechanism == CKM_AES_KEY_GEN ? 3 : 0, &key),
              CKR_OK);
    if (mechanism != CKM_AES_KEY_GEN) {
      // Triple-DES keys have a fixed length: only the flags are given.
      EXPECT_EQ(f_->C_DestroyObject(session_, key), CKR_OK);
      EXPECT_EQ(f_->C_GenerateKey(session_, &generate, templ + 1, 2, &key), CKR_OK);
    }
    return key;
  }

  HUL session_ = 0;
};

TEST_F(Pkcs11Conformance, AttributeChangesAreGuardedOnSetAndCopy) {
  u8 yes = 1, no = 0;
  HUL secretClass = CKO_SECRET_KEY, ecType = CKK_EC, mechanism = CKM_AES_KEY_GEN;
  u8 modulus[128] = {0x80};
  char label[] = "relabelled";
  struct Case {
    const char* name;
    std::vector<host::CK_ATTRIBUTE> changes;
    HUL expected;
  };
  const Case cases[] = {
      {"sensitive off and extractable on",
       {{CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}},
       CKR_ATTRIBUTE_READ_ONLY},
      {"sensitive off", {{CKA_SENSITIVE, &no, 1}}, CKR_ATTRIBUTE_READ_ONLY},
      {"extractable on", {{CKA_EXTRACTABLE, &yes, 1}}, CKR_ATTRIBUTE_READ_ONLY},
      {"class", {{CKA_CLASS, &secretClass, sizeof secretClass}}, CKR_ATTRIBUTE_READ_ONLY},
      {"key type", {{CKA_KEY_TYPE, &ecType, sizeof ecType}}, CKR_ATTRIBUTE_READ_ONLY},
      {"modulus", {{CKA_MODULUS, modulus, sizeof modulus}}, CKR_ATTRIBUTE_READ_ONLY},
      {"local", {{CKA_LOCAL, &no, 1}}, CKR_ATTRIBUTE_READ_ONLY},
      {"always sensitive", {{CKA_ALWAYS_SENSITIVE, &no, 1}}, CKR_ATTRIBUTE_READ_ONLY},
      {"never extractable", {{CKA_NEVER_EXTRACTABLE, &no, 1}}, CKR_ATTRIBUTE_READ_ONLY},
      {"key generation mechanism",
       {{CKA_KEY_GEN_MECHANISM, &mechanism, sizeof mechanism}},
       CKR_ATTRIBUTE_READ_ONLY},
      {"label with sensitive off",
       {{CKA_LABEL, label, 10}, {CKA_SENSITIVE, &no, 1}},
       CKR_ATTRIBUTE_READ_ONLY},
      {"label", {{CKA_LABEL, label, 10}}, CKR_OK},
      {"sensitive on again", {{CKA_SENSITIVE, &yes, 1}}, CKR_OK},
  };
  for (bool token : {false, true}) {
    HUL publicKey = 0, privateKey = 0;
    RsaPair(token, &publicKey, &privateKey);
    for (const Case& c : cases) {
      std::vector<host::CK_ATTRIBUTE> changes = c.changes;
      EXPECT_EQ(f_->C_SetAttributeValue(session_, privateKey, changes.data(), changes.size()), c.expected)
          << c.name << (token ? " (token object)" : " (session object)");
      // The soft token keeps one key of a kind per CKA_ID: the copy gets its own.
      changes = c.changes;
      u8 copyId[] = {'c', static_cast<u8>(&c - cases)};
      changes.push_back({CKA_ID, copyId, sizeof copyId});
      HUL copy = 0;
      const HUL copied = f_->C_CopyObject(session_, privateKey, changes.data(), changes.size(), &copy);
      EXPECT_EQ(copied, c.expected) << "copy: " << c.name
                                    << (token ? " (token object)" : " (session object)");
      if (copied == CKR_OK) {
        host::CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
        EXPECT_EQ(f_->C_GetAttributeValue(session_, copy, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(f_->C_DestroyObject(session_, copy), CKR_OK);
      }
    }
    // The private exponent never became readable, and the class is the same.
    host::CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(session_, privateKey, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
    HUL cls = 0;
    host::CK_ATTRIBUTE readClass{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(f_->C_GetAttributeValue(session_, privateKey, &readClass, 1), CKR_OK);
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);
    // A copy may move the key between token and session.
    u8 other = token ? 0 : 1;
    host::CK_ATTRIBUTE move{CKA_TOKEN, &other, 1};
    HUL moved = 0;
    EXPECT_EQ(f_->C_CopyObject(session_, privateKey, &move, 1, &moved), CKR_OK);
    if (moved != 0) {
      EXPECT_EQ(f_->C_DestroyObject(session_, moved), CKR_OK);
    }
    EXPECT_EQ(f_->C_DestroyObject(session_, publicKey), CKR_OK);
    EXPECT_EQ(f_->C_DestroyObject(session_, privateKey), CKR_OK);
  }

  // Sensitive goes FALSE to TRUE only, extractable TRUE to FALSE only.
  const HUL open = SecretKey(CKM_AES_KEY_GEN, 16, false, true);
  const struct {
    u32 type;
    u8 value;
    HUL expected;
  } steps[] = {{CKA_SENSITIVE, 1, CKR_OK},
               {CKA_SENSITIVE, 0, CKR_ATTRIBUTE_READ_ONLY},
               {CKA_EXTRACTABLE, 0, CKR_OK},
               {CKA_EXTRACTABLE, 1, CKR_ATTRIBUTE_READ_ONLY}};
  for (const auto& step : steps) {
    u8 value = step.value;
    host::CK_ATTRIBUTE change{step.type, &value, 1};
    EXPECT_EQ(f_->C_SetAttributeValue(session_, open, &change, 1), step.expected)
        << std::hex << step.type << " to " << int(step.value);
  }
  host::CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(f_->C_GetAttributeValue(session_, open, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
}

TEST_F(Pkcs11Conformance, InitTokenWithSessionsOpenIsRefused) {
  u8 label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, kLabel, sizeof kLabel - 1);
  EXPECT_EQ(f_->C_InitToken(TokenSlot(), Text(kUserPin), 4, label), CKR_SESSION_EXISTS);
  // The token and its session stay usable.
  host::CK_SESSION_INFO info{};
  EXPECT_EQ(f_->C_GetSessionInfo(session_, &info), CKR_OK);
  EXPECT_EQ(f_->C_CloseSession(session_), CKR_OK);
  session_ = 0;
  EXPECT_EQ(f_->C_InitToken(TokenSlot(), Text(kUserPin), 4, label), CKR_OK);
}

// A failed call ends its operation: the next call answers
// CKR_OPERATION_NOT_INITIALIZED and a new initialisation succeeds. A too
// small buffer and a length query keep it.
TEST_F(Pkcs11Conformance, FailedCallsEndTheirOperation) {
  const HUL aes = SecretKey(CKM_AES_KEY_GEN, 16, true, false);
  u8 data[32] = {1, 2, 3};
  u8 out[64];
  HUL length = 0;
  enum Family { kEncrypt, kDecrypt, kDigest };
  struct Case {
    const char* name;
    Family family;
    HUL mechanism;
    std::function<HUL(host::CK_FUNCTION_LIST*, HUL)> call;
    HUL expected;
    bool ends;
  };
  const Case cases[] = {
      {"C_Encrypt of part of a block", kEncrypt, CKM_AES_ECB,
       [&](auto* f, HUL s) {
         length = sizeof out;
         return f->C_Encrypt(s, data, 15, out, &length);
       },
       CKR_DATA_LEN_RANGE, true},
      {"C_Encrypt without a length", kEncrypt, CKM_AES_ECB,
       [&](auto* f, HUL s) { return f->C_Encrypt(s, data, 16, out, nullptr); }, CKR_ARGUMENTS_BAD, true},
      {"C_EncryptUpdate without data", kEncrypt, CKM_AES_CBC_PAD,
       [&](auto* f, HUL s) {
         length = sizeof out;
         return f->C_EncryptUpdate(s, nullptr, 5, out, &length);
       },
       CKR_ARGUMENTS_BAD, true},
      {"C_EncryptFinal of part of a block", kEncrypt, CKM_AES_ECB,
       [&](auto* f, HUL s) {
         length = sizeof out;
         f->C_EncryptUpdate(s, data, 5, out, &length);
         length = sizeof out;
         return f->C_EncryptFinal(s, out, &length);
       },
       CKR_DATA_LEN_RANGE, true},
      {"C_Encrypt into a small buffer", kEncrypt, CKM_AES_ECB,
       [&](auto* f, HUL s) {
         length = 4;
         return f->C_Encrypt(s, data, 16, out, &length);
       },
       CKR_BUFFER_TOO_SMALL, false},
      {"C_Encrypt length query", kEncrypt, CKM_AES_ECB,
       [&](auto* f, HUL s) { return f->C_Encrypt(s, data, 16, nullptr, &length); }, CKR_OK, false},
      {"C_Decrypt of part of a block", kDecrypt, CKM_AES_ECB,
       [&](auto* f, HUL s) {
         length = sizeof out;
         return f->C_Decrypt(s, data, 15, out, &length);
       },
       CKR_ENCRYPTED_DATA_LEN_RANGE, true},
      {"C_DecryptUpdate without data", kDecrypt, CKM_AES_ECB,
       [&](auto* f, HUL s) {
         length = sizeof out;
         return f->C_DecryptUpdate(s, nullptr, 16, out, &length);
       },
       CKR_ARGUMENTS_BAD, true},
      {"C_DecryptFinal of part of a block", kDecrypt, CKM_AES_CBC_PAD,
       [&](auto* f, HUL s) {
         length = sizeof out;
         f->C_DecryptUpdate(s, data, 7, out, &length);
         length = sizeof out;
         return f->C_DecryptFinal(s, out, &length);
       },
       CKR_ENCRYPTED_DATA_LEN_RANGE, true},
      {"C_Digest without data", kDigest, CKM_SHA256,
       [&](auto* f, HUL s) {
         length = sizeof out;
         return f->C_Digest(s, nullptr, 5, out, &length);
       },
       CKR_ARGUMENTS_BAD, true},
      {"C_DigestUpdate without data", kDigest, CKM_SHA256,
       [&](auto* f, HUL s) { return f->C_DigestUpdate(s, nullptr, 5); }, CKR_ARGUMENTS_BAD, true},
      {"C_DigestFinal without a length", kDigest, CKM_SHA256,
       [&](auto* f, HUL s) { return f->C_DigestFinal(s, out, nullptr); }, CKR_ARGUMENTS_BAD, true},
      {"C_DigestKey of an unknown key", kDigest, CKM_SHA256,
       [&](auto* f, HUL s) { return f->C_DigestKey(s, 0x7FFF); }, CKR_KEY_HANDLE_INVALID, true},
      {"C_Digest into a small buffer", kDigest, CKM_SHA256,
       [&](auto* f, HUL s) {
         length = 8;
         return f->C_Digest(s, data, 5, out, &length);
       },
       CKR_BUFFER_TOO_SMALL, false},
  };
  for (const Case& c : cases) {
    host::CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    u8 iv[16] = {};
    if (c.mechanism == CKM_AES_CBC_PAD) mechanism = {c.mechanism, iv, sizeof iv};
    auto init = [&] {
      switch (c.family) {
        case kEncrypt:
          return f_->C_EncryptInit(session_, &mechanism, aes);
        case kDecrypt:
          return f_->C_DecryptInit(session_, &mechanism, aes);
        case kDigest:
          break;
      }
      return f_->C_DigestInit(session_, &mechanism);
    };
    // The family's single-part call on a whole block.
    auto single = [&] {
      length = sizeof out;
      switch (c.family) {
        case kEncrypt:
          return f_->C_Encrypt(session_, data, 16, out, &length);
        case kDecrypt:
          return f_->C_Decrypt(session_, data, 16, out, &length);
        case kDigest:
          break;
      }
      return f_->C_Digest(session_, data, 16, out, &length);
    };
    ASSERT_EQ(init(), CKR_OK) << c.name;
    EXPECT_EQ(c.call(f_, session_), c.expected) << c.name;
    if (c.ends) {
      EXPECT_EQ(single(), CKR_OPERATION_NOT_INITIALIZED) << c.name;
    } else {
      EXPECT_EQ(init(), CKR_OPERATION_ACTIVE) << c.name << ": still active";
      EXPECT_EQ(single(), CKR_OK) << c.name;
    }
    EXPECT_EQ(init(), CKR_OK) << c.name << ": a new operation starts";
    EXPECT_NE(single(), CKR_OPERATION_NOT_INITIALIZED) << c.name;  // and ends
  }
}

// Codes the standard lists for a function pass the return-code filter.
TEST_F(Pkcs11Conformance, ListedReturnCodesPass) {
  const HUL slot = TokenSlot();
  const HUL aes = SecretKey(CKM_AES_KEY_GEN, 16, true, false);
  HUL count = 0, handle = 0, length = 0;
  u8 buffer[32] = {};
  host::CK_MECHANISM aesEcb{CKM_AES_ECB, nullptr, 0};
  host::CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  HUL cls = CKO_DATA;
  host::CK_ATTRIBUTE dataTemplate{CKA_CLASS, &cls, sizeof cls};
  HUL dataObject = 0;
  ASSERT_EQ(f_->C_CreateObject(session_, &dataTemplate, 1, &dataObject), CKR_OK);
  struct Case {
    const char* name;
    std::function<HUL()> call;
    HUL expected;
  };
  const Case cases[] = {
      {"C_GetInfo", [&] { return f_->C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetSlotList", [&] { return f_->C_GetSlotList(false, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetSlotInfo", [&] { return f_->C_GetSlotInfo(slot, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetTokenInfo", [&] { return f_->C_GetTokenInfo(slot, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetMechanismList", [&] { return f_->C_GetMechanismList(slot, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_GetMechanismInfo", [&] { return f_->C_GetMechanismInfo(slot, CKM_SHA256, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_OpenSession",
       [&] { return f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_GetSessionInfo", [&] { return f_->C_GetSessionInfo(session_, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_GetAttributeValue", [&] { return f_->C_GetAttributeValue(session_, dataObject, nullptr, 1); },
       CKR_ARGUMENTS_BAD},
      {"C_CopyObject", [&] { return f_->C_CopyObject(session_, dataObject, &dataTemplate, 1, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_FindObjects", [&] { return f_->C_FindObjects(session_, nullptr, 1, &count); }, CKR_ARGUMENTS_BAD},
      {"C_GenerateRandom", [&] { return f_->C_GenerateRandom(session_, nullptr, 16); }, CKR_ARGUMENTS_BAD},
      {"C_Encrypt of part of a block",
       [&] {
         f_->C_EncryptInit(session_, &aesEcb, aes);
         length = sizeof buffer;
         return f_->C_Encrypt(session_, buffer, 15, buffer, &length);
       },
       CKR_DATA_LEN_RANGE},
      {"C_Decrypt of part of a block",
       [&] {
         f_->C_DecryptInit(session_, &aesEcb, aes);
         length = sizeof buffer;
         return f_->C_Decrypt(session_, buffer, 15, buffer, &length);
       },
       CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"C_UnwrapKey under key handle 0",
       [&] {
         HUL secret = CKO_SECRET_KEY;
         host::CK_ATTRIBUTE templ{CKA_CLASS, &secret, sizeof secret};
         return f_->C_UnwrapKey(session_, &aesEcb, 0, buffer, 16, &templ, 1, &handle);
       },
       CKR_UNWRAPPING_KEY_HANDLE_INVALID},
      {"C_WrapKey of an unknown key",
       [&] {
         length = sizeof buffer;
         return f_->C_WrapKey(session_, &aesEcb, aes, 0x7FFF, buffer, &length);
       },
       CKR_KEY_HANDLE_INVALID},
      {"C_DigestKey of an unknown key",
       [&] {
         f_->C_DigestInit(session_, &sha);
         return f_->C_DigestKey(session_, 0x7FFF);
       },
       CKR_KEY_HANDLE_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(f_->C_DestroyObject(session_, dataObject), CKR_OK);
}

// Arguments PKCS#11 names as errors, and lengths no buffer can have, through
// the exports: each call answers the listed code and reads nothing it was
// not given (the sanitizer build sees any read past a buffer).
TEST_F(Pkcs11Conformance, ArgumentsPkcs11ListsAsErrors) {
  const HUL slot = TokenSlot();
  HUL publicKey = 0, privateKey = 0;
  RsaPair(false, &publicKey, &privateKey);
  const HUL aes = SecretKey(CKM_AES_KEY_GEN, 16, true, false);
  HUL ecPublic = 0, ecPrivate = 0;
  u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  {
    host::CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    u8 yes = 1;
    // Token keys: the soft token's own engines sign with them.
    host::CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_TOKEN, &yes, 1}};
    host::CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    ASSERT_EQ(f_->C_GenerateKeyPair(session_, &generate, publicTemplate, 2, privateTemplate, 4, &ecPublic,
                                    &ecPrivate),
              CKR_OK);
  }
  HUL count = 0, handle = 0, length = 0;
  HUL list[64] = {};
  u8 buffer[512] = {};
  u8 label[32];
  std::memset(label, ' ', sizeof label);
  HUL secretClass = CKO_SECRET_KEY, privateClass = CKO_PRIVATE_KEY, dataClass = CKO_DATA;
  HUL aesType = CKK_AES, desType = CKK_DES, rc4Type = CKK_RC4, rsaType = CKK_RSA, ecType = CKK_EC;
  u8 no = 0;
  u8 key[300] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  u8 zero[32] = {};
  u8 oneByte[] = {0xC5};
  std::vector<u8> modulus(128, 0xB7);
  auto secret = [&](HUL* type, HUL size) {
    host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                  {CKA_KEY_TYPE, type, sizeof *type},
                                  {CKA_TOKEN, &no, 1},
                                  {CKA_VALUE, key, size}};
    return f_->C_CreateObject(session_, templ, 4, &handle);
  };
  auto rsaPrivate = [&](u8* n, HUL nLength, u8* d, HUL dLength) {
    u8 e[] = {1, 0, 1};
    host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                  {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                  {CKA_TOKEN, &no, 1},
                                  {CKA_MODULUS, n, nLength},
                                  {CKA_PUBLIC_EXPONENT, e, sizeof e},
                                  {CKA_PRIVATE_EXPONENT, d, dLength}};
    return f_->C_CreateObject(session_, templ, 6, &handle);
  };
  host::CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, buffer, 0};
  host::CK_MECHANISM oaepMechanism{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  host::CK_MECHANISM aesEcb{CKM_AES_ECB, nullptr, 0};
  host::CK_MECHANISM aesCbc{CKM_AES_CBC, buffer, 0xFFFFFFFFUL};
  host::CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
  struct Case {
    const char* name;
    std::function<HUL()> call;
    HUL expected;
  };
  const Case cases[] = {
      {"C_GetSlotList with a list of no room",
       [&] {
         count = 0;
         return f_->C_GetSlotList(true, list, &count);
       },
       CKR_BUFFER_TOO_SMALL},
      {"C_GetMechanismList with a list of no room",
       [&] {
         count = 0;
         return f_->C_GetMechanismList(slot, list, &count);
       },
       CKR_BUFFER_TOO_SMALL},
      {"C_InitToken without a label", [&] { return f_->C_InitToken(slot, Text(kUserPin), 4, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_CreateObject with a null value of a length",
       [&] {
         host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_VALUE, nullptr, 5}};
         return f_->C_CreateObject(session_, templ, 2, &handle);
       },
       CKR_ARGUMENTS_BAD},
      {"C_SetAttributeValue with a null value of a length",
       [&] {
         host::CK_ATTRIBUTE templ{CKA_LABEL, nullptr, 3};
         return f_->C_SetAttributeValue(session_, aes, &templ, 1);
       },
       CKR_ARGUMENTS_BAD},
      {"C_FindObjectsInit with a null value of a length",
       [&] {
         host::CK_ATTRIBUTE templ{CKA_ID, nullptr, 2};
         return f_->C_FindObjectsInit(session_, &templ, 1);
       },
       CKR_ARGUMENTS_BAD},
      {"C_CreateObject with a class of no bytes",
       [&] {
         host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, 0}, {CKA_TOKEN, &no, 1}};
         return f_->C_CreateObject(session_, templ, 2, &handle);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"C_CreateObject with a token flag of no bytes",
       [&] {
         host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, nullptr, 0}};
         return f_->C_CreateObject(session_, templ, 2, &handle);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"C_FindObjectsInit with a class of no bytes",
       [&] {
         host::CK_ATTRIBUTE templ{CKA_CLASS, nullptr, 0};
         return f_->C_FindObjectsInit(session_, &templ, 1);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"AES key of 0 bytes", [&] { return secret(&aesType, 0); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"AES key of 5 bytes", [&] { return secret(&aesType, 5); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"AES key of 33 bytes", [&] { return secret(&aesType, 33); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"DES key of 3 bytes", [&] { return secret(&desType, 3); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RC4 key of 0 bytes", [&] { return secret(&rc4Type, 0); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RC4 key of 300 bytes", [&] { return secret(&rc4Type, 300); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"AES key of 24 bytes", [&] { return secret(&aesType, 24); }, CKR_OK},
      {"RSA key with a one-byte modulus and d = 0", [&] { return rsaPrivate(oneByte, 1, zero, 1); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA key with d = 0",
       [&] { return rsaPrivate(modulus.data(), modulus.size(), zero, sizeof zero); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"EC key with d = 0",
       [&] {
         host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                       {CKA_KEY_TYPE, &ecType, sizeof ecType},
                                       {CKA_TOKEN, &no, 1},
                                       {CKA_EC_PARAMS, p256, sizeof p256},
                                       {CKA_VALUE, zero, sizeof zero}};
         return f_->C_CreateObject(session_, templ, 5, &handle);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      // Lengths no buffer has.
      {"OAEP label of 0xFFFFFFFF bytes",
       [&] {
         oaep.ulSourceDataLen = 0xFFFFFFFFUL;
         return f_->C_EncryptInit(session_, &oaepMechanism, publicKey);
       },
       CKR_MECHANISM_PARAM_INVALID},
      {"OAEP label of 256 MiB",
       [&] {
         oaep.ulSourceDataLen = 256UL << 20;
         return f_->C_EncryptInit(session_, &oaepMechanism, publicKey);
       },
       CKR_MECHANISM_PARAM_INVALID},
      {"mechanism parameter of 0xFFFFFFFF bytes", [&] { return f_->C_EncryptInit(session_, &aesCbc, aes); },
       CKR_MECHANISM_PARAM_INVALID},
      {"C_UnwrapKey of 0xFFFFFFFF bytes",
       [&] {
         host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                       {CKA_KEY_TYPE, &aesType, sizeof aesType}};
         return f_->C_UnwrapKey(session_, &aesEcb, aes, buffer, 0xFFFFFFFFUL, templ, 2, &handle);
       },
       CKR_ARGUMENTS_BAD},
      {"C_DigestUpdate of 0xFFFFFFFF bytes",
       [&] {
         host::CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
         if (f_->C_DigestInit(session_, &sha) != CKR_OK) return HUL(CKR_GENERAL_ERROR);
         const HUL rv = f_->C_DigestUpdate(session_, buffer, 0xFFFFFFFFUL);
         length = sizeof buffer;
         // Refused before the operation saw it: the digest goes on.
         return f_->C_DigestFinal(session_, buffer, &length) == CKR_OK ? rv : HUL(CKR_GENERAL_ERROR);
       },
       CKR_ARGUMENTS_BAD},
      {"C_Sign of 0xFFFFFFFF bytes",
       [&] {
         f_->C_SignInit(session_, &sha256, privateKey);
         length = sizeof buffer;
         return f_->C_Sign(session_, buffer, 0xFFFFFFFFUL, buffer, &length);
       },
       CKR_ARGUMENTS_BAD},
      {"C_Login with a PIN of 0xFFFFFFFF bytes",
       [&] { return f_->C_Login(session_, CKU_USER, buffer, 0xFFFFFFFFUL); }, CKR_ARGUMENTS_BAD},
      {"C_CreateObject with a value of 0xFFFFFFFF bytes",
       [&] {
         host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                       {CKA_VALUE, buffer, 0xFFFFFFFFUL}};
         return f_->C_CreateObject(session_, templ, 2, &handle);
       },
       CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_GT(count, 0u) << "the number the list needs";
  // A refused length ends no operation: the signature still runs to its end.
  length = sizeof buffer;
  EXPECT_EQ(f_->C_Sign(session_, buffer, 32, buffer, &length), CKR_OK);

  // The token was not wiped by the refused initialisation.
  host::CK_SESSION_INFO info{};
  EXPECT_EQ(f_->C_GetSessionInfo(session_, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  // ECDSA with its hash over nothing signs the hash of the empty message.
  host::CK_MECHANISM ecdsaSha256{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(session_, &ecdsaSha256, ecPrivate), CKR_OK);
  length = 0;
  ASSERT_EQ(f_->C_Sign(session_, nullptr, 0, nullptr, &length), CKR_OK);
  ASSERT_EQ(length, 64u);
  ASSERT_EQ(f_->C_Sign(session_, nullptr, 0, buffer, &length), CKR_OK);
  ASSERT_EQ(length, 64u);
  host::CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  u8 emptyHash[] = {0xE3, 0xB0, 0xC4, 0x42, 0x98, 0xFC, 0x1C, 0x14, 0x9A, 0xFB, 0xF4, 0xC8, 0x99, 0x6F, 0xB9, 0x24,
                    0x27, 0xAE, 0x41, 0xE4, 0x64, 0x9B, 0x93, 0x4C, 0xA4, 0x95, 0x99, 0x1B, 0x78, 0x52, 0xB8, 0x55};
  ASSERT_EQ(f_->C_VerifyInit(session_, &ecdsa, ecPublic), CKR_OK);
  EXPECT_EQ(f_->C_Verify(session_, emptyHash, sizeof emptyHash, buffer, length), CKR_OK);
  // Also with an empty buffer of the caller's, and in parts without one.
  u8 none[1] = {};
  ASSERT_EQ(f_->C_SignInit(session_, &ecdsaSha256, ecPrivate), CKR_OK);
  length = sizeof buffer;
  ASSERT_EQ(f_->C_Sign(session_, none, 0, buffer, &length), CKR_OK);
  ASSERT_EQ(f_->C_VerifyInit(session_, &ecdsa, ecPublic), CKR_OK);
  EXPECT_EQ(f_->C_Verify(session_, emptyHash, sizeof emptyHash, buffer, length), CKR_OK);
  ASSERT_EQ(f_->C_SignInit(session_, &ecdsaSha256, ecPrivate), CKR_OK);
  ASSERT_EQ(f_->C_SignUpdate(session_, none, 0), CKR_OK);
  length = sizeof buffer;
  ASSERT_EQ(f_->C_SignFinal(session_, buffer, &length), CKR_OK);
  ASSERT_EQ(f_->C_VerifyInit(session_, &ecdsaSha256, ecPublic), CKR_OK);
  EXPECT_EQ(f_->C_Verify(session_, none, 0, buffer, length), CKR_OK);
}

// C_WrapKey gives the key value encrypted with the mechanism and its IV, as
// openssl enc encrypts it, and C_UnwrapKey takes it back; RFC 3394 is the
// wrap of CKM_AES_KEY_WRAP.
TEST_F(Pkcs11Conformance, WrapKeyEncryptsTheValueWithTheMechanism) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  HUL secretClass = CKO_SECRET_KEY, aesType = CKK_AES;
  u8 yes = 1, no = 0;
  u8 kekValue[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                     0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  u8 keyValue[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  auto create = [&](u8* value, bool wraps) {
    host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                  {CKA_KEY_TYPE, &aesType, sizeof aesType},
                                  {CKA_TOKEN, &no, 1},
                                  {CKA_SENSITIVE, &no, 1},
                                  {CKA_EXTRACTABLE, &yes, 1},
                                  {wraps ? CKA_WRAP : CKA_ENCRYPT, &yes, 1},
                                  {CKA_UNWRAP, &yes, 1},
                                  {CKA_VALUE, value, 16}};
    HUL handle = 0;
    EXPECT_EQ(f_->C_CreateObject(session_, templ, 8, &handle), CKR_OK);
    return handle;
  };
  const HUL kek = create(kekValue, true);
  const HUL key = create(keyValue, false);
  const std::string plainFile = *root_ + "/key.bin";
  if (FILE* out = std::fopen(plainFile.c_str(), "wb")) {
    std::fwrite(keyValue, 1, sizeof keyValue, out);
    std::fclose(out);
  }
  u8 iv[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
  const struct Case {
    HUL mechanism;
    bool withIv;
    std::vector<std::string> cipher;  // openssl enc's options
  } cases[] = {
      {CKM_AES_CBC_PAD, true, {"-aes-128-cbc"}},
      {CKM_AES_CBC, true, {"-aes-128-cbc", "-nopad"}},
      {CKM_AES_ECB, false, {"-aes-128-ecb", "-nopad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher[0] + (c.cipher.size() > 1 ? " -nopad" : ""));
    host::CK_MECHANISM mechanism{c.mechanism, c.withIv ? iv : nullptr, c.withIv ? sizeof iv : 0UL};
    HUL length = 0;
    ASSERT_EQ(f_->C_WrapKey(session_, &mechanism, kek, key, nullptr, &length), CKR_OK);
    std::vector<u8> wrapped(length);
    ASSERT_EQ(f_->C_WrapKey(session_, &mechanism, kek, key, wrapped.data(), &length), CKR_OK);
    wrapped.resize(length);
    std::vector<std::string> args = {"/usr/bin/openssl", "enc", "-K", "000102030405060708090a0b0c0d0e0f"};
    args.insert(args.end(), c.cipher.begin(), c.cipher.end());
    if (c.withIv) args.insert(args.end(), {"-iv", "f0e1d2c3b4a5968778695a4b3c2d1e0f"});
    args.insert(args.end(), {"-in", plainFile});
    const std::string theirs = RunProgram(args);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(std::string(wrapped.begin(), wrapped.end()), theirs);

    host::CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                  {CKA_KEY_TYPE, &aesType, sizeof aesType},
                                  {CKA_TOKEN, &no, 1},
                                  {CKA_SENSITIVE, &no, 1},
                                  {CKA_EXTRACTABLE, &yes, 1}};
    HUL unwrapped = 0;
    ASSERT_EQ(f_->C_UnwrapKey(session_, &mechanism, kek, wrapped.data(), wrapped.size(), templ, 5, &unwrapped),
              CKR_OK);
    u8 value[32] = {};
    host::CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
    ASSERT_EQ(f_->C_GetAttributeValue(session_, unwrapped, &read, 1), CKR_OK);
    EXPECT_EQ(std::vector<u8>(value, value + read.ulValueLen), std::vector<u8>(keyValue, keyValue + 16));
    EXPECT_EQ(f_->C_DestroyObject(session_, unwrapped), CKR_OK);
    // A private key made of it would hold the encrypted form's plain bytes
    // as its value (NSS then unwraps its key itself).
    HUL privateClass = CKO_PRIVATE_KEY, ecType = CKK_EC;
    host::CK_ATTRIBUTE asPrivate[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                      {CKA_KEY_TYPE, &ecType, sizeof ecType},
                                      {CKA_TOKEN, &no, 1}};
    EXPECT_EQ(f_->C_UnwrapKey(session_, &mechanism, kek, wrapped.data(), wrapped.size(), asPrivate, 3, &unwrapped),
              CKR_TEMPLATE_INCONSISTENT);
  }
  // The RFC 3394 wrap (its section 4.1) under its own mechanism.
  host::CK_MECHANISM keyWrap{CKM_AES_KEY_WRAP, nullptr, 0};
  u8 wrapped[24];
  HUL length = sizeof wrapped;
  ASSERT_EQ(f_->C_WrapKey(session_, &keyWrap, kek, key, wrapped, &length), CKR_OK);
  const u8 rfc3394[24] = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47, 0xAE, 0xF3, 0x4B, 0xD8,
                          0xFB, 0x5A, 0x7B, 0x82, 0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};
  ASSERT_EQ(length, sizeof rfc3394);
  EXPECT_EQ(std::memcmp(wrapped, rfc3394, sizeof rfc3394), 0);
  EXPECT_EQ(f_->C_DestroyObject(session_, kek), CKR_OK);
  EXPECT_EQ(f_->C_DestroyObject(session_, key), CKR_OK);
}

// CKM_RSA_PKCS_PSS signs the digest it is given with the salt length of its
// parameters, as openssl pkeyutl verifies it; a salt too long for the key is
// refused at C_SignInit.
TEST_F(Pkcs11Conformance, PssSignsTheDigestWithTheParametersSaltLength) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  HUL publicKey = 0, privateKey = 0;
  RsaPair(false, &publicKey, &privateKey);
  u8 modulus[256] = {}, exponent[8] = {};
  host::CK_ATTRIBUTE ask[] = {{CKA_MODULUS, modulus, sizeof modulus},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  ASSERT_EQ(f_->C_GetAttributeValue(session_, publicKey, ask, 2), CKR_OK);
  using derwriter::Tlv;
  const derwriter::Bytes rsaKey =
      Tlv(0x30, testbytes::Cat({derwriter::Integer(derwriter::Bytes(modulus, modulus + ask[0].ulValueLen)),
                                derwriter::Integer(derwriter::Bytes(exponent, exponent + ask[1].ulValueLen))}));
  const derwriter::Bytes spki = Tlv(
      0x30, testbytes::Cat({testbytes::Hex("300D06092A864886F70D0101010500"),
                            Tlv(0x03, testbytes::Cat({{0x00}, rsaKey}))}));
  auto write = [&](const std::string& name, const u8* bytes, size_t n) {
    const std::string path = *root_ + "/" + name;
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fwrite(bytes, 1, n, out);
      std::fclose(out);
    }
    return path;
  };
  const std::string keyFile = write("pss-key.der", spki.data(), spki.size());
  // The SHA-256 of a message, made through the exports as well.
  u8 message[] = "a message signed by its digest";
  u8 digest[32];
  HUL length = sizeof digest;
  host::CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(f_->C_DigestInit(session_, &sha256), CKR_OK);
  ASSERT_EQ(f_->C_Digest(session_, message, sizeof message - 1, digest, &length), CKR_OK);
  const std::string digestFile = write("pss-digest.bin", digest, sizeof digest);
  auto opensslVerifies = [&](const std::vector<u8>& signature, HUL saltLength) {
    const std::string signatureFile = write("pss-signature.bin", signature.data(), signature.size());
    const std::string said = RunProgram({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER",
                                         "-inkey", keyFile, "-in", digestFile, "-sigfile", signatureFile,
                                         "-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_padding_mode:pss",
                                         "-pkeyopt", "rsa_pss_saltlen:" + std::to_string(saltLength)});
    return said.find("Signature Verified Successfully") != std::string::npos;
  };
  for (HUL mechanismType : {HUL(CKM_RSA_PKCS_PSS), HUL(CKM_SHA256_RSA_PKCS_PSS)}) {
    for (HUL saltLength : {32UL, 0UL}) {
      SCOPED_TRACE(testing::Message() << std::hex << mechanismType << " sLen " << std::dec << saltLength);
      host::CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, saltLength};
      host::CK_MECHANISM mechanism{mechanismType, &pss, sizeof pss};
      // The raw mechanism takes the digest, the hashing one the message.
      const bool raw = mechanismType == CKM_RSA_PKCS_PSS;
      u8* data = raw ? digest : message;
      const HUL dataLength = raw ? sizeof digest : sizeof message - 1;
      ASSERT_EQ(f_->C_SignInit(session_, &mechanism, privateKey), CKR_OK);
      std::vector<u8> signature(128);
      length = signature.size();
      ASSERT_EQ(f_->C_Sign(session_, data, dataLength, signature.data(), &length), CKR_OK);
      signature.resize(length);
      EXPECT_TRUE(opensslVerifies(signature, saltLength));
      EXPECT_FALSE(opensslVerifies(signature, saltLength == 0 ? 32 : 0)) << "the salt is of its length";
      ASSERT_EQ(f_->C_VerifyInit(session_, &mechanism, publicKey), CKR_OK);
      EXPECT_EQ(f_->C_Verify(session_, data, dataLength, signature.data(), length), CKR_OK);
      host::CK_RSA_PKCS_PSS_PARAMS other{CKM_SHA256, CKG_MGF1_SHA256, saltLength == 0 ? 32UL : 0UL};
      host::CK_MECHANISM otherMechanism{mechanismType, &other, sizeof other};
      ASSERT_EQ(f_->C_VerifyInit(session_, &otherMechanism, publicKey), CKR_OK);
      EXPECT_EQ(f_->C_Verify(session_, data, dataLength, signature.data(), length), CKR_SIGNATURE_INVALID);
    }
  }
  // What is no SHA-256 digest is no data for it.
  host::CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  host::CK_MECHANISM raw{CKM_RSA_PKCS_PSS, &pss, sizeof pss};
  ASSERT_EQ(f_->C_SignInit(session_, &raw, privateKey), CKR_OK);
  u8 signature[128];
  length = sizeof signature;
  EXPECT_EQ(f_->C_Sign(session_, digest, 31, signature, &length), CKR_DATA_LEN_RANGE);
  // SHA-512 with a 64-byte salt needs more than a 1024-bit key holds.
  host::CK_RSA_PKCS_PSS_PARAMS long512{CKM_SHA512, CKG_MGF1_SHA512, 64};
  for (HUL mechanismType : {HUL(CKM_RSA_PKCS_PSS), HUL(CKM_SHA512_RSA_PKCS_PSS)}) {
    host::CK_MECHANISM mechanism{mechanismType, &long512, sizeof long512};
    EXPECT_EQ(f_->C_SignInit(session_, &mechanism, privateKey), CKR_MECHANISM_PARAM_INVALID) << mechanismType;
  }
}

TEST_F(Pkcs11Conformance, KeysMechanismsPinFlagsAndShortBuffers) {
  // The generating mechanism, or unavailable for a key that came from outside.
  HUL publicKey = 0, privateKey = 0;
  RsaPair(false, &publicKey, &privateKey);
  const HUL aes = SecretKey(CKM_AES_KEY_GEN, 16, false, true);
  u8 value[16] = {7};
  HUL secretClass = CKO_SECRET_KEY, aesType = CKK_AES;
  host::CK_ATTRIBUTE importTemplate[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                         {CKA_KEY_TYPE, &aesType, sizeof aesType},
                                         {CKA_VALUE, value, sizeof value}};
  HUL imported = 0;
  ASSERT_EQ(f_->C_CreateObject(session_, importTemplate, 3, &imported), CKR_OK);
  const struct {
    const char* name;
    HUL key;
    HUL mechanism;
  } keys[] = {{"public", publicKey, CKM_RSA_PKCS_KEY_PAIR_GEN},
              {"private", privateKey, CKM_RSA_PKCS_KEY_PAIR_GEN},
              {"generated secret", aes, CKM_AES_KEY_GEN},
              {"imported secret", imported, host::CK_UNAVAILABLE_INFORMATION}};
  for (const auto& k : keys) {
    HUL mechanism = 0;
    host::CK_ATTRIBUTE read{CKA_KEY_GEN_MECHANISM, &mechanism, sizeof mechanism};
    EXPECT_EQ(f_->C_GetAttributeValue(session_, k.key, &read, 1), CKR_OK) << k.name;
    EXPECT_EQ(mechanism, k.mechanism) << k.name;
  }

  // Mechanism information names only the functions a mechanism has.
  const struct {
    HUL mechanism;
    HUL absent;
    HUL present;
  } infos[] = {{CKM_RSA_PKCS_OAEP, CKF_SIGN | CKF_VERIFY | CKF_SIGN_RECOVER, CKF_ENCRYPT | CKF_DECRYPT},
               {CKM_ECDSA, CKF_DERIVE | CKF_SIGN_RECOVER, CKF_SIGN | CKF_VERIFY},
               {CKM_SHA256_RSA_PKCS_PSS, CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER, CKF_SIGN | CKF_VERIFY},
               {CKM_RC4, CKF_WRAP | CKF_UNWRAP, CKF_ENCRYPT | CKF_DECRYPT}};
  for (const auto& i : infos) {
    host::CK_MECHANISM_INFO info{};
    ASSERT_EQ(f_->C_GetMechanismInfo(TokenSlot(), i.mechanism, &info), CKR_OK) << std::hex << i.mechanism;
    EXPECT_EQ(info.flags & i.absent, 0u) << std::hex << i.mechanism;
    EXPECT_EQ(info.flags & i.present, i.present) << std::hex << i.mechanism;
  }
  for (HUL m : {CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD}) {
    host::CK_MECHANISM_INFO info{};
    ASSERT_EQ(f_->C_GetMechanismInfo(TokenSlot(), m, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 16u) << "AES sizes in bytes";
    EXPECT_EQ(info.ulMaxKeySize, 32u);
  }

  // Triple DES in ECB wraps a key as the ECB encryption of its value.
  const HUL wrapping = SecretKey(CKM_DES3_KEY_GEN, 24, true, false);
  const HUL wrapped = SecretKey(CKM_DES3_KEY_GEN, 24, false, true);
  u8 plain[24] = {};
  host::CK_ATTRIBUTE readValue{CKA_VALUE, plain, sizeof plain};
  ASSERT_EQ(f_->C_GetAttributeValue(session_, wrapped, &readValue, 1), CKR_OK);
  host::CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
  u8 wrappedBytes[64] = {}, encrypted[64] = {};
  HUL wrappedLength = sizeof wrappedBytes, encryptedLength = sizeof encrypted;
  ASSERT_EQ(f_->C_WrapKey(session_, &ecb, wrapping, wrapped, wrappedBytes, &wrappedLength), CKR_OK);
  ASSERT_EQ(f_->C_EncryptInit(session_, &ecb, wrapping), CKR_OK);
  ASSERT_EQ(f_->C_Encrypt(session_, plain, sizeof plain, encrypted, &encryptedLength), CKR_OK);
  ASSERT_EQ(wrappedLength, 24u);
  EXPECT_EQ(std::memcmp(wrappedBytes, encrypted, 24), 0);
  HUL des3Type = CKK_DES3;
  u8 yes = 1;
  u8 no = 0;
  host::CK_ATTRIBUTE unwrapTemplate[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                         {CKA_KEY_TYPE, &des3Type, sizeof des3Type},
                                         {CKA_EXTRACTABLE, &yes, 1},
                                         {CKA_SENSITIVE, &no, 1}};
  HUL unwrapped = 0;
  ASSERT_EQ(
      f_->C_UnwrapKey(session_, &ecb, wrapping, wrappedBytes, wrappedLength, unwrapTemplate, 4, &unwrapped),
      CKR_OK);
  u8 again[24] = {};
  host::CK_ATTRIBUTE readAgain{CKA_VALUE, again, sizeof again};
  ASSERT_EQ(f_->C_GetAttributeValue(session_, unwrapped, &readAgain, 1), CKR_OK);
  EXPECT_EQ(std::memcmp(again, plain, sizeof plain), 0);

  // A buffer too small for a value: no length, CKR_BUFFER_TOO_SMALL.
  char label[] = "a label of some length";
  host::CK_ATTRIBUTE setLabel{CKA_LABEL, label, sizeof label - 1};
  ASSERT_EQ(f_->C_SetAttributeValue(session_, aes, &setLabel, 1), CKR_OK);
  u8 small[2];
  HUL keyType = 0;
  host::CK_ATTRIBUTE ask[] = {{CKA_LABEL, small, sizeof small}, {CKA_KEY_TYPE, &keyType, sizeof keyType}};
  EXPECT_EQ(f_->C_GetAttributeValue(session_, aes, ask, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ask[0].ulValueLen, host::CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(keyType, CKK_AES);

  // A wrong user PIN since the last good login shows as count low.
  EXPECT_EQ(f_->C_Logout(session_), CKR_OK);
  auto pinFlags = [&] {
    host::CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(TokenSlot(), &info), CKR_OK);
    return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  };
  EXPECT_EQ(pinFlags(), 0u);
  EXPECT_EQ(f_->C_Login(session_, CKU_USER, Text("9999"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(pinFlags(), HUL(CKF_USER_PIN_COUNT_LOW));
  EXPECT_EQ(f_->C_Login(session_, CKU_USER, Text("8888"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(pinFlags(), HUL(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));
  EXPECT_EQ(f_->C_Login(session_, CKU_USER, Text(kUserPin), 4), CKR_OK);
  EXPECT_EQ(pinFlags(), 0u);
}

// The settings of [PKCS11] in the main file reach the context read at load
// ("MaxSessions" here; "ValidateReturnValue" and the rest come in the same
// pass): a run of this program with its own file shows them.
TEST(Pkcs11ExportLoad, SettingsOfTheMainFileTakeEffect) {
  if (std::getenv(kExtraConfig) != nullptr) GTEST_SKIP() << "inside the child run";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kExtraConfig, "MaxSessions=4\n", 1);
    execl("/proc/self/exe", "test_faces", "--gtest_filter=Pkcs11ExportSession.SettingsReadAtLoad", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Pkcs11ExportSession, SettingsReadAtLoad) {
  if (std::getenv(kExtraConfig) == nullptr) GTEST_SKIP() << "runs in a child with its own file";
  // MaxSessions 4: the fifth session finds no handle.
  std::vector<HUL> sessions;
  HUL rv = CKR_OK;
  for (int i = 0; i < 5 && rv == CKR_OK; ++i) {
    HUL session = 0;
    rv = f_->C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK) sessions.push_back(session);
  }
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(rv, CKR_SESSION_COUNT);
  for (HUL session : sessions) EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);
}

}  // namespace
