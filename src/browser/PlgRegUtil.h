// The enrolment face of the plug-in object: numbered key entries, key
// pairs generated on a token, PKCS#10 and CMC requests signed with them,
// and certificates, keys and PKCS#12 files written back to the token.
// With a "CSP" name the key pairs are made in new containers of that
// CryptoAPI provider, which signs the requests and takes the certificates.
//
// Log tag "PlgRegUtil".
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

class CDerPkcs10;

// One key of an enrolment, named by properties such as "KeySize2".
struct PlgKeyEntry {
  std::string id;  // CKA_ID as named; empty: derived after generation
  std::string keyId;  // CKA_ID of the last key pair made or found
  u32 size = 0;    // RSA modulus bits; 0: 2048
  u8 usage = 0;    // X.509 key-usage byte; 0: chosen at generation, 255: every use
  std::string label;
  std::string request;  // DER PKCS#10
  bool reuse = false;
  std::string exponent;  // RSA public exponent; empty: 01 00 01
  std::string curve;     // DER OID of the EC curve; set: an EC key
  std::string publicKeyInfo;
};

struct PlgRequestInfo {
  std::string oid;  // dotted text
  std::string value;
};

// The bytes of a certificate value as a page gives it: Base64 or PEM (first
// character '-' or 'M'), "0x" and hex, else URL-coded; false when nothing
// decodes. Thumbprints and "file:///" names are the face's to resolve.
bool PlgDecodeCertificateText(const char* text, std::string* bytes);
// A request-information text "OID;hex value": the dotted OID and the value;
// false when either is malformed or empty.
bool PlgParseRequestInfo(const char* text, std::string* oid, std::string* value);

// A whole file as text: UTF-16 (a zero among the first four of at least
// five bytes) as UTF-8, and content that still holds a zero byte as Base64.
bool PlgReadFileAsText(const char* path, std::string* text);

// One attribute of at most `limit` bytes; false when it cannot be read.
bool PlgReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u32 limit,
                      std::string* value);

constexpr u32 kPlgRequestPkcs10 = 0;
constexpr u32 kPlgRequestCmc = 1;

class CPlgRegUtil {
 public:
  virtual ~CPlgRegUtil();
  virtual void SetProperty(const char* name, const char* value);
  // The object's answer, as a page gets it; none here.
  virtual const char* GetProperty(const char* name);
  // The face's own answer: a new text (std::free), or null.
  char* RegUtilReadProperty(const char* name);
  // Runs one of the face's methods; 0x54 for a method it does not carry.
  u32 RegUtilInvoke(const char* method);
  virtual bool ParseOption(const char* word, const char* value, u32* bit, bool* flag);
  virtual CK_RV LoginToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
  // Whether the caller may have files of the machine read ("file:///").
  virtual bool MayReadFiles() { return false; }
  void RegUtilSetProperty(const char* name, const char* value) { CPlgRegUtil::SetProperty(name, value); }
  void RegUtilReset();
  void RegUtilSetSlot(u32 slot) { slot_ = slot; }
  u32 RegUtilOptions() const { return options_; }
  const std::string& UnlockPasswordText() const { return unlockPassword_; }
  const std::string& TokenNumber() const { return tokenNumber_; }
  const std::string& RegUtilFileName() const { return fileName_; }
  const std::string& RegUtilFileType() const { return fileType_; }

  u32 GenerateKey();
  u32 CreateRequest();
  u32 WriteCertificate();
  u32 DeleteCertificate();
  u32 WriteKey();
  u32 DeleteKey();
  u32 CreateToken();
  u32 DeleteToken();
  u32 SetLocationData();
  u32 GetLocationData();

  // The entry index of a number text (1-based, 0 and none 1), growing the
  // list to it; null text appends one (request information only).
  u32 KeyEntryIndex(const char* number);
  u32 RequestInfoIndex(const char* number);
  // "OID;hex value"; 6 when malformed.
  u32 SetRequestInfoText(u32 index, const char* text);
  u32 AddRequestInfo(u32 index, const std::string& oid, const std::string& value);
  const std::vector<PlgKeyEntry>& KeyEntries() const { return keys_; }

 protected:
  u32 options_ = 0x2;  // "Base64"
  std::string unlockPassword_, tokenNumber_;

 private:
  CK_RV OpenKeySession(CK_SESSION_HANDLE* session);
  void KeepPublicKeyInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, PlgKeyEntry* entry);
  u32 GenerateKeyPair(CK_SESSION_HANDLE session, bool token, PlgKeyEntry* entry, CK_OBJECT_HANDLE* publicKey,
                      CK_OBJECT_HANDLE* privateKey);
  u32 FindKeyPairById(CK_SESSION_HANDLE session, const std::string& id, CK_OBJECT_HANDLE* publicKey,
                      CK_OBJECT_HANDLE* privateKey);
  u32 CreateTokenRequest();
  u32 CreateCspRequest();
  u32 CreateTokenPkcs10(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                        PlgKeyEntry* entry);
  u32 CreateCspPkcs10(const char* container, u32 keySpec, PlgKeyEntry* entry);
  // The hash ALG_ID of the "Algorithm" for a provider's key; 0 when none.
  u32 CspSignatureHash(u32* combined) const;
  // The attributes every request carries; 6 when one cannot be added.
  u32 StartPkcs10(const PlgKeyEntry& entry, CDerPkcs10* request);
  u32 FinishPkcs10(CDerPkcs10* request, const char* oid, const u8* signature, u32 signatureLength,
                   u32 tbsLength, PlgKeyEntry* entry);
  u32 CreateRequestPackage();
  void AddRequestAttributes();
  u32 WriteCertificateObject(const std::string& der);
  bool GetCertificateBytes(std::string* bytes);
  bool GetLocation(std::string* path);
  u8 DefaultUsage() const;
  std::string EncodeResult(const std::string& bytes) const;
  void Clear();

  u32 requestType_ = kPlgRequestPkcs10;
  u32 slot_ = 0;
  u32 renewMode_ = 1;
  std::string algorithm_, oneTimePassword_, tokenLabel_, tokenType_, label_, user_, subject_, subjectAltName_,
      template_, password_, importPassword_, certificate_, fileName_, fileType_, tokenData_, result_,
      policyText_, cspName_;
  std::vector<PlgKeyEntry> keys_;
  std::vector<PlgRequestInfo> requestInfo_;
  u32 passwordMin_ = 0, passwordMax_ = 0, policyNumber_ = 0;
};
