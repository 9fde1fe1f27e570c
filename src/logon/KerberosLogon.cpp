/*
 * Builds and reads back the flat buffers in which Windows takes a credential at logon or unlock:
 * certificate with PIN, or domain, user and password; a marshaled certificate reference is only
 * read. The builders measure all texts first, take one zeroed block, then write little-endian
 * fields whose strings are described by offsets from the start of the buffer. The parsers reverse
 * this and check each offset and length against the buffer size before they copy a text.
 * Classifying and matching a serialized credential build on those parsers and on a byte search for
 * an embedded certificate. Outputs are cleared up front or on failure, so a failed call leaves the
 * caller nothing to free.
 */
#include "logon/KerberosLogon.h"

#include <cstdlib>
#include <cstring>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonCertificateMatch.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "platform/PlatformText.h"
#include "platform/Secur32.h"
#include "system/LoadOle32.h"
#include "system/LoadSecur32.h"
#include "system/OsTrust.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspSettings.h"

namespace {

// Fixed part of a certificate logon, where the string data begins. The parsers also use it as the
// lowest valid offset for the unlock form, whose header is 8 bytes longer.
constexpr u32 kCertificateHeader = 72;
constexpr u32 kUnlockHeader = 80;
constexpr u32 kInteractiveHeader = 64;
// LogonId, the last 8 header bytes, is never read.
constexpr u32 kInteractiveMinimum = 56;
// The four text offsets fill bytes 24 to 39, and the texts follow directly at 40.
constexpr u32 kCspInfoHeader = 40;
constexpr u32 kCspInfoMessageType = 1;
// UNICODE_STRING fields of the certificate and interactive headers.
constexpr u32 kDomainField = 8;
// Each descriptor takes 16 bytes: two 16-bit lengths, 4 bytes of padding and an 8-byte offset.
// Hence the steps 8, 24, 40.
constexpr u32 kUserField = 24;
constexpr u32 kPinField = 40;
constexpr u32 kCspDataLengthField = 60;
constexpr u32 kCspDataField = 64;


// Written byte by byte, so neither alignment nor host byte order matters. Bits above 16 are
// dropped, which is why the builders limit text lengths beforehand.
void Put16(u8* at, u32 value) {
  at[0] = static_cast<u8>(value);
  at[1] = static_cast<u8>(value >> 8);
}

void Put32(u8* at, u32 value) {
  for (u32 i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

u32 Get16(const u8* at) { return at[0] | (u32{at[1]} << 8); }

u32 Get32(const u8* at) {
  return at[0] | (u32{at[1]} << 8) | (u32{at[2]} << 16) | (u32{at[3]} << 24);
}

// Offsets are stored in 8 bytes and read in full, so a value beyond 32 bits fails the range checks
// instead of being cut down to a plausible one.
u64 Get64(const u8* at) { return Get32(at) | (u64{Get32(at + 4)} << 32); }

// A UNICODE_STRING whose Buffer is the offset of its data.
void PutString(u8* buffer, u32 field, u32 length, u32 maximum, u32 offset) {
  Put16(buffer + field, length);
  Put16(buffer + field + 2, maximum);
  // Only the low half of the 8-byte offset is written; the high half is zero because Allocate
  // cleared the block.
  Put32(buffer + field + 8, offset);
}

// Writes no terminator. Where a NUL is needed, the caller leaves room for it and the zeroed block
// supplies it.
void CopyText(u8* buffer, u32 offset, const char16_t* text, u32 chars) {
  for (u32 i = 0; i < chars; ++i) Put16(buffer + offset + 2 * i, text[i]);
}

// The block comes from the COM task allocator, so whoever receives a finished buffer must release
// it with CoTaskMemFree and not with free. The zeroing also provides terminators, padding and the
// header fields that no builder sets.
u8* Allocate(u32 size) {
  u8* buffer = static_cast<u8*>(LoadOle32().CoTaskMemAlloc(size));
  if (buffer) std::memset(buffer, 0, size);
  return buffer;
}

// Clears both outputs and returns false, so a builder can leave with a single return. Either
// pointer may be null, which lets the builders use it for their own argument check.
bool Fail(u8** buffer, u32* size) {
  if (buffer) *buffer = nullptr;
  if (size) *size = 0;
  return false;
}

// Writes the CSP information at offset: header, offsets, then the texts.
void PutCspInfo(u8* buffer, u32 offset, u32 cspInfoSize, u32 keySpec, const char16_t* const texts[4],
                const u32 chars[4]) {
  // Offsets count characters from the end of the 40-byte header, and each text is followed by one
  // NUL. With card "", reader "R1", container "C" and CSP "P" they are 0, 1, 4 and 6, and the
  // whole block is 40 + 2 * 8 = 56 bytes.
  u8* info = buffer + offset;
  Put32(info, cspInfoSize);
  Put32(info + 4, kCspInfoMessageType);
  Put32(info + 16, CredentialGetDword("CredentialProvider", "KerberosCspInfoFlags", "0"));
  Put32(info + 20, keySpec);
  u32 position = 0;
  for (u32 i = 0; i < 4; ++i) {
    Put32(info + 24 + 4 * i, position);
    CopyText(info + kCspInfoHeader, 2 * position, texts[i], chars[i]);
    position += chars[i] + 1;
  }
}

// Shared by the logon and unlock forms, which differ in header size and in whether domain and user
// lengths include their NUL. The size is computed in full before the allocation, so every step
// that advances `at` must stay within the terms of that sum.
bool BuildCertificate(u32 messageType, const char16_t* domain, const char16_t* user, const char16_t* pin,
                      const char16_t* card, const char16_t* csp, const char16_t* container,
                      const char16_t* reader, u32 keySpec, u8** out, u32* outSize) {
  if (!out || !outSize) return Fail(out, outSize);
  const bool unlock = messageType == kKerbCertificateUnlockLogon;
  static const char16_t kEmpty[] = u"";
  // The CSP information's order: card, reader, container, CSP.
  const char16_t* texts[4] = {card ? card : kEmpty, reader ? reader : kEmpty, container ? container : kEmpty,
                              csp ? csp : kEmpty};
  u32 chars[4];
  for (u32 i = 0; i < 4; ++i) chars[i] = WStrLength(texts[i]);
  // A CSP name containing "KSP" overrides the caller's key spec, whatever was passed.
  if (WStrFind(csp, u"KSP")) keySpec = kKspKeySpec;
  // The longest text accepted has 0x7FFE characters: with its NUL that is 65534 bytes, the last
  // even count that fits in 16 bits.
  const u32 d = WStrLength(domain), u = WStrLength(user), p = WStrLength(pin);
  // Every length is a 16-bit byte count; longer texts cannot be described.
  if (d >= 0x7FFF || u >= 0x7FFF || p >= 0x7FFF) return Fail(out, outSize);
  // Summed in 64 bits so that four large lengths cannot wrap before the limit is tested. The limit
  // in turn keeps the 32-bit size computations below from overflowing.
  u64 total = 0;
  for (u32 c : chars) total += c;
  if (total > 0x7FFFFF) return Fail(out, outSize);
  // 48 is the 40-byte header plus four 2-byte terminators.
  const u32 cspInfoSize = 48 + 2 * static_cast<u32>(total);
  const u32 header = unlock ? kUnlockHeader : kCertificateHeader;
  // The PIN's share is its text, a 2-byte NUL and a 4-byte gap before the CSP information. A
  // 4-character PIN without domain and user takes 14 bytes: the PIN at 72, the CSP information at
  // 86.
  const u32 size = header + (d ? 2 * d + 2 : 0) + (u ? 2 * u + 2 : 0) + 2 * p + 6 + cspInfoSize;
  u8* buffer = Allocate(size);
  if (!buffer) return Fail(out, outSize);
  Put32(buffer, messageType);
  // The unlock logon counts the NUL of domain and user name; both count
  // the PIN's.
  const u32 domainLength = unlock && d ? 2 * d + 2 : 2 * d;
  const u32 userLength = unlock && u ? 2 * u + 2 : 2 * u;
  // An empty PIN therefore still has a length of 2 and occupies its terminator.
  const u32 pinLength = 2 * p + 2;
  u32 at = header;
  PutString(buffer, kDomainField, domainLength, domainLength, at);
  CopyText(buffer, at, domain, d);
  at += domainLength;
  PutString(buffer, kUserField, userLength, userLength, at);
  CopyText(buffer, at, user, u);
  at += userLength;
  PutString(buffer, kPinField, pinLength, pinLength, at);
  CopyText(buffer, at, pin, p);
  at += pinLength;
  // The logon form does not step over the NULs reserved for domain and user, so its CSP
  // information starts right after the 4-byte gap and up to 4 zero bytes remain at the end. In the
  // unlock form the CSP information ends exactly at the end of the buffer.
  const u32 cspAt = unlock ? size - cspInfoSize : at + 4;
  Put32(buffer + kCspDataLengthField, cspInfoSize);
  Put32(buffer + kCspDataField, cspAt);
  PutCspInfo(buffer, cspAt, cspInfoSize, keySpec, texts, chars);
  *out = buffer;
  *outSize = size;
  return true;
}

// A text of a UNICODE_STRING: inside the buffer, ending at its Length or at
// a NUL within it. Empty strings give null; false when it lies outside.
bool ReadString(const u8* buffer, u32 size, u32 header, u32 field, char16_t** out) {
  // An empty string succeeds whatever its offset says, and `*out` is left untouched, so callers
  // must set it to null beforehand.
  const u32 length = Get16(buffer + field);
  const u64 offset = Get64(buffer + field + 8);
  if (length == 0) return true;
  // The offset is tested against the size first; only then can `size - offset` not wrap.
  if (offset < header || offset > size || length > size - offset) return false;
  // An odd byte length is rounded down. The extra zeroed character terminates the copy even when
  // the source has no NUL.
  const u32 chars = length / 2;
  auto* text = static_cast<char16_t*>(std::calloc(chars + 1, sizeof(char16_t)));
  if (!text) return false;
  for (u32 i = 0; i < chars; ++i) {
    text[i] = static_cast<char16_t>(Get16(buffer + offset + 2 * i));
    if (!text[i]) break;
  }
  *out = text;
  return true;
}

void FreeWide(char16_t** text) { FreeCredentialStrings(text); }

// Wipes the text before freeing it because it may be a PIN. The pointer becomes null, so a second
// call does nothing.
void FreeNarrow(char** text) {
  if (!text || !*text) return;
  SecureWipe(*text, static_cast<u32>(std::strlen(*text)));
  std::free(*text);
  *text = nullptr;
}

// The CSP information of a certificate logon: its place inside the buffer,
// sizes that agree and four texts that end inside it.
struct CspInfo {
  // Points into the caller's buffer and owns nothing; it must not be used after that buffer is
  // gone.
  const u8* info = nullptr;
  u32 size = 0;
  // In characters from the end of the 40-byte header, as PutCspInfo writes them.
  u32 offsets[4] = {};  // card, reader, container, CSP
};

// Must succeed before CspText may be used, since the bounds are checked here and nowhere later.
// The smallest length accepted is 48, the header and four empty texts. On failure the result may
// be partly filled and must be ignored.
bool LocateCspInfo(const u8* buffer, u32 size, CspInfo* result, bool logMismatch) {
  const u32 length = Get32(buffer + kCspDataLengthField);
  const u64 offset = Get64(buffer + kCspDataField);
  if (length < kCspInfoHeader + 8 || offset < kCertificateHeader || offset > size || length > size - offset)
    return false;
  const u8* info = buffer + offset;
  // The size is stored in the logon header and again in the block itself; the two must agree.
  if (Get32(info) != length) {
    if (logMismatch) TraceMessage("Kerberos - Bad size (%u != %u)", Get32(info), length);
    return false;
  }
  // The room for texts in characters: a 56-byte block has 8, so valid positions are 0 to 7.
  const u32 chars = (length - kCspInfoHeader) / 2;
  for (u32 i = 0; i < 4; ++i) {
    const u32 position = Get32(info + 24 + 4 * i);
    // Each text must end with a NUL inside the CSP information.
    u32 end = position;
    while (end < chars && Get16(info + kCspInfoHeader + 2 * end) != 0) ++end;
    // `end` reaching `chars` means that no NUL was found. A position already outside skips the
    // loop and is refused here as well.
    if (position >= chars || end >= chars) return false;
    result->offsets[i] = position;
  }
  result->info = info;
  result->size = length;
  return true;
}

// The search for the NUL has no bound of its own; it relies on LocateCspInfo having found one
// inside the block.
char16_t* CspText(const CspInfo& info, u32 index) {
  const u8* at = info.info + kCspInfoHeader + 2 * info.offsets[index];
  u32 n = 0;
  while (Get16(at + 2 * n)) ++n;
  auto* text = static_cast<char16_t*>(std::calloc(n + 1, sizeof(char16_t)));
  if (!text) return nullptr;
  for (u32 i = 0; i < n; ++i) text[i] = static_cast<char16_t>(Get16(at + 2 * i));
  return text;
}

// A text that cannot be converted becomes an empty string, so null from here means that memory ran
// out and callers can treat it as failure.
char* CspTextUtf8(const CspInfo& info, u32 index) {
  char16_t* wide = CspText(info, index);
  if (!wide) return nullptr;
  char* narrow = nullptr;
  WideToUtf8(wide, &narrow);
  std::free(wide);
  if (!narrow) narrow = static_cast<char*>(std::calloc(1, 1));
  return narrow;
}

const char* Shown(const char* text) { return text ? text : "[null]"; }

// `card` and `keySpec` are required, and `csp` and `container` must not be null either, because
// the certificate branch writes through them unchecked; ParseLogonBuffer ensures that. `reader`,
// `pin` and `userHint` are optional.
bool ParseBuffer(const u8* buffer, u32 size, char** csp, char** container, char** card, char** reader,
                 u32* keySpec, char** pin, char16_t* userHint, u32 hintChars) {
  for (char** out : {csp, container, card, reader, pin})
    if (out) *out = nullptr;
  if (keySpec) *keySpec = 0;
  if (!buffer || size == 0 || !card || !keySpec) return false;
  // Only the first byte is read here, which the test for size 0 above permits; the full 32-bit
  // type needs the size check that follows.
  TraceMessage("Kerberos - Message type '%s' (%.2X)", LogonMessageTypeName(buffer[0]), buffer[0]);
  if (size < 4) return false;
  const u32 type = Get32(buffer);
  bool pinClear = false;
  if (type == kKerbCertificateLogon || type == kKerbCertificateUnlockLogon) {
    if (size < kCertificateHeader) return false;
    char16_t* domain = nullptr;
    char16_t* user = nullptr;
    char16_t* widePin = nullptr;
    bool ok = ReadString(buffer, size, kCertificateHeader, kDomainField, &domain) && ReadString(buffer, size, kCertificateHeader, kUserField, &user) &&
              ReadString(buffer, size, kCertificateHeader, kPinField, &widePin);
    CspInfo info;
    ok = ok && LocateCspInfo(buffer, size, &info, false);
    if (ok) {
      if (domain && domain[0]) {
        char domainText[256] = {};
        CredentialWideToUtf8Buffer(domain, domainText, sizeof domainText);
        TraceMessage("Kerberos - Domain '%s'", domainText);
      }
      // The hint is cut to fit its terminator: with `hintChars` 4, "alice" becomes "ali". When
      // hints are not needed, the caller's buffer stays as it was.
      if (userHint && hintChars && IsX509HintsNeeded()) {
        const u32 n = WStrLength(user) < hintChars ? WStrLength(user) : hintChars - 1;
        if (n) std::memcpy(userHint, user, n * sizeof(char16_t));
        userHint[n] = 0;
      }
      char userText[256] = {};
      CredentialWideToUtf8Buffer(user, userText, sizeof userText);
      TraceMessage("Kerberos - User '%s'", userText);
      if (pin && widePin && widePin[0]) {
        WideToUtf8(widePin, pin);
        ok = *pin != nullptr;
        if (ok) {
          const u32 length = static_cast<u32>(std::strlen(*pin));
          char* work = static_cast<char*>(std::calloc(length + 1, 1));
          if (work) {
            std::memcpy(work, *pin, length);
            // The PIN may arrive protected for the user. Unprotecting works on a copy, so if it
            // fails `*pin` keeps the text from the buffer and parsing still succeeds; `pinClear`
            // only selects the word in the trace.
            if (OsProtectUserData(false, work, length + 1)) {
              SecureWipe(*pin, length);
              std::memcpy(*pin, work, std::strlen(work) + 1);
              pinClear = true;
            }
            SecureWipe(work, length);
            std::free(work);
          }
        }
      }
    }
    if (ok) {
      *csp = CspTextUtf8(info, 3);
      *container = CspTextUtf8(info, 2);
      *card = CspTextUtf8(info, 0);
      if (reader) *reader = CspTextUtf8(info, 1);
      *keySpec = Get32(info.info + 20);
      // The reader counts as missing only if the caller asked for it.
      ok = *csp && *container && *card && (!reader || *reader);
      TraceMessage("Kerberos - CSP message type %u (flags 0x%.8X)", Get32(info.info + 4), Get32(info.info + 16));
    }
    FreeWide(&domain);
    std::free(user);
    FreeWide(&widePin);
    // Some outputs may already be filled when a later one fails, so all are released here and the
    // caller gets none.
    if (!ok) {
      for (char** out : {csp, container, card, reader, pin}) FreeNarrow(out);
      *keySpec = 0;
      return false;
    }
  } else if (type == kMarshaledCertificateLogon) {
    // This form has the character count of its user text at byte 12 and the text itself at byte
    // 44.
    if (size < 44) return false;
    const u32 n = Get32(buffer + 12);
    // Demands room for one character more than the count: at size 64 there is space for 10, so at
    // most 9 are accepted. Dividing the size, rather than doubling `n`, avoids an overflow.
    if (n >= (size - 44) / 2) return false;
    auto* user = static_cast<char16_t*>(std::calloc(n + 1, sizeof(char16_t)));
    if (!user) return false;
    for (u32 i = 0; i < n; ++i) user[i] = static_cast<char16_t>(Get16(buffer + 44 + 2 * i));
    char userText[512] = {};
    CredentialWideToUtf8Buffer(user, userText, sizeof userText);
    TraceMessage("Kerberos - User '%s'", userText);
    // The text is resolved to provider, container and key spec. Card, reader and PIN stay null for
    // this type, and the user hint is not written.
    const bool found = FindMarshalledCertificate(user, csp, container, keySpec);
    std::free(user);
    if (!found) return false;
  } else {
    return false;
  }
  TraceMessage("Kerberos - CSP:       '%s'", Shown(csp ? *csp : nullptr));
  TraceMessage("Kerberos - Container: '%s'", Shown(container ? *container : nullptr));
  TraceMessage("Kerberos - Card:      '%s'", Shown(*card));
  if (reader) TraceMessage("Kerberos - Reader:    '%s'", Shown(*reader));
  // Only the length and state of the PIN are traced, not its text.
  if (pin && *pin)
    TraceMessage("Kerberos - PIN:       %u bytes (%s)", static_cast<u32>(std::strlen(*pin)),
                 pinClear ? "clear" : "protected");
  return true;
}

}  // namespace

// In slim mode card and reader are dropped. Their slots in the CSP information remain as empty
// texts, so the layout does not change.
bool BuildCertificateLogon(u32 modeFlags, const char16_t* domain, const char16_t* user, const char16_t* pin,
                           const char16_t* card, const char16_t* csp, const char16_t* container,
                           const char16_t* reader, u32 keySpec, u8** buffer, u32* size) {
  if (modeFlags & kModeSlimKerberos) card = reader = nullptr;
  return BuildCertificate(kKerbCertificateLogon, domain, user, pin, card, csp, container, reader, keySpec, buffer,
                          size);
}

bool BuildCertificateUnlockLogon(const char16_t* domain, const char16_t* user, const char16_t* pin,
                                 const char16_t* card, const char16_t* csp, const char16_t* container,
                                 const char16_t* reader, u32 keySpec, u8** buffer, u32* size) {
  return BuildCertificate(kKerbCertificateUnlockLogon, domain, user, pin, card, csp, container, reader, keySpec,
                          buffer, size);
}

// Derives provider and container instead of taking them from the caller: the container name is
// computed from the provider name, the certificate's DER and the record's tag. Domain, user, card
// and reader are left empty.
bool BuildOwnProviderLogon(CertificateRecord* record, const char16_t* pin, u8** buffer, u32* size) {
  if (!record) return Fail(buffer, size);
  std::string provider;
  // The CSP's name takes precedence; the KSP's is asked for only when there are no CSP settings.
  // If neither gives a name, the call fails below.
  if (const CspSettings* csp = CspGetSettings()) {
    provider = csp->providerName;
  } else if (char16_t* ksp = KspGetProviderName()) {
    provider = PlatformToUtf8(ksp);
    std::free(ksp);
  }
  u8* der = nullptr;
  u32 length = 0;
  char name[256] = {};
  if (provider.empty() || record->cert.GetData(&der, &length) != 0 || !der ||
      !CertificateContainerName(provider.c_str(), der, length, nullptr, 0, record->tag, name, sizeof name))
    return Fail(buffer, size);
  const std::u16string wideProvider = PlatformToUtf16(provider);
  const std::u16string wideName = PlatformToUtf16(name);
  return BuildCertificateLogon(0, nullptr, nullptr, pin, nullptr, wideProvider.c_str(), wideName.c_str(), nullptr,
                               CapiKeySpecForCertificate(record), buffer, size);
}

// A record takes precedence, and `csp` and `container` are then ignored. Without one the key spec
// is 0, unless the CSP name contains "KSP" and BuildCertificate replaces it.
bool BuildContainerLogon(CertificateRecord* record, const char16_t* csp, const char16_t* container,
                         const char16_t* pin, u8** buffer, u32* size) {
  if (record) return BuildOwnProviderLogon(record, pin, buffer, size);
  return BuildCertificateLogon(0, nullptr, nullptr, pin, nullptr, csp, container, nullptr, 0, buffer, size);
}

// The password goes into the buffer in its protected form. Texts lie back to back without
// terminators and their lengths count none: domain "AB", user "C" and 5 protected characters give
// offsets 64, 68 and 70 and a size of 80.
bool BuildInteractiveLogon(u32 messageType, const char16_t* domain, const char16_t* user,
                           const char16_t* password, u8** out, u32* outSize) {
  if (!out || !outSize) return Fail(out, outSize);
  if (messageType != kKerbInteractiveLogon && messageType != kKerbInteractiveUnlockLogon) return Fail(out, outSize);
  char domainText[256] = {}, userText[256] = {};
  CredentialWideToUtf8Buffer(domain, domainText, sizeof domainText);
  CredentialWideToUtf8Buffer(user, userText, sizeof userText);
  TraceMessage("Kerberos - Credential: domain '%s', user '%s', password size %u", domainText, userText,
               WStrLength(password));
  char16_t* stored = nullptr;
  // An empty password is not protected; `stored` stays null and the field gets length 0.
  if (WStrLength(password) && !ProtectPin(true, password, &stored)) {
    TraceMessage("Kerberos - Password protection failed");
    return Fail(out, outSize);
  }
  // The protected text is measured, not the password, since its length is what the buffer must
  // hold and the 16-bit field must describe.
  const u32 d = WStrLength(domain), u = WStrLength(user), w = WStrLength(stored);
  if (d >= 0x7FFF || u >= 0x7FFF || w >= 0x7FFF) {
    FreeWide(&stored);
    return Fail(out, outSize);
  }
  const u32 size = kInteractiveHeader + 2 * (d + u + w);
  u8* buffer = Allocate(size);
  if (!buffer) {
    FreeWide(&stored);
    return Fail(out, outSize);
  }
  Put32(buffer, messageType);
  u32 at = kInteractiveHeader;
  PutString(buffer, kDomainField, 2 * d, 2 * d, at);
  CopyText(buffer, at, domain, d);
  at += 2 * d;
  PutString(buffer, kUserField, 2 * u, 2 * u, at);
  CopyText(buffer, at, user, u);
  at += 2 * u;
  PutString(buffer, kPinField, 2 * w, 2 * w, at);
  CopyText(buffer, at, stored, w);
  FreeWide(&stored);
  *out = buffer;
  *outSize = size;
  return true;
}

// A null text stays null and ends up as an empty field, whereas a text that was given but could
// not be converted fails the call.
bool BuildInteractiveLogonUtf8(u32 messageType, const char* domain, const char* user, const char* password,
                               u8** buffer, u32* size) {
  char16_t* wideDomain = nullptr;
  char16_t* wideUser = nullptr;
  char16_t* widePassword = nullptr;
  if (domain) Utf8ToWide(domain, &wideDomain);
  if (user) Utf8ToWide(user, &wideUser);
  if (password) Utf8ToWide(password, &widePassword);
  bool ok = (!domain || wideDomain) && (!user || wideUser) && (!password || widePassword);
  ok = ok && BuildInteractiveLogon(messageType, wideDomain, wideUser, widePassword, buffer, size);
  // Needed for conversion failures, where BuildInteractiveLogon was not reached and has not
  // cleared the outputs.
  if (!ok) Fail(buffer, size);
  std::free(wideDomain);
  std::free(wideUser);
  FreeWide(&widePassword);
  return ok;
}

// Stores the PIN's bytes as given, without widening them or adding a NUL, and leaves the CSP
// information length at 0. ParseBuffer refuses such a buffer, because it insists on CSP
// information.
bool BuildPinLogon(const char* pin, u8** out, u32* outSize) {
  if (!out || !outSize) return Fail(out, outSize);
  const size_t length = pin ? std::strlen(pin) : 0;
  if (length > 0xFFFF) return Fail(out, outSize);
  const u32 size = kCertificateHeader + static_cast<u32>(length);
  u8* buffer = Allocate(size);
  if (!buffer) return Fail(out, outSize);
  Put32(buffer, kKerbCertificateLogon);
  PutString(buffer, kPinField, static_cast<u32>(length), static_cast<u32>(length), kCertificateHeader);
  if (length) std::memcpy(buffer + kCertificateHeader, pin, length);
  *out = buffer;
  *outSize = size;
  return true;
}

// Every output is optional. Unlike ParseBuffer, it returns the PIN exactly as stored, without
// trying to unprotect it. An empty domain, user or PIN gives null, while an empty CSP text gives
// an empty string.
bool ParseCertificateLogon(const u8* buffer, u32 size, char16_t** domain, char16_t** user, char16_t** pin,
                           char16_t** card, char16_t** csp, char16_t** container, char16_t** reader,
                           u32* keySpec) {
  char16_t** outputs[7] = {domain, user, pin, card, csp, container, reader};
  for (char16_t** out : outputs)
    if (out) *out = nullptr;
  if (keySpec) *keySpec = 0;
  if (!buffer || size < kCertificateHeader) return false;
  const u32 type = Get32(buffer);
  if (type != kKerbCertificateLogon && type != kKerbCertificateUnlockLogon) return false;
  char16_t* strings[3] = {};
  const u32 fields[3] = {kDomainField, kUserField, kPinField};
  bool ok = true;
  // The strings go to locals first, so the caller's pointers receive them only after the CSP
  // information has passed as well.
  for (u32 i = 0; i < 3 && ok; ++i) ok = ReadString(buffer, size, kCertificateHeader, fields[i], &strings[i]);
  CspInfo info;
  // A length of 0 means that there is no CSP information. This is accepted: card, CSP, container
  // and reader stay null and the key spec stays 0.
  const bool hasCspInfo = Get32(buffer + kCspDataLengthField) != 0;
  ok = ok && (!hasCspInfo || LocateCspInfo(buffer, size, &info, true));
  // CSP-information order to output order: card, CSP, container, reader.
  const u32 cspOrder[4] = {0, 3, 2, 1};
  char16_t** cspOutputs[4] = {card, csp, container, reader};
  if (ok && hasCspInfo) {
    for (u32 i = 0; i < 4 && ok; ++i) {
      if (!cspOutputs[i]) continue;
      *cspOutputs[i] = CspText(info, cspOrder[i]);
      ok = *cspOutputs[i] != nullptr;
    }
    if (ok && keySpec) *keySpec = Get32(info.info + 20);
  }
  // Each string is either handed to the caller or freed here, so none is freed twice by the
  // cleanup below, which then only finds CSP texts.
  for (u32 i = 0; i < 3; ++i) {
    if (ok && outputs[i])
      *outputs[i] = strings[i];
    else
      FreeWide(&strings[i]);
  }
  if (!ok) {
    for (char16_t** out : outputs) FreeWide(out);
    if (keySpec) *keySpec = 0;
  }
  return ok;
}

// Lets callers omit provider and container: ParseBuffer always gets somewhere to write them, and
// the stand-by texts are freed here. When the caller passes its own pointers, the locals stay null
// and freeing them does nothing.
bool ParseLogonBuffer(const u8* buffer, u32 size, char** csp, char** container, char** card, char** reader,
                      u32* keySpec, char** pin, char16_t* userHint, u32 hintChars) {
  char* localCsp = nullptr;
  char* localContainer = nullptr;
  const bool ok = ParseBuffer(buffer, size, csp ? csp : &localCsp, container ? container : &localContainer, card,
                              reader, keySpec, pin, userHint, hintChars);
  std::free(localCsp);
  std::free(localContainer);
  return ok;
}

bool ParseLogonBufferNoUser(const u8* buffer, u32 size, char** csp, char** container, char** card,
                            char** reader, u32* keySpec, char** pin) {
  return ParseLogonBuffer(buffer, size, csp, container, card, reader, keySpec, pin, nullptr, 0);
}

// Parses only for the trace lines this produces; the result is ignored. Reader and PIN are
// requested because they are not traced otherwise, and the PIN is wiped afterwards.
void TraceLogonBuffer(const u8* buffer, u32 size) {
  char* card = nullptr;
  char* reader = nullptr;
  char* pin = nullptr;
  u32 keySpec = 0;
  ParseLogonBufferNoUser(buffer, size, nullptr, nullptr, &card, &reader, &keySpec, &pin);
  std::free(card);
  std::free(reader);
  FreeNarrow(&pin);
}

bool ParseInteractiveLogon(const u8* buffer, u32 size, char16_t** domain, char16_t** user,
                           char16_t** password) {
  char16_t** outputs[3] = {domain, user, password};
  for (char16_t** out : outputs)
    if (out) *out = nullptr;
  // From 56 to 64 bytes only a buffer whose three strings are all empty can succeed, since
  // ReadString accepts no text offset below 64.
  if (!buffer || !domain || !user || !password || size < kInteractiveMinimum) return false;
  const u32 type = Get32(buffer);
  if (type != kKerbInteractiveLogon && type != kKerbInteractiveUnlockLogon) return false;
  const u32 fields[3] = {kDomainField, kUserField, kPinField};
  bool ok = true;
  for (u32 i = 0; i < 3 && ok; ++i) {
    ok = ReadString(buffer, size, kInteractiveHeader, fields[i], outputs[i]);
    // ReadString gives null for an empty string; it is replaced by an allocated empty text, so
    // after success all three outputs are non-null and must be freed.
    if (ok && !*outputs[i]) {
      *outputs[i] = static_cast<char16_t*>(std::calloc(1, sizeof(char16_t)));
      ok = *outputs[i] != nullptr;
    }
  }
  if (ok && (*password)[0]) {
    char16_t* plain = nullptr;
    // A password that cannot be unprotected is returned as read, and the call still succeeds.
    if (ProtectPin(false, *password, &plain)) {
      // The plain text is written over the protected one, so it is taken only if it fits into that
      // allocation; otherwise the password stays as read.
      if (WStrLength(*password) >= WStrLength(plain)) {
        SecureWipe(*password, WStrLength(*password) * sizeof(char16_t));
        std::memcpy(*password, plain, (WStrLength(plain) + 1) * sizeof(char16_t));
      }
      FreeWide(&plain);
    }
  }
  if (!ok)
    for (char16_t** out : outputs) FreeWide(out);
  return ok;
}

// Searches byte by byte for three 32-bit values, 32, 1 and a length, followed by 0x30, the tag
// that opens a DER sequence. No alignment is assumed. `record` is required and belongs to the
// caller on success; the texts and key spec are optional.
bool FindSerializedCertificate(const u8* serialization, u32 size, CertificateRecord** record, char** csp,
                               char** container, u32* keySpec) {
  if (record) *record = nullptr;
  for (char** out : {csp, container})
    if (out) *out = nullptr;
  if (keySpec) *keySpec = 0;
  if (!serialization || !record) return false;
  // Guarantees that byte `i + 12` exists, and lets sizes of 12 or less skip the loop without a
  // subtraction that could wrap.
  for (u32 i = 0; u64{i} + 12 < size; ++i) {
    if (Get32(serialization + i) != 32 || Get32(serialization + i + 4) != 1) continue;
    if (u64{i} + 12 + Get32(serialization + i + 8) > size || serialization[i + 12] != 0x30) continue;
    *record = CertificateCreate(serialization + i + 12, size - i - 12);
    // The first match decides: if no record can be made from it, the search does not go on.
    if (!*record) return false;
    char* foundCsp = nullptr;
    char* foundContainer = nullptr;
    u32 foundKeySpec = 0;
    CertificateKeyProvInfoFromStore(*record, &foundCsp, nullptr, &foundContainer, &foundKeySpec);
    TraceMessage("Kerberos - CSP:       '%s'", Shown(foundCsp));
    TraceMessage("Kerberos - Container: '%s'", Shown(foundContainer));
    // Ownership of each text passes to the caller, or ends here if it was not asked for.
    if (csp) *csp = foundCsp; else std::free(foundCsp);
    if (container) *container = foundContainer; else std::free(foundContainer);
    if (keySpec) *keySpec = foundKeySpec;
    return true;
  }
  return false;
}

// An embedded certificate is looked for first; only without one is the data parsed as a logon
// buffer. `kind` stays SerializationNone when neither fits.
bool ClassifySerialization(const u8* serialization, u32 size, SerializationKind* kind) {
  if (kind) *kind = SerializationNone;
  CertificateRecord* record = nullptr;
  if (FindSerializedCertificate(serialization, size, &record, nullptr, nullptr, nullptr)) {
    CertificateFree(record);
    if (kind) *kind = SerializationCertificate;
    TraceMessage("CredentialProvider - Serialization data for certificate provider");
    return true;
  }
  char* card = nullptr;
  u32 keySpec = 0;
  if (!ParseLogonBufferNoUser(serialization, size, nullptr, nullptr, &card, nullptr, &keySpec, nullptr)) {
    TraceMessage("CredentialProvider - Serialization data unsupported");
    return false;
  }
  // The card name separates the two kinds. A buffer built in slim mode has an empty one, and a
  // marshaled logon has none, so both count as standard.
  const bool pin = card && card[0];
  std::free(card);
  if (kind) *kind = pin ? SerializationPin : SerializationStandard;
  TraceMessage("CredentialProvider - Serialization data for %s provider", pin ? "pin" : "standard");
  return true;
}

// A certificate serialization matches if it contains the record's exact DER bytes. For the other
// two kinds the container name is compared with the certificate's thumbprint.
bool SerializationMatchesCertificate(SerializationKind kind, const u8* serialization, u32 size,
                                     CertificateRecord* record) {
  if (!serialization || !record) return false;
  u8* der = nullptr;
  u32 derLength = 0;
  if (record->cert.GetData(&der, &derLength) != 0 || !der || !derLength) return false;
  if (kind == SerializationCertificate) {
    // Also keeps `size - derLength` from wrapping. With size 100 and a DER of 90 bytes, positions
    // 0 to 10 are tried.
    if (size <= derLength) return false;
    for (u32 i = 0; i <= size - derLength; ++i)
      if (std::memcmp(serialization + i, der, derLength) == 0) return true;
    return false;
  }
  if (kind != SerializationStandard && kind != SerializationPin) return false;
  char* container = nullptr;
  char* card = nullptr;
  u32 keySpec = 0;
  if (!ParseLogonBufferNoUser(serialization, size, nullptr, &container, &card, nullptr, &keySpec, nullptr))
    return false;
  std::free(card);
  // Only the part before the first blank is compared, so "abc 1" is matched as "abc".
  char* blank = std::strchr(container, ' ');
  if (blank) *blank = 0;
  const bool match = CertificateMatchThumbprint(der, derLength, container);
  std::free(container);
  return match;
}

// The string borrows `text` without copying it, so the text must outlive its use. The length
// leaves out the NUL and the maximum includes it: "Kerberos" gives 8 and 9.
void InitLsaString(WinLsaString* string, const char* text) {
  if (!string) return;
  const size_t length = text ? std::strlen(text) : 0;
  string->length = static_cast<u16>(length);
  string->maximumLength = static_cast<u16>(length + 1);
  string->buffer = const_cast<char*>(text);
}

// Callers must go by the return value, 0 or 0x8000FFFF: `package` is set to 0 on failure and so
// cannot signal it by itself.
u32 LookupKerberosPackage(bool useKerberos, u32* package) {
  constexpr u32 kUnexpected = 0x8000FFFF;
  if (package) *package = 0;
  void* handle = nullptr;
  if (LoadSecur32().LsaConnectUntrusted(&handle) != 0) return kUnexpected;
  WinLsaString name{};
  InitLsaString(&name, useKerberos ? "Kerberos" : "Negotiate");
  u32 number = 0;
  const bool ok = LoadSecur32().LsaLookupAuthenticationPackage(handle, &name, &number) == 0;
  if (ok) {
    TraceMessage("Kerberos - Package id %u", number);
    if (package) *package = number;
  }
  // Closes the LSA connection whether or not the lookup succeeded.
  LoadSecur32().LsaDeregisterLogonProcess(handle);
  return ok ? 0 : kUnexpected;
}
