// Operating-system facade: names of this machine and its user.
#pragma once

#include "core/Types.h"

// Account name of the effective user. Linux has no user-principal name, so
// this is the plain account name.
bool OsGetUserName(char* buffer, u32 size);
// Hardware address of the first network interface that has an IPv4 address
// other than 0.0.0.0 and a non-zero hardware address, as upper-case hex
// pairs joined by ':'; false when there is none.
bool OsGetMacAddress(char* buffer, u32 size);

// The user name in the given GetUserNameExW format (0 counts as 8), then
// in format 2. A Linux account has one name in every form, so each format
// gives what OsGetUserName gives.
bool OsGetUserNameFormat(char* buffer, u32 size, u32 format);

// The SID of an account. Linux accounts have none, so the SID stands in as
// S-1-5-21-0-0-0-<uid> for a user and S-1-5-21-0-0-1-<gid> for a group
// named like no user; the well-known "Administrators" (and
// "BUILTIN\Administrators") is S-1-5-32-544. A "DOMAIN\" prefix is
// ignored; a user principal name of the stand-ins' directory
// (platform/PlatformDirectory.h) stands for its account, any other
// "@domain" suffix is ignored. Text form (text true): "S-..." copied when shorter than *size,
// and *size becomes its length. Binary form: copied when *size is at least
// the SID's length, the rest of the buffer zero-filled, *size becomes the
// length. False for an empty or unknown name.
bool OsGetAccountSid(const char* account, u8* buffer, u32* size, bool text);
// The text form of a binary SID (revision, 6-byte authority, sub-authorities).
bool OsFormatSid(const u8* sid, u32 length, char* buffer, u32 size);

// The effective user id: the account the kernel checks this process as.
u32 OsGetUserId();

// Administrator rights: the effective user is root (euid 0).
bool OsIsAdministrator();
// Membership of the administrators (S-1-5-32-544) in the caller's token:
// also euid 0, as a non-elevated administrator's token does not carry it.
bool OsIsAdminGroupMember();

// The bytes as upper-case hex pairs joined by ':'; empty and false when the
// size is below count * 3 or every byte is 0.
bool OsFormatHexPairs(const u8* bytes, u32 count, char* buffer, u32 size);
