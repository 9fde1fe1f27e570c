// CServiceSCS: the local signing service. Web pages send HTTP requests to
// the loopback address; each signing request becomes one "Sign" of a
// plug-in object with a PIN dialog and is answered with JSON. Two
// instances of the class run as service component SCS: a plain one
// (origins of the scheme "http") and a secure one under TLS ("http" and
// "https"), which starts only with a TLS identity. The same class serves
// the tool command "-scs".
//
// Configuration read here:
//   [Service SCS]  Connect ("address|port,port:secure"), Version, MaxSize,
//                  ValidateContent, AllowCompress, CertificateChain,
//                  PluginSingleUse, PKCS11, Debug
//   [Service]      Debug (when [Service SCS] has none)
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/MutexCounter.h"
#include "core/Types.h"
#include "faces/WrapperPKCS11.h"
#include "rpc/CommunicationNetwork.h"
#include "rpc/TlsContext.h"

class CConfig;
class CServiceHost;

constexpr char kScsSection[] = "Service SCS";
constexpr char kScsDefaultConnect[] = "127.0.0.1|53951,53952:secure";
constexpr u32 kScsDefaultMaxSize = 131072;
constexpr u32 kScsMinMaxSize = 4096;
constexpr u32 kScsMaxMaxSize = 134217728;
// The session token, which carries the secure instance's identity.
constexpr u32 kScsSessionSlot = 1000;
// Validation flags: bit 0 signature content, bit 1 authentication content.
constexpr u8 kScsValidateSignature = 1;
constexpr u8 kScsValidateAuthentication = 2;

// The own PKCS#11 wrapper, made before the transport that is handed it.
struct ScsWrapperHolder {
  CWrapperPKCS11 pkcs11_{false};
};

class CServiceSCS : private ScsWrapperHolder, public CCommunicationNetwork {
 public:
  explicit CServiceSCS(bool secure);
  ~CServiceSCS() override;

  virtual bool Start(CConfig* config);
  void Shutdown() override;
  bool CallHandler(const CommunicationCaller* caller, const u8* request, u32 length, u8* response,
                   u32* responseLength) override;

  virtual bool LoadSettings(CConfig* config);
  virtual bool ParseConnect(const char* text);
  virtual bool InitializePkcs11(CConfig* config);
  // The TLS identity: the currently valid server certificate on the session
  // token and its issuers, generated when there is none and allowed.
  virtual bool LoadIdentity(bool generate);
  // A CA and ten yearly server certificates; the CA key is destroyed after.
  virtual bool GenerateIdentity();
  // The chain's self-signed end (the identity loaded first); null: none.
  virtual const TlsCertificate* GetRootCertificate();
  // Restarts the instance once its server certificate has run out.
  virtual bool CheckCertificateRenewal();
  virtual bool InstallRootCa();
  virtual bool RemoveRootCa();
  // Runs the command line of the key with the root certificate.
  virtual bool RunRootCaCommand(const char* key);
  virtual bool RunCommand(const char* word, void (*callback)(const u8* certificate, u32 length));

  // One request (or a part of one) in, the reply out: the reply length is
  // the capacity on entry and the bytes to send on return (0: keep reading).
  // The parts of a request are gathered per connection (channel).
  virtual bool HandleRequest(const u8* bytes, u32 count, u8* reply, u32* replyLength, u64 channel = 0);
  // Gathers the bytes of the connection; true with the whole request once
  // it is there.
  virtual bool AccumulateRequest(u64 channel, const u8* bytes, u32 count, std::string* request, u32* needed);

  bool IsSecure() const { return secure_ != 0; }
  const std::string& GetListenAddress() const { return listen_; }
  const std::string& GetAllowedSchemes() const { return schemes_; }
  u8 GetValidationFlags() const { return validation_; }
  bool GetPluginSingleUse() const { return singleUse_ != 0; }

 protected:
  struct Reply {
    u8* buffer;
    u32 capacity;
  };
  struct Header {
    const char* name;
    std::string value;
  };

  virtual u32 HandleOptions(const std::string& origin, Reply reply);
  virtual u32 HandleVersion(const std::string& origin, Reply reply);
  virtual u32 HandleSignGet(const std::string& origin, bool gzip, const std::string& request, Reply reply);
  virtual u32 HandleSignPost(const std::string& origin, bool gzip, const std::string& request, Reply reply);
  virtual u32 HandleCertificate(bool gzip, bool root, Reply reply);
  virtual u32 HandleIcon(bool gzip, Reply reply);
  virtual u32 HandlePage(bool gzip, const char* name, Reply reply);
  virtual u32 HandlePing(const std::string& request, Reply reply);

  struct SignRequest {
    const std::string* contentType = nullptr;
    const std::string* signatureType = nullptr;
    const std::string* hashAlgorithm = nullptr;
    const std::string* content = nullptr;
    std::vector<std::string> issuers, subjects, akis, keyusages, keyalgorithms;
  };
  virtual u32 SignContent(bool gzip, const std::string& origin, const SignRequest& request, Reply reply);
  virtual u32 BuildSignResponse(void* plugin, bool gzip, const std::string& origin,
                                const std::string* signatureType, Reply reply);
  virtual bool CheckDigestContent(const char* hashOid, const std::string& content);
  virtual bool IsOriginAllowed(const std::string& origin);
  virtual bool ValidateContent(const std::string& origin, const SignRequest& request);
  virtual void SetSelectorProperties(void* plugin, const SignRequest& request);

  virtual void* GetPluginObject(const std::string& origin);
  virtual void ReleasePluginObject();

  virtual u32 BuildResponse(const Header* headers, u32 headerCount, const u8* body, u32 bodyLength, Reply reply,
                            bool gzip, const char* origin, const char* contentType);
  virtual u32 BuildErrorResponse(u32 code, Reply reply);
  virtual std::string GetServerName();
  virtual bool AcceptsGzip(const std::string& request);
  virtual bool LoadPage(const char* name, Reply reply, u32* length);

  virtual bool GenerateKeyPair(u32 keySize, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* publicKey,
                               CK_OBJECT_HANDLE* privateKey);
  // Index -1 is the CA, 0..9 the server certificates from this year on; an
  // all-zero issuer key id becomes the certificate's own.
  virtual bool BuildCertificate(const std::string& templateText, u32 keySize, int index, CK_SESSION_HANDLE session,
                                CK_OBJECT_HANDLE publicKey, u8* issuerKeyId, std::vector<u8>* certificate);
  virtual bool SignCertificate(u32 keySize, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey,
                               std::vector<u8>* certificate);
  virtual bool StoreCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                const std::vector<u8>& certificate, CK_OBJECT_HANDLE* object);
  // The setting when it is Base64 of a certificate, else the built-in text.
  virtual std::string GetTemplateSetting(CConfig* config, const char* key, const std::string& builtIn);
  virtual bool IsValidCertificateText(const char* text);
  void FreeIdentity();
  static void ChannelEnded(void* self, u64 channel);

  u8 secure_;
  void* plugin_ = nullptr;
  // The origin the kept plug-in object was made for (it keeps its first site).
  std::string pluginOrigin_;
  CMutexCounter busy_;
  std::string version_;
  std::string schemes_;
  std::string listen_;
  // The request parts each connection has sent so far (under the
  // transport's lock, which every request and channel end takes).
  std::map<u64, std::string> partial_;
  u8 validation_ = kScsValidateAuthentication;
  u8 allowCompress_ = 0;
  u8 sendChain_ = 1;
  u8 rootCaInstalled_ = 0;
  u8 singleUse_ = 0;
  bool pkcs11Started_ = false;
  // The TLS chain, server certificate first (null: none), and its DER.
  TlsCertificate* identity_ = nullptr;
  std::vector<std::vector<u8>> chain_;
};

// The reason text of a reply code: phrase, ": " and description.
std::string ScsGetReasonText(u32 code);
// The name of a signature algorithm OID; null when unknown.
const char* ScsGetSignatureAlgorithmName(const char* oid);
// The OID of a hash name (letter case ignored); SHA-256 for others.
const char* ScsGetHashAlgorithmOid(const char* name);
// A raw ECDSA signature (r and s of equal length, Base64) as a DER
// SEQUENCE of two INTEGERs, Base64; other signatures as they are.
std::string ScsConvertEcdsaSignature(const char* algorithmName, const std::string& signature);
// Items joined with ";": names given as "base64:" DER become text, key ids
// (Base64) upper-case hex; an item that does not decode leaves its place empty.
std::string ScsJoinNameList(const std::vector<std::string>& items);
std::string ScsJoinList(const std::vector<std::string>& items);

// The built-in template certificate (CA or server) as Base64 DER.
std::string ScsBuiltInTemplate(bool ca);

// The record the service host keeps for the component.
struct ScsServiceHandle {
  CServiceSCS* plain;
  CServiceSCS* secure;
};
ScsServiceHandle* ScsServiceStart(CServiceHost* host, CConfig* config);
void ScsServiceUpdate(ScsServiceHandle* handle, bool complete);
void ScsServiceStop(ScsServiceHandle* handle);
void ScsServiceFree(ScsServiceHandle* handle);

// The tool command "-scs site|root-ca|certificate"; the callback (may be
// null) gets the certificate before it is shown. False on failure.
bool ScsCommand(const char* word, void (*callback)(const u8* certificate, u32 length));
