// The certificate-store text over the crypt32 loader and the certificate
// list's text form.
#include "rpc/CertStoreText.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Buffer.h"
#include "core/StringUtil.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"

namespace {

const char* Present(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The certificate as a one-entry list: with key-provider information its
// provider data and custom properties, else the bare certificate.
CertListEntry* EntryOf(const WinCertContext* c) {
  CertificateRecord* record = CertificateCreate(c->pbCertEncoded, c->cbCertEncoded);
  if (!record) return nullptr;
  CertKeyProvData data;
  if (!CertGetKeyProvInfo(c, &data)) return CertListAddCertificate(nullptr, record);
  return CertListAdd(nullptr, Present(data.providerName), data.providerType, Present(data.containerName),
                     data.keySpec, data.slotId, Present(data.readerName), Present(data.tokenSerial),
                     data.tokenFlags, nullptr, 0, data.flags, record);
}

}  // namespace

char* CertStoreToText(void* store, u32* length) {
  if (!store || !length) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  CBuffer text;
  bool ok = true;
  bool first = true;
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c)) {
    if (!c->cbCertEncoded) continue;
    CertListEntry* entry = EntryOf(c);
    if (!entry) continue;
    if (!first) ok = text.AppendByte(';') == CKR_OK && ok;
    ok = CertListEntryToText(entry, &text) && ok;
    first = false;
    CertListFree(entry);
  }
  if (!ok || text.AppendByte(0) != CKR_OK) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.GetLength()));
  if (!out) return nullptr;
  std::memcpy(out, text.GetData(), text.GetLength());
  *length = text.GetLength();
  return out;
}

bool IsThumbprintContainerName(const char* text) {
  const u32 n = text ? StrLength(text) : 0;
  return n > 42 && text[40] == ' ' && text[41] == '(' && text[n - 1] == ')';
}
