// KspAllocate and KspFree: a set of the live blocks under a lock.
#include "rpc/KspMemory.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "core/Trace.h"

namespace {

std::mutex& Guard() {
  static std::mutex m;
  return m;
}

std::unordered_set<void*>& Live() {
  static auto* live = new std::unordered_set<void*>();
  return *live;
}

}  // namespace

void* KspAllocate(u32 size) {
  void* block = std::calloc(1, size ? size : 1);
  if (!block) return nullptr;
  std::lock_guard<std::mutex> hold(Guard());
  Live().insert(block);
  return block;
}

bool KspFree(void* pointer) {
  if (!pointer) return true;
  {
    std::lock_guard<std::mutex> hold(Guard());
    if (Live().erase(pointer) == 0) {
      TraceMessage("KSP - Memory area 0x%.8llX unknown",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
      return false;
    }
  }
  std::free(pointer);
  return true;
}
