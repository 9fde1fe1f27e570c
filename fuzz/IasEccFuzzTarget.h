// The IAS ECC card's parsers of card answers: the SDO templates of public
// keys and key information, the compact security attributes, and whole
// operations (selection with its FCP scan, version detection, the serial
// number, reading with an element count, signing and deciphering behind
// 61xx) against a card whose answers are cut from the input. A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardIasEcc.h"
#include "cards/CardIasEccVariants.h"

namespace fuzz {

inline void IasEccRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void IasEccCheckParsers(const uint8_t* data, size_t size) {
  CCardIasEccGeneric card(nullptr);
  auto key = std::make_unique<CardKeyPair>();
  for (u8 keyClass : {u8{0xA0}, u8{0xA2}}) {
    std::memset(key.get(), 0, sizeof *key);
    const u8 tag[] = {0xBF, keyClass, size ? static_cast<u8>(data[0] & 0x1F) : u8{1}};
    if (card.ParsePublicKey(tag, data, static_cast<u32>(size), key.get()) == CKR_OK) {
      if (keyClass == 0xA0) {
        IasEccRequire(key->modulus.length > 0 && key->modulus.length <= kKeyValueLarge);
        IasEccRequire(key->publicExponent.length > 0 && key->publicExponent.length <= kKeyValueLarge);
      } else {
        IasEccRequire(key->coordinateLength > 0 && key->coordinateLength <= kEcCoordinateSize);
        IasEccRequire(key->curveLength > 0 && key->curveLength <= kEcCurveSize);
      }
    }
  }
  u8 usage = 0;
  const u8 access = card.ParseKeyAccessRule(data, static_cast<u32>(size), &usage);
  // An access kind of "never" may come with usage bits; bits outside the
  // three usages never do.
  IasEccRequire((usage & ~0x70) == 0);
  IasEccRequire(access == 0 || usage != 0);
  u8 value[64];
  u32 length = sizeof value;
  const u32 used = card.DecodeTlv(0x7F49, data, static_cast<u32>(size), value, &length);
  IasEccRequire(used <= size && (used == 0 || length <= sizeof value));
}

inline void IasEccCheckOperation(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, kProtocolT1);
  std::unique_ptr<CCardIasEcc> card;
  switch ((data[0] >> 4) & 3) {
    case 0: card.reset(new CCardIasEccGemalto(&reader)); break;
    case 1: card.reset(new CCardIasEcc11(&reader)); break;
    case 2: card.reset(new CCardIasEccGeneric(&reader)); break;
    default: card.reset(new CCardIasEccIdMe(&reader)); break;
  }
  // The IDEMIA rows ask for the version.
  static const u8 kIdA[] = {0x3B, 0xDD, 0x96, 0x00, 0x80, 0x31, 0xFE, 0x45, 0x00, 0x31, 0xB8,
                            0x64, 0x04, 0x29, 0xEC, 0xC1, 0x73, 0x94, 0x01, 0x80, 0x83, 0x49};
  if (data[0] & 0x40) card->SetAtr(kIdA, sizeof kIdA);
  std::vector<u8> out(random.Below(2100) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  CardPath path{};
  const u8 file[] = {0x3F, 0x00, 0x50, 0x00, 0x44, 0x01};
  CardPathSet(&path, file, sizeof file);
  CardPath keyPath{};
  keyPath.value = keyPath.inlineStorage;
  keyPath.reference = 0x81;
  switch (data[0] & 7) {
    case 0:
      card->SelectPath(&path);
      IasEccRequire(card->FileSize() <= 0xFFFF);
      break;
    case 1:
      if (card->ReadFile(&path, &result, nullptr, random.Below(3)) == CKR_OK) IasEccRequire(result.length <= capacity);
      break;
    case 2: {
      char text[40];
      u32 length = random.Below(sizeof text + 1);
      const u32 room = length;
      if (card->GetSerialNumber(text, &length) == CKR_OK) IasEccRequire(length > 0 && length <= room && length <= 20);
      break;
    }
    case 3: {
      auto key = std::make_unique<CardKeyPair>();
      std::memset(key.get(), 0, sizeof *key);
      if (card->ReadPublicKey(&keyPath, key.get()) == CKR_OK) IasEccRequire(key->keyType == kCardKeyRsa || key->keyType == kCardKeyEc);
      break;
    }
    case 4:
    case 5: {
      std::vector<u8> input(data[0] & 1 ? 32 : 51, 0x11);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      if (card->Sign(data[0] & 1 ? 0x1041 : 0x0001, &keyPath, nullptr, &in, &result) == CKR_OK) {
        IasEccRequire(result.length <= capacity);
      }
      break;
    }
    case 6: {
      std::vector<u8> cryptogram(random.Below(600) + 1, 0x22);
      ByteString in{static_cast<u32>(cryptogram.size()), cryptogram.data()};
      if (card->Decrypt(0x0009, nullptr, &keyPath, nullptr, &in, &result) == CKR_OK) {
        IasEccRequire(result.length <= capacity);
      }
      break;
    }
    default: {
      std::vector<u8> peer(64, 0x33);
      ByteString in{64, peer.data()};
      if (card->DeriveKey(0x1050, &keyPath, nullptr, &in, &result) == CKR_OK) IasEccRequire(result.length <= capacity);
      u8 access = 0;
      u32 bits = 0;
      u8 usage = 0;
      if (card->GetKeyInfo(0x81, &access, &bits, &usage) == CKR_OK) IasEccRequire(access && bits && usage);
      break;
    }
  }
}

inline void IasEccFuzzOne(const uint8_t* data, size_t size, Random& random) {
  IasEccCheckParsers(data, size);
  IasEccCheckOperation(data, size, random);
}

}  // namespace fuzz
