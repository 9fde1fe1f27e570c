// The software random generator: ANSI X9.17 with RC2 as the block cipher,
// keyed from a pool stirred with SHA-1. The process has one shared pool;
// each thread draws from its own pool keyed from the shared one.
#pragma once

#include "core/Types.h"
#include "crypto/Rc2.h"

constexpr u32 kRandomPoolLength = 140;  // seven segments of 20 bytes

// The generator's state; the process has one, zero at load.
struct RandomPool {
  bool seeded;
  u8 pool[kRandomPoolLength];
  u8 v[8];        // the X9.17 seed value
  Rc2Key k;       // effective bits 0: all 128 key bytes count
  u32 processId;  // the process that seeded it, to notice a fork
};

// Fills n bytes; seeds once on first use. Cannot fail.
void RandomBytes(void* out, u32 n);
// Stirs caller data (with the time and the process and thread ids) into the
// pool and rekeys the generator.
void RandomSeed(const void* data, u32 length);
// Seeds once: bytes from the operating system and, when it exists, the
// process-context record. Later calls do nothing.
void RandomSeedOnce();
// count random characters from 0-9, A-Z, a-z; no terminator.
void RandomAlphanumeric(char* out, u32 count);
// count random characters from 0-9; no terminator.
void RandomDigits(char* out, u32 count);

// The two steps on a given pool, without locking; the process-wide pool runs
// them under its lock. Stir: segment 0 = SHA-1 over the pool, the time
// record, the process and thread ids, the process context and the data;
// V = its first 8 bytes; segments 1-6 chained from it with parts of the data;
// K = the RC2 expansion of the first 128 pool bytes.
void RandomPoolStir(RandomPool* pool, const void* data, u32 length);
// X9.17 with one time value DT (seconds) for every block of the call.
void RandomPoolGenerate(RandomPool* pool, i64 seconds, u8* out, u32 n);
