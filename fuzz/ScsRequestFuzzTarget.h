// The fuzz target of the signing service's request handling: the input as
// the bytes of one connection, cut into parts at random, fed to an
// instance that admits no origin (so no plug-in object is ever made). The
// header readers answer within the bytes, a reply is a whole HTTP reply
// (or "pong") that fits its buffer, and gathering never holds more than the
// transport's limit. A broken invariant traps, both under libFuzzer and in
// the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "browser/ScsRequest.h"
#include "browser/ServiceSCS.h"

namespace fuzz {

inline void ScsRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void ScsRequestFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const char* text = reinterpret_cast<const char*>(data);
  const u32 count = static_cast<u32>(size);
  const i32 body = ScsFindBodyOffset(text, count);
  ScsRequire(body == -1 || (body >= 4 && static_cast<u32>(body) <= count));
  u32 needed = 0;
  const bool complete = ScsIsRequestComplete(text, count, &needed);
  ScsRequire(complete == (count >= needed));
  ScsRequire(body < 0 ? needed >= count : needed >= static_cast<u32>(body));
  for (const char* name : {"Origin", "Content-Length", "Accept-Encoding", "Referer"}) {
    std::string value;
    if (ScsGetHeaderValue(text, count, name, &value) == ScsHeader::kFound) ScsRequire(value.size() < size);
  }
  ScsRequire(!ScsGetRequestOrigin(text, count).empty());

  static CServiceSCS* service = [] {
    auto* instance = new CServiceSCS(false);
    instance->SetMaxTransmitSize(kScsMinMaxSize);
    return instance;
  }();
  const u32 limit = service->GetMaxTransmitSize(false);
  std::vector<u8> reply(limit);
  for (u32 at = 0; at < count;) {
    const u32 part = 1 + random.Below(count - at);
    u32 replyLength = limit;
    service->HandleRequest(data + at, part, reply.data(), &replyLength);
    ScsRequire(replyLength <= limit);
    if (replyLength)
      ScsRequire((replyLength == 4 && std::memcmp(reply.data(), "pong", 4) == 0) ||
                 (replyLength > 17 && std::memcmp(reply.data(), "HTTP/1.1 200 OK\r\n", 17) == 0));
    at += part;
  }
}

}  // namespace fuzz
