// The CardOS cards' parsers of card answers: the selected file's size in
// its control parameters, the public-key file in DER and in the card's own
// layout, the production data behind the serial number, the current
// directory of a free file search, the life-cycle phase of the key change,
// and the 61xx continuations of signature, decryption and key agreement,
// against a card whose answers are cut from the input (two-byte length
// prefixes). A broken invariant traps, both under libFuzzer and in the
// corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardCardOs5.h"
#include "cards/CardSiemens.h"

namespace fuzz {

inline void CardOsRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void CardOsCheckOperation(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, random.Coin() ? kProtocolT1 : kProtocolT0);
  reader.SetLengthBytes(2);
  reader.SetExhaustedStatus(0x6A, 0x82);
  reader.SetCommandLimit(4096);
  std::unique_ptr<CCardSiemens> card;
  if (data[0] & 0x80) {
    card = std::make_unique<CCardCardOs5>(&reader);
  } else {
    card = std::make_unique<CCardSiemens>(&reader);
  }
  std::vector<u8> out(random.Below(1200) + 1);
  const u32 capacity = static_cast<u32>(out.size());
  ByteString result{capacity, out.data()};
  const u8 file[] = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01};
  CardPath path{};
  CardPathSet(&path, file, sizeof file);
  path.reference = random.Coin() ? 0 : random.Below(256);
  switch (data[0] % 8) {
    case 0:
      if (card->ReadFile(&path, &result, nullptr, random.Below(3)) == CKR_OK) CardOsRequire(result.length <= capacity);
      break;
    case 1: {
      auto key = std::make_unique<CardKeyPair>();
      std::memset(key.get(), 0, sizeof *key);
      if (card->ReadPublicKey(&path, key.get()) == CKR_OK) {
        CardOsRequire(key->modulus.length <= kKeyValueLarge && key->publicExponent.length <= kKeyValueLarge);
        CardOsRequire(key->modulusBits == 8 * key->modulus.length);
      }
      break;
    }
    case 2: {
      char text[40];
      u32 length = random.Below(sizeof text + 1);
      const u32 given = length;
      if (card->GetSerialNumber(text, &length) == CKR_OK) CardOsRequire(length <= given && length > 0);
      break;
    }
    case 3: {
      std::vector<u8> input(random.Coin() ? 32 : (random.Coin() ? 128 : 256), 0x11);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      result.length = std::min<u32>(capacity, 512);
      const u32 asked = result.length;
      const u32 mechanism = random.Coin() ? 0x1041 : 3;
      if (card->Sign(mechanism, &path, nullptr, &in, &result) == CKR_OK) CardOsRequire(result.length <= asked);
      break;
    }
    case 4: {
      std::vector<u8> input(random.Coin() ? 128 : 256, 0x22);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      result.length = std::min<u32>(capacity, 512);
      const u32 asked = result.length;
      if (card->Decrypt(3, nullptr, &path, nullptr, &in, &result) == CKR_OK) CardOsRequire(result.length <= asked);
      break;
    }
    case 5: {
      std::vector<u8> point(64, 0x33);
      ByteString peer{64, point.data()};
      result.length = std::min<u32>(capacity, 200);
      const u32 asked = result.length;
      if (card->DeriveKey(0x1050, &path, nullptr, &peer, &result) == CKR_OK) CardOsRequire(result.length <= asked);
      break;
    }
    case 6: {
      CardPath found{};
      found.value = found.inlineStorage;
      found.reference = 7;
      if (card->FindFreeFileId(0, random.Coin() ? 0x40000 : 0, 0, &found) == CKR_OK) {
        CardOsRequire(found.length >= 4 && found.length <= kCardPathInline && found.reference == 7);
        CardOsRequire(found.value[0] == 0x3F && found.value[1] == 0x00);
      }
      break;
    }
    default: {
      PinRef pin{};
      pin.length = 16;
      if (random.Coin()) {
        card->InitializeAdminKey(&pin);
      } else {
        auto key = std::make_unique<CardKeyPair>();
        std::memset(key.get(), 0, sizeof *key);
        key->keyType = kCardKeyRsa;
        key->generate = 1;
        key->modulusBits = random.Coin() ? 1024 : 2048;
        key->publicExponent.length = 3;
        key->publicExponent.value[0] = 1;
        key->publicExponent.value[2] = 1;
        if (card->GenerateKeyPair(key.get(), nullptr, &pin, &path) == CKR_OK) {
          CardOsRequire(key->valid && key->modulus.length <= kKeyValueLarge);
        }
      }
      break;
    }
  }
}

inline void CardOsAnswerFuzzOne(const uint8_t* data, size_t size, Random& random) {
  CardOsCheckOperation(data, size, random);
}

}  // namespace fuzz
