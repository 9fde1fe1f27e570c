// Processor extensions that the ciphers and digests use when the processor
// has them. The portable code stays the reference and the fallback.
#pragma once

// AES-NI with SSE4.1.
bool CpuHasAesNi();
// The carry-less multiply (PCLMULQDQ) with SSSE3 and SSE4.1.
bool CpuHasClmul();
// The SHA extensions with SSSE3 and SSE4.1.
bool CpuHasShaNi();
// AVX2 with BMI1 and BMI2, and the system saving the 256-bit registers.
bool CpuHasAvx2();
// BMI2 and ADX: the flagless multiply and the two carry chains.
bool CpuHasMulx();

// False makes every cipher, digest and big-number product run its portable
// code, so that tests and benchmarks can check and time both; true returns to
// what the processor offers (the elliptic-curve arithmetic takes its choice
// when it is built). Meant for single-threaded test set-up, not for use while
// other threads compute.
void CpuSetExtensionsEnabled(bool enabled);
