// Token monitors of the logon code under several threads: each thread
// starts a monitor over the process's token list with a provider of its
// own (which checks and reads the list as the credential provider does),
// pauses it, lets it continue and stops it, over and over, while other
// threads pause and look at the monitors they do not own. Built with the
// thread sanitizer, a run shows whether start, pause and stop are safe.
//
//   vemox-monitor-stress [--seconds=N] [--threads=N]
//
// Everything lives in a private state root in /tmp, removed at the end.
// Exit status 0: every monitor started, ran and stopped.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ContextLifetime.h"
#include "logon/TokenMonitor.h"
#include "tokens/TokenList.h"

namespace {

std::atomic<bool> g_failed{false};

struct Provider {
  std::atomic<unsigned long> checks{0};
  std::atomic<unsigned long> updates{0};
  static bool Check(void* self) {
    ++static_cast<Provider*>(self)->checks;
    return TokenListRefreshForce();
  }
  static void Update(void* self, bool) {
    TokenListEntry entry{};
    u32 index = 0;
    while (TokenListNext(true, false, &entry, &index)) {
    }
    ++static_cast<Provider*>(self)->updates;
  }
};

const TokenMonitorCalls kCalls{Provider::Check, Provider::Update};

// The monitors the owners publish for the other threads to pause.
std::mutex g_lock;
std::vector<TokenMonitor*> g_shared;

void Owner(double seconds, unsigned long* rounds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && !g_failed) {
    Provider provider;
    TokenMonitor* monitor = nullptr;
    if (!TokenMonitorStart(*rounds % 2 == 0, &provider, &kCalls, &monitor) || !monitor) {
      std::fprintf(stderr, "FAIL: a monitor did not start\n");
      TokenMonitorStop(&monitor);
      g_failed = true;
      break;
    }
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_shared.push_back(monitor);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    TokenMonitorPause(monitor, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TokenMonitorPause(monitor, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    {
      std::lock_guard<std::mutex> guard(g_lock);
      for (size_t i = 0; i < g_shared.size(); ++i)
        if (g_shared[i] == monitor) g_shared.erase(g_shared.begin() + static_cast<long>(i));
    }
    TokenMonitorStop(&monitor);
    if (monitor || provider.checks.load() == 0 || provider.updates.load() == 0) {
      std::fprintf(stderr, "FAIL: a monitor did not run or did not stop\n");
      g_failed = true;
    }
    ++*rounds;
  }
}

void Pauser(double seconds, unsigned long* pauses) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && !g_failed) {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      for (TokenMonitor* monitor : g_shared) {
        TokenMonitorPause(monitor, *pauses % 3 == 0 ? 0 : 500);
        TokenMonitorIsPaused(monitor);
        TokenMonitorHasThread(monitor);
        ++*pauses;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  unsigned threads = 4;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::strtod(argv[i] + 10, &end);
      if (*end != 0 || !(seconds > 0)) return 2;
    } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, &end, 10));
      if (*end != 0 || threads == 0 || threads > 64) return 2;
    } else {
      std::fprintf(stderr, "usage: vemox-monitor-stress [--seconds=N] [--threads=N]\n");
      return 2;
    }
  }
  char folder[] = "/tmp/vemox-monitor-stress-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string root = folder;
  std::filesystem::create_directories(root + "/home");
  setenv("VEMOX_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  ContextEnsure(false);
  // The token list paced by its timer: the monitors, not the tokens, are
  // under test.
  ProcessContext* context = ContextGet();
  if (!context) return 1;
  std::filesystem::create_directories(root + "/Vemox");
  std::ofstream(root + "/Vemox/" + context->configFileName)
      << "[Service Mover]\nModeTokenEvent=4\nUpdatePoll=100\n[SmartCardReader]\nPoll=300\n";
  std::vector<unsigned long> rounds(threads, 0), pauses(2, 0);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(Owner, seconds, &rounds[i]);
  for (unsigned long& p : pauses) pool.emplace_back(Pauser, seconds, &p);
  for (std::thread& t : pool) t.join();
  unsigned long total = 0;
  for (unsigned long r : rounds) {
    total += r;
    if (r == 0) g_failed = true;
  }
  std::printf("%u monitor owners and two pausers, %.1f s: %lu monitors started and stopped, %lu pauses\n",
              threads, seconds, total, pauses[0] + pauses[1]);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return g_failed ? 1 : 0;
}
