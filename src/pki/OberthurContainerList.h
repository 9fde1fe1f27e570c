// The record that describes one key container of an Oberthur card: up to
// four keys, each with its identifier and key spec, then the
// container's index and flags.
//
//   container  30 { keys 30 { key 30 { keyId 04, keySpec 02 } ... },
//                   index 80 (optional), flags 81 (optional) }
//
// Decoded views point into the reader's input. Results are the codes of
// Der.h.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

constexpr u32 kOberthurContainerKeys = 4;

struct OberthurKeyInfo {
  DerValue keyId;  // length 0: an empty slot
  DerUInt32 keySpec;
};

struct OberthurContainerInfo {
  OberthurKeyInfo keys[kOberthurContainerKeys];
  DerUInt32 index;
  DerUInt32 flags;
};

// Zero-fills the record and reads it; 0, -3 or -4. Keys past the fourth and
// elements after the flags are passed over.
int DerOberthurDecodeContainer(const u8* data, u32 length, OberthurContainerInfo* info);
// Writes the slots whose keyId is not empty and whose keySpec is present,
// then index and flags when present. The length holds the room on entry and
// the bytes written on success.
int DerOberthurEncodeContainer(const OberthurContainerInfo& info, u8* out, u32* outLength);
