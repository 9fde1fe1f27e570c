// The card families that no other target drives (SetCOS 3.4, 4.3, 5.0 and
// SetCosXpresso, GemXpresso, GPK, IDPrime 940 with PKCS#15 and IDPrime SIS,
// the Identiv uTrust, the Oberthur CosmopolIC): a family and its ATR picked
// by the input, then one of the card operations every family has (serial
// number, application and file selection, reads and writes, the listing of
// a directory, the PIN tries and PIN changes, signatures, decryptions, the
// public key, file creation and deletion, the management key) against a
// card whose answers are cut from the rest of the input. A broken invariant
// traps, both under libFuzzer and in the corpus replay of the normal test
// run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "ScriptedCardReader.h"
#include "cards/CardGemXpresso.h"
#include "cards/CardGemplusGpk.h"
#include "cards/CardIdPrime940P15.h"
#include "cards/CardIdPrimeSis.h"
#include "cards/CardIdentiv.h"
#include "cards/CardSND.h"
#include "cards/CardSetecVersions.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace fuzz {

inline void FamiliesRequire(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr u32 kFamilyCount = 10;

inline std::unique_ptr<CCard> FamilyCard(u32 family, CReader* reader, const u8* atr, u32 atrLength) {
  switch (family) {
    case 0:
      return std::make_unique<CCardSetCos34>(reader);
    case 1:
      return std::make_unique<CCardSetCos43>(reader);
    case 2:
      return std::make_unique<CCardSetCos50>(reader);
    case 3:
      return std::make_unique<CCardSetCosXpresso>(reader);
    case 4:
      return std::make_unique<CCardGemXpresso>(reader, atr, atrLength);
    case 5:
      return std::make_unique<CCardGemplusGpk>(reader, atr, atrLength);
    case 6:
      return std::make_unique<CCardIdPrime940P15>(reader, atr, atrLength, nullptr);
    case 7:
      return std::make_unique<CCardIdPrimeSis>(reader, atr, atrLength);
    case 8:
      return std::make_unique<CCardIdentiv>(reader);
    default:
      return std::make_unique<CCardSND>(reader);
  }
}

inline PinRef FamilyPin(u8 kind, u32 length) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = 1;
  pin.length = length;
  for (u32 i = 0; i < length && i < sizeof pin.value; ++i) pin.value[i] = static_cast<u8>('0' + i % 10);
  return pin;
}

inline void CardFamiliesFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 3) return;
  const u32 family = data[0] % kFamilyCount;
  const u32 operation = data[1];
  const u32 atrLength = data[2] % 34 < size - 3 ? data[2] % 34 : static_cast<u32>(size - 3);
  const u8* atr = data + 3;
  const uint8_t* answers = atr + atrLength;
  ScriptedCardReader reader(answers, size - 3 - atrLength, random.Coin() ? kProtocolT1 : kProtocolT0);
  reader.SetExhaustedStatus(0x6A, 0x82);
  reader.SetCommandLimit(2048);
  std::unique_ptr<CCard> card = FamilyCard(family, &reader, atr, atrLength);
  if (atrLength) card->SetAtr(atr, atrLength);
  std::vector<u8> out(random.Below(2100) + 1);
  ByteString result{static_cast<u32>(out.size()), out.data()};
  const u32 capacity = result.length;
  const u8 paths[][4] = {{0x3F, 0x00, 0x50, 0x15}, {0x3F, 0x00, 0x44, 0x01}, {0x50, 0x15, 0x44, 0x02}};
  CardPath path{};
  CardPathSet(&path, paths[random.Below(3)], random.Coin() ? 4 : 2);
  path.reference = random.Below(4);
  PinRef pin = FamilyPin(random.Coin() ? kPinKindUser : kPinKindOfficer, 4 + random.Below(5));
  switch (operation % 12) {
    case 0: {
      char text[40];
      u32 length = random.Below(sizeof text + 1);
      const u32 room = length;
      if (card->GetSerialNumber(text, &length) == CKR_OK) FamiliesRequire(length <= room);
      break;
    }
    case 1: {
      const u8 aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
      card->SelectApplication(aid, random.Below(sizeof aid + 1), random.Coin() ? &pin : nullptr);
      break;
    }
    case 2:
      if (card->ReadFile(&path, &result, random.Coin() ? &pin : nullptr, random.Below(2)) == CKR_OK) {
        FamiliesRequire(result.length <= capacity);
      }
      break;
    case 3: {
      CBuffer listing;
      if (card->ListFiles(&path, &listing, random.Coin()) == CKR_OK) FamiliesRequire(listing.GetLength() < 0x1000000);
      break;
    }
    case 4:
      (void)card->GetPinTries(&pin, true);
      card->VerifyPin(&pin);
      break;
    case 5: {
      PinRef fresh = FamilyPin(kPinKindUser, 4 + random.Below(5));
      if (random.Coin()) {
        card->ChangePin(&pin, &fresh);
      } else {
        PinRef unblock = FamilyPin(static_cast<u8>(pin.kind | kPinKindUnblock), 8);
        card->UnblockPin(&unblock, &fresh);
      }
      break;
    }
    case 6:
    case 7: {
      std::vector<u8> input(random.Coin() ? 128 : 256, 0x5A);
      ByteString in{static_cast<u32>(random.Coin() ? input.size() : random.Below(300) % (input.size() + 1)),
                    input.data()};
      result.length = std::min<u32>(capacity, random.Coin() ? 256 : 128);
      const u32 asked = result.length;
      const CK_RV rv = operation % 12 == 6 ? card->Sign(CKM_RSA_PKCS, &path, &pin, &in, &result)
                                           : card->Decrypt(CKM_RSA_PKCS, nullptr, &path, &pin, &in, &result);
      if (rv == CKR_OK) FamiliesRequire(result.length <= asked);
      break;
    }
    case 8: {
      auto key = std::make_unique<CardKeyPair>();
      std::memset(key.get(), 0, sizeof *key);
      if (card->ReadPublicKey(&path, key.get()) == CKR_OK) {
        FamiliesRequire(key->modulus.length <= sizeof key->modulus.value);
        FamiliesRequire(key->publicExponent.length <= sizeof key->publicExponent.value);
      }
      break;
    }
    case 9: {
      std::vector<u8> content(random.Below(600), 0x33);
      ByteString in{static_cast<u32>(content.size()), content.data()};
      card->WriteFile(&path, &in, random.Coin() ? &pin : nullptr);
      break;
    }
    case 10: {
      const u8 access[5] = {0xFF, 0x01, 0x01, 0x01, 0x80};
      std::vector<u8> content(random.Below(64), 0x21);
      ByteString in{static_cast<u32>(content.size()), content.data()};
      if (random.Coin()) {
        card->CreateFile(random.Below(4096), &in, access, &pin, &path);
      } else {
        card->DeleteFile(&path, &pin);
      }
      break;
    }
    default: {
      PinRef oldKey = FamilyPin(kPinKindOfficer, 24);
      PinRef newKey = FamilyPin(kPinKindOfficer, 24);
      if (auto* piv = dynamic_cast<CCardPIV*>(card.get()); piv && random.Coin()) {
        piv->SetManagementKey(&oldKey, &newKey);
      } else {
        card->ResetCard(&pin);
      }
      break;
    }
  }
}

}  // namespace fuzz
