// Stand-in for the Windows data protection (CryptProtectData and
// CryptUnprotectData, CredProtectW and CredUnprotectW): AES-256-GCM under a
// key that only its owner can read.
//
// Keys: 32 random bytes, created on first use (never replaced once there):
//   per user   <per-user state root>/dataprotection.key   mode 0600, owned by the user
//   machine    <machine state root>/dataprotection-machine.key   mode 0600, owned by root
// A key file with another owner or with rights for group or others is
// refused, so the machine scope is open to the administrator (euid 0) only.
//
// Protected blob: "VDP" 0x01, scope (0 user, 1 machine), 12-byte nonce,
// ciphertext, 16-byte tag; the first five bytes are the additional data of
// the tag. A blob of the other scope, of another user's key or changed in
// any byte fails with ERROR_INVALID_DATA.
// The credential form of CredProtectW is "@@V" followed by the Base64 text
// of a user-scope blob.
#pragma once

#include "core/Types.h"

constexpr u32 kCryptProtectUiForbidden = 0x1;
constexpr u32 kCryptProtectLocalMachine = 0x4;

// Windows codes set as the thread's last error on failure.
constexpr u32 kDataProtectionErrorAccessDenied = 5;
constexpr u32 kDataProtectionErrorInvalidData = 13;
constexpr u32 kDataProtectionErrorInvalidParameter = 87;
constexpr u32 kDataProtectionErrorInsufficientBuffer = 122;

// A new blob (std::free) of the bytes; machine scope with
// kCryptProtectLocalMachine, else the current user's.
bool PlatformCryptProtectData(const u8* data, u32 length, u32 flags, u8** out, u32* outLength);
// The bytes of a blob, as a new buffer (std::free) with a zero byte behind
// them. The scope comes from the blob; asking for machine scope with a user
// blob (or the reverse) fails.
bool PlatformCryptUnprotectData(const u8* blob, u32 length, u32 flags, u8** out, u32* outLength);

// The credential text (count units, the terminator included when present)
// protected for the current user into output, whose unit count *outputCount
// gives; *outputCount becomes the units written with the terminator, or the
// units needed (error 122) when they do not fit. asSelf is accepted for the
// caller's sake: every protection here is the calling user's.
bool PlatformCredProtect(bool asSelf, const char16_t* text, u32 count, char16_t* output, u32* outputCount);
// The reverse of PlatformCredProtect, with the same output rule.
bool PlatformCredUnprotect(bool asSelf, const char16_t* text, u32 count, char16_t* output, u32* outputCount);
