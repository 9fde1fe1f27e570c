#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "tokens/FakePkcs11.h"
#include "tokens/KeyList.h"

namespace {

FakePkcs11::Attributes PublicKey(const std::string& id, const std::string& label, bool verify = true,
                                 bool encrypt = false, bool wrap = false) {
  FakePkcs11::Attributes key{{CKA_CLASS, FakePkcs11::Ulong(CKO_PUBLIC_KEY)},
                             {CKA_TOKEN, FakePkcs11::Bool(true)},
                             {CKA_LABEL, label},
                             {CKA_VERIFY, FakePkcs11::Bool(verify)},
                             {CKA_ENCRYPT, FakePkcs11::Bool(encrypt)},
                             {CKA_WRAP, FakePkcs11::Bool(wrap)},
                             {CKA_DERIVE, FakePkcs11::Bool(false)}};
  key[CKA_ID] = id;
  return key;
}

std::vector<std::string> Ids(const KeyListEntry* list) {
  std::vector<std::string> ids;
  for (; list; list = list->next) ids.emplace_back(reinterpret_cast<const char*>(list->id), list->idLength);
  return ids;
}

class KeyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    FreeKeyList(list_);
    TraceSetCallback(saved_);
  }

  FakePkcs11 fake_;
  KeyListEntry* list_ = nullptr;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(KeyListTest, ReadsPublicTokenKeysInOrderAndSkipsWhatTheListCannotHold) {
  fake_.AddSlot(1, "Reader A");
  fake_.AddSlot(2, "Reader B");
  fake_.AddObject(1, PublicKey("k1", "first"));
  fake_.AddObject(1, PublicKey("", "empty id"));
  FakePkcs11::Attributes noId = PublicKey("x", "no id");
  noId.erase(CKA_ID);
  fake_.AddObject(1, noId);
  fake_.AddObject(1, PublicKey(std::string(65, 'L'), "too long"));
  fake_.AddObject(1, PublicKey(std::string(64, 'M'), "longest"));
  FakePkcs11::Attributes session = PublicKey("session", "not on the token");
  session[CKA_TOKEN] = FakePkcs11::Bool(false);
  fake_.AddObject(1, session);
  FakePkcs11::Attributes privateKey = PublicKey("private", "private");
  privateKey[CKA_CLASS] = FakePkcs11::Ulong(CKO_PRIVATE_KEY);
  fake_.AddObject(1, privateKey);
  fake_.AddObject(2, PublicKey("k1", "same id on the second slot"));
  fake_.AddObject(2, PublicKey("k2", "second"));
  const u32 slots[] = {1, 2};
  list_ = ReadKeyList(slots, 2);
  EXPECT_EQ(Ids(list_), (std::vector<std::string>{"k1", std::string(64, 'M'), "k2"}));
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(list_->slot, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list_->label)), "first");
  EXPECT_EQ(list_->id[list_->idLength], 0);
  EXPECT_EQ(list_->next->next->slot, 2u);
  // Every session the list opened is closed again.
  EXPECT_EQ(fake_.openSessions, 0);
  EXPECT_EQ(fake_.Count("C_FindObjectsFinal"), 2);
}

TEST_F(KeyListTest, NothingToReadGivesNull) {
  fake_.AddSlot(1, "Reader A");
  fake_.AddSlot(3, "Reader C").openFails = true;
  fake_.AddObject(3, PublicKey("k3", "unreachable"));
  const u32 slots[] = {1, 3, 77};
  EXPECT_EQ(ReadKeyList(slots, 3), nullptr);
  EXPECT_EQ(ReadKeyList(nullptr, 0), nullptr);
  EXPECT_EQ(fake_.openSessions, 0);
}

TEST_F(KeyListTest, LogsTheKeyKindAndTheIdentifierAsTextOrHex) {
  fake_.AddSlot(1, "Reader A");
  fake_.AddObject(1, PublicKey("sign", "s", true, false, false));
  fake_.AddObject(1, PublicKey("both", "x", true, false, true));
  fake_.AddObject(1, PublicKey(std::string("\x01\xAB", 2), "bin", false, true, false));
  const u32 slots[] = {1};
  list_ = ReadKeyList(slots, 1);
  EXPECT_EQ(TraceLines::Count("Helper - Add key 'sign' (AT_SIGNATURE)"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Helper - Add key 'both' (AT_KEYEXCHANGE)"), 1u);
  EXPECT_EQ(TraceLines::Count("Helper - Add key 0x01AB (AT_KEYEXCHANGE)"), 1u);
}

TEST_F(KeyListTest, CopyFindAndAdd) {
  const u8 a[] = "abc", b[] = "ab", c[] = "xyz";
  list_ = AddKey(nullptr, 5, a, 3, reinterpret_cast<const u8*>("A"), 1, 1, 0, 0, 0);
  list_ = AddKey(list_, 6, c, 3, nullptr, 0, 1, 1, 0, 0);
  EXPECT_EQ(AddKey(list_, 7, a, 3, nullptr, 0, 0, 0, 0, 0), list_) << "a repeated identifier is not added";
  EXPECT_EQ(AddKey(list_, 7, a, 0, nullptr, 0, 0, 0, 0, 0), list_);
  EXPECT_EQ(AddKey(list_, 7, nullptr, 3, nullptr, 0, 0, 0, 0, 0), list_);

  const KeyListEntry* found = nullptr;
  EXPECT_TRUE(FindKey(list_, c, 3, &found));
  EXPECT_EQ(found->slot, 6u);
  EXPECT_FALSE(FindKey(list_, b, 2, nullptr)) << "a prefix is not the identifier";
  EXPECT_FALSE(FindKey(list_, a, 0, nullptr));

  KeyListEntry* all = CopyKeyList(list_, 0);
  EXPECT_EQ(Ids(all), Ids(list_));
  EXPECT_NE(all, list_);
  KeyListEntry* five = CopyKeyList(list_, 5);
  EXPECT_EQ(Ids(five), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(CopyKeyList(list_, 9), nullptr);
  FreeKeyList(all);
  FreeKeyList(five);
  FreeKeyList(nullptr);
}

}  // namespace
