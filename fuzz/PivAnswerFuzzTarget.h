// The PIV card's parsers of card answers: the public-key templates of key
// generation, and whole operations (selection, GET DATA, signatures, key
// agreement, management-key challenge, production data) against a card
// whose answers are cut from the input; the token families' own answers
// (versions, serial numbers, the YubiKey's configuration, the Crescendo's
// and Swissbit's challenges) the same way. A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardCrescendo.h"
#include "cards/CardFeitian.h"
#include "cards/CardPIV.h"
#include "cards/CardSwissbit.h"
#include "cards/CardYubiKey.h"

namespace fuzz {

inline void PivRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void PivCheckDecoders(const uint8_t* data, size_t size) {
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  CCardPIV card(nullptr);
  if (card.DecodeRsaPublicKey(data, static_cast<u32>(size), key.get()) == CKR_OK) {
    PivRequire(key->modulus.length > 0 && key->modulus.length <= kKeyValueLarge);
    PivRequire(key->publicExponent.length > 0 && key->publicExponent.length <= kKeyValueLarge);
  }
  std::memset(key.get(), 0, sizeof *key);
  if (card.DecodeEcPublicKey(data, static_cast<u32>(size), key.get()) == CKR_OK) {
    PivRequire(key->coordinateLength == 32 || key->coordinateLength == 48);
  }
}

inline void PivCheckOperation(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, kProtocolT1);
  CCardPIV card(&reader);
  std::vector<u8> out(random.Below(4200) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = 0x9A;
  switch (data[0] % 8) {
    case 0: {
      const u8 aid[] = {0xA0, 0x00, 0x00, 0x03, 0x08};
      u32 length = capacity;
      if (card.SelectAid(aid, sizeof aid, out.data(), &length) == CKR_OK) PivRequire(length <= capacity);
      break;
    }
    case 1:
      if (card.GetData(0x5FC105, &result) == CKR_OK) {
        PivRequire(result.length <= capacity);
      } else {
        PivRequire(result.length == 0);
      }
      break;
    case 2:
    case 3: {
      const bool ec = data[0] % 8 == 2;
      std::vector<u8> input(ec ? 32 : 256, 0x11);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      result.length = ec ? 64 : 256;
      if (result.length > capacity) break;
      const u32 asked = result.length;
      if (card.Sign(ec ? 0x1041 : 0x0003, &path, nullptr, &in, &result) == CKR_OK)
        PivRequire(result.length <= asked);
      break;
    }
    case 4: {
      std::vector<u8> peer(64, 0x22);
      ByteString in{64, peer.data()};
      result.length = 64;
      if (result.length > capacity) break;
      if (card.DeriveKey(0x1050, &path, nullptr, &in, &result) == CKR_OK) PivRequire(result.length == 32);
      break;
    }
    case 5: {
      PinRef pin{};
      pin.kind = kPinKindOfficer;
      pin.reference = 0x9B;
      pin.length = random.Coin() ? 24 : 16;
      card.VerifyPin(&pin);
      break;
    }
    case 6: {
      auto key = std::make_unique<CardKeyPair>();
      std::memset(key.get(), 0, sizeof *key);
      key->generate = 1;
      key->keyType = random.Coin() ? kCardKeyRsa : kCardKeyEc;
      key->modulusBits = 2048;
      key->coordinateLength = 32;
      if (card.GenerateKeyPair(key.get(), nullptr, nullptr, &path) == CKR_OK) PivRequire(key->valid);
      break;
    }
    default: {
      char text[24];
      u32 length = random.Below(sizeof text + 1);
      if (card.GetSerialNumber(text, &length) == CKR_OK) PivRequire(length == 20);
      break;
    }
  }
}

// A serial number answered as text within the capacity.
inline void PivRequireSerial(CCardPIV& card, Random& random) {
  char text[40];
  u32 length = random.Below(sizeof text + 1);
  const u32 capacity = length;
  if (card.GetSerialNumber(text, &length) == CKR_OK) PivRequire(length > 0 && length <= capacity);
}

// Bits 3 to 5 of the first byte choose a token family's operation (0:
// none, so that the plain card's inputs keep their meaning).
inline void PivCheckVariant(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, kProtocolT1);
  u8 out[64];
  ByteString object{sizeof out, out};
  PinRef key{};
  key.kind = kPinKindOfficer;
  key.reference = 0x9B;
  switch ((data[0] >> 3) & 7) {
    case 1: {
      CCardYubiKey card(&reader);
      card.GetData(0x5FC102, &object);
      card.IsFips(random.Coin());
      card.IsBio();
      break;
    }
    case 2: {
      CCardYubiKey card(&reader);
      PivRequireSerial(card, random);
      break;
    }
    case 3: {
      CCardFeitian card(&reader);
      if (card.GetData(0x5FC102, &object) == CKR_OK) PivRequire(object.length <= sizeof out);
      PivRequireSerial(card, random);
      break;
    }
    case 4: {
      CCardFeitian card(&reader);
      PivRequireSerial(card, random);
      break;
    }
    case 5: {
      CCardSwissbit card(&reader);
      card.GetData(0x5FC102, &object);
      PivRequireSerial(card, random);
      break;
    }
    case 6: {
      CCardCrescendo card(&reader);
      key.length = 16;
      card.VerifyPin(&key);
      PinRef unblock{};
      unblock.kind = kPinKindUnblock;
      unblock.length = 16;
      PinRef fresh{};
      fresh.kind = kPinKindUser;
      fresh.length = 8;
      card.UnblockPin(&unblock, &fresh);
      break;
    }
    case 7: {
      CCardSwissbit card(&reader);
      key.length = random.Coin() ? 24 : 16;
      card.VerifyPin(&key);
      break;
    }
    default:
      break;
  }
}

inline void PivAnswerFuzzOne(const uint8_t* data, size_t size, Random& random) {
  PivCheckDecoders(data, size);
  PivCheckOperation(data, size, random);
  PivCheckVariant(data, size, random);
}

}  // namespace fuzz
