// Fakes for the profile tests: a reader with a switchable pin pad, a card
// whose operations answer from scripts and a small file system and record
// every call with the PIN record they were given, and a card-data cache
// that keeps what it is given in maps and logs its calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/Reader.h"
#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/Profile.h"

using testbytes::Bytes;
using testbytes::Hex;

inline std::string PathKey(const u8* bytes, u32 length) {
  return std::string(reinterpret_cast<const char*>(bytes), bytes ? length : 0);
}
inline std::string PathKey(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class FakeReader : public CReader {
 public:
  FakeReader() { name_ = "Fake Reader"; }
  ~FakeReader() override { StopLockDelayThread(); }
  bool Connect() override { return true; }
  bool IsCardPresent() override { return true; }
  void SetPinPad(bool on) { hasPinPad_ = on; }
};

// One card call as the card saw it.
struct FakeCardCall {
  std::string name;
  Bytes path;
  u8 pinKind = 0;  // 0: no record or an empty one
  Bytes pinValue;
  bool pinVerified = false;
  bool pinEmpty = false;
  u8 pinReference = 0;
  Bytes pinPath;
  u8 pinPadCommand = 0;  // the reader's pin-pad byte during the call
  u16 pinLimits = 0;
  bool secret = false;  // made in a secret exchange of the card
};

class FakeCard : public CCard {
 public:
  explicit FakeCard(CReader* reader) : CCard(reader) {}

  // Results of the named operation, one per call, then `fallback`.
  void Script(const std::string& name, std::initializer_list<CK_RV> list) {
    results[name].insert(results[name].end(), list.begin(), list.end());
  }
  size_t Count(const std::string& name) const {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const FakeCardCall& c) { return c.name == name; }));
  }
  const FakeCardCall* Last(const std::string& name) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const FakeCardCall& c : calls) names.push_back(c.name);
    return names;
  }
  void SetAtrBytes(const Bytes& atr) { SetAtr(atr.data(), static_cast<u32>(atr.size())); }
  void SetChallenge(bool on) { challengeMode_ = on; }
  void SetFamily(CardType type) { cardType_ = type; }
  // "section/key" = value, as the per-model lookup would give it (the same
  // value for every PIN kind).
  void Set(const std::string& section, const std::string& key, const std::string& value) {
    settings[section + "/" + key] = value;
  }

  CK_RV SelectPath(CardPath* path) override {
    return Record("SelectPath", path, nullptr, files.count(PathKey(path->value, path->length)) ? CKR_OK : 6);
  }
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override {
    CardPath path{};
    CardPathSet(&path, aid, length);
    return Record("SelectApplication", &path, pin, CKR_OK);
  }
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32) override {
    const std::string key = PathKey(path->value, path->length);
    auto it = files.find(key);
    CK_RV rv = it == files.end() ? 6 : CKR_OK;
    if (rv == CKR_OK && privateFiles.count(key) && (!pin || pin->kind == 0)) rv = 0x101;
    rv = Record("ReadFile", path, pin, rv);
    if (rv != CKR_OK) return rv;
    const u32 n = std::min<u32>(out->length, static_cast<u32>(it->second.size()));
    std::memcpy(out->value, it->second.data(), n);
    out->length = n;
    return CKR_OK;
  }
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override {
    const CK_RV rv = Record("WriteFile", path, pin, CKR_OK);
    if (rv != CKR_OK) return rv;
    const std::string key = PathKey(path->value, path->length);
    if (!offsetWrites) {
      files[key] = Bytes(data->value, data->value + data->length);
      return rv;
    }
    // As a card: UPDATE BINARY at the offset, within the file's size.
    auto it = files.find(key);
    if (it == files.end()) return CKR_FUNCTION_FAILED;
    Bytes& file = it->second;
    if (u64{path->reference} + data->length > file.size()) return CKR_DEVICE_MEMORY;
    std::copy(data->value, data->value + data->length, file.begin() + path->reference);
    return rv;
  }
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override {
    const CK_RV rv = Record("CreateFile", path, pin, CKR_OK);
    if (access) createAccess.emplace_back(access, access + 2);
    if (rv == CKR_OK) {
      Bytes content(size, 0x00);
      if (data && data->length) std::copy(data->value, data->value + std::min(size, data->length), content.begin());
      files[PathKey(path->value, path->length)] = content;
    }
    return rv;
  }
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override {
    const CK_RV rv = Record("DeleteFile", path, pin, CKR_OK);
    if (rv == CKR_OK) files.erase(PathKey(path->value, path->length));
    return rv;
  }
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) override {
    const CK_RV rv = Record("GenerateKeyPair", path, pin, CKR_OK);
    if (rv == CKR_OK) files[PathKey(path->value, path->length)] = Bytes(keyFileSize, 0x00);
    generatedBits.push_back(key->modulusBits);
    return rv;
  }
  CK_RV CheckKeyAccess(const CardPath* path, u32 reference, u32 flags, bool* allowed) override {
    if (!answerKeyAccess) return CCard::CheckKeyAccess(path, reference, flags, allowed);
    *allowed = !refusedAccess.count(PathKey(path->value, path->length));
    return Record("CheckKeyAccess", path, nullptr, CKR_OK);
  }
  CK_RV GetKeyObjectSize(u32, u32* first, u32* second) override {
    *first = keyFileSize;
    *second = 0;
    return CKR_OK;
  }
  CK_RV VerifyPin(PinRef* pin) override {
    const CK_RV rv = Record("VerifyPin", nullptr, pin, CKR_OK);
    lastSw_ = rv == CKR_OK ? 0x9000 : verifySw;
    return rv;
  }
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override {
    newPins.emplace_back(newPin->value, newPin->value + newPin->length);
    return Record("ChangePin", nullptr, oldPin, CKR_OK);
  }
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override {
    newPins.emplace_back(newPin->value, newPin->value + newPin->length);
    return Record("UnblockPin", nullptr, unblock, CKR_OK);
  }
  u32 GetPinTries(const PinRef* pin, bool queryCard) override {
    if (queryCard) {
      Record("QueryPinTries", nullptr, const_cast<PinRef*>(pin), CKR_OK);
      return queriedTries;
    }
    return CCard::GetPinTries(pin, false);
  }
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair*) override {
    return Record("ReadPublicKey", path, nullptr, CKR_OK);
  }
  CK_RV Sign(u32, CardPath* key, PinRef* pin, const ByteString*, ByteString* output) override {
    outputLengths.push_back(output->length);
    output->length = 1;  // a caller must restore its room before a retry
    return Record("Sign", key, pin, CKR_OK);
  }
  CK_RV Decrypt(u32, const void*, CardPath* key, PinRef* pin, const ByteString*,
                ByteString* output) override {
    outputLengths.push_back(output->length);
    return Record("Decrypt", key, pin, CKR_OK);
  }
  CK_RV SecretKeyDecrypt(u32, CardPath* key, PinRef* pin, const ByteString*, ByteString* output) override {
    outputLengths.push_back(output->length);
    return Record("SecretKeyDecrypt", key, pin, CKR_OK);
  }
  CK_RV DeriveKey(u32, CardPath* key, PinRef* pin, const ByteString*, ByteString* output) override {
    outputLengths.push_back(output->length);
    return Record("DeriveKey", key, pin, CKR_OK);
  }
  CK_RV ExternalAuthenticateRecord(const ByteString*) override {
    return Record("ExternalAuthenticate", nullptr, nullptr, CKR_OK);
  }
  CK_RV FindFreeFileId(u32, u32, u32, CardPath* path) override {
    // A card-like fake hands out a new identifier each time, below the
    // application as a card does.
    Bytes id = {0x43, static_cast<u8>(offsetWrites ? nextFreeId++ : 0x11)};
    if (offsetWrites) id.insert(id.begin(), freeIdPrefix.begin(), freeIdPrefix.end());
    CardPathSet(path, id.data(), static_cast<u32>(id.size()));
    return Record("FindFreeFileId", path, nullptr, CKR_OK);
  }
  CK_RV GetSerialNumber(char* text, u32* length) override {
    if (serial.size() > *length) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(text, serial.data(), serial.size());
    *length = static_cast<u32>(serial.size());
    return CKR_OK;
  }
  void SetSerialNumber(const u8* bytes, u32 length) override {
    identities.emplace_back(bytes, bytes + length);
    CCard::SetSerialNumber(bytes, length);
  }
  bool OpenSecureMessaging() override {
    ++secureMessagingOpened;
    return secureMessagingWorks;
  }
  void CloseSecureMessaging() override { ++secureMessagingClosed; }
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }

  std::vector<FakeCardCall> calls;
  std::map<std::string, std::deque<CK_RV>> results;
  std::map<std::string, Bytes> files;
  std::set<std::string> privateFiles;  // refused without a PIN record
  std::map<std::string, std::string> settings;
  std::vector<Bytes> identities;
  std::vector<Bytes> newPins;
  std::vector<u32> outputLengths;
  std::vector<Bytes> createAccess;
  std::vector<u32> generatedBits;
  // Writes land at the path's offset in the file, as UPDATE BINARY does.
  bool offsetWrites = false;
  u32 keyFileSize = 512;
  u8 nextFreeId = 0x11;
  Bytes freeIdPrefix;
  // CheckKeyAccess answers (else: no opinion), refusing these paths.
  bool answerKeyAccess = false;
  std::set<std::string> refusedAccess;
  std::string serial = "0123456789";
  u32 queriedTries = 255;
  u16 verifySw = 0x63C2;
  bool secureMessagingWorks = false;
  int secureMessagingOpened = 0;
  int secureMessagingClosed = 0;

 private:
  CK_RV Record(const char* name, const CardPath* path, const PinRef* pin, CK_RV fallback) {
    FakeCardCall call;
    call.name = name;
    call.secret = InSecretExchange();
    if (path && path->value) call.path.assign(path->value, path->value + path->length);
    if (pin) {
      call.pinKind = pin->kind;
      call.pinValue.assign(pin->value, pin->value + std::min<u32>(pin->length, kPinValueSize));
      call.pinVerified = pin->verified;
      call.pinEmpty = pin->empty;
      call.pinReference = pin->reference;
      if (pin->path.value) call.pinPath.assign(pin->path.value, pin->path.value + pin->path.length);
    }
    if (reader_) {
      call.pinPadCommand = reader_->GetPinPadCommand();
      call.pinLimits = reader_->GetPinLengthLimits();
    }
    calls.push_back(call);
    auto it = results.find(name);
    if (it != results.end() && !it->second.empty()) {
      const CK_RV rv = it->second.front();
      it->second.pop_front();
      return rv;
    }
    return fallback;
  }
};

// A card-data cache in maps; every call is logged as "Name key".
class FakeCache : public CCardCache {
 public:
  bool HasCardData(const CBuffer&) override {
    log.push_back("HasCardData");
    return hasData;
  }
  bool SetUpdateCounter(const CBuffer&, u32 counter) override {
    log.push_back("SetUpdateCounter " + std::to_string(counter));
    return counterChanged;
  }
  void StoreUpdateCounter(const CBuffer&, u32 counter) override {
    log.push_back("StoreUpdateCounter " + std::to_string(counter));
    storedCounter = counter;
  }
  CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* length) override {
    auto it = service.find({identity, kind});
    if (it == service.end() || it->second.size() > *length) return CKR_FUNCTION_FAILED;
    std::memcpy(buffer, it->second.data(), it->second.size());
    *length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length) override {
    log.push_back("SetServiceValue " + std::to_string(kind));
    if (!bytes || !length) {
      service.erase({identity, kind});
    } else {
      service[{identity, kind}] = Bytes(bytes, bytes + length);
    }
    return CKR_OK;
  }
  CK_RV GetValue(const CBuffer&, const CardPath& path, ByteString* out, u32) override {
    const std::string key = PathKey(path.value, path.length);
    log.push_back("GetValue " + testbytes::ToHex(Bytes(key.begin(), key.end())));
    auto it = values.find(key);
    if (it == values.end() || it->second.size() > out->length) return CKR_FUNCTION_FAILED;
    std::memcpy(out->value, it->second.data(), it->second.size());
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV SetValue(const CBuffer&, const CardPath& path, const u8* bytes, u32 length, bool isPrivate) override {
    const std::string key = PathKey(path.value, path.length);
    log.push_back("SetValue " + testbytes::ToHex(Bytes(key.begin(), key.end())) +
                  (isPrivate ? " private" : ""));
    values[key] = Bytes(bytes, bytes + length);
    return CKR_OK;
  }
  CK_RV RemoveValue(const CBuffer&, const CardPath& path) override {
    const std::string key = PathKey(path.value, path.length);
    log.push_back("RemoveValue " + testbytes::ToHex(Bytes(key.begin(), key.end())));
    return values.erase(key) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  void Invalidate(const CBuffer&, bool) override {
    log.push_back("Invalidate");
    values.clear();
  }

  std::vector<std::string> log;
  std::map<std::pair<std::string, u32>, Bytes> service;
  std::map<std::string, Bytes> values;
  bool hasData = true;
  bool counterChanged = false;
  u32 storedCounter = 0;
};

// The base profile with its state reachable, for tests and for families'
// tests that need a configured base.
class TestProfile : public CProfile {
 public:
  using CProfile::CProfile;
  void SetApplication(const Bytes& path, const Bytes& aid) {
    applicationPath_.SetData(path.data(), static_cast<u32>(path.size()));
    applicationId_.SetData(aid.data(), static_cast<u32>(aid.size()));
  }
  void SetIdentity(const std::string& text) { identity_.SetData(text.data(), static_cast<u32>(text.size())); }
  void SetSelectPending(bool on) { selectPending_ = on; }
  bool SelectPending() const { return selectPending_; }
  bool PinPadVerified() const { return pinPadVerified_; }
  bool SessionOpen() const { return sessionOpen_; }
  void SetProfileId(u8 id) { profileId_ = id; }
  void SetPinExpireUnread() { pinExpireDays_ = 0xFFFFFFFF; }

  // PIN attributes and count as a family would report them.
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override {
    if (!pinInfo) return CProfile::GetPinInfo(kind, info);
    *info = *pinInfo;
    return CKR_OK;
  }
  u32 GetPinCount() override { return pinCount; }
  u32 UpdateCounter(PinRef*, bool) override { return counter; }
  // Recorded, then answered as the base does.
  CK_RV SetSerialNumber(const u8* bytes, u32 length, PinRef* pin) override {
    serialWrites.emplace_back(bytes, bytes + length);
    return CProfile::SetSerialNumber(bytes, length, pin);
  }

  const PinInfo* pinInfo = nullptr;
  u32 pinCount = 1;
  u32 counter = 0;
  std::vector<Bytes> serialWrites;
};

// A PIN record with the value given.
inline PinRef MakePin(u8 kind, const std::string& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(std::min<size_t>(value.size(), kPinValueSize));
  std::memcpy(pin.value, value.data(), pin.length);
  return pin;
}

inline Bytes PinBytes(const PinRef& pin) { return Bytes(pin.value, pin.value + pin.length); }

inline CardPath MakePath(const Bytes& bytes) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  return path;
}

// Trace lines of the test collected; the process context exists.
class ProfileTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(saved_); }

 private:
  TraceOutputCallback saved_ = nullptr;
};
