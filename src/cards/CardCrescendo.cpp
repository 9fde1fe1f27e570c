#include "cards/CardCrescendo.h"

#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Aes.h"

namespace {

constexpr const char* kPivSection = "SmartCard PIV";
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsReset = 0x38;
constexpr u8 kInsChallenge = 0x84;
constexpr u8 kInsExternalAuthenticate = 0x82;
constexpr u8 kInsPutKey = 0xD8;
constexpr u32 kChallengeLength = 16;
constexpr u32 kKeyLength = 16;
constexpr u32 kResetPinMaximum = 16;

const AtrRecord kCrescendoAtrTable[] = {
    {"3BD996FF8191FE1FC343323330302D4B4559BA", "HID Global", "Crescendo Key", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

const u8 kResetAid[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};

const u32 kSupportedObjects[] = {0x5FC102, 0x5FC105, 0x5FC109, 0x5FC10A,
                                 0x5FC10B, 0x5FC10C, 0x5FC10D, 0x5FC10E};

}  // namespace

CCardCrescendo::CCardCrescendo(CReader* reader) : CCardPIV(reader) {
  cardType_ = kCardTypeCrescendo;
  vendor_ = "HID Global";
  model_ = "Crescendo Key";
}

CK_RV CCardCrescendo::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kCrescendoAtrTable, text, length, withNames);
}

CCard* CCardCrescendo::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardCrescendo(reader);
}

CCard* CCardCrescendo::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "Crescendo Key", nullptr)) return nullptr;
  return new (std::nothrow) CCardCrescendo(reader);
}

CK_RV CCardCrescendo::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv == CKR_OK) ApplyAtrRecord(kCrescendoAtrTable, atr, length, 0);
  return rv;
}

CK_RV CCardCrescendo::GetSerialNumber(char*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }

bool CCardCrescendo::IsDataObjectSupported(u32 tag) {
  for (u32 supported : kSupportedObjects) {
    if (supported == tag) return true;
  }
  return false;
}

CK_RV CCardCrescendo::SelectResetApplication() {
  return SelectAid(kResetAid, sizeof kResetAid, nullptr, nullptr);
}

CK_RV CCardCrescendo::GetChallenge(u32, ByteString* out) {
  if (!out || !out->value || !out->length) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectResetApplication();
  u32 have = 0;
  while (rv == CKR_OK && have < out->length) {
    u8 part[kChallengeLength];
    u32 got = sizeof part;
    u16 sw = 0;
    rv = Exchange(0x00, kInsChallenge, 0x00, 0x00, nullptr, 0, part, &got, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv == CKR_OK && (sw != 0x9000 || got == 0)) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) break;
    const u32 take = got < out->length - have ? got : out->length - have;
    std::memcpy(out->value + have, part, take);
    have += take;
  }
  if (rv != CKR_OK) {
    TraceMessage("CardCrescendo - Failed to generate challenge");
    out->length = 0;
    return rv;
  }
  SetChallengeMode(have == kChallengeLength);
  return CKR_OK;
}

CK_RV CCardCrescendo::ExternalAuthenticateRecord(const ByteString* response) {
  if (!response || (response->length && !response->value)) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  CK_RV rv;
  {
    SecretScope secret(this);
    rv = Exchange(GetClassByte(), kInsExternalAuthenticate, 0x00, 0x01, response->value, response->length,
                  nullptr, nullptr, &sw);
  }
  if (rv != CKR_OK || sw != 0x9000) {
    TraceMessage("CardCrescendo - Failed to verify response");
    return CKR_PIN_INCORRECT_CARD;
  }
  return CKR_OK;
}

CK_RV CCardCrescendo::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind != kPinKindOfficer) {
    CK_RV rv = PlainCommand(0x00, kInsVerify, 0x00, 0x80, pin->value, pin->length);
    if (rv != CKR_OK) TraceMessage("CardCrescendo - Failed to verify pin");
    return rv;
  }
  u8 key[32];
  u32 keyLength = sizeof key;
  if (pin->length > sizeof key) return CKR_FUNCTION_FAILED;
  if (!ManagementKeyValue(pin, key, &keyLength)) return CKR_PIN_INCORRECT_CARD;
  u8 challenge[kChallengeLength];
  ByteString out{sizeof challenge, challenge};
  CK_RV rv = GetChallenge(0, &out);
  if (rv != CKR_OK) {
    SecureWipe(key, sizeof key);
    return rv;
  }
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
    TraceMessage("CardCrescendo - Failed to encrypt challenge");
    SecureWipe(key, sizeof key);
    return CKR_FUNCTION_FAILED;
  }
  // One block of CBC under a zero vector is the block cipher itself.
  AesKey aes;
  AesSetKey(&aes, key, keyLength);
  u8 response[kChallengeLength];
  AesBlock(&aes, kCipherEncrypt, response, challenge);
  SecureWipe(&aes, sizeof aes);
  SecureWipe(key, sizeof key);
  ByteString record{sizeof response, response};
  rv = ExternalAuthenticateRecord(&record);
  SecureWipe(response, sizeof response);
  return rv;
}

CK_RV CCardCrescendo::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin) return CKR_FUNCTION_FAILED;
  CK_RV rv;
  if (IsChallengeMode()) {
    ByteString record{unblock->length, unblock->value};
    rv = ExternalAuthenticateRecord(&record);
  } else {
    PinRef key;
    MakeManagementPin(&key, unblock->value, unblock->length);
    rv = VerifyPin(&key);
    PinRefWipe(&key);
  }
  if (rv != CKR_OK) return rv;
  u16 sw = 0;
  rv =
      Exchange(0x00, kInsResetRetryCounter, 0x02, 0x00, newPin->value, newPin->length, nullptr, nullptr, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) {
    SetPinTries(newPin, 3);
    return CKR_OK;
  }
  TraceMessage("CardCrescendo - Failed to unlock pin");
  if (sw == 0x6983) {
    TraceMessage("CardCrescendo - Unlock pin is locked");
    return CKR_PIN_LOCKED_CARD;
  }
  return rv;
}

bool CCardCrescendo::GetResetPin(u8* pin, u32* length) {
  char text[kResetPinMaximum + 2];
  if (!GetSettingText(kPivSection, "ResetPin", 0, text, sizeof text)) return false;
  const u32 n = static_cast<u32>(std::strlen(text));
  const bool usable = n >= 4 && n <= kResetPinMaximum && n <= *length;
  if (usable) {
    std::memcpy(pin, text, n);
    *length = n;
  }
  SecureWipe(text, sizeof text);
  return usable;
}

CK_RV CCardCrescendo::VerifyResetPin(const u8* pin, u32 length) {
  return PlainCommand(0x00, kInsVerify, 0x00, 0x00, pin, length);
}

CK_RV CCardCrescendo::ResetCard(PinRef* newKey) {
  if (!newKey || newKey->length != kKeyLength) {
    TraceMessage("CardCrescendo - Bad key size (must be 16 bytes)");
    return CKR_PIN_LEN_RANGE_CARD;
  }
  u8 resetPin[kResetPinMaximum];
  u32 resetPinLength = sizeof resetPin;
  if (!GetResetPin(resetPin, &resetPinLength)) {
    TraceMessage("CardCrescendo - Reset PIN unknown, setting ResetPin needed");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = SelectResetApplication();
  if (rv != CKR_OK) {
    TraceMessage("CardCrescendo - Failed to select reset instance");
    SecureWipe(resetPin, sizeof resetPin);
    return rv;
  }
  if (VerifyResetPin(resetPin, resetPinLength) != CKR_OK) {
    bool verified = false;
    u8 factory[32];
    u32 factoryLength = sizeof factory;
    if (GetFactoryManagementKey(factory, &factoryLength)) {
      PinRef key;
      MakeManagementPin(&key, factory, factoryLength);
      verified = VerifyPin(&key) == CKR_OK;
      PinRefWipe(&key);
    }
    SecureWipe(factory, sizeof factory);
    if (!verified) {
      PinRef key;
      MakeManagementPin(&key, newKey->value, newKey->length);
      verified = VerifyPin(&key) == CKR_OK;
      PinRefWipe(&key);
    }
    if (!verified) TraceMessage("CardCrescendo - Failed to verify credentials");
  }
  rv = PlainCommand(0x00, kInsReset, 0x00, 0x00, nullptr, 0, kCardTimeoutCreate);
  if (rv != CKR_OK) {
    TraceMessage("CardCrescendo - Failed to reset device");
    SecureWipe(resetPin, sizeof resetPin);
    return rv;
  }
  RememberPublicKey(nullptr);
  rv = VerifyResetPin(resetPin, resetPinLength);
  SecureWipe(resetPin, sizeof resetPin);
  if (rv != CKR_OK) {
    TraceMessage("CardCrescendo - Failed to verify default pin");
    return rv;
  }
  return SetManagementKey(nullptr, newKey);
}

CK_RV CCardCrescendo::SetManagementKey(PinRef* oldKey, PinRef* newKey) {
  if (!newKey || newKey->length != kKeyLength) {
    TraceMessage("CardCrescendo - Bad key size (must be 16 bytes)");
    return CKR_PIN_LEN_RANGE_CARD;
  }
  CK_RV rv = CKR_OK;
  if (oldKey && oldKey->length) {
    PinRef old;
    MakeManagementPin(&old, oldKey->value, oldKey->length);
    rv = VerifyPin(&old);
    PinRefWipe(&old);
    if (rv != CKR_OK) {
      TraceMessage("CardCrescendo - Unable to verify old management key");
      return rv;
    }
  }
  u8 data[4 + kKeyLength + 1] = {0x00, 0x08, 0x11, 0x10};
  std::memcpy(data + 4, newKey->value, kKeyLength);
  data[4 + kKeyLength] = 0x00;
  {
    SecretScope secret(this);
    rv = PlainCommand(0x00, kInsPutKey, 0x01, 0x00, data, sizeof data);
  }
  SecureWipe(data, sizeof data);
  if (rv != CKR_OK) TraceMessage("CardCrescendo - Failed to set new management key");
  return rv;
}

CK_RV CCardCrescendo::ImportKey(CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->keyType == kCardKeyRsa) return ImportRsaKey(key);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardCrescendo::ImportEcKey(CardKeyPair*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardCrescendo::ImportRsaKey(CardKeyPair* key) {
  const CardKeyValue256* parts[] = {&key->prime1, &key->prime2, &key->exponent1, &key->exponent2,
                                    &key->coefficient};
  constexpr u32 kPartCount = sizeof parts / sizeof parts[0];
  for (u32 i = 0; i < kPartCount; ++i) {
    const u32 n = parts[i]->length;
    // The wrapper's one-byte length holds n + 2.
    if (n == 0 || n > 253) return CKR_FUNCTION_FAILED;
    u8 data[7 + 253];
    u32 at = 0;
    data[at++] = 0x00;
    data[at++] = 0xA3;
    data[at++] = 0x81;
    data[at++] = static_cast<u8>(n + 2);
    data[at++] = 0x81;
    data[at++] = static_cast<u8>(n);
    std::memcpy(data + at, parts[i]->value, n);
    at += n;
    data[at++] = 0x00;
    CK_RV rv;
    {
      SecretScope secret(this);
      rv = PlainCommand(0x80, kInsPutKey, i + 1 < kPartCount ? 0x80 : 0x00, key->keyId, data, at,
                        kCardTimeoutKeyOperation);
    }
    SecureWipe(data, sizeof data);
    if (rv != CKR_OK) return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}
