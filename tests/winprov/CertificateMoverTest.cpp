// The propagation of token certificates into the user's "MY" stand-in on a
// soft token: the source list, placing and withdrawing with the modes, the
// sweep of "MY" from the second pass on, a certificate of another provider
// left alone, the one-shot commands, and the passes a round asks for while
// one runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/Config.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/CertListEntry.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "system/OsError.h"
#include "system/Registry.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/certs/CertListSources.h"
#include "winprov/certs/CertificateMover.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using Bytes = std::vector<u8>;

// A plain copy of the compared fields of a source. The defaulted comparison lets a test check a
// whole list, order included, in one expectation.
struct SourceRow {
  u32 kind;
  std::string name;
  u32 type, mode;
  bool operator==(const SourceRow&) const = default;
};

// Takes the list over and frees it, so a call to the parser can be passed in directly.
std::vector<SourceRow> Rows(CertificateSource* sources) {
  std::vector<SourceRow> rows;
  for (CertificateSource* s = sources; s; s = s->next)
    rows.push_back({s->kind, s->name, s->providerType, s->mode});
  CertificateSourcesFree(sources);
  return rows;
}

class CertificateMoverTest : public HelperPkcs11SoftFixture {
 protected:
  CertificateMoverTest() : HelperPkcs11SoftFixture("mover") {}
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    // Registered only after the soft token fixture is set up. TearDown goes the other way: hooks
    // and loaded settings go first, then the token and its configuration.
    CertListSourcesRegister();
  }
  void TearDown() override {
    CertListRegisterSourceReader(nullptr);
    CertificateRegisterProviderFallback(nullptr);
    CspFreeSettings();
    KspFreeSettings();
    HelperPkcs11SoftFixture::TearDown();
  }
  static Bytes Cert(const char* subject, u8 serial) {
    testcert::Spec spec;
    spec.subject = subject;
    spec.serial = serial;
    return testcert::Build(spec);
  }
  CK_OBJECT_HANDLE Certificate(const Bytes& der, const std::string& id) { return X509Certificate(der, id); }
  // Looks for the certificate whatever provider it is stored under. Bytes that cannot be parsed
  // count as not found.
  static bool InMy(const Bytes& der) {
    CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    const bool found = record && CertStoreContainsNamed("MY", record);
    CertificateFree(record);
    return found;
  }
  static std::string ProviderInMy(const Bytes& der) {
    CertListEntry* my = CertListReadUserStore("MY", nullptr, nullptr);
    std::string provider = "<none>";
    for (CertListEntry* e = my; e; e = e->next) {
      CertListEntry* found = nullptr;
      // A search from e may also stop at a later entry. Comparing found with e accepts only a
      // match at e itself, so the provider is read from the right entry.
      if (CertListFindDer(e, der.data(), static_cast<u32>(der.size()), 0, &found) && found == e)
        provider = e->providerName ? e->providerName : "";
    }
    CertListFree(my);
    return provider;
  }
  CertificateMover* Mover(const std::string& sources, const CertificateMoverOwnerCalls* calls = nullptr,
                          void* owner = nullptr) {
    CConfig* config = GetConfig();
    // The source list is put in quotes because its names contain spaces and have to stay one
    // argument. The test's reference to the configuration is given back as soon as the mover
    // exists.
    CertificateMover* mover =
        CertificateMoverCreateFor(owner, calls, ("-read-certificate \"" + sources + "\"").c_str(), config);
    ReleaseConfig(config);
    return mover;
  }
  // Runs one pass in the calling thread and returns the number of certificates placed.
  // CertificateMoverRun leaves the list to its caller, which frees it here.
  static u32 Pass(CertificateMover* mover) {
    CertListEntry* list = CertificateStoreLoad(mover->sources);
    const u32 placed = CertificateMoverRun(mover, list);
    CertListFree(list);
    return placed;
  }
};

TEST_F(CertificateMoverTest, SourcesOfTheListAndTheAutomaticOnes) {
  const std::string key = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Registered CSP";
  // The length 9 counts the 8 characters of "vemox.so" and the terminating zero.
  ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), "Image Path", kWinRegSz, "vemox.so", 9), 0);
  ASSERT_EQ(RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "Type", 24), 0);
  // Empty items, the unknown kind "7" and the item without a name are dropped, which leaves six
  // rows. A bare name found in the registry becomes a CryptoAPI source with the registered type
  // 24; a bare name not found there becomes a key storage source.
  EXPECT_EQ(
      Rows(CertificateSourcesParse("A,csp,1,13;;B,ksp;C,md;D,7;,pkcs11;Registered CSP;Other;E,pkcs11,0,4")),
      (std::vector<SourceRow>{{2, "A", 1, 13},
                              {3, "B", 0, 0},
                              {4, "C", 0, 0},
                              {2, "Registered CSP", 24, 0},
                              {3, "Other", 0, 0},
                              {1, "E", 0, 4}}));
  EXPECT_STREQ(CertificateSourceKindName(4), "MiniDriver");
  EXPECT_STREQ(CertificateSourceKindName(9), "UNKNOWN");
  // Without a list: the CryptoAPI provider, then the key storage provider.
  Write(MainPath(),
        "[PKCS11]\nSessionToken=0\n[CSP]\nProviderName=Vemox CSP\n[KSP]\nProviderName=Vemox KSP\n");
  CspFreeSettings();
  KspFreeSettings();
  const std::vector<SourceRow> automatic = Rows(CertificateSourcesParse(""));
  // Further automatic sources may follow, so only the first two are checked. The assertion also
  // keeps the indexing below in range.
  ASSERT_GE(automatic.size(), 2u);
  EXPECT_EQ(automatic[0], (SourceRow{2, "Vemox CSP", 1, 0}));
  EXPECT_EQ(automatic[1], (SourceRow{3, "Vemox KSP", 0, 0}));
}

TEST_F(CertificateMoverTest, PassesPlaceWithdrawAndSweep) {
  const Bytes a = Cert("Alice", 1), b = Cert("Bob", 2), left = Cert("Left Over", 3), other = Cert("Other", 4);
  const CK_OBJECT_HANDLE aliceObject = Certificate(a, "alice");
  Certificate(b, "bob");
  // Left in "MY" by an earlier run under a name of this product, and one
  // of another provider.
  CertificateRecord* r = CertificateCreate(left.data(), static_cast<u32>(left.size()));
  ASSERT_TRUE(CertStoreAddEntry(r, "Vemox Old", 1, "old", 2, 0, nullptr, nullptr, 0, 0, kCertModeUserStore));
  CertificateFree(r);
  r = CertificateCreate(other.data(), static_cast<u32>(other.size()));
  ASSERT_TRUE(
      CertStoreAddEntry(r, "Foreign CSP", 1, "theirs", 2, 0, nullptr, nullptr, 0, 0, kCertModeUserStore));
  CertificateFree(r);

  CertificateMover* mover = Mover("Vemox Soft,pkcs11,1,0");
  ASSERT_NE(mover, nullptr);
  // No mode option was given, so this is the default.
  EXPECT_EQ(mover->defaultMode, 9u);
  EXPECT_EQ(Pass(mover), 2u);
  EXPECT_EQ(ProviderInMy(a), "Vemox Soft");
  EXPECT_EQ(ProviderInMy(b), "Vemox Soft");
  EXPECT_TRUE(InMy(left)) << "the first pass does not sweep";
  // Alice's token object goes: her certificate is withdrawn, the sweep
  // takes the left-over one, the other provider's stays.
  ASSERT_EQ(fl_->C_DestroyObject(Session(), aliceObject), CKR_OK);
  // Only Bob is still on the token. He was already in "MY", so the result counts the certificates
  // placed in this pass and not just new ones.
  EXPECT_EQ(Pass(mover), 1u);
  EXPECT_FALSE(InMy(a));
  EXPECT_TRUE(InMy(b));
  EXPECT_FALSE(InMy(left));
  // The sweep goes by provider name: "Vemox Old" was taken, "Foreign CSP" is not touched.
  EXPECT_TRUE(InMy(other));
  CertificateMoverDestroy(mover);

  // Mode 13 never removes.
  Certificate(a, "alice");
  mover = Mover("Vemox Soft,pkcs11,1,13");
  ASSERT_NE(mover, nullptr);
  // Bob's object was never deleted, so with Alice back on the token both are placed.
  EXPECT_EQ(Pass(mover), 2u);
  CK_OBJECT_HANDLE objects[4];
  CK_ULONG count = 0;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, 4};
  ASSERT_EQ(fl_->C_FindObjectsInit(Session(), &search, 1), CKR_OK);
  // The handles are collected and the search is closed before anything is deleted, so no object
  // disappears during the search.
  ASSERT_EQ(fl_->C_FindObjects(Session(), objects, 4, &count), CKR_OK);
  fl_->C_FindObjectsFinal(Session());
  for (CK_ULONG i = 0; i < count; ++i) fl_->C_DestroyObject(Session(), objects[i]);
  // The token is empty now, so nothing is placed. A source with mode 0 would have had both
  // certificates withdrawn here.
  EXPECT_EQ(Pass(mover), 0u);
  EXPECT_TRUE(InMy(a));
  EXPECT_TRUE(InMy(b));
  CertificateMoverDestroy(mover);

  // "remove" takes this product's certificates of the sources whose mode
  // may remove; never another provider's.
  EXPECT_EQ(CertificateMoverRemoveAll("-read-certificate \"Vemox Soft,pkcs11,1,13\""), 0u);
  // The token holds no certificates any more, so the two removed ones are found through "MY" and
  // not through the source's list.
  EXPECT_EQ(CertificateMoverRemoveAll("-read-certificate \"Vemox Soft,pkcs11,1,0\""), 2u);
  EXPECT_FALSE(InMy(a));
  EXPECT_TRUE(InMy(other));
}

TEST_F(CertificateMoverTest, MoveOncePlacesWithoutWithdrawing) {
  const Bytes a = Cert("Alice", 1);
  Certificate(a, "alice");
  EXPECT_EQ(CertificateMoverMoveOnce("-read-certificate \"Vemox Soft,pkcs11,1\" -mode-store 4"), 0u)
      << "mode 4 sets no store bit";
  EXPECT_FALSE(InMy(a));
  // Without the mode option the default applies, which does place into the store.
  EXPECT_EQ(CertificateMoverMoveOnce("-read-certificate \"Vemox Soft,pkcs11,1\""), 1u);
  EXPECT_EQ(ProviderInMy(a), "Vemox Soft");
  EXPECT_EQ(CertificateMoverMoveOnce("-read-certificate \"Nobody,md\""), 0u);
}

// The counters are atomic because the callbacks may run on another thread while the test polls
// them.
struct Owner {
  CertificateMover* mover = nullptr;
  std::atomic<int> lists{0}, rounds{0};
};

// The callback owns the list it receives and has to free it.
void SetCertificates(void* owner, CertListEntry* list) {
  auto* o = static_cast<Owner*>(owner);
  // Two token events while the first pass runs.
  if (o->lists++ == 0) {
    // Both calls arrive inside the first pass, from its own callback. They must neither block nor
    // start a pass each, but leave one request for after this pass.
    CertificateMoverUpdate(o->mover, 0);
    CertificateMoverUpdate(o->mover, 0);
  }
  CertListFree(list);
}

void CompleteRound(void* owner) { ++static_cast<Owner*>(owner)->rounds; }

const CertificateMoverOwnerCalls kOwnerCalls = {SetCertificates, CompleteRound};

TEST_F(CertificateMoverTest, RoundsDuringAPassGiveOneMorePass) {
  Certificate(Cert("Alice", 1), "alice");
  Owner owner;
  // The mover is stored in owner before the first update, because SetCertificates calls back
  // through that field.
  owner.mover = Mover("Vemox Soft,pkcs11,1,0", &kOwnerCalls, &owner);
  ASSERT_NE(owner.mover, nullptr);
  // The second argument 1 only reports completion. If it started a pass, the count of lists below
  // would be too high.
  CertificateMoverUpdate(owner.mover, 1);  // completion does nothing
  CertificateMoverUpdate(owner.mover, 0);
  // Waits for at most 500 * 10 ms, about five seconds, so a round that never completes fails the
  // test instead of hanging it.
  for (int i = 0; i < 500 && owner.rounds == 0; ++i) OsSleep(10);
  // Destroyed before the counters are compared and before owner leaves scope, because the mover
  // keeps owner's address for its callbacks.
  CertificateMoverDestroy(owner.mover);
  // The first pass and one for the two merged requests make 2; without merging there would be 3.
  // The round is reported complete once, after both passes.
  EXPECT_EQ(owner.lists, 2);
  EXPECT_EQ(owner.rounds, 1);
}

}  // namespace
