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
#include "RpcServeFuzz.h"
#include "pkcs11/FunctionListLayout.h"
#include "rpc/SerializePKCS11.h"

namespace fuzz {

// Every entry answers 0 and leaves its outputs as they came; a new session
// gets the next handle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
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
#pragma GCC diagnostic pop

using CFuzzPkcs11Client = CDirectClient<CSerializePKCS11>;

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
  const char* const ids[2] = {Pkcs11Fuzz().clients[0]->GetConnectionId(), Pkcs11Fuzz().clients[1]->GetConnectionId()};
  RpcServeFrame(Pkcs11Fuzz().server, ids, 0x01, 0x50, data, size, random);
}

}  // namespace fuzz
