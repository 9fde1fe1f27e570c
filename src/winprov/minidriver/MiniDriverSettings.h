// The minidriver's settings: one record per process, read from section
// "MiniDriver" at the first use and kept with the process context. The host
// and consistency rules of every new context change it for the rest of the
// process. Other parts read the provider name and type and the
// card-registration values from it.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"

class CMiniDriverContext;

constexpr u32 kMiniDriverLowestVersion = 4;
constexpr u32 kMiniDriverHighestVersion = 7;

struct MiniDriverSettings {
  bool enabled;                 // section "MiniDriver" present and switched on
  char* providerName;           // "ProviderName", owned
  u32 providerType;             // "ProviderType"
  char* registerCardPrefix;     // "RegisterCardPrefix", owned, null when absent
  u32 version;                  // "Version", 4..7
  u32 sortCertificate;          // "SortCertificate"
  bool guidKeyId;               // "GuidKeyId"
  bool replaceCertificate;      // "ReplaceCertificate"
  bool ignoreFileCMap;          // "IgnoreFileCMap"
  bool ignoreFileCardCF;        // "IgnoreFileCardCF"
  bool ignoreLogout;            // "IgnoreLogout"
  bool fileCacheDisable;        // "FileCacheDisable"
  bool pinCacheDisable;         // "PinCacheDisable"
  bool pinCacheNonRep;          // "PinCacheNonRep"
  u32 pinCacheTimeout;          // "PinCacheTimeout"
  bool readOnly;                // "ReadOnly"
  u32 writeBlockSize;           // "WriteBlockSize"
  u32 keyMaxSize;               // "KeyMaxSize"
  u32 keyMinSize;               // "KeyMinSize"
  bool useSuppliedPadding;      // "UseSuppliedPadding"
  bool useExternCardCF;         // "UseExternCardCF"
  bool keyGeneration;           // "KeyGeneration"
  bool certificateCompression;  // "CertificateCompression"
  bool writePublicKey;          // "WritePublicKey"
  bool checkFileCMap;           // "CheckFileCMap"
  bool noPkcs11Keys;            // "NoPkcs11Keys"
  bool noPkcs11Certificate;     // "NoPkcs11Certificate"
  char* allowCertificate;       // "AllowCertificate", owned, null when absent
  u32 allowToken;               // "AllowToken"
};

// The record while the minidriver is enabled, else null. The first call
// builds it from the shared configuration; a missing configuration leaves
// every default (and the minidriver off).
MiniDriverSettings* MiniDriverGetSettings();
// Frees the record with its texts; the next use reads the configuration
// again. The release of the process context calls it.
void MiniDriverFreeSettings();

// The rules every new context applies to the process-wide record: a card
// checker host ("cmck.exe") and the combinations that cannot work together.
void MiniDriverApplyHostRules(MiniDriverSettings* settings);
// One line per value, while message tracing is on.
void MiniDriverLogSettings(const MiniDriverSettings* settings);

// The context's fixed property values and the PIN information of its
// slots' roles, from the settings and the bound token: at every new context
// and re-attachment.
void MiniDriverComputeProperties(CMiniDriverContext* context);
