// CTokenCSP: the key containers of an installed CryptoAPI service provider
// as a PKCS#11 token (slots 300..399, one per numbered entry of section
// "TokenCSP": label;provider;manufacturer;modes). Each container's key pair
// becomes a public-key and a private-key object, its certificate a
// certificate object; signing and decryption go to the provider through
// the advapi32 loader. Log tag and configuration section "TokenCSP".
#pragma once

#include "core/Buffer.h"
#include "tokens/TokenVSC.h"

// Mode flags of an entry's fourth field.
constexpr u32 kCspModePinPad = 0x2;
constexpr u32 kCspModeExternalCertificate = 0x4;
constexpr u32 kCspModeMachine = 0x8;
constexpr u32 kCspModeForcePinPad = 0x10;
constexpr u32 kCspModeRegisterCertificate = 0x20;
constexpr u32 kCspModeDeleteAtNew = 0x40;
constexpr u32 kCspModeAllContainers = 0x80;
constexpr u32 kCspModeReadOnly = 0x100;
constexpr u32 kCspModeSingleSignOn = 0x200;

// The "MY" store of the user (or the machine's) as the token registers its
// certificates there; a higher floor fills it.
struct TokenCspStoreCalls {
  // Adds (replacing) the certificate with its key provider data.
  bool (*add)(bool machine, const u8* der, u32 length, const char* providerName, u32 providerType,
              const char* containerName, u32 keySpec, const char* friendlyName, u32 slotId);
  // Removes the store's copy when its key provider data names the provider.
  bool (*remove)(bool machine, const u8* der, u32 length, const char* providerName, const char* friendlyName);
};
// Registers (or with null withdraws) the store calls.
void TokenCspRegisterStoreCalls(const TokenCspStoreCalls* calls);

// The data-object encoding: SEQUENCE { [0x80] application, [0x81] label,
// [0x82] object id, OCTET STRING value }; the value must not be empty.
CK_RV TokenCspEncodeDataObject(const CBuffer& application, const CBuffer& label, const CBuffer& objectId,
                               const CBuffer& value, CBuffer& out);
// False unless the value is present.
bool TokenCspDecodeDataObject(const u8* data, u32 length, CBuffer& application, CBuffer& label,
                              CBuffer& objectId, CBuffer& value);
// A PUBLICKEYBLOB (PUBLICKEYSTRUC, RSAPUBKEY, little-endian modulus) as
// big-endian modulus and exponent (no leading zero bytes); false when it
// does not hold what it claims.
bool TokenCspParsePublicKeyBlob(const u8* blob, u32 length, CBuffer& modulus, CBuffer& exponent, u32* bits);
// 36 characters: 8 digits "-" 4 digits "-" 4 "-" 4 "-" 12.
bool TokenCspIsOwnContainerName(const char* name);
// CALG_MD5 .. CALG_SHA_512 for a hash length or a DigestInfo length; 0 else.
u32 TokenCspHashAlgForLength(u32 length);
u32 TokenCspHashLengthForAlg(u32 alg);

class CTokenCSP : public CTokenVSC {
 public:
  CTokenCSP();
  ~CTokenCSP() override;

  CK_RV Finalize() override;
  CK_RV Reinitialize(CConfig* config) override;
  CEngine* CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
  CK_RV InitToken(const CBuffer& soPin, const char* label) override;
  CK_RV ResetToken(const CBuffer& pin) override;
  bool PollChange() override;
  bool IsLoggedIn(u32 userType, const CBuffer* pin) override;
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin) override;
  CK_RV Logout() override;
  CK_RV SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) override;
  CK_RV CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle) override;
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
  CK_RV SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes) override;
  CK_RV FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) override;
  CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output) override;
  CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& signature) override;
  CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate, CAttributes& privateTemplate,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;
  CK_RV LoadObjects() override;

  virtual CK_RV LoadCsp(CConfig* config, u32 slotId, const char* label, const char* provider,
                        const char* manufacturer, u32 modes);
  virtual bool IsUserLoggedIn();
  virtual CK_RV LoadProviderInfo(CConfig* config, const char* label, const char* provider, const char* manufacturer,
                                 u32 modes);
  virtual CK_RV ConnectProvider();
  virtual bool IsProviderInstalled();
  virtual CK_RV AddDataObject(bool isPrivate, const CBuffer& application, const CBuffer& label,
                              const CBuffer& objectId, const CBuffer& value, u32 position);
  virtual CK_RV AddDataObjectFromBlob(bool isPrivate, const CBuffer& blob, u32 position);
  virtual CK_RV AddNamedValue(const char* label, const char* value);
  virtual CK_RV LoadContainer(const char* name, bool withCertificate);
  virtual CK_RV AddKeyObjects(const char* container, const CBuffer& blob);
  virtual CK_RV AddCertificateObject(const char* container, const CBuffer& certificate);
  virtual CK_RV WriteCertificate(const char* container, const CBuffer& certificate);
  virtual CK_RV WritePrivateKey(const char* container, u32 keySpec, const CAttributes& templ);
  virtual CK_RV WriteDataObject(const char* container, bool isPrivate, const CBuffer& encoded);
  virtual CK_RV DeleteCertificate(CK_OBJECT_HANDLE handle);
  virtual CK_RV DeleteKeyContainer(CK_OBJECT_HANDLE handle);
  virtual CK_RV DeleteDataObject(CK_OBJECT_HANDLE handle);
  virtual CK_RV UpdateDataObject(CK_OBJECT_HANDLE handle, const CBuffer& value);
  // New text (std::malloc) when every byte is at least 0x20, else null.
  virtual char* MakeContainerName(const void* bytes, u32 length);
  virtual char* GetContainerName(CK_OBJECT_HANDLE handle);
  virtual char* GetContainerNameForTemplate(const CAttributes& templ);
  virtual bool IsIdInUse(const char* id);
  virtual char* NewContainerName();
  virtual CK_RV GetKeySpec(const CAttributes& templ, u32* spec, u32* bits);
  virtual bool IsKeyExchangeSpec(u32 spec);
  virtual void AddMachineFlag(u32* flags);
  virtual CK_RV InitSerialNumber(bool regenerate);
  virtual CK_RV StoreSerialNumber(const char* text);
  virtual CK_RV AcquireContext(uintptr_t* context, const char* container, u32 flags);
  virtual void ReleaseContext();
  // "csp|" + label [+ "|" + container [+ "|" + key-spec name]] (caller frees).
  virtual char* MakeStorageName(const char* container, u32 spec);
  virtual CK_RV StoreCertificate(const char* container, const CBuffer& certificate);
  virtual bool ReadStoredCertificate(const char* container, CBuffer& certificate);
  virtual bool DeleteStoredCertificate(const char* container, const CBuffer& certificate);
  virtual bool RegisterCertificate(const char* container, const CBuffer& certificate);
  virtual void UnregisterCertificate(const CBuffer& certificate);
  virtual void UnregisterAllCertificates();
  virtual CK_RV ForcePinPadPrompt();
  virtual CK_RV EncodeDataObjectFromObject(CK_OBJECT_HANDLE handle, CBuffer& out);
  virtual void ReadModes(CConfig* config, const char* section);

  u32 Modes() const { return modes_; }
  const char* Label() const { return label_; }

 protected:
  CK_OBJECT_HANDLE FindByClassAndId(u32 objectClass, const char* id);

  char* label_ = nullptr;  // owned
  u32 modes_ = 0;
  u32 providerVersion_ = 0;
  u32 providerType_ = 1;
  u32 keySpec_ = 1;        // AT_KEYEXCHANGE
  u32 pinParameter_ = 32;  // PP_KEYEXCHANGE_PIN
  CBuffer pin_;
  char* providerName_ = nullptr;     // owned
  char* containerPrefix_ = nullptr;  // owned
  CK_OBJECT_HANDLE lastFound_ = 0;
  uintptr_t context_ = 0;
};
