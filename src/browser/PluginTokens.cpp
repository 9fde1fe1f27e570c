// The plug-in object's token, session and PIN methods: the active slot and
// its selection, the selected certificate, logins, PIN changes and
// unlocks, token initialisation and reset, challenges and random numbers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/dialogs/DlgFrontEnd.h"
#include "browser/Plugin.h"
#include "core/HelperTraceSwitch.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Texts.h"
#include "pki/CapiStores.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kFailed = 6;
constexpr u32 kNoToken = 0xE0;
constexpr u32 kPasswordsDiffer = 0x80000002;
constexpr u32 kDialogOk = 1;
constexpr u32 kChallengeLength = 16;
constexpr u32 kRandomLength = 8;
constexpr u32 kDefaultTimeout = 600;
constexpr u32 kMaxPathText = 260;
constexpr u32 kThumbprintText = 40;
constexpr u32 kMaxKeyIdItem = 64;

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

char* HexText(const u8* bytes, u32 length) { return HexEncodeDup(bytes, length); }

bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && StrCompareNoCase(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// ---- the active slot -----------------------------------------------------------

void CPlugin::CloseSession() {
  if (session_) WrapperPkcs11Get().C_CloseSession(session_);
  session_ = 0;
}

// The cached session belongs to the former slot, so it is closed here, even when the number stays
// the same; GetSessionState later opens one on the new slot. Slot 0 leaves the object without an
// active token.
void CPlugin::SetActiveSlot(u32 slot) {
  activeSlot_ = slot;
  signerSlot_ = slot;
  RegUtilSetSlot(slot);
  CloseSession();
  TraceMessage("Plugin - Active slot %u", slot);
}

// A number that no present token has becomes 0, but only where the list has entries: with tokens
// in slots 1 and 2 the text "3" gives 0, while with an empty list 3 is kept.
void CPlugin::SelectSlot(const char* text) {
  CloseSession();
  u32 slot = 0;
  PlgParseNumber(text, &slot);
  if (slot) {
    TokenListEntry* entries = nullptr;
    const u32 count = GetTokenEntries(&entries);
    bool found = false;
    for (u32 i = 0; i < count; ++i) found = found || (entries[i].present && entries[i].slotId == slot);
    delete[] entries;
    if (count && !found) slot = 0;
  }
  SetActiveSlot(slot);
}

// The caller owns the array and releases it with delete[], whatever the count.
u32 CPlugin::GetTokenEntries(TokenListEntry** entries) {
  ForgetOperationSlot();
  return TokenListGetEntries(false, entries);
}

// Keeps the active slot while its token is present and otherwise moves to the first present one:
// with slot 1 active but empty and tokens in 2 and 3, slot 2 is taken. Where entries exist but
// none is present, first stays 0 and the active slot is cleared; an empty list changes nothing.
void CPlugin::CheckActiveSlot() {
  TokenListEntry* entries = nullptr;
  const u32 count = GetTokenEntries(&entries);
  bool active = false;
  u32 first = 0;
  for (u32 i = 0; i < count; ++i) {
    if (!entries[i].present) continue;
    if (!first) first = entries[i].slotId;
    active = active || entries[i].slotId == activeSlot_;
  }
  delete[] entries;
  if (count && !active) SetActiveSlot(first);
}

// A refresh that returns true also ends the cached session, so no session handle may be held
// across this call. The list belongs to the caller, who frees it with CertListFree.
CertListEntry* CPlugin::RefreshCertificates() {
  if (TokenListRefreshForce()) CloseSession();
  return TokenListGetCertificates(0);
}

bool CPlugin::HasSlotEvent() {
  if (WrapperPkcs11Get().C_HasNewEvent(&eventCounter_) != 0) return false;
  CheckActiveSlot();
  return true;
}

bool CPlugin::IsTokenPresent() { return activeSlot_ && TokenListIsTokenPresent(activeSlot_); }

// Searches a raw list fetched anew, without the MY store, so a certificate found only in that
// store does not count as present.
bool CPlugin::IsCertificatePresent() {
  if (!Selected()) return false;
  CertListEntry* all = GetCertificateList(true, true);
  CertListEntry* found = nullptr;
  const bool present = all && CertListFindEntry(all, Selected(), 0, &found) && found;
  CertListFree(all);
  return present;
}

// The caller frees the result with CertListFree. With all set it holds the token certificates,
// plus the MY store if the option allows it and raw is not set. Otherwise it holds a copy of the
// selected certificate or, failing that, the matches for the key id list.
CertListEntry* CPlugin::GetCertificateList(bool all, bool raw) {
  if (all) {
    CertListEntry* list = RefreshCertificates();
    if (raw) return list;
    if (SignerOptions() & kPlgOptionAllowExternal) {
      CertListEntry* mine = CertListReadStore("MY");
      list = CertListMerge(list, mine);
      CertListFree(mine);
    }
    return list;
  }
  if (Selected()) return CertListCopy(Selected());
  const std::string& ids = KeyIdList();
  if (ids.empty()) return nullptr;
  CertListEntry* candidates = GetCertificateList(true, true);
  CertListEntry* out = nullptr;
  size_t at = 0;
  // The bound includes the end of the text so that a last item without a semicolon is still read.
  // For "A1;B2" at goes 0, 3, 6, which gives A1 and B2 and then passes the length of 5.
  while (at <= ids.size()) {
    size_t end = ids.find(';', at);
    if (end == std::string::npos) end = ids.size();
    const std::string item = ids.substr(at, end - at);
    if (!item.empty() && item.size() < kMaxKeyIdItem) {
      if (CertListEntry* match = CertListFindByText(candidates, item.c_str())) out = CertListMergeEntry(out, match);
    }
    at = end + 1;
  }
  CertListFree(candidates);
  return out;
}

// ---- sessions and logins ---------------------------------------------------------

bool CPlugin::GetSessionState(CK_SESSION_HANDLE* session, u32* slot) {
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  CK_SESSION_INFO info{};
  // A handle the library no longer accepts is only forgotten, not closed, and the next step opens
  // a new session on the active slot.
  if (session_ && p11.C_GetSessionInfo(session_, &info) != 0) session_ = 0;
  if (!session_ && activeSlot_) {
    if (p11.C_OpenSession(activeSlot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != 0 ||
        p11.C_GetSessionInfo(session_, &info) != 0) {
      // Opening may succeed and the state query still fail; the new session must not leak then.
      if (session_) p11.C_CloseSession(session_);
      session_ = 0;
    }
  }
  if (session) *session = session_;
  if (slot) *slot = activeSlot_;
  return session_ && (info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RW_SO_FUNCTIONS);
}

// Undoes what GenerateChallenge left behind, the text and the token timeout. With no challenge
// pending the timeout is left alone.
void CPlugin::ClearChallenge() {
  if (challenge_.empty()) return;
  challenge_.clear();
  WrapperPkcs11Get().C_SetTokenTimeout(activeSlot_, 0);
}

CK_RV CPlugin::LoginToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
  CK_TOKEN_INFO info{};
  const bool pinPad = pinPad_ && WrapperPkcs11Get().C_GetTokenInfo(slot, &info) == 0 &&
                      (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
  std::string der;
  if (Selected() && Selected()->certificate) {
    u8* data = nullptr;
    u32 length = 0;
    if (Selected()->certificate->cert.GetData(&data, &length) == 0 && data)
      der.assign(reinterpret_cast<char*>(data), length);
  }
  const CK_RV rv = LoginSession(slot, session, der.empty() ? nullptr : reinterpret_cast<const u8*>(der.data()),
                                static_cast<u32>(der.size()), pinPad);
  ClearChallenge();
  return rv;
}

bool CPlugin::MayReadFiles() { return GetAccessLevel(false) == kPlgFull; }

// An empty password that was set explicitly returns 0 on a session already logged in; otherwise
// LoginToken runs, even over an existing login. kNoToken covers both no active slot and a session
// that could not be opened.
u32 CPlugin::Login() {
  CK_SESSION_HANDLE session = 0;
  u32 slot = 0;
  const bool loggedIn = GetSessionState(&session, &slot);
  // The empty password asks for a login only where none is.
  if (loggedIn && password_.empty() && passwordSet_) return 0;
  if (!session) return kNoToken;
  return static_cast<u32>(LoginToken(slot, session));
}

u32 CPlugin::Logout() {
  CK_SESSION_HANDLE session = 0;
  // May open a session just for this. In PKCS #11 all sessions of an application with one token
  // share the login state, so logging out on any of them ends the login for all.
  GetSessionState(&session, nullptr);
  if (session) WrapperPkcs11Get().C_Logout(session);
  ClearChallenge();
  return 0;
}

// Serves the PIN change with password_ as the old secret and the unlock with the unlock password.
// It works in a session of its own, and each path after the opening closes that session and drops
// the challenge.
u32 CPlugin::ChangePassword(bool unlock) {
  if (!activeSlot_) return kNoToken;
  const std::string& old = unlock ? UnlockPasswordText() : password_;
  const bool oldSet = unlock ? !UnlockPasswordText().empty() : passwordSet_;
  if (!oldSet && !newPasswordSet_ && !confirmPasswordSet_) {
    const u32 answer = unlock ? DlgUnlockPin(nullptr, activeSlot_) : DlgChangePin(nullptr, activeSlot_);
    return answer == kDialogOk ? 0 : 1;
  }
  if (confirmPasswordSet_ && !SameNoCase(confirmPassword_, newPassword_)) return kPasswordsDiffer;
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = p11.C_OpenSession(activeSlot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv != 0) {
    ClearChallenge();
    return static_cast<u32>(rv);
  }
  bool loggedIn = false;
  // For a login type other than CKU_USER the session is logged in before the change. An existing
  // login serves as well, so CKR_USER_ALREADY_LOGGED_IN counts as success.
  if (!unlock && LoginType() != CKU_USER) {
    rv = LoginToken(activeSlot_, session);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = 0;
    if (rv != 0) {
      p11.C_CloseSession(session);
      ClearChallenge();
      return static_cast<u32>(rv);
    }
    loggedIn = true;
  }
  CK_FLAGS flags = 0;
  rv = unlock ? HelperPkcs11UnlockPin(session, old.c_str(), newPassword_.c_str(), &flags)
              : HelperPkcs11SetPin(session, old.c_str(), newPassword_.c_str(), &flags);
  if (rv == 0 && loggedIn) p11.C_Logout(session);
  p11.C_CloseSession(session);
  ClearChallenge();
  return static_cast<u32>(rv);
}

u32 CPlugin::InitToken() {
  if (password_.empty()) {
    TraceMessage("Plugin - Parameter 'Password' not specified");
    return kFailed;
  }
  char* data = nullptr;
  // The input may hold arbitrary bytes while the helper takes text, hence Base64. The copy is
  // wiped before it is freed.
  if (HasInputData()) Base64EncodeDup(&data, InputData().data(), static_cast<u32>(InputData().size()));
  const char* profile = profile_.empty() ? "Default" : profile_.c_str();
  const CK_RV rv = HelperPkcs11InitToken(activeSlot_, profile, password_.c_str(),
                                         UnlockPasswordText().empty() ? nullptr : UnlockPasswordText().c_str(), data,
                                         policy_.empty() ? nullptr : policy_.c_str(),
                                         TokenNumber().empty() ? nullptr : TokenNumber().c_str());
  if (data) {
    SecureWipe(data, static_cast<u32>(std::strlen(data)));
    std::free(data);
  }
  if (rv != 0) TraceMessage("Plugin - InitToken failed for profile '%s'", profile);
  return static_cast<u32>(rv);
}

u32 CPlugin::ResetToken() {
  const std::string& data = InputData();
  // The data is passed on as a C string, which ends at the first zero byte. Five bytes with a zero
  // in third place would arrive as two, so such input is refused.
  if (HasInputData() && std::strlen(data.c_str()) != data.size()) {
    TraceMessage("Plugin - Parameter 'Data' not valid");
    return kFailed;
  }
  const CK_RV rv = HelperPkcs11ResetToken(activeSlot_, password_.c_str(), HasInputData() ? data.c_str() : nullptr);
  if (rv != 0) TraceMessage("Plugin - ResetToken failed");
  ClearChallenge();
  return static_cast<u32>(rv);
}

u32 CPlugin::GenerateChallenge() {
  challenge_.clear();
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  // Stays in force after the session is closed, until ClearChallenge takes it back.
  p11.C_SetTokenTimeout(activeSlot_, timeout_ ? timeout_ : kDefaultTimeout);
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = p11.C_OpenSession(activeSlot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv == 0) {
    u8 challenge[kChallengeLength];
    CK_ULONG length = sizeof challenge;
    rv = p11.C_GenerateChallenge(session, challenge, &length);
    if (rv == 0) {
      char* text = HexText(challenge, static_cast<u32>(length));
      if (text) {
        challenge_ = text;
        std::free(text);
      } else {
        rv = 2;
      }
    }
    p11.C_CloseSession(session);
  }
  // After a failure challenge_ is empty and ClearChallenge would return early, so the timeout has
  // to be taken back here.
  if (rv != 0) p11.C_SetTokenTimeout(activeSlot_, 0);
  return static_cast<u32>(rv);
}

// Uses a short session of its own, so session_ is neither needed nor changed. Null stands for any
// failure; the caller frees the text.
char* CPlugin::GetRandom() {
  const u32 slot = activeSlot_ ? activeSlot_ : GetOperationSlot(false);
  if (!slot) return nullptr;
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  CK_SESSION_HANDLE session = 0;
  if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0) return nullptr;
  u8 random[kRandomLength];
  char* text = p11.C_GenerateRandom(session, random, sizeof random) == 0 ? HexText(random, sizeof random) : nullptr;
  p11.C_CloseSession(session);
  return text;
}

void CPlugin::SeedRandom(const char* text) {
  const u32 slot = activeSlot_ ? activeSlot_ : GetOperationSlot(false);
  if (!slot || !text) return;
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  CK_SESSION_HANDLE session = 0;
  if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0) return;
  std::string seed = text;
  p11.C_SeedRandom(session, reinterpret_cast<u8*>(seed.data()), static_cast<CK_ULONG>(seed.size()));
  SecureWipe(seed.data(), static_cast<u32>(seed.size()));
  p11.C_CloseSession(session);
}

// Slot numbers may differ after the library starts anew, so the token is remembered by its serial
// number and looked up again. If it was in slot 1 and is now in slot 4, slot 4 becomes active; if
// it is gone, the active slot stays as it was.
u32 CPlugin::Refresh() {
  std::string serial;
  TokenListEntry entry{};
  if (activeSlot_ && TokenListFind(activeSlot_, nullptr, &entry) && entry.present) serial = entry.serialNumber;
  // Has to come before C_Reinitialize, while the library still knows the handle.
  CloseSession();
  WrapperPkcs11Get().C_Reinitialize(0);
  eventCounter_ = 0;
  if (!serial.empty()) {
    TokenListRefresh(0);
    TokenListEntry* entries = nullptr;
    const u32 count = GetTokenEntries(&entries);
    for (u32 i = 0; i < count; ++i) {
      if (entries[i].present && serial == entries[i].serialNumber) {
        if (entries[i].slotId != activeSlot_) SetActiveSlot(entries[i].slotId);
        break;
      }
    }
    delete[] entries;
  }
  return 0;
}

// Both lists are thrown away: the calls are made for the reading itself, and the second may close
// the cached session.
u32 CPlugin::LoadContent() {
  TokenListEntry* entries = nullptr;
  GetTokenEntries(&entries);
  delete[] entries;
  CertListFree(RefreshCertificates());
  return 0;
}

char* CPlugin::GetPasswordStatus() {
  TokenListEntry entry{};
  if (!activeSlot_ || !TokenListFind(activeSlot_, nullptr, &entry)) return nullptr;
  char text[256] = "";
  if (!HelperPkcs11GetPinStatusText(entry.tokenFlags, text, sizeof text) || !*text) return nullptr;
  return StrDuplicate(text);
}

void CPlugin::SetCertificate(const char* text) {
  AddOptionBits(kPlgOptionCertificateGiven);  // the page chose
  // Cleared before the text is looked at, so a text that leads to no certificate leaves none
  // selected.
  SetSelected(nullptr);
  if (!text) return;
  // Only the part after the last semicolon counts: "A;B" chooses B, and "A;" chooses nothing.
  if (const char* last = std::strrchr(text, ';')) text = last + 1;
  if (!*text) return;
  CertificateRecord* record = nullptr;
  CertListEntry* chosen = nullptr;
  const size_t length = std::strlen(text);
  // A file only for a host program: a page names no file of this machine.
  if (!GetSite() && length < kMaxPathText && HelperPathExists(text)) {
    record = CertificateCreateFromFile(text);
  } else if (length == kThumbprintText) {
    // The list is not raw, so the MY store is searched too where the option allows it. The match
    // belongs to the list, hence the copy before the list is freed.
    CertListEntry* candidates = GetCertificateList(true, false);
    if (CertListEntry* match = CertListFindByText(candidates, text)) chosen = CertListCopyEntry(match);
    CertListFree(candidates);
  } else {
    u8* der = nullptr;
    // Text that is neither a file nor 40 characters long is tried as Base64. If it does not
    // decode, record stays null and nothing is selected.
    const int n = Base64Decode(&der, text, static_cast<u32>(length));
    if (n > 0 && der) record = CertificateCreate(der, static_cast<u32>(n));
    std::free(der);
  }
  if (record) {
    // A certificate the page gave serves this object only: it never
    // enters the process-wide data store.
    u8* der = nullptr;
    u32 derLength = 0;
    record->cert.GetData(&der, &derLength);
    const u32 slot = der ? TokenListGetSlotOfCertificate(der, derLength) : 0;
    chosen = CertListAdd(nullptr, nullptr, 0, nullptr, 0, slot, nullptr, nullptr, 0, nullptr, 0, 0, record);
  }
  if (!chosen) return;
  SetSelected(chosen);
  // A certificate found on a token makes that token's slot active, which also closes the cached
  // session. Slot 0 means no token, and the active slot stays.
  if (chosen->slotId) SetActiveSlot(chosen->slotId);
}

// ---- dispatch ------------------------------------------------------------------

u32 CPlugin::RunOwnMethod(const char* method) {
  if (Is(method, "Login")) return Login();
  if (Is(method, "Logout")) return Logout();
  if (Is(method, "ChangePassword")) return ChangePassword(false);
  if (Is(method, "UnlockPassword")) return ChangePassword(true);
  if (Is(method, "InitToken")) return InitToken();
  if (Is(method, "ResetToken")) return ResetToken();
  if (Is(method, "GenerateChallenge")) return GenerateChallenge();
  if (Is(method, "Refresh")) return Refresh();
  if (Is(method, "LoadContent")) return LoadContent();
  if (Is(method, "ShowMessage")) return ShowMessage();
  if (Is(method, "Export")) return Export();
  if (Is(method, "ResetUserData")) return ResetUserData();
  static constexpr struct {
    const char* name;
    bool file, open;
  } kDialogs[] = {{"BrowseFolder", false, true}, {"OpenFile", true, true}, {"SaveFile", true, false}};
  for (const auto& dialog : kDialogs) {
    if (Is(method, dialog.name)) return BrowseFile(dialog.file, dialog.open);
  }
  if (Is(method, "View")) return View();
  if (Is(method, "Action")) return Action();
  if (Is(method, "EnableTrace") || Is(method, "DisableTrace")) return EnableTrace(Is(method, "EnableTrace"));
  if (Is(method, "OpenTrace")) return HelperTraceOpen();
  if (Is(method, "ClearTrace")) return HelperTraceClear();
  return 0x54;
}

// known tells an unknown name from a known property without a value, since both return null.
// Reading can have effects: HasSlotEvent may move the active slot, and LoggedIn may open a
// session.
char* CPlugin::ReadTokenProperty(const char* name, bool* known) {
  *known = true;
  if (Is(name, "Random")) return GetRandom();
  if (Is(name, "HasSlotEvent") || Is(name, "EventPresent")) return StrDuplicate(HasSlotEvent() ? "true" : "false");
  if (Is(name, "CertificatePresent")) return StrDuplicate(IsCertificatePresent() ? "true" : "false");
  if (Is(name, "TokenPresent")) return StrDuplicate(IsTokenPresent() ? "true" : "false");
  if (Is(name, "LoggedIn")) return StrDuplicate(GetSessionState(nullptr, nullptr) ? "true" : "false");
  if (Is(name, "PasswordStatus")) return GetPasswordStatus();
  *known = false;
  return nullptr;
}
