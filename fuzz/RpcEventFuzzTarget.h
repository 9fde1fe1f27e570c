// Hostile event requests to the serving side: missing action texts and
// wait flags, token entries of every length, certificates that do not
// decode, waiting and background actions. The programs an action would
// run are stood in for; the item reading, the temporary output file and
// the action records run as they are.
#pragma once

#include "RpcServiceFuzzFrame.h"
#include "rpc/SerializeEvent.h"

namespace fuzz {

class CFuzzEvent : public CSerializeEvent {
 public:
  u32 RunToolCommand(const char*) override { return 0; }
  u32 RunEventActions(const char*, TokenListEntry*, const CertListEntry*, const char*) override { return 0; }
};

inline CFuzzEvent& EventFuzzServer() {
  static CFuzzEvent* server = [] {
    auto* s = new CFuzzEvent;
    s->InitializeEvent(nullptr, true, true, nullptr, "Console");
    s->SetMaxTransmitSize(16 * 1024);
    return s;
  }();
  return *server;
}

inline void RpcEventFuzzOne(const uint8_t* data, size_t size, Random& random) {
  ServiceFuzzOne(EventFuzzServer(), 0x500, 1, nullptr, data, size, random);
}

}  // namespace fuzz
