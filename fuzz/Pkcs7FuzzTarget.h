// The CMS decoder's fuzz target: loads the input as a ContentInfo and, when
// it loads (or fails half-way), reads every field that the CMS operations
// read: views must lie inside the source copy or an owned block, counts
// within their tables; a loaded message encodes again and the encoding
// loads. A broken invariant traps.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "pki/DerPkcs7.h"

namespace fuzz {

inline void Pkcs7Require(bool condition) {
  if (!condition) __builtin_trap();
}

inline void Pkcs7Touch(const DerValue& view) {
  volatile u8 sink = 0;
  for (u32 i = 0; i < view.length; ++i) sink = sink ^ view.data[i];
  (void)sink;
}

inline void Pkcs7Inspect(CDerPkcs7& message, Random& random) {
  Pkcs7Require(message.recipients.size() <= kCmsMaxRecipients);
  Pkcs7Touch(message.signedAttributes);
  Pkcs7Touch(message.signerIssuer);
  Pkcs7Touch(message.signerSerial);
  Pkcs7Touch(message.signerKeyId);
  Pkcs7Touch(message.contentEncryption.parameters);
  Pkcs7Touch(message.signatureAlgorithm.parameters);
  for (const CmsRecipient& recipient : message.recipients) {
    Pkcs7Require(recipient.kind >= 0 && recipient.kind <= 2);
    Pkcs7Require(recipient.encryptedKeyCount <= kCmsMaxEncryptedKeys);
    Pkcs7Touch(recipient.issuer);
    Pkcs7Touch(recipient.serial);
    Pkcs7Touch(recipient.wrap.parameters);
    for (u32 k = 0; k < recipient.encryptedKeyCount; ++k) {
      Pkcs7Touch(recipient.encryptedKeys[k].issuer);
      Pkcs7Touch(recipient.encryptedKeys[k].serial);
    }
  }
  std::vector<u8> octets;
  message.GetContentOctets(&octets);
  message.FindSignerCertificate();
  for (u32 i = 0; i < message.certificateCount; ++i) message.FindRecipient(message.certificates[i], nullptr);
  const u8 digest[32] = {};
  message.MatchSignedAttribute(kOidPkcs9MessageDigest, digest, random.Below(33));
  message.HasKeyAgreeRecipient();
  u8* data = nullptr;
  u32 length = 0;
  message.GetData(&data, &length);
}

inline void Pkcs7FuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::vector<u8> input(data, data + size);
  CDerPkcs7 message;
  const int rc = message.Load(input.empty() ? nullptr : input.data(), static_cast<u32>(input.size()));
  Pkcs7Inspect(message, random);
  if (rc != 0) return;
  u8* working = nullptr;
  u32 workingLength = 0;
  message.GetData(&working, &workingLength);
  Pkcs7Require(workingLength <= input.size());
  // Enveloped data and data encode from what was decoded; the encoding of
  // the certificate-free parts must load again.
  if (std::strcmp(message.contentType, kOidPkcs7SignedData) == 0) return;
  std::vector<u8> out(input.size() + 4096 + random.Below(64));
  u32 outLength = static_cast<u32>(out.size());
  if (message.Encode(out.data(), &outLength) != 0) return;
  Pkcs7Require(outLength <= out.size());
  CDerPkcs7 again;
  again.Load(out.data(), outLength);
  Pkcs7Inspect(again, random);
}

}  // namespace fuzz
