// The IDPrime MD profile's parsers of the card's information files: the
// free space, container records, credentials and policies, the key map,
// PIN expiry, the file list, the cache file, the container map, the stored
// label, the labels file and data-object records, served by a card whose
// files are cut from the input, then every PIN, key, certificate and data
// object the profile makes of them, and the encoders' round trips. A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "FuzzDriver.h"
#include "cards/CardIdPrimeMd.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/PrimeMdFiles.h"
#include "profiles/ProfilePrimeMD.h"

namespace fuzz {

inline void PrimeMdRequire(bool condition) {
  if (!condition) __builtin_trap();
}

class PrimeMdFuzzCard : public CCardIdPrimeMd {
 public:
  PrimeMdFuzzCard(u8 minor, std::map<u16, std::vector<u8>> files)
      : CCardIdPrimeMd(nullptr, kAtr, sizeof kAtr, nullptr), files_(std::move(files)) {
    versionMajor_ = 4;
    versionMinor_ = minor;
  }
  CK_RV SelectApplication(const u8*, u32, PinRef*) override { return CKR_OK; }
  CK_RV SelectDefaultApplication(CBuffer*) override { return CKR_OK; }
  CK_RV SelectPath(CardPath* path) override {
    if (!path || path->length < 2) return CKR_DEVICE_ERROR;
    const u16 id = static_cast<u16>(path->value[path->length - 2] << 8 | path->value[path->length - 1]);
    return files_.count(id) ? CKR_OK : CKR_DEVICE_ERROR;
  }
  CK_RV VerifyPin(PinRef*) override { return CKR_OK; }
  u32 GetPinTries(const PinRef*, bool) override { return 3; }
  CK_RV GetSerialNumber(char* text, u32* length) override {
    std::memcpy(text, "0123456789ABCDEF", 16);
    *length = 16;
    return CKR_OK;
  }
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef*, u32) override {
    if (!path || path->length < 2) return CKR_DEVICE_ERROR;
    const u16 id = static_cast<u16>(path->value[path->length - 2] << 8 | path->value[path->length - 1]);
    auto it = files_.find(id);
    if (it == files_.end() || it->second.size() > out->length) return CKR_DEVICE_ERROR;
    if (!it->second.empty()) std::memcpy(out->value, it->second.data(), it->second.size());
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }

 private:
  static constexpr u8 kAtr[] = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03};
  std::map<u16, std::vector<u8>> files_;
};

inline void PrimeMdListAll(CProfilePrimeMD& profile) {
  ProfileObjectEntry entry{};
  PinRef pin{};
  for (u32 kind = 0; kind < 4; ++kind) {
    u32 cursor = 0;
    u32 count = 0;
    for (;;) {
      CK_RV rv = kind == 0   ? profile.NextDataObject(&cursor, &entry)
                 : kind == 1 ? profile.NextCertificate(&cursor, &entry)
                 : kind == 2 ? profile.NextPublicKey(&cursor, &entry)
                             : profile.NextPrivateKey(&cursor, &entry, &pin);
      if (rv != CKR_OK) break;
      PrimeMdRequire(++count <= 0x10000);
      PrimeMdRequire(entry.id.length == 0 || entry.id.value);
      PrimeMdRequire(entry.label.length == 0 || entry.label.value);
      PrimeMdRequire(entry.path.length <= kCardPathInline);
    }
  }
}

// Byte 0 picks the minor version (odd or even tens digit); then entries of
// a 2-byte file identifier, a 2-byte length and the file's bytes.
inline void PrimeMdFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size < 1) return;
  const u8 minor = (data[0] & 1) ? 51 : 21;
  std::map<u16, std::vector<u8>> files;
  size_t at = 1;
  while (at + 4 <= size) {
    const u16 id = static_cast<u16>(data[at] << 8 | data[at + 1]);
    size_t n = static_cast<size_t>(data[at + 2] << 8 | data[at + 3]);
    at += 4;
    n = std::min(n, size - at);
    files[id].assign(data + at, data + at + n);
    at += n;
  }
  // The parsers alone, on every file given.
  for (const auto& file : files) {
    const u8* bytes = file.second.data();
    const u32 length = static_cast<u32>(file.second.size());
    std::vector<PrimeFileEntry> list;
    if (PrimeParseFileList(bytes, length, &list)) {
      PrimeMdRequire(list.size() <= length / kPrimeFileEntrySize);
      std::vector<u8> encoded;
      PrimeMdRequire(PrimeEncodeFileList(list, &encoded));
    }
    std::vector<PrimeLabelNode> labels;
    if (PrimeParseLabels(bytes, length, &labels)) {
      std::vector<PrimeLabelNode> again;
      const std::vector<u8> encoded = PrimeEncodeLabels(labels);
      PrimeMdRequire(PrimeParseLabels(encoded.data(), static_cast<u32>(encoded.size()), &again));
    }
    PrimeDataRecord record;
    if (PrimeParseDataRecord(bytes, length, &record)) {
      PrimeDataRecord again;
      const std::vector<u8> encoded = PrimeEncodeDataRecord(record);
      PrimeMdRequire(PrimeParseDataRecord(encoded.data(), static_cast<u32>(encoded.size()), &again));
      PrimeMdRequire(again.value == record.value && again.label == record.label && again.flags == record.flags &&
                     again.dataType == record.dataType);
    }
    std::string text(reinterpret_cast<const char*>(bytes), std::min<u32>(length, 40));
    std::string id;
    if (PrimeKeyIdFromName(text, &id)) {
      std::string name;
      if (PrimeNameFromKeyId(reinterpret_cast<const u8*>(id.data()), static_cast<u32>(id.size()), &name))
        PrimeMdRequire(name.size() <= 40);
    }
  }
  PrimeMdFuzzCard card(minor, std::move(files));
  CProfilePrimeMD profile(&card, nullptr);
  if (profile.Initialize() != CKR_OK) return;
  char label[40];
  for (u8 kind : {1, 2, 4, 8, 0x41, 0x80}) {
    PinInfo info{};
    // The lengths are the card's policy as it stands (held to PinMinLen and
    // PinMaxLen only where settings are loaded): any pair may come back.
    profile.GetPinInfo(kind, &info);
    PrimeMdRequire(profile.GetPinLabel(kind, label, sizeof label, true) == CKR_OK);
  }
  PrimeMdListAll(profile);
}

}  // namespace fuzz
