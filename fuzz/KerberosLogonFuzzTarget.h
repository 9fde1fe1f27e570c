// Hostile logon serializations through every reader: the certificate and
// unlock logons, the logon-buffer reader, the interactive logon and the
// certificate-block search. A certificate logon that parses is built again
// as an unlock logon that must give back the same texts; the input as a
// marshalled credential name must marshal back to itself when it reads. A broken invariant
// traps, both under libFuzzer and in the corpus replay of the normal run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzDriver.h"
#include "logon/KerberosLogon.h"
#include "pki/Certificate.h"
#include "platform/CredMarshal.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadOle32.h"

namespace fuzz {

inline bool KerberosSameText(const char16_t* a, const char16_t* b) {
  static const char16_t kEmpty[] = u"";
  a = a ? a : kEmpty;
  b = b ? b : kEmpty;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The input as a marshalled credential name (UTF-16, cut at its first
// zero): one that reads back is marshalled again to the same text.
inline void KerberosMarshalledFuzzOne(const uint8_t* data, size_t size) {
  std::u16string name;
  for (size_t i = 0; i + 1 < size && name.size() < 512; i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (!unit) break;
    name.push_back(unit);
  }
  u32 type = 0;
  void* credential = nullptr;
  if (!LoadAdvapi32().CredUnmarshalCredentialW(name.c_str(), &type, &credential)) {
    if (credential) __builtin_trap();
    return;
  }
  char16_t* again = nullptr;
  if (!LoadAdvapi32().CredMarshalCredentialW(type, credential, &again) || !again ||
      !KerberosSameText(again, name.c_str()))
    __builtin_trap();
  LoadAdvapi32().CredFree(again);
  LoadAdvapi32().CredFree(credential);
}

inline void KerberosLogonFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x4000) return;
  const u32 length = static_cast<u32>(size);
  char16_t* texts[7] = {};
  u32 keySpec = 0;
  if (ParseCertificateLogon(data, length, &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &texts[5],
                            &texts[6], &keySpec)) {
    u8* rebuilt = nullptr;
    u32 rebuiltSize = 0;
    if (BuildCertificateUnlockLogon(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], keySpec,
                                    &rebuilt, &rebuiltSize)) {
      char16_t* again[7] = {};
      u32 againKeySpec = 0;
      if (!ParseCertificateLogon(rebuilt, rebuiltSize, &again[0], &again[1], &again[2], &again[3], &again[4],
                                 &again[5], &again[6], &againKeySpec))
        __builtin_trap();
      // The CSP information's texts come back as given; a missing CSP
      // information comes back as empty texts.
      for (u32 i = 0; i < 7; ++i) {
        if (!KerberosSameText(texts[i], again[i])) __builtin_trap();
        std::free(again[i]);
      }
      LoadOle32().CoTaskMemFree(rebuilt);
    }
  }
  for (char16_t* t : texts) std::free(t);

  char *csp = nullptr, *container = nullptr, *card = nullptr, *reader = nullptr, *pin = nullptr;
  char16_t hint[8];
  if (ParseLogonBuffer(data, length, &csp, &container, &card, &reader, &keySpec, &pin, hint, 8)) {
    if (!csp || !container || !card || !reader) __builtin_trap();
  }
  for (char* t : {csp, container, card, reader, pin}) std::free(t);

  char16_t *domain = nullptr, *user = nullptr, *password = nullptr;
  if (ParseInteractiveLogon(data, length, &domain, &user, &password)) {
    if (!domain || !user || !password) __builtin_trap();
  } else if (domain || user || password) {
    __builtin_trap();
  }
  for (char16_t* t : {domain, user, password}) std::free(t);

  CertificateRecord* record = nullptr;
  if (FindSerializedCertificate(data, length, &record, &csp, &container, &keySpec)) {
    if (!record) __builtin_trap();
    CertificateFree(record);
  }
  std::free(csp);
  std::free(container);
  SerializationKind kind = SerializationNone;
  ClassifySerialization(data, length, &kind);
  KerberosMarshalledFuzzOne(data, size);
}

}  // namespace fuzz
