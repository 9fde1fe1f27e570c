/*
 * Carries out the PIN operations of the card interface on PKCS#11 sessions: login, challenge, PIN
 * change, unblocking and logout. Calls that take a user name mostly turn it into a role and go on
 * to the matching Ex call; unblocking by name does its own work. They share the context, where
 * challengeIssued must be set before a response is accepted and authenticated holds one bit for
 * each PIN logged in. When a login or change fails, the tries left decide between a wrong and a
 * blocked PIN.
 */
#include "winprov/minidriver/MiniDriverPinCalls.h"

#include "core/Encoding.h"
#include "core/MdNames.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverSettings.h"
#include "winprov/minidriver/MiniDriverTable.h"

namespace {

// The flags MiniDriverAuthenticateEx accepts; a call with a bit outside this set is refused.
constexpr u32 kAuthFlags =
    kMdAuthChallengeResponse | kMdAuthPin | kMdAuthSilent | kMdAuthGenerateSessionPin | kMdAuthSessionPin;
// The bit in a PIN's pinStrength entry that permits session PINs, both for making one and for
// logging in with one.
constexpr u32 kSessionPinStrength = 2;
constexpr u32 kChallengeLength = 8;
// The highest device counter believed; a larger value is treated as no counter, and the token
// flags decide.
constexpr u32 kMaxDeviceTries = 9;
// The largest PIN set accepted. Passed as a whole, it also makes the logout check each session for
// a login first.
constexpr u32 kAllPins = 0xFF;
// What the PKCS#11 layer answers when the card cannot be asked at all.
constexpr u32 kCodeUserTypeInvalid = 6;
constexpr u32 kShownUser = 132;

const CK_FUNCTION_LIST* Functions() { return HelperPkcs11GetFunctions(); }

u32 Invalid(const char* message) {
  TraceMessage("%s", message);
  return SCARD_E_INVALID_PARAMETER;
}

// The range test comes first, so an id above kMaxPinId is simply not in the list.
bool InPinList(const CMiniDriverContext* context, u32 pinId) {
  return pinId <= kMaxPinId && (context->pinList & PinSetOf(pinId)) != 0;
}

bool SessionPinsAllowed(const CMiniDriverContext* context, u32 pinId) {
  return pinId <= kMaxPinId && (context->pinStrength[pinId] & kSessionPinStrength) != 0;
}

// An id out of range counts as an ordinary alphanumeric PIN, so it takes neither the external nor
// the challenge/response path.
u32 PinType(const CMiniDriverContext* context, u32 pinId) {
  return pinId <= kMaxPinId ? context->pinInfo[pinId].PinType : AlphaNumericPinType;
}

u32 UserTypeOf(u32 pinId) { return pinId == ROLE_ADMIN ? CKU_SO : CKU_USER; }

// A wrong PIN, or none left.
u32 LoginFailure(CMiniDriverContext* context, u32 userType, u32 session, u32* attempts) {
  // Asked after the failed try. Only a count of 0 means blocked; an unknown count is reported as a
  // wrong PIN.
  const u32 left = MiniDriverPinAttemptsLeft(context, userType, session);
  if (attempts) *attempts = left;
  return left == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
}

}  // namespace

// Prefers the card's own counter, which the layer passes in ulDeviceError, and falls back on the
// token's PIN flags. The session information comes first because it names the slot whose token is
// asked.
u32 MiniDriverPinAttemptsLeft(CMiniDriverContext* /*context*/, u32 userType, u32 session) {
  const CK_FUNCTION_LIST* f = Functions();
  CK_SESSION_INFO info{};
  // All ones asks the layer for the card's own counter.
  info.ulDeviceError = kMdAttemptsUnknown;
  CK_TOKEN_INFO token{};
  if (!f || !f->C_GetSessionInfo || !f->C_GetTokenInfo || f->C_GetSessionInfo(session, &info) != CKR_OK ||
      f->C_GetTokenInfo(info.slotID, &token) != CKR_OK) {
    return kMdAttemptsUnknown;
  }
  // PKCS#11 token flags can show that the SO PIN is locked; short of that, no number is given for
  // it.
  if (userType == CKU_SO) return (token.flags & CKF_SO_PIN_LOCKED) ? 0 : kMdAttemptsUnknown;
  if (userType != CKU_USER) return kMdAttemptsUnknown;
  // The counter is the low byte, and only 1 to 9 is taken: 0x105 gives 5 and is returned, while
  // 0x110 gives 16 and leaves the answer to the flags. A low byte of 0 goes there too, so 0 is
  // reported only when the token says the PIN is locked.
  u32 left = static_cast<u32>(info.ulDeviceError & 0xFF);
  if (info.ulDeviceError == kMdAttemptsUnknown || left < 1 || left > kMaxDeviceTries) {
    if (token.flags & CKF_USER_PIN_LOCKED) {
      left = 0;
    } else if (token.flags & CKF_USER_PIN_FINAL_TRY) {
      left = 1;
    } else if (token.flags & CKF_USER_PIN_COUNT_LOW) {
      left = 2;
    } else {
      // With no warning flag set the exact count is not known, and 3 is assumed.
      left = 3;
    }
  }
  TraceMessage("MD - User pin attempts left: %u", left);
  return left;
}

// Plain PIN login by user name. It passes no session PIN buffers, and the fixed flag asks for
// none.
u32 MiniDriverAuthenticatePin(CMiniDriverContext* context, const char16_t* user, const u8* pin, u32 length,
                              u32* attempts) {
  u32 role = 0;
  const u32 rv = MiniDriverRoleFromName(user, &role);
  if (rv != SCARD_S_SUCCESS) return rv;
  return MiniDriverAuthenticateEx(context, role, kMdAuthPin, pin, length, nullptr, nullptr, attempts);
}

// Checks the input, decrypts a session PIN if one was given, logs in, and then either marks the
// PIN as authenticated or returns a new session PIN. The session is fetched first because it also
// yields the user type that the login and the count of tries need.
u32 MiniDriverAuthenticateEx(CMiniDriverContext* context, PIN_ID pinId, u32 flags, const u8* pinData,
                             u32 length, u8** sessionPin, u32* sessionLength, u32* attempts) {
  TraceMessage("MD - PIN id %u (flags 0x%.8X)", pinId, flags);
  u32 session = 0;
  u32 userType = 0;
  u32 rv = context->GetSession(pinId, &session, &userType);
  if (rv != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to get session");
    return rv;
  }
  const bool sessionPinIn = (flags & kMdAuthSessionPin) != 0;
  // The length limit applies to a plain PIN only; a session PIN arrives encrypted and is unpacked
  // further down.
  if (!sessionPinIn && (!pinData || length > kMiniDriverMaxPin)) return Invalid("MD - Bad pin data");
  const bool external = PinType(context, pinId) == ExternalPinType;
  // An empty PIN is answered here without a login, so the card is not asked. Only an external PIN
  // may be empty.
  if ((!pinData || length == 0) && !external) {
    TraceMessage("MD - Bad pin data (empty)");
    return (flags & kMdAuthChallengeResponse) ? SCARD_E_INVALID_PARAMETER : SCARD_W_WRONG_CHV;
  }
  // A session PIN cannot be used to log in and be generated in the same call.
  if ((flags & ~kAuthFlags) != 0 || (sessionPinIn && (flags & kMdAuthGenerateSessionPin)))
    return Invalid("MD - Bad flags");
  // The PIN's type can demand a response even when the caller did not set the flag. The flag is
  // then added, so the later steps test one place only.
  if ((flags & kMdAuthChallengeResponse) || PinType(context, pinId) == ChallengeResponsePinType) {
    if (!context->challengeIssued) {
      TraceMessage("MD - No challenge generated");
      return SCARD_W_WRONG_CHV;
    }
    flags |= kMdAuthChallengeResponse;
  }
  u8 pin[kMiniDriverMaxPin];
  u32 pinLength = length;
  // Points at the caller's bytes until a session PIN has been decrypted into the local buffer.
  const u8* loginPin = pinData;
  if (sessionPinIn) {
    if (!SessionPinsAllowed(context, pinId)) {
      TraceMessage("MD - Session pin not supported");
      // From here on each way out calls RegisterCertificates, as the normal end does; the earlier
      // refusals do not.
      context->RegisterCertificates(nullptr, 0);
      return SCARD_E_UNSUPPORTED_FEATURE;
    }
    if (context->DecryptSessionPin(pinData, length, pin, &pinLength) != SCARD_S_SUCCESS) {
      context->RegisterCertificates(nullptr, 0);
      return LoginFailure(context, userType, session, attempts);
    }
    loginPin = pin;
  }
  // The user type now carries an extra bit for MiniDriverLogin. It must be taken off again before
  // the tries are counted, since that call compares the type with CKU_SO and CKU_USER exactly and
  // would otherwise answer "unknown".
  if (flags & kMdAuthChallengeResponse) userType |= kMdLoginWithResponse;
  // A null PIN is the PKCS#11 way to leave the entry to the reader or another protected path.
  if (external && pinLength == 0) loginPin = nullptr;
  const CK_RV login = MiniDriverLogin(context, session, userType, loginPin, loginPin ? pinLength : 0);
  if (login != CKR_OK) {
    TraceMessage("MD - Failed to login session");
    rv = SCARD_W_WRONG_CHV;
  } else if (!(flags & kMdAuthGenerateSessionPin)) {
    // A login made to generate a session PIN does not mark the PIN as authenticated.
    context->authenticated |= PinSetOf(pinId);
  }
  // rv is still success from GetSession unless the login failed, so this one test covers every
  // login error.
  if (rv == SCARD_W_WRONG_CHV) {
    rv = LoginFailure(context, userType & ~kMdLoginWithResponse, session, attempts);
  } else if (flags & kMdAuthGenerateSessionPin) {
    if (!sessionPin || !sessionLength) {
      rv = Invalid("MD - Bad session pin buffer");
    } else if (!SessionPinsAllowed(context, pinId)) {
      TraceMessage("MD - Session pin not supported");
      rv = SCARD_E_UNSUPPORTED_FEATURE;
    } else {
      // Made from the same bytes the card has just accepted, which may be none for an external
      // PIN.
      rv = context->EncryptSessionPin(loginPin, loginPin ? pinLength : 0, sessionPin, sessionLength);
    }
  }
  // The buffer may hold the decrypted session PIN, so it is wiped once neither the login nor the
  // encryption needs it.
  SecureWipe(pin, sizeof pin);
  context->RegisterCertificates(nullptr, 0);
  return rv;
}

// Gives the caller 8 random bytes from the admin role's session. The block comes from
// context->Alloc and passes to the caller on success; the failures after the allocation free it
// and leave the outputs null and 0.
u32 MiniDriverGetChallengeEx(CMiniDriverContext* context, PIN_ID pinId, u8** challenge, u32* length,
                             u32 flags) {
  // Whatever happens, the next call may answer.
  context->challengeIssued = 1;
  if (pinId != ROLE_ADMIN || !challenge || !length || flags != 0) return Invalid("MD - Bad parameter");
  *challenge = nullptr;
  *length = 0;
  u8* block = static_cast<u8*>(context->Alloc(kChallengeLength));
  if (!block) {
    TraceMessage("MD - Out of memory");
    return SCARD_E_NO_MEMORY;
  }
  u32 session = 0;
  const u32 rv = context->GetSession(ROLE_ADMIN, &session, nullptr);
  if (rv != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to get session");
    context->Free(block);
    return rv;
  }
  if (!context->dotNetModel) MiniDriverPinAttemptsLeft(context, CKU_USER, session);
  const CK_FUNCTION_LIST* f = Functions();
  // A missing or failing random generator is reported as a feature the card does not support.
  if (!f || !f->C_GenerateRandom || f->C_GenerateRandom(session, block, kChallengeLength) != CKR_OK) {
    TraceMessage("MD - Failed to generate random");
    context->Free(block);
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  *challenge = block;
  *length = kChallengeLength;
  return SCARD_S_SUCCESS;
}

// The role is passed both as the authenticating PIN and as the target, which is what a change
// requires. The flags are only checked here; whether a challenge is needed follows from the PIN's
// type in the Ex call.
u32 MiniDriverChangeAuthenticator(CMiniDriverContext* context, const char16_t* user, const u8* current,
                                  u32 currentLength, const u8* next, u32 nextLength, u32 retryCount,
                                  u32 flags, u32* attempts) {
  u32 role = 0;
  const u32 rv = MiniDriverRoleFromName(user, &role);
  if (rv != SCARD_S_SUCCESS) return rv;
  if (flags == 0 || (flags & ~(kMdAuthChallengeResponse | kMdAuthPin)) != 0) {
    TraceMessage("MD - Bad flags, pin or challenge/response flag required (%u)", flags);
    return SCARD_E_INVALID_PARAMETER;
  }
  return MiniDriverChangeAuthenticatorEx(context, kMdPinChange, role, current, currentLength, role, next,
                                         nextLength, retryCount, attempts);
}

// Changes a PIN with its old value, or unblocks it with the data of another PIN that has
// permission. Refused arguments return at once, while failures of the operation itself are
// gathered in code and turned into a wrong or blocked PIN at the end.
u32 MiniDriverChangeAuthenticatorEx(CMiniDriverContext* context, u32 flags, PIN_ID authenticating,
                                    const u8* authData, u32 authLength, PIN_ID target, const u8* targetData,
                                    u32 targetLength, u32 retryCount, u32* attempts) {
  if (retryCount != 0) return Invalid("MD - Maximum retry count may not be changed");
  if (!authData || authLength == 0 || !targetData || targetLength == 0)
    return Invalid("MD - Bad data parameter");
  // Both bits together are accepted: then both rules below apply, the unblocking is what is
  // carried out, and the login with the new PIN still follows.
  if (flags == 0 || flags > (kMdPinUnblock | kMdPinChange)) {
    TraceMessage("MD - Bad flags, change or unlock flag required (%u)", flags);
    return SCARD_E_INVALID_PARAMETER;
  }
  // Must precede the unblock test, which uses target as an index into pinInfo.
  if (!InPinList(context, target)) return Invalid("MD - Invalid pin role");
  if ((flags & kMdPinChange) && authenticating != target)
    return Invalid("MD - Only allowed to change your own pin");
  if ((flags & kMdPinUnblock) && (authenticating > kMaxPinId ||
                                  !(context->pinInfo[target].dwUnblockPermission & PinSetOf(authenticating))))
    return Invalid("MD - Not allowed to unlock pin");

  const CK_FUNCTION_LIST* f = Functions();
  // PKCS#11 takes PINs through pointers that are not const.
  u8* auth = const_cast<u8*>(authData);
  u8* fresh = const_cast<u8*>(targetData);
  u32 session = 0;
  u32 userType = 0;
  CK_RV code = CKR_OK;
  if (PinType(context, authenticating) == ChallengeResponsePinType && !context->challengeIssued) {
    TraceMessage("MD - No challenge generated");
    // No session has been fetched on this path, so the count of tries stays unknown and the caller
    // gets a wrong PIN.
    code = CKR_PIN_INCORRECT;
  } else {
    // The session and user type are those of the target, not of the authenticating PIN.
    const u32 rv = context->GetSession(target, &session, &userType);
    if (rv != SCARD_S_SUCCESS) {
      TraceMessage("MD - Failed to get user type (%u)", target);
      return rv;
    }
    TraceMessage("MD - Change authenticator: %s", MdRoleName(authenticating));
    TraceMessage("MD - Change target: %s", MdRoleName(target));
    if (!f) {
      code = CKR_FUNCTION_FAILED;
    } else if (flags & kMdPinUnblock) {
      if (userType == CKU_SO) {
        TraceMessage("MD - Admin role may not be unblocked");
        code = kCodeUserTypeInvalid;
      } else {
        code = f->C_UnlockPIN ? f->C_UnlockPIN(session, auth, authLength, fresh, targetLength)
                              : CKR_FUNCTION_NOT_SUPPORTED;
      }
    } else {
      bool userState = false;
      // For the admin any login is dropped first, because C_Login fails on a session already
      // logged in. For the user a login is dropped only when userState comes back false.
      if (MiniDriverSessionLoggedIn(session, &userState) && (userType == CKU_SO || !userState))
        f->C_Logout(session);
      if (userType == CKU_USER) {
        code = f->C_SetPIN(session, auth, authLength, fresh, targetLength);
      } else {
        // The admin's data is a response, not a PIN. CKU_SO is 0 in PKCS#11, so the flag alone
        // equals the SO type with the response bit added.
        code = f->C_Login(session, kMdLoginWithResponse, auth, authLength);
        if (code == CKR_OK) {
          // The login has already proved the right to change, so no old PIN is passed. The logout
          // follows whether or not the change worked.
          code = f->C_SetPIN(session, nullptr, 0, fresh, targetLength);
          f->C_Logout(session);
        }
      }
    }
  }
  if (code != CKR_OK) {
    TraceMessage("MD - Failed to change pin (%u)", static_cast<u32>(code));
    // session is 0 when no session was fetched, and then there is nothing to ask.
    const u32 left = session ? MiniDriverPinAttemptsLeft(context, userType, session) : kMdAttemptsUnknown;
    if (attempts) *attempts = left;
    return left == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
  }
  if (flags & kMdPinChange) {
    // The new PIN is already in force here, so a failed login is only traced and the call still
    // succeeds. The authenticated bit is set only if the login worked.
    if (MiniDriverLogin(context, session, UserTypeOf(target), targetData, targetLength) == CKR_OK) {
      context->authenticated |= PinSetOf(target);
    } else {
      TraceMessage("MD - Failed to login with new pin");
    }
  }
  return SCARD_S_SUCCESS;
}

// Unblocks the user PIN with a response to a challenge, directly through C_UnlockPIN. The user is
// resolved before the data and flags are checked, so an unknown name is reported first.
u32 MiniDriverUnblockPin(CMiniDriverContext* context, const char16_t* user, const u8* authData,
                         u32 authLength, const u8* newPin, u32 newLength, u32 retryCount, u32 flags) {
  if (retryCount != 0) return Invalid("MD - Maximum retry count may not be changed");
  u32 session = 0;
  u32 userType = 0;
  const u32 rv = context->GetSessionForUser(user, &session, &userType);
  if (rv != SCARD_S_SUCCESS) {
    // Zeroed, so a null user is traced as an empty name.
    char shown[kShownUser] = {};
    if (user) WideToUtf8Buffer(user, shown, sizeof shown);
    TraceMessage("MD - Failed to get user type (%s)", shown);
    return rv;
  }
  if (!authData || authLength == 0 || !newPin || newLength == 0) return Invalid("MD - Bad data");
  // Values 0 to 3 pass here; the test for kMdAuthChallengeResponse below then refuses those
  // without that bit, such as 0.
  if (flags >= 4) {
    TraceMessage("MD - Bad flags, only challenge response and pin flag allowed (%u)", flags);
    return SCARD_E_INVALID_PARAMETER;
  }
  if (userType == CKU_SO) return Invalid("MD - Only possible to unlock user pin");
  if (!(flags & kMdAuthChallengeResponse)) return Invalid("MD - Not challenge/response value");
  const CK_FUNCTION_LIST* f = Functions();
  const CK_RV code = f && f->C_UnlockPIN ? f->C_UnlockPIN(session, const_cast<u8*>(authData), authLength,
                                                          const_cast<u8*>(newPin), newLength)
                                         : CKR_FUNCTION_NOT_SUPPORTED;
  // A missing C_UnlockPIN ends here too and looks like a wrong PIN to the caller.
  if (code != CKR_OK) {
    TraceMessage("MD - Failed to unlock pin");
    return SCARD_W_WRONG_CHV;
  }
  TraceMessage("MD - Attempts after unlock %u", MiniDriverPinAttemptsLeft(context, userType, session));
  return SCARD_S_SUCCESS;
}

// Logs out a single role by handing the Ex call a set with just that PIN.
u32 MiniDriverDeauthenticate(CMiniDriverContext* context, const char16_t* user, u32 flags) {
  u32 role = 0;
  const u32 rv = MiniDriverRoleFromName(user, &role);
  if (rv != SCARD_S_SUCCESS) return rv;
  return MiniDriverDeauthenticateEx(context, PinSetOf(role), flags);
}

u32 MiniDriverDeauthenticateEx(CMiniDriverContext* context, PIN_SET pins, u32 flags) {
  if (flags != 0) {
    TraceMessage("MD - Bad flags, must be zero (%u)", flags);
    return SCARD_E_INVALID_PARAMETER;
  }
  if (pins == 0 || pins > kAllPins) return Invalid("MD - Bad pin set");
  // With this setting the call reports success but changes nothing: the card stays logged in and
  // the authenticated bits remain.
  if (context->settings && context->settings->ignoreLogout) {
    TraceMessage("MD - Logout ignored");
    return SCARD_S_SUCCESS;
  }
  const CK_FUNCTION_LIST* f = Functions();
  // Role 0 is not visited, and PINs outside the card's list are skipped without an error. If a
  // session cannot be had, the loop stops there; roles already handled stay logged out.
  for (u32 role = 1; role <= kMaxPinId; ++role) {
    if (!(pins & PinSetOf(role)) || !InPinList(context, role)) continue;
    u32 session = 0;
    const u32 rv = context->GetSession(role, &session, nullptr);
    if (rv != SCARD_S_SUCCESS) {
      TraceMessage("MD - Failed to get user type (%u)", role);
      return rv;
    }
    TraceMessage("MD - Logout session");
    // For the full set only sessions with a login are logged out; for a smaller set C_Logout is
    // called without asking. Its result is not used, and the PIN's bit is cleared either way.
    if (f && f->C_Logout && (pins != kAllPins || MiniDriverSessionLoggedIn(session, nullptr)))
      f->C_Logout(session);
    context->authenticated &= ~PinSetOf(role);
  }
  return SCARD_S_SUCCESS;
}
