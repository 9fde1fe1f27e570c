// The key storage provider's settings: one record per process, read from
// section "KSP" of the shared configuration at the first use (under global
// lock 5) together with the provider's handle table and call lock, and
// kept until the process context goes. Changes of the configuration after
// that take effect in a new process.
//
// Log tags "KSP" and "Helper".
#pragma once

#include <string>

#include "core/Types.h"

// The flag bits, each a key of section "KSP".
constexpr u32 kKspDisableSilent = 0x01;   // "DisableSilent"
constexpr u32 kKspUseInternalPin = 0x02;  // "UseInternalPin", on by default
constexpr u32 kKspNoSlotIdInName = 0x04;  // "NoSlotIdInName"
constexpr u32 kKspUseKeyIdAsName = 0x08;  // "UseKeyIdAsName"
constexpr u32 kKspNoCheckEvent = 0x10;    // "NoCheckEvent"
constexpr u32 kKspRegisterCardCsp = 0x20; // "RegisterCardCSP"
constexpr u32 kKspUseLimitReader = 0x40;  // "UseLimitReader"
constexpr u32 kKspUseAutoCorrect = 0x80;  // "UseAutoCorrect"

constexpr u32 kKspDefaultMaxContext = 512;

struct KspSettings {
  bool enabled = true;                 // section "KSP" is allowed
  bool loadMyself = false;             // "LoadMyself"
  bool keepConnected = false;          // "KeepConnected"
  u32 maxContext = kKspDefaultMaxContext;  // "MaxContext"; below 10 means 512
  u32 flags = kKspUseInternalPin;      // the flag bits above
  u32 implementationType = 11;         // "ImplementationType"
  std::string providerName;            // "ProviderName", placeholders expanded
  std::string allowCertificate;        // "AllowCertificate"
  u32 allowToken = 255;                // "AllowToken"
  u32 sortCertificate = 0;             // "SortCertificate"
  bool blockDuringManagement = false;  // "BlockDuringManagement"
  bool allowEmptyMemoryStore = true;   // "AllowEmptyMemoryStore"
  std::string friendlyName;            // "FriendlyName", else [PKCS11] "FriendlyName", else the template
  bool ignoreLogout = false;           // "IgnoreLogout"
};

// The record while it exists and is enabled.
const KspSettings* KspGetSettings();
// Creates the record on first use; with any the record is returned also
// when it says disabled. Null without a process context.
const KspSettings* KspLoadSettings(bool any);
// The product's display name and " KSP".
std::string KspDefaultProviderName();
// The configured name, also of a disabled record, else the default name;
// UTF-16, the caller frees it (std::free). Null when out of memory.
char16_t* KspGetProviderName();
// Releases the handle table and frees the record; the next use reads the
// configuration again (the context's release does this).
void KspFreeSettings();
