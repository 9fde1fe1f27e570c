// The certificate decoder's fuzz target: loads the input as a certificate
// and, when it loads, asks every query of a decoded certificate with output
// blocks of sizes chosen by the driver's generator, then encodes it again and
// loads the encoding. A broken invariant traps.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"

namespace fuzz {

inline void CertificateRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void CertificateQueries(CDerCertificate& cert, Random& random) {
  std::vector<char> text(1 + random.Below(300));
  const u32 size = static_cast<u32>(text.size());
  cert.GetSerialNumberHex(text.data(), size);
  cert.GetThumbprintHex(text.data(), size);
  cert.GetAuthorityKeyIdHex(text.data(), size);
  cert.GetSubjectKeyIdHex(text.data(), size);
  cert.GetNameText(random.Coin(), text.data(), size, random.Coin());
  cert.GetAltName(text.data(), size, random.Coin());
  cert.GetNtdsSecurityId(text.data(), size);
  cert.GetDisplayName(random.Coin(), text.data(), size);
  for (u32 i = 0; i < kCertificateMaxExtensions; ++i) {
    const char* oid = nullptr;
    const u8* value = nullptr;
    u32 valueLength = 0;
    if (cert.GetExtensionByIndex(i, &oid, &value, &valueLength) != 0) break;
    cert.GetExtensionText(oid, text.data(), size);
  }
  cert.HasExtendedKeyUsage("1.3.6.1.5.5.7.3.2");
  cert.MatchAuthorityKeyId("00;11");
  cert.MatchNamePattern(true, "CN=*a*");
  u32 remaining = 0, total = 0, notYet = 0;
  cert.GetValidityPeriod(random.Coin(), &remaining, &total, &notYet);
  char notBefore[20], notAfter[20];
  cert.GetValidityText(notBefore, sizeof notBefore, notAfter, sizeof notAfter, false, false);
  u32 bits = 0;
  cert.GetKeyUsageBits(&bits);
  cert.GetKeyType();
  cert.GetKeyBits();
  cert.IsCa(random.Coin());
  char oidText[64];
  std::vector<u8> parameters(random.Below(64));
  std::vector<u8> signature(random.Below(600));
  u32 parametersLength = static_cast<u32>(parameters.size());
  u32 signatureLength = static_cast<u32>(signature.size());
  cert.GetSignatureValue(oidText, sizeof oidText, parameters.data(), &parametersLength, signature.data(),
                         &signatureLength);
}

inline void CertificateFuzzOne(const uint8_t* data, size_t size, Random& random) {
  CDerCertificate cert;
  if (cert.Load(data, static_cast<u32>(size)) != 0) return;
  u8* working = nullptr;
  u32 workingLength = 0;
  cert.GetData(&working, &workingLength);
  CertificateRequire(workingLength <= size && std::memcmp(working, data, workingLength) == 0);
  CertificateQueries(cert, random);
  // The encoding of a decoded certificate loads again.
  std::vector<u8> out(random.Below(static_cast<u32>(size) + 64));
  u32 outLength = static_cast<u32>(out.size());
  if (cert.Encode(out.data(), &outLength) == 0) {
    CertificateRequire(outLength <= out.size());
    CDerCertificate again;
    again.Load(out.data(), outLength);
  }
}

}  // namespace fuzz
