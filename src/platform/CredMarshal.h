// The credential-marshalling functions of the advapi32 stand-in: the
// published "@@" text form that names a credential where a user name is
// expected. "@@", a type letter ('A' + type), then the credential's bytes
// in 6-bit groups, least significant bits first, of the alphabet
// "A-Z a-z 0-9 # -": a certificate credential is its 20-byte SHA-1
// thumbprint (27 characters), a user-name target credential the name's
// byte length as 4 bytes and then the UTF-16 name. The results are freed
// with CredFree.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kCertCredential = 1;
constexpr u32 kUsernameTargetCredential = 2;
constexpr u32 kCertHashLength = 20;

struct WinCertCredentialInfo {
  u32 cbSize;  // sizeof, 24
  u8 rgbHashOfCert[kCertHashLength];
};

struct WinUsernameTargetCredentialInfo {
  char16_t* userName;
};

const PlatformFunction* PlatformCredMarshalFunctions(u32* count);
