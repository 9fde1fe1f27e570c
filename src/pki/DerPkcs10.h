// CDerPkcs10: a PKCS#10 certification request on the certificate codec. The
// subject, public key, signature algorithm, signature value and extension
// table are those of CDerCertificate; the info structure is the
// CertificationRequestInfo { version, subject, subjectPKInfo, [0] attributes }.
//
// Building a request: SetName(true, ...), SetPublicKey, keyUsage or
// AddAttribute, GetTbs for the bytes the token signs, SetSignatureAlgorithm
// with the signature, Encode. Decoding (Load) fills the views and puts the
// extensions of the extensionRequest attribute into the extension table, so
// GetKeyUsage and GetExtension answer for a request as for a certificate.
#pragma once

#include "core/Types.h"
#include "pki/DerCertificate.h"

// The encoded Attribute SEQUENCEs added so far, one after another.
struct Pkcs10Attributes {
  u8* data;
  u32 length;
};

class CDerPkcs10 : public CDerCertificate {
 public:
  CDerPkcs10() = default;
  ~CDerPkcs10() override;

  // Encode is the certificate's: SEQUENCE { info, signatureAlgorithm,
  // signature } with this class's info encoder.
  int Load(const u8* bytes, u32 count) override;
  int DecodeInfo(const u8* element, u32 elementLength) override;
  int EncodeInfo(u8* out, u32* outLength) override;

  // Tag 02 only, always written (a request's version is not optional).
  int DecodeVersion(const u8* element, u32 elementLength, bool* notThis);
  int EncodeVersion(u8* out, u32* outLength);
  int DecodeAttributes(const u8* element, u32 elementLength, bool* notThis);
  int EncodeAttributes(u8* out, u32* outLength);

  // Appends Attribute { type, SET { value } }; the value is one complete
  // element. Added attributes replace the key-usage template on encoding.
  virtual int AddAttribute(const char* oidText, const u8* value, u32 valueLength);

  // The key-usage bits to request, 0 for none. The bits of a decoded
  // request's keyUsage extension are in CDerCertificate::keyUsage.
  u8 keyUsage = 0;
  Pkcs10Attributes attributes{};

 private:
  int DecodeRequestField(u32 field, const u8* element, u32 elementLength, bool* notThis);
  int DecodeExtensionRequest(const u8* values, u32 valuesLength);
};
