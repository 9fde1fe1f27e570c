// CSerializeCSP: the 25 calls of the CryptoAPI provider interface between
// processes, component "CSP" (calls 0x201..0x219) in connection mode. The
// client side gives its callers handles of its own and keeps the server's
// extern context numbers behind them; the serving side maps extern numbers
// to the provider's contexts per connection, so that a client reaches only
// what its own connection opened.
#pragma once

#include <map>
#include <mutex>

#include "rpc/Serialize.h"

struct CertificateRecord;

using CspHandle = uintptr_t;
using CspBool = i32;

// The provider functions, alphabetical; each answers TRUE or FALSE with the
// thread's last error.
struct CspFunctionTable {
  CspBool (*CPAcquireContext)(CspHandle* prov, const char* container, u32 flags, void* vtable);
  CspBool (*CPCreateHash)(CspHandle prov, u32 algId, CspHandle key, u32 flags, CspHandle* hash);
  CspBool (*CPDecrypt)(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                       u32* dataLength);
  CspBool (*CPDeriveKey)(CspHandle prov, u32 algId, CspHandle baseHash, u32 flags, CspHandle* key);
  CspBool (*CPDestroyHash)(CspHandle prov, CspHandle hash);
  CspBool (*CPDestroyKey)(CspHandle prov, CspHandle key);
  CspBool (*CPDuplicateHash)(CspHandle prov, CspHandle hash, u32* reserved, u32 flags, CspHandle* newHash);
  CspBool (*CPDuplicateKey)(CspHandle prov, CspHandle key, u32* reserved, u32 flags, CspHandle* newKey);
  CspBool (*CPEncrypt)(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                       u32* dataLength, u32 bufferLength);
  CspBool (*CPExportKey)(CspHandle prov, CspHandle key, CspHandle exportKey, u32 blobType, u32 flags,
                         u8* data, u32* dataLength);
  CspBool (*CPGenKey)(CspHandle prov, u32 algId, u32 flags, CspHandle* key);
  CspBool (*CPGenRandom)(CspHandle prov, u32 length, u8* buffer);
  CspBool (*CPGetHashParam)(CspHandle prov, CspHandle hash, u32 param, u8* data, u32* dataLength, u32 flags);
  CspBool (*CPGetKeyParam)(CspHandle prov, CspHandle key, u32 param, u8* data, u32* dataLength, u32 flags);
  CspBool (*CPGetProvParam)(CspHandle prov, u32 param, u8* data, u32* dataLength, u32 flags);
  CspBool (*CPGetUserKey)(CspHandle prov, u32 keySpec, CspHandle* key);
  CspBool (*CPHashData)(CspHandle prov, CspHandle hash, const u8* data, u32 length, u32 flags);
  CspBool (*CPHashSessionKey)(CspHandle prov, CspHandle hash, CspHandle key, u32 flags);
  CspBool (*CPImportKey)(CspHandle prov, const u8* data, u32 length, CspHandle importKey, u32 flags,
                         CspHandle* key);
  CspBool (*CPReleaseContext)(CspHandle prov, u32 flags);
  CspBool (*CPSetHashParam)(CspHandle prov, CspHandle hash, u32 param, const u8* data, u32 flags);
  CspBool (*CPSetKeyParam)(CspHandle prov, CspHandle key, u32 param, const u8* data, u32 flags);
  CspBool (*CPSetProvParam)(CspHandle prov, u32 param, const u8* data, u32 flags);
  CspBool (*CPSignHash)(CspHandle prov, CspHandle hash, u32 keySpec, const char16_t* description, u32 flags,
                        u8* signature, u32* signatureLength);
  CspBool (*CPVerifySignature)(CspHandle prov, CspHandle hash, const u8* signature, u32 signatureLength,
                               CspHandle publicKey, const char16_t* description, u32 flags);
};

namespace cspcall {
constexpr u32 kAcquireContext = 0x201;
constexpr u32 kReleaseContext = 0x202;
constexpr u32 kGetProvParam = 0x203;
constexpr u32 kSetProvParam = 0x204;
constexpr u32 kGetKeyParam = 0x205;
constexpr u32 kSetKeyParam = 0x206;
constexpr u32 kGetHashParam = 0x207;
constexpr u32 kSetHashParam = 0x208;
constexpr u32 kGetUserKey = 0x209;
constexpr u32 kGenKey = 0x20A;
constexpr u32 kDeriveKey = 0x20B;
constexpr u32 kImportKey = 0x20C;
constexpr u32 kExportKey = 0x20D;
constexpr u32 kDuplicateKey = 0x20E;
constexpr u32 kDestroyKey = 0x20F;
constexpr u32 kGenRandom = 0x210;
constexpr u32 kCreateHash = 0x211;
constexpr u32 kDuplicateHash = 0x212;
constexpr u32 kHashData = 0x213;
constexpr u32 kHashSessionKey = 0x214;
constexpr u32 kDestroyHash = 0x215;
constexpr u32 kSignHash = 0x216;
constexpr u32 kVerifySignature = 0x217;
constexpr u32 kEncrypt = 0x218;
constexpr u32 kDecrypt = 0x219;
}  // namespace cspcall

constexpr u32 kCspFail = 0x80090020;          // NTE_FAIL
constexpr u32 kCspBufferTooSmall = 0x80090028;  // NTE_BUFFER_TOO_SMALL
constexpr u32 kCspMoreData = 234;             // ERROR_MORE_DATA
constexpr u32 kCspMaxSessions = 353;          // ERROR_MAX_SESSIONS_REACHED
constexpr u32 kCspWinStationParam = 0x80544200;
constexpr u32 kCspUserCertBuffer = 0x80544201;
constexpr u32 kCspRootCertBuffer = 0x80544202;
constexpr u32 kCspUserCertStore = 42;
constexpr u32 kCspRootCertStore = 46;
constexpr u32 kCspEnumAlgs = 1;
constexpr u32 kCspEnumContainers = 2;
constexpr u32 kCspName = 4;
constexpr u32 kCspContainer = 6;
constexpr u32 kCspEnumAlgsEx = 22;
constexpr u32 kCspKeyCertificate = 26;
constexpr u32 kCspHashSize = 4;
constexpr u32 kCspCryptFirst = 1;
constexpr u32 kCspNoMoreItems = 259;  // ERROR_NO_MORE_ITEMS

// One context the client opened; remote 0 marks one whose server went away.
struct CspClientContext {
  u64 handle;
  u32 remote;
  char* container;
  u32 flags;
  CspClientContext* next;
};

class CSerializeCSP : public CSerialize {
 public:
  CSerializeCSP();
  ~CSerializeCSP() override;

  // Settings, the base initialisation, then the table the serving side
  // calls (not owned).
  virtual bool InitializeProvider(CConfig* config, bool server, bool noTransport, const CspFunctionTable* table);
  virtual bool SetLocalWrapper(CSerialize* relay) { return SetRelay(relay); }

  // Client operations: 0, the server's code, NTE_FAIL or kSerializeFailed.
  virtual u32 AcquireContext(u64* context, const char* container, u32 flags);
  virtual u32 ReleaseContext(u64 context, u32 flags);
  virtual u32 GetProvParam(u64 context, u32 param, u8* data, u32* length, u32 flags);
  virtual u32 SetProvParam(u64 context, u32 param, const u8* value, u32 flags);
  virtual u32 GetKeyParam(u64 context, u64 key, u32 param, u8* data, u32* length, u32 flags);
  virtual u32 SetKeyParam(u64 context, u64 key, u32 param, const u8* value, u32 flags);
  virtual u32 GetHashParam(u64 context, u64 hash, u32 param, u8* data, u32* length, u32 flags);
  virtual u32 SetHashParam(u64 context, u64 hash, u32 param, const u8* value, u32 flags);
  virtual u32 GetUserKey(u64 context, u32 keySpec, u64* key);
  virtual u32 GenKey(u64 context, u32 algId, u32 flags, u64* key);
  virtual u32 DeriveKey(u64 context, u32 algId, u64 baseHash, u32 flags, u64* key);
  virtual u32 ImportKey(u64 context, const u8* blob, u32 blobLength, u64 importKey, u32 flags, u64* key);
  virtual u32 ExportKey(u64 context, u64 key, u64 exportKey, u32 blobType, u32 flags, u8* data, u32* length);
  virtual u32 DuplicateKey(u64 context, u64 key, u32* reserved, u32 flags, u64* newKey);
  virtual u32 DestroyKey(u64 context, u64 key);
  virtual u32 GenRandom(u64 context, u32 length, u8* buffer);
  virtual u32 CreateHash(u64 context, u32 algId, u64 key, u32 flags, u64* hash);
  virtual u32 DuplicateHash(u64 context, u64 hash, u32* reserved, u32 flags, u64* newHash);
  virtual u32 HashData(u64 context, u64 hash, const u8* data, u32 length, u32 flags);
  virtual u32 HashSessionKey(u64 context, u64 hash, u64 key, u32 flags);
  virtual u32 DestroyHash(u64 context, u64 hash);
  virtual u32 SignHash(u64 context, u64 hash, u32 keySpec, const char16_t* description, u32 flags,
                       u8* signature, u32* length);
  virtual u32 VerifySignature(u64 context, u64 hash, const u8* signature, u32 signatureLength, u64 publicKey,
                              const char16_t* description, u32 flags);
  virtual u32 Encrypt(u64 context, u64 key, u64 hash, bool final, u32 flags, u8* data, u32* dataLength,
                      u32 bufferLength);
  virtual u32 Decrypt(u64 context, u64 key, u64 hash, bool final, u32 flags, u8* data, u32* dataLength);

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;
  void IdleCheck() override;
  const char* GetCallName(u32 callNumber) override;

  // Lengths of the Set values, which the provider interface does not pass.
  virtual u32 GetProvParamDataLength(u32 param, const u8* value);
  virtual u32 GetKeyParamDataLength(u64 context, u64 key, u32 param, const u8* value);
  virtual u32 GetHashParamDataLength(u64 context, u64 hash, u32 param);

  // Client contexts.
  CspClientContext* FindClientContext(u64 handle);
  void CheckClientContext(CspClientContext* context, u32 result);
  u64 AddClientContext(u32 remote, const char* container, u32 flags);
  void RemoveClientContext(u64 handle);
  void RemoveClientContexts();
  u32 CountClientContexts() const;
  bool GetMinimizeActive() const { return minimizeActive_; }
  void SetMinimizeActive(bool on) { minimizeActive_ = on; }
  void SetNoStoreSupport(bool on) { noStoreSupport_ = on; }

  // Serving side: extern numbers of a connection record.
  bool MapExternContext(CspHandle* local, void* connection, u8* items, u32 length);
  u32 AddExternContext(CspHandle local, void* connection);
  void RemoveExternContext(CspHandle local, void* connection);
  void ReleaseExternContexts(void* connection);
  bool ReleaseContextsForRetry(void* connection);
  static void ReleaseLocal(void* owner, uintptr_t local);
  u32 TraceConnectionContexts(const SerializeContextEntry* contexts, u32 count) override;

 protected:
  void CloseConnectionContexts(void* connection) override;

  // Local answers; true when the call was answered here (result in *result).
  bool LocalGetProvParam(u64 context, u32 param, u8* data, u32* length, u32 flags, u32* result);
  bool LocalGetKeyParam(u64 context, u32 param, u8* data, u32* length, u32* result);
  bool LocalGetHashParam(u64 hash, u32 param, u8* data, u32* length, u32* result);
  bool LocalSignHash(u64 context, u8* signature, u32* length, u32* result);
  bool LocalGetProviderName(u8* data, u32* length, u32* result);
  bool LocalGetContainerName(u64 context, u8* data, u32* length, u32* result);
  bool LocalEnumAlgorithms(bool extended, u32 flags, u8* data, u32* length, u32* result);
  bool LocalEnumContainers(u64 context, u32 flags, u8* data, u32* length, u32* result);
  // The certificate of a context whose container is named by a thumbprint,
  // from the credential wrapping list (CertificateFree), or null.
  CertificateRecord* FindContextCertificate(u64 context);
  u32 FinishLocalAnswer(u32 callNumber, u32 code);
  void AddContainerName(u64 context, const char* name);
  void RemoveContainerName(u64 context);
  const char* GetContainerName(u64 context) const;
  void AddHashAlgorithm(u64 hash, u32 algId);
  void RemoveHashAlgorithm(u64 hash);
  bool GetHashAlgorithmInfo(u64 hash, u32* bits) const;

  // The provider fills certificate-store text itself instead of handing
  // out a store: without crypt32, or with "NoStoreSupport".
  bool UseCertificateBuffer();
  // One handler per call; *replyLength is the capacity on entry.
  u32 Serve(u32 callNumber, SerializeConnection* record, u8* items, u32 length, u32* replyLength);
  // Key and hash handles answer only on the connection that made them; 0
  // is nobody's.
  void Own(u32 handle, bool hash, void* connection);
  bool Owns(u32 handle, bool hash, void* connection) const;
  void Disown(u32 handle, bool hash);

  const CspFunctionTable* table_ = nullptr;
  CspClientContext* clients_ = nullptr;
  u32 clientCount_ = 0;
  std::map<u64, char*> containers_;
  std::map<u64, u32> hashes_;
  // One enumeration state per serializer: the rows last given and the
  // user store that PP_ENUMCONTAINERS walks.
  u32 enumAlgorithms_ = 0;
  u32 enumAlgorithmsEx_ = 0;
  u32 enumContainers_ = 0;
  void* containerStore_ = nullptr;
  bool sendWinStation_ = true;
  bool minimizeActive_ = true;
  bool noStoreSupport_ = false;
  std::map<u64, void*> owners_;
  // Calls and the ends of connections (Goodbye, idle) reach it at once.
  mutable std::recursive_mutex ownersGuard_;
};
