// A stand-in for the LSA's side of a logon: it reads the serialization
// LogonUI hands it from the published 64-bit layouts (KERB_CERTIFICATE_LOGON
// and its unlock form, KERB_SMARTCARD_CSP_INFO, KERB_INTERACTIVE_LOGON and
// its unlock form; every pointer field an offset from the buffer start),
// unprotects the PIN or password with the CredUnprotect stand-in, asks the
// test whether the CSP information names a container of the card's
// certificate and whether the card takes the PIN, and answers with the
// NTSTATUS a Kerberos package would give. The reading is the test's own,
// not the library's buffer reader.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "core/Types.h"
#include "logon/CredentialProviderInterfaces.h"
#include "platform/DataProtection.h"
#include "platform/PlatformText.h"

namespace lsa {

constexpr i32 kStatusSuccess = 0;
constexpr i32 kStatusLogonFailure = static_cast<i32>(0xC000006D);
constexpr i32 kStatusInvalidParameter = static_cast<i32>(0xC000000D);
constexpr i32 kStatusSmartcardWrongPin = static_cast<i32>(0xC0000380);
constexpr i32 kStatusSmartcardCardBlocked = static_cast<i32>(0xC0000381);
constexpr i32 kStatusSmartcardNoCard = static_cast<i32>(0xC0000383);
constexpr i32 kStatusSmartcardNoKeyContainer = static_cast<i32>(0xC0000384);

struct Logon {
  bool decoded = false;
  u32 messageType = 0;
  u32 flags = 0;
  std::u16string domain, user;
  std::string secret;  // the PIN or password as the package reads it, UTF-8
  bool secretWasProtected = false;
  bool pinOnly = false;  // the 8-bit PIN buffer
  // The CSP information.
  u32 keySpec = 0;
  std::u16string card, reader, container, csp;
  ~Logon() { Wipe(); }
  void Wipe() {
    std::memset(secret.data(), 0, secret.size());
    secret.clear();
  }
};

namespace detail {

inline u32 Read32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
inline u64 Read64(const u8* p) { return Read32(p) | static_cast<u64>(Read32(p + 4)) << 32; }

// A UNICODE_STRING at the position: length, maximum, padding, offset.
inline bool String(const u8* data, u32 size, u32 at, std::u16string* text, std::string* raw = nullptr) {
  if (at + 16 > size) return false;
  const u32 length = data[at] | data[at + 1] << 8;
  const u32 maximum = data[at + 2] | data[at + 3] << 8;
  const u64 offset = Read64(data + at + 8);
  if (maximum < length || (length & 1) || offset > size || length > size - offset) return false;
  if (raw) raw->assign(reinterpret_cast<const char*>(data + offset), length);
  if (text) {
    text->clear();
    for (u32 i = 0; i < length; i += 2) text->push_back(static_cast<char16_t>(data[offset + i] | data[offset + i + 1] << 8));
    while (!text->empty() && text->back() == 0) text->pop_back();
  }
  return true;
}

inline bool CspText(const u8* body, u32 units, u32 at, std::u16string* text) {
  text->clear();
  for (u32 i = at; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(body[2 * i] | body[2 * i + 1] << 8);
    if (c == 0) return true;
    text->push_back(c);
  }
  return false;
}

// A protected credential ("@@" form) unprotected; anything else as it is.
inline void Unprotect(const std::u16string& text, Logon* logon) {
  if (text.size() > 2 && text[0] == u'@' && text[1] == u'@') {
    char16_t clear[1024] = {};
    u32 count = 1024;
    if (PlatformCredUnprotect(false, text.c_str(), static_cast<u32>(text.size() + 1), clear, &count)) {
      logon->secret = PlatformToUtf8(clear);
      logon->secretWasProtected = true;
    }
    std::memset(clear, 0, sizeof clear);
    return;
  }
  logon->secret = PlatformToUtf8(text.c_str());
}

}  // namespace detail

// False when the bytes are no logon buffer a package would read.
inline bool Decode(const u8* data, u32 size, Logon* logon) {
  using namespace detail;
  *logon = Logon{};
  if (!data || size < 8) return false;
  logon->messageType = Read32(data);
  std::u16string secret;
  if (logon->messageType == 13 || logon->messageType == 15) {
    if (size < (logon->messageType == 15 ? 80u : 72u)) return false;
    logon->flags = Read32(data + 56);
    const u32 cspLength = Read32(data + 60);
    const u64 cspOffset = Read64(data + 64);
    if (!String(data, size, 8, &logon->domain) || !String(data, size, 24, &logon->user)) return false;
    if (logon->messageType == 13 && cspLength == 0) {
      std::string raw;
      if (!String(data, size, 40, nullptr, &raw)) return false;
      logon->pinOnly = true;
      logon->secret = raw.c_str();
      std::memset(raw.data(), 0, raw.size());
      logon->decoded = true;
      return true;
    }
    if (!String(data, size, 40, &secret)) return false;
    if (cspLength < 40 || cspOffset > size || cspLength > size - cspOffset) return false;
    const u8* info = data + cspOffset;
    if (Read32(info) != cspLength) return false;
    logon->keySpec = Read32(info + 20);
    const u32 units = (cspLength - 40) / 2;
    const u8* body = info + 40;
    if (!CspText(body, units, Read32(info + 24), &logon->card) || !CspText(body, units, Read32(info + 28), &logon->reader) ||
        !CspText(body, units, Read32(info + 32), &logon->container) || !CspText(body, units, Read32(info + 36), &logon->csp))
      return false;
  } else if (logon->messageType == 2 || logon->messageType == 7) {
    if (size < (logon->messageType == 7 ? 64u : 56u)) return false;
    if (!String(data, size, 8, &logon->domain) || !String(data, size, 24, &logon->user) ||
        !String(data, size, 40, &secret))
      return false;
  } else {
    return false;
  }
  Unprotect(secret, logon);
  std::memset(secret.data(), 0, secret.size() * sizeof(char16_t));
  logon->decoded = true;
  return true;
}

// The package's decision over one serialization.
class StandIn {
 public:
  // The container of the CSP information holds the card's certificate.
  std::function<bool(const std::string& csp, const std::string& container)> containerHoldsCertificate;
  // The card's answer to the PIN: an NTSTATUS.
  std::function<i32(const std::string& pin)> verifyPin;
  // The Kerberos package's number, as the LSA stand-in of the library
  // answers it; 0 takes any.
  u32 kerberosPackage = 0;
  Logon last;

  i32 LogonUser(const CredentialSerialization& serialization) {
    if (!Decode(serialization.bytes, serialization.size, &last)) return kStatusInvalidParameter;
    if (kerberosPackage && serialization.authenticationPackage != kerberosPackage) return kStatusInvalidParameter;
    if (last.messageType != 13 && last.messageType != 15) return kStatusLogonFailure;
    if (containerHoldsCertificate &&
        !containerHoldsCertificate(PlatformToUtf8(last.csp.c_str()), PlatformToUtf8(last.container.c_str())))
      return kStatusSmartcardNoKeyContainer;
    return verifyPin ? verifyPin(last.secret) : kStatusSuccess;
  }
};

}  // namespace lsa
