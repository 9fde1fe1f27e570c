// The FINEID and MyEID cards' handling of card answers: the card
// information (version and serial text), the life cycle of a selected file,
// the modulus of an on-card key generation behind 61xx, the version 3
// signatures and decryptions with their GET RESPONSE continuations, and the
// decryption in two parts, against a card whose answers are cut from the
// input (two length bytes each). A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardFineid.h"
#include "cards/CardMyEID.h"

namespace fuzz {

inline void MyEidRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void MyEidFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  const u8 choice = data[0];
  ScriptedCardReader reader(data + 1, size - 1, (choice & 0x80) ? kProtocolT0 : kProtocolT1);
  reader.SetLengthBytes(2);
  reader.SetCommandLimit(64);
  static const u8 kMyEidAtr[] = {0x3B, 0xF5, 0x18, 0x00, 0x00, 0x81, 0x31, 0xFE,
                                 0x45, 0x4D, 0x79, 0x45, 0x49, 0x44, 0x9A};
  static const u8 kFineid3Atr[] = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0xB8, 0x65, 0xB0,
                                   0x85, 0x03, 0x00, 0xEF, 0x12, 0x00, 0xF6, 0x82, 0x90, 0x00};
  std::unique_ptr<CCardFineid> card;
  if (choice & 0x40) {
    card.reset(new CCardMyEID(&reader));
    card->SetAtr(kMyEidAtr, sizeof kMyEidAtr);
    u8 major = 0;
    u8 minor = 0;
    card->GetVersion(&major, &minor);
    const char* text = static_cast<CCardMyEID*>(card.get())->SerialText();
    MyEidRequire(!text || std::strlen(text) <= 20);
  } else {
    card.reset(new CCardFineid(&reader));
    card->SetAtr(kFineid3Atr, sizeof kFineid3Atr);
  }
  std::vector<u8> out(random.Below(600) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  const u8 keyFile[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
  CardPath key{};
  CardPathSet(&key, keyFile, sizeof keyFile);
  key.reference = 1;
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = 1;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  switch (choice & 7) {
    case 0: {
      char text[32];
      u32 length = random.Below(sizeof text + 1);
      const u32 room = length;
      if (card->GetSerialNumber(text, &length) == CKR_OK) MyEidRequire(length <= room);
      break;
    }
    case 1:
      card->SelectPath(&key);
      break;
    case 2: {
      auto record = std::make_unique<CardKeyPair>();
      std::memset(record.get(), 0, sizeof *record);
      record->keyType = kCardKeyRsa;
      record->generate = 1;
      record->modulusBits = (choice & 8) ? 2048 : 1024;
      const u8 access[5] = {0xFF, 0x01, 0x01, 0xFF, 0x01};
      if (card->GenerateKeyPair(record.get(), access, nullptr, &key) == CKR_OK) {
        MyEidRequire(record->modulus.length <= sizeof record->modulus.value);
      }
      break;
    }
    case 3:
    case 4: {
      std::vector<u8> input((choice & 1) ? 51 : 32, 0x11);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      const u32 mechanism = (choice & 8) ? 0x1041 : (choice & 1) ? 0x0001 : 0x000D;
      if (card->Sign(mechanism, &key, &pin, &in, &result) == CKR_OK) MyEidRequire(result.length <= capacity);
      break;
    }
    default: {
      std::vector<u8> cryptogram((choice & 8) ? 256 : 128, 0x22);
      ByteString in{static_cast<u32>(cryptogram.size()), cryptogram.data()};
      const u32 mechanism = (choice & 1) ? 0x0001 : (choice & 2) ? 0x0003 : 0x0009;
      if (card->Decrypt(mechanism, nullptr, &key, &pin, &in, &result) == CKR_OK) {
        MyEidRequire(result.length <= capacity);
      }
      break;
    }
  }
}

}  // namespace fuzz
