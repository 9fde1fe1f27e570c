// Stand-in for the advapi32 functions beyond the registry: the legacy
// CryptoAPI, three security functions and (from platform/EventLog.h) the
// event-source functions, with the Windows calling conventions and codes.
//
// CryptoAPI: the router of platform/ProviderRouter.h, to the registered
// providers and the stand-in's own software provider of verification
// contexts.
//
// Security: accounts are the local POSIX accounts; an account's security
// identifier is "S-1-22-1-<uid>" (the form used for Unix users elsewhere);
// a "user@domain" name is the account of that principal name in the
// stand-ins' directory (platform/PlatformDirectory.h).
// A security descriptor is this module's own record (freed with LocalFree,
// i.e. std::free) holding the owner and the mode bits that a named object
// gets: the SDDL text's allow entries for the owner ("OW", "CO", "IU": on
// this platform the interactive user is the process's own account) give
// the owner bits, entries for everyone ("WD", "AU", "BU") give the group
// and other bits, and the system accounts ("SY", "LS", "NS", "BA", "LA")
// need none, since root passes every mode check. Deny entries remove bits.
// The default text of the library thus leaves an object to its owner and
// root only.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// Handle types of the CryptoAPI (ULONG_PTR).
using WinCryptProv = uintptr_t;
using WinCryptKey = uintptr_t;
using WinCryptHash = uintptr_t;

constexpr u32 kWinCryptVerifyContext = 0xF0000000;
constexpr u32 kWinCryptNewKeyset = 0x8;
constexpr u32 kWinCryptMachineKeyset = 0x20;
constexpr u32 kWinCryptSilent = 0x40;
constexpr u32 kWinPpClientHwnd = 1;
constexpr u32 kWinPpEnumContainers = 2;
constexpr u32 kWinPpKeyExchangePin = 32;
constexpr u32 kWinPpSignaturePin = 33;
constexpr u32 kWinPpUserCertStore = 42;
constexpr u32 kWinPpSmartCardGuid = 45;
constexpr u32 kWinKpIv = 1;
constexpr u32 kWinKpEffectiveKeylen = 19;
constexpr u32 kWinKpCertificate = 26;
constexpr u32 kWinCalgRsaKeyx = 0xA400;
constexpr u32 kWinHpAlgid = 1;
constexpr u32 kWinHpHashVal = 2;
constexpr u32 kWinHpHashSize = 4;
constexpr u32 kWinCalgMd5 = 0x8003;
constexpr u32 kWinCalgSha1 = 0x8004;
constexpr u32 kWinCalgSha256 = 0x800C;
constexpr u32 kWinCalgSha384 = 0x800D;
constexpr u32 kWinCalgSha512 = 0x800E;

constexpr u32 kWinNteBadKey = 0x80090003;
constexpr u32 kWinNteBadHash = 0x80090002;
constexpr u32 kWinNteBadHashState = 0x8009000B;
constexpr u32 kWinNteBadType = 0x8009000A;
constexpr u32 kWinNteBadAlgid = 0x80090008;
constexpr u32 kWinNteBadUid = 0x80090001;
constexpr u32 kWinNteNoKey = 0x8009000D;
constexpr u32 kWinNteBadKeyset = 0x80090016;
constexpr u32 kWinNteBadFlags = 0x80090009;
constexpr u32 kWinNteNoMemory = 0x8009000E;
constexpr u32 kWinNteFail = 0x80090020;
constexpr u32 kWinErrorMoreData = 234;
constexpr u32 kWinErrorInsufficientBuffer = 122;
constexpr u32 kWinErrorNoneMapped = 1332;
constexpr u32 kWinErrorInvalidSid = 1337;
constexpr u32 kWinErrorUnknownRevision = 1305;
constexpr u32 kWinSddlRevision1 = 1;
constexpr u32 kWinSidTypeUser = 1;

// The mode bits (0 to 0777) of a descriptor made by
// ConvertStringSecurityDescriptorToSecurityDescriptorW; false for anything
// else (the caller then keeps its own default).
bool PlatformSecurityDescriptorMode(const void* descriptor, u32* mode);
// The owner's uid of such a descriptor.
bool PlatformSecurityDescriptorOwner(const void* descriptor, u32* uid);

// Security identifiers: the byte length of a binary SID (0 when it is not
// well formed), its "S-1-..." text, and the binary form of a text.
u32 PlatformSidLength(const void* sid);
bool PlatformSidToText(const void* sid, std::string* text);
bool PlatformSidFromText(const char* text, std::vector<u8>* sid);

// Every function offered under the name "advapi32": the registry
// functions of platform/Registry.h, the event-source functions of
// platform/EventLog.h and the functions above, in one table.
const PlatformFunction* PlatformAdvapi32Functions(u32* count);
