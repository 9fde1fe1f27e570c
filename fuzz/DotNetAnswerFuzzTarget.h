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
#include "cards/CardDotNet.h"
#include "cards/Reader.h"

namespace fuzz {

inline void DotNetRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Each answer is a 2-byte length and that many bytes of the input (status
// word included); once the input is used up every command gets 90 00.
class DotNetAnswerReader : public CReader {
 public:
  DotNetAnswerReader(const uint8_t* data, size_t size) : data_(data), size_(size) { protocol_ = kProtocolT0; }
  CK_RV TransmitRaw(const u8*, u32, u8* response, u32* responseLength, u32) override {
    if (at_ + 2 > size_) {
      if (*responseLength < 2) return CKR_DEVICE_ERROR;
      response[0] = 0x90;
      response[1] = 0x00;
      *responseLength = 2;
      return CKR_OK;
    }
    size_t n = (size_t{data_[at_]} << 8) | data_[at_ + 1];
    at_ += 2;
    if (n > size_ - at_) n = size_ - at_;
    if (n > *responseLength) n = *responseLength;
    if (n) std::memcpy(response, data_ + at_, n);
    at_ += n;
    *responseLength = static_cast<u32>(n);
    return CKR_OK;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

inline void DotNetAnswerFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  DotNetAnswerReader reader(data + 1, size - 1);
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
