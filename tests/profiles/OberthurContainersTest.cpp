#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pki/OberthurContainerList.h"
#include "profiles/OberthurContainers.h"
#include "tokens/FakePkcs11.h"

namespace {

using Attributes = FakePkcs11::Attributes;

class OberthurContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    FakePkcs11::Slot& slot = fake_.AddSlot(1, "Reader", "Card", "1");
    slot.manufacturer = "Oberthur";
    slot.model = "IAS ECC";
    ASSERT_EQ(fake_.list.C_OpenSession(1, 6, nullptr, nullptr, &session_), CKR_OK);
  }
  void TearDown() override { TraceSetCallback(saved_); }

  CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS keyClass, const std::string& id) {
    return fake_.AddObject(1, {{CKA_CLASS, FakePkcs11::Ulong(keyClass)},
                               {CKA_TOKEN, FakePkcs11::Bool(true)},
                               {CKA_ID, id},
                               {CKA_LABEL, "unnamed"}});
  }
  // The container objects by label.
  std::map<std::string, Attributes> Containers() {
    std::map<std::string, Attributes> found;
    for (const auto& [handle, attributes] : fake_.Find(1)->objects) {
      auto application = attributes.find(CKA_APPLICATION);
      if (application != attributes.end() && application->second == "CSP")
        found[attributes.at(CKA_LABEL)] = attributes;
    }
    return found;
  }
  static OberthurContainerInfo Decode(const std::string& value, std::string* firstId = nullptr) {
    OberthurContainerInfo info{};
    EXPECT_EQ(DerOberthurDecodeContainer(reinterpret_cast<const u8*>(value.data()),
                                         static_cast<u32>(value.size()), &info),
              kDerOk);
    if (firstId)
      firstId->assign(reinterpret_cast<const char*>(info.keys[0].keyId.data), info.keys[0].keyId.length);
    return info;
  }
  bool Set(const std::string& id, u8 usage = 0) {
    return OberthurSetKeyContainer(session_, usage, reinterpret_cast<const u8*>(id.data()),
                                   static_cast<u32>(id.size()));
  }
  bool Remove(const std::string& id) {
    return OberthurRemoveKeyContainer(session_, reinterpret_cast<const u8*>(id.data()),
                                      static_cast<u32>(id.size()));
  }

  FakePkcs11 fake_;
  CK_SESSION_HANDLE session_ = 0;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(OberthurContainersTest, ANamedKeyMakesAContainerAndNamesItsKeys) {
  const CK_OBJECT_HANDLE privateKey = Key(CKO_PRIVATE_KEY, "Alice>2");
  const CK_OBJECT_HANDLE publicKey = Key(CKO_PUBLIC_KEY, "Alice>2");
  ASSERT_TRUE(Set("Alice>2")) << TraceLines::Dump();
  auto containers = Containers();
  ASSERT_EQ(containers.size(), 1u);
  const Attributes& alice = containers["Alice"];
  EXPECT_EQ(alice.at(CKA_CLASS), FakePkcs11::Ulong(CKO_DATA));
  EXPECT_EQ(alice.at(CKA_TOKEN), FakePkcs11::Bool(true));
  EXPECT_EQ(alice.at(CKA_PRIVATE), FakePkcs11::Bool(false));
  EXPECT_EQ(alice.at(CKA_PATH), std::string("\xCC\x00", 2));
  std::string id;
  const OberthurContainerInfo info = Decode(alice.at(CKA_VALUE), &id);
  EXPECT_EQ(id, "Alice>2");
  EXPECT_EQ(info.keys[0].keySpec.value, 2u);
  EXPECT_EQ(info.keys[1].keyId.length, 0u);
  EXPECT_TRUE(info.index.present);
  EXPECT_EQ(info.index.value, 0u);
  EXPECT_EQ(info.flags.value, 0x03u);
  // The private key takes the container name; the public one is not asked.
  EXPECT_EQ(fake_.Find(1)->objects[privateKey][CKA_LABEL], "Alice");
  EXPECT_EQ(fake_.Find(1)->objects[publicKey][CKA_LABEL], "unnamed");
}

TEST_F(OberthurContainersTest, NamesFromBinaryIdentifiers) {
  const std::string twenty(20, '\xA5');
  Key(CKO_PUBLIC_KEY, twenty);
  ASSERT_TRUE(Set(twenty, 0x40));
  auto containers = Containers();
  ASSERT_EQ(containers.size(), 1u);
  std::string hex;
  for (int i = 0; i < 20; ++i) hex += "A5";
  EXPECT_EQ(containers.begin()->first, hex);
  EXPECT_EQ(Decode(containers.begin()->second.at(CKA_VALUE)).keys[0].keySpec.value, 2u) << "non-repudiation";
  // Without non-repudiation the key is an exchange key; 32 bytes give no name.
  const std::string other(20, '\x11');
  ASSERT_TRUE(Set(other, 0x80));
  EXPECT_EQ(Decode(Containers()[std::string(40, '1')].at(CKA_VALUE)).keys[0].keySpec.value, 1u);
  const int created = fake_.Count("C_CreateObject");
  EXPECT_FALSE(Set(std::string(32, '\x22')));
  EXPECT_EQ(fake_.Count("C_CreateObject"), created);
}

TEST_F(OberthurContainersTest, KeysOfOneNameShareTheirContainerUpToFour) {
  for (const char* id : {"Bob>1", "Bob>2", "Bob>1x>1", "Carl>1"}) ASSERT_TRUE(Set(id)) << id;
  auto containers = Containers();
  ASSERT_EQ(containers.size(), 3u);  // "Bob", "Bob>1x", "Carl"
  std::string first;
  OberthurContainerInfo bob = Decode(containers["Bob"].at(CKA_VALUE), &first);
  EXPECT_EQ(first, "Bob>1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bob.keys[1].keyId.data), bob.keys[1].keyId.length),
            "Bob>2");
  EXPECT_EQ(bob.keys[1].keySpec.value, 2u);
  // Only the last one set is the default container; indexes are distinct.
  EXPECT_EQ(bob.flags.value, 0x01u);
  EXPECT_EQ(Decode(containers["Carl"].at(CKA_VALUE)).flags.value, 0x03u);
  EXPECT_EQ(containers["Bob"].at(CKA_PATH), std::string("\xCC\x00", 2));
  EXPECT_EQ(containers["Bob>1x"].at(CKA_PATH), std::string("\xCC\x01", 2));
  EXPECT_EQ(containers["Carl"].at(CKA_PATH), std::string("\xCC\x02", 2));

  ASSERT_TRUE(Set("Bob>2"));  // already there: nothing new
  ASSERT_TRUE(Set("Carl>2"));
  TraceLines::Clear();
  // Bob takes two more; a fifth is refused and nothing is written.
  OberthurContainerList list;
  ASSERT_EQ(OberthurLoadContainers(session_, &list, kOberthurContainersMax), 3u);
  const u8 third[] = "Bob>3", fourth[] = "Bob+4", fifth[] = "Bob*5";
  EXPECT_EQ(OberthurSetKey(&list, third, 5, 1, "Bob", false), CKR_OK);
  EXPECT_EQ(OberthurSetKey(&list, fourth, 5, 1, "Bob", false), CKR_OK);
  EXPECT_EQ(OberthurSetKey(&list, fifth, 5, 1, "Bob", false), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("Oberthur - Label 'Bob' already used by 0"), 1u) << TraceLines::Dump();
  // A label that another container carries is refused for a held key.
  const u8 carl[] = "Carl>1";
  EXPECT_EQ(OberthurSetKey(&list, carl, 6, 1, "Bob", false), CKR_FUNCTION_FAILED);
  EXPECT_EQ(OberthurRemoveKey(&list, fifth, 5), CKR_FUNCTION_FAILED);
  EXPECT_EQ(OberthurRemoveKey(&list, fifth, 0), CKR_FUNCTION_FAILED);
  OberthurFreeContainers(&list);
}

TEST_F(OberthurContainersTest, RemovingKeysUpdatesAndDeletesContainers) {
  ASSERT_TRUE(Set("Dan>1"));
  ASSERT_TRUE(Set("Dan>2"));
  ASSERT_TRUE(Set("Eve>2"));
  ASSERT_TRUE(Remove("Dan>1"));
  auto containers = Containers();
  ASSERT_EQ(containers.size(), 2u);
  std::string first;
  const OberthurContainerInfo dan = Decode(containers["Dan"].at(CKA_VALUE), &first);
  EXPECT_EQ(first, "Dan>2") << "the freed entry is not encoded";
  EXPECT_EQ(dan.keys[1].keyId.length, 0u);
  EXPECT_EQ(dan.index.value, 0u) << "the index stays";
  const int destroyed = fake_.Count("C_DestroyObject");
  ASSERT_TRUE(Remove("Eve>2"));
  EXPECT_EQ(fake_.Count("C_DestroyObject"), destroyed + 1);
  EXPECT_EQ(Containers().count("Eve"), 0u);
  EXPECT_FALSE(Remove("Nobody>1"));
  EXPECT_EQ(TraceLines::Count("Oberthur - Failed to remove key container info"), 1u);
}

TEST_F(OberthurContainersTest, ANewContainerTakesTheLowestFreePath) {
  // A container written elsewhere: path CC 00, no encoded index.
  OberthurContainerInfo info{};
  const std::string id = "Old>1";
  info.keys[0].keyId = {reinterpret_cast<const u8*>(id.data()), 5};
  info.keys[0].keySpec = {1, 1};
  u8 der[64];
  u32 length = sizeof der;
  ASSERT_EQ(DerOberthurEncodeContainer(info, der, &length), kDerOk);
  fake_.AddObject(1, {{CKA_CLASS, FakePkcs11::Ulong(CKO_DATA)},
                      {CKA_TOKEN, FakePkcs11::Bool(true)},
                      {CKA_PRIVATE, FakePkcs11::Bool(false)},
                      {CKA_APPLICATION, "CSP"},
                      {CKA_LABEL, "Old"},
                      {CKA_VALUE, std::string(reinterpret_cast<char*>(der), length)},
                      {CKA_PATH, std::string("\xCC\x00", 2)}});
  // An object that does not decode is passed over.
  fake_.AddObject(1, {{CKA_CLASS, FakePkcs11::Ulong(CKO_DATA)},
                      {CKA_TOKEN, FakePkcs11::Bool(true)},
                      {CKA_PRIVATE, FakePkcs11::Bool(false)},
                      {CKA_APPLICATION, "CSP"},
                      {CKA_LABEL, "Junk"},
                      {CKA_VALUE, "\x04\x01"}});
  ASSERT_TRUE(Set("New>1"));
  auto containers = Containers();
  EXPECT_EQ(containers["New"].at(CKA_PATH), std::string("\xCC\x01", 2));
  // The old container had no flags to lose and is not rewritten.
  EXPECT_EQ(containers["Old"].at(CKA_VALUE), std::string(reinterpret_cast<char*>(der), length));
}

}  // namespace
