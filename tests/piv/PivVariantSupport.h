// Shared pieces of the PIV token-family tests: PinRefs, key paths and a
// card of any family whose settings the test chooses.
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "cards/CardPIV.h"
#include "cards/CardTestSupport.h"

namespace piv_test {

inline PinRef Pin(u8 kind, u8 reference, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

inline Bytes PaddedPin(const std::string& text) {
  Bytes value(text.begin(), text.end());
  value.resize(8, 0xFF);
  return value;
}

inline PinRef UserPin(const std::string& text = "123456") { return Pin(kPinKindUser, 0x80, PaddedPin(text)); }
inline PinRef KeyPin(const Bytes& key) { return Pin(kPinKindOfficer, 0x9B, key); }

inline CardPath KeyPath(u8 reference) {
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = reference;
  return path;
}

inline const Bytes& FactoryKey() {
  static const Bytes key = Hex("010203040506070801020304050607080102030405060708");
  return key;
}

// A card of the family with per-card settings of the test's choosing.
template <class Family>
class WithSettings : public Family {
 public:
  using Family::Family;
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }
  using Family::ManagementKeyAlgorithm;
  using Family::VersionValue;
  std::map<std::string, std::string> settings;
};

// The commands with this instruction byte, as sent.
inline std::vector<Bytes> WithIns(const std::vector<Bytes>& commands, u8 ins) {
  std::vector<Bytes> out;
  for (const Bytes& c : commands) {
    if (c.size() > 1 && c[1] == ins) out.push_back(c);
  }
  return out;
}

}  // namespace piv_test
