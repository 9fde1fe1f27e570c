// vemox-testcard-wait: waits in C_WaitForSlotEvent of a PKCS#11 module until
// a slot of a named reader shows its token present or absent, the way an
// application waits for a card.
//
//   vemox-testcard-wait MODULE READER present|absent SECONDS
//
// After C_Initialize the events of the start are taken first; then it
// prints "waiting" and blocks. Exit 0 with "event slot N STATE after MS ms",
// 1 with "timeout" when the time runs out, 2 on a usage or module error.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using HostUlong = unsigned long;
using HostRv = HostUlong;

constexpr HostRv kOk = 0;
constexpr HostRv kNoEvent = 8;
constexpr HostUlong kDontBlock = 1;
constexpr HostUlong kTokenPresent = 1;
constexpr HostUlong kOsLockingOk = 2;

struct HostVersion {
  unsigned char major;
  unsigned char minor;
};

struct HostSlotInfo {
  unsigned char description[64];
  unsigned char manufacturerId[32];
  HostUlong flags;
  HostVersion hardwareVersion;
  HostVersion firmwareVersion;
};

struct HostInitArgs {
  void* createMutex;
  void* destroyMutex;
  void* lockMutex;
  void* unlockMutex;
  HostUlong flags;
  void* reserved;
};

enum Place : unsigned {
  kInitialize = 0,
  kFinalize = 1,
  kGetSlotList = 4,
  kGetSlotInfo = 5,
  kWaitForSlotEvent = 67,
  kPlaces = 68,
};

struct HostFunctionList {
  HostVersion version;
  void (*entries[kPlaces])();
};

using GetFunctionListFn = HostRv (*)(HostFunctionList**);
using InitializeFn = HostRv (*)(void*);
using FinalizeFn = HostRv (*)(void*);
using GetSlotListFn = HostRv (*)(unsigned char, HostUlong*, HostUlong*);
using GetSlotInfoFn = HostRv (*)(HostUlong, HostSlotInfo*);
using WaitForSlotEventFn = HostRv (*)(HostUlong, HostUlong*, void*);

template <typename Fn>
Fn Entry(HostFunctionList* list, Place place) {
  return reinterpret_cast<Fn>(list->entries[place]);
}

std::string Description(const HostSlotInfo& info) {
  std::string text(reinterpret_cast<const char*>(info.description), sizeof info.description);
  while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
  return text;
}

int Fail(const char* what, HostRv rv) {
  std::printf("error: %s 0x%lx\n", what, rv);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[3], "present") != 0 && std::strcmp(argv[3], "absent") != 0)) {
    std::fprintf(stderr, "usage: %s MODULE READER present|absent SECONDS\n", argv[0]);
    return 2;
  }
  const std::string reader = argv[2];
  const bool wantPresent = std::strcmp(argv[3], "present") == 0;
  const int seconds = std::atoi(argv[4]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::printf("error: %s\n", dlerror());
    return 2;
  }
  auto getList = reinterpret_cast<GetFunctionListFn>(dlsym(module, "C_GetFunctionList"));
  HostFunctionList* list = nullptr;
  if (!getList || getList(&list) != kOk || !list) return Fail("C_GetFunctionList", 0);
  HostInitArgs args{};
  args.flags = kOsLockingOk;
  HostRv rv = Entry<InitializeFn>(list, kInitialize)(&args);
  if (rv != kOk) return Fail("C_Initialize", rv);

  auto wait = Entry<WaitForSlotEventFn>(list, kWaitForSlotEvent);
  auto slotInfo = Entry<GetSlotInfoFn>(list, kGetSlotInfo);
  HostUlong slot = 0;
  while (wait(kDontBlock, &slot, nullptr) == kOk) {
  }

  // The process ends from here when the time runs out: a blocked wait has
  // no time-out of its own.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("timeout\n");
    std::fflush(stdout);
    _exit(1);
  }).detach();

  const auto start = std::chrono::steady_clock::now();
  std::printf("waiting\n");
  for (;;) {
    rv = wait(0, &slot, nullptr);
    if (rv == kNoEvent) continue;
    if (rv != kOk) return Fail("C_WaitForSlotEvent", rv);
    HostSlotInfo info{};
    if (slotInfo(slot, &info) != kOk) continue;
    const bool present = (info.flags & kTokenPresent) != 0;
    if (Description(info).rfind(reader, 0) != 0 || present != wantPresent) continue;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("event slot %lu %s after %lld ms\n", slot, present ? "present" : "absent",
                static_cast<long long>(ms));
    break;
  }
  Entry<FinalizeFn>(list, kFinalize)(nullptr);
  // The module stays loaded: its threads may still be winding down.
  return 0;
}
