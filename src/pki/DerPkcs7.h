// CDerPkcs7: the CMS (PKCS#7) ContentInfo of the content types data,
// signedData and envelopedData. A plain codec: it holds the pieces of one
// message (content, digest, signature, certificates, recipients) and turns
// them into DER or back; it does no cryptography.
//
// Decoded views (issuer, serial, signed attributes, algorithm parameters)
// point into the source copy; the values the object owns (content, digest,
// signature, encrypted keys, originator keys) are its own heap blocks.
// Certificates and content-encryption parameters given by the caller are
// only referenced and must outlive Encode.
//
// Log tag "DerPkcs7". Results: 0 or the codes of pki/Der.h; -6 for another
// content type.
#pragma once

#include <vector>

#include "core/Types.h"
#include "pki/Der.h"
#include "pki/DerCertificate.h"

constexpr const char* kOidPkcs7Data = "1.2.840.113549.1.7.1";
constexpr const char* kOidPkcs7SignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidPkcs7EnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kOidPkcs9ContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidPkcs9MessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kOidPkcs9SigningTime = "1.2.840.113549.1.9.5";
constexpr const char* kOidHostInfo = "2.999.2";

constexpr u32 kCmsMaxEncryptedKeys = 8;
constexpr u32 kCmsMaxRecipients = 100;

// A byte block the object owns (std::malloc).
struct DerBlock {
  u8* data;
  u32 length;
};

struct CmsRecipientEncryptedKey {
  DerValue issuer;  // the Name element whole
  DerValue serial;  // the INTEGER's content octets
  DerValue keyId;   // rKeyId form: the subjectKeyIdentifier octets
  DerBlock encryptedKey;
};

// One RecipientInfo.
struct CmsRecipient {
  i32 kind;  // 0 another kind, 1 key transport, 2 key agreement
  DerUInt32 version;
  // Key transport.
  DerValue issuer;
  DerValue serial;
  DerAlgorithm keyEncryption;  // key agreement: the scheme
  DerBlock encryptedKey;
  // Key agreement.
  DerBlock originator;  // the element inside the originator [0]
  DerAlgorithm wrap;
  u32 encryptedKeyCount;
  CmsRecipientEncryptedKey encryptedKeys[kCmsMaxEncryptedKeys];
};

class CDerPkcs7 : public CDer {
 public:
  CDerPkcs7() = default;
  ~CDerPkcs7() override;

  // ---- CDer ----
  int Clear() override;
  int Load(const u8* bytes, u32 count) override;
  int Encode(u8* out, u32* outLength) override;
  int GetData(u8** bytes, u32* count) override;

  // ---- Building ----
  int SetContent(const u8* bytes, u32 count, const char* contentType);
  int SetEncryptedContent(const u8* bytes, u32 count, const char* algorithmOid, const u8* parameters,
                          u32 parametersLength);
  int SetDigest(const char* digestOid, const u8* digest, u32 digestLength);
  // Seconds since 1970 UTC. CMS times are UTCTime through 2049 and
  // GeneralizedTime from 2050; the short flag is kept for the callers.
  void SetSigningTime(i64 time, bool shortForm);
  int SetHostInfo(const char* hostName);
  // The caller's list, not owned; an owned list is freed first.
  void SetCertificateList(CDerCertificate* list, u32 count);
  // An OID text, optionally "," and a hash OID (RSASSA-PSS). A raw ECDSA
  // r || s is stored as its DER Ecdsa-Sig-Value.
  int SetSignatureAlgorithm(const char* text, const u8* signature, u32 signatureLength);
  // The signed attributes as the signature covers them (first byte 31).
  int GetDataToBeSigned(u8* out, u32* outLength);
  int AddKeyTransRecipient(CDerCertificate& certificate, const char* keyEncryptionOid, const u8* key,
                           u32 keyLength);
  int AddKeyAgreeRecipient(CDerCertificate& certificate, const u8* originatorKey, u32 originatorLength,
                           const char* agreementOid, const char* wrapOid, const u8* key, u32 keyLength);

  // ---- Reading ----
  bool MatchSignedAttribute(const char* oidText, const u8* value, u32 valueLength);
  bool HasKeyAgreeRecipient() const;
  // The octets of the encapsulated content (signedData) or of the content
  // (data); empty for a detached signature.
  bool GetContentOctets(std::vector<u8>* octets) const;
  // The certificate the signer identifier names: issuer and serial number
  // or subject key identifier; -1 when none of the list matches.
  int FindSignerCertificate();
  // The entry of the certificate (and the index of the encrypted key for a
  // key-agreement entry); -1 when none names it.
  int FindRecipient(CDerCertificate& certificate, u32* keyIndex);

  // ---- Parts (used by the CMS operations) ----
  static int DecodeAttribute(const u8* element, u32 elementLength, DerOid* oid, DerValue* values);
  // An AlgorithmIdentifier as this codec writes it (the key wrap of a
  // key-agreement recipient, which its ECC-CMS-SharedInfo repeats).
  static int EncodeAlgorithmIdentifier(const char* oidText, std::vector<u8>* out);
  static int DecodeIssuerAndSerial(const u8* element, u32 elementLength, DerValue* issuer, DerValue* serial);

  u32 version = 0;
  u32 versionSet = 0;
  char contentType[kDerOidTextSize] = {};
  DerBlock content{};
  DerBlock digest{};
  DerValue signedAttributes{};  // the whole [0] element
  DerBlock signature{};
  DerAlgorithm signatureAlgorithm{};
  DerAlgorithm contentEncryption{};
  DerBlock encryptedContent{};
  DerOid decodedContentType{};
  DerAlgorithm digestAlgorithm{};
  char signingTime[16] = {};
  char hostName[256] = {};
  u32 certificateCount = 0;
  CDerCertificate* certificates = nullptr;
  bool listOwned = false;
  std::vector<CmsRecipient> recipients;
  u8 signatureParameters[64] = {};
  u32 signatureParametersLength = 0;
  // The signer identifier of the first signer info.
  DerValue signerIssuer{};
  DerValue signerSerial{};
  DerValue signerKeyId{};
  u32 signerVersion = 0;
  bool hasEncapsulatedContent = false;

 private:
  int DecodeContent(const u8* element, u32 elementLength);
  int DecodeDataContent(const u8* element, u32 elementLength);
  int DecodeSignedData(const u8* content, u32 contentLength);
  int DecodeEncapsulatedContentInfo(const u8* element, u32 elementLength);
  int DecodeCertificates(const u8* content, u32 contentLength);
  int DecodeSignerInfos(const u8* content, u32 contentLength);
  int DecodeEnvelopedData(const u8* content, u32 contentLength);
  int DecodeRecipientInfos(const u8* content, u32 contentLength);
  int DecodeKeyTransRecipient(const u8* content, u32 contentLength, CmsRecipient* recipient);
  int DecodeKeyAgreeRecipient(const u8* content, u32 contentLength, CmsRecipient* recipient);
  int DecodeEncryptedContentInfo(const u8* content, u32 contentLength);

  int EncodeSignedData(std::vector<u8>* out);
  int EncodeSignerInfo(std::vector<u8>* out);
  int EncodeSignedAttributes(std::vector<u8>* out);
  int EncodeEnvelopedData(std::vector<u8>* out);
  int EncodeRecipient(const CmsRecipient& recipient, std::vector<u8>* out);
  int EncodeEncryptedContentInfo(std::vector<u8>* out);
  void FreeRecipients();
};

// The host-information attribute value: SEQUENCE { PrintableString host
// name, PrintableString host address }; -1 when the name does not resolve.
int Pkcs7EncodeHostInfo(const char* hostName, u8* out, u32* outLength);
