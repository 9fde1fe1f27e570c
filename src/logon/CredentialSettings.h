// The settings of the logon code: section "CredentialProvider" and a few
// keys of "Service Mover", "Dialog Field" and "SmartCardReader", read
// through one configuration object of its own; values that differ per
// instance type; the mode word; the components, activation and blocked
// scenarios; the Windows registry values that the provider reads; and the
// libraries and services a type depends on.
//
// Instance types: 1 "std", 2 "crt", 3 "pwd", 4 "pin" (provider instances)
// and 5 "change", 6 "unlock", 7 "enroll", 8 "filter" (components).
//
// Log tag "CredentialProvider".
#pragma once

#include "core/Guid.h"
#include "core/Types.h"

class CConfig;

constexpr const char* kCredentialSection = "CredentialProvider";

// The provider's own class, {7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471A}.
constexpr GUID kClsidCredentialProvider = {0x7C3E91B4, 0x5D28, 0x4A6F,
                                           {0x8E, 0x13, 0x2B, 0x9F, 0x0C, 0x6D, 0x47, 0x1A}};

// Usage scenarios of Windows.
constexpr u32 kUsageScenarioLogon = 1;
constexpr u32 kUsageScenarioUnlock = 2;
constexpr u32 kUsageScenarioChangePassword = 3;
constexpr u32 kUsageScenarioCredUI = 4;
constexpr u32 kUsageScenarioPlap = 5;

// Bits of the mode word.
constexpr u32 kModeWrapping = 0x1;
constexpr u32 kModeDirectLoad = 0x2;
constexpr u32 kModeAllowGeneration2 = 0x4;
constexpr u32 kModeConvertUpnToSam = 0x8;
constexpr u32 kModeAllowNoUpn = 0x10;
constexpr u32 kModeSingleCertificate = 0x20;
constexpr u32 kModeRequireLogon = 0x80;
constexpr u32 kModeShowMultipleEmpty = 0x100;
constexpr u32 kModeSlimKerberos = 0x200;
constexpr u32 kModeUnprotectedPin = 0x400;
constexpr u32 kModeUnknownUseFirstSid = 0x800;
constexpr u32 kModeTileAlwaysPresent = 0x1000;
constexpr u32 kModeCachePollContext = 0x2000;
constexpr u32 kModeLookupSid = 0x4000;
constexpr u32 kModeFullWrapping = 0x8000;
constexpr u32 kModeAllowNoNeedPin = 0x10000;
constexpr u32 kModeAlwaysReportResult = 0x20000;
constexpr u32 kModeCertificateSid = 0x40000;
constexpr u32 kModeAutoCleanup = 0x80000;
constexpr u32 kModeAutoRelease = 0x100000;
constexpr u32 kModeWaitUpdateAtSetSelected = 0x200000;

// ---- The shared configuration object ----

// Obtains the object on first use and keeps it; true when there is one.
bool CredentialConfigOpen();
// The kept object (opened when needed), or null.
CConfig* CredentialConfig();
// Gives the object back; the next read obtains a fresh one.
void CredentialConfigRelease();

// ---- Typed reads (a default text is parsed like a stored value) ----

u32 CredentialGetFlag(const char* section, const char* key, u32 mask, bool defaultValue);
bool CredentialGetBool(const char* section, const char* key, const char* defaultText);
// Decimal or "0x" hexadecimal; 0 when missing and no default.
u32 CredentialGetDword(const char* section, const char* key, const char* defaultText);
// True when a non-empty value was copied (cut to the buffer).
bool CredentialGetText(const char* section, const char* key, char* buffer, u32 size, const char* defaultText);
// A new text (std::free), or null when missing or empty.
char* CredentialGetTextDup(const char* section, const char* key, const char* defaultText);
bool CredentialGetWideText(const char* section, const char* key, char16_t* buffer, u32 size,
                           const char* defaultText);

// ---- Instance types and type-prefixed values ----

// "?" for a number without a name.
const char* CredentialKindName(u32 type);
// The type whose name and ":" begin the item (exact case, the name shorter
// than the item); 0 for a plain item.
u32 CredentialKindFromPrefix(const char* item, u32 length);
// The value of the type in a ";" list: the text after the first ":" of the
// first item of that type, else the last plain item; false for neither.
bool CredentialKindTextOf(const char* list, u32 type, char* buffer, u32 size);
// The same on the [CredentialProvider] value of the key (or the default
// text when the key is missing).
bool CredentialGetKindText(u32 type, const char* key, char* buffer, u32 size, const char* defaultText);
char* CredentialGetKindTextDup(u32 type, const char* key, const char* defaultText);

// ---- The mode word ----

// The OR of the Mode* keys. "ModeWrapping" is a number, optionally with ","
// and a CLSID: 0 leaves wrapping off, 2 gives full wrapping (0x8001), any
// other number 0x1. Its CLSID goes to *clsid (an unparsable one stores
// zero); a value without CLSID leaves *clsid as it is.
u32 CredentialReadMode(GUID* clsid);
// The process's wrapping CLSID, which CredentialReadMode fills when given it.
GUID* CredentialWrappingClsid();

// ---- Components, activation, scenarios ----

bool IsCredentialComponentEnabled(u32 type);
// The scenario's name occurs in "BlockScenario" (default "PLAP").
bool IsScenarioBlocked(u32 scenario);
u32 CredentialGetActivateBits();
bool IsActivateForScenario(u32 scenario, u32 bits);
bool IsActivateForCredential(u32 scenario, u32 bits);

// ---- Other sections ----

// The low 4 bits of [Service Mover] "ModeTokenEvent".
u32 CredentialGetTokenEventMode();
// [SmartCardReader] "Poll" (default 999) divided by 3, kept within 99..999 ms.
u32 CredentialGetMonitorInterval();

// ---- Registry values of Windows ----

bool IsX509HintsNeeded();
bool IsLastLoggedOnProviderOurs();

// ---- Dependencies of a type ----

// Each library path of "DependLibrary" loaded (with the loader's signer
// check) and kept for the process's life; failed ones are dropped. The
// number of libraries loaded by this call.
u32 CredentialLoadDependLibraries(u32 type);
// Waits for or starts each item of "DependService"; false when one wait
// failed.
bool CredentialStartDependServices(u32 type);
