// CDerCertificate: an X.509 certificate decoded into views of its fields, and
// the questions the rest of the library asks of a certificate (names,
// validity, extensions, key usage, key identifiers, thumbprint, public key,
// issuer relations). The same object can assemble a certificate from its
// parts in a fixed build buffer and encode it; CDerPkcs10 reuses the name,
// key and algorithm parts.
//
// Views point into the source copy (decoded certificate) or into the build
// buffer (assembled one); element views include tag and length bytes.
//
// The name-related operations (texts, matching, placeholders, alternative
// names) are defined with the codec and forward to the functions of
// pki/CertificateName.h.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

class CDerKeyPair;

constexpr u32 kCertificateMaxExtensions = 32;
constexpr u32 kCertificateBuildCapacity = 1024;
constexpr u32 kCertificateThumbprintLength = 20;

struct CertificateExtension {
  DerOid oid;      // empty text: unused entry
  u32 critical;    // 1 when the critical BOOLEAN is present and non-zero
  DerValue value;  // the extnValue OCTET STRING element with its header
};

struct CertificateBuildBuffer {
  u8* data;
  u32 used;
  u32 capacity;
};

class CDerCertificate : public CDer {
 public:
  CDerCertificate();
  ~CDerCertificate() override;

  // ---- CDer ----
  int Clear() override;
  int Load(const u8* bytes, u32 count) override;
  int Encode(u8* out, u32* outLength) override;
  int GetData(u8** bytes, u32* count) override;

  int LoadBlob(CDer& source);
  int CompareEncoding(CDer& other);
  int GetVersion(u32* value);
  int SetVersion(u32 value);
  int GetTbs(u8* out, u32* outLength);
  // text: signature OID, optionally "," and a hash OID (RSASSA-PSS).
  int SetSignatureAlgorithm(const char* text, const u8* signature, u32 signatureLength);
  int GetSignatureValue(char* oidText, u32 oidCapacity, u8* parameters, u32* parametersLength, u8* signature,
                        u32* signatureLength);
  int GetEcdsaSignatureDer(const char* algorithmOid, u8* signature, u32* length, u32 capacity);

  // ---- Public key ----
  int GetPublicKey(CDerKeyPair& keyPair);
  int GetPublicKeyInfo(u8* out, u32* outLength);
  int SetPublicKey(const u8* info, u32 infoLength);
  bool IsSamePublicKey(const u8* info, u32 infoLength);
  int GetKeyType();  // 0 RSA, 3 EC, -1
  u32 GetKeyBits();

  // ---- Thumbprint, serial, key identifiers ----
  char* GetThumbprintText();  // new (std::malloc) 40 hex digits, or null
  int GetThumbprintHex(char* buffer, u32 size);
  int GetThumbprint(u8* out, u32* outLength);
  bool MatchThumbprint(const char* text);
  int GetSerialNumberHex(char* buffer, u32 size);
  bool GetAuthorityKeyIdHex(char* buffer, u32 size);
  bool MatchAuthorityKeyId(const char* list);
  bool GetSubjectKeyIdHex(char* buffer, u32 size);
  bool GetSubjectKeyId(const u8** value, u32* length);

  // ---- Names (forwarded to pki/CertificateName.h) ----
  int GetNameText(bool subject, char* buffer, u32 size, bool shortNames);
  int SetName(bool subject, const char* text);
  bool MatchNamePattern(bool subject, const char* patterns);
  bool MatchNameText(bool subject, const char* pattern);
  bool IsSameName(bool subject, const CDerCertificate& other) const;
  int ExpandNames(char* text, u32 size);
  int ExpandName(const char* prefix, const char* nameText, char* text, u32 size);
  bool GetDisplayName(bool subject, char* buffer, u32 size);
  int GetNameAttribute(bool subject, const char* key, char* buffer, u32 size);
  bool FormatName(const char* templates, char* buffer, u32 size);
  int GetAltName(char* buffer, u32 size, bool email);
  int GetNtdsSecurityId(char* buffer, u32 size);

  // ---- Validity ----
  bool GetValidityText(char* notBeforeText, u32 notBeforeSize, char* notAfterText, u32 notAfterSize,
                       bool format, bool dateOnly);
  int SetValidity(const char* notBeforeText, const char* notAfterText);
  bool IsTimeValid();
  bool IsNotYetValid();
  int GetValidityPeriod(bool inDays, u32* remaining, u32* total, u32* notYetValid);
  // A 13-character UTCTime or 15-character GeneralizedTime ending in 'Z'
  // made GeneralizedTime in place (size at least 16).
  static bool NormalizeTime(char* text, u32 size);

  // ---- Key usage and extensions ----
  int GetKeyUsage(u8* value);
  int GetKeyUsageBits(u32* value);
  bool HasKeyUsage(u8 mask);
  bool HasExtendedKeyUsage(const char* oidText);
  int HasExtension(const char* oidText);
  int GetExtensionText(const char* key, char* buffer, u32 size);
  int GetExtensionByIndex(u32 index, const char** oidText, const u8** value, u32* valueLength);
  int GetExtension(const char* oidText, const u8** value, u32* valueLength);
  int AddExtension(const char* oidText, const u8* value, u32 valueLength);

  // ---- Relations ----
  bool IsCa(bool rootOnly);
  bool IsRootCa() { return IsCa(true); }
  bool IsSelfIssued() const;
  bool IsExpired() const { return expired != 0; }
  bool IsNotBeforeNotEarlier(const CDerCertificate& other) const;
  bool MatchIssuerAndSerial(const u8* issuerName, u32 issuerLength, const u8* serial, u32 serialLength);
  bool IsIssuedBy(CDerCertificate& candidate);

  // ---- tbsCertificate and field codecs ----
  virtual int DecodeInfo(const u8* element, u32 elementLength);
  virtual int EncodeInfo(u8* out, u32* outLength);
  int DecodeSignatureAlgorithm(const u8* element, u32 elementLength, bool* notThis);
  int EncodeSignatureAlgorithm(u8* out, u32* outLength);
  int DecodeSignature(const u8* element, u32 elementLength, bool* notThis);
  int EncodeSignature(u8* out, u32* outLength);
  int DecodeVersion(const u8* element, u32 elementLength, bool* notThis);
  int EncodeVersion(u8* out, u32* outLength);
  int DecodeSerialNumber(const u8* element, u32 elementLength, bool* notThis);
  int EncodeSerialNumber(u8* out, u32* outLength);
  int DecodeTbsSignature(const u8* element, u32 elementLength, bool* notThis);
  int EncodeTbsSignature(u8* out, u32* outLength);
  int DecodeIssuer(const u8* element, u32 elementLength, bool* notThis);
  int EncodeIssuer(u8* out, u32* outLength);
  int DecodeValidity(const u8* element, u32 elementLength, bool* notThis);
  int EncodeValidity(u8* out, u32* outLength);
  int DecodeSubject(const u8* element, u32 elementLength, bool* notThis);
  int EncodeSubject(u8* out, u32* outLength);
  int DecodePublicKeyInfo(const u8* element, u32 elementLength, bool* notThis);
  int EncodePublicKeyInfo(u8* out, u32* outLength);
  int DecodeExtensions(const u8* element, u32 elementLength, bool* notThis);
  int EncodeExtensions(u8* out, u32* outLength);
  int DecodeExtension(const u8* element, u32 elementLength, CertificateExtension* extension);
  int EncodeExtension(const CertificateExtension& extension, u8* out, u32* outLength);

  // ---- Fields (read by the record, name and request code) ----
  DerValue tbs{};
  DerAlgorithm signatureAlgorithm{};
  DerValue signatureValue{};
  u32 version = 0;
  u32 versionPresent = 0;
  DerAlgorithm tbsSignature{};
  DerValue notBefore{};
  DerValue notAfter{};
  DerValue publicKeyInfo{};  // own heap copy (data is std::malloc'ed)
  CertificateExtension extensions[kCertificateMaxExtensions]{};
  DerValue serialNumber{};
  DerValue issuer{};
  DerValue subject{};
  DerValue keyUsage{};
  u32 isCa = 0;
  u32 hasBasicConstraints = 0;
  u32 selfIssued = 0;
  u32 loaded = 0;
  u32 expired = 0;
  u32 expiryChecked = 0;
  char* issuerText = nullptr;   // dotted keys, own heap text
  char* subjectText = nullptr;  // dotted keys, own heap text
  CertificateBuildBuffer build{};

 private:
  // The decoder of tbsCertificate field index 0 (version) to 7 (extensions).
  int DecodeField(u32 field, const u8* element, u32 elementLength, bool* notThis);
  int EncodeField(u32 field, u8* out, u32* outLength);
  const char* NameText(bool ofSubject) const;
  int CopyView(const DerValue& view, u8* out, u32* outLength) const;
  bool KeyIdFromExtension(const char* oid, bool authority, const u8** keyId, u32* keyIdLength);
};
