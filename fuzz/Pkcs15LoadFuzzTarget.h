// PKCS#15 loading through the real profile: EF(ODF), EF(TokenInfo), the
// nine kinds of directory file, the update-counter object and the lastUpdate
// file come from the input through a card that answers from files. The
// profile starts, lists every kind of object, answers its PIN questions and
// takes a serial number, a label and an update mark. Every enumerator must
// move on and end, every byte string it hands out must be readable and
// within its bounds. A broken invariant traps, both under libFuzzer and in
// the corpus replay of the normal test run.
//
// Input: chunks of a selector byte, a 16-bit big-endian length and that
// many bytes. Selector 0 is EF(ODF) (without one an ODF naming one file of
// every kind is used), 1 EF(TokenInfo), 2 to 10 the directory file of ODF
// kind 0 to 8, 11 the update-counter object's file, 12 the lastUpdate file,
// 13 a settings byte, 14 EF(UnusedSpace). A started profile then writes a
// certificate and a data object, changes and deletes them and resets the
// token over whatever free-space list and directories the input gave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "cards/Card.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfilePKCS15.h"

namespace fuzz {

inline void Pkcs15LoadRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Files of the application 3F00 5015, keyed by their full path.
class Pkcs15LoadCard : public CCard {
 public:
  Pkcs15LoadCard() : CCard(nullptr) {}

  CK_RV SelectPath(CardPath* path) override {
    Pkcs15LoadRequire(path && path->length <= kCardPathInline);
    return files.count(Key(*path)) ? CKR_OK : CKR_DEVICE_ERROR;
  }
  CK_RV SelectApplication(const u8*, u32, PinRef*) override { return CKR_OK; }
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef*, u32) override {
    Pkcs15LoadRequire(path && out && (out->length == 0 || out->value));
    auto it = files.find(Key(*path));
    if (it == files.end()) return CKR_DEVICE_ERROR;
    const u32 n = std::min<u32>(out->length, static_cast<u32>(it->second.size()));
    if (n) std::memcpy(out->value, it->second.data(), n);
    out->length = n;
    return CKR_OK;
  }
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef*) override {
    Pkcs15LoadRequire(path && data && (data->length == 0 || data->value));
    files[Key(*path)] = std::vector<u8>(data->value, data->value + data->length);
    return CKR_OK;
  }
  CK_RV CreateFile(u32 size, const ByteString*, const u8*, PinRef*, CardPath* path) override {
    Pkcs15LoadRequire(path && path->length <= kCardPathInline && size <= 0x10000);
    files[Key(*path)] = std::vector<u8>(size, 0);
    return CKR_OK;
  }
  CK_RV DeleteFile(const CardPath* path, PinRef*) override {
    Pkcs15LoadRequire(path && path->length <= kCardPathInline);
    files.erase(Key(*path));
    return CKR_OK;
  }
  CK_RV FindFreeFileId(u32, u32, u32, CardPath* path) override {
    const u8 id[] = {0x3F, 0x00, 0x50, 0x15, 0x43, nextId++};
    CardPathSet(path, id, sizeof id);
    return CKR_OK;
  }
  CK_RV VerifyPin(PinRef*) override { return CKR_OK; }
  CK_RV VerifyPinChecked(PinRef*) override { return CKR_OK; }
  CK_RV GetSerialNumber(char*, u32*) override { return CKR_FUNCTION_FAILED; }
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }

  static std::string Key(const CardPath& path) {
    return std::string(reinterpret_cast<const char*>(path.value), path.value ? path.length : 0);
  }

  std::map<std::string, std::vector<u8>> files;
  std::map<std::string, std::string> settings;
  u8 nextId = 0x01;
};

inline std::string Pkcs15LoadPath(uint8_t high, uint8_t low) {
  const char bytes[] = {0x3F, 0x00, 0x50, 0x15, static_cast<char>(high), static_cast<char>(low)};
  return std::string(bytes, sizeof bytes);
}

inline void Pkcs15LoadTouch(const ByteString& value, u32 limit) {
  Pkcs15LoadRequire(value.length <= limit);
  Pkcs15LoadRequire(value.length == 0 || value.value);
  if (value.length) {
    volatile u8 sink = value.value[0] ^ value.value[value.length - 1];
    (void)sink;
  }
}

template <typename Next>
void Pkcs15LoadWalk(Next next) {
  u32 cursor = 0;
  for (int i = 0; i < 600; ++i) {
    ProfileObjectEntry entry{};
    const u32 before = cursor;
    if (next(&cursor, &entry) != CKR_OK) return;
    // Each answer moves the cookie on.
    Pkcs15LoadRequire(cursor != before);
    Pkcs15LoadTouch(entry.label, kPkcs15DirectoryFileMax);
    Pkcs15LoadTouch(entry.id, kPkcs15DirectoryFileMax);
    Pkcs15LoadTouch(entry.application, kPkcs15DirectoryFileMax);
    Pkcs15LoadTouch(entry.objectId, kPkcs15DirectoryFileMax);
    Pkcs15LoadRequire(entry.path.length <= kCardPathInline);
    Pkcs15LoadRequire(entry.path.length == 0 || entry.path.value == entry.path.inlineStorage);
  }
  Pkcs15LoadRequire(false);  // more objects than the tables hold
}

// New objects, changes, deletion and a reset: every path handed back stays
// within its record and each step ends.
inline void Pkcs15LoadWrite(CProfilePKCS15& profile, PinRef user, Random& random) {
  u8 value[300];
  std::memset(value, 0x30, sizeof value);
  const u32 size = 1 + random.Below(sizeof value);
  u8 label[] = {'F', 'u', 'z', 'z'};
  u8 id[] = {0x45, static_cast<u8>(random.Below(4))};
  ByteString v{size, value};
  ByteString l{sizeof label, label};
  ByteString i{sizeof id, id};
  ByteString none{0, nullptr};
  CardPath certificate{};
  if (profile.WriteCertificate(0, &l, &i, &v, random.Below(2) ? kObjectPrivate : 0, &user, &certificate) ==
      CKR_OK) {
    Pkcs15LoadRequire(certificate.length <= kCardPathInline);
    profile.UpdateLabel(&certificate, 1, &l, &user);
    profile.UpdateId(&certificate, 1, &l, &user);
  }
  CardPath data{};
  if (profile.CreateDataObject(kPkcs15DataTypeOpaque, &l, &l, &none, &v, kObjectModifiable, &user, &data) ==
      CKR_OK) {
    Pkcs15LoadRequire(data.length <= kCardPathInline);
    ByteString longer{std::min<u32>(size + 1 + random.Below(64), sizeof value), value};
    profile.UpdateValue(&data, 0, &longer, &user);
    profile.DeleteDataObject(&data, &user);
  }
  u32 privateBytes = 0;
  u32 publicBytes = 0;
  profile.GetUnusedSpaceTotals(DerValue{id, 1}, &privateBytes, &publicBytes);
  profile.DeleteCertificate(&certificate, &user);
  if (random.Below(2)) profile.ResetToken(&user);
  Pkcs15LoadWalk([&](u32* c, ProfileObjectEntry* e) { return profile.NextCertificate(c, e); });
}

inline void Pkcs15LoadFuzzOne(const uint8_t* data, size_t size, Random& random) {
  Pkcs15LoadCard card;
  bool odf = false;
  uint8_t settings = 0;
  size_t at = 0;
  while (size - at >= 3) {
    const uint32_t selector = data[at];
    const size_t n = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const std::vector<u8> bytes(data + at + 3, data + at + 3 + n);
    at += 3 + n;
    if (selector == 0) {
      card.files[Pkcs15LoadPath(0x50, 0x31)] = bytes;
      odf = true;
    } else if (selector == 1) {
      card.files[Pkcs15LoadPath(0x50, 0x32)] = bytes;
    } else if (selector <= 10) {
      card.files[Pkcs15LoadPath(0x44, static_cast<uint8_t>(selector - 2))] = bytes;
    } else if (selector == 11) {
      card.files[Pkcs15LoadPath(0x50, 0x02)] = bytes;
    } else if (selector == 12) {
      card.files[Pkcs15LoadPath(0x50, 0x10)] = bytes;
    } else if (selector == 13 && n) {
      settings = bytes[0];
    } else if (selector == 14) {
      card.files[Pkcs15LoadPath(0x50, 0x33)] = bytes;
    }
  }
  if (!odf) {
    std::vector<u8> file;
    for (uint8_t kind = 0; kind <= 8; ++kind) {
      const u8 entry[] = {
          static_cast<u8>(0xA0 | kind), 0x0A, 0x30, 0x08, 0x04, 0x06, 0x3F, 0x00, 0x50, 0x15, 0x44, kind};
      file.insert(file.end(), entry, entry + sizeof entry);
    }
    card.files[Pkcs15LoadPath(0x50, 0x31)] = file;
  }
  if (settings & 1) card.settings["SmartCard/PinExpire"] = "90";
  if (settings & 2) card.settings["SmartCard PKCS15/DefaultRefPUK"] = "0x81 0x82";
  if (settings & 4) card.settings["SmartCard PKCS15/IgnoreUserConsent"] = "true";

  // EF(DIR): application 3F00 5015 with the PKCS#15 AID.
  const u8 record[] = {0x61, 0x14, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B,
                       0x43, 0x53, 0x2D, 0x31, 0x35, 0x51, 0x04, 0x3F, 0x00, 0x50, 0x15};
  CCardCache cache;
  CProfile* made = CreatePkcs15Profile(true, &card, &cache, record, sizeof record);
  Pkcs15LoadRequire(made != nullptr);
  std::unique_ptr<CProfilePKCS15> profile(static_cast<CProfilePKCS15*>(made));
  const CK_RV started = profile->Initialize();
  Pkcs15LoadRequire(started != CKR_OK || profile->GetPinCount() > 0);

  PinRef none{};
  Pkcs15LoadWalk([&](u32* c, ProfileObjectEntry* e) { return profile->NextPrivateKey(c, e, &none); });
  Pkcs15LoadWalk([&](u32* c, ProfileObjectEntry* e) { return profile->NextPublicKey(c, e); });
  Pkcs15LoadWalk([&](u32* c, ProfileObjectEntry* e) { return profile->NextSecretKey(c, e); });
  Pkcs15LoadWalk([&](u32* c, ProfileObjectEntry* e) { return profile->NextCertificate(c, e); });
  Pkcs15LoadWalk([&](u32* c, ProfileObjectEntry* e) { return profile->NextDataObject(c, e); });

  static const u8 kKinds[] = {0x01, 0x02, 0x04, 0x08, 0x41, 0x42, 0x80, 0xC0};
  for (u8 kind : kKinds) {
    PinInfo info{};
    if (profile->GetPinInfo(kind, &info) == CKR_OK) {
      Pkcs15LoadRequire(std::memchr(info.label, 0, sizeof info.label) != nullptr);
      Pkcs15LoadTouch(info.path, kPkcs15DirectoryFileMax);
    }
    PinRef pin{};
    pin.kind = kind;
    profile->GetPinReference(&pin);
    char label[64];
    const u32 room = 1 + random.Below(sizeof label);
    profile->GetPinLabel(kind, label, room, random.Below(2) == 1);
  }

  char serial[40];
  u32 length = random.Below(sizeof serial + 1);
  const u32 asked = length;
  if (profile->GetSerialNumber(serial, &length) == CKR_OK) Pkcs15LoadRequire(length <= asked);
  profile->IsUpdateCounterChanged(false);
  if (started != CKR_OK) return;

  PinRef user{};
  user.kind = kPinKindUser;
  user.length = 4;
  std::memcpy(user.value, "1234", 4);
  profile->UpdateCounter(&user, random.Below(2) == 1);
  profile->VerifyPin(&user, false);
  const char* numbers[] = {"1234", "12AB", "12-A", "0000000000000000000000000000000000000000000000"};
  const char* number = numbers[random.Below(4)];
  PinRef so{};
  so.kind = kPinKindOfficer;
  profile->SetSerialNumber(reinterpret_cast<const u8*>(number), static_cast<u32>(std::strlen(number)), &so);
  CK_TOKEN_INFO token{};
  std::memset(token.label, random.Below(2) ? ' ' : 'L', sizeof token.label);
  profile->SetTokenInfo(&token, &so);

  // The personalisation step over whatever TokenInfo the card holds.
  std::vector<u8> content = card.files[Pkcs15LoadPath(0x50, 0x32)];
  const u32 used = static_cast<u32>(content.size());
  const u32 capacity = used + random.Below(64);
  content.resize(std::max<u32>(capacity, 1));
  ByteString buffer{used, content.data()};
  CardPath path{};
  const u8 tokenInfoPath[] = {0x3F, 0x00, 0x50, 0x15, 0x50, 0x32};
  CardPathSet(&path, tokenInfoPath, sizeof tokenInfoPath);
  if (profile->SpecialPkcs15Handling(nullptr, &path, 2, capacity, &buffer) == CKR_OK) {
    Pkcs15LoadRequire(buffer.length <= std::max(capacity, used));
  }
  profile->Reload();
  Pkcs15LoadWalk([&](u32* c, ProfileObjectEntry* e) { return profile->NextDataObject(c, e); });
  Pkcs15LoadWrite(*profile, user, random);
}

}  // namespace fuzz
