// Hostile key storage request frames to the serving side: truncated items,
// wrong lengths and tags, hostile packed forms, unknown call numbers,
// provider numbers and key handles, over a function table whose functions
// accept everything and fill what they are given. The serving side must
// answer with an error or a reply inside its capacity, never read or write
// outside the frame; a broken invariant traps, both under libFuzzer and in
// the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "RpcServeFuzz.h"
#include "rpc/KspMemory.h"
#include "rpc/SerializeKSP.h"

namespace fuzz {

inline void RpcKspRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline KspHandle RpcKspNext() {
  static KspHandle next = (KspHandle{1} << 32) + 0x40;
  return ++next;
}

inline u32 RpcKspFill(u8* output, u32 room, u32* result) {
  if (output && room) std::memset(output, 0x5A, room);
  *result = output ? room : 40;
  return 0;
}

inline const KspFunctionTable* RpcKspAcceptingTable() {
  static KspFunctionTable t = [] {
    KspFunctionTable f{};
    f.OpenProvider = [](KspHandle* p, const char16_t*, u32) -> u32 { return *p = RpcKspNext(), 0; };
    f.OpenKey = [](KspHandle, KspHandle* k, const char16_t*, u32, u32) -> u32 { return *k = RpcKspNext(), 0; };
    f.CreatePersistedKey = [](KspHandle, KspHandle* k, const char16_t*, const char16_t*, u32, u32) -> u32 {
      return *k = RpcKspNext(), 0;
    };
    f.GetProviderProperty = [](KspHandle, const char16_t*, u8* o, u32 n, u32* r, u32) -> u32 {
      return RpcKspFill(o, n, r);
    };
    f.GetKeyProperty = [](KspHandle, KspHandle, const char16_t*, u8* o, u32 n, u32* r, u32) -> u32 {
      return RpcKspFill(o, n, r);
    };
    f.SetProviderProperty = [](KspHandle, const char16_t*, const u8* in, u32 n, u32) -> u32 {
      RpcKspRequire(n == 0 || in);
      return 0;
    };
    f.SetKeyProperty = [](KspHandle, KspHandle, const char16_t*, const u8* in, u32 n, u32) -> u32 {
      RpcKspRequire(n == 0 || in);
      return 0;
    };
    f.FinalizeKey = [](KspHandle, KspHandle, u32) -> u32 { return 0; };
    f.DeleteKey = [](KspHandle, KspHandle, u32) -> u32 { return 0; };
    f.FreeProvider = [](KspHandle) -> u32 { return 0; };
    f.FreeKey = [](KspHandle, KspHandle) -> u32 { return 0; };
    f.FreeBuffer = [](void* b) -> u32 {
      KspFree(b);
      return 0;
    };
    auto cipher = [](KspHandle, KspHandle, const u8* in, u32 n, const void*, u8* o, u32 room, u32* r, u32) -> u32 {
      RpcKspRequire(n == 0 || in);
      return RpcKspFill(o, room, r);
    };
    f.Encrypt = cipher;
    f.Decrypt = cipher;
    f.IsAlgSupported = [](KspHandle, const char16_t*, u32) -> u32 { return 0; };
    f.EnumAlgorithms = [](KspHandle, u32, u32* count, KspAlgorithmName** list, u32) -> u32 {
      auto* names = static_cast<KspAlgorithmName*>(KspAllocate(sizeof(KspAlgorithmName) + 8));
      auto* text = reinterpret_cast<char16_t*>(names + 1);
      std::memcpy(text, u"RSA", 8);
      names[0] = {text, 3, 0x14, 0};
      *count = 1;
      *list = names;
      return 0;
    };
    f.EnumKeys = [](KspHandle, const char16_t*, KspKeyName** name, void** state, u32) -> u32 {
      static int position = 0;
      auto* record = static_cast<KspKeyName*>(KspAllocate(sizeof(KspKeyName) + 12));
      auto* text = reinterpret_cast<char16_t*>(record + 1);
      std::memcpy(text, u"RSA", 8);
      std::memcpy(text + 4, u"k", 4);
      *record = {text + 4, text, 0, 0};
      *name = record;
      *state = &position;
      return 0;
    };
    f.ImportKey = [](KspHandle, KspHandle, const char16_t*, const KspBufferDesc*, KspHandle* k, const u8* d, u32 n,
                     u32) -> u32 {
      RpcKspRequire(n == 0 || d);
      return *k = RpcKspNext(), 0;
    };
    f.ExportKey = [](KspHandle, KspHandle, KspHandle, const char16_t*, const KspBufferDesc*, u8* o, u32 n, u32* r,
                     u32) -> u32 { return RpcKspFill(o, n, r); };
    f.SignHash = [](KspHandle, KspHandle, const void*, const u8* h, u32 hn, u8* o, u32 n, u32* r, u32) -> u32 {
      RpcKspRequire(hn == 0 || h);
      return RpcKspFill(o, n, r);
    };
    f.VerifySignature = [](KspHandle, KspHandle, const void*, const u8* h, u32 hn, const u8* s, u32 sn,
                           u32) -> u32 {
      RpcKspRequire((hn == 0 || h) && (sn == 0 || s));
      return 0;
    };
    f.PromptUser = [](KspHandle, KspHandle, const char16_t*, u32) -> u32 { return 0; };
    f.NotifyChangeKey = [](KspHandle, KspHandle* e, u32) -> u32 { return *e = 1, 0; };
    f.SecretAgreement = [](KspHandle, KspHandle, KspHandle, KspHandle* s, u32) -> u32 {
      return *s = RpcKspNext(), 0;
    };
    f.DeriveKey = [](KspHandle, KspHandle, const char16_t*, const KspBufferDesc*, u8* o, u32 n, u32* r,
                     u32) -> u32 { return RpcKspFill(o, n, r); };
    f.FreeSecret = [](KspHandle, KspHandle) -> u32 { return 0; };
    return f;
  }();
  return &t;
}

using CFuzzKspClient = CDirectClient<CSerializeKSP>;

struct KspFuzzSetup {
  CSerializeKSP server;
  std::unique_ptr<CFuzzKspClient> clients[2];
};

inline KspFuzzSetup& KspFuzz() {
  static KspFuzzSetup setup;
  if (!setup.server.IsInitialized()) {
    setup.server.InitializeProvider(nullptr, true, true, RpcKspAcceptingTable());
    setup.server.SetMaxTransmitSize(16 * 1024);
    for (auto& client : setup.clients) {
      client = std::make_unique<CFuzzKspClient>(&setup.server);
      client->InitializeProvider(nullptr, false, true, nullptr);
      client->SendHello();
      // A provider, a key and a secret on each connection.
      KspHandle provider = 0, key = 0, secret = 0;
      client->OpenProvider(&provider, u"fuzz", 0);
      client->OpenKey(provider, &key, u"k", 0, 0);
      client->SecretAgreement(provider, key, key, &secret, 0);
    }
  }
  return setup;
}

inline void RpcKspFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const char* const ids[2] = {KspFuzz().clients[0]->GetConnectionId(), KspFuzz().clients[1]->GetConnectionId()};
  RpcServeFrame(KspFuzz().server, ids, 0x07, 0x1D, data, size, random);
}

}  // namespace fuzz
