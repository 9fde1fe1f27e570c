// The work of the ten authentication functions of CARD_DATA: PIN logins by
// role, the administrator's challenge and response, session PINs, PIN
// change and unblock, and logout, each on the PKCS#11 session of its role.
// Run inside the minidriver's entry frame.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

class CMiniDriverContext;

// Flags of the authentication calls.
constexpr u32 kMdAuthChallengeResponse = 0x1;
constexpr u32 kMdAuthPin = 0x2;
constexpr u32 kMdAuthSilent = 0x40;
constexpr u32 kMdAuthGenerateSessionPin = 0x10000000;
constexpr u32 kMdAuthSessionPin = 0x20000000;
// Flags of PIN changes.
constexpr u32 kMdPinUnblock = 0x1;
constexpr u32 kMdPinChange = 0x2;
// Added to the user type of a login: the PIN data answers the last challenge.
constexpr u32 kMdLoginWithResponse = 0x80000000;
constexpr u32 kMdAttemptsUnknown = 0xFFFFFFFF;

// The tries left of the user type on the session's token: the device-error
// byte when the card told it, else from the token flags.
u32 MiniDriverPinAttemptsLeft(CMiniDriverContext* context, u32 userType, u32 session);

u32 MiniDriverAuthenticatePin(CMiniDriverContext* context, const char16_t* user, const u8* pin, u32 length,
                              u32* attempts);
u32 MiniDriverAuthenticateEx(CMiniDriverContext* context, PIN_ID pinId, u32 flags, const u8* pinData,
                             u32 length, u8** sessionPin, u32* sessionLength, u32* attempts);
u32 MiniDriverGetChallengeEx(CMiniDriverContext* context, PIN_ID pinId, u8** challenge, u32* length,
                             u32 flags);
u32 MiniDriverChangeAuthenticator(CMiniDriverContext* context, const char16_t* user, const u8* current,
                                  u32 currentLength, const u8* next, u32 nextLength, u32 retryCount,
                                  u32 flags, u32* attempts);
u32 MiniDriverChangeAuthenticatorEx(CMiniDriverContext* context, u32 flags, PIN_ID authenticating,
                                    const u8* authData, u32 authLength, PIN_ID target, const u8* targetData,
                                    u32 targetLength, u32 retryCount, u32* attempts);
u32 MiniDriverUnblockPin(CMiniDriverContext* context, const char16_t* user, const u8* authData,
                         u32 authLength, const u8* newPin, u32 newLength, u32 retryCount, u32 flags);
u32 MiniDriverDeauthenticate(CMiniDriverContext* context, const char16_t* user, u32 flags);
u32 MiniDriverDeauthenticateEx(CMiniDriverContext* context, PIN_SET pins, u32 flags);
