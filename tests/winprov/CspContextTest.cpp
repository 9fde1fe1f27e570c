// CryptoAPI contexts on soft tokens of the built-in provider: every form of
// container name, each context with a session of its own; waiting for an
// absent token and the silent flag; a new soft token for "\label\name"
// that another PKCS#11 client lists; deleting a key set only for a name
// that names one; releases; the container list and the container name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/ProviderAgent.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspContainers.h"

namespace {

constexpr u32 kErrorFunctionFailed = 1627;

std::string Text(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class CspContextTest : public CspSoftFixture {
 protected:
  // Two tokens: "Alpha" with a key named by its identifier ("mail>1") and
  // a key with a binary identifier, each with a certificate; "Beta" with a
  // key and no certificate.
  void TwoTokens() {
    MakeToken("Alpha");
    MakeToken("Beta");
    Start();
    alpha_ = SlotOf("Alpha");
    beta_ = SlotOf("Beta");
    ASSERT_NE(alpha_, 0u);
    ASSERT_NE(beta_, 0u);
    testcert::Spec spec;
    spec.subject = "Mail";
    mail_ = AddKey(alpha_, "mail>1", spec);
    spec.subject = "Binary";
    spec.serial = 2;
    binary_ = AddKey(alpha_, std::string("\x11\x22\x33\x44", 4), spec);
    spec.subject = "Beta";
    bare_ = AddKey(beta_, "beta-key", spec, false);
  }

  // A context of the name: its handle, or 0 with the error in *error.
  u32 Acquire(const std::string& name, u32 flags = 0, u32* error = nullptr) {
    return CspTestAcquire(name, flags, error);
  }

  u32 alpha_ = 0, beta_ = 0;
  SoftKey mail_, binary_, bare_;
};

TEST_F(CspContextTest, EachNameFormOpensTheTokenWithASessionOfItsOwn) {
  TwoTokens();
  const std::string generated = binary_.thumbprint + " (" + std::to_string(alpha_) + ")";
  struct Case {
    std::string name;
    u32 slot;
    std::string keyId;       // empty: none
    std::string thumbprint;  // of the certificate entry; empty: none
  };
  const std::vector<Case> cases = {
      {binary_.thumbprint, alpha_, Text(binary_.id), binary_.thumbprint},
      {binary_.thumbprint + "-anything after", alpha_, Text(binary_.id), binary_.thumbprint},
      {"mail", alpha_, "mail>1", mail_.thumbprint},
      {"mail>1", alpha_, "mail>1", mail_.thumbprint},
      {"beta-key", beta_, "beta-key", ""},
      {generated, alpha_, Text(binary_.id), binary_.thumbprint},
      {"\\\\.\\Any Reader\\" + generated, alpha_, Text(binary_.id), binary_.thumbprint},
      {"Slot" + std::to_string(beta_), beta_, "", ""},
      {"", alpha_ < beta_ ? alpha_ : beta_, "", ""},
  };
  std::vector<u32> sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 handle = Acquire(c.name);
    ASSERT_NE(handle, 0u);
    CspContext* context = CspGetContext(handle);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->slotId, c.slot);
    EXPECT_EQ(Text(context->keyId), c.keyId);
    if (c.thumbprint.empty()) {
      EXPECT_EQ(context->certificate, nullptr);
    } else {
      ASSERT_NE(context->certificate, nullptr);
      EXPECT_TRUE(context->certificate->certificate->cert.MatchThumbprint(c.thumbprint.c_str()));
    }
    EXPECT_EQ(context->givenName, c.name);
    EXPECT_NE(context->session, 0u);
    for (u32 other : sessions) EXPECT_NE(context->session, other);
    sessions.push_back(context->session);
    CspReleaseContextRef(context);
  }
  EXPECT_EQ(CspPkcs11UseCount(), cases.size() + 1);
  // A verify context without a name: no slot, no session.
  const u32 verify = Acquire("", kCryptVerifyContext);
  CspContext* context = CspGetContext(verify);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->slotId, 0u);
  EXPECT_EQ(context->session, 0u);
  CspReleaseContextRef(context);
  // Fewer than 40 characters of a thumbprint are no thumbprint, and a
  // name that is nothing is no container.
  u32 error = 0;
  EXPECT_EQ(Acquire(binary_.thumbprint.substr(0, 39), 0, &error), 0u);
  EXPECT_EQ(error, kErrorFunctionFailed);
  EXPECT_EQ(Acquire("Slot0", 0, &error), 0u);
  EXPECT_EQ(Acquire("no such container", 0, &error), 0u);
  EXPECT_EQ(error, kErrorFunctionFailed);
  // The failures gave their uses back.
  EXPECT_EQ(CspPkcs11UseCount(), cases.size() + 2);
}

TEST_F(CspContextTest, TheReaderFormNamesTheTokenOfASlotDescription) {
  TwoTokens();
  char description[65] = {};
  ASSERT_TRUE(HelperPkcs11GetSlotDescription(beta_, description, sizeof description));
  const u32 bare = Acquire("\\\\.\\" + std::string(description) + "\\");
  CspContext* context = CspGetContext(bare);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->slotId, beta_);
  EXPECT_TRUE(context->keyId.empty());
  CspReleaseContextRef(context);
  const u32 keyed = Acquire("\\\\.\\" + std::string(description) + "\\beta-key");
  context = CspGetContext(keyed);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(Text(context->keyId), "beta-key");
  // The container keeps the reader for PP_CONTAINER.
  std::string name;
  ASSERT_TRUE(CspGetContainerName(context, false, 256, &name));
  EXPECT_EQ(name, "\\\\.\\" + std::string(description) + "\\beta-key");
  CspReleaseContextRef(context);
}

// "wait 500" waits about half a second for a token that does not come;
// silent, the call fails without the insert dialog, which otherwise is
// asked (and cancelled here).
u32 g_insertAsked = 0;
u32 CountInsert(void*, const u8*, u32, u32*) {
  ++g_insertAsked;
  return kWinprovDialogCancel;
}
const WinprovAgentCalls kAgent{nullptr, CountInsert, nullptr, nullptr};

TEST_F(CspContextTest, AnAbsentTokenIsWaitedForAndSilentCallsShowNoDialog) {
  Configure("RequireTokenPresentMode=wait 500\nDisableInsert=0\n");
  MakeToken("Alpha");
  Start();
  WinprovRegisterAgent(&kAgent);
  g_insertAsked = 0;
  const auto start = std::chrono::steady_clock::now();
  u32 error = 0;
  EXPECT_EQ(Acquire("Slot150", kCryptSilent, &error), 0u);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 450);
  EXPECT_LT(waited, 2000);
  EXPECT_EQ(error, kErrorFunctionFailed);
  EXPECT_EQ(g_insertAsked, 0u);
  EXPECT_EQ(Acquire("Slot150", 0, &error), 0u);
  EXPECT_EQ(g_insertAsked, 1u);
  // "DisableSilent" lets the dialog through regardless.
  Configure("RequireTokenPresentMode=none\nDisableInsert=0\nDisableSilent=1\n");
  EXPECT_EQ(Acquire("Slot150", kCryptSilent, &error), 0u);
  EXPECT_EQ(g_insertAsked, 2u);
  WinprovRegisterAgent(nullptr);
  EXPECT_EQ(CspPkcs11UseCount(), 1u);
}

TEST_F(CspContextTest, ANewKeySetOfALabelIsANewSoftTokenThatOtherClientsList) {
  if (access("/usr/bin/pkcs11-tool", X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is not installed";
  // The module of the other process reads the configuration under its own
  // name; one local configuration for both puts the token storage beside it.
  Write(Path("Vemox/vemox.cfg"), Read(MainPath()));
  const std::string local = Path("local.cfg");
  Write(local, "");
  ScopedVariable ours(ctx_->configEnvName, local.c_str());
  ScopedVariable theirs("vemoxconfig", local.c_str());
  ClearPathCaches();
  Start();
  const u32 handle = Acquire("\\Gamma\\x", kCryptNewKeyset);
  ASSERT_NE(handle, 0u);
  CspContext* context = CspGetContext(handle);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->slotId, SlotOf("Gamma"));
  EXPECT_TRUE(HelperPkcs11IsVscSlot(context->slotId));
  EXPECT_NE(context->session, 0u);
  CspReleaseContextRef(context);
  // The token is stored: another process lists it through the module.
  std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
  command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
  command.insert(command.end(), {"/usr/bin/pkcs11-tool", "--module", VEMOX_LIBRARY, "-L"});
  const std::string listed = RunProgram(command);
  EXPECT_NE(listed.find("token label        : Gamma"), std::string::npos) << listed;
}

TEST_F(CspContextTest, DeletingAKeySetTakesOnlyWhatTheNameNames) {
  TwoTokens();
  const u32 before = CspPkcs11UseCount();
  struct Case {
    std::string name;
    u32 error;
  };
  const std::vector<Case> untouched = {
      {"", kNteBadKeyset},
      {"Slot" + std::to_string(alpha_), kNteBadKeyset},
      {"no such container", kNteBadKeyset},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.name);
    u32 error = 0;
    EXPECT_EQ(Acquire(c.name, kCryptDeleteKeyset, &error), 0u);
    EXPECT_EQ(error, c.error);
  }
  for (const SoftKey* key : {&mail_, &binary_, &bare_}) {
    EXPECT_EQ(CountObjects(key->slot, CKO_PRIVATE_KEY, key->id), 1u);
    EXPECT_EQ(CountObjects(key->slot, CKO_PUBLIC_KEY, key->id), 1u);
  }
  EXPECT_EQ(CountObjects(alpha_, CKO_CERTIFICATE, mail_.id), 1u);
  // A silent deletion that needs a PIN dialog leaves the key set.
  Configure("", false);
  ASSERT_EQ(HelperPkcs11LogoutSlot(alpha_), CKR_OK);
  u32 error = 0;
  EXPECT_EQ(Acquire(binary_.thumbprint, kCryptDeleteKeyset | kCryptSilent, &error), 0u);
  EXPECT_EQ(error, kNteSilentContext);
  EXPECT_EQ(CountObjects(alpha_, CKO_PRIVATE_KEY, binary_.id), 1u);
  Configure("");
  // A named certificate: its key pair and certificate.
  EXPECT_EQ(Acquire(binary_.thumbprint, kCryptDeleteKeyset, &error), 0u);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(CountObjects(alpha_, CKO_CERTIFICATE, binary_.id), 0u);
  EXPECT_EQ(CountObjects(alpha_, CKO_PRIVATE_KEY, binary_.id), 0u);
  EXPECT_EQ(CountObjects(alpha_, CKO_PUBLIC_KEY, binary_.id), 0u);
  // A named key without a certificate.
  EXPECT_EQ(Acquire("beta-key", kCryptDeleteKeyset, &error), 0u);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(CountObjects(beta_, CKO_PRIVATE_KEY, bare_.id), 0u);
  // The other key set stays, and no use was kept.
  EXPECT_EQ(CountObjects(alpha_, CKO_PRIVATE_KEY, mail_.id), 1u);
  EXPECT_EQ(CountObjects(alpha_, CKO_CERTIFICATE, mail_.id), 1u);
  EXPECT_EQ(CspPkcs11UseCount(), before);
}

TEST_F(CspContextTest, AReleaseThatDeletesNothingGivesNoUseBack) {
  MakeToken("Alpha");
  Start();
  const u32 handle = Acquire("");
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(CspPkcs11UseCount(), 2u);
  OsSetLastError(0);
  EXPECT_FALSE(ReleaseContext(handle, 1));
  EXPECT_EQ(OsGetLastError(), kNteBadFlags);
  EXPECT_FALSE(ReleaseContext(handle + 100, 0));
  EXPECT_EQ(OsGetLastError(), kNteBadUid);
  EXPECT_EQ(CspPkcs11UseCount(), 2u);
  EXPECT_NE(CspFindContext(handle), nullptr);
  EXPECT_TRUE(ReleaseContext(handle, 0));
  EXPECT_EQ(CspFindContext(handle), nullptr);
  EXPECT_EQ(CspPkcs11UseCount(), 1u);
  EXPECT_FALSE(ReleaseContext(handle, 0));
  EXPECT_EQ(CspPkcs11UseCount(), 1u);
}

TEST_F(CspContextTest, ADeadSessionIsOpenedAgain) {
  MakeToken("Alpha");
  Start();
  const u32 handle = Acquire("");
  CspContext* context = CspGetContext(handle);
  ASSERT_NE(context, nullptr);
  const u32 first = context->session;
  CspReleaseContextRef(context);
  // The provider closes every session of the slot, as a token removal does;
  // the next event count reveals it.
  ASSERT_EQ(fl_->C_CloseAllSessions(SlotOf("Alpha")), CKR_OK);
  context = CspFindContext(handle);
  context->eventState = 0xFFFFFFFF;
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  context = CspGetContext(handle);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(TraceLines::Count("CSP - Session is dead"), 1u) << TraceLines::Dump();
  EXPECT_NE(context->session, 0u);
  CK_SESSION_INFO info{};
  EXPECT_EQ(fl_->C_GetSessionInfo(context->session, &info), CKR_OK);
  EXPECT_EQ(info.slotID, SlotOf("Alpha"));
  (void)first;
  CspReleaseContextRef(context);
}

TEST_F(CspContextTest, TheContainerListAndTheContainerName) {
  Configure("UniqueContainerName=0x51\n");
  TwoTokens();
  const u32 handle = Acquire("mail");
  CspContext* context = CspGetContext(handle);
  ASSERT_NE(context, nullptr);
  std::vector<std::string> names;
  std::string name;
  for (bool first = true; CspEnumContainers(context, first, &name); first = false) names.push_back(name);
  // The context's own name, the names of the generated key identifiers,
  // then the containers of the certificates on the context's token.
  const std::string binaryContainer = binary_.thumbprint + " (" + std::to_string(alpha_) + ")";
  EXPECT_EQ(names, (std::vector<std::string>{"mail", binaryContainer})) << names.size();
  // PP_CONTAINER cuts a generated name to its thumbprint with 0x40.
  CspReleaseContextRef(context);
  const u32 generated = Acquire(binaryContainer);
  context = CspGetContext(generated);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(CspGetContainerName(context, false, 256, &name));
  EXPECT_EQ(name, binary_.thumbprint);
  CspReleaseContextRef(context);
  // A bare reader takes the first name of the list (0x11).
  char description[65] = {};
  ASSERT_TRUE(HelperPkcs11GetSlotDescription(alpha_, description, sizeof description));
  const u32 reader = Acquire("\\\\.\\" + std::string(description) + "\\");
  context = CspGetContext(reader);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(CspGetContainerName(context, true, 256, &name));
  EXPECT_EQ(name, "mail");
  CspReleaseContextRef(context);
  // Without a name, "Slot" and the slot.
  const u32 slot = Acquire("Slot" + std::to_string(beta_));
  context = CspGetContext(slot);
  ASSERT_TRUE(CspGetContainerName(context, true, 256, &name));
  EXPECT_EQ(name, "Slot" + std::to_string(beta_));
  EXPECT_FALSE(CspGetContainerName(context, true, 5, &name));
  CspReleaseContextRef(context);
}

}  // namespace
