// The provider's NTE_ codes and the Win32 codes that CryptoAPI callers
// expect in their place.
#pragma once

#include "core/Types.h"

constexpr u32 kNteBadUid = 0x80090001;
constexpr u32 kNteBadHash = 0x80090002;
constexpr u32 kNteBadKey = 0x80090003;
constexpr u32 kNteBadData = 0x80090005;
constexpr u32 kNteBadSignature = 0x80090006;
constexpr u32 kNteBadAlgid = 0x80090008;
constexpr u32 kNteBadFlags = 0x80090009;
constexpr u32 kNteBadType = 0x8009000A;
constexpr u32 kNteNoMemory = 0x8009000E;
constexpr u32 kNtePerm = 0x80090010;
constexpr u32 kNteBadKeyset = 0x80090016;
constexpr u32 kNteNotFound = 0x80090011;
constexpr u32 kNteFail = 0x80090020;
constexpr u32 kNteSilentContext = 0x80090022;
constexpr u32 kNteInvalidHandle = 0x80090026;
constexpr u32 kNteInvalidParameter = 0x80090027;
constexpr u32 kNteBufferTooSmall = 0x80090028;
constexpr u32 kNteNotSupported = 0x80090029;
constexpr u32 kNteNoMoreItems = 0x8009002A;
constexpr u32 kNteInternalError = 0x8009002D;
// The smart-card codes of a PIN given through the providers.
constexpr u32 kScardWWrongChv = 0x8010006B;
constexpr u32 kScardWChvBlocked = 0x8010006C;

// Win32 codes the provider sets itself.
constexpr u32 kCspErrorMaxSessionsReached = 353;
constexpr u32 kCspErrorFunctionFailed = 1627;
constexpr u32 kCspErrorCancelled = 1223;

// The Win32 code of an NTE_ code; any other code unchanged.
u32 CspErrorToWin32(u32 code);
// The smart-card code of a PIN's PKCS#11 result: a wrong PIN (0xA0, 0xA1)
// SCARD_W_WRONG_CHV, a blocked one (0xA4) SCARD_W_CHV_BLOCKED, already
// logged in (0x100) 0, anything else NTE_INTERNAL_ERROR.
u32 KspPinResultToScard(u32 result);
