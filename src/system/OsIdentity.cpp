#include "system/OsIdentity.h"

#include <grp.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Context.h"
#include "platform/PlatformDirectory.h"

namespace {

// Copies a text into a caller's buffer only when it fits; empty otherwise.
bool PutText(const char* text, char* buffer, u32 size) {
  const size_t n = std::strlen(text);
  if (n == 0 || n >= size) return false;
  std::memcpy(buffer, text, n + 1);
  return true;
}

// The facade convention: the buffer is emptied first and nothing is
// answered without a process context.
bool Begin(char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  return ContextGet() != nullptr;
}

bool HasIpv4Address(const ifaddrs* list, const char* name) {
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || std::strcmp(it->ifa_name, name) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (in->sin_addr.s_addr != 0) return true;
  }
  return false;
}

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

bool OsGetUserName(char* buffer, u32 size) {
  if (!Begin(buffer, size)) return false;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_name) return false;
  return PutText(found->pw_name, buffer, size);
}

bool OsGetMacAddress(char* buffer, u32 size) {
  if (!Begin(buffer, size)) return false;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  // The packet entries come in interface order and carry the hardware address.
  for (const ifaddrs* it = raw; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    const u32 length = std::min<u32>(link->sll_halen, sizeof link->sll_addr);
    if (length == 0 || std::all_of(link->sll_addr, link->sll_addr + length, [](u8 b) { return b == 0; }))
      continue;
    if (!HasIpv4Address(raw, it->ifa_name)) continue;
    static constexpr char kHex[] = "0123456789ABCDEF";
    char text[3 * sizeof link->sll_addr];
    char* out = text;
    for (u32 i = 0; i < length; ++i) {
      if (i) *out++ = ':';
      *out++ = kHex[link->sll_addr[i] >> 4];
      *out++ = kHex[link->sll_addr[i] & 0xF];
    }
    *out = 0;
    return PutText(text, buffer, size);
  }
  return false;
}

// ---- account SIDs, administrators, hex pairs ----

namespace {

constexpr u8 kSidRevision = 1;
constexpr u8 kNtAuthority = 5;
constexpr u32 kSidMaxSubAuthorities = 15;
constexpr u32 kBuiltinDomain = 32;
constexpr u32 kAliasAdministrators = 544;
constexpr u32 kNonUniqueDomain = 21;  // S-1-5-21-...: a machine or domain account

struct SidValue {
  u8 authority[6] = {0, 0, 0, 0, 0, kNtAuthority};
  std::vector<u32> subAuthorities;
};

std::vector<u8> SidBytes(const SidValue& sid) {
  std::vector<u8> out{kSidRevision, static_cast<u8>(sid.subAuthorities.size())};
  out.insert(out.end(), sid.authority, sid.authority + 6);
  for (u32 sub : sid.subAuthorities) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(sub >> (8 * i)));
  }
  return out;
}

// The account part of "DOMAIN\name" or "name@domain".
std::string AccountPart(const char* account) {
  std::string name = account;
  size_t slash = name.rfind('\\');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t at = name.find('@');
  if (at != std::string::npos) name.erase(at);
  return name;
}

bool LookupUserId(const std::string& name, u32* uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  if (rc != 0 || !found) return false;
  *uid = found->pw_uid;
  return true;
}

bool LookupGroupId(const std::string& name, u32* gid) {
  long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
  group entry{};
  group* found = nullptr;
  int rc;
  while ((rc = getgrnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  if (rc != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

bool LookupSid(const char* account, SidValue* sid) {
  std::string original = account;
  // A principal name that the directory knows stands for its account.
  std::string nt4Name;
  if (original.find('\\') == std::string::npos && original.find('@') != std::string::npos &&
      PlatformDirectoryAccountOf(original, &nt4Name)) {
    original = nt4Name;
  }
  std::string name = AccountPart(original.c_str());
  if (name.empty()) return false;
  if (strcasecmp(name.c_str(), "Administrators") == 0 &&
      (original.find('\\') == std::string::npos || strncasecmp(original.c_str(), "BUILTIN\\", 8) == 0)) {
    sid->subAuthorities = {kBuiltinDomain, kAliasAdministrators};
    return true;
  }
  u32 id = 0;
  if (LookupUserId(name, &id)) {
    sid->subAuthorities = {kNonUniqueDomain, 0, 0, 0, id};
    return true;
  }
  if (LookupGroupId(name, &id)) {
    sid->subAuthorities = {kNonUniqueDomain, 0, 0, 1, id};
    return true;
  }
  return false;
}

std::string SidText(const u8* sid, u32 length) {
  if (length < 8 || sid[1] > kSidMaxSubAuthorities || length < 8u + 4u * sid[1]) return "";
  char part[32];
  std::string text = "S-" + std::to_string(sid[0]) + "-";
  const u8* authority = sid + 2;
  if (authority[0] || authority[1]) {
    std::snprintf(part, sizeof part, "0x%02X%02X%02X%02X%02X%02X", authority[0], authority[1], authority[2],
                  authority[3], authority[4], authority[5]);
    text += part;
  } else {
    u32 value = u32{authority[2]} << 24 | u32{authority[3]} << 16 | u32{authority[4]} << 8 | authority[5];
    text += std::to_string(value);
  }
  for (u32 i = 0; i < sid[1]; ++i) {
    const u8* p = sid + 8 + 4 * i;
    u32 sub = u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
    text += "-" + std::to_string(sub);
  }
  return text;
}

}  // namespace

bool OsGetUserNameFormat(char* buffer, u32 size, u32 format) {
  (void)format;
  return OsGetUserName(buffer, size);
}

bool OsFormatSid(const u8* sid, u32 length, char* buffer, u32 size) {
  if (!Begin(buffer, size) || !sid) return false;
  try {
    std::string text = SidText(sid, length);
    return !text.empty() && PutText(text.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsGetAccountSid(const char* account, u8* buffer, u32* size, bool text) {
  if (!ContextGet() || !account || !account[0] || !buffer || !size) return false;
  try {
    SidValue sid;
    if (!LookupSid(account, &sid)) return false;
    std::vector<u8> bytes = SidBytes(sid);
    if (text) {
      std::string form = SidText(bytes.data(), static_cast<u32>(bytes.size()));
      if (form.size() >= *size) return false;
      std::memcpy(buffer, form.c_str(), form.size() + 1);
      *size = static_cast<u32>(form.size());
      return true;
    }
    if (*size < bytes.size()) return false;
    std::memset(buffer, 0, *size);
    std::memcpy(buffer, bytes.data(), bytes.size());
    *size = static_cast<u32>(bytes.size());
    return true;
  } catch (...) {
    return false;
  }
}

u32 OsGetUserId() { return static_cast<u32>(geteuid()); }

bool OsIsAdministrator() { return ContextGet() != nullptr && geteuid() == 0; }

bool OsIsAdminGroupMember() { return ContextGet() != nullptr && geteuid() == 0; }

bool OsFormatHexPairs(const u8* bytes, u32 count, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!bytes || count == 0 || u64{size} < u64{count} * 3) return false;
  if (std::all_of(bytes, bytes + count, [](u8 b) { return b == 0; })) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char* out = buffer;
  for (u32 i = 0; i < count; ++i) {
    if (i) *out++ = ':';
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0xF];
  }
  *out = 0;
  return true;
}
