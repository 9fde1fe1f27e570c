// Hostile remote-token request frames to the serving side: truncated items,
// wrong lengths and tags, unknown call numbers, over a local object whose
// operations accept everything (so every reply path runs). The serving side
// must answer with an error or a reply inside its capacity, never read or
// write outside the frame; a broken invariant traps, both under libFuzzer
// and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "RpcProtectFuzzTarget.h"
#include "rpc/SerializeRTK.h"

namespace fuzz {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Every operation answers 0 and fills what it is given.
class CAcceptingToken : public CRemoteTokenOperations {
 public:
  CK_RV Connect() override { return CKR_OK; }
  CK_RV Disconnect() override { return CKR_OK; }
  CK_RV Update(u32* value, char** text) override {
    *text = static_cast<char*>(std::calloc(1, 4));
    return CKR_OK;
  }
  CK_RV Read(const char* name, char** text) override {
    *text = name ? static_cast<char*>(std::calloc(1, std::strlen(name) + 1)) : nullptr;
    if (*text) std::memcpy(*text, name, std::strlen(name));
    return CKR_OK;
  }
  CK_RV Open(u32 value, const char* name, u32* handle) override {
    *handle = value;
    return CKR_OK;
  }
  CK_RV Close(u32 handle, u32* value) override {
    *value = handle;
    return CKR_OK;
  }
  CK_RV Status(u32 handle, u32* value, CK_BBOOL* flag) override {
    *value = handle;
    *flag = 1;
    return CKR_OK;
  }
  CK_RV Sign(const char*, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
             u32* outputLength) override {
    const u32 n = length < *outputLength ? length : *outputLength;
    if (n) std::memcpy(output, data, n);
    if (mechanism->ulParameterLen) ProtectRequire(mechanism->pParameter != nullptr);
    *outputLength = n;
    return CKR_OK;
  }
  CK_RV Decrypt(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                u32* outputLength) override {
    return Sign(keyName, mechanism, data, length, output, outputLength);
  }
  CK_RV DeriveKey(const char*, CK_MECHANISM*, u8* output, u32* outputLength) override {
    if (*outputLength) std::memset(output, 0x5A, *outputLength);
    return CKR_OK;
  }
};
#pragma GCC diagnostic pop

struct RtkFuzzSetup {
  CAcceptingToken local;
  CSerializeRTK server;
  std::unique_ptr<CFuzzProtectClient> clients[2];
};

inline RtkFuzzSetup& RtkFuzz() {
  static RtkFuzzSetup setup;
  if (!setup.server.IsInitialized()) {
    setup.server.Initialize(nullptr, true, true);
    setup.server.SetMaxTransmitSize(16 * 1024);
    setup.server.SetLocalWrapper(&setup.local);
    for (auto& client : setup.clients) {
      client = std::make_unique<CFuzzProtectClient>(&setup.server);
      client->Initialize(nullptr, false, true);
      client->SendHello();
    }
  }
  return setup;
}

inline void RpcRtkFuzzOne(const uint8_t* data, size_t size, Random& random) {
  std::vector<u8> frame(data, data + size);
  // Most frames become calls of this component on a known connection, so
  // that the serving handlers read the hostile items.
  if (frame.size() >= kConnectionHeaderSize && random.Below(4) != 0) {
    frame[0] = static_cast<u8>(random.Below(12));
    frame[1] = 0x08;
    frame[2] = frame[3] = 0;
    const char* id = RtkFuzz().clients[random.Below(2)]->GetConnectionId();
    if (id) std::memcpy(frame.data() + 4, id, kConnectionIdLength);
    frame[4 + kConnectionIdLength] = 0;
  }
  std::vector<u8> reply(random.Below(4096) + 1);
  u32 length = static_cast<u32>(reply.size());
  const bool answered =
      RtkFuzz().server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  ProtectRequire(length <= reply.size());
  if (answered && length) ProtectRequire(length >= 8);
}

}  // namespace fuzz
