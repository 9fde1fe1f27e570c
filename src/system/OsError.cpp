#include "system/OsError.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Context.h"
#include "core/ErrorName.h"
#include "platform/MessageTable.h"

namespace {

constexpr u32 kErrorTextSize = 256;
// The only platform kind this build reports.
constexpr i32 kPlatformKind = 6;

thread_local u32 t_lastError = 0;

// Several threads format log lines at once, so the ring's fields are only
// ever touched through atomic operations.
std::atomic_ref<char**> RingArray(ProcessContext* ctx) { return std::atomic_ref<char**>(ctx->errorRing); }

char** EnsureRingArray(ProcessContext* ctx) {
  char** ring = RingArray(ctx).load(std::memory_order_acquire);
  if (ring) return ring;
  auto* fresh = static_cast<char**>(std::calloc(kErrorTextRingSize, sizeof(char*)));
  if (!fresh) return nullptr;
  if (RingArray(ctx).compare_exchange_strong(ring, fresh, std::memory_order_acq_rel)) return fresh;
  std::free(fresh);  // another thread was first
  return ring;
}

// Claims the next slot; the index always stays below the ring size.
u32 TakeSlot(ProcessContext* ctx) {
  std::atomic_ref<u32> next(ctx->errorRingNext);
  u32 slot = next.load(std::memory_order_relaxed);
  while (!next.compare_exchange_weak(slot, (slot + 1) % kErrorTextRingSize, std::memory_order_relaxed)) {
  }
  return slot % kErrorTextRingSize;
}

void CopyFitting(char* buffer, u32 size, const char* text) {
  size_t length = std::strlen(text);
  if (length < size) std::memcpy(buffer, text, length + 1);
}

}  // namespace

char* OsFormatErrorText(u32 code, char* buffer, u32 size) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = 0;
  if (code == 0) {
    CopyFitting(buffer, size, "OK");
    return buffer;
  }
  const char* name = HelperErrorName(code);
  if (!name) return buffer;
  size_t nameLength = std::strlen(name);
  if (nameLength >= size) return buffer;
  std::memcpy(buffer, name, nameLength + 1);
  // Room for " (", the message and ")" with the terminator.
  if (nameLength + 4 > size) return buffer;
  char* message = buffer + nameLength + 2;
  u32 messageSize = size - static_cast<u32>(nameLength) - 3;
  if (OsGetSystemMessage(code, message, messageSize)) {
    std::memcpy(buffer + nameLength, " (", 2);
    std::strcat(buffer, ")");
  } else {
    buffer[nameLength] = 0;
  }
  return buffer;
}

const char* OsGetErrorText(u32 code) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  char** ring = EnsureRingArray(ctx);
  if (!ring) return nullptr;
  auto* text = static_cast<char*>(std::malloc(kErrorTextSize));
  if (!text) return nullptr;
  OsFormatErrorText(code, text, kErrorTextSize);
  // Claiming the slot and swapping its text are each atomic, so every text
  // leaves the ring exactly once and is freed by the one thread that took it
  // out.
  u32 slot = TakeSlot(ctx);
  char* old = std::atomic_ref<char*>(ring[slot]).exchange(text, std::memory_order_acq_rel);
  std::free(old);
  return text;
}

const char* OsGetErrorString(u32 code) { return OsGetErrorText(code); }

const char* OsGetLastErrorText() { return OsGetErrorText(OsGetLastError()); }

bool OsGetSystemMessage(u32 code, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  // The message table has no second, native-layer table behind it here, so
  // a code without a message ends the search.
  char* raw = static_cast<char*>(std::malloc(size));
  if (!raw) return false;
  u32 length = MessageTableFormat(code, raw, size);
  if (length <= 2) {
    std::free(raw);
    return false;
  }
  if (length >= 2 && raw[length - 2] == '\r' && raw[length - 1] == '\n') length -= 2;
  if (length > size - 1) length = size - 1;
  u32 out = 0;
  for (u32 i = 0; i < length; ++i) {
    if (raw[i] == '\r') continue;
    buffer[out++] = raw[i] == '\n' ? ' ' : raw[i];
  }
  buffer[out] = 0;
  std::free(raw);
  return true;
}

u32 OsGetLastError() { return t_lastError; }

void OsSetLastError(u32 code) { t_lastError = code; }

void OsSleep(u32 milliseconds) {
  timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

namespace {

// The process id is asked for under the random generator's lock on every
// draw; it only changes in a forked child.
std::atomic<u32> g_processId{0};

void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }

}  // namespace

u32 OsGetCurrentProcessId() {
  u32 id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetProcessId);
    (void)registered;
    id = static_cast<u32>(getpid());
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

namespace {

// Every lock asks for the thread id: it is kept per thread instead of a
// system call each time. A forked child's one thread is a new thread.
thread_local u32 t_threadId = 0;

void ForgetThreadId() { t_threadId = 0; }

}  // namespace

u32 OsGetCurrentThreadId() {
  if (t_threadId == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetThreadId);
    (void)registered;
    t_threadId = static_cast<u32>(gettid());
  }
  return t_threadId;
}

bool OsGetPlatformKind(i32* kind) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  std::atomic_ref<i32> cached(ctx->platformKind);
  i32 value = cached.load(std::memory_order_relaxed);
  if (value == -1) {
    value = kPlatformKind;
    cached.store(value, std::memory_order_relaxed);
  }
  if (kind) *kind = value;
  return true;
}

void OsShutdown() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  char** ring = RingArray(ctx).exchange(nullptr, std::memory_order_acq_rel);
  std::atomic_ref<u32>(ctx->errorRingNext).store(0, std::memory_order_relaxed);
  if (!ring) return;
  for (u32 i = 0; i < kErrorTextRingSize; ++i) std::free(ring[i]);
  std::free(ring);
}
