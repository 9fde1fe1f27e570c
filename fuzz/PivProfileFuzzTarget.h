// The PIV profile's parsers of card answers: the application property
// template, the CCC, the CHUID, the security object and the certificate
// objects, fed through a card whose answers come from the input into the
// real profile, which then starts, enumerates its objects, reads its update
// counter and takes a serial number. A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal test run.
//
// Input: one settings byte, then chunks of a selector byte, a 16-bit
// big-endian length and that many bytes; the selector names the answer to
// SELECT or the GET DATA answer of one data object.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "cards/CardPIV.h"
#include "profiles/CardCache.h"
#include "profiles/ProfilePIV.h"

namespace fuzz {

inline void PivProfileRequire(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr uint32_t kPivProfileSelect = 0;
// Selector n (1..) names the n-th tag here.
constexpr uint32_t kPivProfileTags[] = {0x5FC107, 0x5FC102, 0x5FC106, 0x5FC105, 0x5FC10A,
                                        0x5FC10B, 0x5FC101, 0x5FC10D, 0x5FC109, 0x7E};
constexpr size_t kPivProfileTagCount = sizeof kPivProfileTags / sizeof kPivProfileTags[0];

// A PIV card without a reader: every answer comes from the input.
class PivProfileCard : public CCardPIV {
 public:
  PivProfileCard() : CCardPIV(nullptr) {}

  CK_RV SelectAid(const u8*, u32, u8* out, u32* outLength) override {
    if (!hasSelect) return CKR_DEVICE_ERROR;
    if (out && outLength) {
      const u32 n = std::min<u32>(*outLength, static_cast<u32>(select.size()));
      if (n) std::memcpy(out, select.data(), n);
      *outLength = n;
    }
    return CKR_OK;
  }
  CK_RV GetData(u32 tag, ByteString* out) override {
    auto it = objects.find(tag);
    if (it == objects.end()) {
      out->length = 0;
      return CKR_DEVICE_ERROR;
    }
    if (it->second.size() > out->length) {
      out->length = 0;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (!it->second.empty()) std::memcpy(out->value, it->second.data(), it->second.size());
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV PutData(u32 tag, const ByteString* data) override {
    PivProfileRequire(data && (data->length == 0 || data->value));
    std::vector<u8> stored = {0x53};
    const u32 n = data->length;
    if (n < 0x80) {
      stored.push_back(static_cast<u8>(n));
    } else if (n < 0x100) {
      stored.insert(stored.end(), {0x81, static_cast<u8>(n)});
    } else {
      stored.insert(stored.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
    }
    stored.insert(stored.end(), data->value, data->value + n);
    objects[tag] = stored;
    return CKR_OK;
  }
  CK_RV GetSerialNumber(char*, u32*) override { return CKR_FUNCTION_FAILED; }
  CK_RV VerifyPin(PinRef*) override { return CKR_OK; }
  CK_RV VerifyPinChecked(PinRef*) override { return CKR_OK; }
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }

  bool hasSelect = false;
  std::vector<u8> select;
  std::map<u32, std::vector<u8>> objects;
  std::map<std::string, std::string> settings;
};

// The profile's update counter reads no date and touches no configuration.
class PivFuzzProfile : public CProfilePIV {
 public:
  using CProfilePIV::CProfilePIV;
  u32 DateCounter() override { return 0x26121500; }
};

inline void PivProfileCheckEntries(CProfilePIV& profile, int kind) {
  u32 cursor = 0;
  u32 previous = 0;
  PinRef none{};
  for (int i = 0; i < 80; ++i) {
    ProfileObjectEntry entry{};
    CK_RV rv;
    if (kind == 0) {
      rv = profile.NextDataObject(&cursor, &entry);
    } else if (kind == 1) {
      rv = profile.NextCertificate(&cursor, &entry);
    } else {
      rv = profile.NextPrivateKey(&cursor, &entry, &none);
    }
    if (rv != CKR_OK) return;
    // Every enumerator moves on and stays within its tables.
    PivProfileRequire(cursor > previous && cursor <= kPivObjectRows + 4);
    previous = cursor;
    PivProfileRequire(entry.label.length > 0 && entry.label.value);
    if (kind != 0) PivProfileRequire(entry.id.length == 1 && entry.id.value);
    if (kind == 1) {
      PivProfileRequire(entry.path.hasInlineValue && entry.path.inlineLength > 0 &&
                        entry.path.inlineLength <= 0x4000);
      // The content must be readable.
      volatile u8 sink = entry.path.inlineValue[0] ^ entry.path.inlineValue[entry.path.inlineLength - 1];
      (void)sink;
    }
    if (kind == 2) PivProfileRequire(entry.type == CKK_RSA || entry.type == CKK_EC);
  }
  PivProfileRequire(false);  // more entries than the tables hold
}

inline void PivProfileFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  PivProfileCard card;
  const uint8_t settings = data[0];
  if (settings & 1) card.settings["SmartCard PIV/UpdateCardHolderGUID"] = "true";
  if (settings & 2) card.settings["SmartCard PIV/CompressCertificate"] = "false";
  if (settings & 4) card.settings["SmartCard PIV/ShowObjects"] = "0x1FFFFFFFF";
  if (settings & 8) card.settings["SmartCard PIV/CertificateIsPrivate"] = "true";
  size_t at = 1;
  while (size - at >= 3) {
    const uint32_t selector = data[at];
    const size_t n = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const std::vector<u8> bytes(data + at + 3, data + at + 3 + n);
    at += 3 + n;
    if (selector == kPivProfileSelect) {
      card.hasSelect = true;
      card.select = bytes;
    } else if (selector <= kPivProfileTagCount) {
      card.objects[kPivProfileTags[selector - 1]] = bytes;
    }
  }
  CCardCache cache;
  PivFuzzProfile profile(&card, &cache);
  PivProfileRequire(profile.Initialize() == CKR_OK);
  PivProfileRequire(profile.GetIdentity().GetLength() > 0);

  for (int kind = 0; kind < 3; ++kind) PivProfileCheckEntries(profile, kind);

  char serial[40];
  u32 length = random.Below(sizeof serial + 1);
  const u32 asked = length;
  PivProfileRequire(profile.GetSerialNumber(serial, &length) == CKR_OK && length <= asked);

  CardPath counter{};
  profile.MakeTag3(&counter, kTagUpdateCount);
  u8 content[16];
  ByteString out{static_cast<u32>(random.Below(sizeof content + 1)), content};
  const u32 room = out.length;
  PinRef none{};
  if (profile.ReadData(&counter, &out, &none, 0) == CKR_OK) PivProfileRequire(out.length <= room);
  profile.IsUpdateCounterChanged(false);

  // A serial number patched into whatever CCC or CHUID the card holds.
  const char* numbers[] = {"1234", "2468135790000001", "00112233445566778899AABBCCDDEEFF"};
  const char* number = numbers[random.Below(3)];
  PinRef pin{};
  pin.kind = kPinKindOfficer;
  pin.length = 24;
  profile.SetSerialNumber(reinterpret_cast<const u8*>(number), static_cast<u32>(std::strlen(number)), &pin);
  PivProfileRequire(profile.GetIdentity().GetLength() > 0);
}

}  // namespace fuzz
