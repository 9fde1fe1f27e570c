// The tile's logon operations: what the user typed becomes a certificate
// logon or unlock buffer, a PIN-only buffer or an interactive logon with a
// password; or the token's PIN is unlocked or changed. Afterwards the
// secrets are wiped, the texts refreshed and the result reported.
//
// PINs, PUKs and passwords are logged by their length only.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/Report.h"
#include "agent/service/CspRemoteRegistration.h"
#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/LogonRecord.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/CredentialWrapList.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonEnroll.h"
#include "logon/LogonHelpers.h"
#include "pki/Certificate.h"
#include "system/LoadOle32.h"
#include "platform/PlatformText.h"
#include "tokens/CardDatabase.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kResponseNotFinished = 0;   // CPGS_CREDENTIAL_NOT_FINISHED
constexpr u32 kResponseFinished = 1;      // CPGS_CREDENTIAL_FINISHED without a credential
constexpr u32 kResponseCredential = 2;    // CPGS_RETURN_CREDENTIAL_FINISHED

// The texts of this file's outcomes.
constexpr u32 kTextConfirmDiffers = 1306;
// Used by the three logon methods, with the failing code beside it as the error.
constexpr u32 kTextLogonFailed = 1310;
constexpr u32 kTextNewPinEmpty = 1313;
// Shown both for an empty unblocking code and for one the token answers with CKR_PIN_INCORRECT.
constexpr u32 kTextUnblockRejected = 1315;
constexpr u32 kTextLockedDuringUnlock = 1316;
constexpr u32 kTextPinUnchanged = 1333;
constexpr u32 kTextPinChanged = 1400;
constexpr u32 kTextPinUnlocked = 1401;

// The table's key of the PIN field, where a PIN role comes back to.
constexpr u32 kTablePinKey = 6;

// A UTF-16 copy that is wiped when it goes.
struct WideSecret {
  std::u16string text;
  explicit WideSecret(const char* utf8) : text(PlatformToUtf16(utf8 ? utf8 : "")) {}
  // Wipes the text in bytes: 8 characters are 16 bytes.
  ~WideSecret() { SecureWipe(text.data(), static_cast<u32>(text.size() * sizeof(char16_t))); }
  const char16_t* get() const { return text.c_str(); }
};

// A built buffer that is not handed on: it may hold a PIN.
void FreeLogonBuffer(u8* buffer, u32 size) {
  if (!buffer) return;
  SecureWipe(buffer, size);
  LoadOle32().CoTaskMemFree(buffer);
}

u32 Length(const char* text) { return text ? static_cast<u32>(std::strlen(text)) : 0; }

// What is wrong with the typed texts before the token is asked (the text's
// number), 0 when nothing is: the unblocking code of an unlock, the current
// PIN of a change.
u32 CheckTypedPins(const char* unblock, const char* current, const char* newPin, const char* confirmPin) {
  // The new PIN and its confirmation must not be null. Two empty texts agree here and are caught
  // by the empty check further down.
  if (Length(newPin) != Length(confirmPin) || std::strcmp(newPin, confirmPin) != 0) return kTextConfirmDiffers;
  // A null unblock or current means that the operation has no such text, so its check is skipped;
  // an empty unblock is an error.
  if (unblock && !unblock[0]) return kTextUnblockRejected;
  if (!newPin[0]) return kTextNewPinEmpty;
  if (current && std::strcmp(current, newPin) == 0) return kTextPinUnchanged;
  return 0;
}

const char* IconName(u32 icon) {
  switch (icon) {
    case kStatusIconError:
      return "error";
    case kStatusIconSuccess:
      return "success";
    default:
      return "none";
  }
}

}  // namespace

// What one operation ends with: the status text's number, the error
// appended to it and whether the text is a success.
struct CCredential::Outcome {
  u32 text = 0;
  u32 error = 0;
  bool success = false;
  i32 result = kComOk;
  // Number 0 gives a failure without a text of its own, which Failed still recognises by the code.
  void Fail(u32 number, u32 code) {
    text = number;
    error = code;
    success = false;
  }
  // Any one of three signs is enough: a bad result, an error code, or a text not marked as
  // success. Fail(1306, 0) fails by its text alone, while an untouched Outcome counts as a
  // success.
  bool Failed() const { return result != kComOk || error != 0 || (text != 0 && !success); }
};

// Picks one operation by the tile's mode, in the order enrolment, PIN unlock, PIN change, logon,
// and then does the work common to all of them. The operations write to the outcome and, on a
// result, to the response; the status text is made from the outcome at the end.
i32 CCredential::SerializeOwn(u32* response, CredentialSerialization* serialization, char16_t** status,
                              u32* icon) {
  // Checked before anything is written, so a call with a missing pointer leaves the tile and the
  // other outputs as they were.
  if (!response || !serialization || !status || !icon) return kComPointer;
  *response = kResponseNotFinished;
  std::memset(serialization, 0, sizeof *serialization);
  *status = nullptr;
  *icon = kStatusIconNone;
  Outcome outcome;
  // Taken before the operation: the password logon wipes what it sent.
  std::memcpy(reportPin_, pin_, sizeof reportPin_);
  if (IsEnrollMode()) {
    Enroll(response, &outcome);
  } else if (IsUnlockPinMode(false)) {
    UnlockPin(puk_, newPin_, confirmPin_, response, &outcome);
  } else if (IsChangePinMode()) {
    ChangePin(pin_, newPin_, confirmPin_, response, &outcome);
  } else if (!wrapped_ || (enroll_ && EnrollGetState(enroll_.get()) == EnrollDone)) {
    // A wrapped tile whose enrolment is done logs on by itself too, with the certificate now its
    // own.
    LogonByKind(response, serialization, &outcome);
  } else {
    // The wrapped credential fills all four outputs itself, so the outcome takes nothing but its
    // return value.
    outcome.result = wrapped_->GetSerialization(response, serialization, status, icon);
  }
  // Fixed before the status text is made: a failure there changes what is returned, not what is
  // remembered about the operation.
  const bool success = !outcome.Failed();
  UpdateStatus(false);
  ReportFieldStates();
  // The logon buffer is built by now, so the typed secrets can go. reportPin_ stays until
  // ExternReport has used it.
  ClearSecrets();
  // A PIN-only logon is reported as soon as its buffer is ready, without waiting for
  // ReportOwnResult.
  if (Kind() == 4 && success && *response == kResponseCredential) ExternReport(true);
  if (success) {
    RememberCertificate();
    const u32 pause = CredentialGetDword(kCredentialSection, "PauseUpdateAtSerialization", "0");
    // The monitor is paused just for a credential of the tile's own and a setting other than 0;
    // the setting's value is passed on as the pause.
    if (*response == kResponseCredential && !wrapped_ && pause && provider_) provider_->PauseTokenMonitor(pause);
  }
  i32 rv = outcome.result;
  // A text from the wrapped credential is kept. Otherwise one is made from the outcome, and a
  // failure to make it replaces the return value.
  if (!*status) {
    const i32 made = CredentialAllocStatusText(outcome.success, outcome.text, outcome.error, status, icon);
    if (made != kComOk) rv = made;
  }
  if (*status) TraceMessage("Credential - Status '%s' (%s)", PlatformToUtf8(*status).c_str(), IconName(*icon));
  // From now on EvaluateAutoLogon refuses, so a rejected automatic logon is not submitted again
  // and again.
  serialized_ = true;
  if (rv == kComOk && success && serialization->bytes && serialization->size) {
    TraceLogonBuffer(serialization->bytes, serialization->size);
    // 1 stands for a credential handed over whose result is awaited; ReportOwnResult sets 2.
    reportState_ = 1;
  }
  return rv;
}

void CCredential::LogonByKind(u32* response, CredentialSerialization* serialization, Outcome* outcome) {
  if (TraceIsMessageOn()) {
    TraceInformation();
    if (hint_[0]) TraceMessage("Credential - Hint '%s'", PlatformToUtf8(hint_).c_str());
    if (username_[0]) TraceMessage("Credential - Username '%s'", username_);
    if (domain_[0]) TraceMessage("Credential - Domain '%s'", domain_);
    if (puk_[0]) TraceMessage("Credential - PUK %u bytes", Length(puk_));
    if (pin_[0]) TraceMessage("Credential - PIN %u bytes", Length(pin_));
    if (newPin_[0]) TraceMessage("Credential - New PIN %u bytes", Length(newPin_));
    if (confirmPin_[0]) TraceMessage("Credential - Confirm PIN %u bytes", Length(confirmPin_));
  }
  // Kinds 1, 3 and 4 have a logon of their own. Another kind fails with an unexpected result and
  // no text number.
  switch (Kind()) {
    case 1:
      CertificateLogon(response, serialization, outcome);
      break;
    case 3:
      PasswordLogon(response, serialization, outcome);
      break;
    case 4:
      PinOnlyLogon(response, serialization, outcome);
      break;
    default:
      outcome->result = kCredentialUnexpected;
      break;
  }
}

// Builds the certificate logon: a PIN pad login first where there is one, then the buffer with the
// PIN and the key container's names, then the package number. Without a certificate nothing is
// built and the response stays not finished.
void CCredential::CertificateLogon(u32* response, CredentialSerialization* serialization, Outcome* outcome) {
  TraceMessage("Credential - Get certificate logon info ...");
  const u32 mode = provider_ ? provider_->ComputeMode() : 0;
  bool ok = true;
  if (certificate_) {
    // The PIN is entered on the reader here, so the login has to come before the buffer. It is
    // left out when the session's token does not hold this certificate.
    if (IsPinPadMode() && LoadTokenSession(false) && LogonTokenHasCertificate(&session_, certificate_)) {
      CredentialShowProgress(0, "PinPad", 0);
      const CK_RV rv = LogonTokenLoginPinPad(&session_, entry_ ? &entry_->tokenFlags : nullptr);
      CredentialShowProgress(-1, "PinPad", 0);
      // A failed or cancelled entry skips the building below and ends in the logon-failed text.
      ok = rv == CKR_OK;
    }
    u8* buffer = nullptr;
    u32 size = 0;
    if (ok) {
      if (cspName_ && containerName_) CspRegisterCertificate(cspName_, containerName_);
      std::string card;
      // The card name stays empty when the tile has no slot.
      if (SlotId()) CalaisCardNameForSlot(SlotId(), &card);
      WideSecret pin(pin_);
      char16_t* protectedPin = nullptr;
      // The PIN is protected unless the mode forbids it or none was typed. When protecting does
      // not succeed, the pointer is null and the text in pin is used.
      if (!(mode & kModeUnprotectedPin) && pin_[0] && !ProtectPin(true, pin.get(), &protectedPin))
        protectedPin = nullptr;
      const std::u16string cardName = PlatformToUtf16(card);
      const std::u16string csp = PlatformToUtf16(cspName_ ? cspName_ : "");
      const std::u16string container = PlatformToUtf16(containerName_ ? containerName_ : "");
      const std::u16string reader = PlatformToUtf16(entry_ ? entry_->description : "");
      // An empty hint is passed as null, not as an empty user name.
      const char16_t* user = hint_[0] ? hint_ : nullptr;
      const char16_t* secret = protectedPin ? protectedPin : pin.get();
      // An unlock has a builder of its own, which takes no mode; the remaining arguments are the
      // same.
      if (scenario_ == kUsageScenarioUnlock)
        ok = BuildCertificateUnlockLogon(nullptr, user, secret, cardName.c_str(), csp.c_str(), container.c_str(),
                                         reader.c_str(), keySpec_, &buffer, &size);
      else
        ok = BuildCertificateLogon(mode, nullptr, user, secret, cardName.c_str(), csp.c_str(), container.c_str(),
                                   reader.c_str(), keySpec_, &buffer, &size);
      if (protectedPin) {
        // The protected text comes without a length, so its units are counted up to the
        // terminator: 40 units are 80 bytes to wipe.
        u32 units = 0;
        while (protectedPin[units]) ++units;
        SecureWipe(protectedPin, units * static_cast<u32>(sizeof(char16_t)));
        std::free(protectedPin);
      }
    }
    if (ok && buffer && size) {
      u32 package = 0;
      // The lookup answers 0 on success, and the buffer is handed out only after that.
      ok = LookupKerberosPackage(true, &package) == 0;
      if (ok) {
        serialization->authenticationPackage = package;
        serialization->clsidCredentialProvider = kClsidCredentialProvider;
        // From here the buffer belongs to whoever receives the serialization, so this method must
        // not free it any more.
        serialization->bytes = buffer;
        serialization->size = size;
        *response = kResponseCredential;
      } else {
        FreeLogonBuffer(buffer, size);
      }
    }
  }
  TraceMessage("Credential - Get certificate logon info ... %s", ok ? "OK" : "FAILED");
  if (!ok) outcome->Fail(kTextLogonFailed, CKR_FUNCTION_FAILED);
}

// Proves the PIN against the token or key container first and builds the buffer afterwards, so a
// wrong PIN produces no credential.
void CCredential::PinOnlyLogon(u32* response, CredentialSerialization* serialization, Outcome* outcome) {
  TraceMessage("Credential - Get pin logon info ...");
  const ProcessContext* context = ContextGet();
  const char* product = context ? context->productName : "";
  CK_RV rv = CKR_OK;
  // A key container whose provider name does not contain the product's name is asked through that
  // provider, without a token session. An empty product name turns this way off. The comparison is
  // case-sensitive.
  if (cspName_ && product[0] && !std::strstr(cspName_, product)) {
    rv = SetContainerPin(cspName_, containerName_, pin_);
  } else if (!LoadTokenSession(false) || !entry_) {
    // No token was found, or there is no entry to receive its flags.
    rv = CKR_FUNCTION_FAILED;
  } else if (IsPinPadMode()) {
    CredentialShowProgress(0, "PinPad", 0);
    rv = LogonTokenLoginPinPad(&session_, &entry_->tokenFlags);
    CredentialShowProgress(-1, "PinPad", 0);
  } else {
    // A login left from before would take any PIN.
    LogonTokenLogout(&session_);
    rv = LogonTokenLogin(&session_, pin_, Length(pin_), &entry_->tokenFlags);
  }
  if (rv == CKR_OK) {
    u8* buffer = nullptr;
    u32 size = 0;
    if (BuildPinLogon(pin_, &buffer, &size)) {
      // The package is a fixed number here, so there is no lookup that could fail after the buffer
      // is built.
      serialization->authenticationPackage = kPinOnlyPackage;
      serialization->clsidCredentialProvider = kClsidCredentialProvider;
      serialization->bytes = buffer;
      serialization->size = size;
      *response = kResponseCredential;
    } else {
      rv = CKR_FUNCTION_FAILED;
    }
  }
  TraceMessage("Credential - Get pin logon info ... %s", rv == CKR_OK ? "OK" : "FAILED");
  if (rv != CKR_OK) outcome->Fail(kTextLogonFailed, static_cast<u32>(rv));
}

// Logs on with a user name and password. With a "LogonPassword" key configured, the typed text is
// the token's PIN, which opens the token, and the password stored under that key takes its place
// in pin_. Without the key, pin_ is the password itself.
void CCredential::PasswordLogon(u32* response, CredentialSerialization* serialization, Outcome* outcome) {
  TraceMessage("Credential - Get user/domain logon info ...");
  CK_RV rv = CKR_OK;
  char key[256] = "";
  if (CredentialGetText(kCredentialSection, "LogonPassword", key, sizeof key, "") && key[0]) {
    if (!LoadTokenSession(false) || !entry_) {
      rv = CKR_FUNCTION_FAILED;
    } else {
      // Ends an earlier login first, as PinOnlyLogon does, so that the PIN is really checked.
      LogonTokenLogout(&session_);
      rv = LogonTokenLogin(&session_, pin_, Length(pin_), &entry_->tokenFlags);
    }
    if (rv == CKR_OK) {
      // One byte more than the buffer: a password that fills it is too long.
      char user[256] = "";
      char password[sizeof pin_ + 1] = "";
      // The secret is looked up by the configured key and the token's serial number. pin_ changes
      // only when the password was read and fits with its terminator.
      if (!GetStoredSecret(key, entry_->serialNumber, user, sizeof user, password, sizeof password))
        rv = CKR_FUNCTION_FAILED;
      else if (Length(password) >= sizeof pin_)
        rv = CKR_PIN_LEN_RANGE;
      else
        std::memcpy(pin_, password, sizeof pin_);
      // Both local copies are wiped on success and on failure alike.
      SecureWipe(password, sizeof password);
      SecureWipe(user, sizeof user);
    }
  }
  if (rv == CKR_OK) {
    // A name that brings its domain along overrides the domain field.
    if (std::strchr(username_, '\\') || std::strchr(username_, '@')) domain_[0] = 0;
    if (char* slash = std::strchr(username_, '\\')) {
      *slash = 0;
      std::strcpy(domain_, username_);
      // Source and target overlap, hence memmove. The added 1 moves the terminator as well: 5
      // bytes for "user".
      std::memmove(username_, slash + 1, std::strlen(slash + 1) + 1);
    }
    u8* buffer = nullptr;
    u32 size = 0;
    const u32 type = scenario_ == kUsageScenarioUnlock ? kKerbInteractiveUnlockLogon : kKerbInteractiveLogon;
    u32 package = 0;
    // The buffer is built before the package is looked up, so a failed lookup has to wipe and free
    // it.
    if (!BuildInteractiveLogonUtf8(type, domain_, username_, pin_, &buffer, &size)) {
      rv = CKR_FUNCTION_FAILED;
    } else if (LookupKerberosPackage(false, &package) != 0) {
      FreeLogonBuffer(buffer, size);
      rv = CKR_FUNCTION_FAILED;
    } else {
      TraceMessage("Credential - Interactive logon package available");
      serialization->authenticationPackage = package;
      serialization->clsidCredentialProvider = kClsidCredentialProvider;
      serialization->bytes = buffer;
      serialization->size = size;
      *response = kResponseCredential;
    }
  }
  // On every path pin_ ends up wiped, whether it held the typed PIN or the stored password.
  SecureWipe(pin_, sizeof pin_);
  TraceMessage("Credential - Get user/domain logon info ... %s", rv == CKR_OK ? "OK" : "FAILED");
  if (rv != CKR_OK) outcome->Fail(kTextLogonFailed, static_cast<u32>(rv));
}

// Sets a new PIN with an unblocking code, which is either the typed PUK or, when a challenge is
// present, the response to it. Enroll calls this too and goes on only if the response has become
// finished.
void CCredential::UnlockPin(const char* unblock, const char* newPin, const char* confirmPin, u32* response,
                            Outcome* outcome) {
  if (const u32 text = CheckTypedPins(unblock, nullptr, newPin, confirmPin)) {
    outcome->Fail(text, 0);
    return;
  }
  const char* serial = entry_ ? entry_->serialNumber : "";
  const bool challenge = challengePresent_;
  // A response is sent as "0x" and its hexadecimal digits.
  char code[sizeof puk_ + 2] = "";
  if (challenge) {
    const char* digits = unblock;
    // A typed "0x" is dropped so that the prefix is not doubled. "0x12 34 AB" becomes "0x1234AB",
    // with n at 8 and 6 digits traced.
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
    u32 n = 2;
    code[0] = '0';
    code[1] = 'x';
    // Blanks are skipped and one byte is kept free for the terminator; digits beyond the buffer
    // are dropped.
    for (; *digits && n + 1 < sizeof code; ++digits)
      if (*digits != ' ') code[n++] = *digits;
    code[n] = 0;
    // The response unlocks the card: it is never traced.
    TraceMessage("Credential - Response (%u digits)", n - 2);
    // A response to an expired challenge is not sent to the token. A new challenge is fetched, and
    // the submission ends as a wrong code, not finished, so that the user can answer the new one.
    if (challengeExpiry_ && !IsChallengeValid()) {
      TraceMessage("Credential - Challenge expired");
      ForgetChallenge();
      FetchChallenge();
      SecureWipe(code, sizeof code);
      outcome->Fail(0, CKR_PIN_INCORRECT);
      *response = kResponseNotFinished;
      return;
    }
  } else {
    // The added 1 copies the terminator; both callers pass puk_, which the buffer is sized for.
    std::memcpy(code, unblock, Length(unblock) + 1);
  }
  // Without a session a PUK ends here, whereas a response goes on with CKR_FUNCTION_FAILED, so
  // that the challenge is still dealt with below.
  const bool session = LoadTokenSession(false);
  if (!session && !challenge) {
    TraceMessage("Credential - Pkcs11 not available");
    SecureWipe(code, sizeof code);
    outcome->Fail(0, CKR_FUNCTION_FAILED);
    return;
  }
  u32 flags = TokenFlags();
  const CK_RV rv = session ? LogonTokenUnlockPin(&session_, serial, code, newPin, &flags) : CKR_FUNCTION_FAILED;
  // The code is not needed after the call, so it is wiped before the result is looked at.
  SecureWipe(code, sizeof code);
  // Finished means that the token gave a definite answer. A rejected code and a locked one are set
  // to finished below as well, though they remain failures; other errors leave the response as it
  // was.
  bool finished = rv == CKR_OK;
  if (rv == CKR_OK) {
    outcome->text = kTextPinUnlocked;
    outcome->success = true;
  } else {
    TraceMessage("Credential - Failed to unlock with pkcs11");
    if (rv == CKR_PIN_INCORRECT) {
      outcome->Fail(kTextUnblockRejected, 0);
      finished = true;
    } else if (rv == CKR_PIN_LOCKED) {
      outcome->Fail(kTextLockedDuringUnlock, 0);
      finished = true;
    } else {
      outcome->Fail(0, static_cast<u32>(rv));
    }
  }
  // Flags of 0 do not overwrite what the entry already holds.
  if (entry_ && flags) entry_->tokenFlags = flags;
  // Passes the PIN state on to the wrapping list as well, after a failure too, because a failed
  // try can change it.
  if (cspName_ && containerName_) WrapListUpdatePinState(cspName_, containerName_, TokenFlags());
  if (challenge) {
    const bool remains = !finished;
    if (remains) {
      ChallengeCacheStore(serial, nullptr, 0);
      challengePresent_ = false;
    }
    if (challengePresent_ && provider_) provider_->UpdateLockedCredentials(this, serial, remains);
  }
  if (finished) {
    // Makes the UpdateStatus that follows in SerializeOwn set the title, subtitle and information
    // texts again.
    statusRefresh_ = true;
    *response = kResponseFinished;
  }
}

// Replaces the current PIN by the new one. Unlike UnlockPin, a wrong PIN does not finish the
// operation: the response changes on success alone, so the user can try again.
void CCredential::ChangePin(const char* current, const char* newPin, const char* confirmPin, u32* response,
                            Outcome* outcome) {
  // Passing the current PIN adds the check that the new one differs; the null stands for the
  // unblocking code, which a change does not have.
  if (const u32 text = CheckTypedPins(nullptr, current, newPin, confirmPin)) {
    outcome->Fail(text, 0);
    return;
  }
  if (!LoadTokenSession(false)) {
    TraceMessage("Credential - Pkcs11 not available");
    outcome->Fail(0, CKR_FUNCTION_FAILED);
    return;
  }
  u32 flags = TokenFlags();
  const CK_RV rv = LogonTokenChangePin(&session_, current, newPin, &flags);
  if (rv == CKR_OK) {
    outcome->text = kTextPinChanged;
    outcome->success = true;
  } else {
    TraceMessage("Credential - Failed to change with pkcs11");
    outcome->Fail(0, static_cast<u32>(rv));
  }
  // Also done after a failed change, since a wrong PIN may have altered the token's flags.
  if (entry_ && flags) entry_->tokenFlags = flags;
  if (cspName_ && containerName_) WrapListUpdatePinState(cspName_, containerName_, TokenFlags());
  if (rv == CKR_OK) {
    statusRefresh_ = true;
    *response = kResponseFinished;
  }
}

// Starts an enrolment, or cancels the one still running. A token with a locked PIN is unlocked
// first, in the same submission. When the session is done at once, its certificate is taken over
// here.
void CCredential::Enroll(u32* response, Outcome* outcome) {
  EnrollSession* session = enroll_.get();
  const u32 state = EnrollGetState(session);
  // None, done and failed are the states in which no enrolment runs; any other state is one in
  // progress.
  if (state != EnrollNone && state != EnrollDone && state != EnrollFailed) {
    // A submission while the last one still runs stops it.
    EnrollCancel(session);
    return;
  }
  if (IsUnlockPinMode(true)) {
    UnlockPin(puk_, newPin_, confirmPin_, response, outcome);
    // Enrolment needs a PIN that works, so an unlock that did not succeed ends the submission with
    // its own outcome.
    if (outcome->Failed() || *response != kResponseFinished) return;
    // The PIN just set is the one to enrol with; the PIN field had none to offer.
    std::memcpy(pin_, newPin_, sizeof pin_);
  }
  // Without a user name or PIN nothing starts. After an unlock, the unlock's success and its
  // finished response then stand.
  if (!username_[0] || !pin_[0]) return;
  u32 flags = TokenFlags();
  const CK_RV rv = EnrollStart(session, &session_, challengePresent_ ? puk_ : "", username_, pin_, &flags);
  if (entry_ && flags) entry_->tokenFlags = flags;
  *outcome = Outcome{};
  // The outcome was reset, so that the unlock's success text does not stand for the result of the
  // enrolment.
  if (rv != CKR_OK) {
    TraceMessage("Credential - Enrollment failed (0x%.8X)", static_cast<u32>(rv));
    outcome->Fail(0, static_cast<u32>(rv));
    return;
  }
  if (EnrollGetState(session) == EnrollDone && EnrollGetCertificate(session)) {
    // SetEnrolledCertificate makes a copy of its own, so the session keeps its certificate.
    SetEnrolledCertificate(EnrollGetCertificate(session));
    // With a certificate the tile is no longer empty, which also ends its enrolment mode.
    empty_ = false;
  }
  statusRefresh_ = true;
  *response = kResponseFinished;
}

// Takes the system's verdict on the submitted logon, fills the status text and icon, and then
// finishes what SerializeOwn left open: the report, the token access and the monitor's pause.
i32 CCredential::ReportOwnResult(i32 status, i32 subStatus, char16_t** text, u32* icon) {
  reportState_ = 2;
  TraceMessage("Credential - Status code 0x%.8X (0x%.8X)", static_cast<u32>(status), static_cast<u32>(subStatus));
  i32 rv = kComOk;
  // With nowhere to put a text the call fails, but the status update and the report below still
  // take place.
  if (!text || !icon) {
    rv = kCredentialUnexpected;
  } else {
    *text = nullptr;
    *icon = kStatusIconNone;
    if (autoLogon_) {
      // The tile logged on by itself: nothing to tell.
    } else if (wrapped_) {
      rv = wrapped_->ReportResult(status, subStatus, text, icon);
    } else if (status < 0) {
      char16_t buffer[1024];
      *icon = kStatusIconError;
      // When the system has no text for the two codes, the text stays null and just the error icon
      // is set.
      if (CredentialGetSystemErrorText(static_cast<u32>(status), static_cast<u32>(subStatus), buffer, 1024))
        rv = CredentialAllocWideCopy(buffer, text);
      // A refused logon may have changed the token's flags, so the entry is read again.
      ReadTokenEntry();
    } else {
      char value[256];
      // Has to come before ExternReport, which wipes the reportPin_ that StoreAutoLogon saves.
      if (AutoLogonAllowed(value, sizeof value)) StoreAutoLogon();
    }
  }
  UpdateStatus(false);
  ReportFieldStates();
  // Called after a failure too, because this is also what wipes reportPin_.
  ExternReport(status >= 0);
  if (provider_) provider_->ReleaseTokenAccess(status);
  // After a failed logon of the tile's own, the pause set in SerializeOwn is replaced by 0. A
  // success leaves it in place.
  if (status < 0 && !wrapped_ && provider_ && CredentialGetDword(kCredentialSection, "PauseUpdateAtSerialization", "0"))
    provider_->PauseTokenMonitor(0);
  if (text && *text)
    TraceMessage("Credential - Status text '%s' (%s)", PlatformToUtf8(*text).c_str(), IconName(*icon));
  return rv;
}

// Hands the certificate and PIN of a successful logon to the helper and reports the login. A
// failure, or a tile without a certificate, just has its kept PIN wiped.
void CCredential::ExternReport(bool success) {
  TraceMessage("Credential - Extern report result ...");
  if (success && certificate_) {
    u8* der = nullptr;
    u32 length = 0;
    certificate_->cert.GetData(&der, &length);
    if ((Kind() == 1 || Kind() == 2) && entry_) {
      // The list node is given a duplicate, so certificate_ remains the tile's own.
      CertificateRecord* copy = CertificateDuplicate(certificate_);
      CertListEntry* node =
          copy ? CertListAdd(nullptr, cspName_, 0, containerName_, keySpec_, SlotId(), entry_->description,
                             entry_->serialNumber, entry_->tokenFlags, nullptr, 0, 0, copy)
               : nullptr;
      // The session the logon went to, else this process's.
      char* station = winStation_[0] ? nullptr : GetWinStationName();
      // winStation_ was noted by RememberCertificate at the submission. If it is empty the current
      // name is asked for, and without that an empty name is used.
      const char* name = winStation_[0] ? winStation_ : station ? station : "";
      if (node) HelperSetLogonCredential(name, reinterpret_cast<const CertRecord*>(node), reportPin_);
      std::free(station);
      CertListFree(node);
    }
    if (der && length) ReportLoginSuccess(nullptr, UsageScenarioName(scenario_), SlotId(), der, length);
  }
  // Reached on every path. A later call for the same submission therefore has no PIN left to pass
  // on.
  SecureWipe(reportPin_, sizeof reportPin_);
  TraceMessage("Credential - Extern report result ... DONE");
}

// Notes which certificate was used last, and the session name that ExternReport needs when the
// result arrives. Kinds other than 1 and 2 are left out.
void CCredential::RememberCertificate() {
  if ((Kind() != 1 && Kind() != 2) || !certificate_) return;
  u8* der = nullptr;
  u32 length = 0;
  if (certificate_->cert.GetData(&der, &length) == 0 && der) CertificateSetLastThumbprint(der, length);
  if (provider_) provider_->RememberLastUsed(this);
  char* station = GetWinStationName();
  winStation_[0] = 0;
  // A name that does not fit is left out rather than cut short, and ExternReport then asks for the
  // current one.
  if (station && std::strlen(station) < sizeof winStation_) std::strcpy(winStation_, station);
  std::free(station);
}

void CCredential::HideEditFields() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (loading_) return;
  if (!empty_ && !certificate_) FreeCertificateCopy(GetCertificateCopy());
  const u32 kind = Kind();
  if (IsPinPadMode()) {
    TraceMessage("Credential - Hide all edit fields");
    // -1 means that the role has no field; code that sets a text or the focus skips such roles.
    for (Role role : {RoleOldPin, RoleNewPin, RoleConfirmPin, RolePuk, RolePin}) roles_[role] = -1;
  } else if (kind == 1 || kind == 4) {
    // This can change while the tile lives, so a PIN role taken away earlier gets its field back
    // when the PIN is asked for again.
    if (IsPinInputSkipped())
      roles_[RolePin] = -1;
    else if (roles_[RolePin] < 0)
      roles_[RolePin] = GetFieldIndex(kTablePinKey);
  }
}

// A null or empty PIN clears the field and switches off the automatic logon with the last
// certificate.
void CCredential::SetAutoLogonPin(const char16_t* pin) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (roles_[RolePin] >= 0) SetStringValue(static_cast<u32>(roles_[RolePin]), pin ? pin : u"");
  autoLogonLast_ = pin && pin[0];
}

// Holds until the first submission, which sets serialized_, and does not apply to a wrapped tile.
bool CCredential::IsAutoLogonLastCertificate() const {
  const bool on = autoLogonLast_ && !wrapped_ && !serialized_;
  TraceMessage("Credential - Auto logon last certificate %s", on ? "ON" : "OFF");
  return on;
}

void CCredential::StoreAutoLogon() {
  char key[256] = "";
  if (Kind() != 3 || !entry_ || !CredentialGetText(kCredentialSection, "AutoLogon", key, sizeof key, "") || !key[0])
    return;
  // pin_ is already wiped at this point, so the copy taken at the start of the submission is
  // stored.
  StoreUserPassword(key, entry_->serialNumber, username_, reportPin_);
}

bool CCredential::IsMainSlotTile() {
  // The certificate's own slot comes first, then the tile's, then the session's.
  u32 slot = certificate_ && certificate_->tag ? certificate_->tag : SlotId();
  if (!slot) slot = session_.slotId;
  // An unknown slot counts as main. If GetMainSlotId answers 4 for slot 5, the tile of slot 5 is
  // not a main one.
  return slot == 0 || GetMainSlotId(slot) == slot;
}

// Tells whether the settings permit an automatic logon, and gives back the text of
// "AutoLogonEnable", which EvaluateAutoLogon uses as the key of the stored secret.
bool CCredential::AutoLogonAllowed(char* value, u32 size) {
  const u32 kind = Kind();
  if ((kind == 1 || kind == 3 || kind == 4) && !IsMainSlotTile()) return false;
  // Only where an administrator asked for it.
  char text[256] = "";
  if (!CredentialGetText(kCredentialSection, "AutoLogonEnable", text, sizeof text, "0") || !text[0] ||
      std::strcmp(text, "0") == 0)
    return false;
  // Overrides the enabling setting when both are there.
  if (CredentialGetBool(kCredentialSection, "AutoLogonDisable", "0")) return false;
  // The text must fit with its terminator. If it does not, value is left untouched and the answer
  // is still true.
  if (value && size > Length(text)) std::strcpy(value, text);
  return true;
}

// Decides whether the tile submits itself, and loads the stored name and PIN when that is what it
// will submit. The answer is kept in autoLogon_ for ReportOwnResult.
bool CCredential::EvaluateAutoLogon() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Leaves autoLogon_ as it was, because ReportOwnResult still has to know how the submitted logon
  // came about.
  if (serialized_) return false;
  bool decided = false;
  const bool scenario = scenario_ == kUsageScenarioLogon || scenario_ == kUsageScenarioUnlock ||
                        scenario_ == kUsageScenarioCredUI || scenario_ == kUsageScenarioPlap;
  // A tile that waits for a PIN change, an unlock or an enrolment needs the user, so it does not
  // log on by itself.
  if (scenario && !loading_ && entry_ && !IsChangePinMode() && !IsUnlockPinMode(true) && !IsEnrollMode()) {
    char value[256] = "";
    if (IsPinInputSkipped()) {
      const u32 activate = CredentialGetDword(kCredentialSection, "Activate", "0");
      // With no PIN to ask for, the "Activate" setting decides; 0 turns it off for all scenarios.
      decided = activate != 0 && IsActivateForCredential(scenario_, activate);
    } else if (IsPinPadMode()) {
      // The PIN has to be entered on the reader, so decided stays false and an earlier login is
      // ended.
      LogonTokenLogout(&session_);
    } else if (pinFromSerialization_) {
      decided = AutoLogonAllowed(value, sizeof value);
    } else if (AutoLogonAllowed(value, sizeof value) &&
               GetStoredSecret(value, entry_->serialNumber, username_, sizeof username_, pin_, sizeof pin_)) {
      // The secret was read straight into the tile's buffers; without a PIN in it there is nothing
      // to submit.
      decided = pin_[0] != 0;
      if (username_[0]) SetFieldText(RoleUsername, username_);
    }
  }
  autoLogon_ = decided;
  TraceMessage("Credential - Auto logon %s", decided ? "ON" : "OFF");
  return decided;
}

void CCredential::SetFieldText(Role role, const char* text) {
  if (roles_[role] < 0 || !events_) return;
  const std::u16string wide = PlatformToUtf16(text ? text : "");
  events_->SetFieldString(this, static_cast<u32>(roles_[role]), wide.c_str());
}

// Wipes the typed secrets, empties the fields that show them and puts the focus where the next
// entry is expected.
void CCredential::ClearSecrets() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A buffer can be shown by two fields, such as the PUK and the response. A buffer with one field
  // lists it twice, so the loop needs no special case.
  const struct {
    char* buffer;
    Role roles[2];
  } secrets[] = {{pin_, {RolePin, RoleOldPin}},
                 {puk_, {RolePuk, RoleResponse}},
                 {newPin_, {RoleNewPin, RoleNewPin}},
                 {confirmPin_, {RoleConfirmPin, RoleConfirmPin}}};
  for (const auto& secret : secrets) {
    if (!secret.buffer[0]) continue;
    // The size is written out because buffer is a pointer here, and sizeof would give the
    // pointer's size.
    SecureWipe(secret.buffer, 256);
    for (Role role : secret.roles) SetFieldText(role, "");
  }
  // The PIN it spoke of has just been wiped, so EvaluateAutoLogon must not rely on it.
  pinFromSerialization_ = false;
  Role focus = RolePin;
  if (IsUnlockPinMode(true))
    focus = IsChallengeMode() ? RoleResponse : RolePuk;
  else if (IsChangePinMode())
    focus = RoleOldPin;
  if (events_ && roles_[focus] >= 0)
    events_->SetFieldInteractiveState(this, static_cast<u32>(roles_[focus]), kFieldInteractiveFocused);
}

// Makes sure that the session is open and points to a slot, and is true only then. On true entry_
// is not null, which ReadTokenEntry relies on. searchReader permits a search without a serial
// number or reader name to go by.
bool CCredential::LoadTokenSession(bool searchReader) {
  if (!entry_) {
    entry_ = new (std::nothrow) TokenListEntry{};
    if (!entry_) return false;
  }
  // Noted before the open, so that a session left without a slot afterwards gets back its own or
  // the entry's.
  const u32 slot = session_.slotId ? session_.slotId : entry_->slotId;
  if (!LogonTokenIsReady(&session_)) {
    if (!LogonTokenOpen(&session_, nullptr, nullptr)) return false;
    TraceMessage("Credential - Loadad pkcs11 normal mode");
    if (!session_.slotId) session_.slotId = slot;
  }
  if (!session_.slotId) {
    // The serial number names the token itself and goes first; the reader's name is the next best.
    if (entry_->serialNumber[0])
      LogonTokenFindToken(&session_, entry_->serialNumber);
    else if (entry_->description[0])
      LogonTokenFindSlot(&session_, entry_->description);
    else if (searchReader)
      LogonTokenFindSlot(&session_, nullptr);
  }
  return session_.slotId != 0;
}

bool CCredential::ReadTokenEntry() {
  if (!LoadTokenSession(false)) return false;
  // Read into a local entry, so a failed read leaves the tile's entry unchanged.
  TokenListEntry read{};
  if (!LogonTokenReadEntry(&session_, &read)) return false;
  // The reader's name is the tile's, not the token's.
  std::memcpy(read.description, entry_->description, sizeof read.description);
  *entry_ = read;
  return true;
}

bool CCredential::ActionChanged() {
  // 2 is enrolment, 1 a PIN unlock, 0 anything else. Enrolment is asked first, as in SerializeOwn.
  const u32 action = IsEnrollMode() ? 2 : IsUnlockPinMode(false) ? 1 : 0;
  if (action == action_) return false;
  // Asking also records the action, so a second call without a change in between answers false.
  action_ = action;
  TraceMessage("Credential - Action changed");
  return true;
}

void CCredential::DialogEnded() {
  // The thread holding the tile's lock may be waiting for this dialog.
  std::unique_lock<std::recursive_mutex> guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) {
    // Whoever calls UpdateStatus next picks this up and refreshes as if forced.
    dialogEnded_ = true;
    return;
  }
  UpdateStatus(true);
}

// Reads the token again and brings the tile's texts up to date. Title, subtitle and information
// are set on a forced call, a pending refresh or a changed action; the extra and challenge fields
// are set on each call that has events.
void CCredential::UpdateStatus(bool force) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Reading and clearing in one step keeps a note that the dialog thread sets just afterwards for
  // the next call.
  if (dialogEnded_.exchange(false)) force = true;
  TraceMessage("Credential - Update status ...");
  ReadTokenEntry();
  if (events_) {
    BeginFieldUpdates();
    // Asked outside the condition below: there a true statusRefresh_ or force would skip the call
    // and leave action_ out of date.
    const bool changed = ActionChanged();
    if (statusRefresh_ || force || changed) {
      statusRefresh_ = false;
      UpdateChallenge();
      // A field whose text cannot be had keeps the one it shows.
      for (Role role : {RoleTitle, RoleSubtitle, RoleInformation}) {
        std::u16string text;
        if (roles_[role] >= 0 && GetFieldText(static_cast<u32>(roles_[role]), &text))
          events_->SetFieldString(this, static_cast<u32>(roles_[role]), text.c_str());
      }
    }
    for (Role role : {RoleExtraInformation, RoleChallenge, RoleExtraLink}) {
      if (roles_[role] < 0) continue;
      const u32 field = static_cast<u32>(roles_[role]);
      std::u16string text;
      // Falls back to the input text and then to an empty one, so these fields, unlike the three
      // above, do not keep an outdated text.
      if (!GetFieldText(field, &text) && !GetInputText(field, &text)) text.clear();
      events_->SetFieldString(this, field, text.c_str());
    }
    EndFieldUpdates();
  }
  TraceMessage("Credential - Update status ... DONE");
}

