// The settings of the CryptoAPI provider: one record per process, built
// from section "CSP" of the shared configuration at the first use (under
// global lock 3) and kept until the process context goes. Changes of the
// configuration after that take effect in a new process.
//
// Log tags "CSP" and "Helper".
#pragma once

#include <string>

#include "core/Buffer.h"
#include "core/Types.h"

// "RequireTokenPresentMode": "wait" waits (value in milliseconds), "reload"
// reinitialises the token list (value in tries), anything else does not.
constexpr u8 kCspTokenPresentNone = 0;
constexpr u8 kCspTokenPresentWait = 1;
constexpr u8 kCspTokenPresentReload = 2;

// "AlgorithmInfo" without the key: four algorithms off.
constexpr char kCspDefaultAlgorithmInfo[] = "DES,off;MD5,off;ECDH,off;ECDSA,off";

struct CspSettings {
  bool enabled = false;                        // section "CSP" exists and is switched on
  u32 version = 0;                             // "ProviderVersion"; 0 reports the PKCS#11 library's
  u32 type = 1;                                // "ProviderType" (PROV_RSA_FULL)
  bool insertAllowed = false;                  // "DisableInsert" (default on), inverted
  bool randomAllowed = false;                  // "DisableRandom" (default on), inverted
  bool silentDisabled = false;                 // "DisableSilent"
  bool deleteAtNewKeySet = false;              // "DeleteAtNewKeySet"
  bool acceptBothKeySet = false;               // "AcceptBothKeySet"
  bool softAtNewKeySet = true;                 // "AllowSoftAtNewKeySet"
  bool verifySignature = false;                // "VerifySignature"
  bool storeContainerName = true;              // "StoreContainerName"
  bool checkUpdateCounter = false;             // "CheckUpdateCounter"
  bool loadMyself = false;                     // "LoadMyself"
  bool keepConnected = false;                  // "KeepConnected"
  bool noInternalContainerName = false;        // "NoInternalContainerName"
  u32 uniqueContainerName = 0;                 // "UniqueContainerName"
  u32 containerNameMode = 0;                   // "ContainerNameMode": 1 reader prefix, 2 cut at the blank
  u32 sortCertificate = 0;                     // "SortCertificate"
  bool blockDuringManagement = false;          // "BlockDuringManagement"
  bool rememberFailedAttempt = true;           // "RememberFailedAttempt"
  bool allowEmptyMemoryStore = true;           // "AllowEmptyMemoryStore"
  u32 allowCustomProperty = 0xFFFF;            // "AllowCustomProperty"
  u8 tokenPresentMode = kCspTokenPresentWait;  // "RequireTokenPresentMode", default "wait 3000"
  u32 tokenPresentValue = 3000;                // 24 bits
  std::string providerName;                    // "ProviderName", default the product name and " CSP"
  std::string algorithmInfo;       // "AlgorithmInfo", default "DES,off;MD5,off;ECDH,off;ECDSA,off"
  CBuffer defaultPin;              // "DefaultPin" (plain or protected), with its NUL; empty: none
  std::string friendlyName;        // "FriendlyName", default [PKCS11] "FriendlyName" or the template
  std::string allowCertificate;    // "AllowCertificate"
  u32 allowToken = 255;            // "AllowToken": token kinds
  std::string defaultCertificate;  // "DefaultCertificate"
  std::string otherStoreList;      // "OtherStoreList", default "TrustedPeople;addressbook"
};

// The record, or null without a process context or while the provider is
// off (no section "CSP", or it is switched off).
const CspSettings* CspGetSettings();
bool CspIsEnabled();
// The text is the configured provider name, exactly.
bool CspIsProviderName(const char* text);
// The provider name when it is shorter than the buffer, and the type.
bool CspGetProviderName(char* name, u32 length, u32* type);
// The product's name and " CSP", the name while none is configured.
std::string CspDefaultProviderName();
// Drops the record; the next use reads the configuration again (the
// context's release does this).
void CspFreeSettings();

// Sets "RequireTokenPresentMode" of the text into the record.
void CspParseTokenPresentMode(const char* text, CspSettings* settings);

// What the first build also sets up: the provider's handle tables, which
// their module registers.
using CspSettingsStep = void (*)();
void CspRegisterSettingsStep(CspSettingsStep step);
