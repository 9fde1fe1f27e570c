// The Gemplus key answers and the IDPrime MD identity files: public keys
// read from their templates, generated keys, signatures, decryptions and
// derived secrets completed by GET RESPONSE, the model entries of 0025, the
// security data objects of the PINs, the curve components of a key and the
// key-container file of the free-reference search, against a card whose answers are
// cut from the input. A broken invariant traps, both under libFuzzer and in
// the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardIdPrimeMd.h"

namespace fuzz {

inline void GemplusKeysRequire(bool condition) {
  if (!condition) __builtin_trap();
}

class GemplusKeysFuzzCard : public CCardIdPrimeMd {
 public:
  explicit GemplusKeysFuzzCard(CReader* reader) : CCardIdPrimeMd(reader, nullptr, 0, nullptr) {
    versionMajor_ = 4;
    versionMinor_ = 51;
  }
};

inline void GemplusKeysFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, kProtocolT1);
  reader.SetLengthBytes(2);
  reader.SetCommandLimit(64);
  GemplusKeysFuzzCard card(&reader);
  auto key = std::make_unique<CardKeyPair>();
  std::vector<u8> out(random.Below(600) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  std::vector<u8> input(random.Below(300) + 1, 0x5A);
  ByteString in{static_cast<u32>(input.size()), input.data()};
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = 0x03;
  const u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  // First bytes from F0 on pick the later operations.
  switch (data[0] < 0xF0 ? data[0] % 8 : 8 + (data[0] & 1)) {
    case 0:
      if (card.ReadRsaPublicKey(0x03, key.get()) == CKR_OK)
        GemplusKeysRequire(key->modulus.length && key->modulus.length <= sizeof key->modulus.value &&
                           key->publicExponent.length <= sizeof key->publicExponent.value);
      break;
    case 1:
      if (card.ReadEcPublicKey(0x03, key.get()) == CKR_OK)
        GemplusKeysRequire(key->coordinateLength <= sizeof key->x && key->curveLength <= sizeof key->curve);
      break;
    case 2:
      key->keyType = 1;
      key->keyId = 0x03;
      key->modulusBits = random.Coin() ? 2048 : 4096;
      key->publicExponent.length = 3;
      key->publicExponent.value[0] = 1;
      key->publicExponent.value[2] = 1;
      if (card.GenerateRsaKeyOnCard(key.get()) == CKR_OK)
        GemplusKeysRequire(key->modulus.length <= sizeof key->modulus.value);
      break;
    case 3: {
      const u32 mechanisms[] = {0x1, 0xD, 0x1041};
      input.resize(random.Coin() ? 32 : 51);
      in = ByteString{static_cast<u32>(input.size()), input.data()};
      if (card.Sign(mechanisms[random.Below(3)], &path, nullptr, &in, &result) == CKR_OK)
        GemplusKeysRequire(result.length <= capacity);
      break;
    }
    case 4:
      if (card.Decrypt(0x1, nullptr, &path, nullptr, &in, &result) == CKR_OK)
        GemplusKeysRequire(result.length <= capacity);
      break;
    case 5:
      in.length = std::min<u32>(in.length, 132);
      if (card.DeriveKey(0x1050, &path, nullptr, &in, &result) == CKR_OK)
        GemplusKeysRequire(result.length <= capacity);
      break;
    case 6: {
      char text[40];
      u32 length = random.Below(sizeof text + 1);
      const u32 room = length;
      if (card.GetSerialNumber(text, &length) == CKR_OK) GemplusKeysRequire(length <= room);
      char model[65] = {};
      card.GetModel(model, 64);
      break;
    }
    case 8: {
      char name[32];
      const u32 capacity = random.Below(sizeof name) + 1;
      if (card.ReadKeyCurve(0x05, name, capacity)) GemplusKeysRequire(std::strlen(name) < capacity);
      break;
    }
    case 9: {
      CardPath wanted{};
      wanted.value = wanted.inlineStorage;
      const u8 id[] = {0x01};
      CardPathSet(&wanted, id, sizeof id);
      wanted.maxLength = 2048;
      if (card.FindFreeFileId(random.Coin() ? 0 : 3, 0x40000 | 0x8000000, 0, &wanted) == CKR_OK)
        GemplusKeysRequire(wanted.length == 0 && wanted.reference && wanted.reference <= 0xFF);
      break;
    }
    case 7: {
      PinRef pin{};
      pin.kind = kPinKindUser;
      pin.reference = 0x11;
      GemplusKeysRequire(card.GetPinTries(&pin, true) <= 255);
      card.GetPinReference(0x41);
      std::memcpy(key->curve, p256, sizeof p256);
      key->curveLength = sizeof p256;
      card.IsKeySizeSupported(random.Coin() ? 0 : 3, 0, 0, 0x03);
      break;
    }
  }
}

}  // namespace fuzz
