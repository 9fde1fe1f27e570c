// Hostile PKCS#11 request frames to the serving side: truncated items,
// wrong lengths, unknown call numbers and session handles, over a function
// list whose entries accept everything (so every reply path runs). The
// serving side must answer with an error or a reply inside its capacity,
// never read or write outside the frame; a broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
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

// A client whose frames go straight to the serving object: its Hello
// makes the connection records the hostile frames then use.
class CFuzzPkcs11Client : public CSerializePKCS11 {
 public:
  explicit CFuzzPkcs11Client(CSerializePKCS11* server) : server_(server) {}
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    u32 received = *replyLength;
    if (!server_->OnReceive(frame, length, reply, &received) || received < kReplyHeadSize) {
      *replyLength = 0;
      return kSerializeFailed;
    }
    u32 result = 0;
    std::memcpy(&result, reply + 4, 4);
    std::memmove(reply, reply + kReplyHeadSize, received - kReplyHeadSize);
    *replyLength = received - kReplyHeadSize;
    return result;
  }

 private:
  CSerializePKCS11* server_;
};

struct Pkcs11FuzzSetup {
  CSerializePKCS11 server;
  std::unique_ptr<CFuzzPkcs11Client> clients[2];
};

inline Pkcs11FuzzSetup& Pkcs11Fuzz() {
  static Pkcs11FuzzSetup setup;
  if (!setup.server.IsInitialized()) {
    setup.server.Initialize(nullptr, true, true);
    setup.server.SetMaxTransmitSize(16 * 1024);
    setup.server.SetFunctionList(Pkcs11AcceptingList());
    for (auto& client : setup.clients) {
      client = std::make_unique<CFuzzPkcs11Client>(&setup.server);
      client->Initialize(nullptr, false, true);
      client->SendHello();
    }
  }
  return setup;
}

inline void RpcPkcs11FuzzOne(const uint8_t* data, size_t size, Random& random) {
  std::vector<u8> frame(data, data + size);
  // Most frames become calls of this component on a known connection, so
  // that the serving operations read the hostile items.
  if (frame.size() >= kConnectionHeaderSize && random.Below(4) != 0) {
    frame[0] = static_cast<u8>(random.Below(0x50));
    frame[1] = 0x01;
    frame[2] = frame[3] = 0;
    const char* id = Pkcs11Fuzz().clients[random.Below(2)]->GetConnectionId();
    if (id) std::memcpy(frame.data() + 4, id, kConnectionIdLength);
    frame[4 + kConnectionIdLength] = 0;
  }
  std::vector<u8> reply(random.Below(4096) + 1);
  u32 length = static_cast<u32>(reply.size());
  const bool answered =
      Pkcs11Fuzz().server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  Pkcs11Require(length <= reply.size());
  if (answered && length) Pkcs11Require(length >= 8);
}

}  // namespace fuzz
