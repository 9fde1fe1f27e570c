// The request codecs' fuzz target: loads the input as a PKCS#10 request and,
// when it loads, asks what enrolment asks of a request with output blocks of
// sizes chosen by the driver's generator, encodes it again and loads that.
// Then the input, cut into pieces, becomes the requests and password of a
// CMC request, whose encoding must hold every piece in order. A broken
// invariant traps.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "pki/DerCMC.h"
#include "pki/DerPkcs10.h"

namespace fuzz {

inline void Pkcs10Require(bool condition) {
  if (!condition) __builtin_trap();
}

inline bool Pkcs10SameView(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

inline void Pkcs10Queries(CDerPkcs10& request, Random& random) {
  std::vector<char> text(1 + random.Below(300));
  request.GetNameText(true, text.data(), static_cast<u32>(text.size()), random.Coin());
  u32 bits = 0;
  request.GetKeyUsageBits(&bits);
  for (u32 i = 0; i < kCertificateMaxExtensions; ++i) {
    const char* oid = nullptr;
    const u8* value = nullptr;
    u32 valueLength = 0;
    if (request.GetExtensionByIndex(i, &oid, &value, &valueLength) != 0) break;
    request.GetExtensionText(oid, text.data(), static_cast<u32>(text.size()));
  }
  request.GetKeyType();
  request.GetKeyBits();
  std::vector<u8> tbs(random.Below(2048));
  u32 tbsLength = static_cast<u32>(tbs.size());
  if (request.GetTbs(tbs.data(), &tbsLength) == kDerOk) Pkcs10Require(tbsLength <= tbs.size());
  char oidText[kDerOidTextSize];
  std::vector<u8> parameters(random.Below(64));
  std::vector<u8> signature(random.Below(600));
  u32 parametersLength = static_cast<u32>(parameters.size());
  u32 signatureLength = static_cast<u32>(signature.size());
  if (request.GetSignatureValue(oidText, sizeof oidText, parameters.data(), &parametersLength,
                                signature.data(), &signatureLength) == kDerOk) {
    Pkcs10Require(parametersLength <= parameters.size() && signatureLength <= signature.size());
  }
}

// A decoded request encodes again (its attributes become A0 00) and the
// encoding loads with the same name and key.
inline void Pkcs10ReEncode(CDerPkcs10& request, Random& random, u32 inputLength) {
  std::vector<u8> out(random.Below(inputLength + 64));
  u32 outLength = static_cast<u32>(out.size());
  if (out.empty() || request.Encode(out.data(), &outLength) != kDerOk) return;
  Pkcs10Require(outLength <= out.size());
  CDerPkcs10 again;
  if (again.Load(out.data(), outLength) != kDerOk) return;
  Pkcs10Require(Pkcs10SameView(again.subject, request.subject));
  Pkcs10Require(Pkcs10SameView(again.publicKeyInfo, request.publicKeyInfo));
}

// The pieces reappear in the CMC encoding in order.
inline void CmcFromPieces(const uint8_t* data, size_t size, Random& random) {
  CDerCMC cmc;
  std::vector<DerValue> pieces;
  u32 at = 0;
  const u32 length = static_cast<u32>(size);
  while (at < length && pieces.size() < 4) {
    const u32 n = 1 + random.Below(length - at);
    pieces.push_back({data + at, n});
    at += n;
  }
  for (const DerValue& piece : pieces) Pkcs10Require(cmc.AddRequest(piece.data, piece.length) == kDerOk);
  if (random.Coin()) Pkcs10Require(cmc.SetOneTimePassword(data, random.Below(length + 1)) == kDerOk);
  std::vector<u8> out(random.Below(length + 160));
  u32 outLength = static_cast<u32>(out.size());
  if (out.empty() || cmc.Encode(out.data(), &outLength) != kDerOk) return;
  Pkcs10Require(outLength <= out.size());
  const u8* from = out.data();
  for (const DerValue& piece : pieces) {
    const u8* end = out.data() + outLength;
    const u8* found = nullptr;
    for (const u8* p = from; p + piece.length <= end && !found; ++p)
      if (std::memcmp(p, piece.data, piece.length) == 0) found = p;
    Pkcs10Require(found != nullptr);
    from = found + piece.length;
  }
}

inline void Pkcs10FuzzOne(const uint8_t* data, size_t size, Random& random) {
  const u32 length = static_cast<u32>(size);
  CDerPkcs10 request;
  if (request.Load(data, length) == kDerOk) {
    Pkcs10Queries(request, random);
    Pkcs10ReEncode(request, random, length);
  }
  // A second load on the same object starts over.
  if (random.Coin()) request.Load(data, length);
  CmcFromPieces(data, size, random);
}

}  // namespace fuzz
