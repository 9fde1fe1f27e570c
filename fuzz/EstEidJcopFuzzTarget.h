// The EstEID and JCOP cards' parsers of card answers: whole operations
// (version detection, selection with the FCP, binary and record reads with
// element counts, PIN counters, public-key reads, key import, signatures and
// decryption with their 61xx continuations) against a card whose answers are
// cut from the input. A broken invariant traps, both under libFuzzer and in
// the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardEstEID.h"
#include "cards/CardJcop.h"

namespace fuzz {

inline void EstEidJcopRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline CardPath EstEidJcopPath(const u8* bytes, u32 length, u32 reference) {
  CardPath path{};
  CardPathSet(&path, bytes, length);
  path.reference = reference;
  return path;
}

inline void EstEidCheckOperation(ScriptedCardReader& reader, u8 choice, Random& random) {
  static const u8 kAtr[] = {0x3B, 0xFA, 0x18, 0x00, 0x00, 0x80, 0x31, 0xFE, 0x45, 0xFE,
                            0x65, 0x49, 0x44, 0x20, 0x2F, 0x20, 0x50, 0x4B, 0x49, 0x03};
  static const u8 kAtrV10[] = {0x3B, 0x6E, 0x00, 0xFF, 0x45, 0x73, 0x74, 0x45, 0x49,
                               0x44, 0x20, 0x76, 0x65, 0x72, 0x20, 0x31, 0x2E, 0x30};
  const bool first = random.Coin();
  CCardEstEID card(&reader, first ? kAtrV10 : kAtr, first ? sizeof kAtrV10 : sizeof kAtr);
  u8 major = 0;
  u8 minor = 0;
  card.GetVersion(&major, &minor);
  EstEidJcopRequire(major <= 9 && minor <= 99);
  std::vector<u8> out(random.Below(2100) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  static const u8 kCert[] = {0x3F, 0x00, 0xEE, 0xEE, 0xAA, 0xCE};
  CardPath path = EstEidJcopPath(kCert, sizeof kCert, random.Below(4) ? 0 : random.Below(2000));
  PinRef pin{};
  pin.kind = random.Coin() ? kPinKindUser : kPinKindSecond;
  pin.reference = pin.kind;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  switch (choice % 5) {
    case 0:
      card.ReadFile(&path, &result, nullptr, random.Below(3));
      EstEidJcopRequire(result.length <= capacity);
      break;
    case 1: {
      u32 length = capacity;
      card.SelectPath(&path);
      card.ReadRecord(random.Below(20), out.data(), &length, random.Below(4));
      EstEidJcopRequire(length <= capacity);
      break;
    }
    case 2: {
      const u32 tries = card.GetPinTries(&pin, true);
      EstEidJcopRequire(tries <= 255);
      break;
    }
    case 3: {
      std::vector<u8> input(random.Below(300), 0x31);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      card.Sign(1, &path, &pin, &in, &result);
      EstEidJcopRequire(result.length <= capacity);
      break;
    }
    default: {
      std::vector<u8> input(random.Below(300), 0x31);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      card.Decrypt(1, nullptr, &path, &pin, &in, &result);
      EstEidJcopRequire(result.length <= capacity);
      break;
    }
  }
}

inline void JcopCheckOperation(ScriptedCardReader& reader, u8 choice, Random& random) {
  static const u8 kAtr[] = {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45,
                            'J',  'C',  'O',  'P',  'v',  '2',  '4',  '1',  0xB7};
  CCardJcop card(&reader, kAtr, sizeof kAtr);
  static const u8 kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x63};
  card.SelectApplication(kAid, sizeof kAid, nullptr);
  static const u8 kFile[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
  CardPath path = random.Coin() ? EstEidJcopPath(kFile, sizeof kFile, random.Below(600))
                                : EstEidJcopPath(nullptr, 0, random.Below(4));
  std::vector<u8> out(random.Below(600) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->valid = 1;
  key->keyType = kCardKeyRsa;
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = 1;
  pin.length = 6;
  switch (choice % 5) {
    case 0:
      card.ReadFile(&path, &result, nullptr, random.Below(3));
      EstEidJcopRequire(result.length <= capacity);
      break;
    case 1:
      if (card.ReadPublicKey(&path, key.get()) == CKR_OK) {
        EstEidJcopRequire(key->modulus.length <= kKeyValueLarge && key->publicExponent.length <= kKeyValueLarge);
        EstEidJcopRequire(key->modulusBits == key->modulus.length * 8);
      }
      break;
    case 2: {
      key->generate = random.Coin();
      key->modulus.length = 128 + random.Below(130);
      key->publicExponent.length = 3;
      key->privateExponent.length = key->modulus.length;
      key->prime1.length = key->prime2.length = key->exponent1.length = key->exponent2.length =
          key->coefficient.length = key->modulus.length / 2;
      if (card.GenerateKeyPair(key.get(), nullptr, &pin, &path) == CKR_OK) {
        EstEidJcopRequire(key->modulus.length <= kKeyValueLarge);
      }
      break;
    }
    case 3: {
      std::vector<u8> input(random.Below(300), 0x31);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      card.Sign(random.Coin() ? 1 : 3, &path, &pin, &in, &result);
      EstEidJcopRequire(result.length <= capacity);
      break;
    }
    default: {
      std::vector<u8> input(random.Coin() ? 256 : random.Below(300), 0x31);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      // A short output is told the size it needs.
      if (card.Decrypt(1, nullptr, &path, &pin, &in, &result) == CKR_BUFFER_TOO_SMALL) {
        EstEidJcopRequire(result.length == input.size());
      } else {
        EstEidJcopRequire(result.length <= capacity);
      }
      break;
    }
  }
}

// The first byte picks the family (bit 0), the protocol (bit 1) and the
// operation (bits 2 to 7).
inline void EstEidJcopFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, (data[0] & 2) ? kProtocolT0 : kProtocolT1);
  if (data[0] & 1) {
    JcopCheckOperation(reader, static_cast<u8>(data[0] >> 2), random);
  } else {
    EstEidCheckOperation(reader, static_cast<u8>(data[0] >> 2), random);
  }
}

}  // namespace fuzz
