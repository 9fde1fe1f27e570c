// The .NET card's parsers of card-module answers: every method wrapper and
// the operations built on them (version, container records, directory
// lists, number arrays, exceptions) against a card whose answers are cut
// from the input. A broken invariant traps, both under libFuzzer and in the
// corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardDotNet.h"

namespace fuzz {

inline void DotNetRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void DotNetAnswerFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  // Answers of the card module run past 255 bytes.
  ScriptedCardReader reader(data + 1, size - 1, kProtocolT0);
  reader.SetLengthBytes(2);
  CCardDotNet card(&reader);
  const u32 room = random.Below(600) + 1;
  std::vector<u8> out(room + 1, 0xEE);
  u32 length = room;
  switch (data[0] % 12) {
    case 0:
      card.RefreshCardInfo(true);
      break;
    case 1:
      if (card.GetCapiContainer(0, out.data(), &length) == CKR_OK) DotNetRequire(length <= room);
      break;
    case 2: {
      std::vector<char> list(room);
      if (card.GetFiles("mscp", list.data(), room) == CKR_OK) DotNetRequire(list[room - 1] == 0);
      break;
    }
    case 3: {
      u32 numbers[4];
      card.QueryKeySizes(numbers, random.Below(4) + 1);
      card.QueryFreeSpace(numbers, random.Below(4) + 1);
      break;
    }
    case 4: {
      u32 tries = 0;
      card.GetTriesRemaining(1, &tries);
      char version[24];
      if (card.ModuleGetVersion(version, sizeof version) == CKR_OK)
        DotNetRequire(std::strlen(version) < sizeof version);
      break;
    }
    case 5:
      if (card.ReadCardFile("mscp\\kxc00", out.data(), &length) == CKR_OK) DotNetRequire(length <= room);
      break;
    case 6: {
      auto key = std::make_unique<CardKeyPair>();
      std::memset(key.get(), 0, sizeof *key);
      CardPath path{};
      path.value = path.inlineStorage;
      path.reference = (random.Below(16) << 8) | (random.Below(3));
      if (card.ReadPublicKey(&path, key.get()) == CKR_OK) {
        DotNetRequire(key->modulus.length > 0 && key->modulus.length <= kKeyValueLarge);
        DotNetRequire(key->publicExponent.length > 0 && key->publicExponent.length <= 4);
      }
      break;
    }
    case 7: {
      PinRef pin{};
      pin.kind = random.Coin() ? kPinKindOfficer : kPinKindSecond;
      pin.reference = pin.kind == kPinKindOfficer ? 2 : 4;
      pin.length = 24;
      card.VerifyPin(&pin);
      PinRef fresh{};
      fresh.kind = pin.kind;
      fresh.reference = pin.reference;
      fresh.length = 8;
      card.ChangePin(&pin, &fresh);
      break;
    }
    case 8: {
      u8 value[16] = {};
      u32 answer = random.Below(sizeof value + 1);
      const u32 given = answer;
      if (card.SetCardProperty(1, value, sizeof value, 0, &answer) == CKR_OK) DotNetRequire(answer <= given);
      if (card.Authenticate(1, 4, nullptr, 0, out.data(), &length) == CKR_OK) DotNetRequire(length <= room);
      break;
    }
    case 9: {
      char text[40];
      u32 n = random.Below(sizeof text) + 1;
      const u32 given = n;
      if (card.GetSerialNumber(text, &n) == CKR_OK) DotNetRequire(n <= given);
      break;
    }
    case 10: {
      std::vector<u8> input(32, 0x11);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      ByteString result{room, out.data()};
      CardPath path{};
      path.value = path.inlineStorage;
      path.reference = 0x0101;
      if (card.Sign(3, &path, nullptr, &in, &result) == CKR_OK) DotNetRequire(result.length <= room);
      break;
    }
    default: {
      u8 challenge[8];
      card.ModuleGetChallenge(challenge, sizeof challenge);
      card.GetRoleChallenge(2, challenge, sizeof challenge);
      card.ModuleExternalAuthenticate(challenge, sizeof challenge);
      card.EraseCard(nullptr);
      break;
    }
  }
  DotNetRequire(out[room] == 0xEE);
}

}  // namespace fuzz
