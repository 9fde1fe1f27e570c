// The smart-card minidriver interface as Windows' smart-card providers call
// it: the CARD_DATA record of versions 4 to 7 that binds a caller to a card
// module, the function types of its members and the records they pass.
// Written from Microsoft's published minidriver interface; the PC/SC
// members carry pcsc-lite's handle types. Windows' DWORD is 32 bits, its
// BOOL a 32-bit int and its wide text UTF-16. The minidriver face serves
// these records, and a token that drives a card's own minidriver calls one
// through them.
#pragma once

#include <cstddef>

#include "core/Types.h"
#include "system/PcscTypes.h"

// The versions of the record.
constexpr u32 kCardDataVersionFour = 4;
constexpr u32 kCardDataVersionFive = 5;
constexpr u32 kCardDataVersionSix = 6;
constexpr u32 kCardDataVersionSeven = 7;

// PIN roles (PIN_ID values) and PIN sets (one bit per PIN id).
using PIN_ID = u32;
using PIN_SET = u32;
constexpr PIN_ID ROLE_EVERYONE = 0;
constexpr PIN_ID ROLE_USER = 1;
constexpr PIN_ID ROLE_ADMIN = 2;
constexpr u32 kMaxPinId = 7;
constexpr PIN_SET PinSetOf(PIN_ID id) { return 1u << id; }

// SECRET_TYPE.
constexpr u32 AlphaNumericPinType = 0;
constexpr u32 ExternalPinType = 1;
constexpr u32 ChallengeResponsePinType = 2;
constexpr u32 EmptyPinType = 3;

// SECRET_PURPOSE.
constexpr u32 AuthenticationPin = 0;
constexpr u32 DigitalSignaturePin = 1;
constexpr u32 EncryptionPin = 2;
constexpr u32 NonRepudiationPin = 3;
constexpr u32 AdministratorPin = 4;
constexpr u32 PrimaryCardPin = 5;
constexpr u32 UnblockOnlyPin = 6;

// PIN_CACHE_POLICY_TYPE.
constexpr u32 PinCacheNormal = 0;
constexpr u32 PinCacheTimed = 1;
constexpr u32 PinCacheNone = 2;
constexpr u32 PinCacheAlwaysPrompt = 3;

constexpr u32 PIN_CACHE_POLICY_CURRENT_VERSION = 6;
constexpr u32 PIN_INFO_CURRENT_VERSION = 6;
constexpr u32 CARD_CAPABILITIES_CURRENT_VERSION = 1;
constexpr u32 CARD_KEY_SIZES_CURRENT_VERSION = 1;
constexpr u32 CARD_FREE_SPACE_INFO_CURRENT_VERSION = 1;
constexpr u32 CARD_FILE_INFO_CURRENT_VERSION = 1;
constexpr u32 CONTAINER_INFO_CURRENT_VERSION = 1;

// CARD_DIRECTORY_ACCESS_CONDITION and CARD_FILE_ACCESS_CONDITION.
using CARD_DIRECTORY_ACCESS_CONDITION = u32;
using CARD_FILE_ACCESS_CONDITION = u32;

struct PIN_CACHE_POLICY {
  u32 dwVersion;
  u32 PinCachePolicyType;
  u32 dwPinCachePolicyInfo;
};

struct PIN_INFO {
  u32 dwVersion;
  u32 PinType;
  u32 PinPurpose;
  PIN_SET dwChangePermission;
  PIN_SET dwUnblockPermission;
  PIN_CACHE_POLICY PinCachePolicy;
  u32 dwFlags;
};
static_assert(sizeof(PIN_INFO) == 36, "seven words and the cache policy");

struct CARD_CAPABILITIES {
  u32 dwVersion;
  i32 fCertificateCompression;
  i32 fKeyGen;
};

struct CARD_KEY_SIZES {
  u32 dwVersion;
  u32 dwMinimumBitlen;
  u32 dwDefaultBitlen;
  u32 dwMaximumBitlen;
  u32 dwIncrementalBitlen;
};

struct CARD_FREE_SPACE_INFO {
  u32 dwVersion;
  u32 dwBytesAvailable;
  u32 dwKeyContainersAvailable;
  u32 dwMaxKeyContainers;
};

struct CARD_FILE_INFO {
  u32 dwVersion;
  u32 cbFileSize;
  CARD_FILE_ACCESS_CONDITION AccessCondition;
};

struct CONTAINER_INFO {
  u32 dwVersion;
  u32 dwReserved;
  u32 cbSigPublicKey;
  u8* pbSigPublicKey;
  u32 cbKeyExPublicKey;
  u8* pbKeyExPublicKey;
};

struct CARD_SIGNING_INFO {
  u32 dwVersion;
  u8 bContainerIndex;
  u32 dwKeySpec;
  u32 dwSigningFlags;
  u32 aiHashAlg;
  u8* pbData;
  u32 cbData;
  u8* pbSignedData;
  u32 cbSignedData;
  void* pPaddingInfo;
  u32 dwPaddingType;
};

struct CARD_RSA_DECRYPT_INFO {
  u32 dwVersion;
  u8 bContainerIndex;
  u32 dwKeySpec;
  u8* pbData;
  u32 cbData;
  // Version 2 on.
  void* pPaddingInfo;
  u32 dwPaddingType;
};

struct CARD_DH_AGREEMENT_INFO {
  u32 dwVersion;
  u8 bContainerIndex;
  u32 dwFlags;
  u32 dwPublicKey;
  u8* pbPublicKey;
  u8* pbReserved;
  u32 cbReserved;
  u8 bSecretAgreementIndex;
};

struct CARD_DERIVE_KEY {
  u32 dwVersion;
  u32 dwFlags;
  const char16_t* pwszKDF;
  u8 bSecretAgreementIndex;
  void* pParameterList;
  u8* pbDerivedKey;
  u32 cbDerivedKey;
};

struct CARD_DATA;

// The caller's services.
using PFN_CSP_ALLOC = void* (*)(size_t size);
using PFN_CSP_REALLOC = void* (*)(void* address, size_t size);
using PFN_CSP_FREE = void (*)(void* address);
using PFN_CSP_CACHE_ADD_FILE = u32 (*)(void* cacheContext, char16_t* tag, u32 flags, u8* data, u32 length);
using PFN_CSP_CACHE_LOOKUP_FILE = u32 (*)(void* cacheContext, char16_t* tag, u32 flags, u8** data,
                                          u32* length);
using PFN_CSP_CACHE_DELETE_FILE = u32 (*)(void* cacheContext, char16_t* tag, u32 flags);
using PFN_CSP_PAD_DATA = u32 (*)(CARD_SIGNING_INFO* info, u32 maxWidth, u32* paddedLength, u8** padded);
using PFN_CSP_GET_DH_AGREEMENT = u32 (*)(CARD_DATA* cardData, void* secretAgreement, u8* index, u32 flags);

// The card module's functions, version 4.
using PFN_CARD_DELETE_CONTEXT = u32 (*)(CARD_DATA* cardData);
using PFN_CARD_QUERY_CAPABILITIES = u32 (*)(CARD_DATA* cardData, CARD_CAPABILITIES* capabilities);
using PFN_CARD_DELETE_CONTAINER = u32 (*)(CARD_DATA* cardData, u8 containerIndex, u32 reserved);
using PFN_CARD_CREATE_CONTAINER = u32 (*)(CARD_DATA* cardData, u8 containerIndex, u32 flags, u32 keySpec,
                                          u32 keySize, u8* keyData);
using PFN_CARD_GET_CONTAINER_INFO = u32 (*)(CARD_DATA* cardData, u8 containerIndex, u32 flags,
                                            CONTAINER_INFO* info);
using PFN_CARD_AUTHENTICATE_PIN = u32 (*)(CARD_DATA* cardData, char16_t* userId, u8* pin, u32 pinLength,
                                          u32* attemptsRemaining);
using PFN_CARD_GET_CHALLENGE = u32 (*)(CARD_DATA* cardData, u8** challenge, u32* challengeLength);
using PFN_CARD_AUTHENTICATE_CHALLENGE = u32 (*)(CARD_DATA* cardData, u8* response, u32 responseLength,
                                                u32* attemptsRemaining);
using PFN_CARD_UNBLOCK_PIN = u32 (*)(CARD_DATA* cardData, char16_t* userId, u8* authenticationData,
                                     u32 authenticationLength, u8* newPin, u32 newPinLength, u32 retryCount,
                                     u32 flags);
using PFN_CARD_CHANGE_AUTHENTICATOR = u32 (*)(CARD_DATA* cardData, char16_t* userId, u8* current,
                                              u32 currentLength, u8* replacement, u32 replacementLength,
                                              u32 retryCount, u32 flags, u32* attemptsRemaining);
using PFN_CARD_DEAUTHENTICATE = u32 (*)(CARD_DATA* cardData, char16_t* userId, u32 flags);
using PFN_CARD_CREATE_DIRECTORY = u32 (*)(CARD_DATA* cardData, char* directory,
                                          CARD_DIRECTORY_ACCESS_CONDITION access);
using PFN_CARD_DELETE_DIRECTORY = u32 (*)(CARD_DATA* cardData, char* directory);
using PFN_CARD_CREATE_FILE = u32 (*)(CARD_DATA* cardData, char* directory, char* file, u32 initialSize,
                                     CARD_FILE_ACCESS_CONDITION access);
using PFN_CARD_READ_FILE = u32 (*)(CARD_DATA* cardData, char* directory, char* file, u32 flags, u8** data,
                                   u32* length);
using PFN_CARD_WRITE_FILE = u32 (*)(CARD_DATA* cardData, char* directory, char* file, u32 flags, u8* data,
                                    u32 length);
using PFN_CARD_DELETE_FILE = u32 (*)(CARD_DATA* cardData, char* directory, char* file, u32 flags);
using PFN_CARD_ENUM_FILES = u32 (*)(CARD_DATA* cardData, char* directory, char** names, u32* namesLength,
                                    u32 flags);
using PFN_CARD_GET_FILE_INFO = u32 (*)(CARD_DATA* cardData, char* directory, char* file,
                                       CARD_FILE_INFO* info);
using PFN_CARD_QUERY_FREE_SPACE = u32 (*)(CARD_DATA* cardData, u32 flags, CARD_FREE_SPACE_INFO* info);
using PFN_CARD_QUERY_KEY_SIZES = u32 (*)(CARD_DATA* cardData, u32 keySpec, u32 flags, CARD_KEY_SIZES* sizes);
using PFN_CARD_SIGN_DATA = u32 (*)(CARD_DATA* cardData, CARD_SIGNING_INFO* info);
using PFN_CARD_RSA_DECRYPT = u32 (*)(CARD_DATA* cardData, CARD_RSA_DECRYPT_INFO* info);
using PFN_CARD_CONSTRUCT_DH_AGREEMENT = u32 (*)(CARD_DATA* cardData, CARD_DH_AGREEMENT_INFO* info);
// Version 5.
using PFN_CARD_DERIVE_KEY = u32 (*)(CARD_DATA* cardData, CARD_DERIVE_KEY* info);
using PFN_CARD_DESTROY_DH_AGREEMENT = u32 (*)(CARD_DATA* cardData, u8 agreementIndex, u32 flags);
// Version 6.
using PFN_CARD_GET_CHALLENGE_EX = u32 (*)(CARD_DATA* cardData, PIN_ID pinId, u8** challenge,
                                          u32* challengeLength, u32 flags);
using PFN_CARD_AUTHENTICATE_EX = u32 (*)(CARD_DATA* cardData, PIN_ID pinId, u32 flags, u8* pinData,
                                         u32 pinLength, u8** sessionPin, u32* sessionPinLength,
                                         u32* attemptsRemaining);
using PFN_CARD_CHANGE_AUTHENTICATOR_EX = u32 (*)(CARD_DATA* cardData, u32 flags, PIN_ID authenticatingPinId,
                                                 u8* authenticatingData, u32 authenticatingLength,
                                                 PIN_ID targetPinId, u8* targetData, u32 targetLength,
                                                 u32 retryCount, u32* attemptsRemaining);
using PFN_CARD_DEAUTHENTICATE_EX = u32 (*)(CARD_DATA* cardData, PIN_SET pinSet, u32 flags);
using PFN_CARD_GET_CONTAINER_PROPERTY = u32 (*)(CARD_DATA* cardData, u8 containerIndex,
                                                const char16_t* property, u8* data, u32 size, u32* length,
                                                u32 flags);
using PFN_CARD_SET_CONTAINER_PROPERTY = u32 (*)(CARD_DATA* cardData, u8 containerIndex,
                                                const char16_t* property, u8* data, u32 length, u32 flags);
using PFN_CARD_GET_PROPERTY = u32 (*)(CARD_DATA* cardData, const char16_t* property, u8* data, u32 size,
                                      u32* length, u32 flags);
using PFN_CARD_SET_PROPERTY = u32 (*)(CARD_DATA* cardData, const char16_t* property, u8* data, u32 length,
                                      u32 flags);
// Version 7.
using PFN_CARD_CREATE_CONTAINER_EX = u32 (*)(CARD_DATA* cardData, u8 containerIndex, u32 flags, u32 keySpec,
                                             u32 keySize, u8* keyData, PIN_ID pinId);
// The version-7 members of secure key injection and session keys, which
// neither side here calls: kept as untyped entries at their places.
using PFN_CARD_UNUSED_ENTRY = void (*)();

struct CARD_DATA {
  // Filled by the caller before CardAcquireContext.
  u32 dwVersion;
  u8* pbAtr;
  u32 cbAtr;
  char16_t* pwszCardName;
  PFN_CSP_ALLOC pfnCspAlloc;
  PFN_CSP_REALLOC pfnCspReAlloc;
  PFN_CSP_FREE pfnCspFree;
  PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
  PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
  PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
  void* pvCacheContext;
  PFN_CSP_PAD_DATA pfnCspPadData;
  PcscContext hSCardCtx;
  PcscHandle hScard;
  // The card module's own value and its functions, version 4.
  void* pvVendorSpecific;
  PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
  PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
  PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
  PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
  PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
  PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
  PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
  PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
  PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
  PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
  PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
  PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
  PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
  void* pvUnused3;
  void* pvUnused4;
  PFN_CARD_CREATE_FILE pfnCardCreateFile;
  PFN_CARD_READ_FILE pfnCardReadFile;
  PFN_CARD_WRITE_FILE pfnCardWriteFile;
  PFN_CARD_DELETE_FILE pfnCardDeleteFile;
  PFN_CARD_ENUM_FILES pfnCardEnumFiles;
  PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
  PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
  PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
  PFN_CARD_SIGN_DATA pfnCardSignData;
  PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
  PFN_CARD_CONSTRUCT_DH_AGREEMENT pfnCardConstructDHAgreement;
  // Version 5.
  PFN_CARD_DERIVE_KEY pfnCardDeriveKey;
  PFN_CARD_DESTROY_DH_AGREEMENT pfnCardDestroyDHAgreement;
  PFN_CSP_GET_DH_AGREEMENT pfnCspGetDHAgreement;
  // Version 6.
  PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
  PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
  PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
  PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
  PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
  PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
  PFN_CARD_GET_PROPERTY pfnCardGetProperty;
  PFN_CARD_SET_PROPERTY pfnCardSetProperty;
  // Version 7.
  PFN_CARD_UNUSED_ENTRY pfnCspUnpadData;
  PFN_CARD_UNUSED_ENTRY pfnMDImportSessionKey;
  PFN_CARD_UNUSED_ENTRY pfnMDEncryptData;
  PFN_CARD_UNUSED_ENTRY pfnCardImportSessionKey;
  PFN_CARD_UNUSED_ENTRY pfnCardGetSharedKeyHandle;
  PFN_CARD_UNUSED_ENTRY pfnCardGetAlgorithmProperty;
  PFN_CARD_UNUSED_ENTRY pfnCardGetKeyProperty;
  PFN_CARD_UNUSED_ENTRY pfnCardSetKeyProperty;
  PFN_CARD_UNUSED_ENTRY pfnCardDestroyKey;
  PFN_CARD_UNUSED_ENTRY pfnCardProcessEncryptedData;
  PFN_CARD_CREATE_CONTAINER_EX pfnCardCreateContainerEx;
};

// The places of the 64-bit layout: 8-byte pointers and handles, 4-byte
// words padded to the next pointer.
static_assert(offsetof(CARD_DATA, pbAtr) == 8);
static_assert(offsetof(CARD_DATA, cbAtr) == 16);
static_assert(offsetof(CARD_DATA, pwszCardName) == 24);
static_assert(offsetof(CARD_DATA, pfnCspAlloc) == 32);
static_assert(offsetof(CARD_DATA, pfnCspPadData) == 88);
static_assert(offsetof(CARD_DATA, hSCardCtx) == 96);
static_assert(offsetof(CARD_DATA, hScard) == 104);
static_assert(offsetof(CARD_DATA, pvVendorSpecific) == 112);
static_assert(offsetof(CARD_DATA, pfnCardDeleteContext) == 120);
static_assert(offsetof(CARD_DATA, pvUnused3) == 224);
static_assert(offsetof(CARD_DATA, pfnCardConstructDHAgreement) == 320);
static_assert(offsetof(CARD_DATA, pfnCardDeriveKey) == 328);
static_assert(offsetof(CARD_DATA, pfnCardGetChallengeEx) == 352);
static_assert(offsetof(CARD_DATA, pfnCspUnpadData) == 416);
static_assert(offsetof(CARD_DATA, pfnCardCreateContainerEx) == 496);
static_assert(sizeof(CARD_DATA) == 504);

// How much of the record a caller of each version owns: a member beyond
// these is not the caller's memory.
constexpr size_t kCardDataSizeVersionFour = offsetof(CARD_DATA, pfnCardDeriveKey);
constexpr size_t kCardDataSizeVersionFive = offsetof(CARD_DATA, pfnCardGetChallengeEx);
constexpr size_t kCardDataSizeVersionSix = offsetof(CARD_DATA, pfnCspUnpadData);
constexpr size_t kCardDataSizeVersionSeven = sizeof(CARD_DATA);

// The user names of CardAuthenticatePin and its kin.
constexpr char16_t kCardUserEveryone[] = u"anonymous";
constexpr char16_t kCardUserUser[] = u"user";
constexpr char16_t kCardUserAdmin[] = u"admin";

// Result codes of the interface beyond those PC/SC shares with pcsc-lite,
// with their Windows values (pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE
// the value of SCARD_E_UNEXPECTED).
constexpr u32 SCARD_E_UNKNOWN_CARD = 0x8010000D;
constexpr u32 SCARD_E_CARD_UNSUPPORTED = 0x8010001C;
constexpr u32 SCARD_E_UNEXPECTED = 0x8010001F;
constexpr u32 SCARD_E_UNSUPPORTED_FEATURE = 0x80100022;
constexpr u32 SCARD_E_DIR_NOT_FOUND = 0x80100023;
constexpr u32 SCARD_E_FILE_NOT_FOUND = 0x80100024;
constexpr u32 SCARD_E_WRITE_TOO_MANY = 0x80100028;
constexpr u32 SCARD_E_NO_KEY_CONTAINER = 0x80100030;
constexpr u32 SCARD_W_SECURITY_VIOLATION = 0x8010006A;
constexpr u32 SCARD_W_WRONG_CHV = 0x8010006B;
constexpr u32 SCARD_W_CHV_BLOCKED = 0x8010006C;
constexpr u32 ERROR_FILE_EXISTS = 80;
constexpr u32 ERROR_DIR_NOT_EMPTY = 145;
constexpr u32 ERROR_REVISION_MISMATCH = 0x51A;
