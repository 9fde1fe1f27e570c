// Shared pieces of the transport tests: a configuration root with its own
// shared-memory prefix (so no two tests or runs meet), captured trace
// lines, and an echo handler.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "rpc/Communication.h"

namespace rpc_test {

// Answers "echo:" and the request; a request "fail" gets no response.
struct EchoState {
  std::atomic<u32> calls{0};
  std::atomic<u32> delayMs{0};
  CommunicationCaller last;
};

inline bool Echo(void* context, const CommunicationCaller* caller, const u8* request, u32 length,
                 u8* response, u32* responseLength) {
  auto* state = static_cast<EchoState*>(context);
  ++state->calls;
  if (caller) state->last = *caller;
  if (state->delayMs) usleep(state->delayMs * 1000);
  if (length == 4 && std::memcmp(request, "fail", 4) == 0) return false;
  if (*responseLength < length + 5) return false;
  std::string copy(reinterpret_cast<const char*>(request), length);  // the response overlaps the request
  std::memcpy(response, "echo:", 5);
  std::memcpy(response + 5, copy.data(), length);
  *responseLength = length + 5;
  return true;
}

class CommunicationFixture : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    static std::atomic<u32> counter{0};
    prefix_ = "Global\\vtest" + std::to_string(getpid()) + "n" + std::to_string(++counter);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    UseSettings("");
  }
  void TearDown() override {
    RemoveLeftObjects();
    TraceSetCallback(nullptr);
    if (config_) ReleaseConfig(config_);
    config_ = nullptr;
    ConfigTestRoot::TearDown();
  }
  // The "Service" section of the tests: the prefix and the given lines.
  void UseSettings(const std::string& lines) {
    if (config_) ReleaseConfig(config_);
    std::string text = "[Service]\nSharedPrefix=" + prefix_ + "\n" + lines;
    Write(MainPath(), text);
    config_ = OpenConfigMemory(text.c_str(), static_cast<u32>(text.size()));
    ASSERT_NE(config_, nullptr);
  }

  // Processes that the tests kill never close their handles, so their
  // objects would stay in the shared-memory folder.
  void RemoveLeftObjects() const {
    std::string marker = prefix_.substr(prefix_.find('\\') + 1) + "-";
    if (DIR* dir = opendir("/dev/shm")) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("vemox.k32.", 0) == 0 && name.find(marker) != std::string::npos) {
          unlink(("/dev/shm/" + name).c_str());
        }
      }
      closedir(dir);
    }
  }

  std::string prefix_;
  CConfig* config_ = nullptr;
};

}  // namespace rpc_test
