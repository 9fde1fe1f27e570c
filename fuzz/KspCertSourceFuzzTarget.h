// A key storage provider that answers with hostile key properties: any
// "SmartCardKeyCertificate" and "Custom Key Info" bytes, lengths that claim
// more than the room given, keys that do not open. The certificate source
// reads nothing past what it was given, lists only keys whose certificate
// reads, and gives back every handle and buffer.
//
// Input: per key a control byte (bit 0 certificate, bit 1 key info, bit 2
// claim a longer property than the room, bit 3 the key does not open), two
// bytes of certificate length (big-endian), the certificate, one byte of key
// info length, the key info.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "pki/CertListEntry.h"
#include "tokens/CertList.h"
#include "winprov/certs/CertListSources.h"

namespace fuzz {

namespace kspsource {

struct Key {
  std::u16string name;
  std::string text;
  u8 control = 0;
  std::vector<u8> certificate, keyInfo;
};

struct Record {
  char16_t* name;
  char16_t* algorithm;
  u32 legacyKeySpec;
  u32 flags;
};

struct Provider {
  std::vector<Key> keys;
  std::set<void*> states;
  long open = 0;
};

inline Provider*& Current() {
  static Provider* provider = nullptr;
  return provider;
}

inline CngStatus Open(NCryptHandle* provider, const char16_t*, u32) {
  *provider = 1;
  ++Current()->open;
  return 0;
}
inline CngStatus Enum(NCryptHandle, const char16_t*, void** keyName, void** state, u32) {
  auto* position = static_cast<size_t*>(*state);
  if (!position) {
    position = new size_t(0);
    Current()->states.insert(position);
    *state = position;
    ++Current()->open;
  }
  if (*position >= Current()->keys.size()) return static_cast<CngStatus>(0x8009002A);
  Key& key = Current()->keys[(*position)++];
  *keyName = new Record{key.name.data(), nullptr, 0, 0};
  ++Current()->open;
  return 0;
}
inline CngStatus OpenKey(NCryptHandle, NCryptHandle* handle, const char16_t* name, u32, u32) {
  for (size_t i = 0; i < Current()->keys.size(); ++i) {
    const Key& key = Current()->keys[i];
    if (key.name != name) continue;
    if (key.control & 8) return static_cast<CngStatus>(0x80090016);
    *handle = 100 + i;
    ++Current()->open;
    return 0;
  }
  return static_cast<CngStatus>(0x80090016);
}
inline CngStatus Property(NCryptHandle object, const char16_t* property, u8* output, u32 size, u32* result,
                          u32) {
  if (object < 100 || object - 100 >= Current()->keys.size()) __builtin_trap();
  const Key& key = Current()->keys[object - 100];
  const bool certificate = std::u16string(property) == u"SmartCardKeyCertificate";
  if (!(key.control & (certificate ? 1 : 2))) return static_cast<CngStatus>(0x80090029);
  const std::vector<u8>& value = certificate ? key.certificate : key.keyInfo;
  const u32 length = static_cast<u32>(value.size());
  if (length > size) {
    *result = length;
    return static_cast<CngStatus>(0x80090028);
  }
  if (length) std::memcpy(output, value.data(), length);
  // A provider that claims more than it wrote and than the room.
  *result = (key.control & 4) ? size + 1 : length;
  return 0;
}
inline CngStatus FreeBuffer(void* buffer) {
  --Current()->open;
  if (Current()->states.erase(buffer))
    delete static_cast<size_t*>(buffer);
  else
    delete static_cast<Record*>(buffer);
  return 0;
}
inline CngStatus FreeObject(NCryptHandle) {
  --Current()->open;
  return 0;
}

}  // namespace kspsource

inline void KspCertSourceFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  kspsource::Provider provider;
  size_t at = 0;
  while (at < size && provider.keys.size() < 16) {
    kspsource::Key key;
    key.control = data[at++];
    const size_t certificateLength = at + 2 <= size ? (data[at] << 8 | data[at + 1]) : 0;
    at += 2;
    const size_t c = at < size ? std::min(certificateLength, size - at) : 0;
    if (at < size) key.certificate.assign(data + at, data + at + c);
    at += c;
    const size_t infoLength = at < size ? data[at] : 0;
    ++at;
    const size_t i = at < size ? std::min(infoLength, size - at) : 0;
    if (at < size) key.keyInfo.assign(data + at, data + at + i);
    at += i;
    key.text = "key" + std::to_string(provider.keys.size());
    key.name = std::u16string(key.text.begin(), key.text.end());
    provider.keys.push_back(std::move(key));
  }
  kspsource::Current() = &provider;
  const CertListKspCalls calls = {kspsource::Open,     kspsource::Enum,       kspsource::OpenKey,
                                  kspsource::Property, kspsource::FreeBuffer, kspsource::FreeObject};
  CertListEntry* list = CertListReadKspWith(calls, "Fuzz KSP");
  kspsource::Current() = nullptr;
  if (provider.open != 0) __builtin_trap();
  u32 readable = 0;
  for (const kspsource::Key& key : provider.keys) readable += (key.control & 9) == 1 && !(key.control & 4);
  if (CertListCount(list) > readable) __builtin_trap();
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (!entry->certificate || !entry->providerName || std::strcmp(entry->providerName, "Fuzz KSP") != 0)
      __builtin_trap();
    if (!entry->containerName || std::strncmp(entry->containerName, "key", 3) != 0) __builtin_trap();
    if ((entry->readerName && std::strchr(entry->readerName, ',')) ||
        (entry->tokenSerial && std::strchr(entry->tokenSerial, ',')))
      __builtin_trap();
  }
  CertListFree(list);
}

}  // namespace fuzz
