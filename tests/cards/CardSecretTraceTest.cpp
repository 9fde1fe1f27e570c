// Every card family's operations that carry secrets, at the highest
// diagnostic level: PIN verification, change and unblocking, a private key
// imported, a value deciphered. A reader that answers what the families ask
// checks that each secret reached the card; the trace must hold none of
// its bytes, whatever instruction carried it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cards/CardActivId.h"
#include "cards/CardBuypass.h"
#include "cards/CardCardOs5.h"
#include "cards/CardCrescendo.h"
#include "cards/CardEstEID.h"
#include "cards/CardFeitian.h"
#include "cards/CardFineid.h"
#include "cards/CardGemXpresso.h"
#include "cards/CardGemplusGpk.h"
#include "cards/CardIasEccVariants.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/CardIdPrimeSis.h"
#include "cards/CardIdentiv.h"
#include "cards/CardJcop.h"
#include "cards/CardMyEID.h"
#include "cards/CardPIV.h"
#include "cards/CardSND.h"
#include "cards/CardSetecVersions.h"
#include "cards/CardSiemens.h"
#include "cards/CardSwissbit.h"
#include "cards/CardTestSupport.h"
#include "cards/CardYubiKey.h"

namespace {

// The secrets: each byte pattern shows up in a hex dump as its own run.
const Bytes kPin = {'7', '3', '9', '1', '4', '6', '8', '2'};
const Bytes kNewPin = {'2', '6', '4', '8', '1', '9', '3', '7'};
const Bytes kPuk = {'1', '5', '9', '2', '7', '3', '8', '4'};
constexpr u8 kComponentByte = 0xA7;
constexpr u8 kPlainByte = 0x5E;
constexpr u32 kRawRsa = 0x0003;  // CKM_RSA_X_509

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Answers 90 00, a challenge to GET CHALLENGE, and while deciphering the
// plain text to every command but selections and environments (61 xx where
// the command leaves no room for it).
class SecretCardReader : public ScriptReader {
 public:
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) override {
    commands.emplace_back(command, command + length);
    const u8 ins = length > 1 ? command[1] : 0;
    Bytes answer;
    if (ins == 0x84) {
      answer.assign(8, 0x11);
    } else if (deciphering && ins != 0xA4 && ins != 0x22) {
      answer.assign(plainLength, kPlainByte);
    }
    answer.push_back(0x90);
    answer.push_back(0x00);
    if (answer.size() > *responseLength) {
      // No room: the plain text waits for GET RESPONSE.
      answer = {static_cast<u8>(deciphering ? 0x61 : 0x90), static_cast<u8>(deciphering ? plainLength : 0)};
    } else if (answer.size() > 2) {
      plainSent = plainSent || deciphering;
    }
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = static_cast<u32>(answer.size());
    return CKR_OK;
  }
  bool Received(const Bytes& secret) const {
    for (const Bytes& command : commands) {
      if (Contains(command, secret)) return true;
    }
    return false;
  }
  bool deciphering = false;
  bool plainSent = false;
  u32 plainLength = 128;
};

PinRef MakePin(const Bytes& value, u8 kind = kPinKindUser) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = 0x01;
  pin.path.value = pin.path.inlineStorage;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

// An RSA-1024 key given in CRT form, every private part of the marker byte.
std::unique_ptr<CardKeyPair> ImportRecord() {
  auto key = std::make_unique<CardKeyPair>();
  key->keyType = 1;
  key->form = 2;
  key->keyId = 0x01;
  key->modulusBits = 1024;
  key->modulus.length = 128;
  std::memset(key->modulus.value, 0xC1, 128);
  key->publicExponent.length = 3;
  key->publicExponent.value[0] = 0x01;
  key->publicExponent.value[2] = 0x01;
  key->privateExponent.length = 128;
  std::memset(key->privateExponent.value, kComponentByte, 128);
  for (CardKeyValue256* part : {&key->prime1, &key->prime2, &key->exponent1, &key->exponent2, &key->coefficient}) {
    part->length = 64;
    std::memset(part->value, kComponentByte, 64);
  }
  return key;
}

struct Family {
  const char* name;
  std::function<CCard*(CReader*)> make;
  // Operations the family does not send to its card in this form.
  bool noChange = false;
  bool noUnblock = false;
  bool noImport = false;
  bool noDecipher = false;
};

class CardSecretTrace : public CardTraceTest {};

TEST_F(CardSecretTrace, NoFamilyTracesPinsKeysOrPlainText) {
  const u8 gemplusAtr[] = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                           0x85, 0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
  const Family families[] = {
      {"ActivIdentity", [](CReader* r) { return new CCardActivId(r); }},
      {"Buypass", [](CReader* r) { return new CCardBuypass(r); }},
      {"CardOS 4", [](CReader* r) { return new CCardSiemens(r); }},
      {"CardOS 5", [](CReader* r) { return new CCardCardOs5(r); }},
      {"Crescendo", [](CReader* r) { return new CCardCrescendo(r); }},
      {"EstEID", [](CReader* r) { return new CCardEstEID(r, nullptr, 0); }},
      {"Feitian", [](CReader* r) { return new CCardFeitian(r); }},
      {"FINEID", [](CReader* r) { return new CCardFineid(r); }},
      {"GemXpresso", [&](CReader* r) { return new CCardGemXpresso(r, gemplusAtr, sizeof gemplusAtr); }},
      {"GPK", [&](CReader* r) { return new CCardGemplusGpk(r, gemplusAtr, sizeof gemplusAtr); }},
      {"IAS ECC", [](CReader* r) { return new CCardIasEcc11(r); }},
      {"IAS ECC Gemalto", [](CReader* r) { return new CCardIasEccGemalto(r); }},
      {"IDPrime MD", [&](CReader* r) { return new CCardIdPrimeMd(r, gemplusAtr, sizeof gemplusAtr, nullptr); }},
      {"IDPrime SIS", [&](CReader* r) { return new CCardIdPrimeSis(r, gemplusAtr, sizeof gemplusAtr); }},
      {"Identiv", [](CReader* r) { return new CCardIdentiv(r); }},
      {"JCOP", [](CReader* r) { return new CCardJcop(r, nullptr, 0); }},
      {"MyEID", [](CReader* r) { return new CCardMyEID(r); }},
      {"PIV", [](CReader* r) { return new CCardPIV(r); }},
      {"SetCOS 4.3", [](CReader* r) { return new CCardSetCos43(r); }},
      {"SetCOS 4.4", [](CReader* r) { return new CCardSetCos44(r); }},
      {"SetCOS 5", [](CReader* r) { return new CCardSetCos50(r); }},
      {"SetCOS Xpresso", [](CReader* r) { return new CCardSetCosXpresso(r); }},
      {"SND", [](CReader* r) { return new CCardSND(r); }},
      {"Swissbit", [](CReader* r) { return new CCardSwissbit(r); }},
      {"YubiKey", [](CReader* r) { return new CCardYubiKey(r); }},
  };
  SetDiagnosticMode(true);
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    SecretCardReader reader;
    std::unique_ptr<CCard> card(family.make(&reader));
    TraceLines::Clear();

    PinRef pin = MakePin(kPin);
    PinRef fresh = MakePin(kNewPin);
    PinRef puk = MakePin(kPuk, kPinKindUser | kPinKindUnblock);
    card->VerifyPin(&pin);
    card->ChangePin(&pin, &fresh);
    card->UnblockPin(&puk, &fresh);
    EXPECT_TRUE(reader.Received(kPin));
    if (!family.noChange) {
      EXPECT_TRUE(reader.Received(kNewPin));
    }
    if (!family.noUnblock) {
      EXPECT_TRUE(reader.Received(kPuk) || reader.Received(kNewPin));
    }

    auto key = ImportRecord();
    CardPath keyPath{};
    keyPath.value = keyPath.inlineStorage;
    const u8 keyFile[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
    CardPathSet(&keyPath, keyFile, sizeof keyFile);
    keyPath.reference = 0x01;
    const u8 access[kAccessDescriptorSize] = {};
    const CK_RV imported = card->GenerateKeyPair(key.get(), access, &pin, &keyPath);
    // A family that imports no keys says so before any command.
    if (imported != CKR_FUNCTION_NOT_SUPPORTED && !family.noImport) {
      EXPECT_TRUE(reader.Received(Bytes(16, kComponentByte))) << imported;
    }

    reader.deciphering = true;
    Bytes input(128, 0x3C);
    Bytes output(512);
    ByteString in{static_cast<u32>(input.size()), input.data()};
    ByteString out{static_cast<u32>(output.size()), output.data()};
    const CK_RV deciphered = card->Decrypt(kRawRsa, nullptr, &keyPath, nullptr, &in, &out);
    reader.deciphering = false;
    if (!family.noDecipher) {
      EXPECT_TRUE(reader.plainSent) << deciphered;
    }

    for (const Bytes& secret : {kPin, kNewPin, kPuk, Bytes(12, kComponentByte), Bytes(12, kPlainByte)}) {
      const std::string hex = testbytes::ToHexUpper(secret);
      EXPECT_EQ(TraceLines::Count(hex), 0u) << hex << "\n" << TraceLines::Dump();
    }
  }
}

}  // namespace
