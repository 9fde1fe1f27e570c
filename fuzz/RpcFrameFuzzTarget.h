// Hostile remote-call frames: whole frames to a server without transport
// (plain and connection mode, the echo call reading one item of every
// kind), and the input as an item area to every reader. A read must fail
// or stay inside the area, and a reply inside its capacity; a broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/rpc/host/SerializeProbe.h"
#include "FuzzDriver.h"

namespace fuzz {

inline void RpcRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// A pointer a read answered lies within [area, area + total], its bytes too.
inline void RpcRequireInside(const void* pointer, u64 length, const u8* area, u32 total) {
  if (!pointer) return;
  const u8* p = static_cast<const u8*>(pointer);
  RpcRequire(p >= area && p <= area + total && length <= static_cast<u64>(area + total - p));
}

inline probe::CSerializeProbe& RpcServer(bool connectionMode) {
  static probe::CSerializeProbe plain(false);
  static probe::CSerializeProbe connected(true);
  probe::CSerializeProbe& server = connectionMode ? connected : plain;
  if (!server.IsInitialized()) {
    server.Initialize(nullptr, true, true);
    // Frames are capped at 64 KiB; a smaller call buffer keeps runs fast
    // and still lets long frames overflow it.
    server.SetMaxTransmitSize(16 * 1024);
    server.SetMaxSleep(0);
  }
  return server;
}

inline void RpcCheckServer(const uint8_t* data, size_t size, Random& random) {
  for (bool connectionMode : {false, true}) {
    std::vector<u8> frame(data, data + size);
    // Half the frames become echo calls, so the item readers run behind
    // the server path too.
    if (frame.size() >= 4 && random.Coin()) {
      frame[0] = probe::kEcho & 0xFF;
      frame[1] = probe::kEcho >> 8;
      if (connectionMode && frame.size() >= 29) frame[28] = 0;
    }
    std::vector<u8> reply(random.Below(4096) + 1);
    u32 length = static_cast<u32>(reply.size());
    const bool answered = RpcServer(connectionMode)
                              .OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
    RpcRequire(length <= reply.size());
    if (answered && length) RpcRequire(length >= 8);
  }
}

inline void RpcCheckReaders(const uint8_t* data, size_t size, Random& random) {
  CSerialize s;
  const u32 total = static_cast<u32>(size);
  std::vector<u8> area(data, data + size);
  u8* a = area.data();
  auto fresh = [&] {
    if (size) std::memcpy(a, data, size);
  };
  for (int round = 0; round < 4; ++round) {
    fresh();
    u32 length = 0;
    u8* pointer = nullptr;
    const u8 tag = static_cast<u8>(random.Below(256));
    // Tags from 0x80 up are found again on every read: a bounded walk.
    for (int i = 0; i < 64 && s.FindItem(tag, &length, &pointer, a, total); ++i)
      RpcRequireInside(pointer, length, a, total);
  }
  fresh();
  u8* blob = nullptr;
  u32 blobLength = 0;
  if (s.GetBlobRef(&blob, &blobLength, a, total)) RpcRequireInside(blob, blobLength, a, total);
  char* text = nullptr;
  if (s.GetAnsiRef(&text, a, total) && text) {
    RpcRequireInside(text, 1, a, total);
    RpcRequireInside(text, std::strlen(text) + 1, a, total);
  }
  char16_t* wide = nullptr;
  if (s.GetWideRef(&wide, a, total) && wide) RpcRequireInside(wide, 2, a, total);
  u32 values[8];
  u32 count = random.Below(9);
  const u32 asked = count;
  const bool withArray = random.Coin();
  if (s.GetU32Array(withArray ? values : nullptr, &count, a, total) && withArray) RpcRequire(count <= asked);
  // The copy stays within the room given (the sanitizer sees the rest).
  u8 copy[64];
  u32 copyLength = random.Below(sizeof copy + 1);
  s.GetBlobCopy(copy, &copyLength, a, total);
  CK_ATTRIBUTE attributes[8];
  u32 attributeCount = random.Below(9);
  if (s.GetTemplate(attributes, &attributeCount, a, total)) {
    RpcRequire(attributeCount <= 8);
    for (u32 i = 0; i < attributeCount; ++i)
      RpcRequireInside(attributes[i].pValue, attributes[i].ulValueLen, a, total);
  }
  fresh();
  u8 buffers[4][16];
  CK_ATTRIBUTE wanted[4];
  for (u32 i = 0; i < 4; ++i) {
    wanted[i].type = random.Coin() ? i : random.Below(4);
    wanted[i].pValue = random.Coin() ? buffers[i] : nullptr;
    wanted[i].ulValueLen = random.Below(17);
  }
  CK_ATTRIBUTE before[4];
  std::memcpy(before, wanted, sizeof wanted);
  s.GetTemplateValues(wanted, 4, a, total);
  for (u32 i = 0; i < 4; ++i) {
    RpcRequire(wanted[i].pValue == before[i].pValue);
    if (wanted[i].pValue && wanted[i].ulValueLen != CK_UNAVAILABLE_INFORMATION)
      RpcRequire(wanted[i].ulValueLen <= before[i].ulValueLen);
  }
  fresh();
  CK_MECHANISM mechanism{};
  if (s.GetMechanism(&mechanism, a, total) && mechanism.pParameter) {
    switch (mechanism.mechanism) {
      case CKM_PKCS5_PBKD2: {
        const auto* p = static_cast<const SerializePbkd2Params*>(mechanism.pParameter);
        RpcRequireInside(p->pSaltSourceData, p->ulSaltSourceDataLen, a, total);
        RpcRequireInside(p->pPrfData, p->ulPrfDataLen, a, total);
        RpcRequireInside(p->pPassword, p->ulPasswordLen, a, total);
        break;
      }
      case CKM_RSA_PKCS_OAEP: {
        const auto* p = static_cast<const SerializeOaepParams*>(mechanism.pParameter);
        RpcRequireInside(p->pSourceData, p->ulSourceDataLen, a, total);
        break;
      }
      case CKM_ECDH1_DERIVE: {
        const auto* p = static_cast<const SerializeEcdhParams*>(mechanism.pParameter);
        RpcRequireInside(p->pSharedData, p->ulSharedDataLen, a, total);
        RpcRequireInside(p->pPublicData, p->ulPublicDataLen, a, total);
        break;
      }
      default:
        RpcRequireInside(mechanism.pParameter, mechanism.ulParameterLen, a, total);
        break;
    }
  }
}

inline void RpcFrameFuzzOne(const uint8_t* data, size_t size, Random& random) {
  RpcCheckServer(data, size, random);
  RpcCheckReaders(data, size, random);
}

}  // namespace fuzz
