// A CryptoAPI provider table whose functions keep what they were given, so
// that the tests see what a serving side passed on. Contexts count from
// 0x7000, keys from 0x100, hashes from 0x200; outputs follow the two-call
// rule (a short buffer: ERROR_MORE_DATA and the needed length).
#pragma once

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rpc/CertStoreText.h"
#include "rpc/SerializeCSP.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"

namespace fakecsp {

struct State {
  std::vector<std::string> calls;
  std::set<CspHandle> open;
  u32 maxOpen = 1000;
  CspHandle nextContext = 0x7000;
  CspHandle nextKey = 0x100;
  CspHandle nextHash = 0x200;
  std::string lastContainer;
  u32 lastParam = 0;
  u32 lastFlags = 0;
  u32 acquireFlags = 0;
  std::vector<u8> lastValue;
  bool lastValueNull = false;
  std::vector<std::string> winStations;
  std::set<CspHandle> destroyedKeys;
  // The user store the provider hands out: these certificates.
  std::vector<std::vector<u8>> certificates;
  // Their key containers (UTF-16); an empty one: no key-provider record.
  std::vector<std::u16string> containers;
  u32 bufferRoom = 0;
};

inline State& S() {
  static State state;
  return state;
}

inline void Reset() { S() = State(); }

// A memory store of the state's certificates.
inline void* UserStore() {
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  for (size_t i = 0; i < S().certificates.size(); ++i) {
    const auto& der = S().certificates[i];
    const WinCertContext* added = nullptr;
    crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der.data(), static_cast<u32>(der.size()),
                                           kWinCertStoreAddAlways, &added);
    if (added && i < S().containers.size() && !S().containers[i].empty()) {
      std::u16string container = S().containers[i];
      std::u16string provider = u"Fake Provider";
      WinCryptKeyProvInfo info{};
      info.pwszContainerName = container.data();
      info.pwszProvName = provider.data();
      info.dwProvType = 1;
      info.dwKeySpec = 2;
      crypt.CertSetCertificateContextProperty(added, kWinCertKeyProvInfoPropId, 0, &info);
    }
    if (added) crypt.CertFreeCertificateContext(added);
  }
  return store;
}

inline CspBool Fail(u32 code) {
  OsSetLastError(code);
  return 0;
}

// Copies `size` bytes of `fill` (or the bytes given) under the two-call rule.
inline CspBool Out(const u8* bytes, u32 size, u8* data, u32* length) {
  if (!data) {
    *length = size;
    return 1;
  }
  if (*length < size) {
    *length = size;
    return Fail(kCspMoreData);
  }
  std::memcpy(data, bytes, size);
  *length = size;
  return 1;
}

inline CspBool Known(CspHandle prov) { return S().open.count(prov) ? 1 : Fail(0x80090023); }

inline const CspFunctionTable* Table() {
  static CspFunctionTable t = [] {
    CspFunctionTable f{};
    f.CPAcquireContext = [](CspHandle* prov, const char* container, u32 flags, void*) -> CspBool {
      S().calls.push_back("CPAcquireContext");
      S().lastContainer = container ? container : "(null)";
      S().acquireFlags = flags;
      if (container && std::strcmp(container, "refused") == 0) return Fail(0x80090016);
      if (S().open.size() >= S().maxOpen) return Fail(kCspMaxSessions);
      *prov = S().nextContext++;
      S().open.insert(*prov);
      return 1;
    };
    f.CPReleaseContext = [](CspHandle prov, u32 flags) -> CspBool {
      S().calls.push_back("CPReleaseContext");
      S().lastFlags = flags;
      if (!S().open.erase(prov)) return Fail(0x80090023);
      return 1;
    };
    f.CPGetProvParam = [](CspHandle prov, u32 param, u8* data, u32* length, u32 flags) -> CspBool {
      S().calls.push_back("CPGetProvParam");
      S().lastParam = param;
      S().lastFlags = flags;
      if (!Known(prov)) return 0;
      static const char kName[] = "Fake Provider";
      if (param == kCspUserCertStore || param == kCspRootCertStore) {
        if (!data || *length < 8) return Fail(kCspMoreData);
        void* store = UserStore();
        std::memcpy(data, &store, 8);
        *length = 8;
        return 1;
      }
      if (param == kCspUserCertBuffer || param == kCspRootCertBuffer) {
        S().bufferRoom = *length;
        void* store = UserStore();
        u32 n = 0;
        char* text = CertStoreToText(store, &n);
        LoadCrypt32().CertCloseStore(store, 0);
        const CspBool ok = Out(reinterpret_cast<const u8*>(text), n, data, length);
        std::free(text);
        return ok;
      }
      if (param == 4 || param == 6) return Out(reinterpret_cast<const u8*>(kName), sizeof kName, data, length);
      return Fail(0x80090027);
    };
    f.CPSetProvParam = [](CspHandle prov, u32 param, const u8* value, u32 flags) -> CspBool {
      S().calls.push_back("CPSetProvParam");
      if (param == kCspWinStationParam) {
        S().winStations.push_back(reinterpret_cast<const char*>(value));
        return 1;
      }
      S().lastParam = param;
      S().lastFlags = flags;
      S().lastValueNull = value == nullptr;
      S().lastValue.clear();
      if (value && param == 1) S().lastValue.assign(value, value + 8);
      if (value && param != 1) S().lastValue.assign(value, value + std::strlen(reinterpret_cast<const char*>(value)) + 1);
      return Known(prov);
    };
    f.CPGetKeyParam = [](CspHandle prov, CspHandle, u32 param, u8* data, u32* length, u32) -> CspBool {
      S().calls.push_back("CPGetKeyParam");
      S().lastParam = param;
      if (!Known(prov)) return 0;
      if (param == 8) {
        const u8 bits[4] = {64, 0, 0, 0};
        return Out(bits, 4, data, length);
      }
      return Fail(0x80090027);
    };
    f.CPSetKeyParam = [](CspHandle prov, CspHandle, u32 param, const u8* value, u32 flags) -> CspBool {
      S().calls.push_back("CPSetKeyParam");
      S().lastParam = param;
      S().lastFlags = flags;
      S().lastValueNull = value == nullptr;
      return Known(prov);
    };
    f.CPGetHashParam = [](CspHandle prov, CspHandle, u32 param, u8* data, u32* length, u32) -> CspBool {
      S().calls.push_back("CPGetHashParam");
      S().lastParam = param;
      if (!Known(prov)) return 0;
      if (param == 4) {
        const u8 size[4] = {20, 0, 0, 0};
        return Out(size, 4, data, length);
      }
      return Fail(0x80090027);
    };
    f.CPSetHashParam = [](CspHandle prov, CspHandle, u32 param, const u8* value, u32 flags) -> CspBool {
      S().calls.push_back("CPSetHashParam");
      S().lastParam = param;
      S().lastFlags = flags;
      S().lastValueNull = value == nullptr;
      return Known(prov);
    };
    f.CPGetUserKey = [](CspHandle prov, u32 spec, CspHandle* key) -> CspBool {
      S().calls.push_back("CPGetUserKey");
      if (!Known(prov)) return 0;
      *key = 0x10 + spec;
      return 1;
    };
    f.CPGenKey = [](CspHandle prov, u32, u32, CspHandle* key) -> CspBool {
      S().calls.push_back("CPGenKey");
      if (!Known(prov)) return 0;
      *key = S().nextKey++;
      return 1;
    };
    f.CPDeriveKey = [](CspHandle prov, u32, CspHandle, u32, CspHandle* key) -> CspBool {
      S().calls.push_back("CPDeriveKey");
      if (!Known(prov)) return 0;
      *key = S().nextKey++;
      return 1;
    };
    f.CPImportKey = [](CspHandle prov, const u8*, u32, CspHandle, u32, CspHandle* key) -> CspBool {
      S().calls.push_back("CPImportKey");
      if (!Known(prov)) return 0;
      *key = S().nextKey++;
      return 1;
    };
    f.CPExportKey = [](CspHandle prov, CspHandle, CspHandle, u32, u32, u8* data, u32* length) -> CspBool {
      S().calls.push_back("CPExportKey");
      if (!Known(prov)) return 0;
      const u8 blob[12] = {6, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '1'};
      return Out(blob, sizeof blob, data, length);
    };
    f.CPDuplicateKey = [](CspHandle prov, CspHandle, u32*, u32, CspHandle* key) -> CspBool {
      S().calls.push_back("CPDuplicateKey");
      if (!Known(prov)) return 0;
      *key = S().nextKey++;
      return 1;
    };
    f.CPDestroyKey = [](CspHandle prov, CspHandle key) -> CspBool {
      S().calls.push_back("CPDestroyKey");
      S().destroyedKeys.insert(key);
      return Known(prov);
    };
    f.CPGenRandom = [](CspHandle prov, u32 length, u8* buffer) -> CspBool {
      S().calls.push_back("CPGenRandom");
      if (!Known(prov)) return 0;
      std::memset(buffer, 0xA5, length);
      return 1;
    };
    f.CPCreateHash = [](CspHandle prov, u32, CspHandle, u32, CspHandle* hash) -> CspBool {
      S().calls.push_back("CPCreateHash");
      if (!Known(prov)) return 0;
      *hash = S().nextHash++;
      return 1;
    };
    f.CPDuplicateHash = [](CspHandle prov, CspHandle, u32*, u32, CspHandle* hash) -> CspBool {
      S().calls.push_back("CPDuplicateHash");
      if (!Known(prov)) return 0;
      *hash = S().nextHash++;
      return 1;
    };
    f.CPHashData = [](CspHandle prov, CspHandle, const u8* data, u32 length, u32) -> CspBool {
      S().calls.push_back("CPHashData");
      S().lastValue.assign(data, data + length);
      return Known(prov);
    };
    f.CPHashSessionKey = [](CspHandle prov, CspHandle, CspHandle, u32) -> CspBool {
      S().calls.push_back("CPHashSessionKey");
      return Known(prov);
    };
    f.CPDestroyHash = [](CspHandle prov, CspHandle) -> CspBool {
      S().calls.push_back("CPDestroyHash");
      return Known(prov);
    };
    f.CPSignHash = [](CspHandle prov, CspHandle, u32, const char16_t*, u32, u8* signature,
                      u32* length) -> CspBool {
      S().calls.push_back("CPSignHash");
      if (!Known(prov)) return 0;
      u8 bytes[64];
      std::memset(bytes, 0x5A, sizeof bytes);
      return Out(bytes, sizeof bytes, signature, length);
    };
    f.CPVerifySignature = [](CspHandle prov, CspHandle, const u8* signature, u32 length, CspHandle,
                             const char16_t*, u32) -> CspBool {
      S().calls.push_back("CPVerifySignature");
      if (!Known(prov)) return 0;
      for (u32 i = 0; i < length; ++i)
        if (signature[i] != 0x5A) return Fail(0x80090006);
      return length == 64 ? 1 : Fail(0x80090006);
    };
    // Encrypt turns each byte over and, when final, adds 8 bytes of 0x08.
    f.CPEncrypt = [](CspHandle prov, CspHandle, CspHandle, CspBool final, u32, u8* data, u32* length,
                     u32 bufferLength) -> CspBool {
      S().calls.push_back("CPEncrypt");
      if (!Known(prov)) return 0;
      const u32 needed = *length + (final ? 8 : 0);
      if (!data || bufferLength < needed) {
        *length = needed;
        return data ? Fail(kCspMoreData) : 1;
      }
      for (u32 i = 0; i < *length; ++i) data[i] ^= 0x33;
      for (u32 i = *length; i < needed; ++i) data[i] = 0x08;
      *length = needed;
      return 1;
    };
    f.CPDecrypt = [](CspHandle prov, CspHandle, CspHandle, CspBool final, u32, u8* data, u32* length) -> CspBool {
      S().calls.push_back("CPDecrypt");
      if (!Known(prov)) return 0;
      if (final) {
        if (*length < 8) return Fail(0x80090005);
        *length -= 8;
      }
      for (u32 i = 0; i < *length; ++i) data[i] ^= 0x33;
      return 1;
    };
    return f;
  }();
  return &t;
}

}  // namespace fakecsp
