// Hostile trace requests to the serving side: lines without their NUL,
// lines with and without blanks for the receipt time, copy targets of
// every shape, unknown calls, as this process and as another user. The
// trace file lies in a private folder of its own, emptied as it grows.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "RpcServiceFuzzFrame.h"
#include "core/Config.h"
#include "rpc/SerializeTrace.h"

namespace fuzz {

// Stop and Enable would end the run or write the configuration; a copy
// is judged but not made (it may replace any trace file of the machine).
class CFuzzTrace : public CSerializeTrace {
 public:
  u32 ServeTraceCopy(u8* items, u32 length, u32* replyLength) override {
    *replyLength = 0;
    char* target = nullptr;
    if (!GetAnsiRef(&target, items, length) || !target) return 6;
    return IsFitCopyTarget(target) ? 0 : 6;
  }
  u32 ServeTraceEnable(u8*, u32, u32* replyLength) override {
    *replyLength = 0;
    return 0;
  }
  u32 ServeTraceDisable(u8*, u32, u32* replyLength) override {
    *replyLength = 0;
    return 0;
  }
  u32 ServeTraceStop(u8*, u32, u32* replyLength) override {
    *replyLength = 0;
    return 0;
  }
};

struct TraceFuzzSetup {
  CFuzzTrace server;
  CConfig config;
  std::string path;
};

inline TraceFuzzSetup& TraceFuzz() {
  static TraceFuzzSetup* setup = [] {
    auto* s = new TraceFuzzSetup;
    char folder[] = "/tmp/vemox-trace-fuzz-XXXXXX";
    if (mkdtemp(folder)) {
      const std::string tmp = std::string(folder) + "/tmp";
      mkdir(tmp.c_str(), 0700);
      s->path = tmp + "/trace.txt";
    }
    const std::string text = "[Service Trace]\nFlushTimeout=0\nUpdateTime=1\n[Trace]\nMaxSize=1\n";
    s->config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    s->server.Initialize(&s->config, true, true);
    s->server.ReadTraceSettings(true, &s->config, s->path.c_str());
    s->server.SetMaxTransmitSize(16 * 1024);
    return s;
  }();
  return *setup;
}

inline void RpcTraceFuzzOne(const uint8_t* data, size_t size, Random& random) {
  static const CommunicationCaller other = [] {
    CommunicationCaller c;
    c.known = true;
    c.userId = 40001;
    return c;
  }();
  TraceFuzzSetup& s = TraceFuzz();
  ServiceFuzzOne(s.server, 0x600, 7, random.Coin() ? &other : nullptr, data, size, random);
  struct stat info {};
  if (!s.path.empty() && stat(s.path.c_str(), &info) == 0 && info.st_size > 4 * 1024 * 1024)
    unlink(s.path.c_str());
}

}  // namespace fuzz
