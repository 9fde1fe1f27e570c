// The tile's challenge for a challenge-and-response unlock: fetched from
// the token (or the process's challenge cache) when the tile is in unlock
// mode and the slot says how long a response is and how long it holds;
// shown as hexadecimal text in the challenge field.
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonTokenContext.h"
#include "pkcs11/HelperPkcs11Variables.h"
#include "system/OsTime.h"
#include "tokens/TokenList.h"

namespace {

u64 Now() {
  i64 seconds = 0;
  OsGetTime(&seconds);
  return seconds > 0 ? static_cast<u64>(seconds) : 0;
}

// The session at the entry's token: opened when needed, the slot found by
// the serial number, else by the slot name.
bool TokenSessionFor(LogonTokenContext* session, const TokenListEntry* entry) {
  if (!LogonTokenIsReady(session) && !LogonTokenOpen(session, nullptr, nullptr)) return false;
  if (session->slotId == 0 && entry->serialNumber[0]) LogonTokenFindToken(session, entry->serialNumber);
  if (session->slotId == 0 && entry->description[0]) LogonTokenFindSlot(session, entry->description);
  return session->slotId != 0;
}

}  // namespace

bool CCredential::IsChallengeValid() const { return challengePresent_ && challengeExpiry_ >= Now(); }

void CCredential::UpdateChallenge() {
  if (HasLinkCommand()) return;
  if (IsEnrollMode() ? !enrollAlwaysUnlock_ : !IsUnlockPinMode(false)) return;
  FetchChallenge();
}

void CCredential::FetchChallenge() {
  if (challengePresent_) return;
  challengeExpiry_ = 0;
  challengeLength_ = 0;
  SecureWipe(challenge_, sizeof challenge_);
  if (!entry_ || !TokenSessionFor(&session_, entry_)) return;
  if (!entry_->label[0]) LogonTokenReadEntry(&session_, entry_);
  if (!entry_->label[0] || !entry_->serialNumber[0]) return;
  u32 digits = 0, timeout = 0;
  if (!HelperPkcs11GetChallengeResponseInfo(session_.slotId, &digits, &timeout)) return;
  u32 length = digits / 2;
  if (length == 0 || length > sizeof challenge_) return;
  if (LogonTokenGetChallenge(&session_, entry_->serialNumber, timeout, challenge_, &length) != 0 || length == 0 ||
      length > sizeof challenge_)
    return;
  challengeLength_ = length;
  challengeExpiry_ = Now() + timeout;
  CredentialHexText(challenge_, length, challengeText_);
  challengePresent_ = true;
}

void CCredential::ForgetChallenge() {
  if (challengePresent_ && entry_) LogonTokenForgetChallenge(&session_, entry_->serialNumber);
  challengePresent_ = false;
  challengeExpiry_ = 0;
  challengeLength_ = 0;
  SecureWipe(challenge_, sizeof challenge_);
  SecureWipe(challengeText_, sizeof challengeText_);
}
