// The read-only profiles' parsers of card answers: the travel document
// card reading a file as far as its outer TLV reaches, the ePassport
// profile's data objects, and the EstEID profile reading the holder's
// records, a certificate and the key information it registers the key
// from; the card's answers are cut from the input, each behind a two-byte
// length. A broken invariant traps, both under libFuzzer and in the corpus
// replay of the normal run.
#pragma once

#include <cstdint>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardEstEID.h"
#include "cards/CardPassport.h"
#include "profiles/ProfileEstEID.h"
#include "profiles/ProfilePassport.h"

namespace fuzz {

inline void ReadOnlyRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void PassportCheck(ScriptedCardReader& reader, Random& random) {
  CCardPassport card(&reader, nullptr, 0);
  CProfilePassport profile(&card, nullptr);
  if (profile.Initialize() != CKR_OK) return;
  u32 cursor = random.Below(4);
  ProfileObjectEntry entry{};
  ReadOnlyRequire(profile.NextDataObject(&cursor, &entry) == CKR_OK);
  std::vector<u8> out(random.Coin() ? CProfilePassport::kReadSize : random.Below(600) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  CardPath path{};
  CardPathCopy(&path, entry.path);
  PinRef none{};
  const CK_RV rv = profile.ReadData(&path, &result, &none, 0);
  if (rv == CKR_OK) {
    ReadOnlyRequire(result.length <= capacity);
  } else if (rv == CKR_BUFFER_TOO_SMALL) {
    ReadOnlyRequire(result.length > capacity && result.length <= CCardPassport::kMaxOffset + 1);
  }
}

inline void EstEidProfileCheck(ScriptedCardReader& reader, Random& random) {
  static const u8 kAtr[] = {0x3B, 0xFA, 0x18, 0x00, 0x00, 0x80, 0x31, 0xFE, 0x45, 0xFE,
                            0x65, 0x49, 0x44, 0x20, 0x2F, 0x20, 0x50, 0x4B, 0x49, 0x03};
  CCardEstEID card(&reader, kAtr, sizeof kAtr);
  CProfileEstEID profile(&card, nullptr);
  if (profile.Initialize() != CKR_OK) return;
  char field[32];
  profile.GetSerialNumberText(field, sizeof field);
  for (u32 round = 0; round < 3; ++round) {
    u32 cursor = random.Below(2);
    ProfileObjectEntry certificate{};
    ReadOnlyRequire(profile.NextCertificate(&cursor, &certificate) == CKR_OK);
    std::vector<u8> out(random.Below(3000) + 1);
    ByteString result{static_cast<u32>(out.size()), out.data()};
    const u32 capacity = result.length;
    CardPath path{};
    CardPathCopy(&path, certificate.path);
    PinRef none{};
    if (profile.ReadData(&path, &result, &none, 0) == CKR_OK) ReadOnlyRequire(result.length <= capacity);
  }
  // However often a certificate was read, its key is listed once.
  u32 cursor = 0;
  ProfileObjectEntry key{};
  std::vector<std::vector<u8>> ids;
  while (profile.NextPrivateKey(&cursor, &key, nullptr) == CKR_OK) {
    std::vector<u8> id(key.id.value, key.id.value + key.id.length);
    for (const auto& seen : ids) ReadOnlyRequire(seen != id);
    ids.push_back(id);
    ReadOnlyRequire(ids.size() <= CProfileEstEID::kKeyRecords);
  }
}

// The first byte picks the profile (bit 0) and the protocol (bit 1).
inline void ReadOnlyProfileFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  ScriptedCardReader reader(data + 1, size - 1, (data[0] & 2) ? kProtocolT0 : kProtocolT1);
  reader.SetLengthBytes(2);
  reader.SetCommandLimit(2000);
  if (data[0] & 1) {
    PassportCheck(reader, random);
  } else {
    EstEidProfileCheck(reader, random);
  }
}

}  // namespace fuzz
