// The Gemplus card's reading of the authentication answers of its secure
// messaging: the mutual authentication of the 3DES and AES key exchange
// (the MACed cryptogram behind EXTERNAL AUTHENTICATE) and the chip's
// INTERNAL AUTHENTICATE answer of the ECC method (its random and ECDSA
// signature). Either every answer is cut from the input, or a card that
// follows the protocol answers with what the input makes of it, genuine or
// with one byte changed, so that the checks behind the MAC and the
// signature are reached. A broken invariant traps, both under libFuzzer and
// in the corpus replay of the normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/Reader.h"
#include "crypto/Ecc.h"
#include "crypto/SoftDigest.h"
#include "system/Protect.h"

namespace fuzz {

inline void GemplusAuthRequire(bool condition) {
  if (!condition) __builtin_trap();
}

class GemplusAuthCard : public CCardIdPrimeMd {
 public:
  explicit GemplusAuthCard(CReader* reader) : CCardIdPrimeMd(reader, nullptr, 0, nullptr) {}
  SecureMessagingState& State() { return sm_; }
  CK_RV Mutual(bool aes, const u8* macKey, const u8* encKey, u32 keyLength) {
    return MutualAuthenticate(aes, macKey, encKey, keyLength);
  }
};

// A card that runs the protocol: 90 00 to environments, its challenge, and
// the answer it was given to EXTERNAL AUTHENTICATE (behind 61 xx, as GET
// RESPONSE) or to INTERNAL AUTHENTICATE.
class GemplusAuthReader : public CReader {
 public:
  GemplusAuthReader(std::vector<u8> answer, const u8* challenge) : answer_(std::move(answer)) {
    protocol_ = kProtocolT1;
    std::memcpy(challenge_, challenge, 8);
  }
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) override {
    std::vector<u8> out;
    const u8 ins = length > 1 ? command[1] : 0;
    bool status = true;
    if (ins == 0x84) {
      out.assign(challenge_, challenge_ + 8);
    } else if (ins == 0x82) {
      out = {0x61, static_cast<u8>(answer_.size())};
      status = false;
    } else if (ins == 0xC0 || ins == 0x88) {
      out = answer_;
    }
    if (status) {
      out.push_back(0x90);
      out.push_back(0x00);
    }
    PutCardAnswer(out, response, responseLength);
    return CKR_OK;
  }

 private:
  std::vector<u8> answer_;
  u8 challenge_[8];
};

inline void GemplusAuthSetUp(GemplusAuthCard* card, bool aes) {
  SecureMessagingState& sm = card->State();
  for (u32 i = 0; i < 8; ++i) {
    sm.hostRandom[i] = static_cast<u8>(0x10 + i);
    sm.hostSerial[i] = static_cast<u8>(0x20 + i);
    sm.chipSerial[i] = static_cast<u8>(0x30 + i);
  }
  for (u32 i = 0; i < 32; ++i) sm.hostKeyShare[i] = static_cast<u8>(0x40 + i);
  sm.blockSize = aes ? 16 : 8;
  sm.keyLength = aes ? 32 : 16;
}

// The mutual authentication of the key exchange.
inline void GemplusAuthMutual(const uint8_t* payload, size_t length, u8 mode, bool aes, Random& random) {
  static const u8 kChallenge[8] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  u8 encKey[32];
  u8 macKey[32];
  for (u32 i = 0; i < 32; ++i) {
    encKey[i] = static_cast<u8>(0xA0 + i);
    macKey[i] = static_cast<u8>(0x60 + i);
  }
  const u32 keyLength = aes ? 32 : 16;
  const u32 block = aes ? 16 : 8;
  std::vector<u8> plain;
  std::vector<u8> answer;
  bool genuine = false;
  if (mode >= 2) {
    GemplusAuthCard helper(nullptr);
    GemplusAuthSetUp(&helper, aes);
    const SecureMessagingState& sm = helper.State();
    // The card's plain text: the four values it must echo, then the input
    // (its key share first), one echoed byte changed in mode 3.
    plain.insert(plain.end(), kChallenge, kChallenge + 8);
    plain.insert(plain.end(), sm.chipSerial, sm.chipSerial + 8);
    plain.insert(plain.end(), sm.hostRandom, sm.hostRandom + 8);
    plain.insert(plain.end(), sm.hostSerial, sm.hostSerial + 8);
    plain.insert(plain.end(), payload, payload + std::min<size_t>(length, 160));
    if (mode == 3) plain[random.Below(32)] ^= 0x80;
    while (plain.size() % block) plain.push_back(0x00);
    genuine = mode == 2 && plain.size() >= 64;
    answer = plain;
    u8 zero[16] = {};
    const bool enciphered =
        aes ? AesCrypt(answer.data(), static_cast<u32>(answer.size()), encKey, keyLength, true, true, zero) == 0
            : helper.SmCipher(answer.data(), static_cast<u32>(answer.size()), encKey, keyLength, true, false);
    u8 mac[16];
    if (!enciphered ||
        !helper.SmComputeMac(macKey, keyLength, nullptr, answer.data(), static_cast<u32>(answer.size()), mac)) {
      return;
    }
    answer.insert(answer.end(), mac, mac + block);
  }
  ScriptedCardReader scripted(payload, length, kProtocolT1);
  scripted.SetCommandLimit(16);
  GemplusAuthReader protocol(answer, kChallenge);
  GemplusAuthCard card(mode < 2 ? static_cast<CReader*>(&scripted) : &protocol);
  GemplusAuthSetUp(&card, aes);
  const CK_RV rv = card.Mutual(aes, macKey, encKey, keyLength);
  if (mode < 2) return;
  // A genuine answer is taken with its key share and the counter of the
  // method; anything else the card says is refused.
  GemplusAuthRequire((rv == CKR_OK) == genuine);
  if (rv != CKR_OK) return;
  const SecureMessagingState& sm = card.State();
  GemplusAuthRequire(std::equal(sm.cardKeyShare, sm.cardKeyShare + 32, plain.begin() + 32));
  GemplusAuthRequire(sm.keyLength == 16);
  if (aes) {
    GemplusAuthRequire(std::equal(sm.counter, sm.counter + 8, kChallenge));
    GemplusAuthRequire(std::equal(sm.counter + 8, sm.counter + 16, sm.hostRandom));
  } else {
    GemplusAuthRequire(std::equal(sm.counter, sm.counter + 4, kChallenge + 4));
    GemplusAuthRequire(std::equal(sm.counter + 4, sm.counter + 8, sm.hostRandom + 4));
  }
}

// The chip authentication of the ECC method, on P-256 with a chip key of
// the target's own.
inline void GemplusAuthChip(const uint8_t* payload, size_t length, u8 mode, Random& random) {
  constexpr u32 kN = 32;
  u8 d[kN];
  for (u32 i = 0; i < kN; ++i) d[i] = static_cast<u8>(0x11 * (i % 7) + 1);
  u8 hostX[kN];
  u8 cardX[kN];
  for (u32 i = 0; i < kN; ++i) {
    hostX[i] = static_cast<u8>(0x90 + i);
    cardX[i] = static_cast<u8>(0x50 + i);
  }
  EccCurveParams* curve = EccFindCurve("secp256r1");
  if (!curve) return;
  u8 q[2 * kN];
  if (!EcMultiply(q, curve->g, d, curve)) {
    EccFreeCurve(curve);
    return;
  }
  std::vector<u8> answer;
  bool genuine = false;
  if (mode >= 2) {
    // The chip's random from the input, and its signature over both
    // ephemeral keys, both randoms and the curve.
    u8 random8[8] = {};
    std::memcpy(random8, payload, std::min<size_t>(length, 8));
    std::vector<u8> message(cardX, cardX + kN);
    message.insert(message.end(), random8, random8 + 8);
    for (u32 i = 0; i < 8; ++i) message.push_back(static_cast<u8>(0x10 + i));
    message.insert(message.end(), hostX, hostX + kN);
    u8 hash[32];
    u32 hashLength = sizeof hash;
    u8 signature[2 * kN];
    if (!GemplusAppendCurveDomain(curve, &message) ||
        !DigestCompute(EccHashForSize(kN), message.data(), static_cast<u32>(message.size()), hash, &hashLength) ||
        !EcdsaSign(signature, d, nullptr, hash, hashLength, curve)) {
      EccFreeCurve(curve);
      return;
    }
    answer.assign(random8, random8 + 8);
    answer.insert(answer.end(), signature, signature + 2 * kN);
    if (mode == 3) answer[random.Below(static_cast<u32>(answer.size()))] ^= 0x04;
    genuine = mode == 2;
  }
  ScriptedCardReader scripted(payload, length, kProtocolT1);
  scripted.SetCommandLimit(8);
  static const u8 kNoChallenge[8] = {};
  GemplusAuthReader protocol(answer, kNoChallenge);
  GemplusAuthCard card(mode < 2 ? static_cast<CReader*>(&scripted) : &protocol);
  GemplusAuthSetUp(&card, true);
  SecureMessagingState& sm = card.State();
  // The state the agreement leaves (the card object frees it); the exchange
  // itself runs in plain here.
  sm.curve = curve;
  sm.coordinateSize = kN;
  sm.hostEphemeralX = static_cast<u8*>(std::malloc(kN));
  sm.cardEphemeralX = static_cast<u8*>(std::malloc(kN));
  if (!sm.hostEphemeralX || !sm.cardEphemeralX) return;
  std::memcpy(sm.hostEphemeralX, hostX, kN);
  std::memcpy(sm.cardEphemeralX, cardX, kN);
  sm.hostEphemeralXLength = kN;
  sm.cardEphemeralXLength = kN;
  static const char kDigits[] = "0123456789ABCDEF";
  // A key of another length first, which is passed over.
  std::string keys = "0102 ";
  for (u8 b : q) {
    keys += kDigits[b >> 4];
    keys += kDigits[b & 15];
  }
  sm.cardKeyList = static_cast<char*>(std::malloc(keys.size() + 1));
  if (!sm.cardKeyList) return;
  std::memcpy(sm.cardKeyList, keys.c_str(), keys.size() + 1);
  const CK_RV rv = card.AuthenticateChip();
  if (mode >= 2) GemplusAuthRequire((rv == CKR_OK) == genuine);
}

inline void GemplusAuthFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  // Bits 0-1: the answers from the input (0, 1), a genuine card (2), one
  // that changed a byte (3); bits 2-3: 3DES, AES or the chip.
  const u8 mode = data[0] & 3;
  const u8 method = (data[0] >> 2) % 3;
  if (method == 2) {
    GemplusAuthChip(data + 1, size - 1, mode, random);
  } else {
    GemplusAuthMutual(data + 1, size - 1, mode, method == 1, random);
  }
}

}  // namespace fuzz
