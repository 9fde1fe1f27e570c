// The CryptoAPI serializer with client and server in one process: the
// client's frames go straight to the serving object, which runs them on a
// fake provider table. The request items are checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/service/ServiceMask.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "logon/CredentialWrapList.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "rpc/CertStoreText.h"
#include "rpc/DirectClient.h"
#include "rpc/SerializeCSP.h"
#include "rpc/csp/FakeCspProvider.h"
#include "system/LoadCrypt32.h"
#include "tokens/TokenListTestSupport.h"
#include "winprov/CspSettings.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Le(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}; }

Bytes N(u8 tag, u32 v) {
  Bytes b = {tag, 4, 0, 0, 0};
  const Bytes le = Le(v);
  b.insert(b.end(), le.begin(), le.end());
  return b;
}
Bytes N1(u32 v) { return N(1, v); }
Bytes B(const Bytes& value) {
  Bytes b = {7};
  const Bytes le = Le(static_cast<u32>(value.size()));
  b.insert(b.end(), le.begin(), le.end());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
// A length-only bytes item.
Bytes BLen(u32 n) {
  Bytes b = {7};
  const Bytes le = Le(n | 0xF0000000);
  b.insert(b.end(), le.begin(), le.end());
  return b;
}
Bytes T(const char* text) {
  Bytes b = {8};
  if (!text) {
    const Bytes le = Le(0xF0000000);
    b.insert(b.end(), le.begin(), le.end());
    return b;
  }
  const u32 n = static_cast<u32>(std::strlen(text) + 1);
  const Bytes le = Le(n);
  b.insert(b.end(), le.begin(), le.end());
  b.insert(b.end(), text, text + n);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A serving object over the fake table, and clients whose frames go to it.
class CCspTestClient : public CDirectClient<CSerializeCSP> {
 public:
  explicit CCspTestClient(CSerializeCSP* server) : CDirectClient<CSerializeCSP>(server) {}
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    if (down) return kSerializeFailed;
    u32 call = 0;
    std::memcpy(&call, frame, 4);
    if ((call & 0xFF) != 0) {
      ++sent;
      lastCall = call;
      // The items without the header and the trailing call counter.
      const u32 head = kConnectionHeaderSize;
      lastItems.assign(frame + head, frame + length - 9);
    }
    return CDirectClient<CSerializeCSP>::TransmitFrame(frame, length, reply, replyLength, 0);
  }
  bool Reconnect(bool) override { return !down && SendHello() == 0; }
  // Without a transport the base would check after every call; a transport
  // that works is left alone.
  void CheckRemoteServer(u32 call, u32 result) override {
    if (result == kSerializeFailed) CSerializeCSP::CheckRemoteServer(call, result);
  }
  // The window-station text of this client's next Hello.
  void SetWinStation(const char* text) {
    std::free(winStation_);
    winStation_ = strdup(text);
  }
  // As if the last attempt to reopen was long ago.
  void AllowRetry() { nextRemoteCheck_ = 0; }
  bool down = false;
  u32 sent = 0;
  u32 lastCall = 0;
  Bytes lastItems;

};

// Each test has a configuration root of its own: without a section "CSP"
// the provider's own answers (its name) are not given here.
class SerializeCSPTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    fakecsp::Reset();
    const std::string text = "[Service CSP]\nMaxContexts=8\n";
    config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    ASSERT_TRUE(server_.InitializeProvider(&config_, true, true, fakecsp::Table()));
    a_ = NewClient();
    b_ = NewClient();
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    a_.reset();
    b_.reset();
    ClearWrapRecords(true);
    ctx_->wrapMode = 0;
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }
  std::unique_ptr<CCspTestClient> NewClient() {
    auto c = std::make_unique<CCspTestClient>(&server_);
    EXPECT_TRUE(c->InitializeProvider(&config_, false, true, nullptr));
    EXPECT_EQ(c->SendHello(), 0u);
    return c;
  }
  CConfig config_;
  CSerializeCSP server_;
  std::unique_ptr<CCspTestClient> a_, b_;
};

TEST_F(SerializeCSPTest, ClientHandlesLieAboveFourGigabytesAndCountUp) {
  u64 first = 0, second = 0;
  ASSERT_EQ(a_->AcquireContext(&first, "container-one", 0), 0u);
  ASSERT_EQ(a_->AcquireContext(&second, nullptr, 0xF0000000), 0u);
  EXPECT_EQ(first, 4ull * (0xF0000000ull + 1));
  EXPECT_EQ(second, 4ull * (0xF0000000ull + 2));
  EXPECT_GT(first, 0xFFFFFFFFull);
  EXPECT_EQ(a_->lastItems, Cat({T(nullptr), N1(0xF0000000)}));
  EXPECT_EQ(fakecsp::S().lastContainer, "(null)");
  // Releasing an unknown handle answers 0 and sends nothing.
  const u32 sent = a_->sent;
  EXPECT_EQ(a_->ReleaseContext(12345, 0), 0u);
  EXPECT_EQ(a_->sent, sent);
  EXPECT_EQ(a_->ReleaseContext(first, 7), 0u);
  EXPECT_EQ(a_->lastItems, Cat({N1(1), N1(7)}));
  EXPECT_EQ(a_->CountClientContexts(), 1u);
  // Another operation on a released handle is refused without a frame.
  u32 n = 0;
  EXPECT_EQ(a_->GetProvParam(first, 4, nullptr, &n, 0), kCspFail);
  EXPECT_EQ(a_->sent, sent + 1);
}

// Every call of the table: the request items after the context number, and
// what the caller gets back.
TEST_F(SerializeCSPTest, EveryCallCarriesItsItemsInOrder) {
  a_->SetMinimizeActive(false);
  u64 ctx = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, "abcdefgh", 0x40), 0u);
  EXPECT_EQ(a_->lastItems, Cat({T("abcdefgh"), N1(0x40)}));
  u64 key = 0, key2 = 0, hash = 0, hash2 = 0;
  u8 out[128] = {};
  u32 n = 0;
  const u32 kCtx = 1;
  struct Row {
    u32 call;
    std::function<u32()> run;
    std::function<Bytes()> items;
    u32 frames = 1;
  };
  u64 key3 = 0;
  const std::vector<Row> rows = {
      {0x209, [&] { return a_->GetUserKey(ctx, 2, &key); }, [&] { return Cat({N1(kCtx), N1(2)}); }},
      {0x20A, [&] { return a_->GenKey(ctx, 0x6610, 0x01000001, &key2); },
       [&] { return Cat({N1(kCtx), N(2, 0x6610), N1(0x01000001)}); }},
      {0x211, [&] { return a_->CreateHash(ctx, 0x8004, 0, 0, &hash); },
       [&] { return Cat({N1(kCtx), N(2, 0x8004), N1(0), N1(0)}); }},
      {0x212, [&] { return a_->DuplicateHash(ctx, hash, nullptr, 3, &hash2); },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash)), N1(3)}); }},
      {0x213, [&] { return a_->HashData(ctx, hash, reinterpret_cast<const u8*>("abc"), 3, 1); },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash)), B({'a', 'b', 'c'}), N1(1)}); }},
      {0x214, [&] { return a_->HashSessionKey(ctx, hash, key2, 0); },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash)), N1(static_cast<u32>(key2)), N1(0)}); }},
      {0x207,
       [&] {
         n = 4;
         std::memset(out, 0, sizeof out);
         return a_->GetHashParam(ctx, hash, 4, out, &n, 0);
       },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash)), N1(4), B({0, 0, 0, 0}), N1(0)}); }},
      {0x208, [&] { return a_->SetHashParam(ctx, hash, 2, out, 0); },
       // The hash size is asked from the server first.
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash)), N1(2), B(Bytes(out, out + 20)), N1(0)}); }, 2},
      {0x216,
       [&] {
         n = 0;
         return a_->SignHash(ctx, hash, 2, u"ignored", 0, nullptr, &n);
       },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash)), N1(2), N1(0), BLen(0)}); }},
      {0x217, [&] { return a_->VerifySignature(ctx, hash, Bytes(64, 0x5A).data(), 64, key, u"x", 0); },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash)), B(Bytes(64, 0x5A)), N1(static_cast<u32>(key)), N1(0)}); }},
      {0x205,
       [&] {
         n = 4;
         std::memset(out, 0, sizeof out);
         return a_->GetKeyParam(ctx, key2, 8, out, &n, 0);
       },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(key2)), N1(8), B({0, 0, 0, 0}), N1(0)}); }},
      {0x206, [&] { return a_->SetKeyParam(ctx, key2, 4, Le(2).data(), 9); },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(key2)), N1(4), B(Le(2)), N1(9)}); }},
      {0x20B, [&] { return a_->DeriveKey(ctx, 0x6801, hash, 0, &key2); },
       [&] { return Cat({N1(kCtx), N(2, 0x6801), N1(static_cast<u32>(hash)), N1(0)}); }},
      {0x20C, [&] { return a_->ImportKey(ctx, Bytes{1, 2, 3}.data(), 3, 0, 5, &key2); },
       [&] { return Cat({N1(kCtx), B({1, 2, 3}), N1(0), N1(5)}); }},
      {0x20D,
       [&] {
         n = 0;
         return a_->ExportKey(ctx, key, 0, 6, 0, nullptr, &n);
       },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(key)), N1(0), N1(6), N1(0), BLen(0)}); }},
      {0x20E, [&] { return a_->DuplicateKey(ctx, key2, nullptr, 0, &key3); },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(key2)), N1(0)}); }},
      {0x210,
       [&] {
         std::memset(out, 0, sizeof out);
         return a_->GenRandom(ctx, 5, out);
       },
       [&] { return Cat({N1(kCtx), B(Bytes(5, 0))}); }},
      {0x218,
       [&] {
         std::memcpy(out, "hello", 5);
         n = 5;
         return a_->Encrypt(ctx, key2, 0, true, 0, out, &n, 16);
       },
       [&] { return Cat({N1(kCtx), N1(static_cast<u32>(key2)), N1(0), N(5, 1), N1(0), B({'h', 'e', 'l', 'l', 'o'}), N1(16)}); }},
      {0x219,
       [&] {
         n = 13;
         return a_->Decrypt(ctx, key2, 0, true, 0, out, &n);
       },
       [&] {
         Bytes cipher = {'h' ^ 0x33, 'e' ^ 0x33, 'l' ^ 0x33, 'l' ^ 0x33, 'o' ^ 0x33, 8, 8, 8, 8, 8, 8, 8, 8};
         return Cat({N1(kCtx), N1(static_cast<u32>(key2)), N1(0), N(5, 1), N1(0), B(cipher)});
       }},
      {0x204, [&] { return a_->SetProvParam(ctx, 1, Bytes(8, 0x11).data(), 0); },
       [&] { return Cat({N1(kCtx), N1(1), B(Bytes(8, 0x11)), N1(0)}); }},
      {0x203,
       [&] {
         n = 0;
         return a_->GetProvParam(ctx, 4, nullptr, &n, 0);
       },
       [&] { return Cat({N1(kCtx), N1(4), BLen(0), N1(0)}); }},
      {0x215, [&] { return a_->DestroyHash(ctx, hash); }, [&] { return Cat({N1(kCtx), N1(static_cast<u32>(hash))}); }},
      {0x20F, [&] { return a_->DestroyKey(ctx, key2); }, [&] { return Cat({N1(kCtx), N1(static_cast<u32>(key2))}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(a_->GetCallName(row.call));
    const u32 sent = a_->sent;
    const u32 result = row.run();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(a_->sent, sent + row.frames);
    EXPECT_EQ(a_->lastCall, row.call);
    EXPECT_EQ(a_->lastItems, row.items());
  }
  // The outputs came back.
  EXPECT_EQ(key, 0x12u);
  EXPECT_EQ(n, 14u);  // the provider name's length, asked without a buffer
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
  EXPECT_EQ(fakecsp::S().calls.back(), "CPDestroyKey");
  EXPECT_EQ(a_->ReleaseContext(ctx, 0), 0u);
  EXPECT_EQ(a_->lastCall, 0x202u);
  EXPECT_EQ(fakecsp::S().open.size(), 0u);
}

TEST_F(SerializeCSPTest, SetValuesCarryTheLengthOfTheirParameter) {
  u64 ctx = 0, key = 0, hash = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, "abc", 0), 0u);
  ASSERT_EQ(a_->GenKey(ctx, 0x6610, 0, &key), 0u);
  ASSERT_EQ(a_->CreateHash(ctx, 0x8004, 0, 0, &hash), 0u);
  const u8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const u8 cert[] = {0x30, 0x82, 0x00, 0x02, 0xAA, 0xBB};
  const u8 notCert[] = {0x31, 0x82, 0x00, 0x02, 0xAA, 0xBB};
  const u32 k = static_cast<u32>(key), h = static_cast<u32>(hash);
  struct Row {
    const char* name;
    std::function<u32()> run;
    Bytes items;
  };
  const std::vector<Row> rows = {
      {"text parameter", [&] { return a_->SetProvParam(ctx, 6, reinterpret_cast<const u8*>("name"), 0); },
       Cat({N1(1), N1(6), B({'n', 'a', 'm', 'e', 0}), N1(0)})},
      {"unknown parameter", [&] { return a_->SetProvParam(ctx, 99, iv, 2); }, Cat({N1(1), N1(99), BLen(0), N1(2)})},
      {"null value", [&] { return a_->SetProvParam(ctx, 6, nullptr, 0); }, Cat({N1(1), N1(6), BLen(0), N1(0)})},
      // The block length comes from the server first (64 bits).
      {"iv", [&] { return a_->SetKeyParam(ctx, key, 1, iv, 0); },
       Cat({N1(1), N1(k), N1(1), B(Bytes(iv, iv + 8)), N1(0)})},
      {"certificate", [&] { return a_->SetKeyParam(ctx, key, 26, cert, 0); },
       Cat({N1(1), N1(k), N1(26), B(Bytes(cert, cert + 6)), N1(0)})},
      {"not a certificate", [&] { return a_->SetKeyParam(ctx, key, 26, notCert, 0); },
       Cat({N1(1), N1(k), N1(26), BLen(0), N1(0)})},
      // The hash size of a listed hash is answered here: 160 bits.
      {"hash value", [&] { return a_->SetHashParam(ctx, hash, 2, Bytes(20, 7).data(), 0); },
       Cat({N1(1), N1(h), N1(2), B(Bytes(20, 7)), N1(0)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run(), 0u);
    EXPECT_EQ(a_->lastItems, row.items);
  }
  // The server passes 0 as SetKeyParam's flags.
  ASSERT_EQ(a_->SetKeyParam(ctx, key, 4, Le(1).data(), 0x55), 0u);
  EXPECT_EQ(fakecsp::S().lastFlags, 0u);
}

TEST_F(SerializeCSPTest, LocalAnswersOnlyWhileMinimizeActive) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    a_->SetMinimizeActive(on);
    u64 ctx = 0, hash = 0, shortCtx = 0;
    ASSERT_EQ(a_->AcquireContext(&ctx, "long-name", 0), 0u);
    ASSERT_EQ(a_->AcquireContext(&shortCtx, "four", 0), 0u);
    ASSERT_EQ(a_->CreateHash(ctx, 0x800C, 0, 0, &hash), 0u);
    const u32 sent = a_->sent;
    u8 size[4] = {};
    u32 n = 4;
    ASSERT_EQ(a_->GetHashParam(ctx, hash, 4, size, &n, 0), 0u);
    EXPECT_EQ(a_->sent, sent + (on ? 0 : 1));
    // The fake provider says 20; the local table knows SHA-256.
    EXPECT_EQ(size[0], on ? 32 : 20);
    // The container name: the two-call rule, also here.
    char name[16] = {};
    n = 0;
    ASSERT_EQ(a_->GetProvParam(ctx, 6, nullptr, &n, 0), 0u);
    EXPECT_EQ(n, on ? 10u : 14u);
    n = 3;
    EXPECT_EQ(a_->GetProvParam(ctx, 6, reinterpret_cast<u8*>(name), &n, 0), kCspMoreData);
    EXPECT_EQ(n, on ? 10u : 14u);
    n = sizeof name;
    ASSERT_EQ(a_->GetProvParam(ctx, 6, reinterpret_cast<u8*>(name), &n, 0), 0u);
    EXPECT_STREQ(name, on ? "long-name" : "Fake Provider");
    EXPECT_EQ(a_->sent, sent + (on ? 0 : 4));
    // A name of four characters is not recorded: the server answers.
    n = sizeof name;
    ASSERT_EQ(a_->GetProvParam(shortCtx, 6, reinterpret_cast<u8*>(name), &n, 0), 0u);
    EXPECT_STREQ(name, "Fake Provider");
    ASSERT_EQ(a_->ReleaseContext(ctx, 0), 0u);
    ASSERT_EQ(a_->ReleaseContext(shortCtx, 0), 0u);
  }
}

TEST_F(SerializeCSPTest, ExternNumbersRotateAndAFullTableStartsOver) {
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  // The table has 8 entries.
  std::vector<u64> c(9);
  auto remote = [&](u64 h) { return a_->FindClientContext(h)->remote; };
  ASSERT_EQ(a_->AcquireContext(&c[0], nullptr, 0), 0u);
  EXPECT_EQ(a_->lastItems.size(), 14u);
  ASSERT_EQ(a_->AcquireContext(&c[1], nullptr, 0), 0u);
  EXPECT_EQ(remote(c[0]), 1u);
  EXPECT_EQ(remote(c[1]), 2u);
  ASSERT_EQ(a_->ReleaseContext(c[0], 0), 0u);
  // The start moved on to entry 3, and on up to 8, then round to the
  // released entry 1.
  for (u32 i = 2; i < 8; ++i) {
    ASSERT_EQ(a_->AcquireContext(&c[i], nullptr, 0), 0u);
    EXPECT_EQ(remote(c[i]), i + 1);
  }
  ASSERT_EQ(a_->AcquireContext(&c[8], nullptr, 0), 0u);
  EXPECT_EQ(remote(c[8]), 1u);
  EXPECT_EQ(fakecsp::S().open.size(), 8u);
  // Full: everything of this connection goes, the new one takes the start.
  u64 more = 0;
  ASSERT_EQ(a_->AcquireContext(&more, nullptr, 0), 0u);
  EXPECT_EQ(remote(more), 2u);
  EXPECT_EQ(TraceLines::Count("SerializeCSP - Out of contexts (will assume bad client and close all active)"), 1u);
  EXPECT_EQ(fakecsp::S().open.size(), 1u);
  TraceSetCallback(nullptr);
  // The old numbers now reach nothing (entry 1 is empty) or the new context.
  u32 n = 0;
  EXPECT_EQ(a_->GetProvParam(c[3], 4, nullptr, &n, 0), kCspFail);
  EXPECT_EQ(a_->GetProvParam(more, 4, nullptr, &n, 0), 0u);
}

TEST_F(SerializeCSPTest, MaxSessionsIsRetriedOnlyAfterReleasingSome) {
  fakecsp::S().maxOpen = 1;
  u64 other = 0, mine = 0, again = 0;
  // Another connection holds the provider's only context: no retry.
  ASSERT_EQ(b_->AcquireContext(&other, nullptr, 0), 0u);
  fakecsp::S().calls.clear();
  EXPECT_EQ(a_->AcquireContext(&mine, nullptr, 0), kCspMaxSessions);
  EXPECT_EQ(fakecsp::S().calls, std::vector<std::string>{"CPAcquireContext"});
  ASSERT_EQ(b_->ReleaseContext(other, 0), 0u);
  ASSERT_EQ(a_->AcquireContext(&mine, nullptr, 0), 0u);
  // This connection's own context is released for the second attempt.
  fakecsp::S().calls.clear();
  ASSERT_EQ(a_->AcquireContext(&again, nullptr, 0), 0u);
  EXPECT_EQ(fakecsp::S().calls,
            (std::vector<std::string>{"CPAcquireContext", "CPReleaseContext", "CPAcquireContext"}));
}

TEST_F(SerializeCSPTest, AConnectionReachesOnlyWhatItMade) {
  u64 ctxA = 0, ctxB = 0, key = 0, hash = 0;
  ASSERT_EQ(a_->AcquireContext(&ctxA, nullptr, 0), 0u);
  ASSERT_EQ(a_->GenKey(ctxA, 0x6610, 0, &key), 0u);
  ASSERT_EQ(a_->CreateHash(ctxA, 0x8004, 0, 0, &hash), 0u);
  ASSERT_EQ(b_->AcquireContext(&ctxB, nullptr, 0), 0u);
  // Both connections call their context 1; each reaches its own.
  EXPECT_EQ(a_->FindClientContext(ctxA)->remote, 1u);
  EXPECT_EQ(b_->FindClientContext(ctxB)->remote, 1u);
  fakecsp::S().calls.clear();
  u8 out[64];
  u32 n = sizeof out;
  EXPECT_EQ(b_->GetKeyParam(ctxB, key, 8, out, &n, 0), kCspFail);
  EXPECT_EQ(b_->DestroyKey(ctxB, key), kCspFail);
  EXPECT_EQ(b_->SignHash(ctxB, hash, 2, nullptr, 0, out, &n), kCspFail);
  EXPECT_EQ(b_->Encrypt(ctxB, key, 0, true, 0, out, &n, sizeof out), kCspFail);
  b_->SetMinimizeActive(false);
  EXPECT_EQ(b_->GetHashParam(ctxB, hash, 4, out, &n, 0), kCspFail);
  EXPECT_TRUE(fakecsp::S().calls.empty());
  // The maker still can; DestroyKey reaches the provider.
  EXPECT_EQ(a_->DestroyKey(ctxA, key), 0u);
  EXPECT_EQ(fakecsp::S().destroyedKeys.count(key), 1u);
  EXPECT_EQ(a_->DestroyKey(ctxA, key), kCspFail);
  // Extern numbers outside the table reach no provider (0 is a dead
  // context, which the client opens again first).
  for (const u32 bad : {9u, 0xFFFFFFFFu}) {
    a_->FindClientContext(ctxA)->remote = bad;
    fakecsp::S().calls.clear();
    n = 0;
    EXPECT_EQ(a_->GetProvParam(ctxA, 4, nullptr, &n, 0), kCspFail) << bad;
    EXPECT_TRUE(fakecsp::S().calls.empty()) << bad;
  }
}

// The handles the provider made come back as it made them, each its own;
// 0 is nobody's handle, and passes only where the interface takes 0 for "no
// key" or "no hash".
TEST_F(SerializeCSPTest, MadeHandlesComeBackAndZeroIsNobodys) {
  u64 ctx = 0, user = 0, made = 0, hash = 0, derived = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, nullptr, 0), 0u);
  ASSERT_EQ(a_->GetUserKey(ctx, 2, &user), 0u);
  ASSERT_EQ(a_->GenKey(ctx, 0x6610, 0, &made), 0u);
  ASSERT_EQ(a_->CreateHash(ctx, 0x8004, 0, 0, &hash), 0u);
  ASSERT_EQ(a_->DeriveKey(ctx, 0x6801, hash, 0, &derived), 0u);
  EXPECT_EQ(user, 0x12u);
  EXPECT_EQ(made, 0x100u);
  EXPECT_EQ(hash, 0x200u);
  EXPECT_EQ(derived, 0x101u);
  u8 out[16];
  u32 n = sizeof out;
  for (const u64 key : {user, made, derived}) {
    n = sizeof out;
    EXPECT_EQ(a_->GetKeyParam(ctx, key, 8, out, &n, 0), 0u) << key;
  }
  n = 0;
  EXPECT_EQ(a_->SignHash(ctx, hash, 2, nullptr, 0, nullptr, &n), 0u);
  // Requests built by hand, so that the server alone decides.
  struct Row {
    u32 call;
    Bytes items;
  };
  const std::vector<Row> zero = {
      {0x205, Cat({N1(1), N1(0), N1(8), B({0, 0, 0, 0}), N1(0)})},
      {0x207, Cat({N1(1), N1(0), N1(4), B({0, 0, 0, 0}), N1(0)})},
      {0x20B, Cat({N1(1), N(2, 0x6801), N1(0), N1(0)})},
      {0x20D, Cat({N1(1), N1(0), N1(0), N1(6), N1(0), BLen(0)})},
      {0x213, Cat({N1(1), N1(0), B({'a'}), N1(0)})},
      {0x216, Cat({N1(1), N1(0), N1(2), N1(0), BLen(0)})},
      {0x218, Cat({N1(1), N1(0), N1(0), N(5, 1), N1(0), B({1}), N1(16)})},
      {0x20F, Cat({N1(1), N1(0)})},
      {0x215, Cat({N1(1), N1(0)})},
  };
  fakecsp::S().calls.clear();
  for (const Row& row : zero) EXPECT_EQ(a_->Raw(row.call, row.items), kCspFail) << std::hex << row.call;
  EXPECT_TRUE(fakecsp::S().calls.empty());
  // Where 0 means none: an export under no key, an encryption with no hash.
  n = 0;
  EXPECT_EQ(a_->ExportKey(ctx, made, 0, 6, 0, nullptr, &n), 0u);
  std::memcpy(out, "abc", 3);
  n = 3;
  EXPECT_EQ(a_->Encrypt(ctx, made, 0, true, 0, out, &n, sizeof out), 0u);
  EXPECT_EQ(fakecsp::S().calls, (std::vector<std::string>{"CPExportKey", "CPEncrypt"}));
}

TEST_F(SerializeCSPTest, AShortBufferBringsBackTheNeededLength) {
  u64 ctx = 0, hash = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, nullptr, 0), 0u);
  ASSERT_EQ(a_->CreateHash(ctx, 0x8004, 0, 0, &hash), 0u);
  u8 out[8] = {};
  u32 n = 4;
  EXPECT_EQ(a_->GetProvParam(ctx, 4, out, &n, 0), kCspMoreData);
  EXPECT_EQ(n, 14u);
  n = sizeof out;
  EXPECT_EQ(a_->SignHash(ctx, hash, 2, nullptr, 0, out, &n), kCspMoreData);
  EXPECT_EQ(n, 64u);
  // Encrypt: room for 8 bytes, 12 needed.
  u8 data[8] = {1, 2, 3, 4};
  n = 4;
  u64 key = 0;
  ASSERT_EQ(a_->GenKey(ctx, 0x6610, 0, &key), 0u);
  EXPECT_EQ(a_->Encrypt(ctx, key, 0, true, 0, data, &n, sizeof data), kCspMoreData);
  EXPECT_EQ(n, 12u);
}

TEST_F(SerializeCSPTest, ADeadContextIsOpenedAgainAtMostEveryTenSeconds) {
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  u64 ctx = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, "container-x", 5), 0u);
  a_->down = true;
  u32 n = 0;
  EXPECT_EQ(a_->GetProvParam(ctx, 4, nullptr, &n, 0), kSerializeFailed);
  EXPECT_EQ(a_->FindClientContext(ctx)->remote, 0u);
  EXPECT_GE(TraceLines::Count("SerializeCSP - Remote server is dead"), 1u);
  // The server is back, but the last attempt to reach it failed just now:
  // the call goes out with number 0 and the server refuses it.
  a_->down = false;
  n = 0;
  fakecsp::S().calls.clear();
  EXPECT_EQ(a_->GetProvParam(ctx, 4, nullptr, &n, 0), kCspFail);
  EXPECT_EQ(a_->lastItems, Cat({N1(0), N1(4), BLen(0), N1(0)}));
  EXPECT_TRUE(fakecsp::S().calls.empty());
  // Later the next use opens the context again, with its container and
  // flags, and the caller keeps its handle.
  a_->AllowRetry();
  fakecsp::S().lastContainer.clear();
  n = 0;
  EXPECT_EQ(a_->GetProvParam(ctx, 4, nullptr, &n, 0), 0u);
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(fakecsp::S().lastContainer, "container-x");
  EXPECT_EQ(fakecsp::S().acquireFlags, 5u);
  EXPECT_NE(a_->FindClientContext(ctx)->remote, 0u);
  EXPECT_EQ(a_->CountClientContexts(), 1u);
  EXPECT_EQ(TraceLines::Count("SerializeCSP - Reconnected remote server"), 1u);
  TraceSetCallback(nullptr);
}

TEST_F(SerializeCSPTest, CertificateStoresTravelAsText) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Store Travel", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  // The store is rebuilt for a provider of this process.
  Write(MainPath(), "[CSP]\n");
  CspFreeSettings();
  fakecsp::S().certificates = {der, MakeTestCertificate("/CN=Second", 30)};
  u64 ctx = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, nullptr, 0), 0u);
  CLoadCrypt32& crypt = LoadCrypt32();
  for (const bool noStore : {false, true}) {
    SCOPED_TRACE(noStore ? "certificate buffer" : "store handle");
    server_.SetNoStoreSupport(noStore);
    fakecsp::S().bufferRoom = 0;
    void* store = nullptr;
    u32 n = 8;
    ASSERT_EQ(a_->GetProvParam(ctx, kCspUserCertStore, reinterpret_cast<u8*>(&store), &n, 0), 0u);
    EXPECT_EQ(n, 8u);
    ASSERT_NE(store, nullptr);
    const WinCertContext* first = crypt.CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::vector<u8>(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded), der);
    const WinCertContext* second = crypt.CertEnumCertificatesInStore(store, first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(crypt.CertEnumCertificatesInStore(store, second), nullptr);
    crypt.CertCloseStore(store, 0);
    // The provider was asked for text with a buffer below the reply room.
    if (noStore) {
      EXPECT_GT(fakecsp::S().bufferRoom, 1000u);
    }
  }
  // A caller length of 7 fails after the round trip.
  const u32 sent = a_->sent;
  u8 small[8];
  u32 n = 7;
  EXPECT_EQ(a_->GetProvParam(ctx, kCspUserCertStore, small, &n, 0), kCspFail);
  EXPECT_EQ(a_->sent, sent + 1);
}

// Malformed records are skipped, each with its position; a text without
// its NUL is not read. The store that results may be empty.
TEST_F(SerializeCSPTest, CertificateStoreTextSkipsWhatItCannotRead) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Store Text", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  Write(MainPath(), "[CSP]\n");
  CspFreeSettings();
  fakecsp::S().certificates = {der};
  fakecsp::S().containers = {u"box-one"};
  void* source = fakecsp::UserStore();
  u32 length = 0;
  char* good = CertStoreToText(source, &length);
  LoadCrypt32().CertCloseStore(source, 0);
  ASSERT_NE(good, nullptr);
  const std::string record(good);
  std::free(good);
  // The certificate list's text form: eleven fields.
  ASSERT_EQ(std::count(record.begin(), record.end(), ','), 10);
  const std::string cert = record.substr(0, record.find(','));
  // A store keeps one copy of a certificate: the second is another one.
  const std::vector<u8> otherDer = MakeTestCertificate("/CN=Store Text Two", 30);
  char* other = Base64Encode(otherDer.data(), static_cast<u32>(otherDer.size()));
  ASSERT_NE(other, nullptr);
  const std::string cert2 = other;
  std::free(other);
  struct Row {
    std::string text;
    bool withNul;
    u32 certificates;
    std::vector<u32> bad;
  };
  const std::vector<Row> rows = {
      {"", true, 0, {}},
      {record, true, 1, {}},
      {record, false, 0, {}},
      {"%%%;" + record, true, 1, {0}},
      {cert + ";;" + cert2, true, 2, {1}},
      // Fields that do not decode read as absent or 0.
      {cert + ",a,b", true, 1, {}},
      {cert + ",,,1,2,x", true, 1, {}},
      {"MIIB", true, 0, {0}},
      {"AAAA;" + cert2 + ";" + record, true, 2, {0}},
      {record + ";" + cert2, true, 2, {}},
  };
  CLoadCrypt32& crypt = LoadCrypt32();
  TraceSetCallback(TraceLines::Collect);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 20));
    TraceLines::Clear();
    std::vector<u8> bytes(row.text.begin(), row.text.end());
    if (row.withNul) bytes.push_back(0);
    void* store = CertMemoryStoreFromText(bytes.data(), static_cast<u32>(bytes.size()));
    ASSERT_NE(store, nullptr);
    u32 count = 0;
    for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
         c = crypt.CertEnumCertificatesInStore(store, c))
      ++count;
    EXPECT_EQ(count, row.certificates);
    EXPECT_EQ(CertStoreTrace(store), row.certificates);
    for (u32 at : row.bad)
      EXPECT_EQ(TraceLines::Count("CSP - Bad certificate store data at position " + std::to_string(at)), 1u);
    EXPECT_EQ(TraceLines::Count("CSP - Bad certificate store data"), row.bad.size());
    crypt.CertCloseStore(store, 0);
  }
  // The certificate's key-provider record came through and is traced.
  TraceLines::Clear();
  std::vector<u8> bytes(record.begin(), record.end());
  bytes.push_back(0);
  void* store = CertMemoryStoreFromText(bytes.data(), static_cast<u32>(bytes.size()));
  const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(c, nullptr);
  CertKeyProvData data;
  ASSERT_TRUE(CertGetKeyProvInfo(c, &data));
  EXPECT_EQ(data.containerName, "box-one");
  crypt.CertFreeCertificateContext(c);
  EXPECT_EQ(CertStoreTrace(store), 1u);
  // With the friendly name the provider gives it.
  EXPECT_EQ(TraceLines::Count("CSP - Certificate 'Fake Provider' 'box-one' 'Store Text (Store Text)' '' ''"),
            1u);
  crypt.CertCloseStore(store, 0);
}

// The trace names provider, container, description, reader and token
// serial of a certificate with key-provider information, else its friendly
// name and index.
TEST_F(SerializeCSPTest, CertificateStoreTraceNamesEachCertificate) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Traced One", 30);
  const std::vector<u8> der2 = MakeTestCertificate("/CN=Traced Two", 30);
  if (der.empty() || der2.empty()) GTEST_SKIP() << "no openssl program";
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  const WinCertContext* first = nullptr;
  ASSERT_TRUE(crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der.data(),
                                                     static_cast<u32>(der.size()), kWinCertStoreAddAlways, &first));
  WinCryptKeyProvInfo info{};
  std::u16string container = u"box-one", provider = u"Fake Provider";
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = 1;
  info.dwKeySpec = 2;
  ASSERT_TRUE(crypt.CertSetCertificateContextProperty(first, kWinCertKeyProvInfoPropId, 0, &info));
  const char16_t description[] = u"Signing key";
  WinCryptBlob blob{sizeof description, reinterpret_cast<u8*>(const_cast<char16_t*>(description))};
  ASSERT_TRUE(crypt.CertSetCertificateContextProperty(first, 13, 0, &blob));
  char reader[] = "Reader 0";
  blob = {sizeof reader, reinterpret_cast<u8*>(reader)};
  ASSERT_TRUE(crypt.CertSetCertificateContextProperty(first, 0x8001, 0, &blob));
  char serial[] = "12345678";
  blob = {sizeof serial, reinterpret_cast<u8*>(serial)};
  ASSERT_TRUE(crypt.CertSetCertificateContextProperty(first, 0x8002, 0, &blob));
  crypt.CertFreeCertificateContext(first);
  ASSERT_TRUE(crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der2.data(),
                                                     static_cast<u32>(der2.size()), kWinCertStoreAddAlways, nullptr));
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  EXPECT_EQ(CertStoreTrace(store), 2u);
  EXPECT_EQ(TraceLines::Count("CSP - Certificate 'Fake Provider' 'box-one' 'Signing key' 'Reader 0' '12345678'"), 1u);
  EXPECT_EQ(TraceLines::Count("CSP - Certificate 'Traced Two (Traced Two)' in store at index 1 (" +
                              std::to_string(der2.size()) + " bytes)"),
            1u);
  EXPECT_EQ(CertStoreTrace(nullptr), 0u);
  crypt.CertCloseStore(store, 0);
}

// The window station a new context gets is the sender's as the transport
// saw it; frames handed over in the process have no such sender, and the
// Hello's own text is never used.
TEST_F(SerializeCSPTest, TheHellosWindowStationTextNeverReachesTheProvider) {
  auto c = std::make_unique<CCspTestClient>(&server_);
  ASSERT_TRUE(c->InitializeProvider(&config_, false, true, nullptr));
  c->SetWinStation("WinSta-Forged");
  ASSERT_EQ(c->SendHello(), 0u);
  u64 ctx = 0;
  ASSERT_EQ(c->AcquireContext(&ctx, nullptr, 0), 0u);
  EXPECT_TRUE(fakecsp::S().winStations.empty());
  EXPECT_EQ(c->ReleaseContext(ctx, 0), 0u);
}

TEST_F(SerializeCSPTest, HostileItemsAreRefused) {
  u64 ctx = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, nullptr, 0), 0u);
  // Requests built by hand: missing items, a text without its NUL.
  struct Row {
    u32 call;
    Bytes items;
  };
  const std::vector<Row> rows = {
      {0x201, Cat({N1(0)})},
      {0x201, Bytes{8, 3, 0, 0, 0, 'a', 'b', 'c', 1, 4, 0, 0, 0, 0, 0, 0, 0}},
      {0x203, Cat({N1(1), N1(4)})},
      {0x216, Cat({N1(1), N1(0), N1(2)})},
      {0x218, Cat({N1(1), N1(0), N1(0), N(5, 1), N1(0), B({1}), N1(0x7FFFFFFF)})},
      {0x21A, Cat({N1(1)})},
      {0x2F0, Cat({N1(1)})},
  };
  for (const Row& row : rows) {
    u32 used = 1;
    EXPECT_EQ(a_->Raw(row.call, row.items, &used), kCspFail) << std::hex << row.call;
    EXPECT_EQ(used, 0u);
  }
}

TEST_F(SerializeCSPTest, AlgorithmEnumerationsAreAnsweredHere) {
  u64 ctx = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, nullptr, 0), 0u);
  const u32 sent = a_->sent;
  u8 record[88] = {};
  u32 n = 0;
  // The two-call rule: the size, then a short buffer keeps length and
  // position, then the rows.
  ASSERT_EQ(a_->GetProvParam(ctx, kCspEnumAlgs, nullptr, &n, kCspCryptFirst), 0u);
  EXPECT_EQ(n, 32u);
  n = 31;
  EXPECT_EQ(a_->GetProvParam(ctx, kCspEnumAlgs, record, &n, kCspCryptFirst), kCspMoreData);
  EXPECT_EQ(n, 31u);
  std::vector<u32> ids;
  for (u32 flags = kCspCryptFirst;; flags = 0) {
    n = 32;
    const u32 result = a_->GetProvParam(ctx, kCspEnumAlgs, record, &n, flags);
    if (result != 0) {
      EXPECT_EQ(result, kCspNoMoreItems);
      break;
    }
    ids.push_back(record[0] | (record[1] << 8));
  }
  EXPECT_EQ(ids.size(), 13u);
  EXPECT_EQ(ids.front(), 0x6602u);
  EXPECT_EQ(ids.back(), 0x6610u);
  // The extended form keeps a position of its own.
  n = 88;
  ASSERT_EQ(a_->GetProvParam(ctx, kCspEnumAlgsEx, record, &n, kCspCryptFirst), 0u);
  ASSERT_EQ(a_->GetProvParam(ctx, kCspEnumAlgsEx, record, &n, 0), 0u);
  EXPECT_EQ(n, 88u);
  EXPECT_EQ(record[0] | (record[1] << 8), 0x6801);
  EXPECT_STREQ(reinterpret_cast<char*>(record + 48), "RSA Data Security's RC4");
  n = 32;
  EXPECT_EQ(a_->GetProvParam(ctx, kCspEnumAlgs, record, &n, 0), kCspNoMoreItems);
  EXPECT_EQ(a_->sent, sent);
  // Switched off, the server answers (the fake provider does not know it).
  a_->SetMinimizeActive(false);
  n = 32;
  EXPECT_EQ(a_->GetProvParam(ctx, kCspEnumAlgs, record, &n, kCspCryptFirst), 0x80090027u);
  EXPECT_EQ(a_->sent, sent + 1);
}

TEST_F(SerializeCSPTest, TheProviderNameIsAnsweredHereWhenTheProviderIsOn) {
  u64 ctx = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, nullptr, 0), 0u);
  char name[32] = {};
  u32 n = sizeof name;
  // No section "CSP" here: the server's provider answers.
  ASSERT_EQ(a_->GetProvParam(ctx, kCspName, reinterpret_cast<u8*>(name), &n, 0), 0u);
  EXPECT_STREQ(name, "Fake Provider");
  Write(MainPath(), "[CSP]\nProviderType=1\n");
  CspFreeSettings();  // as in a new process
  const u32 sent = a_->sent;
  n = 0;
  ASSERT_EQ(a_->GetProvParam(ctx, kCspName, nullptr, &n, 0), 0u);
  EXPECT_EQ(n, 10u);
  n = 4;
  EXPECT_EQ(a_->GetProvParam(ctx, kCspName, reinterpret_cast<u8*>(name), &n, 0), kCspMoreData);
  EXPECT_EQ(n, 10u);
  n = sizeof name;
  ASSERT_EQ(a_->GetProvParam(ctx, kCspName, reinterpret_cast<u8*>(name), &n, 0), 0u);
  EXPECT_STREQ(name, "Vemox CSP");
  EXPECT_EQ(a_->sent, sent);
}

TEST_F(SerializeCSPTest, ContainersAreEnumeratedFromTheUserStore) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Containers", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  fakecsp::S().certificates = {der, MakeTestCertificate("/CN=No Container", 30), MakeTestCertificate("/CN=Third", 30)};
  fakecsp::S().containers = {u"box-one", u"", u"box-three"};
  Write(MainPath(), "[CSP]\n");
  CspFreeSettings();
  u64 ctx = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, nullptr, 0), 0u);
  for (const bool noStore : {false, true}) {
    SCOPED_TRACE(noStore ? "certificate buffer" : "store handle");
    server_.SetNoStoreSupport(noStore);
    const u32 sent = a_->sent;
    char name[64] = {};
    // A length query stays on the certificate.
    u32 n = 0;
    ASSERT_EQ(a_->GetProvParam(ctx, kCspEnumContainers, nullptr, &n, kCspCryptFirst), 0u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(a_->sent, sent + 1);  // the store came from the server
    n = 3;
    EXPECT_EQ(a_->GetProvParam(ctx, kCspEnumContainers, reinterpret_cast<u8*>(name), &n, 0), kCspMoreData);
    EXPECT_EQ(n, 8u);
    n = sizeof name;
    ASSERT_EQ(a_->GetProvParam(ctx, kCspEnumContainers, reinterpret_cast<u8*>(name), &n, 0), 0u);
    EXPECT_STREQ(name, "box-one");
    // A certificate without a key container fails and is passed over.
    n = sizeof name;
    EXPECT_EQ(a_->GetProvParam(ctx, kCspEnumContainers, reinterpret_cast<u8*>(name), &n, 0), 1627u);
    n = sizeof name;
    ASSERT_EQ(a_->GetProvParam(ctx, kCspEnumContainers, reinterpret_cast<u8*>(name), &n, 0), 0u);
    EXPECT_STREQ(name, "box-three");
    n = sizeof name;
    EXPECT_EQ(a_->GetProvParam(ctx, kCspEnumContainers, reinterpret_cast<u8*>(name), &n, 0), kCspNoMoreItems);
    EXPECT_EQ(a_->sent, sent + 1);
  }
  // A fresh enumeration of a client that never had a store: none.
  u64 other = 0;
  ASSERT_EQ(b_->AcquireContext(&other, nullptr, 0), 0u);
  char name[64];
  u32 n = sizeof name;
  EXPECT_EQ(b_->GetProvParam(other, kCspEnumContainers, reinterpret_cast<u8*>(name), &n, 0), kCspNoMoreItems);
}

TEST_F(SerializeCSPTest, AThumbprintContainerTakesItsCertificateFromTheWrappingList) {
  // The list of this process, not the cache service's.
  const u32 mask = ctx_->serviceClientMask;
  ctx_->serviceClientMask = kServiceMaskNone;
  struct Restore {
    ProcessContext* ctx;
    u32 mask;
    ~Restore() { ctx->serviceClientMask = mask; }
  } restore{ctx_, mask};
  const std::vector<u8> der = MakeTestCertificate("/CN=Wrapped Key", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  char thumbprint[41];
  ASSERT_TRUE(CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), thumbprint, sizeof thumbprint));
  const std::string container = std::string(thumbprint) + " (Token)";
  u64 ctx = 0, key = 0, hash = 0;
  ASSERT_EQ(a_->AcquireContext(&ctx, container.c_str(), 0), 0u);
  ASSERT_EQ(a_->GetUserKey(ctx, 2, &key), 0u);
  ASSERT_EQ(a_->CreateHash(ctx, 0x800C, 0, 0, &hash), 0u);
  std::vector<u8> out(2048);
  for (const bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "in the list" : "not in the list");
    if (wrapped) {
      SetModeWrapping(true);
      ASSERT_TRUE(BuildWrapRecord("CSP", container.c_str(), "Reader", 2, "Token", "1234", 0, der.data(),
                                  static_cast<u32>(der.size())));
    }
    const u32 sent = a_->sent;
    u32 n = 0;
    const u32 certificate = a_->GetKeyParam(ctx, key, kCspKeyCertificate, nullptr, &n, 0);
    u32 signature = 0;
    const u32 sign = a_->SignHash(ctx, hash, 2, nullptr, 0, nullptr, &signature);
    if (!wrapped) {
      // The fake provider knows neither: both went out.
      EXPECT_EQ(certificate, 0x80090027u);
      EXPECT_EQ(sign, 0u);
      EXPECT_EQ(signature, 64u);
      EXPECT_EQ(a_->sent, sent + 2);
      continue;
    }
    EXPECT_EQ(certificate, 0u);
    EXPECT_EQ(n, der.size());
    n = static_cast<u32>(out.size());
    ASSERT_EQ(a_->GetKeyParam(ctx, key, kCspKeyCertificate, out.data(), &n, 0), 0u);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + n), der);
    n = 10;
    EXPECT_EQ(a_->GetKeyParam(ctx, key, kCspKeyCertificate, out.data(), &n, 0), kCspMoreData);
    EXPECT_EQ(n, der.size());
    // A P-256 key: 32 bytes, and only a size query is answered here.
    EXPECT_EQ(sign, 0u);
    EXPECT_EQ(signature, 32u);
    EXPECT_EQ(a_->sent, sent);
    signature = static_cast<u32>(out.size());
    ASSERT_EQ(a_->SignHash(ctx, hash, 2, nullptr, 0, out.data(), &signature), 0u);
    EXPECT_EQ(a_->sent, sent + 1);
  }
}

}  // namespace
