// CSerializeKSP: the 26 functions of the key storage provider interface
// between processes, component "KSP" (calls 0x701..0x71A) in connection
// mode. The client keeps no handles of its own: the provider handle its
// caller holds is the server's extern number, keys and secrets the
// server's handles. The structured arguments (padding information,
// parameter lists, algorithm lists, key names) travel in packed forms.
#pragma once

#include <map>
#include <mutex>

#include "rpc/Serialize.h"

using KspHandle = uintptr_t;

struct KspPkcs1PaddingInfo {
  const char16_t* pszAlgId;
};
struct KspPssPaddingInfo {
  const char16_t* pszAlgId;
  u32 cbSalt;
};
struct KspOaepPaddingInfo {
  const char16_t* pszAlgId;
  u8* pbLabel;
  u32 cbLabel;
};
struct KspBuffer {
  u32 cbBuffer;
  u32 BufferType;
  void* pvBuffer;
};
struct KspBufferDesc {
  u32 ulVersion;
  u32 cBuffers;
  KspBuffer* pBuffers;
};
struct KspAlgorithmName {
  char16_t* pszName;
  u32 dwClass;
  u32 dwAlgOperations;
  u32 dwFlags;
};
struct KspKeyName {
  char16_t* pszName;
  char16_t* pszAlgid;
  u32 dwLegacyKeySpec;
  u32 dwFlags;
};

// The key storage function table: a version, then the 26 functions in
// call order; each answers a status.
struct KspFunctionTable {
  u32 version;
  u32 (*OpenProvider)(KspHandle* provider, const char16_t* name, u32 flags);
  u32 (*OpenKey)(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags);
  u32 (*CreatePersistedKey)(KspHandle provider, KspHandle* key, const char16_t* algId, const char16_t* name,
                            u32 legacySpec, u32 flags);
  u32 (*GetProviderProperty)(KspHandle provider, const char16_t* property, u8* output, u32 outputLength,
                             u32* result, u32 flags);
  u32 (*GetKeyProperty)(KspHandle provider, KspHandle key, const char16_t* property, u8* output,
                        u32 outputLength, u32* result, u32 flags);
  u32 (*SetProviderProperty)(KspHandle provider, const char16_t* property, const u8* input, u32 inputLength,
                             u32 flags);
  u32 (*SetKeyProperty)(KspHandle provider, KspHandle key, const char16_t* property, const u8* input,
                        u32 inputLength, u32 flags);
  u32 (*FinalizeKey)(KspHandle provider, KspHandle key, u32 flags);
  u32 (*DeleteKey)(KspHandle provider, KspHandle key, u32 flags);
  u32 (*FreeProvider)(KspHandle provider);
  u32 (*FreeKey)(KspHandle provider, KspHandle key);
  u32 (*FreeBuffer)(void* buffer);
  u32 (*Encrypt)(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding,
                 u8* output, u32 outputLength, u32* result, u32 flags);
  u32 (*Decrypt)(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding,
                 u8* output, u32 outputLength, u32* result, u32 flags);
  u32 (*IsAlgSupported)(KspHandle provider, const char16_t* algId, u32 flags);
  u32 (*EnumAlgorithms)(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list, u32 flags);
  u32 (*EnumKeys)(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state, u32 flags);
  u32 (*ImportKey)(KspHandle provider, KspHandle importKey, const char16_t* blobType,
                   const KspBufferDesc* parameters, KspHandle* key, const u8* data, u32 dataLength, u32 flags);
  u32 (*ExportKey)(KspHandle provider, KspHandle key, KspHandle exportKey, const char16_t* blobType,
                   const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags);
  u32 (*SignHash)(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
                  u8* signature, u32 signatureLength, u32* result, u32 flags);
  u32 (*VerifySignature)(KspHandle provider, KspHandle key, const void* padding, const u8* hash,
                         u32 hashLength, const u8* signature, u32 signatureLength, u32 flags);
  u32 (*PromptUser)(KspHandle provider, KspHandle key, const char16_t* operation, u32 flags);
  u32 (*NotifyChangeKey)(KspHandle provider, KspHandle* event, u32 flags);
  u32 (*SecretAgreement)(KspHandle provider, KspHandle privateKey, KspHandle publicKey, KspHandle* secret,
                         u32 flags);
  u32 (*DeriveKey)(KspHandle provider, KspHandle secret, const char16_t* kdf, const KspBufferDesc* parameters,
                   u8* output, u32 outputLength, u32* result, u32 flags);
  u32 (*FreeSecret)(KspHandle provider, KspHandle secret);
};

namespace kspcall {
constexpr u32 kOpenProvider = 0x701;
constexpr u32 kOpenKey = 0x702;
constexpr u32 kCreatePersistedKey = 0x703;
constexpr u32 kGetProviderProperty = 0x704;
constexpr u32 kGetKeyProperty = 0x705;
constexpr u32 kSetProviderProperty = 0x706;
constexpr u32 kSetKeyProperty = 0x707;
constexpr u32 kFinalizeKey = 0x708;
constexpr u32 kDeleteKey = 0x709;
constexpr u32 kFreeProvider = 0x70A;
constexpr u32 kFreeKey = 0x70B;
constexpr u32 kFreeBuffer = 0x70C;
constexpr u32 kEncrypt = 0x70D;
constexpr u32 kDecrypt = 0x70E;
constexpr u32 kIsAlgSupported = 0x70F;
constexpr u32 kEnumAlgorithms = 0x710;
constexpr u32 kEnumKeys = 0x711;
constexpr u32 kImportKey = 0x712;
constexpr u32 kExportKey = 0x713;
constexpr u32 kSignHash = 0x714;
constexpr u32 kVerifySignature = 0x715;
constexpr u32 kPromptUser = 0x716;
constexpr u32 kNotifyChangeKey = 0x717;
constexpr u32 kSecretAgreement = 0x718;
constexpr u32 kDeriveKey = 0x719;
constexpr u32 kFreeSecret = 0x71A;
}  // namespace kspcall

constexpr u32 kKspFail = 0x80090020;          // NTE_FAIL
constexpr u32 kKspNotSupported = 0x80090029;  // NTE_NOT_SUPPORTED

class CSerializeKSP : public CSerialize {
 public:
  CSerializeKSP();
  ~CSerializeKSP() override;

  virtual bool InitializeProvider(CConfig* config, bool server, bool noTransport, const KspFunctionTable* table);
  virtual bool SetLocalWrapper(CSerialize* relay) { return SetRelay(relay); }

  // Client operations: the functions' arguments, a status back.
  virtual u32 OpenProvider(KspHandle* provider, const char16_t* name, u32 flags);
  virtual u32 FreeProvider(KspHandle provider);
  virtual u32 OpenKey(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags);
  virtual u32 CreatePersistedKey(KspHandle provider, KspHandle* key, const char16_t* algId,
                                 const char16_t* name, u32 legacySpec, u32 flags);
  virtual u32 GetProviderProperty(KspHandle provider, const char16_t* property, u8* output, u32 outputLength,
                                  u32* result, u32 flags);
  virtual u32 GetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, u8* output,
                             u32 outputLength, u32* result, u32 flags);
  virtual u32 SetProviderProperty(KspHandle provider, const char16_t* property, const u8* input,
                                  u32 inputLength, u32 flags);
  virtual u32 SetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, const u8* input,
                             u32 inputLength, u32 flags);
  virtual u32 FinalizeKey(KspHandle provider, KspHandle key, u32 flags);
  virtual u32 DeleteKey(KspHandle provider, KspHandle key, u32 flags);
  virtual u32 FreeKey(KspHandle provider, KspHandle key);
  virtual u32 FreeBuffer(void* buffer);
  virtual u32 Encrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding,
                      u8* output, u32 outputLength, u32* result, u32 flags);
  virtual u32 Decrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding,
                      u8* output, u32 outputLength, u32* result, u32 flags);
  virtual u32 IsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags);
  virtual u32 EnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list, u32 flags);
  virtual u32 EnumKeys(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state, u32 flags);
  virtual u32 ImportKey(KspHandle provider, KspHandle importKey, const char16_t* blobType,
                        const KspBufferDesc* parameters, KspHandle* key, const u8* data, u32 dataLength,
                        u32 flags);
  virtual u32 ExportKey(KspHandle provider, KspHandle key, KspHandle exportKey, const char16_t* blobType,
                        const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags);
  virtual u32 SignHash(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
                       u8* signature, u32 signatureLength, u32* result, u32 flags);
  virtual u32 VerifySignature(KspHandle provider, KspHandle key, const void* padding, const u8* hash,
                              u32 hashLength, const u8* signature, u32 signatureLength, u32 flags);
  virtual u32 PromptUser(KspHandle provider, KspHandle key, const char16_t* operation, u32 flags);
  virtual u32 NotifyChangeKey(KspHandle provider, KspHandle* event, u32 flags);
  virtual u32 SecretAgreement(KspHandle provider, KspHandle privateKey, KspHandle publicKey, KspHandle* secret,
                              u32 flags);
  virtual u32 DeriveKey(KspHandle provider, KspHandle secret, const char16_t* kdf,
                        const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags);
  virtual u32 FreeSecret(KspHandle provider, KspHandle secret);

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;
  void IdleCheck() override;
  const char* GetCallName(u32 callNumber) override;

  // Packed forms. A pack that gives no bytes leaves *packed null; packed
  // bytes and rebuilt forms come from KspAllocate.
  static bool PackCipherPadding(const void* info, u32 flags, u8** packed, u32* length);
  static bool UnpackCipherPadding(const u8* data, u32 length, u32 flags, void** info);
  static bool PackSignaturePadding(const void* info, u32 flags, u8** packed, u32* length);
  static bool UnpackSignaturePadding(const u8* data, u32 length, u32 flags, void** info);
  static bool PackParameterList(const KspBufferDesc* list, u8** packed, u32* length);
  // A null or empty item gives a null list.
  static bool UnpackParameterList(const u8* data, u32 length, KspBufferDesc** list);
  // Into `room` bytes at out.
  static bool PackAlgorithmList(const KspAlgorithmName* list, u32 count, u8* out, u32 room, u32* length);
  static bool UnpackAlgorithmList(const u8* data, u32 length, u32* count, KspAlgorithmName** list);
  static bool PackKeyName(const KspKeyName* name, u8* out, u32 room, u32* length);
  static bool UnpackKeyName(const u8* data, u32 length, KspKeyName** name);

  // Serving side: extern numbers of a connection record.
  bool MapExternProvider(KspHandle* provider, void* connection, u8* items, u32 length);
  u32 AddExternProvider(KspHandle provider, void* connection);
  void RemoveExternProvider(KspHandle provider, void* connection);
  void ReleaseExternProviders(void* connection);
  static void FreeLocal(void* owner, uintptr_t provider);

 protected:
  void CloseConnectionContexts(void* connection) override;
  u32 Serve(u32 callNumber, SerializeConnection* record, u8* items, u32 length, u32* replyLength);
  // Keys, secrets and enumeration states answer only on the connection
  // that got them; the wire carries their low 32 bits. 0 is nobody's.
  enum Kind : u32 { kKey = 0, kSecret = 1, kEnumState = 2 };
  struct Owned {
    void* connection;
    KspHandle full;
  };
  void Own(Kind kind, KspHandle handle, void* connection);
  bool Resolve(Kind kind, u32 wire, void* connection, KspHandle* full) const;
  void Disown(Kind kind, u32 wire);

  const KspFunctionTable* table_ = nullptr;
  std::map<u64, Owned> owners_;
  // Calls and the ends of connections (Goodbye, idle) reach it at once.
  mutable std::recursive_mutex ownersGuard_;
};
