// Hostile protected payloads: bytes handed to the unprotect step as they
// come, and payloads protected honestly and then changed at chosen places.
// An unchanged payload must come back as it went in, a changed or replayed
// one must be refused, and a frame on a protected connection must be
// answered inside the reply's capacity; a broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "RpcServeFuzz.h"
#include "rpc/SerializeProtection.h"
#include "rpc/SerializeRTK.h"

namespace fuzz {

inline void ProtectRequire(bool condition) {
  if (!condition) __builtin_trap();
}

using CFuzzProtectClient = CDirectClient<CSerializeRTK>;

struct ProtectFuzzSetup {
  CSerializeProtection sender, receiver;
  CSerializeRTK server;
  std::unique_ptr<CFuzzProtectClient> client;
};

inline ProtectFuzzSetup& ProtectFuzz() {
  static ProtectFuzzSetup setup;
  static bool ready = false;
  if (!ready) {
    ready = true;
    static const u8 material[] = "material of the fuzzed connection";
    for (CSerializeProtection* end : {&setup.sender, &setup.receiver}) {
      end->ReadProtectAlgorithm("none,aes-256-cbc");
      end->SetStaticProtection(material, sizeof material);
    }
    setup.receiver.SetServer(true);
    setup.server.Initialize(nullptr, true, true);
    setup.server.SetMaxTransmitSize(16 * 1024);
    setup.server.GetProtection()->SetStaticProtection(material, sizeof material);
    setup.client = std::make_unique<CFuzzProtectClient>(&setup.server);
    setup.client->Initialize(nullptr, false, true);
    setup.client->GetProtection()->SetStaticProtection(material, sizeof material);
    setup.client->SendHello();
  }
  return setup;
}

inline void RpcProtectFuzzOne(const uint8_t* data, size_t size, Random& random) {
  ProtectFuzzSetup& s = ProtectFuzz();
  const u8 header[] = "fuzzed frame header";
  // The bytes as a payload of their own.
  {
    std::vector<u8> payload(data, data + size);
    u32 length = static_cast<u32>(payload.size());
    SerializeProtection* record = s.receiver.Own();
    const u32 counter = record->counter;
    if (s.receiver.ProtectData(false, record, header, sizeof header, payload.data(), &length,
                               static_cast<u32>(payload.size()))) {
      ProtectRequire(length <= size && record->counter > counter);
    } else {
      ProtectRequire(record->counter == counter);
    }
  }
  // The bytes protected, then changed where the input says.
  {
    // The input may be an authentic payload (the fuzzer learns them from the
    // comparisons below) whose counter the receiver took: the sender goes on
    // from there, and a used-up counter starts both over.
    SerializeProtection* from = s.sender.Own();
    SerializeProtection* to = s.receiver.Own();
    // A request also keeps a counter for its reply: the last few are used up.
    if (to->counter >= 0xFFFFFFFC) {
      to->counter = 0;
      from->counter = 0;
    } else if (from->counter < to->counter) {
      from->counter = to->counter;
    }
    std::vector<u8> payload(size + kProtectOverhead);
    if (size) std::memcpy(payload.data(), data, size);
    u32 length = static_cast<u32>(size);
    ProtectRequire(s.sender.ProtectData(true, s.sender.Own(), header, sizeof header, payload.data(), &length,
                                        static_cast<u32>(payload.size())));
    const std::vector<u8> sent(payload.begin(), payload.begin() + length);
    std::vector<u8> changed = sent;
    const u32 changes = random.Below(3);
    for (u32 i = 0; i < changes; ++i)
      changed[random.Below(static_cast<u32>(changed.size()))] ^= static_cast<u8>(1 + random.Below(255));
    if (random.Below(4) == 0) changed.resize(random.Below(static_cast<u32>(changed.size())));
    const bool same = changed == sent;
    u32 received = static_cast<u32>(changed.size());
    const bool ok = s.receiver.ProtectData(false, s.receiver.Own(), header, sizeof header, changed.data(),
                                           &received, static_cast<u32>(changed.size()));
    ProtectRequire(ok == same);
    if (ok) ProtectRequire(received == size && (size == 0 || std::memcmp(changed.data(), data, size) == 0));
    // Once taken, the same payload is a replay.
    if (ok) {
      std::vector<u8> again = sent;
      u32 n = static_cast<u32>(again.size());
      ProtectRequire(!s.receiver.ProtectData(false, s.receiver.Own(), header, sizeof header, again.data(), &n,
                                             static_cast<u32>(again.size())));
    }
  }
  // The bytes as the payload of a frame on the protected connection.
  const char* id = s.client->GetConnectionId();
  if (!id) return;
  std::vector<u8> frame(kConnectionHeaderSize + size);
  frame[0] = static_cast<u8>(random.Below(12));
  frame[1] = 0x08;
  std::memcpy(frame.data() + 4, id, kConnectionIdLength);
  if (size) std::memcpy(frame.data() + kConnectionHeaderSize, data, size);
  std::vector<u8> reply(random.Below(4096) + 1);
  u32 replyLength = static_cast<u32>(reply.size());
  const bool answered =
      s.server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &replyLength);
  ProtectRequire(replyLength <= reply.size());
  if (answered && replyLength) ProtectRequire(replyLength >= 8);
}

}  // namespace fuzz
