#include "core/Context.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<ProcessContext*> g_record{nullptr};

// The mark of a record that was released for good: all bits set.
ProcessContext* const kReleased = reinterpret_cast<ProcessContext*>(~std::uintptr_t{0});

bool IsLive(ProcessContext* p) { return p != nullptr && p != kReleased; }

}  // namespace

ProcessContext* ContextGet() {
  ProcessContext* p = g_record.load(std::memory_order_acquire);
  return IsLive(p) ? p : nullptr;
}

bool ContextIsReleased() { return g_record.load(std::memory_order_acquire) == kReleased; }

bool DiagnosticMode() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->diagnosticMode;
}

void SetDiagnosticMode(bool on) {
  if (ProcessContext* ctx = ContextGet()) ctx->diagnosticMode = on;
}

u32 ContextChangeCounter() {
  ProcessContext* ctx = ContextGet();
  return ctx ? std::atomic_ref<u32>(ctx->changeCounter).load() : 0;
}

void ContextSignalChange() {
  if (ProcessContext* ctx = ContextGet()) std::atomic_ref<u32>(ctx->changeCounter).fetch_add(1);
}

void ContextKeyFromPath(const char* path, char key[6]) {
  key[0] = 0;
  const char* name = path ? path : "";
  for (const char* p = name; *p; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  if ((name[0] == 'n' || name[0] == 'N') && (name[1] == 'p' || name[1] == 'P')) name += 2;
  size_t n = 0;
  for (const char* p = name; *p && n < 5; ++p) {
    if (*p == '.' || *p == '_') break;
    if (std::strncmp(p, "app", 3) == 0 || std::strncmp(p, "gui", 3) == 0 ||
        std::strncmp(p, "ksp", 3) == 0 || std::strncmp(p, "setup", 5) == 0) {
      break;
    }
    char c = *p;
    key[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  key[n] = 0;
  if (n == 0) std::strcpy(key, "vemox");
}

ProcessContext* ContextAllocate() {
  ProcessContext* p = g_record.load(std::memory_order_acquire);
  if (p == kReleased) return nullptr;  // a released context is never created again
  if (p != nullptr) return p;
  auto* fresh = static_cast<ProcessContext*>(std::calloc(1, sizeof(ProcessContext)));
  if (!fresh) return nullptr;
  if (!g_record.compare_exchange_strong(p, fresh)) {
    std::free(fresh);
    return IsLive(p) ? p : nullptr;
  }
  return fresh;
}

void ContextFreeRecord(ProcessContext* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  std::free(ctx);
  g_record.store(kReleased, std::memory_order_release);
}
