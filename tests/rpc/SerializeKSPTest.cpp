// The key storage serializer with client and server in one process over a
// fake function table: the items of every call byte for byte, the packed
// forms both ways, and what one connection may not reach of another's.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "rpc/KspMemory.h"
#include "rpc/SerializeKSP.h"
#include "rpc/DirectClient.h"
#include "rpc/ksp/FakeKspProvider.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Le(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}; }
Bytes Item(u8 tag, const Bytes& value) {
  Bytes b = {tag};
  const Bytes le = Le(static_cast<u32>(value.size()));
  b.insert(b.end(), le.begin(), le.end());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes N1(u32 v) { return Item(1, Le(v)); }
Bytes B(const Bytes& value) { return Item(7, value); }
Bytes Absent(u8 tag, u32 n) {
  Bytes b = {tag};
  const Bytes le = Le(n | 0xF0000000);
  b.insert(b.end(), le.begin(), le.end());
  return b;
}
Bytes BLen(u32 n) { return Absent(7, n); }
Bytes WText(const char16_t* text) {
  Bytes v;
  for (const char16_t* p = text;; ++p) {
    v.push_back(static_cast<u8>(*p));
    v.push_back(static_cast<u8>(*p >> 8));
    if (!*p) break;
  }
  return v;
}
Bytes W(const char16_t* text) { return Item(9, WText(text)); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class CKspTestClient : public CDirectClient<CSerializeKSP> {
 public:
  explicit CKspTestClient(CSerializeKSP* server) : CDirectClient<CSerializeKSP>(server) {}
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    if (down) return kSerializeFailed;
    u32 call = 0;
    std::memcpy(&call, frame, 4);
    if ((call & 0xFF) != 0) {
      ++sent;
      lastCall = call;
      lastItems.assign(frame + kConnectionHeaderSize, frame + length - 9);
    }
    return CDirectClient<CSerializeKSP>::TransmitFrame(frame, length, reply, replyLength, 0);
  }
  void CheckRemoteServer(u32, u32) override {}
  // A request of the caller's own items.
  bool down = false;
  u32 sent = 0;
  u32 lastCall = 0;
  Bytes lastItems;

};

class SerializeKSPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    fakeksp::Reset();
    const std::string text = "[Service KSP]\nMaxContexts=8\n";
    config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    ASSERT_TRUE(server_.InitializeProvider(&config_, true, true, fakeksp::Table()));
    a_ = NewClient();
    b_ = NewClient();
  }
  std::unique_ptr<CKspTestClient> NewClient() {
    auto c = std::make_unique<CKspTestClient>(&server_);
    EXPECT_TRUE(c->InitializeProvider(nullptr, false, true, nullptr));
    EXPECT_EQ(c->SendHello(), 0u);
    return c;
  }
  CConfig config_;
  CSerializeKSP server_;
  std::unique_ptr<CKspTestClient> a_, b_;
};

TEST_F(SerializeKSPTest, EveryCallCarriesItsItemsInOrder) {
  KspHandle prov = 0, key = 0, key2 = 0, secret = 0, event = 0;
  ASSERT_EQ(a_->OpenProvider(&prov, u"Fake KSP", 0), 0u);
  EXPECT_EQ(a_->lastItems, Cat({W(u"Fake KSP"), N1(0)}));
  EXPECT_EQ(prov, 1u);
  u8 out[64] = {};
  u32 result = 0;
  const u8 hash[20] = {1};
  KspPkcs1PaddingInfo pkcs1{u"SHA1"};
  KspOaepPaddingInfo oaep{u"SHA256", const_cast<u8*>(reinterpret_cast<const u8*>("lbl")), 3};
  u8 p1[3] = {7, 8, 9};
  KspBuffer buffers[2] = {{3, 5, p1}, {0, 6, nullptr}};
  KspBufferDesc list{0, 2, buffers};
  const Bytes packedList = Cat({Le(0), Le(5), Le(3), {7, 8, 9}, Le(6), Le(0)});
  u32 count = 0;
  KspAlgorithmName* algorithms = nullptr;
  KspKeyName* keyName = nullptr;
  void* state = nullptr;
  auto k = [&](KspHandle h) { return N1(static_cast<u32>(h)); };
  struct Row {
    u32 call;
    std::function<u32()> run;
    std::function<Bytes()> items;
  };
  const std::vector<Row> rows = {
      {0x702, [&] { return a_->OpenKey(prov, &key, u"name", 2, 0x40); },
       [&] { return Cat({N1(1), W(u"name"), N1(2), N1(0x40)}); }},
      {0x703, [&] { return a_->CreatePersistedKey(prov, &key2, u"RSA", nullptr, 0, 0); },
       [&] { return Cat({N1(1), W(u"RSA"), Absent(9, 0), N1(0), N1(0)}); }},
      {0x704, [&] { return a_->GetProviderProperty(prov, u"Name", nullptr, 0, &result, 0); },
       [&] { return Cat({N1(1), W(u"Name"), BLen(0), N1(0)}); }},
      {0x705, [&] { return a_->GetKeyProperty(prov, key, u"Length", out, 4, &result, 0); },
       [&] { return Cat({N1(1), k(key), W(u"Length"), B(Bytes(4, 0)), N1(0)}); }},
      {0x706, [&] { return a_->SetProviderProperty(prov, u"P", p1, 3, 0); },
       [&] { return Cat({N1(1), W(u"P"), B({7, 8, 9}), N1(0)}); }},
      {0x707, [&] { return a_->SetKeyProperty(prov, key2, u"P", p1, 2, 1); },
       [&] { return Cat({N1(1), k(key2), W(u"P"), B({7, 8}), N1(1)}); }},
      {0x708, [&] { return a_->FinalizeKey(prov, key2, 0); }, [&] { return Cat({N1(1), k(key2), N1(0)}); }},
      {0x70D,
       [&] {
         std::memset(out, 0, sizeof out);
         return a_->Encrypt(prov, key, p1, 3, &oaep, out, 8, &result, 0x4);
       },
       [&] { return Cat({N1(1), k(key), B({7, 8, 9}), B(Cat({WText(u"SHA256"), {'l', 'b', 'l'}})), B(Bytes(8, 0)), N1(4)}); }},
      {0x70E,
       [&] { return a_->Decrypt(prov, key, out, 3, &oaep, out + 16, 8, &result, 0x2); },
       [&] { return Cat({N1(1), k(key), B({7 ^ 0x33, 8 ^ 0x33, 9 ^ 0x33}), Absent(7, 0), B(Bytes(8, 0)), N1(2)}); }},
      {0x70F, [&] { return a_->IsAlgSupported(prov, u"RSA", 0); }, [&] { return Cat({N1(1), W(u"RSA"), N1(0)}); }},
      {0x710, [&] { return a_->EnumAlgorithms(prov, 0x14, &count, &algorithms, 0); },
       [&] { return Cat({N1(1), N1(0x14), N1(0)}); }},
      {0x711, [&] { return a_->EnumKeys(prov, nullptr, &keyName, &state, 0); },
       [&] { return Cat({N1(1), Absent(9, 0), N1(0), N1(0)}); }},
      {0x712, [&] { return a_->ImportKey(prov, 0, u"RSAPUBLICBLOB", &list, &key2, p1, 3, 0); },
       [&] { return Cat({N1(1), N1(0), W(u"RSAPUBLICBLOB"), B(packedList), B({7, 8, 9}), N1(0)}); }},
      {0x713,
       [&] {
         std::memset(out, 0, sizeof out);
         return a_->ExportKey(prov, key, 0, u"RSAPUBLICBLOB", nullptr, out, 16, &result, 0);
       },
       [&] { return Cat({N1(1), k(key), N1(0), W(u"RSAPUBLICBLOB"), BLen(0), B(Bytes(16, 0)), N1(0)}); }},
      {0x714,
       [&] {
         std::memset(out, 0, sizeof out);
         return a_->SignHash(prov, key, &pkcs1, hash, 20, out, 32, &result, 0x2);
       },
       [&] { return Cat({N1(1), k(key), B(WText(u"SHA1")), B(Bytes(hash, hash + 20)), B(Bytes(32, 0)), N1(2)}); }},
      {0x715, [&] { return a_->VerifySignature(prov, key, nullptr, hash, 20, out, 32, 0); },
       [&] { return Cat({N1(1), k(key), Absent(7, 0), B(Bytes(hash, hash + 20)), B(Bytes(32, 0x5A)), N1(0)}); }},
      {0x716, [&] { return a_->PromptUser(prov, key, u"op", 0); }, [&] { return Cat({N1(1), k(key), W(u"op"), N1(0)}); }},
      {0x718, [&] { return a_->SecretAgreement(prov, key, key2, &secret, 0); },
       [&] { return Cat({N1(1), k(key), k(key2), N1(0)}); }},
      {0x719, [&] { return a_->DeriveKey(prov, secret, u"HASH", &list, out, 16, &result, 0); },
       [&] { return Cat({N1(1), k(secret), W(u"HASH"), B(packedList), B(Bytes(out, out + 16)), N1(0)}); }},
      {0x71A, [&] { return a_->FreeSecret(prov, secret); }, [&] { return Cat({N1(1), k(secret)}); }},
      {0x709, [&] { return a_->DeleteKey(prov, key2, 0); }, [&] { return Cat({N1(1), k(key2), N1(0)}); }},
      {0x70B, [&] { return a_->FreeKey(prov, key); }, [&] { return Cat({N1(1), k(key)}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(a_->GetCallName(row.call));
    const u32 sent = a_->sent;
    // What the caller's buffers hold when the call starts.
    const Bytes expected = row.items();
    EXPECT_EQ(row.run(), 0u);
    EXPECT_EQ(a_->sent, sent + 1);
    EXPECT_EQ(a_->lastCall, row.call);
    EXPECT_EQ(a_->lastItems, expected);
  }
  // What came back, and what the server rebuilt.
  EXPECT_EQ(count, 2u);
  ASSERT_NE(algorithms, nullptr);
  EXPECT_EQ(std::u16string(algorithms[0].pszName), u"RSA");
  EXPECT_EQ(std::u16string(algorithms[1].pszName), u"ECDSA_P256");
  EXPECT_EQ(algorithms[1].dwFlags, 1u);
  EXPECT_EQ(algorithms[0].dwAlgOperations, 0x14u);
  ASSERT_NE(keyName, nullptr);
  EXPECT_EQ(std::u16string(keyName->pszName), u"key-0");
  EXPECT_EQ(std::u16string(keyName->pszAlgid), u"RSA");
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[15], 16);
  EXPECT_NE(state, nullptr);
  EXPECT_EQ(fakeksp::S().parameterCount, 2u);
  EXPECT_EQ(fakeksp::S().lastBytes, (Bytes{7, 8, 9}));
  // Key handles above 4 GB reach the provider whole.
  EXPECT_EQ(fakeksp::S().lastKey, fakeksp::kHigh + 0x100);
  // FreeBuffer is never sent; NotifyChangeKey is refused across processes.
  const u32 sent = a_->sent;
  EXPECT_EQ(a_->FreeBuffer(algorithms), 0u);
  EXPECT_EQ(a_->FreeBuffer(keyName), 0u);
  int local = 0;
  EXPECT_EQ(a_->FreeBuffer(&local), 0u);
  EXPECT_EQ(a_->sent, sent);
  EXPECT_EQ(a_->NotifyChangeKey(prov, &event, 0), kKspNotSupported);
  EXPECT_EQ(event, 0u);
  EXPECT_EQ(a_->Raw(0x70C, N1(1)), kKspNotSupported);
  EXPECT_EQ(a_->FreeProvider(prov), 0u);
  EXPECT_EQ(a_->lastItems, N1(1));
  EXPECT_TRUE(fakeksp::S().providers.empty());
}

TEST_F(SerializeKSPTest, PaddingIsPackedByTheCallsFlags) {
  KspHandle prov = 0, key = 0;
  ASSERT_EQ(a_->OpenProvider(&prov, nullptr, 0), 0u);
  ASSERT_EQ(a_->OpenKey(prov, &key, u"k", 0, 0), 0u);
  u8 out[64];
  u32 result = 0;
  const u8 data[4] = {1, 2, 3, 4};
  KspOaepPaddingInfo oaep{u"SHA1", nullptr, 0};
  // Flags 0 are refused before anything is sent.
  const u32 sent = a_->sent;
  EXPECT_EQ(a_->Encrypt(prov, key, data, 4, &oaep, out, sizeof out, &result, 0), kKspFail);
  EXPECT_EQ(a_->SignHash(prov, key, nullptr, data, 4, out, sizeof out, &result, 0x10), kKspFail);
  EXPECT_EQ(a_->sent, sent);
  // PKCS#1 sends no padding, even when padding information is given.
  ASSERT_EQ(a_->Encrypt(prov, key, data, 4, &oaep, out, sizeof out, &result, 0x2), 0u);
  EXPECT_TRUE(fakeksp::S().paddingNull);
  ASSERT_EQ(a_->Encrypt(prov, key, data, 4, &oaep, out, sizeof out, &result, 0x4), 0u);
  EXPECT_EQ(fakeksp::S().paddingName, u"SHA1");
  EXPECT_EQ(fakeksp::S().paddingExtra, 0u);
  // PSS: the name, then as many zero bytes as the salt is long.
  KspPssPaddingInfo pss{u"SHA256", 32};
  u8* packed = nullptr;
  u32 length = 0;
  ASSERT_TRUE(CSerializeKSP::PackSignaturePadding(&pss, 0x8, &packed, &length));
  Bytes expected = WText(u"SHA256");
  expected.resize(expected.size() + 32, 0);
  EXPECT_EQ(Bytes(packed, packed + length), expected);
  KspFree(packed);
  ASSERT_EQ(a_->SignHash(prov, key, &pss, data, 4, out, sizeof out, &result, 0x8), 0u);
  EXPECT_EQ(fakeksp::S().paddingName, u"SHA256");
  EXPECT_EQ(fakeksp::S().paddingExtra, 32u);
  EXPECT_EQ(result, 32u);
  // Server side: a padding item shorter than its own name is refused.
  struct Row {
    const u8* data;
    u32 length;
    u32 flags;
    bool ok;
  };
  const Bytes name = WText(u"SHA1");
  const std::vector<Row> cipherRows = {
      {name.data(), 3, 0x4, false},    {name.data(), 9, 0x4, false}, {name.data(), 10, 0x4, true},
      {nullptr, 0, 0x4, true},         {name.data(), 3, 0x2, true},  {nullptr, 0, 0x1, true},
      {nullptr, 0, 0, false},          {nullptr, 0, 0x8, false},
  };
  for (const Row& row : cipherRows) {
    void* info = nullptr;
    EXPECT_EQ(CSerializeKSP::UnpackCipherPadding(row.data, row.length, row.flags, &info), row.ok)
        << row.length << " " << row.flags;
    KspFree(info);
  }
  const std::vector<Row> signatureRows = {
      {name.data(), 10, 0x2, true}, {name.data(), 9, 0x2, false}, {name.data(), 10, 0x8, true},
      {nullptr, 0, 0x8, true},      {nullptr, 0, 0, true},        {nullptr, 0, 0x4, false},
  };
  for (const Row& row : signatureRows) {
    void* info = nullptr;
    EXPECT_EQ(CSerializeKSP::UnpackSignaturePadding(row.data, row.length, row.flags, &info), row.ok)
        << row.length << " " << row.flags;
    KspFree(info);
  }
  // Through the wire: Decrypt with an OAEP item cut inside its name.
  EXPECT_EQ(a_->Raw(0x70E, Cat({N1(1), N1(static_cast<u32>(key)), B({1}), B(Bytes(name.begin(), name.begin() + 5)),
                                 BLen(8), N1(4)})),
            kKspFail);
}

TEST_F(SerializeKSPTest, ParameterListsMustFillTheirItem) {
  u8 three[3] = {1, 2, 3};
  KspBuffer buffers[2] = {{3, 1, three}, {0, 2, nullptr}};
  KspBufferDesc list{0, 2, buffers};
  u8* packed = nullptr;
  u32 length = 0;
  ASSERT_TRUE(CSerializeKSP::PackParameterList(&list, &packed, &length));
  EXPECT_EQ(length, 23u);
  KspBufferDesc* rebuilt = nullptr;
  ASSERT_TRUE(CSerializeKSP::UnpackParameterList(packed, length, &rebuilt));
  ASSERT_EQ(rebuilt->cBuffers, 2u);
  EXPECT_EQ(rebuilt->pBuffers[0].cbBuffer, 3u);
  EXPECT_EQ(std::memcmp(rebuilt->pBuffers[0].pvBuffer, three, 3), 0);
  EXPECT_EQ(rebuilt->pBuffers[1].BufferType, 2u);
  KspFree(rebuilt);
  struct Row {
    u32 length;
    bool ok;
    u32 buffers;
  };
  // Cut anywhere but at a record's end the list is refused; 4 bytes are a
  // list without buffers.
  const std::vector<Row> rows = {{4, true, 0}, {1, false, 0}, {3, false, 0}, {10, false, 0},
                                 {15, true, 1}, {16, false, 0}, {22, false, 0}, {23, true, 2}};
  for (const Row& row : rows) {
    KspBufferDesc* out = nullptr;
    EXPECT_EQ(CSerializeKSP::UnpackParameterList(packed, row.length, &out), row.ok) << row.length;
    if (out) {
      EXPECT_EQ(out->cBuffers, row.buffers) << row.length;
    }
    KspFree(out);
  }
  // A length word that points past the item.
  Bytes lying(packed, packed + 23);
  lying[8] = 0xFF;
  KspBufferDesc* out = nullptr;
  EXPECT_FALSE(CSerializeKSP::UnpackParameterList(lying.data(), 23, &out));
  KspFree(packed);
}

TEST_F(SerializeKSPTest, AlgorithmListsAndKeyNamesRoundTrip) {
  char16_t rsa[] = u"RSA";
  char16_t ec[] = u"ECDH_P384";
  KspAlgorithmName names[2] = {{rsa, 3, 0x14, 0}, {ec, 4, 0x08, 2}};
  u8 room[256];
  u32 length = 0;
  ASSERT_TRUE(CSerializeKSP::PackAlgorithmList(names, 2, room, sizeof room, &length));
  EXPECT_EQ(length, 4u + 12 + 8 + 12 + 20);
  EXPECT_FALSE(CSerializeKSP::PackAlgorithmList(names, 2, room, length - 1, &length));
  u32 count = 0;
  KspAlgorithmName* list = nullptr;
  ASSERT_TRUE(CSerializeKSP::UnpackAlgorithmList(room, length, &count, &list));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(list[1].pszName), u"ECDH_P384");
  EXPECT_EQ(list[1].dwClass, 4u);
  EXPECT_EQ(list[1].dwFlags, 2u);
  KspFree(list);
  for (u32 cut : {0u, 3u, length - 1, length - 2}) {
    list = nullptr;
    EXPECT_FALSE(CSerializeKSP::UnpackAlgorithmList(room, cut, &count, &list)) << cut;
  }
  char16_t key[] = u"my-key";
  KspKeyName name{key, rsa, 1, 0x20};
  ASSERT_TRUE(CSerializeKSP::PackKeyName(&name, room, sizeof room, &length));
  EXPECT_EQ(length, 8u + 8 + 14);
  KspKeyName* back = nullptr;
  ASSERT_TRUE(CSerializeKSP::UnpackKeyName(room, length, &back));
  EXPECT_EQ(std::u16string(back->pszName), u"my-key");
  EXPECT_EQ(std::u16string(back->pszAlgid), u"RSA");
  EXPECT_EQ(back->dwLegacyKeySpec, 1u);
  EXPECT_EQ(back->dwFlags, 0x20u);
  KspFree(back);
  Bytes longer(room, room + length);
  longer.push_back(0);
  longer.push_back(0);
  EXPECT_FALSE(CSerializeKSP::UnpackKeyName(longer.data(), static_cast<u32>(longer.size()), &back));
  EXPECT_FALSE(CSerializeKSP::UnpackKeyName(room, length - 1, &back));
}

TEST_F(SerializeKSPTest, EnumKeysContinuesFromTheStateItWasGiven) {
  KspHandle prov = 0;
  ASSERT_EQ(a_->OpenProvider(&prov, nullptr, 0), 0u);
  void* state = nullptr;
  std::vector<std::u16string> seen;
  u32 status = 0;
  for (int i = 0; i < 5; ++i) {
    KspKeyName* name = nullptr;
    void* before = state;
    status = a_->EnumKeys(prov, nullptr, &name, &state, 0);
    if (status != 0) {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(state, before);
      break;
    }
    seen.push_back(name->pszName);
    a_->FreeBuffer(name);
  }
  EXPECT_EQ(status, fakeksp::kNoMoreItems);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"key-0", u"key-1"}));
  // A state another connection got is not taken.
  KspHandle provB = 0;
  ASSERT_EQ(b_->OpenProvider(&provB, nullptr, 0), 0u);
  KspKeyName* name = nullptr;
  EXPECT_EQ(b_->EnumKeys(provB, nullptr, &name, &state, 0), kKspFail);
  // The provider's list and key names were given back to it.
  size_t freed = 0;
  for (const std::string& c : fakeksp::S().calls) freed += c == "FreeBuffer";
  EXPECT_EQ(freed, 2u);
}

TEST_F(SerializeKSPTest, AConnectionReachesOnlyItsOwnProvidersAndKeys) {
  KspHandle provA = 0, provB = 0, key = 0, secret = 0;
  ASSERT_EQ(a_->OpenProvider(&provA, nullptr, 0), 0u);
  ASSERT_EQ(a_->OpenKey(provA, &key, u"k", 0, 0), 0u);
  ASSERT_EQ(a_->SecretAgreement(provA, key, key, &secret, 0), 0u);
  ASSERT_EQ(b_->OpenProvider(&provB, nullptr, 0), 0u);
  EXPECT_EQ(provA, 1u);
  EXPECT_EQ(provB, 1u);
  fakeksp::S().calls.clear();
  u8 out[64];
  u32 result = 0;
  // b's number 1 is b's own provider; a's key and secret are not b's.
  EXPECT_EQ(b_->FreeKey(provB, key), kKspFail);
  EXPECT_EQ(b_->SignHash(provB, key, nullptr, out, 20, out, sizeof out, &result, 0), kKspFail);
  EXPECT_EQ(b_->DeriveKey(provB, secret, u"HASH", nullptr, out, 16, &result, 0), kKspFail);
  EXPECT_EQ(b_->FreeSecret(provB, secret), kKspFail);
  // A number above b's providers reaches nothing.
  EXPECT_EQ(b_->FreeProvider(2), kKspFail);
  // Nor does key or secret 0, on either connection; the requests are sent.
  const u32 sent = a_->sent;
  KspHandle none = 0;
  EXPECT_EQ(a_->SignHash(provA, 0, nullptr, out, 20, out, sizeof out, &result, 0), kKspFail);
  EXPECT_EQ(a_->GetKeyProperty(provA, 0, u"Length", out, 4, &result, 0), kKspFail);
  EXPECT_EQ(a_->SecretAgreement(provA, 0, key, &none, 0), kKspFail);
  EXPECT_EQ(a_->DeriveKey(provA, 0, u"HASH", nullptr, out, 16, &result, 0), kKspFail);
  EXPECT_EQ(a_->FreeKey(provA, 0), kKspFail);
  EXPECT_EQ(a_->sent, sent + 5);
  EXPECT_EQ(none, 0u);
  EXPECT_TRUE(fakeksp::S().calls.empty());
  EXPECT_EQ(b_->FreeProvider(provB), 0u);
  EXPECT_EQ(b_->FreeProvider(provB), kKspFail);
  // a's provider is still open.
  EXPECT_EQ(a_->GetProviderProperty(provA, u"Name", out, sizeof out, &result, 0), 0u);
  EXPECT_EQ(result, 9u);
  EXPECT_EQ(a_->FreeKey(provA, key), 0u);
  EXPECT_EQ(a_->FreeProvider(provA), 0u);
}

TEST_F(SerializeKSPTest, AFullProviderTableStartsOver) {
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  // The table has 8 entries.
  std::vector<KspHandle> providers(8);
  for (u32 i = 0; i < 8; ++i) {
    ASSERT_EQ(a_->OpenProvider(&providers[i], nullptr, 0), 0u);
    EXPECT_EQ(providers[i], i + 1);
  }
  KspHandle more = 0;
  ASSERT_EQ(a_->OpenProvider(&more, nullptr, 0), 0u);
  EXPECT_EQ(more, 1u);
  EXPECT_EQ(TraceLines::Count("SerializeKSP - Out of contexts (will assume bad client and close all active)"), 1u);
  TraceSetCallback(nullptr);
  // The eight were freed through the table; the new one is open.
  EXPECT_EQ(fakeksp::S().providers.size(), 1u);
  u8 out[16];
  u32 result = 0;
  EXPECT_EQ(a_->GetProviderProperty(2, u"Name", out, sizeof out, &result, 0), kKspFail);
  EXPECT_EQ(a_->GetProviderProperty(more, u"Name", out, sizeof out, &result, 0), 0u);
}

TEST_F(SerializeKSPTest, OutputsKeepToTheCallersCapacity) {
  KspHandle prov = 0;
  ASSERT_EQ(a_->OpenProvider(&prov, nullptr, 0), 0u);
  u8 out[4] = {};
  u32 result = 77;
  // A size query.
  ASSERT_EQ(a_->GetProviderProperty(prov, u"Name", nullptr, 0, &result, 0), 0u);
  EXPECT_EQ(result, 9u);
  // A short buffer: the provider's status, the length unchanged.
  result = 77;
  EXPECT_EQ(a_->GetProviderProperty(prov, u"Name", out, sizeof out, &result, 0), 0x80090028u);
  EXPECT_EQ(result, 77u);
  // The transport failing.
  a_->down = true;
  EXPECT_EQ(a_->GetProviderProperty(prov, u"Name", out, sizeof out, &result, 0), kSerializeFailed);
}

}  // namespace
