/*
 * Answers user-name queries from the Unix password entry of the effective user and serves a small
 * fixed LSA package table. GetUserNameEx builds the name in 8-bit text and widens it last; the LSA
 * calls share one dummy handle, which LsaConnectUntrusted hands out and the other two check.
 */
#include "platform/Secur32.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "system/OsError.h"

namespace {

std::u16string Wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string Host() {
  char name[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when the name fills it.
  if (gethostname(name, sizeof name - 1) != 0) return "LOCALHOST";
  std::string host = name;
  const size_t dot = host.find('.');
  // The domain part is dropped before upper-casing: box.example becomes BOX.
  if (dot != std::string::npos) host.resize(dot);
  for (char& c : host) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return host;
}

// Sets the last error of the kernel stand-in as the system would.
u8 GetUserNameEx(u32 format, char16_t* buffer, u32* size) {
  if (!size) return 0;
  const passwd* entry = getpwuid(geteuid());
  const std::string user = entry && entry->pw_name ? entry->pw_name : "";
  std::string name;
  switch (format) {
    case kNameSamCompatible:
      name = Host() + "\\" + user;
      break;
    case kNameDisplay: {
      std::string gecos = entry && entry->pw_gecos ? entry->pw_gecos : "";
      // Only the text before the first comma is the full name; without a comma, find gives npos
      // and substr keeps everything.
      gecos = gecos.substr(0, gecos.find(','));
      name = gecos.empty() ? user : gecos;
      break;
    }
    default:
      // A standalone machine has no directory names.
      OsSetLastError(kWinErrorNoneMapped);
      return 0;
  }
  const std::u16string wide = Wide(name);
  // The size must leave room for the terminator: a 5-character name needs 6. Failure reports the
  // size with the terminator (6), success the length without it (5).
  if (!buffer || *size <= wide.size()) {
    *size = static_cast<u32>(wide.size() + 1);
    OsSetLastError(kWinErrorMoreData);
    return 0;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *size = static_cast<u32>(wide.size());
  return 1;
}

// Only the address matters, as a unique handle value; nothing is stored here and nothing needs
// freeing.
char g_lsa;

u32 LsaConnectUntrusted(void** handle) {
  if (!handle) return 0xC000000D;  // STATUS_INVALID_PARAMETER
  *handle = &g_lsa;
  return 0;
}

u32 LsaLookupAuthenticationPackage(void* handle, const WinLsaString* name, u32* package) {
  if (handle != &g_lsa || !name || !name->buffer || !package) return 0xC000000D;
  // The length is counted, so the caller's buffer need not be terminated. The comparison below is
  // case-sensitive.
  const std::string wanted(name->buffer, name->length);
  static const struct {
    const char* name;
    u32 number;
  } kPackages[] = {{"Negotiate", 0}, {"MICROSOFT_AUTHENTICATION_PACKAGE_V1_0", 1}, {"Kerberos", 2}};
  for (const auto& row : kPackages) {
    if (wanted == row.name) {
      *package = row.number;
      return 0;
    }
  }
  return kStatusNoSuchPackage;
}

u32 LsaDeregisterLogonProcess(void* handle) { return handle == &g_lsa ? 0 : 0xC0000008; }  // STATUS_INVALID_HANDLE

const PlatformFunction kSecur32[] = {
    {"GetUserNameExW", PlatformAddress(GetUserNameEx)},
    {"LsaConnectUntrusted", PlatformAddress(LsaConnectUntrusted)},
    {"LsaLookupAuthenticationPackage", PlatformAddress(LsaLookupAuthenticationPackage)},
    {"LsaDeregisterLogonProcess", PlatformAddress(LsaDeregisterLogonProcess)},
};

}  // namespace

const PlatformFunction* PlatformSecur32Functions(u32* count) {
  *count = sizeof kSecur32 / sizeof kSecur32[0];
  return kSecur32;
}
