// The MIFARE profile's parsers of outside data: the configured value-object
// entries, the card's answers (UID, sector reads and the status words of
// key loading, authentication and writes) and the value lists a caller
// writes, all taken from the input into the real profile, which then loads
// its values, lists them, takes written lists and lists them again. A
// broken invariant traps, both under libFuzzer and in the corpus replay of
// the normal test run.
//
// Input: chunks of a selector byte, a 16-bit big-endian length and that many
// bytes: 0 an entry text, 1 a card answer (data and status word; answers are
// used in order, past the last one the card fails), 2 a list for the public
// values, 3 a list for the private values, 4 the PIN.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "cards/CardMifare.h"
#include "cards/Reader.h"
#include "profiles/ProfileMifare.h"

namespace fuzz {

inline void MifareRequire(bool condition) {
  if (!condition) __builtin_trap();
}

class MifareFuzzProfile : public CProfileMifare {
 public:
  using CProfileMifare::CProfileMifare;

  bool ParseObjectConfig(CConfig*, u32* counter, MifareValueObject* object) override {
    if (*counter >= lines.size()) return false;
    const std::string& line = lines[(*counter)++];
    return ParseObjectLine(line.c_str(), *counter, object);
  }
  CK_RV SendApdu(u8, u8, u8, u8, const u8* data, u32 length, u8* response, u32* responseLength,
                 u16* sw) override {
    MifareRequire(length == 0 || data);
    if (next >= answers.size()) return CKR_DEVICE_ERROR;
    const std::vector<uint8_t>& answer = answers[next++];
    if (answer.size() < 2) return CKR_DEVICE_ERROR;
    const u32 n = static_cast<u32>(answer.size() - 2);
    if (response && responseLength) {
      if (n > *responseLength) return CKR_DEVICE_ERROR;
      if (n) std::memcpy(response, answer.data(), n);
      *responseLength = n;
    }
    if (sw) *sw = static_cast<u16>(answer[n] << 8 | answer[n + 1]);
    return CKR_OK;
  }

  std::vector<std::string> lines;
  std::vector<std::vector<uint8_t>> answers;
  size_t next = 0;
};

inline void MifareCheckList(MifareFuzzProfile& profile, bool privateValues, Random& random) {
  u8 buffer[kMifareListSize];
  const u32 room = random.Coin() ? static_cast<u32>(sizeof buffer) : random.Below(sizeof buffer + 1);
  ByteString out{room, buffer};
  CardPath path{};
  path.reference = privateValues ? kMifarePrivateObject : kMifarePublicObject;
  PinRef none{};
  if (profile.ReadData(&path, &out, &none, 0) != CKR_OK) return;
  MifareRequire(out.length >= 1 && out.length <= room && buffer[0] == 0x00);
  std::vector<std::pair<std::string, std::string>> entries;
  MifareRequire(CProfileMifare::SplitValueList(buffer, out.length, &entries));
}

inline void MifareFuzzOne(const uint8_t* data, size_t size, Random& random) {
  std::vector<std::vector<uint8_t>> lists[2];
  std::string pin;
  CReader reader;
  CCardMifare card(&reader);
  MifareFuzzProfile profile(&card);
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t selector = data[at];
    const size_t n = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + n);
    at += 3 + n;
    if (selector == 0) {
      profile.lines.emplace_back(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
    } else if (selector == 1) {
      profile.answers.push_back(std::move(bytes));
    } else if (selector == 2 || selector == 3) {
      lists[selector - 2].push_back(std::move(bytes));
    } else if (selector == 4) {
      pin.assign(bytes.begin(), bytes.end());
    }
  }
  if (profile.Initialize() != CKR_OK) return;
  MifareRequire(profile.Objects().size() <= kMifareMaxObjects);
  MifareRequire(std::strlen(profile.CardNumber()) < 32);
  for (const MifareValueObject& object : profile.Objects()) MifareRequire(object.value.find('\0') == std::string::npos);
  if (!pin.empty() && pin.size() < kPinValueSize) {
    PinRef ref{};
    ref.kind = kPinKindUser;
    ref.length = static_cast<u32>(pin.size());
    std::memcpy(ref.value, pin.data(), pin.size());
    profile.VerifyPin(&ref, false);
  }
  for (bool privateValues : {false, true}) MifareCheckList(profile, privateValues, random);
  for (int kind = 0; kind < 2; ++kind) {
    for (std::vector<uint8_t>& list : lists[kind]) {
      CardPath path{};
      path.reference = kind ? kMifarePrivateObject : kMifarePublicObject;
      ByteString value{static_cast<u32>(list.size()), list.empty() ? nullptr : list.data()};
      PinRef none{};
      profile.WriteData(&path, &value, &none);
      MifareCheckList(profile, kind != 0, random);
    }
  }
  char text[80];
  profile.GetVariable("1:FFFFFFFFFFFF", text, static_cast<u32>(random.Below(sizeof text) + 1));
}

}  // namespace fuzz
