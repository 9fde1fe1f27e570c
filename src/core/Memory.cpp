#include "core/Memory.h"

#include <cstring>

void SecureWipe(void* block, u32 n) {
  if (block == nullptr || n == 0) {
    return;
  }
  // 0xFF, then zeros, each pass at memset's speed: the barriers tell the
  // compiler the bytes are read, so it can drop neither pass, nor the stores
  // before the free that usually follows.
  std::memset(block, 0xFF, n);
  asm volatile("" : : "r"(block) : "memory");
  std::memset(block, 0, n);
  asm volatile("" : : "r"(block) : "memory");
}

i32 MemCompare(const void* a, const void* b, u32 n) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  const u8* left = static_cast<const u8*>(a);
  const u8* right = static_cast<const u8*>(b);
  for (u32 i = 0; i < n; ++i) {
    if (left[i] != right[i]) {
      return left[i] > right[i] ? 1 : -1;
    }
  }
  return 0;
}

bool MemEqualConstantTime(const void* a, const void* b, u32 n) {
  if (n == 0) return true;
  if (a == nullptr || b == nullptr) return false;
  const volatile u8* left = static_cast<const volatile u8*>(a);
  const volatile u8* right = static_cast<const volatile u8*>(b);
  u8 difference = 0;
  for (u32 i = 0; i < n; ++i) difference = static_cast<u8>(difference | (left[i] ^ right[i]));
  return difference == 0;
}

void MemCopy(void* destination, const void* source, u32 n) {
  if (destination == nullptr || source == nullptr || destination == source) {
    return;
  }
  u8* to = static_cast<u8*>(destination);
  const u8* from = static_cast<const u8*>(source);
  for (u32 i = 0; i < n; ++i) {
    to[i] = from[i];
  }
}

void MemMove(void* destination, const void* source, u32 n) {
  if (destination == nullptr || source == nullptr || destination == source || n == 0) {
    return;
  }
  std::memmove(destination, source, n);
}

void MemSet(void* block, u8 value, u32 n) {
  if (block == nullptr || n == 0) {
    return;
  }
  std::memset(block, value, n);
}

const void* MemFind(const void* block, u32 length, const void* pattern, u32 patternLength) {
  if (block == nullptr || patternLength > length) {
    return nullptr;
  }
  if (patternLength == 0) {
    return block;
  }
  if (pattern == nullptr) {
    return nullptr;
  }
  const u8* bytes = static_cast<const u8*>(block);
  const u8 first = *static_cast<const u8*>(pattern);
  for (u32 at = 0; at <= length - patternLength; ++at) {
    if (bytes[at] == first && std::memcmp(bytes + at, pattern, patternLength) == 0) {
      return bytes + at;
    }
  }
  return nullptr;
}
