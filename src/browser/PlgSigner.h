// The signing face of the plug-in object: the properties with which a page
// or host program describes a request (data, algorithm, certificate
// filters, output options) and the methods that carry it out with token
// keys: signatures, verification, CMS and symmetric encryption, digests,
// compression and the WebAuthn request. Every method answers a PKCS#11
// style code and logs its failure (tag "PlgSigner").
//
// Configuration read here:
//   [Plugin]  AutoDecodeBase64Data (default on), VerifySignature (default
//             off), HostInformationSignature (bit 0 authentication, bit 1
//             other signatures need the page's host)
#pragma once

#include <string>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

struct CertListEntry;
struct CertificateRecord;

constexpr u32 kPlgOptionBase64 = 0x2;
constexpr u32 kPlgOptionUrlEncode = 0x4;
constexpr u32 kPlgOptionIncludeRoot = 0x8;
constexpr u32 kPlgOptionIncludeCa = 0x10;
constexpr u32 kPlgOptionAuthentication = 0x200;
constexpr u32 kPlgOptionRaw = 0x400;
constexpr u32 kPlgOptionDetached = 0x800;
constexpr u32 kPlgOptionOther = 0x1000;
constexpr u32 kPlgOptionAllowExternal = 0x2000;
constexpr u32 kPlgOptionForceExternal = 0x4000;
constexpr u32 kPlgOptionAppendCert = 0x8000;
constexpr u32 kPlgOptionMime = 0x10000;
constexpr u32 kPlgOptionHostInfo = 0x80000;
constexpr u32 kPlgOptionCertificateGiven = 0x100000;
constexpr u32 kPlgOptionCompact = 0x200000;
constexpr u32 kPlgOptionDigested = 0x800000;
constexpr u32 kPlgOptionDialog = 0x1000000;
constexpr u32 kPlgOptionAllowDuplicate = 0x2000000;
constexpr u32 kPlgOptionShortTime = 0x4000000;

// The option bit of a word (0 for an unknown one) and the flag of a value
// ("1", "true" or "yes"); false only for an unknown word.
bool PlgParseOption(const char* word, const char* value, u32* bit, bool* flag);

// The bytes of a "Data" value: "0x" and hex digits, else Base64; false
// when nothing decodes.
bool PlgDecodeBinaryText(const char* text, std::string* bytes);

class CPlgSigner {
 public:
  CPlgSigner();
  virtual ~CPlgSigner();
  // Keeps the option words and the parameters it knows; ignores the rest.
  virtual void SetProperty(const char* name, const char* value);
  // The object's answer, as a page gets it (the object's text, valid
  // until its next call); none here.
  virtual const char* GetProperty(const char* name);
  // The face's own answer: a new text (std::free), null for a name it does
  // not answer.
  char* SignerReadProperty(const char* name);
  // Runs one of the face's methods; 0x54 for a name it does not carry.
  u32 SignerInvoke(const char* method);
  virtual bool ParseOption(const char* word, const char* value, u32* bit, bool* flag);
  virtual bool IsOptionUnchanged(const char* name, const char* value);
  // The site of the page, null without one.
  virtual const char* GetSite();
  // The object logs the session in with the PIN (6 here).
  virtual CK_RV LoginToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
  // With all the candidates (only the tokens' with raw); without, a copy of
  // the selection or the key-identifier matches. The caller frees it.
  virtual CertListEntry* GetCertificateList(bool all, bool raw);
  void SignerSetProperty(const char* name, const char* value) { CPlgSigner::SetProperty(name, value); }
  // Reset: every text, buffer and the selection go; the signature stays.
  void SignerReset();
  u32 SignerOptions() const { return options_; }
  void AddOptionBits(u32 bits) { options_ |= bits; }
  // The slot the object works on (written by the object in all faces).
  u32 signerSlot_ = 0;

  u32 Sign();
  u32 Verify();
  u32 Encrypt();
  u32 Decrypt();
  u32 Digest();
  u32 DeriveKey();
  u32 Compress();
  u32 Expand();
  u32 WebAuthN();
  u32 LoadData(bool explicitCall);
  u32 SaveData(bool explicitCall);
  // The bytes as the options want them (MIME, Base64, hex, URL); the input
  // data is freed in every case. 0, or 2 without memory.
  u32 EncodeOutput(bool isSignature, const u8* bytes, u32 length, std::string* out);
  // Base64 input that starts with 'M' is decoded in place when allowed.
  static void DecodeInput(std::string* data);
  // The signing default slot forgets its choice (the object's token list
  // changed).
  void ForgetOperationSlot() { operationSlot_ = 0; }
  u32 GetOperationSlot(bool forget);
  // The selection: its first entry is the selected certificate.
  CertListEntry* Selected() const { return selected_; }
  void SetSelected(CertListEntry* list);
  const std::string& KeyIdList() const { return keyId_; }
  const std::string& InputData() const { return data_; }
  // The names of "Name" and "KeyLabel" (a ';' list), and the bytes of "Key".
  const std::string& NameList() const { return keyLabel_; }
  const std::string& KeyBytes() const { return key_; }
  // The page's site when the host-information rule puts it into the
  // signature (*host null when the rule does not); false when the rule asks
  // for a host that cannot be given.
  bool GetHostInfo(const char** host);
  bool HasInputData() const { return hasData_; }

 protected:
  // The object's "Data" write (all faces); the own body here.
  virtual void ReuseData(const char* text) { SignerSetProperty("Data", text); }
  u32 options_ = 0;
  std::string data_;
  bool hasData_ = false;

 private:
  const char* ResolveSignatureAlgorithm(CertificateRecord* certificate);
  CertListEntry* SelectCertificate();
  bool ReuseResultAsData();
  void FreeData();
  void StoreData(const std::string& bytes);
  void Wipe(std::string* text);
  bool Implicit();
  u32 PostResult();

  u32 operationSlot_ = 0;
  u8 allowedKeyTypes_ = 0;
  std::string version_;
  std::string expectedVersion_, issuers_, subjects_, versionReturnName_, signReturnName_, dataReturnName_;
  std::string dataUrl_, postUrl_, windowName_, signature_, password_, algorithm_, fileName_, keyId_;
  std::string authorityKeyId_, progress_, result_, keyLabel_;
  std::string key_, iv_;
  CertListEntry* selected_ = nullptr;
};
