#include "crypto/CpuFeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct Features {
  bool aesNi = false;
  bool clmul = false;
  bool shaNi = false;
  bool avx2 = false;
  bool mulx = false;
};

#if defined(__x86_64__) || defined(__i386__)
// The register state the system saves on a switch (XCR0).
unsigned long long SavedRegisterState() {
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}
#endif

Features Detect() {
  Features found;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return found;
  const bool ssse3 = ecx & (1u << 9);
  const bool sse41 = ecx & (1u << 19);
  found.aesNi = sse41 && (ecx & (1u << 25));
  found.clmul = ssse3 && sse41 && (ecx & (1u << 1));
  // AVX needs the system to save the XMM and YMM halves (XCR0 bits 1, 2).
  const bool avx = (ecx & (1u << 27)) && (ecx & (1u << 28)) && (SavedRegisterState() & 6) == 6;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    found.shaNi = ssse3 && sse41 && (ebx & (1u << 29));
    const bool bmi2 = ebx & (1u << 8);
    found.avx2 = avx && bmi2 && (ebx & (1u << 3)) && (ebx & (1u << 5));
    found.mulx = bmi2 && (ebx & (1u << 19));
  }
#endif
  return found;
}

const Features& Detected() {
  static const Features features = Detect();
  return features;
}

std::atomic<bool> g_enabled{true};

}  // namespace

bool CpuHasAesNi() { return g_enabled.load(std::memory_order_relaxed) && Detected().aesNi; }

bool CpuHasClmul() { return g_enabled.load(std::memory_order_relaxed) && Detected().clmul; }

bool CpuHasShaNi() { return g_enabled.load(std::memory_order_relaxed) && Detected().shaNi; }

bool CpuHasAvx2() { return g_enabled.load(std::memory_order_relaxed) && Detected().avx2; }

bool CpuHasMulx() { return g_enabled.load(std::memory_order_relaxed) && Detected().mulx; }

void CpuSetExtensionsEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
