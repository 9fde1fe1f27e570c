// DES (FIPS 46-3) and triple DES (SP 800-67) on single 8-byte blocks with a
// caller-owned key record.
#pragma once

#include "core/Types.h"
#include "crypto/BlockCipher.h"

constexpr u32 kDesBlockLength = 8;

// Sixteen round keys of two words each, in the form the round tables take.
struct DesSchedule {
  u32 keys[16][2];
};

// Single DES uses k1 only; two-key triple DES has k3 equal to k1.
struct Des3Key {
  DesSchedule k1;
  DesSchedule k2;
  DesSchedule k3;
};

// The round keys of an 8-byte key; the parity bits are ignored.
void DesKeySchedule(DesSchedule* schedule, const u8 key[8]);

// One pass of sixteen rounds. kDesInitialPermutation permutes the input,
// kDesFinalPermutation the output, kCipherDecrypt runs the round keys in
// reverse. Output may be the input.
void DesCryptBlock(u32 flags, u8 output[kDesBlockLength], const u8 input[kDesBlockLength],
                   const DesSchedule* schedule);

// Single DES with both permutations, under k1 of a triple-DES record or a
// bare schedule.
void DesBlock(const DesSchedule* schedule, u32 flags, u8 output[kDesBlockLength],
              const u8 input[kDesBlockLength]);
void DesBlock(const Des3Key* key, u32 flags, u8 output[kDesBlockLength], const u8 input[kDesBlockLength]);

// 8 or more bytes: k1 from bytes 0-7; 16 or more: k2 from bytes 8-15; 24 or
// more: k3 from bytes 16-23, else k3 is a copy of k1. Below 8 the record is
// left zero.
void Des3SetKey(Des3Key* key, const u8* keyBytes, u32 length);

// EDE: E(k1), D(k2), E(k3); deciphering D(k3), E(k2), D(k1).
void Des3Block(const Des3Key* key, u32 flags, u8 output[kDesBlockLength], const u8 input[kDesBlockLength]);

// Triple DES over count blocks, ECB or (with a vector) CBC; the vector then
// becomes the last ciphertext block, so a following call continues the
// chain. Output may be the input.
void Des3CryptBlocks(const Des3Key* key, u32 flags, u8* output, const u8* input, u32 count,
                     u8 vector[kDesBlockLength]);
