// A token with the least a PIN rule needs: one user PIN, a login state and
// data objects kept in memory, and a cache service that answers from a map.
// It counts the calls the rules make of it.
#pragma once

#include <map>
#include <string>

#include "agent/Cache.h"
#include "pkcs11/Attributes.h"
#include "tokens/Token.h"

class FakeCache : public CCache {
 public:
  bool IsServiceAvailable() override {
    ++asked;
    return available;
  }
  CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* inOutLength) override {
    ++asked;
    auto it = values.find(Key(identity, kind));
    if (it == values.end() || it->second.size() > *inOutLength) return CKR_FUNCTION_FAILED;
    it->second.copy(reinterpret_cast<char*>(buffer), it->second.size());
    *inOutLength = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length) override {
    ++asked;
    if (bytes == nullptr || length == 0) {
      values.erase(Key(identity, kind));
    } else {
      values[Key(identity, kind)] = std::string(reinterpret_cast<const char*>(bytes), length);
    }
    return CKR_OK;
  }
  static std::string Key(const char* identity, u32 kind) {
    return std::string(identity) + "/" + std::to_string(kind);
  }

  bool available = true;
  int asked = 0;
  std::map<std::string, std::string> values;
};

class FakePinToken : public CToken {
 public:
  struct DataObject {
    std::string application;
    std::string label;
    bool isPrivate = false;
    std::string value;
  };

  explicit FakePinToken(u32 slot = 100) {
    number_ = slot;
    section_ = "TokenVSC";
    tokenInfo_.ulMaxPinLen = 64;
  }
  ~FakePinToken() override = default;

  // The fake cache replaces the base's client; the base frees it.
  FakeCache* UseFakeCache() {
    delete cache_;
    auto* cache = new FakeCache();
    cache_ = cache;
    return cache;
  }

  void SetSerial(const std::string& serial) {
    std::string padded = serial;
    padded.resize(sizeof tokenInfo_.serialNumber, ' ');
    padded.copy(reinterpret_cast<char*>(tokenInfo_.serialNumber), sizeof tokenInfo_.serialNumber);
  }
  void SetPinLengths(u32 minimum, u32 maximum) {
    tokenInfo_.ulMinPinLen = minimum;
    tokenInfo_.ulMaxPinLen = maximum;
  }
  u32 HistoryCount() const { return pinHistoryCount_; }
  u32 Expire() const { return pinExpire_; }
  void SetRules(u32 history, u32 expire) {
    pinHistoryCount_ = history;
    pinExpire_ = expire;
  }

  CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override {
    *info = tokenInfo_;
    return CKR_OK;
  }
  bool IsLoggedIn(u32 userType, const CBuffer*) override {
    return loggedIn && (userType == kNoUser || userType == CKU_USER);
  }
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& given) override {
    ++logins;
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (given.GetLength() != pin.size() || !given.IsEqualBytes(pin.data(), static_cast<u32>(pin.size()))) {
      return CKR_PIN_INCORRECT;
    }
    loggedIn = true;
    return CKR_OK;
  }
  CK_RV Logout() override {
    ++logouts;
    loggedIn = false;
    return CKR_OK;
  }

  CK_RV FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) override {
    u32 found = 0;
    for (const auto& [handle, object] : objects) {
      if (found == *count) break;
      if (object.isPrivate && !loggedIn) continue;
      if (!templ.EqualsString(CKA_APPLICATION, object.application.c_str()) ||
          !templ.EqualsString(CKA_LABEL, object.label.c_str()) ||
          !templ.EqualsBool(CKA_PRIVATE, object.isPrivate)) {
        continue;
      }
      handles[found++] = handle;
    }
    *count = found;
    return CKR_OK;
  }
  CK_RV GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool) override {
    DataObject* object = Visible(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    attributes.SetUlong(CKA_CLASS, CKO_DATA);
    attributes.SetString(CKA_LABEL, object->label.c_str());
    return attributes.SetValue(CKA_VALUE, object->value.data(), static_cast<u32>(object->value.size()));
  }
  CK_RV SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes) override {
    DataObject* object = Visible(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (failWrites) return CKR_DEVICE_ERROR;
    const void* value = nullptr;
    u32 length = 0;
    if (attributes.GetValueRef(CKA_VALUE, &value, &length) != CKR_OK) return CKR_TEMPLATE_INCONSISTENT;
    object->value.assign(static_cast<const char*>(value), value ? length : 0);
    return CKR_OK;
  }
  CK_RV CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle) override {
    if (failWrites) return CKR_DEVICE_ERROR;
    u8 isPrivate = 0;
    templ.GetBool(CKA_PRIVATE, &isPrivate);
    if (isPrivate && !loggedIn) return CKR_USER_NOT_LOGGED_IN;
    DataObject object;
    object.isPrivate = isPrivate != 0;
    object.application = Text(templ, CKA_APPLICATION);
    object.label = Text(templ, CKA_LABEL);
    object.value = Text(templ, CKA_VALUE);
    *handle = nextHandle++;
    objects[*handle] = object;
    return CKR_OK;
  }
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override {
    if (Visible(handle) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    objects.erase(handle);
    return CKR_OK;
  }

  // The value of the first object with the label, or "<none>".
  std::string ObjectValue(const std::string& label) const {
    for (const auto& [handle, object] : objects) {
      if (object.label == label) return object.value;
    }
    return "<none>";
  }
  void PutObject(const std::string& label, bool isPrivate, const std::string& value) {
    objects[nextHandle++] = DataObject{"Vemox", label, isPrivate, value};
  }

  std::string pin = "0000";
  bool loggedIn = false;
  bool failWrites = false;
  int logins = 0;
  int logouts = 0;
  std::map<CK_OBJECT_HANDLE, DataObject> objects;
  CK_OBJECT_HANDLE nextHandle = 0x80000001;

 private:
  DataObject* Visible(CK_OBJECT_HANDLE handle) {
    auto it = objects.find(handle);
    if (it == objects.end() || (it->second.isPrivate && !loggedIn)) return nullptr;
    return &it->second;
  }
  static std::string Text(const CAttributes& templ, u32 type) {
    const void* value = nullptr;
    u32 length = 0;
    if (templ.GetValueRef(type, &value, &length) != CKR_OK || value == nullptr) return std::string();
    return std::string(static_cast<const char*>(value), length);
  }
};
