// The GemSAFE profile's parsers of the card's files: the options file and
// the public and private object lists (descriptor records, attribute
// chunks, the attributes of each descriptor), served by a card whose three
// files are cut from the input, then every certificate and key listed, with
// and without the private list. A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "FuzzDriver.h"
#include "cards/Card.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileGemSafe.h"

namespace fuzz {

inline void GemSafeRequire(bool condition) {
  if (!condition) __builtin_trap();
}

class GemSafeFuzzCard : public CCard {
 public:
  GemSafeFuzzCard(CardType type, std::map<u16, std::vector<u8>> files) : CCard(nullptr), files_(std::move(files)) {
    cardType_ = type;
  }
  CK_RV SelectApplication(const u8*, u32, PinRef*) override { return CKR_OK; }
  CK_RV SelectPath(CardPath*) override { return CKR_OK; }
  CK_RV VerifyPin(PinRef*) override { return CKR_OK; }
  CK_RV GetSerialNumber(char* text, u32* length) override {
    std::memcpy(text, "FUZZ", 4);
    *length = 4;
    return CKR_OK;
  }
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef*, u32) override {
    if (!path || path->length != 2) return CKR_DEVICE_ERROR;
    auto it = files_.find(static_cast<u16>(path->value[0] << 8 | path->value[1]));
    if (it == files_.end() || it->second.size() > out->length) return CKR_DEVICE_ERROR;
    if (!it->second.empty()) std::memcpy(out->value, it->second.data(), it->second.size());
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }

 private:
  std::map<u16, std::vector<u8>> files_;
};

inline void GemSafeListAll(CProfileGemSafe& profile) {
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  u32 certificates = 0;
  while (profile.NextCertificate(&cursor, &entry) == CKR_OK) {
    GemSafeRequire(++certificates <= 2 * profile.ListCapacity());
    GemSafeRequire(entry.id.length == 0 || entry.id.value);
    GemSafeRequire(entry.path.inlineLength == 0 || entry.path.inlineValue);
  }
  cursor = 0;
  u32 keys = 0;
  while (profile.NextPrivateKey(&cursor, &entry, nullptr) == CKR_OK) {
    GemSafeRequire(++keys <= certificates);
    GemSafeRequire(entry.type == CKK_RSA && entry.path.length == 2);
  }
  GemSafeRequire(profile.PublicObjects().size() <= profile.ListCapacity());
  GemSafeRequire(profile.PrivateObjects().size() <= profile.ListCapacity());
}

// Byte 0 picks the card type; bytes 1-4 the lengths of the options file
// and the public list (big-endian); the private list is the rest.
inline void GemSafeFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size < 5) return;
  static const CardType kTypes[] = {0x0103, 0x0203, 0x0303, 0x0003};
  const CardType type = kTypes[data[0] & 3];
  size_t at = 5;
  const auto take = [&](size_t n) {
    n = std::min(n, size - at);
    std::vector<u8> part(data + at, data + at + n);
    at += n;
    return part;
  };
  std::map<u16, std::vector<u8>> files;
  files[0x0003] = take(static_cast<size_t>(data[1] << 8 | data[2]));
  files[0x0004] = take(static_cast<size_t>(data[3] << 8 | data[4]));
  files[0x0002] = take(size - at);
  GemSafeFuzzCard card(type, std::move(files));
  CProfileGemSafe profile(&card, nullptr, true);
  if (profile.Initialize() != CKR_OK) return;
  char label[40];
  GemSafeRequire(profile.GetPinLabel(1, label, sizeof label, true) == CKR_OK);
  PinInfo info{};
  GemSafeRequire(profile.GetPinInfo(1, &info) == CKR_OK && info.storedLength == 8);
  GemSafeListAll(profile);
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  profile.VerifyPin(&pin, true);
  GemSafeListAll(profile);
}

}  // namespace fuzz
