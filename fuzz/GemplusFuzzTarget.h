// The Gemplus card's readers of card answers: the FCP scan of a selection,
// the version data, the CPLC behind the serial numbers, the PIN data
// objects, reads with a TLV count, the objects of a protected answer and
// the ECDH answer of GENERAL AUTHENTICATE, against a card whose answers are
// cut from the input. A broken invariant traps, both under libFuzzer and in
// the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardGemplus.h"
#include "cards/CardIdPrimeMd.h"

namespace fuzz {

inline void GemplusRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// The MD card with a session that a test can switch on.
class GemplusFuzzCard : public CCardIdPrimeMd {
 public:
  explicit GemplusFuzzCard(CReader* reader) : CCardIdPrimeMd(reader, nullptr, 0, nullptr) {}
  void OpenSession(bool aes) {
    sm_.on = 1;
    sm_.blockSize = aes ? 16 : 8;
    sm_.keyLength = 16;
    for (u32 i = 0; i < 16; ++i) {
      sm_.sessionEncKey[i] = static_cast<u8>(i);
      sm_.sessionMacKey[i] = static_cast<u8>(0xF0 ^ i);
    }
    transmitVariant_ = aes ? kGemplusTransmitMd : kGemplusTransmitGeneric;
  }
};

inline void GemplusFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, kProtocolT1);
  reader.SetCommandLimit(64);
  GemplusFuzzCard card(&reader);
  std::vector<u8> out(random.Below(700) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  const u8 file[] = {0x3F, 0x00, 0x02, 0x01};
  CardPath path{};
  path.value = path.inlineStorage;
  CardPathSet(&path, file, sizeof file);
  switch (data[0] & 7) {
    case 0:
      card.SelectPath(&path);
      GemplusRequire(card.FileSize() <= 0xFFFF);
      break;
    case 1: {
      const u8 aid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00, 0x00, 0x00, 0x06, 0x62, 0x41, 0x51};
      if (card.SelectApplication(aid, sizeof aid, nullptr) == CKR_OK) {
        u8 major = 0;
        u8 minor = 0;
        card.GetVersion(&major, &minor);
        GemplusRequire(major >= 1 && major <= 9 && minor <= 99);
      }
      break;
    }
    case 2: {
      char text[40];
      u32 length = random.Below(sizeof text + 1);
      const u32 room = length;
      if (card.GetSerialNumber(text, &length) == CKR_OK)
        GemplusRequire(length <= room && length <= 16 && length % 2 == 0);
      u8 chip[8];
      card.ReadChipSerial(chip, 8);
      card.ReadCardSerial(chip, 8);
      break;
    }
    case 3: {
      card.GetPinReference(static_cast<u8>(random.Below(16)));
      PinRef pin{};
      pin.kind = kPinKindUser;
      pin.reference = 0x11;
      GemplusRequire(card.GetPinTries(&pin, true) <= 255);
      break;
    }
    case 4:
      if (card.ReadFile(&path, &result, nullptr, random.Below(3)) == CKR_OK)
        GemplusRequire(result.length <= capacity);
      break;
    case 5:
    case 6: {
      card.OpenSession((data[0] & 7) == 6);
      u32 length = capacity;
      u16 sw = 0;
      const u8 payload[] = {1, 2, 3, 4, 5};
      const bool withData = random.Coin();
      if (card.SendCommand(0x00, 0xB0, 0x00, 0x00, withData ? payload : nullptr, withData ? 5 : 0, out.data(),
                           &length, &sw) == CKR_OK) {
        GemplusRequire(length <= capacity);
      }
      break;
    }
    default: {
      u8 secret[66];
      u32 length = 0;
      if (card.AgreeEcdhSessionKey("ECC,01,secp256r1", secret, &length, sizeof secret))
        GemplusRequire(length == 32);
      break;
    }
  }
}

}  // namespace fuzz
