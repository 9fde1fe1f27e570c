// The ActivIdentity and Buypass cards' parsers of card answers: the tag
// and value buffers of container applets, and whole operations (container
// reads and writes, applet properties, the CPLC serial number, raw RSA and
// key generation; binary and record files, the card status, the public-key
// file, the request status and the 61xx continuations) against a card
// whose answers are cut from the input. A broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardActivId.h"
#include "cards/CardBuypass.h"

namespace fuzz {

inline void FamilyRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Once the input is used up every command gets 6A 82, and the commands are
// capped, so that no loop of the card can go on for ever.
inline void FamilyScript(ScriptedCardReader& reader) {
  reader.SetExhaustedStatus(0x6A, 0x82);
  reader.SetCommandLimit(4096);
}

inline u32 FamilyStated(const CBuffer& b) { return static_cast<u32>(b.GetByte(0) | b.GetByte(1) << 8); }

inline CBuffer FamilyBuffer(const uint8_t* data, size_t size) {
  CBuffer b;
  if (size) b.SetData(data, static_cast<u32>(size));
  return b;
}

// The tag helpers on buffers cut from the input: whatever they find lies
// inside the buffers, and a removal keeps both buffers' lengths in step.
inline void ActivIdCheckBuffers(const uint8_t* data, size_t size, Random& random) {
  const size_t split = random.Below(static_cast<u32>(size) + 1);
  CBuffer tags = FamilyBuffer(data, split);
  CBuffer values = FamilyBuffer(data + split, size - split);
  CCardActivId card(nullptr);
  u32 id = 0;
  const u32 index = random.Below(8);
  if (card.GetNthTagId(index, tags, &id)) {
    CBuffer value;
    if (card.FindTag(id, tags, values, &value)) FamilyRequire(value.GetLength() <= values.GetLength());
    if (card.RemoveTag(id, &tags, &values) == CKR_OK) {
      FamilyRequire(tags.GetLength() >= 2 && values.GetLength() >= 2);
      FamilyRequire(FamilyStated(tags) == tags.GetLength() - 2);
      FamilyRequire(FamilyStated(values) == values.GetLength() - 2);
    }
  }
  std::vector<u8> value(random.Below(300));
  if (card.AddTag(0x01000001 + random.Below(4), value.data(), static_cast<u32>(value.size()), &tags, &values) ==
      CKR_OK) {
    FamilyRequire(FamilyStated(tags) == tags.GetLength() - 2);
    (void)card.HasTag(0x01000001, tags);
  }
}

inline void ActivIdCheckOperation(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, random.Coin() ? kProtocolT1 : kProtocolT0);
  FamilyScript(reader);
  CCardActivId card(&reader);
  std::vector<u8> out(random.Below(5000) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  const u8 container[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x00};
  const u8 keyApplet[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, 0x01};
  CardPath path{};
  CardPathSet(&path, container, sizeof container);
  switch (data[0] % 6) {
    case 0:
      path.reference = random.Coin() ? 0 : 0x01000001;
      if (card.ReadFile(&path, &result, nullptr, 0) == CKR_OK) FamilyRequire(result.length <= capacity);
      break;
    case 1: {
      path.reference = 0x01000001 + random.Below(3);
      std::vector<u8> value(random.Below(400));
      ByteString in{static_cast<u32>(value.size()), value.data()};
      card.WriteFile(&path, &in, nullptr);
      break;
    }
    case 2: {
      char text[24];
      u32 length = random.Below(sizeof text + 1);
      if (card.GetSerialNumber(text, &length) == CKR_OK) FamilyRequire(length == 20);
      break;
    }
    case 3: {
      CardPathSet(&path, keyApplet, sizeof keyApplet);
      std::vector<u8> input(random.Coin() ? 128 : 256, 0x11);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      result.length = std::min<u32>(capacity, 256);
      const u32 asked = result.length;
      if (card.Sign(3, &path, nullptr, &in, &result) == CKR_OK) FamilyRequire(result.length == input.size());
      FamilyRequire(result.length <= asked);
      break;
    }
    case 4: {
      CardPathSet(&path, keyApplet, sizeof keyApplet);
      path.reference = 1;
      auto key = std::make_unique<CardKeyPair>();
      std::memset(key.get(), 0, sizeof *key);
      key->keyType = kCardKeyRsa;
      key->generate = 1;
      key->modulusBits = random.Coin() ? 1024 : 2048;
      key->publicExponent.length = 3;
      key->publicExponent.value[0] = 1;
      key->publicExponent.value[2] = 1;
      if (card.GenerateKeyPair(key.get(), nullptr, nullptr, &path) == CKR_OK) {
        FamilyRequire(key->modulus.length == key->modulusBits / 8);
        auto pub = std::make_unique<CardKeyPair>();
        std::memset(pub.get(), 0, sizeof *pub);
        FamilyRequire(card.ReadPublicKey(&path, pub.get()) == CKR_OK);
      }
      break;
    }
    default: {
      PinRef pin{};
      pin.kind = random.Coin() ? kPinKindUser : kPinKindOfficer;
      pin.length = 16;
      PinRef fresh{};
      fresh.kind = kPinKindUser;
      fresh.length = 8;
      if (random.Coin()) {
        card.UnblockPin(&pin, &fresh);
      } else {
        card.ChangePin(&pin, &fresh);
      }
      break;
    }
  }
}

inline void BuypassCheckOperation(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, random.Coin() ? kProtocolT1 : kProtocolT0);
  FamilyScript(reader);
  CCardBuypass card(&reader);
  std::vector<u8> out(random.Below(3000) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  CardPath path{};
  const u8 file[] = {0x12, 0x01};
  CardPathSet(&path, file, sizeof file);
  switch (data[0] % 6) {
    case 0:
      path.reference = random.Below(4);
      if (card.ReadFile(&path, &result, nullptr, random.Below(3)) == CKR_OK) {
        FamilyRequire(result.length <= capacity);
      }
      break;
    case 1: {
      u8 variant = 0;
      u8 second = 0;
      u8 status = 0;
      u8 record[CCardBuypass::kStatusRecordSize];
      if (card.ReadCardStatus(&variant, &second, &status, record)) FamilyRequire(variant < 4 && second < 4);
      break;
    }
    case 2: {
      auto key = std::make_unique<CardKeyPair>();
      std::memset(key.get(), 0, sizeof *key);
      if (card.ReadPublicKey(&path, key.get()) == CKR_OK) {
        FamilyRequire(key->modulus.length > 0 && key->modulus.length <= kKeyValueLarge);
      }
      break;
    }
    case 3: {
      result.length = std::min<u32>(capacity, 16);
      const u32 asked = result.length;
      if (card.GetRequestStatus(1, &result) == CKR_OK) FamilyRequire(result.length == 9 && asked >= 9);
      break;
    }
    case 4: {
      std::vector<u8> input(random.Coin() ? 128 : 256, 0x22);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      result.length = std::min<u32>(capacity, 256);
      const u32 asked = result.length;
      CK_RV rv = random.Coin() ? card.Decrypt(3, nullptr, &path, nullptr, &in, &result)
                               : card.SecretKeyDecrypt(0x136, &path, nullptr, &in, &result);
      if (rv == CKR_OK) FamilyRequire(result.length <= asked);
      break;
    }
    default: {
      char text[24];
      u32 length = random.Below(sizeof text + 1);
      if (card.GetSerialNumber(text, &length) == CKR_OK) FamilyRequire(length == 8 || length == 16);
      u8 challenge[8];
      ByteString c{8, challenge};
      if (card.GetChallenge(0, &c) == CKR_OK) FamilyRequire(c.length == 8);
      break;
    }
  }
}

inline void CardFamilyAnswerFuzzOne(const uint8_t* data, size_t size, Random& random) {
  ActivIdCheckBuffers(data, size, random);
  ActivIdCheckOperation(data, size, random);
  BuypassCheckOperation(data, size, random);
}

}  // namespace fuzz
