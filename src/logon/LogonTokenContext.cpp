/*
 * Drives a PKCS#11 token during logon: it finds the slot, keeps one session on it, and logs in,
 * changes or unblocks the PIN and fetches challenges. LogonTokenOpen comes first, then
 * LogonTokenFindSlot or LogonTokenFindToken sets the slotId on which LogonTokenGetSession opens
 * the session, and LogonTokenClose ends it all. Challenges are kept per serial number in one
 * process-wide text behind a mutex. Stored secrets come from two places: a cached PIN from a
 * PKCS#11 variable protected for the user, a user name with password from a private property of
 * the token, reached through the plug-in object.
 */
#include "logon/LogonTokenContext.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/Language.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WrapperPlugin.h"
#include "logon/LogonCertificateSources.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/Certificate.h"
#include "system/LoadAdvapi32.h"
#include "system/OsError.h"
#include "system/OsTrust.h"
#include "tokens/TokenList.h"

namespace {

constexpr CK_RV kFailed = CKR_FUNCTION_FAILED;
constexpr u32 kProvRsaFull = 1;
constexpr u32 kCryptSilent = 0x40;
constexpr u32 kPpKeyExchangePin = 32;
constexpr u32 kScardWrongChv = 0x8010006B;
constexpr u32 kScardChvBlocked = 0x8010006C;
constexpr u32 kScardCancelled = 0x8010006E;
constexpr u32 kChallengeItemMax = 65;

CWrapperPKCS11& P11() { return WrapperPkcs11Get(); }

// In PKCS#11 these are the read-only user, read-write user and security officer states; 0 and 2
// are the public ones.
bool IsLoggedInState(CK_STATE state) { return state == 1 || state == 3 || state == 4; }

std::mutex& ChallengeLock() {
  static std::mutex lock;
  return lock;
}
std::string& ChallengeText() {
  // Never deleted, so a call while the process shuts down still finds a live string.
  static std::string* text = new std::string();
  return *text;
}

void SelectSlot(LogonTokenContext* context, u32 slotId) {
  // The session belongs to the old slot, so it must be closed before the id changes. The same slot
  // keeps its session, and with it a login.
  if (context->slotId != slotId) LogonTokenCloseSession(context);
  context->slotId = slotId;
}

// The value of exactly one data object of that label.
CK_RV ReadDataObject(LogonTokenContext* context, const char* label, std::vector<u8>* value) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = LogonTokenGetSession(context, true, &session);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE search[2] = {{CKA_CLASS, &dataClass, 4},
                            {CKA_LABEL, const_cast<char*>(label), StrLength(label)}};
  rv = P11().C_FindObjectsInit(session, search, 2);
  if (rv != CKR_OK) return rv;
  // Room for two handles, so that a duplicate shows up as a count of 2 and is refused instead of
  // one being picked at random.
  CK_OBJECT_HANDLE objects[2] = {};
  CK_ULONG count = 0;
  rv = P11().C_FindObjects(session, objects, 2, &count);
  // Ends the search even if it failed; while one is active the session accepts no other
  // C_FindObjectsInit.
  P11().C_FindObjectsFinal(session);
  if (rv != CKR_OK) return rv;
  if (count != 1) return kFailed;
  CK_ATTRIBUTE attribute{CKA_VALUE, nullptr, 0};
  // With a null pointer this call only reports the length. The vector is then sized and the second
  // call fetches the bytes.
  rv = P11().C_GetAttributeValue(session, objects[0], &attribute, 1);
  if (rv != CKR_OK) return rv;
  value->assign(attribute.ulValueLen, 0);
  attribute.pValue = value->data();
  return P11().C_GetAttributeValue(session, objects[0], &attribute, 1);
}

void RereadFlags(LogonTokenContext* context, u32* tokenFlags) {
  // The flags in tokenInfo date from before the failed login, and a wrong PIN may have changed
  // them. If the token cannot be read, *tokenFlags stays as it was.
  if (P11().C_GetTokenInfo(context->slotId, &context->tokenInfo) == CKR_OK && tokenFlags)
    *tokenFlags = context->tokenInfo.flags;
}

std::string SlotDescription(const CK_SLOT_INFO& info) {
  char text[65];
  CopyBlankPadded(info.slotDescription, 64, text, sizeof text);
  return text;
}

// The slot of the present token with that serial (16 characters at most,
// trailing blanks removed), its information in *info; 0 for none.
u32 SlotOfSerial(const char* wanted, CK_TOKEN_INFO* info) {
  CK_SLOT_ID* slots = nullptr;
  // Lists only slots with a token present. The caller owns the list, even when the loop ends
  // early.
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  u32 found = 0;
  for (u32 i = 0; i < count && !found; ++i) {
    CK_TOKEN_INFO token{};
    // A token that cannot be read is passed over, so one bad card does not hide the others.
    if (P11().C_GetTokenInfo(slots[i], &token) != CKR_OK) continue;
    char serial[17];
    CopyBlankPadded(token.serialNumber, 16, serial, sizeof serial);
    if (std::strcmp(serial, wanted) == 0) {
      if (info) *info = token;
      found = slots[i];
    }
  }
  std::free(slots);
  return found;
}

// ---- Token properties through the plug-in object ----

std::string Field(const std::string& text, u32 index) {
  // Index 2 of "5;x;123" is "123", index 3 an empty text.
  size_t start = 0;
  for (u32 i = 0; i < index; ++i) {
    const size_t next = text.find(';', start);
    if (next == std::string::npos) return std::string();
    start = next + 1;
  }
  const size_t end = text.find(';', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The plug-in object with the token of the serial number active.
CWrapperPlugin* PluginForToken(const char* serialNumber) {
  CWrapperPlugin& plugin = WrapperPluginGet();
  // The plug-in object is initialised on first need and left running for later calls.
  if (plugin.GetInitializeCount() == 0 && !plugin.InitializePlugin()) return nullptr;
  for (u32 index = 0;; ++index) {
    char* value = plugin.EnumProperty("Token", std::to_string(index).c_str());
    const std::string token = value ? value : "";
    std::free(value);
    // An empty entry ends the list. At index 0 the list is missing altogether and the slot is
    // looked up by PKCS#11; later it means that no token matched.
    if (token.empty()) {
      // A plug-in object without its token list: the slot of the serial.
      if (index != 0) return nullptr;
      const u32 slot = SlotOfSerial(serialNumber, nullptr);
      if (!slot) return nullptr;
      plugin.SetProperty("ActiveSlot", std::to_string(slot).c_str());
      return &plugin;
    }
    // In a token entry item 0 is the slot and item 2 the serial number. The slot becomes active
    // before returning, because the property calls that follow act on the active slot.
    if (Field(token, 2) == serialNumber) {
      plugin.SetProperty("ActiveSlot", Field(token, 0).c_str());
      return &plugin;
    }
  }
}

bool ReadTokenProperty(const char* name, const char* serialNumber, std::string* value) {
  CWrapperPlugin* plugin = PluginForToken(serialNumber);
  if (!plugin) return false;
  char* text = plugin->GetProperty(name);
  if (!text) return false;
  std::string raw = text;
  // The plug-in's copy may hold a password, so it is wiped as soon as raw has taken it over. The
  // same goes for raw and the decoded bytes below.
  SecureWipe(text, StrLength(text));
  std::free(text);
  if (raw.size() > 2 && raw[0] == '0' && raw[1] == 'x') {
    u8* bytes = nullptr;
    u32 length = 0;
    if (!HexDecodeDup(raw.c_str(), &bytes, &length)) {
      SecureWipe(raw.data(), static_cast<u32>(raw.size()));
      return false;
    }
    // Stops at the zero byte that WriteTokenProperty encodes with the text: "0x414200" decodes to
    // 41 42 00 and gives "AB".
    value->assign(reinterpret_cast<char*>(bytes), StrLength(reinterpret_cast<char*>(bytes)));
    SecureWipe(bytes, length);
    std::free(bytes);
  } else {
    *value = raw;
  }
  SecureWipe(raw.data(), static_cast<u32>(raw.size()));
  return !value->empty();
}

bool WriteTokenProperty(const char* name, const char* serialNumber, const std::string& value) {
  CWrapperPlugin* plugin = PluginForToken(serialNumber);
  if (!plugin) return false;
  // With its terminating zero byte, as the plug-in object stores texts.
  char* hex = HexEncodeDup(value.c_str(), static_cast<u32>(value.size() + 1));
  if (!hex) return false;
  std::string text = std::string("0x") + hex;
  // The hex form reveals the secret as much as the text does, so both forms are wiped.
  SecureWipe(hex, StrLength(hex));
  std::free(hex);
  plugin->SetProperty(name, text.c_str());
  SecureWipe(text.data(), static_cast<u32>(text.size()));
  return true;
}

// A password that logs on to Windows must stay behind the token's PIN.
bool IsPrivateProperty(const char* name) { return StrCompareNoCaseN(name, "PrivateData|", 12) == 0 && name[12]; }

bool CopyFits(const std::string& text, char* buffer, u32 size) {
  // The terminator needs a byte too: eight characters need a size of 9. On false the buffer is
  // untouched.
  if (text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

CK_RV MapContainerError(u32 error) {
  // The smart card codes arrive the same way from CryptoAPI's last error and from the key storage
  // status, so one mapping serves both paths of SetContainerPin.
  if (error == kScardWrongChv) return CKR_PIN_INCORRECT;
  if (error == kScardChvBlocked) return CKR_PIN_LOCKED;
  return kFailed;
}

}  // namespace

void CopyBlankPadded(const u8* field, u32 fieldLength, char* buffer, u32 size) {
  if (!buffer || size == 0) return;
  // PKCS#11 pads its fixed fields with blanks and does not terminate them. "AB" and fourteen
  // blanks give "AB"; a null field gives an empty text.
  u32 n = field ? fieldLength : 0;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  // Cut after trimming, so padding does not use up room in a small buffer.
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(buffer, field, n);
  buffer[n] = 0;
}

bool LogonTokenIsReady(const LogonTokenContext* context) {
  return context && CredentialUsePkcs11() && P11().GetInitializeCount() != 0;
}

bool LogonTokenOpen(LogonTokenContext* context, const char* cspName, const char* container) {
  if (!context || !CredentialUsePkcs11()) return false;
  // Someone else already started the library. The context is left as it is and does not get the
  // initialised mark, so LogonTokenClose will not finalize what it did not start.
  if (P11().GetInitializeCount() != 0) return true;
  std::memset(context, 0, sizeof *context);
  // This step is optional: without both names, or with a provider name too long for the field,
  // only PKCS#11 is opened.
  if (cspName && container && StrLength(cspName) < sizeof context->cspName) {
    WinCryptProv prov = 0;
    // The silent flag forbids the provider to show windows of its own. The handle is held in the
    // context until LogonTokenClose.
    if (!LoadAdvapi32().CryptAcquireContextW(&prov, container, cspName, kProvRsaFull, kCryptSilent)) {
      TraceMessage("CredentialProvider - Failed to load CSP '%s' '%s'", cspName, container);
      return false;
    }
    context->cspHandle = prov;
    StrCopy(context->cspName, cspName);
  }
  const CK_RV rv = P11().C_Initialize(nullptr);
  if (rv == CKR_OK) {
    // Records that this context owes the C_Finalize. The answer that the library was already
    // initialised is accepted too, but without that debt.
    context->initialised = 1;
  } else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    TraceMessage("CredentialProvider - Failed to load PKCS11");
    return false;
  }
  return true;
}

void LogonTokenClose(LogonTokenContext* context) {
  if (!context) return;
  if (context->cspHandle) LoadAdvapi32().CryptReleaseContext(context->cspHandle, 0);
  context->cspHandle = 0;
  if (context->initialised) {
    // The session has to go before C_Finalize, after which the library takes no more calls.
    // Clearing the context afterwards makes a second close harmless.
    LogonTokenCloseSession(context);
    P11().C_Finalize(nullptr);
    std::memset(context, 0, sizeof *context);
  }
}

CK_RV LogonTokenGetSession(LogonTokenContext* context, bool open, CK_SESSION_HANDLE* session) {
  if (session) *session = 0;
  if (!context) return kFailed;
  // A handle goes stale when the card is removed, so it is probed on every call. A dead one is
  // dropped here and replaced below if the caller allows opening.
  if (context->session) {
    CK_SESSION_INFO info{};
    if (P11().C_GetSessionInfo(context->session, &info) != CKR_OK) context->session = 0;
  }
  // A slotId of 0 means no slot was selected; the function then fails without asking the library.
  if (!context->session && open && context->slotId) {
    CK_SESSION_HANDLE opened = 0;
    // PKCS#11 demands the serial flag. The read-write flag is needed for changing the PIN, and one
    // session serves all operations.
    const CK_RV rv = P11().C_OpenSession(context->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                         &opened);
    if (rv != CKR_OK) return rv;
    context->session = opened;
  }
  if (!context->session) return kFailed;
  if (session) *session = context->session;
  return CKR_OK;
}

void LogonTokenCloseSession(LogonTokenContext* context) {
  if (!context || !context->session) return;
  P11().C_CloseSession(context->session);
  // Forgotten whatever C_CloseSession answers, so the handle is not used again. Closing the last
  // session on a token also ends the login there.
  context->session = 0;
}

bool LogonTokenFindSlot(LogonTokenContext* context, const char* readerName) {
  if (!LogonTokenIsReady(context)) return false;
  TraceMessage("Credential - Find slot '%s'", readerName ? readerName : "[any]");
  LogonTokenCloseSession(context);
  // Reset before the search, so a miss leaves no slot selected and later session calls fail
  // instead of using the former one.
  context->slotId = 0;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(false, &slots);
  bool found = false;
  for (u32 i = 0; i < count && !found; ++i) {
    CK_SLOT_INFO info{};
    if (P11().C_GetSlotInfo(slots[i], &info) != CKR_OK) continue;
    // A named reader matches even without a card, which is why the list above includes empty
    // slots. Without a name the first slot holding a token wins.
    if (readerName ? SlotDescription(info) == readerName : (info.flags & CKF_TOKEN_PRESENT) != 0) {
      context->slotId = slots[i];
      found = true;
    }
  }
  std::free(slots);
  return found;
}

bool LogonTokenFindToken(LogonTokenContext* context, const char* serialNumber) {
  if (!LogonTokenIsReady(context) || !serialNumber) return false;
  const u32 length = StrLength(serialNumber);
  // The serial in the token information has only 16 characters, so a longer one is compared by its
  // end: of 20 characters the first 4 are skipped.
  const char* wanted = length > 16 ? serialNumber + length - 16 : serialNumber;
  TraceMessage("Credential - Find token '%s'", wanted);
  const u32 found = SlotOfSerial(wanted, &context->tokenInfo);
  // Also runs for a miss: the 0 closes the old session and clears the slot. The token information
  // is replaced only on a match.
  SelectSlot(context, found);
  return found != 0;
}

bool LogonTokenReadEntry(LogonTokenContext* context, TokenListEntry* entry) {
  if (!context || !entry || !context->slotId) return false;
  // Must come before the reads below, because LogonTokenReadLabel and the fixed fields fall back
  // on this information.
  if (P11().C_GetTokenInfo(context->slotId, &context->tokenInfo) != CKR_OK) return false;
  std::memset(entry, 0, sizeof *entry);
  entry->present = 1;
  entry->slotId = context->slotId;
  entry->tokenFlags = context->tokenInfo.flags;
  LogonTokenReadLabel(context, entry->label, sizeof entry->label);
  // The token's own data object can hold a longer serial than the 16 characters of the token
  // information, so it is preferred.
  if (LogonTokenReadSerial(context, entry->serialNumber, sizeof entry->serialNumber) != CKR_OK)
    CopyBlankPadded(context->tokenInfo.serialNumber, 16, entry->serialNumber, sizeof entry->serialNumber);
  CopyBlankPadded(context->tokenInfo.model, 16, entry->model, sizeof entry->model);
  CopyBlankPadded(context->tokenInfo.manufacturerID, 32, entry->manufacturer, sizeof entry->manufacturer);
  return true;
}

bool LogonTokenReadLabel(LogonTokenContext* context, char* buffer, u32 size) {
  if (!context || !buffer || size == 0) return false;
  buffer[0] = 0;
  std::vector<u8> value;
  // A label object too long for the buffer is treated like a missing one and not cut.
  if (ReadDataObject(context, "TokenLabel", &value) == CKR_OK && value.size() < size) {
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = 0;
  } else if (size > 32) {
    // Uses tokenInfo as last read, so the caller must have filled it. A buffer below 33 bytes gets
    // no fallback and stays empty.
    CopyBlankPadded(context->tokenInfo.label, 32, buffer, size);
  }
  if (buffer[0]) TranslateText(buffer, size);
  return buffer[0] != 0;
}

CK_RV LogonTokenReadSerial(LogonTokenContext* context, char* buffer, u32 size) {
  if (!context || !buffer || size == 0) return kFailed;
  buffer[0] = 0;
  std::vector<u8> value;
  const CK_RV rv = ReadDataObject(context, "TokenSerialNumber", &value);
  if (rv != CKR_OK) return rv;
  // Unlike the label, a long serial is cut: 20 bytes in a buffer of 17 give the first 16.
  const u32 n = value.size() < size - 1 ? static_cast<u32>(value.size()) : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = 0;
  return CKR_OK;
}

bool LogonTokenHasCertificate(LogonTokenContext* context, const CertificateRecord* certificate) {
  if (!context || !certificate) return false;
  u8* der = nullptr;
  u32 derLength = 0;
  if (const_cast<CertificateRecord*>(certificate)->cert.GetData(&der, &derLength) != 0 || !der || !derLength)
    return false;
  // A non-zero tag is used as the slot of the certificate, and moving there closes a session on
  // another slot. With 0 the current slot is searched.
  if (certificate->tag) SelectSlot(context, certificate->tag);
  CK_SESSION_HANDLE session = 0;
  if (LogonTokenGetSession(context, true, &session) != CKR_OK) return false;
  CK_BBOOL yes = 1;
  // Matches the complete DER encoding among the token's permanent objects, not just an issuer or
  // serial number.
  CK_ATTRIBUTE search[2] = {{CKA_TOKEN, &yes, 1}, {CKA_VALUE, der, derLength}};
  if (P11().C_FindObjectsInit(session, search, 2) != CKR_OK) return false;
  CK_OBJECT_HANDLE objects[2] = {};
  CK_ULONG count = 0;
  const CK_RV rv = P11().C_FindObjects(session, objects, 2, &count);
  P11().C_FindObjectsFinal(session);
  // Exactly one match counts; a certificate stored twice gives false.
  return rv == CKR_OK && count == 1;
}

CK_RV LogonTokenLogin(LogonTokenContext* context, const char* pin, u32 pinLength, u32* tokenFlags) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = LogonTokenGetSession(context, true, &session);
  if (rv != CKR_OK) return rv;
  rv = P11().C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin)), pinLength);
  // An existing login counts as success, so callers need not log out first.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return CKR_OK;
  // Only a failed login writes *tokenFlags, so the caller can tell a wrong PIN from one that is
  // now locked.
  RereadFlags(context, tokenFlags);
  return rv;
}

CK_RV LogonTokenLoginPinPad(LogonTokenContext* context, u32* tokenFlags) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = LogonTokenGetSession(context, true, &session);
  if (rv != CKR_OK) return rv;
  CK_SESSION_INFO info{};
  rv = P11().C_GetSessionInfo(session, &info);
  // Checked first so that the user is not asked at the reader again when already logged in.
  if (rv == CKR_OK && IsLoggedInState(info.state)) return CKR_OK;
  // A null PIN tells PKCS#11 to have it entered on the reader's own keypad, so this call can wait
  // for the user.
  rv = P11().C_Login(session, CKU_USER, nullptr, 0);
  if (rv != CKR_OK) RereadFlags(context, tokenFlags);
  return rv;
}

void LogonTokenLogout(LogonTokenContext* context) {
  CK_SESSION_HANDLE session = 0;
  // Opens a session if there is none: PKCS#11 keeps the login per application and token, so a new
  // session still sees it and can end it.
  if (LogonTokenGetSession(context, true, &session) != CKR_OK) return;
  CK_SESSION_INFO info{};
  if (P11().C_GetSessionInfo(session, &info) == CKR_OK && IsLoggedInState(info.state)) P11().C_Logout(session);
}

CK_RV LogonTokenChangePin(LogonTokenContext* context, const char* oldPin, const char* newPin, u32* tokenFlags) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = LogonTokenGetSession(context, true, &session);
  if (rv != CKR_OK) return rv;
  CK_FLAGS flags = 0;
  rv = HelperPkcs11SetPin(session, oldPin, newPin, &flags);
  // Written on success and failure alike, unlike the login functions, once a session was
  // available.
  if (tokenFlags) *tokenFlags = flags;
  if (rv == CKR_OK) TraceMessage("Credential - PIN changed");
  return rv;
}

CK_RV LogonTokenUnlockPin(LogonTokenContext* context, const char* serialNumber, const char* unblockCode,
                          const char* newPin, u32* tokenFlags) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = LogonTokenGetSession(context, true, &session);
  if (rv != CKR_OK) return rv;
  // Dropped before the attempt and whatever its result, so the next LogonTokenGetChallenge
  // generates a new one.
  ChallengeCacheStore(serialNumber, nullptr, 0);
  CK_FLAGS flags = 0;
  rv = HelperPkcs11UnlockPin(session, unblockCode, newPin, &flags);
  if (tokenFlags) *tokenFlags = flags;
  if (rv == CKR_OK) {
    TraceMessage("Credential - PIN unlocked");
    // Takes back the timeout that LogonTokenGetChallenge set. After a failure it stays until
    // LogonTokenForgetChallenge.
    P11().C_SetTokenTimeout(context->slotId, 0);
  }
  return rv;
}

CK_RV LogonTokenGetChallenge(LogonTokenContext* context, const char* serialNumber, u32 tokenTimeout, u8* buffer,
                             u32* length) {
  if (!context || !buffer || !length) return kFailed;
  // On entry *length is the buffer's capacity. The lookup works on a copy, and *length changes
  // only on success.
  u32 cached = *length;
  // While a challenge is cached the same bytes are returned, so a response worked out for the one
  // on display still belongs to it.
  if (ChallengeCacheLookup(serialNumber, buffer, &cached)) {
    *length = cached;
    TraceMessage("Credential - Challenge reused (%u bytes)", cached);
    return CKR_OK;
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = LogonTokenGetSession(context, true, &session);
  if (rv != CKR_OK) return rv;
  // Set before the challenge is generated, so it already applies while the user fetches the
  // response.
  P11().C_SetTokenTimeout(context->slotId, tokenTimeout);
  CK_ULONG n = *length;
  rv = P11().C_GenerateChallenge(session, buffer, &n);
  if (rv == CKR_OK) {
    *length = n;
    TraceMessage("Credential - Challenge generated (%u bytes)", n);
    ChallengeCacheStore(serialNumber, buffer, n);
  }
  return rv;
}

CK_RV LogonTokenForgetChallenge(LogonTokenContext* context, const char* serialNumber) {
  // The cache is cleared even without a context, as it depends only on the serial number.
  ChallengeCacheStore(serialNumber, nullptr, 0);
  if (!context) return kFailed;
  return P11().C_SetTokenTimeout(context->slotId, 0);
}

bool LogonFindPresentReader(LogonTokenContext* context, char* buffer, u32 size) {
  if (!context || !buffer || size == 0 || P11().GetInitializeCount() == 0) return false;
  buffer[0] = 0;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  for (u32 i = 0; i < count && !buffer[0]; ++i) {
    CK_SLOT_INFO info{};
    // Software slots are passed over, and so is a slot that cannot be read. The loop goes on until
    // a description is not blank.
    if (P11().C_GetSlotInfo(slots[i], &info) != CKR_OK || !(info.flags & CKF_HW_SLOT)) continue;
    CopyBlankPadded(info.slotDescription, 64, buffer, size);
  }
  std::free(slots);
  return buffer[0] != 0;
}

// ---- Challenge cache ----

bool ChallengeCacheLookup(const char* serialNumber, u8* buffer, u32* length) {
  if (!serialNumber || !serialNumber[0] || !buffer || !length) return false;
  std::lock_guard<std::mutex> guard(ChallengeLock());
  const std::string& text = ChallengeText();
  const std::string serial = serialNumber;
  // The text is a row of "serial,hex;" items. Looking for "12" in "A12,0102;12,0A0B;" the hit at 1
  // fails because "A" precedes it, and the hit at 9 gives the bytes 0A 0B.
  for (size_t at = text.find(serial); at != std::string::npos; at = text.find(serial, at + 1)) {
    const size_t comma = at + serial.size();
    if (comma >= text.size() || text[comma] != ',') continue;
    // Only a whole item's serial counts, not the tail of a longer one.
    if (at != 0 && text[at - 1] != ';') continue;
    size_t end = text.find(';', comma + 1);
    if (end == std::string::npos) end = text.size();
    const std::string hex = text.substr(comma + 1, end - comma - 1);
    // An item that is empty, has an odd number of digits or exceeds the caller's capacity is
    // skipped, leaving *length unchanged.
    if (hex.empty() || hex.size() % 2 || hex.size() / 2 > *length) continue;
    const int n = HexDecode(hex.c_str(), static_cast<u32>(hex.size()), buffer, *length);
    if (n <= 0) continue;
    *length = static_cast<u32>(n);
    return true;
  }
  return false;
}

void ChallengeCacheStore(const char* serialNumber, const u8* bytes, u32 length) {
  if (!serialNumber) return;
  std::lock_guard<std::mutex> guard(ChallengeLock());
  std::string& text = ChallengeText();
  std::string rebuilt;
  size_t start = 0;
  // Rebuilds the text without the serial's old item and appends the new one last: storing 03 for A
  // in "A,01;B,02;" gives "B,02;A,03;". Null bytes or a length of 0 just remove the item.
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    if (item.size() > kChallengeItemMax) item.resize(kChallengeItemMax);
    // Compares everything before the first comma, so a serial that merely begins like another one
    // is kept.
    if (!item.empty() && item.substr(0, item.find(',')) != serialNumber) rebuilt += item + ";";
    start = end + 1;
  }
  if (bytes && length) {
    char* hex = HexEncodeDup(bytes, length);
    if (hex) {
      rebuilt += std::string(serialNumber) + "," + hex + ";";
      std::free(hex);
    }
  }
  text = rebuilt;
}

// Points into the live cache text, so it must be used before the next ChallengeCacheStore.
const char* ChallengeCacheText() { return ChallengeText().c_str(); }

// ---- Stored secrets ----

bool GetCachedPin(const char* serialNumber, char* buffer, u32 size) {
  if (!serialNumber || !buffer || size == 0) return false;
  buffer[0] = 0;
  if (P11().GetInitializeCount() == 0) return false;
  const std::string name = std::string("pin-") + serialNumber;
  if (HelperPkcs11GetVariable(name.c_str(), buffer, size) != CKR_OK || !buffer[0]) {
    // The call may have left something in the buffer; a failed read must look empty to the caller.
    buffer[0] = 0;
    return false;
  }
  // Protected for the user by the data-protection layer: a key made from
  // the serial, which anyone can read off the card, would protect nothing.
  if (!OsProtectUserData(false, buffer, size)) {
    // The buffer still holds the protected data, which must not be mistaken for a PIN.
    SecureWipe(buffer, size);
    return false;
  }
  return buffer[0] != 0;
}

bool GetStoredSecret(const char* mode, const char* serialNumber, char* user, u32 userSize, char* secret,
                     u32 secretSize) {
  // Both outputs are emptied before any check, so each early return leaves defined texts.
  if (user && userSize) user[0] = 0;
  if (secret && secretSize) secret[0] = 0;
  if (!mode || !mode[0] || std::strcmp(mode, "0") == 0 || !serialNumber || !serialNumber[0]) return false;
  if (!secret || secretSize == 0) return false;
  // Mode "1" yields only the PIN and the user stays empty. Other accepted modes name a private
  // property with user and password; "0" or an empty mode turns the feature off.
  if (std::strcmp(mode, "1") == 0) {
    if (!GetCachedPin(serialNumber, secret, secretSize)) return false;
    TraceMessage("Credential - Cached pin %u bytes", StrLength(secret));
    return true;
  }
  if (!user || userSize == 0 || !IsPrivateProperty(mode)) return false;
  std::string value;
  if (!ReadTokenProperty(mode, serialNumber, &value)) return false;
  const size_t bar = value.find('|');
  bool ok = bar != std::string::npos && CopyFits(value.substr(0, bar), user, userSize);
  if (ok) {
    std::string password = value.substr(bar + 1);
    ok = CopyFits(password, secret, secretSize);
    SecureWipe(password.data(), static_cast<u32>(password.size()));
  }
  SecureWipe(value.data(), static_cast<u32>(value.size()));
  if (!ok) {
    // Either both parts are returned or neither; the user may already have been copied when the
    // password turned out too long.
    user[0] = 0;
    SecureWipe(secret, secretSize);
    return false;
  }
  // Only the password's length may go to the log.
  TraceMessage("Credential - Stored user '%s', password %u bytes", user, StrLength(secret));
  return true;
}

bool StoreUserPassword(const char* mode, const char* serialNumber, const char* user, const char* password) {
  // Mode "1" reads the cached PIN and has no property to write to.
  if (!mode || !mode[0] || std::strcmp(mode, "0") == 0 || std::strcmp(mode, "1") == 0) return false;
  if (!IsPrivateProperty(mode)) {
    TraceMessage("Credential - Stored user refused: '%s' is not the token's private data", mode);
    return false;
  }
  if (!serialNumber || !serialNumber[0] || !user || !user[0] || !password || !password[0]) return false;
  if ((!StrFindChar(user, '\\') && !StrFindChar(user, '@')) || StrFindChar(user, '|')) return false;
  std::string value = std::string(user) + "|" + password;
  const bool ok = WriteTokenProperty(mode, serialNumber, value);
  SecureWipe(value.data(), static_cast<u32>(value.size()));
  return ok;
}

char16_t* UnprotectTokenPin(const char* serialNumber, const char* protectedText) {
  if (!serialNumber || !serialNumber[0] || !protectedText || !protectedText[0]) return nullptr;
  const u32 length = StrLength(protectedText);
  // Limits the input to 255 bytes, leaving the rest of the 512 zeroed for the call that works in
  // place.
  if (length >= 256) return nullptr;
  char copy[512] = {};
  std::memcpy(copy, protectedText, length);
  char16_t* wide = nullptr;
  // An empty result counts as a failure and gives null. Otherwise the caller owns the text and has
  // to wipe and free it.
  if (OsProtectUserData(false, copy, sizeof copy) && copy[0]) Utf8ToWide(copy, &wide);
  SecureWipe(copy, sizeof copy);
  return wide;
}

CK_RV SetContainerPin(const char* providerName, const char* containerName, const char* pin) {
  if (!pin || !providerName || !containerName) return kFailed;
  const u32 type = LogonProviderTypeOf(providerName);
  // A non-zero type means a CryptoAPI provider, which takes the PIN as bytes; 0 leads to the key
  // storage path below, which takes UTF-16.
  if (type != 0) {
    WinCryptProv prov = 0;
    if (!LoadAdvapi32().CryptAcquireContextW(&prov, containerName, providerName, type, 0))
      return MapContainerError(OsGetLastError());
    const bool ok =
        LoadAdvapi32().CryptSetProvParam(prov, kPpKeyExchangePin, reinterpret_cast<const u8*>(pin), 0) != 0;
    // Read before CryptReleaseContext, which may replace the last error.
    const u32 error = ok ? 0 : OsGetLastError();
    LoadAdvapi32().CryptReleaseContext(prov, 0);
    return ok ? CKR_OK : MapContainerError(error);
  }
  char16_t* wide = nullptr;
  const u32 units = Utf8ToWide(pin, &wide);
  if (!wide) return kFailed;
  const u32 status = LogonKeyStorageSetProperty(providerName, containerName, u"SmartCardPin",
                                                reinterpret_cast<const u8*>(wide), units * 2);
  SecureWipe(wide, units * 2);
  std::free(wide);
  // Here the status itself is the error code, so the last error is not consulted.
  return status == 0 ? CKR_OK : MapContainerError(status);
}

i32 CkrToScardError(CK_RV result) {
  // The PKCS#11 codes for an incorrect, invalid or wrongly sized PIN all become the wrong-PIN
  // code; 0xA4 is the locked PIN and 1 a cancelled entry. Everything else, CKR_OK included,
  // becomes E_UNEXPECTED, so call this for failures only.
  if (result == 0xA0 || result == 0xA1 || result == 0xA2) return static_cast<i32>(kScardWrongChv);
  if (result == 0xA4) return static_cast<i32>(kScardChvBlocked);
  if (result == 1) return static_cast<i32>(kScardCancelled);
  return static_cast<i32>(0x8000FFFF);
}
