// Hostile PKCS#11 request frames to the serving side: truncated items,
// wrong lengths, unknown call numbers and session handles, over a function
// list whose entries accept everything (so every reply path runs). The
// serving side must answer with an error or a reply inside its capacity,
// never read or write outside the frame; a broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "pkcs11/FunctionListLayout.h"
#include "rpc/SerializePKCS11.h"

namespace fuzz {

inline void Pkcs11Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Every entry answers 0 and leaves its outputs as they came; a new session
// gets the next handle.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-parameter"
inline const CK_FUNCTION_LIST* Pkcs11AcceptingList() {
  static CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l;
    std::memset(&l, 0, sizeof l);
#define VEMOX_FUZZ_ACCEPT(field, name, trace, rule, params, args) \
  l.field = [] params -> CK_RV { return CKR_OK; };
    VEMOX_PKCS11_FUNCTIONS(VEMOX_FUZZ_ACCEPT)
#undef VEMOX_FUZZ_ACCEPT
    l.C_OpenSession = [](CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) -> CK_RV {
      static u32 next = 0;
      *session = ++next ? next : ++next;
      return CKR_OK;
    };
    return l;
  }();
  return &list;
}
#pragma clang diagnostic pop

// A serving object whose connection records are the ids it was sent (a
// few at most, so that sessions live on between inputs).
class CFuzzPkcs11Server : public CSerializePKCS11 {
 public:
  bool FindConnection(const char* id, void** connection) override {
    if (records_.size() >= 8 && !records_.count(id)) return false;
    std::unique_ptr<int>& record = records_[id];
    if (!record) record = std::make_unique<int>(0);
    *connection = record.get();
    return true;
  }

 private:
  std::map<std::string, std::unique_ptr<int>> records_;
};

inline CFuzzPkcs11Server& Pkcs11Server() {
  static CFuzzPkcs11Server server;
  if (!server.IsInitialized()) {
    server.Initialize(nullptr, true, true);
    server.SetMaxTransmitSize(16 * 1024);
    server.SetSessionLimit(4);
    server.SetFunctionList(Pkcs11AcceptingList());
  }
  return server;
}

inline void RpcPkcs11FuzzOne(const uint8_t* data, size_t size, Random& random) {
  std::vector<u8> frame(data, data + size);
  // Most frames become calls of this component on a known connection, so
  // that the serving operations read the hostile items.
  if (frame.size() >= kConnectionHeaderSize && random.Below(4) != 0) {
    frame[0] = static_cast<u8>(random.Below(0x50));
    frame[1] = 0x01;
    frame[2] = frame[3] = 0;
    for (u32 i = 4; i < 4 + kConnectionIdLength; ++i) frame[i] = static_cast<u8>('A' + random.Below(2));
    frame[4 + kConnectionIdLength] = 0;
  }
  std::vector<u8> reply(random.Below(4096) + 1);
  u32 length = static_cast<u32>(reply.size());
  const bool answered =
      Pkcs11Server().OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  Pkcs11Require(length <= reply.size());
  if (answered && length) Pkcs11Require(length >= 8);
}

}  // namespace fuzz
