// "-extern sso ...": connects the tokens with an outside single-sign-on
// product. A token's Windows logon values (domain, user name, password) are
// kept in the cache service under the token's number, and a logon or logoff
// is handed to a notification function that the product exports from a
// library of its own, named on the command line by absolute path (a bare
// name lies in the installation folder). Linking this module registers it.
//
//   sso -set login  -number N -password P [-domain D] [-user U]
//   sso -push login (-number N | -slotid S) [...]
//   sso -send login (-number N | -slotid S) -library L -function F
//                   [-parameters shutdown,launch,timeout]
//   sso -send logoff -library L -function F [-parameters shutdown,timeout]
//
// "-password -" reads the password from standard input. The password is
// traced only by its length.
#pragma once

#include "core/Types.h"

// The kinds of the values kept under a token number (those of
// agent/service/CacheClient.h).
constexpr u32 kSsoKindPassword = 0x1000001;
constexpr u32 kSsoKindUser = 0x4000001;
constexpr u32 kSsoKindDomain = 0x8000001;
constexpr u32 kSsoKindPushed = 0x80000001;

// A counted UTF-16 string as the notification function gets it: lengths
// in bytes without the terminator (which follows all the same).
struct SsoCountedText {
  u16 length;
  u16 maximumLength;
  char16_t* buffer;
};

// The logon record handed to the logon notification (the layout of an
// interactive logon of message type 2).
struct SsoLogonRecord {
  u32 messageType;
  SsoCountedText domain;
  SsoCountedText user;
  SsoCountedText password;
};

// The notification functions: 0 is success.
using SsoLogonNotify = u32 (*)(const SsoLogonRecord* record, u32 shutdownFlag, u32 launchFlag, u32 timeout);
using SsoLogoffNotify = u32 (*)(u32 shutdownFlag, u32 timeout);

// The text after "-extern ": "sso " (any case) and a sub-command. True on
// success; an unknown sub-command fails.
bool SsoCommand(const char* text);
// The text from "-send" on.
bool SsoSend(const char* options);
// The texts after "-set login " and "-push login ".
bool SsoSetLogin(const char* options);
bool SsoPushLogin(const char* options);

// The token number of "-number" (blanks removed, a braced GUID text as its
// 32 hex digits in binary byte order) or, where allowed, of "-slotid" (the
// serial number of that slot's token in the token list). False, with a
// reason for the failure line, when there is none or it is malformed.
bool SsoGetTokenNumber(const char* options, bool allowSlot, char* buffer, u32 size);
// Field index of the comma-separated "-parameters" numbers; 0 when missing.
u32 SsoGetParameter(const char* options, u32 index);
