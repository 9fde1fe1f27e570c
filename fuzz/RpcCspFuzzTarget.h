// Hostile CryptoAPI request frames to the serving side: truncated items,
// wrong lengths and tags, unknown call numbers, extern context numbers and
// key handles, over a provider table whose functions accept everything and
// fill what they are given (so every reply path runs). The serving side
// must answer with an error or a reply inside its capacity, never read or
// write outside the frame; a broken invariant traps, both under libFuzzer
// and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "RpcServeFuzz.h"
#include "rpc/SerializeCSP.h"

namespace fuzz {

inline void CspRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Outputs get as many bytes as they have room for (0x5A), or a size query
// its answer; handles count up.
inline CspBool CspFill(u8* data, u32* length) {
  if (!length) return 1;
  if (data) {
    if (*length) std::memset(data, 0x5A, *length);
  } else {
    *length = 48;
  }
  return 1;
}

inline CspHandle CspNext() {
  static CspHandle next = 0x40;
  return ++next;
}

inline const CspFunctionTable* CspAcceptingTable() {
  static CspFunctionTable t = [] {
    CspFunctionTable f{};
    f.CPAcquireContext = [](CspHandle* p, const char*, u32, void*) -> CspBool { return *p = CspNext(), 1; };
    f.CPCreateHash = [](CspHandle, u32, CspHandle, u32, CspHandle* h) -> CspBool { return *h = CspNext(), 1; };
    f.CPDecrypt = [](CspHandle, CspHandle, CspHandle, CspBool, u32, u8* d, u32* n) -> CspBool {
      return CspFill(d, n);
    };
    f.CPDeriveKey = [](CspHandle, u32, CspHandle, u32, CspHandle* k) -> CspBool { return *k = CspNext(), 1; };
    f.CPDestroyHash = [](CspHandle, CspHandle) -> CspBool { return 1; };
    f.CPDestroyKey = [](CspHandle, CspHandle) -> CspBool { return 1; };
    f.CPDuplicateHash = [](CspHandle, CspHandle, u32*, u32, CspHandle* h) -> CspBool {
      return *h = CspNext(), 1;
    };
    f.CPDuplicateKey = [](CspHandle, CspHandle, u32*, u32, CspHandle* k) -> CspBool {
      return *k = CspNext(), 1;
    };
    // Encrypt fills the room the buffer length gives.
    f.CPEncrypt = [](CspHandle, CspHandle, CspHandle, CspBool, u32, u8* d, u32* n, u32 room) -> CspBool {
      if (d && room) std::memset(d, 0x33, room);
      *n = room;
      return 1;
    };
    f.CPExportKey = [](CspHandle, CspHandle, CspHandle, u32, u32, u8* d, u32* n) -> CspBool {
      return CspFill(d, n);
    };
    f.CPGenKey = [](CspHandle, u32, u32, CspHandle* k) -> CspBool { return *k = CspNext(), 1; };
    f.CPGenRandom = [](CspHandle, u32 n, u8* b) -> CspBool {
      if (n) std::memset(b, 0xA5, n);
      return 1;
    };
    f.CPGetHashParam = [](CspHandle, CspHandle, u32, u8* d, u32* n, u32) -> CspBool { return CspFill(d, n); };
    f.CPGetKeyParam = [](CspHandle, CspHandle, u32, u8* d, u32* n, u32) -> CspBool { return CspFill(d, n); };
    f.CPGetProvParam = [](CspHandle, u32, u8* d, u32* n, u32) -> CspBool { return CspFill(d, n); };
    f.CPGetUserKey = [](CspHandle, u32, CspHandle* k) -> CspBool { return *k = CspNext(), 1; };
    f.CPHashData = [](CspHandle, CspHandle, const u8* d, u32 n, u32) -> CspBool {
      CspRequire(n == 0 || d != nullptr);
      return 1;
    };
    f.CPHashSessionKey = [](CspHandle, CspHandle, CspHandle, u32) -> CspBool { return 1; };
    f.CPImportKey = [](CspHandle, const u8* d, u32, CspHandle, u32, CspHandle* k) -> CspBool {
      CspRequire(d != nullptr);
      return *k = CspNext(), 1;
    };
    f.CPReleaseContext = [](CspHandle, u32) -> CspBool { return 1; };
    f.CPSetHashParam = [](CspHandle, CspHandle, u32, const u8*, u32) -> CspBool { return 1; };
    f.CPSetKeyParam = [](CspHandle, CspHandle, u32, const u8*, u32) -> CspBool { return 1; };
    f.CPSetProvParam = [](CspHandle, u32, const u8*, u32) -> CspBool { return 1; };
    f.CPSignHash = [](CspHandle, CspHandle, u32, const char16_t*, u32, u8* s, u32* n) -> CspBool {
      return CspFill(s, n);
    };
    f.CPVerifySignature = [](CspHandle, CspHandle, const u8* s, u32 n, CspHandle, const char16_t*,
                             u32) -> CspBool {
      CspRequire(n == 0 || s != nullptr);
      return 1;
    };
    return f;
  }();
  return &t;
}

using CFuzzCspClient = CDirectClient<CSerializeCSP>;

struct CspFuzzSetup {
  CSerializeCSP server;
  std::unique_ptr<CFuzzCspClient> clients[2];
};

inline CspFuzzSetup& CspFuzz() {
  static CspFuzzSetup setup;
  if (!setup.server.IsInitialized()) {
    setup.server.InitializeProvider(nullptr, true, true, CspAcceptingTable());
    setup.server.SetMaxTransmitSize(16 * 1024);
    for (auto& client : setup.clients) {
      client = std::make_unique<CFuzzCspClient>(&setup.server);
      client->InitializeProvider(nullptr, false, true, nullptr);
      client->SendHello();
      // A context and a key on each connection, so that mapped numbers
      // and owned handles are there to be found.
      u64 context = 0, key = 0, hash = 0;
      client->AcquireContext(&context, "fuzz-container", 0);
      client->GenKey(context, 0x6610, 0, &key);
      client->CreateHash(context, 0x8004, 0, 0, &hash);
    }
  }
  return setup;
}

inline void RpcCspFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const char* const ids[2] = {CspFuzz().clients[0]->GetConnectionId(), CspFuzz().clients[1]->GetConnectionId()};
  RpcServeFrame(CspFuzz().server, ids, 0x02, 0x1C, data, size, random);
}

}  // namespace fuzz
