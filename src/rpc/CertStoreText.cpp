// CertStoreToText and CertStoreFromText over the crypt32 loader.
#include "rpc/CertStoreText.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/LoadCrypt32.h"

namespace {

int HexValue(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

char* CertStoreToText(void* store, u32* length) {
  if (!store || !length) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c)) {
    for (u32 i = 0; i < c->cbCertEncoded; ++i) {
      text.push_back(kDigits[c->pbCertEncoded[i] >> 4]);
      text.push_back(kDigits[c->pbCertEncoded[i] & 0xF]);
    }
    text.push_back('\n');
  }
  if (text.size() >= 0xFFFFFFFFu) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  *length = static_cast<u32>(text.size() + 1);
  return out;
}

void* CertStoreFromText(const u8* text, u32 length) {
  if (!text || length == 0) return nullptr;
  if (text[length - 1] == 0) --length;
  std::vector<std::vector<u8>> certificates;
  std::vector<u8> current;
  for (u32 i = 0; i < length;) {
    if (text[i] == '\n') {
      if (current.empty()) return nullptr;
      certificates.push_back(std::move(current));
      current.clear();
      ++i;
      continue;
    }
    if (i + 1 >= length) return nullptr;
    const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return nullptr;
    current.push_back(static_cast<u8>(high << 4 | low));
    i += 2;
  }
  if (!current.empty() || certificates.empty()) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  if (!store) return nullptr;
  for (const std::vector<u8>& der : certificates) {
    if (!crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der.data(), static_cast<u32>(der.size()),
                                                kWinCertStoreAddAlways, nullptr)) {
      crypt.CertCloseStore(store, 0);
      return nullptr;
    }
  }
  return store;
}
