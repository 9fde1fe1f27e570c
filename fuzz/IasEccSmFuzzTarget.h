// The IAS ECC card's unwrapping of protected answers: a command goes out
// through an open secure-messaging session (fixed session keys and
// counter) and its answer is taken from the input, either as it stands, as
// data objects the target closes with the right checksum, or as plain data
// the target enciphers into a well-formed answer. A broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardIasEcc.h"
#include "cards/CardIasEccVariants.h"
#include "system/Protect.h"

namespace fuzz {

inline void IasEccSmRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// A session opened without the card.
class IasEccSmCard : public CCardIasEcc11 {
 public:
  using CCardIasEcc11::CCardIasEcc11;
  static constexpr u8 kEnc[16] = {0x97, 0x9E, 0xC1, 0x3B, 0x1C, 0xBF, 0xE9, 0xDC,
                                  0xD0, 0x1A, 0xB0, 0xFE, 0xD3, 0x07, 0xEA, 0xE5};
  static constexpr u8 kMac[16] = {0xF1, 0xCB, 0x1F, 0x1F, 0xB5, 0xAD, 0xF2, 0x08,
                                  0x80, 0x6B, 0x89, 0xDC, 0x57, 0x9D, 0xC1, 0xF8};
  static constexpr u8 kSsc[8] = {0x88, 0x70, 0x22, 0x12, 0x0C, 0x06, 0xC2, 0x26};
  void Open() {
    sm_.active = 1;
    std::memcpy(sm_.ksEnc, kEnc, 16);
    std::memcpy(sm_.ksMac, kMac, 16);
    std::memcpy(sm_.ssc, kSsc, 8);
  }
};

// The answer to the last part of the command, 90 00 to everything else.
class OneAnswerReader : public CReader {
 public:
  explicit OneAnswerReader(std::vector<u8> answer) : answer_(std::move(answer)) { protocol_ = kProtocolT1; }
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) override {
    const bool chained = length > 0 && (command[0] & 0x10);
    std::vector<u8> out = taken_ || chained ? std::vector<u8>{0x90, 0x00} : answer_;
    taken_ = taken_ || !chained;
    PutCardAnswer(out, response, responseLength);
    return CKR_OK;
  }

 private:
  std::vector<u8> answer_;
  bool taken_ = false;
};

// The objects closed with 8E under the answer's counter, and 90 00.
inline std::vector<u8> IasEccSmClose(std::vector<u8> objects) {
  IasEccSmCard helper(nullptr);
  u8 counter[8];
  std::memcpy(counter, IasEccSmCard::kSsc, 8);
  helper.IncrementCounter(counter);  // the command's
  u8 mac[8];
  helper.ComputeMac(IasEccSmCard::kMac, counter, objects.data(), static_cast<u32>(objects.size()), mac);
  objects.push_back(0x8E);
  objects.push_back(0x08);
  objects.insert(objects.end(), mac, mac + 8);
  objects.push_back(0x90);
  objects.push_back(0x00);
  return objects;
}

inline void IasEccSmFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  const u8 mode = data[0] & 3;
  const bool odd = data[0] & 4;
  const u32 capacities[] = {0, 4, 64, 256, 1000};
  const u32 capacity = capacities[(data[0] >> 3) % 5];
  const uint8_t* payload = data + 1;
  const size_t length = size - 1;
  std::vector<u8> plain;
  std::vector<u8> answer;
  if (mode == 2) {
    // A well-formed answer of the input's bytes: it must come back whole.
    plain.assign(payload, payload + std::min<size_t>(length, 1200));
    std::vector<u8> padded = plain;
    padded.push_back(0x80);
    while (padded.size() % 8) padded.push_back(0x00);
    DesEncryptCbc(padded.data(), static_cast<u32>(padded.size()), IasEccSmCard::kEnc, 16);
    const u32 n = static_cast<u32>(padded.size()) + (odd ? 0 : 1);
    answer.push_back(odd ? 0x85 : 0x87);
    if (n < 0x80) {
      answer.push_back(static_cast<u8>(n));
    } else if (n < 0x100) {
      answer.push_back(0x81);
      answer.push_back(static_cast<u8>(n));
    } else {
      answer.push_back(0x82);
      answer.push_back(static_cast<u8>(n >> 8));
      answer.push_back(static_cast<u8>(n));
    }
    if (!odd) answer.push_back(0x01);
    answer.insert(answer.end(), padded.begin(), padded.end());
    answer.insert(answer.end(), {0x99, 0x02, 0x90, 0x00});
    answer = IasEccSmClose(answer);
  } else if (mode == 1) {
    answer = IasEccSmClose(std::vector<u8>(payload, payload + length));
  }
  ScriptedCardReader scripted(payload, length, kProtocolT1);
  scripted.SetLengthBytes(2);
  scripted.SetCommandLimit(64);
  OneAnswerReader one(answer);
  CReader* reader = mode == 0 || mode == 3 ? static_cast<CReader*>(&scripted) : &one;
  IasEccSmCard card(reader);
  card.Open();
  std::vector<u8> command(random.Below(300) + 1, 0x5A);
  std::vector<u8> out(capacity + 1);
  u32 got = capacity;
  u16 sw = 0;
  const CK_RV rv = card.SendCommand(0x00, odd ? 0xB1 : 0xB0, 0, 0, command.data(), static_cast<u32>(command.size()),
                                    capacity ? out.data() : nullptr, capacity ? &got : nullptr, &sw);
  if (rv == CKR_OK && capacity) IasEccSmRequire(got <= capacity);
  if (rv != CKR_OK && capacity) IasEccSmRequire(got == 0);
  if (mode == 2 && capacity >= plain.size()) {
    IasEccSmRequire(rv == CKR_OK && sw == 0x9000);
    IasEccSmRequire(got == plain.size() && std::equal(plain.begin(), plain.end(), out.begin()));
  }
}

}  // namespace fuzz
