// Fixtures for the smart-card handler's object operations: a card without
// a reader, a profile whose enumerators answer scripted entries and which
// records what the handler asks of it, and the access through which a test
// puts them into a handler and sets a slot's login.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "common/Bytes.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"
#include "tokens/HandlerSC.h"

namespace handler_objects_test {

using Bytes = std::vector<u8>;

// "Alice", an EC P-256 certificate with key usage digitalSignature and
// nonRepudiation, made for the object tests.
inline const Bytes& AliceCertificate() {
  static const Bytes der = testbytes::Hex(
      "3082017230820117A00302010202021234300A06082A8648CE3D04030230123110300E06035504030C075465737420434130"
      "20170D3236313231363132333731375A180F32313236313132323132333731375A3010310E300C06035504030C05416C6963"
      "653059301306072A8648CE3D020106082A8648CE3D030107034200049894615445F8AD269FB950D01CB14845FDC9B7D6BA1D"
      "9E143F1FB109E432A38F40AC40F7501260F1CE0B45177CD03465EC323B3A875F73D2DD57E8976D26D87FA35D305B300E0603"
      "551D0F0101FF0404030206C030090603551D1304023000301D0603551D0E041604148956DEA8A8F921C6089B7837F88855A6"
      "8EBC208D301F0603551D23041830168014624881FF25DD2D9F3063100683EF059F6488BC1A300A06082A8648CE3D04030203"
      "49003046022100A7FD3C21C9DDEE44CCFF82E462431E1B7C6E958865E1C0511545755E10F63629022100FB545EF2662DE05B"
      "D7EEDF18E651BC315C70243AF1B111E37B3DDBCCA2FD71A4");
  return der;
}

// The card of the tests: no reader; type, vendor and model as given.
class CTestCard : public CCard {
 public:
  CTestCard(CardType type, const char* vendor, const char* model) : CCard(nullptr) {
    cardType_ = type;
    SetVendorModel(vendor, model);
  }
  CK_RV GetSerialNumber(char* text, u32* length) override {
    static const char kSerial[] = "0011223344";
    if (*length < sizeof kSerial - 1) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(text, kSerial, sizeof kSerial - 1);
    *length = sizeof kSerial - 1;
    return CKR_OK;
  }
};

// One scripted object of an enumerator.
struct TestEntry {
  u32 kind;  // kObjectKind*
  u32 type;
  Bytes path;
  u32 reference;
  Bytes id;
  std::string label;
  u32 flags;
  Bytes content;
};

// A profile with one PIN whose objects are the scripted entries.
class CTestProfile : public CProfile {
 public:
  explicit CTestProfile(CCard* card) : CProfile(card, nullptr) {
    objects_.Initialize(kProfileFirstHandle, kProfileFirstHandle + 255);
  }

  std::vector<TestEntry> entries;
  u8 profileId = 1;
  CK_RV deleteResult = CKR_OK;
  CK_RV createResult = CKR_FUNCTION_NOT_SUPPORTED;
  std::vector<std::string> calls;
  std::vector<u8> privateEnumerationKinds;  // the PinRef kind of each private-key walk
  u32 createdModulusLength = 0;
  // The card key ReadKey and GenerateKeyPair give; keyType 0: none.
  CardKeyRecord cardKey{};

  u32 Count(const std::string& call) const {
    u32 n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }

  // ---- PINs and description ----
  u32 GetPinCount() override { return 1; }
  bool HasPinKind(u8 kind) override { return kind == kPinKindUser; }
  bool CheckPinPad(u8) override { return false; }
  u32 GetPinState(u8) override { return 3; }
  CK_RV PreparePin(u32, PinRef*) override { return CKR_OK; }
  CK_RV VerifyPin(PinRef*, bool) override { return CKR_OK; }
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override {
    if (kind != kPinKindUser) return CKR_FUNCTION_FAILED;
    info->minLength = 4;
    info->maxLength = 8;
    return CKR_OK;
  }
  u8 GetProfileId() override { return profileId; }
  CK_RV GetSerialNumberText(char* field, u32 length) override { return Fill(field, length, "SN42"); }
  CK_RV GetPinLabel(u8, char* field, u32 length, bool) override { return Fill(field, length, "Test PIN"); }
  CK_RV GetManufacturer(char* field, u32 length) override { return Fill(field, length, "Vemox Test"); }
  CK_RV GetVersion(u8* major, u8* minor) override {
    *major = 2;
    *minor = 1;
    return CKR_OK;
  }
  bool cardUpdated = false;  // another process changed the card
  bool CheckCardUpdated(bool) override { return cardUpdated; }
  void Reload() override { calls.push_back("Reload"); }
  CK_RV ApplyCardContext(bool) override { return CKR_OK; }
  CK_RV SelectApplication(CardPath*) override { return CKR_OK; }
  CK_RV BeginCardSession() override { return CKR_OK; }

  // ---- objects ----
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override {
    return Next(kObjectKindData, cursor, entry);
  }
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override {
    return Next(kObjectKindCertificate, cursor, entry);
  }
  CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry) override {
    return Next(kObjectKindPublicKey, cursor, entry);
  }
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override {
    if (*cursor == 0) privateEnumerationKinds.push_back(pin ? pin->kind : 0xEE);
    return Next(kObjectKindPrivateKey, cursor, entry);
  }
  CK_RV NextSecretKey(u32* cursor, ProfileObjectEntry* entry) override {
    return Next(kObjectKindSecretKey, cursor, entry);
  }
  CK_RV ReadData(CardPath* path, ByteString* out, PinRef*, u32) override {
    calls.push_back("ReadData");
    for (const TestEntry& e : entries) {
      if (e.path.size() != path->length || e.reference != path->reference ||
          (path->length && std::memcmp(e.path.data(), path->value, path->length) != 0)) {
        continue;
      }
      if (e.content.size() > out->length) return CKR_BUFFER_TOO_SMALL;
      if (!e.content.empty()) std::memcpy(out->value, e.content.data(), e.content.size());
      out->length = static_cast<u32>(e.content.size());
      return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
  }
  CK_RV DeletePrivateKey(CardPath*, PinRef*) override { return Delete("DeletePrivateKey"); }
  CK_RV DeletePublicKey(CardPath*, PinRef*) override { return Delete("DeletePublicKey"); }
  CK_RV DeleteCertificate(CardPath*, PinRef*) override { return Delete("DeleteCertificate"); }
  CK_RV DeleteDataObject(CardPath*, PinRef*) override { return Delete("DeleteDataObject"); }
  CK_RV CreatePrivateKey(CardKeyRecord* key, const ByteString*, const ByteString*, u32, PinRef*,
                         CardPath*) override {
    calls.push_back("CreatePrivateKey");
    createdModulusLength = key->modulus.length;
    return createResult;
  }
  CK_RV UpdateLabel(CardPath*, u32, const ByteString*, PinRef*) override {
    calls.push_back("UpdateLabel");
    return CKR_OK;
  }
  CK_RV UpdateId(CardPath*, u32, const ByteString*, PinRef*) override {
    calls.push_back("UpdateId");
    return CKR_OK;
  }
  CK_RV ReadKey(CardPath*, CardKeyRecord* key, PinRef*) override {
    calls.push_back("ReadKey");
    if (cardKey.keyType == 0) return CKR_DEVICE_ERROR;
    *key = cardKey;
    return CKR_OK;
  }
  CK_RV GenerateKeyPair(CardKeyRecord*, const ByteString*, const ByteString*, const ByteString*, u32, u32,
                        PinRef*, CardPath* publicPath, CardPath* privatePath) override {
    calls.push_back("GenerateKeyPair");
    static const u8 kKeyPath[] = {0x3F, 0x00, 0x50, 0x15};
    CardPathSet(publicPath, kKeyPath, sizeof kKeyPath);
    CardPathSet(privatePath, kKeyPath, sizeof kKeyPath);
    publicPath->reference = privatePath->reference = 0x82;
    return CKR_OK;
  }
  // The content comes back inline, as families with data in one file do.
  CK_RV CreateDataObject(u32, const ByteString*, const ByteString*, const ByteString*,
                         const ByteString* value, u32, PinRef*, CardPath* path) override {
    calls.push_back("CreateDataObject");
    createdValue.assign(value->value, value->value + value->length);
    static const u8 kDataPath[] = {0x3F, 0x00, 0xD0, 0x09};
    CardPathSet(path, kDataPath, sizeof kDataPath);
    path->hasInlineValue = 1;
    path->inlineValue = createdValue.data();
    path->inlineLength = static_cast<u32>(createdValue.size());
    return CKR_OK;
  }
  Bytes createdValue;

  // ---- key operations ----
  CK_RV Sign(u32, CardPath*, PinRef*, const ByteString*, ByteString* output) override {
    return Answer("Sign", output);
  }
  CK_RV Decrypt(u32, const void*, CardPath*, PinRef*, const ByteString*, ByteString* output) override {
    return Answer("Decrypt", output);
  }

 private:
  static CK_RV Fill(char* field, u32 length, const char* text) {
    std::memset(field, ' ', length);
    const size_t n = std::strlen(text);
    std::memcpy(field, text, n < length ? n : length);
    return CKR_OK;
  }
  CK_RV Next(u32 kind, u32* cursor, ProfileObjectEntry* entry) {
    for (u32 i = *cursor; i < entries.size(); ++i) {
      const TestEntry& e = entries[i];
      if (e.kind != kind) continue;
      *cursor = i + 1;
      entry->type = e.type;
      CardPathSet(&entry->path, e.path.data(), static_cast<u32>(e.path.size()));
      entry->path.reference = e.reference;
      entry->id = {static_cast<u32>(e.id.size()), const_cast<u8*>(e.id.data())};
      entry->label = {static_cast<u32>(e.label.size()),
                      reinterpret_cast<u8*>(const_cast<char*>(e.label.data()))};
      entry->application = {0, nullptr};
      entry->objectId = {0, nullptr};
      entry->flags = e.flags;
      return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
  }
  CK_RV Delete(const char* call) {
    calls.push_back(call);
    return deleteResult;
  }
  CK_RV Answer(const char* call, ByteString* output) {
    calls.push_back(call);
    static const u8 kAnswer[] = {0x5A, 0x5A, 0x5A, 0x5A};
    if (output->length < sizeof kAnswer) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(output->value, kAnswer, sizeof kAnswer);
    output->length = sizeof kAnswer;
    return CKR_OK;
  }
};

}  // namespace handler_objects_test

// Puts a card and one profile into a handler, sets logins, and takes both
// back before the handler goes (the test owns them).
struct CHandlerSCTestAccess {
  static void Attach(CHandlerSC& handler, CCard* card, CProfile* profile) {
    handler.card_ = card;
    handler.profiles_[0] = profile;
    handler.slotCount_[0] = profile ? profile->GetPinCount() : 0;
  }
  static void Detach(CHandlerSC& handler) {
    handler.card_ = nullptr;
    for (CProfile*& profile : handler.profiles_) profile = nullptr;
    for (u32& count : handler.slotCount_) count = 0;
  }
  static void LogIn(CHandlerSC& handler, u32 slot, u8 loginKind, const char* pin) {
    HandlerSlotState& record = handler.records_[slot % kHandlerSlotsPerReader];
    record = HandlerSlotState{};
    record.loginKind = loginKind;
    const u32 n = static_cast<u32>(std::strlen(pin));
    if (loginKind == kPinKindOfficer) {
      std::memcpy(record.soPin, pin, n);
      record.soPinLength = n;
    } else {
      std::memcpy(record.userPin, pin, n);
      record.userPinLength = n;
    }
  }
  static void LogOut(CHandlerSC& handler, u32 slot) {
    handler.records_[slot % kHandlerSlotsPerReader] = HandlerSlotState{};
  }
  static u8 LoginKind(const CHandlerSC& handler, u32 slot) {
    return handler.records_[slot % kHandlerSlotsPerReader].loginKind;
  }
};
