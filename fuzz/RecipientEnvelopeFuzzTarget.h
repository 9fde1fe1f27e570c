// Hostile enveloped data as a file or a page brings it: any bytes, of any
// length. The recipient lookup decodes the recipient infos and asks the
// stores for each issuer and serial number; the system's message function
// parses the same envelope and, with a store that holds no certificate,
// must find no recipient and reach no provider.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzDriver.h"
#include "core/ContextLifetime.h"
#include "pki/CapiStores.h"
#include "pki/Certificate.h"
#include "system/LoadCrypt32.h"

namespace fuzz {

inline void RecipientEnvelopeFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  ContextEnsure(false);
  std::vector<u8> input(data, data + size);
  const u8* envelope = input.empty() ? nullptr : input.data();
  CertificateRecord* record = CapiFindRecipientCertificate(envelope, static_cast<u32>(input.size()));
  CertificateFree(record);
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  if (!store) return;
  WinCryptDecryptMessagePara para{sizeof(WinCryptDecryptMessagePara), kWinX509AsnEncoding | kWinPkcs7AsnEncoding,
                                  1, &store, 0};
  std::vector<u8> out(input.size() + 16);
  u32 length = static_cast<u32>(out.size());
  // Without a recipient certificate nothing can be decrypted.
  if (envelope && crypt.CryptDecryptMessage(&para, envelope, static_cast<u32>(input.size()), out.data(), &length,
                                            nullptr))
    __builtin_trap();
  crypt.CertCloseStore(store, 0);
}

}  // namespace fuzz
