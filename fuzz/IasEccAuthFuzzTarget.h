// The IAS ECC card's reading of the MUTUAL AUTHENTICATE answer (and of the
// key information and challenge before it): either every answer is cut from
// the input, or a card that follows the protocol answers, its cryptogram
// enciphered and MACed with the static keys from the input's plain text, so
// that the checks behind the MAC are reached. A broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardIasEccVariants.h"
#include "cards/Reader.h"
#include "system/Protect.h"

namespace fuzz {

inline void IasEccAuthRequire(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr u8 kIasEccAuthEnc[16] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                   0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};
constexpr u8 kIasEccAuthMac[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                   0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
constexpr u8 kIasEccAuthRndIfd[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
constexpr u8 kIasEccAuthSnIfd[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x31, 0x34};
constexpr u8 kIasEccAuthSnIcc[8] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
constexpr u8 kIasEccAuthRndIcc[8] = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78};

class IasEccAuthCard : public CCardIasEcc11 {
 public:
  using CCardIasEcc11::CCardIasEcc11;
  const u8* SessionCounter() const { return sm_.ssc; }
  u32 Digest() const { return sm_.digest; }
  // As the opening of secure messaging leaves it before the authentication.
  void StartWithSha1() { sm_.digest = 0x220; }
};

// A card that runs the protocol: key information behind 61 0B, 90 00 to
// the environment, its challenge, and to MUTUAL AUTHENTICATE the answer it
// was given (behind 61 xx).
class IasEccAuthReader : public CReader {
 public:
  IasEccAuthReader(std::vector<u8> answer, bool sha256) : answer_(std::move(answer)), sha256_(sha256) {
    protocol_ = kProtocolT1;
  }
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) override {
    std::vector<u8> out;
    const u8 ins = length > 1 ? command[1] : 0;
    if (ins == 0xCB) {
      out = {0x61, 0x0B};
      pending_ = {0x4D, 0x09, 0x70, 0x07, 0xBF, 0x8A, 0x03, 0x03, 0x80, 0x01, static_cast<u8>(sha256_ ? 0x8C : 0x0C)};
    } else if (ins == 0x84) {
      out.assign(kIasEccAuthRndIcc, kIasEccAuthRndIcc + 8);
    } else if (ins == 0x82) {
      pending_ = answer_;
      out = {0x61, static_cast<u8>(answer_.size())};
    } else if (ins == 0xC0) {
      out = pending_;
    }
    if (out.size() < 2 || ins == 0xC0 || ins == 0x84) {
      out.push_back(0x90);
      out.push_back(0x00);
    }
    PutCardAnswer(out, response, responseLength);
    return CKR_OK;
  }

 private:
  std::vector<u8> answer_;
  std::vector<u8> pending_;
  bool sha256_;
};

inline void IasEccAuthFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  const u8 mode = data[0] & 3;
  const bool sha256 = data[0] & 4;
  const uint8_t* payload = data + 1;
  const size_t length = size - 1;
  u8 kIfd[32];
  for (u32 i = 0; i < 32; ++i) kIfd[i] = static_cast<u8>(0x80 + i);
  u8 rndIcc[8] = {};
  u8 kIcc[32] = {};
  std::vector<u8> plain;
  // Mode 0 and 1: every answer from the input; 2: a genuine card; 3: one
  // whose answer does not name this exchange.
  bool genuine = false;
  std::vector<u8> answer;
  if (mode >= 2) {
    // The card's plain text: the expected 32 bytes, then the input (its
    // key share and what more there is), a byte of it flipped in mode 3.
    plain.insert(plain.end(), kIasEccAuthRndIcc, kIasEccAuthRndIcc + 8);
    plain.insert(plain.end(), kIasEccAuthSnIcc, kIasEccAuthSnIcc + 8);
    plain.insert(plain.end(), kIasEccAuthRndIfd, kIasEccAuthRndIfd + 8);
    plain.insert(plain.end(), kIasEccAuthSnIfd, kIasEccAuthSnIfd + 8);
    plain.insert(plain.end(), payload, payload + std::min<size_t>(length, 184));
    if (mode == 3) plain[random.Below(32)] ^= 0x01;
    // The card deciphers whole blocks: the zeros that fill the last one
    // are part of what it reads.
    while (plain.size() % 8) plain.push_back(0x00);
    genuine = mode == 2 && plain.size() >= 64;
    std::vector<u8> cryptogram = plain;
    DesEncryptCbc(cryptogram.data(), static_cast<u32>(cryptogram.size()), kIasEccAuthEnc, 16);
    IasEccAuthCard helper(nullptr);
    u8 mac[8];
    helper.ComputeMac(kIasEccAuthMac, nullptr, cryptogram.data(), static_cast<u32>(cryptogram.size()), mac);
    answer = cryptogram;
    answer.insert(answer.end(), mac, mac + 8);
  }
  ScriptedCardReader scripted(payload, length, kProtocolT1);
  scripted.SetCommandLimit(16);
  if (mode == 1) scripted.SetLengthBytes(2);
  IasEccAuthReader protocol(answer, sha256);
  CReader* reader = mode < 2 ? static_cast<CReader*>(&scripted) : &protocol;
  IasEccAuthCard card(reader);
  card.StartWithSha1();
  const bool ok = card.MutualAuthenticate(kIasEccAuthEnc, kIasEccAuthMac, kIasEccAuthRndIfd, kIasEccAuthSnIfd,
                                          kIfd, rndIcc, kIasEccAuthSnIcc, kIcc);
  if (mode >= 2) {
    // A well-formed answer of the right card is taken, and its key share
    // with it; anything else the card says is refused.
    IasEccAuthRequire(ok == genuine);
    IasEccAuthRequire(card.Digest() == (sha256 ? 0x250u : 0x220u));
    if (ok) {
      IasEccAuthRequire(std::equal(kIcc, kIcc + 32, plain.begin() + 32));
      IasEccAuthRequire(std::equal(rndIcc, rndIcc + 8, kIasEccAuthRndIcc));
      IasEccAuthRequire(std::equal(card.SessionCounter(), card.SessionCounter() + 4, kIasEccAuthRndIcc + 4));
    }
  }
}

}  // namespace fuzz
