// The CryptoAPI provider's own parameters and random numbers: what
// GetProvParam answers from the context, its token and the algorithm
// table; SetProvParam for everything but the two PINs (the key generation
// module keeps those and hands the rest here); GenRandom. A parameter the
// provider does not know goes to a verify context of the system's software
// provider, opened once per context.
//
// Each operation answers TRUE or FALSE with the thread's last error; texts
// and four-byte values follow the two-call rule.
//
// Log tag "CSP".
#pragma once

#include "core/Types.h"

struct CspContext;

constexpr u32 kCspPpEnumAlgs = 1;
constexpr u32 kCspPpEnumContainers = 2;
constexpr u32 kCspPpImpType = 3;
constexpr u32 kCspPpName = 4;
constexpr u32 kCspPpVersion = 5;
constexpr u32 kCspPpContainer = 6;
constexpr u32 kCspPpClientHwnd = 1;
constexpr u32 kCspPpKeysetSecDescr = 8;
constexpr u32 kCspPpProvType = 16;
constexpr u32 kCspPpUiPrompt = 21;
constexpr u32 kCspPpEnumAlgsEx = 22;
constexpr u32 kCspPpKeysetType = 27;
constexpr u32 kCspPpUniqueContainer = 36;
constexpr u32 kCspPpUseHardwareRng = 38;
constexpr u32 kCspPpKeySpec = 39;
constexpr u32 kCspPpUserCertStore = 42;
constexpr u32 kCspPpSmartCardReader = 43;
constexpr u32 kCspPpPinPromptString = 44;
constexpr u32 kCspPpSmartCardGuid = 45;
constexpr u32 kCspPpRootCertStore = 46;
constexpr u32 kCspPpWinStation = 0x80544200;
constexpr u32 kCspPpUserCertBuffer = 0x80544201;
constexpr u32 kCspPpRootCertBuffer = 0x80544202;
constexpr u32 kCspImplRemovable = 8;
constexpr u32 kCspContainerNameRoom = 256;

bool GetProvParam(u32 context, u32 param, u8* data, u32* length, u32 flags);
// Every parameter but PP_KEYEXCHANGE_PIN and PP_SIGNATURE_PIN; TRUE for
// parameters it does not know.
bool CspSetOtherProvParam(u32 context, u32 param, const u8* data, u32 flags);
// Refused (NTE_NOT_SUPPORTED) while [CSP] "DisableRandom" is on.
bool GenRandom(u32 context, u32 length, u8* buffer);

// The window that PP_CLIENT_HWND gave, the parent of the provider's
// dialogs; null when none was given.
void* CspParentWindow();

// The 16 bytes of PP_SMARTCARD_GUID for a token serial number.
void CspSmartCardGuid(const char* serial, u8 guid[16]);

// The context's verify context of the system's software provider, opened
// on first use; 0 when neither provider opens (the error left as the
// thread's last error). CspReleaseSystemProvider closes it.
uintptr_t CspSystemProvider(CspContext* context);
void CspReleaseSystemProvider(CspContext* context);

// Logs every PP_ENUMALGS_EX row of a verify context of the configured
// provider, acquired through CryptoAPI.
void CspLogProviderAlgorithms();
