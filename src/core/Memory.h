// Memory functions that every module uses in place of the standard ones. All
// of them accept null pointers and zero lengths without touching memory.
#pragma once

#include "core/Types.h"

// Overwrites n bytes with 0xFF and then with 0x00 in a way the optimiser
// cannot drop; the block ends as zeros. Nothing for a null block.
void SecureWipe(void* block, u32 n);

// -1, 0 or 1 comparing n bytes as unsigned values; the first difference wins.
// 0 when either pointer is null or n is 0.
i32 MemCompare(const void* a, const void* b, u32 n);

// Whether n bytes are equal, in a time that depends on n only: for MACs,
// tags and authentication values, where an early exit would tell an
// attacker how many leading bytes were right. True for n 0; false when
// either pointer is null and n is not 0.
bool MemEqualConstantTime(const void* a, const void* b, u32 n);

// Copies n bytes from the front, one at a time. Nothing when either pointer
// is null, both are the same or n is 0.
void MemCopy(void* destination, const void* source, u32 n);

// Overlap-safe copy. Nothing for null pointers, equal addresses or n 0.
void MemMove(void* destination, const void* source, u32 n);

// Fills n bytes with the value. Nothing for a null pointer or n 0.
void MemSet(void* block, u8 value, u32 n);

// First occurrence of the pattern in the block, or null. An empty pattern is
// found at the start; a pattern longer than the block, a null block or a null
// pattern of non-zero length is never found.
const void* MemFind(const void* block, u32 length, const void* pattern, u32 patternLength);
