// The SetCOS cards' reading of key components (GET DATA of a key file's
// size, modulus and exponent, with their length bytes and GET RESPONSE
// continuations; the older cards' form behind 61 xx with its shifted
// number), as SetCOS 4.3, 4.4 and 5 and MyEID (modulus and exponent, or an
// EC key's point) read a public key, against a card whose answers are cut
// from the input; and the shifted number form itself, which must read back
// what it wrote. A broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardMyEID.h"
#include "cards/CardSetecVersions.h"

namespace fuzz {

inline void SetecKeyRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void SetecKeyNumbers(const uint8_t* data, size_t size, Random& random) {
  CCardSetCos44 card(nullptr);
  const u32 length = static_cast<u32>(std::min<size_t>(size, 600));
  if (length == 0) return;
  std::vector<u8> encoded(length + 1);
  u32 encodedLength = static_cast<u32>(encoded.size());
  u8 shift = random.Coin() ? 0xFF : static_cast<u8>(random.Below(9));
  const u8 asked = shift;
  if (card.NormalizeNumber(true, data, length, encoded.data(), &encodedLength, &shift) != CKR_OK) return;
  SetecKeyRequire(encodedLength == length + 1 && shift <= 8 && (asked == 0xFF || shift == asked));
  std::vector<u8> decoded(length);
  u32 decodedLength = length;
  SetecKeyRequire(card.NormalizeNumber(false, encoded.data(), encodedLength, decoded.data(), &decodedLength,
                                       nullptr) == CKR_OK);
  SetecKeyRequire(decodedLength == length);
  // The shift the number needs reads back unchanged; another loses bits.
  if (asked == 0xFF) SetecKeyRequire(std::equal(decoded.begin(), decoded.end(), data));
  // The other direction takes any bytes and stays within the room.
  u32 room = static_cast<u32>(random.Below(length + 1));
  std::vector<u8> out(room + 1);
  if (card.NormalizeNumber(false, data, length, out.data(), &room, nullptr) == CKR_OK) {
    SetecKeyRequire(room == length - 1);
  }
}

inline void SetecKeyFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  const u8 choice = data[0] % 5;
  if (choice == 4) {
    SetecKeyNumbers(data + 1, size - 1, random);
    return;
  }
  ScriptedCardReader reader(data + 1, size - 1, random.Coin() ? kProtocolT1 : kProtocolT0);
  reader.SetLengthBytes(2);
  reader.SetCommandLimit(32);
  std::unique_ptr<CCardSetec> card;
  switch (choice) {
    case 0:
      card.reset(new CCardSetCos43(&reader));
      break;
    case 1:
      card.reset(new CCardSetCos44(&reader));
      break;
    case 2:
      card.reset(new CCardSetCos50(&reader));
      break;
    default:
      card.reset(new CCardMyEID(&reader));
      break;
  }
  CardPath path{};
  const u8 keyFile[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
  CardPathSet(&path, keyFile, sizeof keyFile);
  if (random.Coin()) {
    auto key = std::make_unique<CardKeyPair>();
    std::memset(key.get(), 0, sizeof *key);
    if (card->ReadPublicKey(&path, key.get()) == CKR_OK) {
      if (key->keyType == kCardKeyEc) {
        SetecKeyRequire(choice == 3);
        SetecKeyRequire(key->coordinateLength > 0 && key->coordinateLength <= kEcCoordinateSize);
        SetecKeyRequire(key->curveLength > 0 && key->curveLength <= kEcCurveSize);
      } else {
        SetecKeyRequire(key->keyType == kCardKeyRsa);
        SetecKeyRequire(key->modulus.length <= sizeof key->modulus.value);
        SetecKeyRequire(key->publicExponent.length <= sizeof key->publicExponent.value);
        SetecKeyRequire(key->modulusBits == key->modulus.length * 8);
      }
    }
    return;
  }
  // One component into a buffer of any room.
  const u32 capacity = random.Below(600) + 1;
  std::vector<u8> buffer(capacity);
  u32 got = 0;
  if (card->ReadKeyComponent(random.Below(3), buffer.data(), &got, capacity) == CKR_OK) {
    SetecKeyRequire(got <= capacity);
  }
}

}  // namespace fuzz
