#include "crypto/Random.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "core/Context.h"
#include "core/Memory.h"
#include "crypto/Rc2.h"
#include "crypto/SoftDigest.h"
#include "system/OsError.h"
#include "system/OsRandom.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kSegment = kSha1Length;
constexpr u32 kSegments = 7;
constexpr u32 kPoolLength = kSegment * kSegments;
static_assert(kPoolLength == kRandomPoolLength);
// The time record as the generator hashes it: its fields without padding.
constexpr u32 kTimeRecordLength = offsetof(OsTimeRecord, second) + sizeof(OsTimeRecord::second);
static_assert(kTimeRecordLength == 52);
// Bytes taken from the operating system at the first seeding.
constexpr u32 kSystemSeedLength = 48;

// One caller at a time updates V and the pool.
std::mutex g_lock;
RandomPool g_state = {};
// Counts the caller seeds stirred into the shared pool; a thread's generator
// that has seen fewer is reseeded from it before its next draw.
std::atomic<u64> g_seedings{0};

// Each thread draws from its own generator, keyed from the shared one, so
// that threads signing at once do not queue for one lock. It is reseeded
// from the shared generator after a fork, after a caller seed and after
// kThreadReseedBytes of output.
constexpr u32 kThreadSeedLength = 48;
constexpr u64 kThreadReseedBytes = u64{1} << 20;

struct ThreadGenerator {
  RandomPool pool;
  u64 seedings;  // g_seedings when last seeded
  u64 drawn;     // bytes since then
};
// Trivially destructible on purpose: a thread-exit destructor would keep the
// library loaded past its unloading while the thread lives.
thread_local ThreadGenerator t_generator = {};

void Stir(RandomPool& state, const void* data, u32 length) { RandomPoolStir(&state, data, length); }

void SystemSeed(u8* out, u32 n) {
  if (OsGetRandom(out, n) || OsGetRandomDevice(out, n)) return;
  // No system source answered: fresh clock and id material at least keeps
  // the stream from repeating.
  u8 fallback[64];
  OsGetRandomFallbackSeed(fallback);
  for (u32 i = 0; i < n; ++i) out[i] ^= fallback[i % sizeof fallback];
  SecureWipe(fallback, sizeof fallback);
}

void StirSystemBytes(RandomPool& state) {
  u8 seed[kSystemSeedLength] = {};
  SystemSeed(seed, sizeof seed);
  Stir(state, seed, sizeof seed);
  SecureWipe(seed, sizeof seed);
}

void SeedOnceLocked(RandomPool& state) {
  if (state.seeded) return;
  state.seeded = true;
  state.processId = OsGetCurrentProcessId();
  // The process state alone is guessable; the system's bytes come first so
  // that no output ever depends on it alone.
  StirSystemBytes(state);
  if (const ProcessContext* context = ContextGet()) Stir(state, context, sizeof *context);
}

void XorBlock(u8* out, const u8* a, const u8* b) {
  for (u32 i = 0; i < kRc2BlockLength; ++i) out[i] = a[i] ^ b[i];
}

// A child of fork() starts with its parent's state; stir in fresh system
// bytes so the two never give the same output.
void CheckFork(RandomPool& state, u32 pid) {
  if (state.processId == pid) return;
  state.processId = pid;
  StirSystemBytes(state);
}

// Keeps the random characters that pass the filter, drawing 8 bytes at a
// time.
template <class Keep>
void RandomCharacters(char* out, u32 count, Keep keep) {
  if (!out) return;
  u32 written = 0;
  u8 bytes[8];
  while (written < count) {
    RandomBytes(bytes, sizeof bytes);
    for (u32 i = 0; i < sizeof bytes && written < count; ++i)
      if (keep(bytes[i])) out[written++] = static_cast<char>(bytes[i]);
  }
  SecureWipe(bytes, sizeof bytes);
}

// The process context goes into the pool as it stands while other threads
// may change a field of it (the service host's loop state): a byte copy
// that the thread checker leaves alone, as reading it races by design.
__attribute__((no_sanitize("thread"))) void CopyContextBytes(const ProcessContext* context, u8* out) {
  const volatile u8* from = reinterpret_cast<const volatile u8*>(context);
  for (size_t i = 0; i < sizeof *context; ++i) out[i] = from[i];
}

}  // namespace

void RandomPoolStir(RandomPool* pool, const void* data, u32 length) {
  if (!pool) return;
  RandomPool& state = *pool;
  static const u8 kNothing[1] = {};
  const u8* d = data ? static_cast<const u8*>(data) : kNothing;
  if (!data) length = 0;
  OsTimeRecord time{};
  OsGetTimeFields(0, &time);
  const u32 ids[2] = {OsGetCurrentProcessId(), OsGetCurrentThreadId()};
  Sha1State sha;
  Sha1Init(&sha);
  Sha1Update(&sha, state.pool, kPoolLength);
  Sha1Update(&sha, &time, kTimeRecordLength);
  Sha1Update(&sha, ids, sizeof ids);
  if (const ProcessContext* context = ContextGet()) {
    u8 copy[sizeof *context];
    CopyContextBytes(context, copy);
    Sha1Update(&sha, copy, sizeof copy);
  }
  Sha1Update(&sha, d, length);
  Sha1Final(&sha, state.pool);
  std::memcpy(state.v, state.pool, sizeof state.v);
  for (u32 k = 1; k < kSegments; ++k) {
    Sha1Init(&sha);
    Sha1Update(&sha, state.pool + (k - 1) * kSegment, 2 * kSegment);  // segments k-1 and k
    Sha1Update(&sha, d + (k - 1) * static_cast<u64>(length) / 10, length / 2);
    Sha1Final(&sha, state.pool + k * kSegment);
  }
  SecureWipe(&sha, sizeof sha);
  state.k.effectiveBits = 0;
  Rc2SetKey(&state.k, state.pool, kRc2MaxKeyLength);
}

void RandomPoolGenerate(RandomPool* pool, i64 seconds, u8* out, u32 n) {
  if (!pool || !out) return;
  RandomPool& state = *pool;
  // DT as the 64-bit value in memory, least significant byte first.
  u8 dt[kRc2BlockLength];
  for (u32 i = 0; i < kRc2BlockLength; ++i) dt[i] = static_cast<u8>(static_cast<u64>(seconds) >> (8 * i));
  u8 block[kRc2BlockLength], r[kRc2BlockLength];
  while (n > 0) {
    Rc2Block(&state.k, kCipherEncrypt, block, dt);       // I = E(DT)
    XorBlock(state.v, state.v, block);                   // V ^= I
    Rc2Block(&state.k, kCipherEncrypt, r, state.v);      // R = E(V)
    XorBlock(block, block, r);                           // I ^= R
    Rc2Block(&state.k, kCipherEncrypt, state.v, block);  // V = E(I)
    const u32 take = n < kRc2BlockLength ? n : kRc2BlockLength;
    std::memcpy(out, r, take);
    out += take;
    n -= take;
  }
  SecureWipe(block, sizeof block);
  SecureWipe(r, sizeof r);
}

namespace {

// Keys this thread's generator from fresh output of the shared one, which
// is seeded and checked for a fork first.
void SeedThreadGenerator(ThreadGenerator& generator, i64 seconds, u32 pid) {
  u8 seed[kThreadSeedLength];
  {
    const std::lock_guard<std::mutex> guard(g_lock);
    SeedOnceLocked(g_state);
    CheckFork(g_state, pid);
    generator.seedings = g_seedings.load(std::memory_order_relaxed);
    RandomPoolGenerate(&g_state, seconds, seed, sizeof seed);
  }
  RandomPoolStir(&generator.pool, seed, sizeof seed);
  SecureWipe(seed, sizeof seed);
  generator.pool.seeded = true;
  generator.pool.processId = pid;
  generator.drawn = 0;
}

}  // namespace

void RandomBytes(void* out, u32 n) {
  if (!out || n == 0) return;
  i64 seconds = 0;
  OsGetTime(&seconds);
  const u32 pid = OsGetCurrentProcessId();
  ThreadGenerator& generator = t_generator;
  if (!generator.pool.seeded || generator.pool.processId != pid ||
      generator.seedings != g_seedings.load(std::memory_order_acquire) || generator.drawn >= kThreadReseedBytes) {
    SeedThreadGenerator(generator, seconds, pid);
  }
  RandomPoolGenerate(&generator.pool, seconds, static_cast<u8*>(out), n);
  generator.drawn += n;
}

void RandomSeed(const void* data, u32 length) {
  const std::lock_guard<std::mutex> guard(g_lock);
  SeedOnceLocked(g_state);
  Stir(g_state, data, length);
  g_seedings.fetch_add(1, std::memory_order_release);
}

void RandomSeedOnce() {
  const std::lock_guard<std::mutex> guard(g_lock);
  SeedOnceLocked(g_state);
}

void RandomAlphanumeric(char* out, u32 count) {
  RandomCharacters(out, count, [](u8 c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

void RandomDigits(char* out, u32 count) {
  RandomCharacters(out, count, [](u8 c) { return c >= '0' && c <= '9'; });
}
