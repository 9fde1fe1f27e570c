// The PKCS#11 load test of "-test other ": rounds of session, login, RSA
// key-pair generation on the token, a SHA-256 signature checked with the
// public key and the keys' destruction, in this process, in "-threads n"
// threads of it or in "-multi n" processes of the host program.
//
// Configuration read here:
//   [TestTool]  LoadTestPin  the PIN when none is given (default "907315")
#pragma once

#include "core/Types.h"

// At most this many threads or processes.
constexpr u32 kTestLoadMaxWorkers = 64;

struct TestLoadOptions {
  u32 rounds = 0;    // 0: 1
  u32 slotId = 0;    // 0: 100
  u32 keyBits = 0;   // 0: 4096
  u32 dataSize = 0;  // 0: 16384
  char pin[256] = {};
};

// One run; true when every round passed.
bool TestLoadRun(const TestLoadOptions& options);
// 0, or 1 when a run, a thread or a process failed or the count is out of
// range.
u32 TestLoadCommand(const char* text);
