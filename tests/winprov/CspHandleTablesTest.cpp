// The CryptoAPI provider's handle tables: the ranges of the three kinds, a
// full table, the deletion of a context with its hashes and keys, and the
// count of contexts that keeps the library's PKCS#11 provider initialised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHandleTables.h"
#include "winprov/csp/CspHashStore.h"
#include "winprov/csp/CspKeyStore.h"

namespace {

class CspHandleTablesTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    savedSessions_ = ctx_->settings.pkcs11MaxSessions;
    Write(MainPath(), "[CSP]\n");
    CspFreeSettings();
    // The tables are empty between tests, so their ranges start again.
    ASSERT_NE(CspGetSettings(), nullptr);
  }
  void TearDown() override {
    for (CspContext* context : contexts_) CspDeleteContext(context);
    TraceSetCallback(nullptr);
    ctx_->settings.pkcs11MaxSessions = savedSessions_;
    CspInitHandleTables();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }
  // A small table of four sessions: five handles of each kind.
  void SmallTables() {
    ctx_->settings.pkcs11MaxSessions = 4;
    CspInitHandleTables();
  }
  CspContext* NewContext(u32* handle) {
    auto* context = new CspContext;
    if (!CspAddContext(context, handle)) {
      delete context;
      return nullptr;
    }
    contexts_.push_back(context);
    return context;
  }
  void Forget(CspContext* context) {
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
      if (*it == context) {
        contexts_.erase(it);
        return;
      }
    }
  }

  std::vector<CspContext*> contexts_;
  u32 savedSessions_ = 0;
};

TEST_F(CspHandleTablesTest, EachKindHasItsOwnRange) {
  u32 context = 0, hash = 0, key = 0;
  CspContext* record = NewContext(&context);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(context, 0x80000001u);
  EXPECT_EQ(record->handle, context);
  CspHash* h = CspNewHash(context, &hash);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hash, 0x81000001u);
  CspKey* k = CspNewKey(context, 2, &key);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(key, 0x82000001u);
  EXPECT_EQ(k->mode, 1u);
  EXPECT_EQ(k->keySpec, 2u);
  EXPECT_EQ(CspGetHash(hash), h);
  EXPECT_EQ(CspGetKey(key), k);
  EXPECT_EQ(CspFindContext(context), record);
  // A handle of another kind is simply not found.
  EXPECT_EQ(CspGetHash(key), nullptr);
  EXPECT_EQ(CspGetKey(hash), nullptr);
  EXPECT_EQ(CspFindContext(hash), nullptr);
  u32 second = 0;
  ASSERT_NE(CspNewHash(context, &second), nullptr);
  EXPECT_EQ(second, 0x81000002u);
  CspDeleteHash(h);
  EXPECT_EQ(CspGetHash(hash), nullptr);
}

TEST_F(CspHandleTablesTest, AFullTableRefusesTheNextRecord) {
  SmallTables();
  u32 handle = 0;
  for (u32 i = 0; i < 5; ++i) ASSERT_NE(NewContext(&handle), nullptr) << i;
  EXPECT_EQ(handle, 0x80000005u);
  EXPECT_EQ(NewContext(&handle), nullptr);
  EXPECT_EQ(handle, 0u);
  for (u32 i = 0; i < 5; ++i) ASSERT_NE(CspNewHash(0x80000001, &handle), nullptr) << i;
  EXPECT_EQ(CspNewHash(0x80000001, &handle), nullptr);
  EXPECT_EQ(handle, 0u);
  for (u32 i = 0; i < 5; ++i) ASSERT_NE(CspNewKey(0x80000001, 1, &handle), nullptr) << i;
  EXPECT_EQ(CspNewKey(0x80000001, 1, &handle), nullptr);
  EXPECT_EQ(handle, 0u);
}

// Every hash and key of the context goes with it, also the one in the
// table's last place; those of other contexts stay.
TEST_F(CspHandleTablesTest, DeletingAContextTakesItsHashesAndKeys) {
  SmallTables();
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  u32 first = 0, second = 0;
  CspContext* a = NewContext(&first);
  ASSERT_NE(NewContext(&second), nullptr);
  std::vector<u32> ownHashes, ownKeys, otherHashes, otherKeys;
  const u64 owners[] = {first, second, second, second, first};
  for (u64 owner : owners) {
    u32 hash = 0, key = 0;
    ASSERT_NE(CspNewHash(owner, &hash), nullptr);
    ASSERT_NE(CspNewKey(owner, 1, &key), nullptr);
    (owner == first ? ownHashes : otherHashes).push_back(hash);
    (owner == first ? ownKeys : otherKeys).push_back(key);
  }
  EXPECT_EQ(ownHashes.back(), 0x81000005u);
  Forget(a);
  CspDeleteContext(a);
  EXPECT_EQ(CspFindContext(first), nullptr);
  for (u32 hash : ownHashes) EXPECT_EQ(CspGetHash(hash), nullptr) << std::hex << hash;
  for (u32 key : ownKeys) EXPECT_EQ(CspGetKey(key), nullptr) << std::hex << key;
  for (u32 hash : otherHashes) EXPECT_NE(CspGetHash(hash), nullptr) << std::hex << hash;
  for (u32 key : otherKeys) EXPECT_NE(CspGetKey(key), nullptr) << std::hex << key;
  EXPECT_EQ(TraceLines::Count("CSP - Auto release of hash context 0x81000005"), 1u);
  EXPECT_EQ(TraceLines::Count("CSP - Auto release of key context 0x82000001"), 1u);
  EXPECT_EQ(TraceLines::Count("CSP - Context 0x80000001 deleted"), 1u);
  // The freed places are handed out again.
  u32 again = 0;
  ASSERT_NE(CspNewHash(second, &again), nullptr);
}

// The library's PKCS#11 provider runs while a context holds a use; with
// "KeepConnected" it stays initialised after the last one.
class CspPkcs11Uses : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The process's wrapper registers how the use count starts and ends it.
    ASSERT_FALSE(WrapperPkcs11Get().IsLoaded() && HelperPkcs11IsWrapperInitialized());
  }
  void TearDown() override {
    while (CspPkcs11Release(nullptr)) {
    }
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }
  void Use(const std::string& csp) {
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[CSP]\n" + csp);
    ClearPathCaches();
    CspFreeSettings();
  }
};

TEST_F(CspPkcs11Uses, TheLastReleaseFinalisesUnlessKeptConnected) {
  Use("");
  ASSERT_TRUE(CspPkcs11Acquire("first"));
  ASSERT_TRUE(CspPkcs11Acquire("second"));
  EXPECT_EQ(CspPkcs11UseCount(), 2u);
  EXPECT_TRUE(HelperPkcs11IsWrapperInitialized());
  EXPECT_TRUE(CspPkcs11Release("second"));
  EXPECT_TRUE(HelperPkcs11IsWrapperInitialized());
  EXPECT_TRUE(CspPkcs11Release("first"));
  EXPECT_FALSE(HelperPkcs11IsWrapperInitialized());
  // The count never falls below zero, so no finalisation runs for nothing.
  EXPECT_FALSE(CspPkcs11Release("first"));
  EXPECT_EQ(CspPkcs11UseCount(), 0u);

  Use("KeepConnected=1\n");
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  ASSERT_TRUE(CspPkcs11Acquire("kept"));
  EXPECT_EQ(CspPkcs11UseCount(), 2u);
  EXPECT_EQ(TraceLines::Count("CSP - Keep connected active (will not release PKCS11)"), 1u);
  TraceSetCallback(nullptr);
  EXPECT_TRUE(CspPkcs11Release("kept"));
  EXPECT_EQ(CspPkcs11UseCount(), 1u);
  EXPECT_TRUE(HelperPkcs11IsWrapperInitialized());
  ASSERT_TRUE(CspPkcs11Acquire("again"));
  EXPECT_TRUE(CspPkcs11Release("again"));
  EXPECT_TRUE(HelperPkcs11IsWrapperInitialized());
  // The end of the process gives the kept use back.
  EXPECT_TRUE(CspPkcs11Release(nullptr));
  EXPECT_FALSE(HelperPkcs11IsWrapperInitialized());
}

}  // namespace
