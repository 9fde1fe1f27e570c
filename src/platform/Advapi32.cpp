// The advapi32 stand-in beyond the registry.
#include "platform/Advapi32.h"

#include "platform/PlatformLibrary.h"

#include "platform/PlatformText.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "platform/EventLog.h"
#include "platform/PlatformDirectory.h"
#include "platform/ProviderRouter.h"
#include "platform/Registry.h"
#include "platform/CredMarshal.h"
#include "platform/ServiceManager.h"
#include "system/OsError.h"

namespace {

constexpr u32 kErrorOutOfMemory = 14;
constexpr u32 kErrorInvalidParameter = 87;

template <typename R, typename F>
R Guarded(R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    OsSetLastError(kErrorOutOfMemory);
    return failure;
  }
}

i32 Fail(u32 code) {
  OsSetLastError(code);
  return 0;
}

// ---- security descriptors ----

constexpr u32 kDescriptorMagic = 0x56534431;  // "VSD1"

struct Descriptor {
  u32 magic;
  u32 owner;
  u32 mode;
};

enum class Trustee { kOwner, kEveryone, kSystem };

struct TrusteeRow {
  const char* sid;
  Trustee trustee;
};
constexpr TrusteeRow kTrustees[] = {
    {"OW", Trustee::kOwner},    {"CO", Trustee::kOwner},    {"IU", Trustee::kOwner},
    {"WD", Trustee::kEveryone}, {"AU", Trustee::kEveryone}, {"BU", Trustee::kEveryone},
    {"SY", Trustee::kSystem},   {"LS", Trustee::kSystem},   {"NS", Trustee::kSystem},
    {"BA", Trustee::kSystem},   {"LA", Trustee::kSystem},
};

struct RightRow {
  const char* text;
  u32 bits;  // read 4, write 2
};
constexpr RightRow kRights[] = {
    {"GA", 6}, {"GR", 4}, {"GW", 2}, {"GX", 4}, {"FA", 6}, {"FR", 4}, {"FW", 2}, {"FX", 4},
    {"KA", 6}, {"KR", 4}, {"KW", 2}, {"RC", 4}, {"SD", 2}, {"WD", 2}, {"WO", 2},
};

bool RightsOf(const std::string& text, u32* bits) {
  *bits = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    unsigned long mask = std::strtoul(text.c_str() + 2, &end, 16);
    if (!end || *end) return false;
    // GENERIC_ALL, GENERIC_READ | generic write bits, in the mask's terms.
    if (mask & 0x10000000) *bits |= 6;
    if (mask & 0x80000000) *bits |= 4;
    if (mask & 0x40000000) *bits |= 2;
    if (mask & 0x001F0000) *bits |= 4;
    if (mask & 0xFFFF) *bits |= 6;
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string right = text.substr(i, 2);
    bool known = false;
    for (const RightRow& row : kRights) {
      if (right == row.text) {
        *bits |= row.bits;
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool TrusteeOf(const std::string& sid, Trustee* trustee) {
  for (const TrusteeRow& row : kTrustees) {
    if (sid == row.sid) {
      *trustee = row.trustee;
      return true;
    }
  }
  // A full SID text: the process's own account is the owner; the other
  // well-known and account SIDs have no counterpart beyond root.
  std::vector<u8> binary;
  if (sid.rfind("S-", 0) != 0 || !PlatformSidFromText(sid.c_str(), &binary)) return false;
  *trustee = sid == "S-1-22-1-" + std::to_string(geteuid()) ? Trustee::kOwner : Trustee::kSystem;
  if (sid == "S-1-1-0") *trustee = Trustee::kEveryone;
  return true;
}

// One ACE "(type;flags;rights;object;inherited object;sid)".
bool ApplyAce(const std::string& ace, u32* allow, u32* deny) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t semi = ace.find(';', start);
    f.push_back(ace.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (f.size() != 6 || (f[0] != "A" && f[0] != "D")) return false;
  u32 bits = 0;
  Trustee trustee{};
  if (!RightsOf(f[2], &bits) || !TrusteeOf(f[5], &trustee)) return false;
  u32 shift = trustee == Trustee::kOwner ? 6 : trustee == Trustee::kEveryone ? 0 : 32;
  if (shift == 32) return true;
  u32 mode = trustee == Trustee::kEveryone ? (bits << 6) | (bits << 3) | bits : bits << shift;
  (f[0] == "A" ? *allow : *deny) |= mode;
  return true;
}

// An owner part naming a local account ("S-1-22-1-<uid>") makes that
// account the object's owner; any other owner is the creator.
bool OwnerOf(const std::string& sid, u32* owner) {
  static const std::string prefix = "S-1-22-1-";
  if (sid.rfind(prefix, 0) != 0 || sid.size() == prefix.size() || sid.size() > prefix.size() + 10)
    return false;
  u64 value = 0;
  for (size_t i = prefix.size(); i < sid.size(); ++i) {
    if (sid[i] < '0' || sid[i] > '9') return false;
    value = value * 10 + static_cast<u64>(sid[i] - '0');
  }
  if (value > 0xFFFFFFFEu) return false;
  *owner = static_cast<u32>(value);
  return true;
}

bool ParseSddl(const std::string& text, u32* mode, u32* owner) {
  u32 allow = 0, deny = 0;
  size_t at = 0;
  bool dacl = false;
  while (at < text.size()) {
    if (text.size() - at < 2 || text[at + 1] != ':') return false;
    char part = text[at];
    at += 2;
    if (part == 'O' || part == 'G') {
      // Owner and group: the object's owner is its creator here.
      size_t end = text.find_first_of(":(", at);
      end = end == std::string::npos ? text.size() : end - 1;
      if (end <= at) return false;
      Trustee ignored{};
      std::string sid = text.substr(at, end - at);
      if (!TrusteeOf(sid, &ignored)) return false;
      if (part == 'O') OwnerOf(sid, owner);
      at = end;
      continue;
    }
    if (part != 'D' && part != 'S') return false;
    while (at < text.size() && text[at] != '(' && text[at] != ':') {
      if (!std::strchr("PARINO", text[at])) return false;  // P, AI, AR, NO_ACCESS_CONTROL letters
      ++at;
    }
    while (at < text.size() && text[at] == '(') {
      size_t end = text.find(')', at);
      if (end == std::string::npos) return false;
      u32 a = 0, d = 0;
      if (!ApplyAce(text.substr(at + 1, end - at - 1), &a, &d)) return false;
      if (part == 'D') {
        allow |= a;
        deny |= d;
      }
      at = end + 1;
    }
    if (part == 'D') dacl = true;
    if (at < text.size() && (text.size() - at < 2 || text[at + 1] != ':')) return false;
  }
  if (!dacl) return false;
  *mode = allow & ~deny & 0666;
  return true;
}

i32 ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* text, u32 revision,
                                                         void** descriptor, u32* size) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (descriptor) *descriptor = nullptr;
    if (!text || !descriptor) return Fail(kErrorInvalidParameter);
    if (revision != kWinSddlRevision1) return Fail(kWinErrorUnknownRevision);
    u32 mode = 0;
    u32 owner = static_cast<u32>(geteuid());
    if (!ParseSddl(PlatformToUtf8(text), &mode, &owner)) return Fail(kErrorInvalidParameter);
    // "Local" memory of the stand-ins is the C heap (LocalFree frees it).
    auto* record = static_cast<Descriptor*>(std::malloc(sizeof(Descriptor)));
    if (!record) return Fail(kErrorOutOfMemory);
    *record = {kDescriptorMagic, owner, mode};
    *descriptor = record;
    if (size) *size = sizeof(Descriptor);
    return 1;
  });
}

// ---- accounts ----

std::vector<u8> UnixUserSid(u32 uid) {
  std::vector<u8> sid;
  PlatformSidFromText(("S-1-22-1-" + std::to_string(uid)).c_str(), &sid);
  return sid;
}

i32 LookupAccountNameW(const char16_t* system, const char16_t* account, void* sid, u32* sidSize,
                       char16_t* domain, u32* domainSize, u32* use) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (system && system[0]) return Fail(1722);  // RPC_S_SERVER_UNAVAILABLE
    if (!account || !sidSize || !domainSize) return Fail(kErrorInvalidParameter);
    std::string name = PlatformToUtf8(account);
    // "user@domain": the directory's account of that principal name.
    std::string nt4Name;
    if (name.find('\\') == std::string::npos && name.find('@') != std::string::npos) {
      if (!PlatformDirectoryAccountOf(name, &nt4Name)) return Fail(kWinErrorNoneMapped);
      name = nt4Name;
    }
    // "DOMAIN\name": the local machine is the only domain.
    size_t slash = name.find('\\');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::vector<char> scratch(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (name.empty() || getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        !found) {
      return Fail(kWinErrorNoneMapped);
    }
    std::vector<u8> binary = UnixUserSid(static_cast<u32>(found->pw_uid));
    const std::u16string domainName = u"Unix User";
    u32 sidNeed = static_cast<u32>(binary.size());
    u32 domainNeed = static_cast<u32>(domainName.size());
    if (!sid || *sidSize < sidNeed || !domain || *domainSize <= domainNeed) {
      *sidSize = sidNeed;
      *domainSize = domainNeed + 1;
      return Fail(kWinErrorInsufficientBuffer);
    }
    std::memcpy(sid, binary.data(), sidNeed);
    std::memcpy(domain, domainName.c_str(), (domainNeed + 1) * sizeof(char16_t));
    *sidSize = sidNeed;
    *domainSize = domainNeed;
    if (use) *use = kWinSidTypeUser;
    return 1;
  });
}

i32 ConvertSidToStringSidW(const void* sid, char16_t** text) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (!text) return Fail(kErrorInvalidParameter);
    *text = nullptr;
    std::string out;
    if (!PlatformSidToText(sid, &out)) return Fail(kWinErrorInvalidSid);
    char16_t* wide = static_cast<char16_t*>(std::calloc(out.size() + 1, sizeof(char16_t)));
    if (!wide) return Fail(kErrorOutOfMemory);
    for (size_t i = 0; i < out.size(); ++i) wide[i] = static_cast<char16_t>(out[i]);
    *text = wide;
    return 1;
  });
}

}  // namespace

u32 PlatformSidLength(const void* sid) {
  if (!sid) return 0;
  const u8* p = static_cast<const u8*>(sid);
  if (p[0] != 1 || p[1] > 15) return 0;
  return 8 + 4u * p[1];
}

bool PlatformSidToText(const void* sid, std::string* text) {
  if (!text || PlatformSidLength(sid) == 0) return false;
  const u8* p = static_cast<const u8*>(sid);
  u64 authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | p[i];
  std::string out = "S-1-" + std::to_string(authority);
  for (u32 i = 0; i < p[1]; ++i) {
    u32 sub = 0;
    std::memcpy(&sub, p + 8 + 4 * i, 4);  // little-endian, as stored
    out += "-" + std::to_string(sub);
  }
  *text = out;
  return true;
}

bool PlatformSidFromText(const char* text, std::vector<u8>* sid) {
  if (!text || !sid || std::strncmp(text, "S-1-", 4) != 0) return false;
  std::vector<u64> numbers;
  const char* p = text + 4;
  for (;;) {
    if (*p < '0' || *p > '9') return false;
    u64 value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<u64>(*p++ - '0');
      if (value > 0xFFFFFFFFFFFFull) return false;
    }
    numbers.push_back(value);
    if (*p == 0) break;
    if (*p++ != '-') return false;
  }
  if (numbers.size() > 16) return false;
  std::vector<u8> out(8 + 4 * (numbers.size() - 1));
  out[0] = 1;
  out[1] = static_cast<u8>(numbers.size() - 1);
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<u8>(numbers[0] >> (8 * (5 - i)));
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] > 0xFFFFFFFFull) return false;
    u32 sub = static_cast<u32>(numbers[i]);
    std::memcpy(out.data() + 8 + 4 * (i - 1), &sub, 4);
  }
  *sid = std::move(out);
  return true;
}

bool PlatformSecurityDescriptorMode(const void* descriptor, u32* mode) {
  auto* record = static_cast<const Descriptor*>(descriptor);
  if (!record || !mode || record->magic != kDescriptorMagic) return false;
  *mode = record->mode;
  return true;
}

bool PlatformSecurityDescriptorOwner(const void* descriptor, u32* uid) {
  auto* record = static_cast<const Descriptor*>(descriptor);
  if (!record || !uid || record->magic != kDescriptorMagic) return false;
  *uid = record->owner;
  return true;
}

const PlatformFunction* PlatformAdvapi32Functions(u32* count) {
  // The library's startup builds this table before other files' statics
  // may be set (a table of stand-in addresses is set at run time, not at
  // load), so every part is its accessor's own table, set on first call.
  static const PlatformFunction kOwnFunctions[] = {
      {"ConvertStringSecurityDescriptorToSecurityDescriptorW",
       PlatformAddress(ConvertStringSecurityDescriptorToSecurityDescriptorW)},
      {"LookupAccountNameW", PlatformAddress(LookupAccountNameW)},
      {"ConvertSidToStringSidW", PlatformAddress(ConvertSidToStringSidW)},
  };
  static const std::vector<PlatformFunction>* table = [] {
    auto* all = new std::vector<PlatformFunction>;
    u32 n = 0;
    const PlatformFunction* registry = PlatformRegistryFunctions(&n);
    all->insert(all->end(), registry, registry + n);
    const PlatformFunction* events = PlatformEventSourceFunctions(&n);
    all->insert(all->end(), events, events + n);
    const PlatformFunction* crypto = PlatformCryptoFunctions(&n);
    all->insert(all->end(), crypto, crypto + n);
    all->insert(all->end(), std::begin(kOwnFunctions), std::end(kOwnFunctions));
    const PlatformFunction* marshal = PlatformCredMarshalFunctions(&n);
    all->insert(all->end(), marshal, marshal + n);
    const PlatformFunction* services = PlatformServiceFunctions(&n);
    all->insert(all->end(), services, services + n);
    return all;
  }();
  if (count) *count = static_cast<u32>(table->size());
  return table->data();
}
