/*
 * Answers questions about the pretended Windows host from a PlatformProfile. The question
 * functions call Current, which has PlatformReadProfile put the defaults in place and then lay the
 * values of the [Platform] section over them. No state is kept between calls, so two questions in
 * a row may see two different files. Exceptions are caught inside the question functions and
 * turned into a fixed answer. PlatformEndpointName stands apart: it reads no profile and derives a
 * name from the registry hive path.
 */
#include "platform/PlatformProfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ConfigText.h"
#include "core/FileUtil.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "platform/Registry.h"
#include "system/OsFolder.h"

namespace {

constexpr char kProfileName[] = "platform.cfg";
constexpr char kSection[] = "Platform";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or two digits; none gives 0.
u32 ReadDigits(const char*& p) {
  u32 value = 0;
  // Stops after two digits even when more follow, so "2009" gives 20 here and leaves "09" for the
  // next call.
  for (int i = 0; i < 2 && IsDigit(*p); ++i, ++p) value = value * 10 + static_cast<u32>(*p - '0');
  return value;
}

struct KindRow {
  const char* kind;
  const char* winStation;
  bool remote;
};

// The first row is also the fallback for an unknown kind, so it must stay "console". A "vdp"
// session is remote although its window station is named as on the console.
const KindRow kKinds[] = {
    {"console", "Console", false},
    {"rdp", "RDP-Tcp#0", true},
    {"ica", "ICA-TCP#0", true},
    {"vdp", "Console", true},
};

const KindRow& KindOf(const std::string& kind) {
  for (const KindRow& row : kKinds) {
    if (StrCompareNoCase(kind.c_str(), row.kind) == 0) return row;
  }
  return kKinds[0];
}

// A key that is present but empty counts as missing and gives the fallback.
std::string Text(CConfigText& model, const char* key, const char* fallback) {
  bool found = false;
  const char* value = model.FindValue(kSection, key, &found);
  return found && value && value[0] ? value : fallback;
}

bool Flag(CConfigText& model, const char* key, bool fallback) {
  bool found = false;
  const char* value = model.FindValue(kSection, key, &found);
  return found && value && value[0] ? TextToNumber(value) != 0 : fallback;
}

void FillDefaults(PlatformProfile* profile) {
  *profile = PlatformProfile{};
  profile->version = 0xA0000;
  profile->release = "22H2";
  profile->sessionKind = "console";
  profile->winStation = "Console";
}

PlatformProfile Current() {
  PlatformProfile profile;
  PlatformReadProfile(&profile);
  return profile;
}

}  // namespace

// The buffer is emptied first, so a caller that ignores the result finds an empty path. The length
// test keeps one byte free for the terminating zero.
bool PlatformProfilePath(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  char root[kMaxPath];
  if (!OsGetStateRoot(false, root, sizeof root)) return false;
  return StrAppendBounded(root, sizeof root, kProfileName) && StrLength(root) < size &&
         StrCopy(buffer, root) != nullptr;
}

bool PlatformReadProfile(PlatformProfile* profile) {
  if (!profile) return false;
  try {
    FillDefaults(profile);
    char path[kMaxPath];
    CConfigText model;
    u8* data = nullptr;
    u32 n = PlatformProfilePath(path, sizeof path) ? HelperReadFile(&data, path) : 0;
    // A missing, empty or unparsable file leaves the defaults in place and still counts as
    // success.
    bool parsed = n && model.Parse(std::string_view(reinterpret_cast<const char*>(data), n), true);
    std::free(data);
    if (!parsed) return true;
    u32 version = PlatformParseVersion(Text(model, "Version", "10.0").c_str(), nullptr);
    // A version text that reads as 0 keeps the default 10.0 (0xA0000).
    if (version) profile->version = version;
    profile->release = Text(model, "Release", "22H2");
    profile->clientEdition = StrCompareNoCase(Text(model, "Edition", "client").c_str(), "server") != 0;
    const KindRow& kind = KindOf(Text(model, "SessionKind", "console"));
    // Stores the table's own spelling, so "RDP" becomes "rdp" and the later case-sensitive
    // comparisons of sessionKind hold.
    profile->sessionKind = kind.kind;
    profile->remoteSession = Flag(model, "RemoteSession", kind.remote);
    profile->winStation = Text(model, "WinStation", kind.winStation);
    profile->protectedMode = Flag(model, "ProtectedMode", false);
    profile->vdpChannels = Text(model, "VdpChannels", "");
    profile->remoteProducts = Text(model, "RemoteProducts", "");
    return true;
  } catch (...) {
    // Filling may have stopped halfway; starting over avoids a mix of file values and defaults.
    FillDefaults(profile);
    return false;
  }
}

u32 PlatformParseVersion(const char* text, u32* comparison) {
  if (comparison) *comparison = 0;
  if (!text) return 0;
  const char* p = text;
  u32 major = ReadDigits(p);
  if (*p == '.') ++p;
  u32 minor = 0;
  if (p[0] == 'H' && (p[1] == '1' || p[1] == '2')) {
    // Gives half-year names the value of their four-digit form: "20H2" and "2009" both become 20
    // << 16 | 9.
    minor = p[1] == '1' ? 4 : 9;
    p += 2;
  } else {
    minor = ReadDigits(p);
  }
  if (comparison) *comparison = *p == '+' ? 2 : (*p == '-' ? 1 : 0);
  return major << 16 | minor;
}

bool PlatformCheckWindowsVersion(const char* text) {
  u32 comparison = 0;
  u32 wanted = PlatformParseVersion(text, &comparison);
  if (!wanted) return false;
  try {
    PlatformProfile profile = Current();
    // "21H2+" asks for 0x150009, and its major 21 selects the release text; "22H2" reads as
    // 0x160009, so the answer is true. "10.0" is compared with the version instead.
    u32 running =
        (wanted >> 16) > 16 ? PlatformParseVersion(profile.release.c_str(), nullptr) : profile.version;
    if (!running) return false;
    if (comparison == 2) return running >= wanted;
    if (comparison == 1) return running <= wanted;
    return running == wanted;
  } catch (...) {
    return false;
  }
}

bool PlatformIsClientEdition() {
  try {
    return Current().clientEdition;
  } catch (...) {
    return true;  // an edition that cannot be told counts as a client
  }
}

bool PlatformIsRemoteSession() {
  try {
    return Current().remoteSession;
  } catch (...) {
    return false;
  }
}

bool PlatformIsProtectedMode() {
  try {
    return Current().protectedMode;
  } catch (...) {
    return false;
  }
}

bool PlatformIsWinStationType(const char* prefix) {
  if (!prefix || !prefix[0]) return false;
  try {
    // Compares only as many characters as the prefix has: "RDP-Tcp" matches "RDP-Tcp#0", while a
    // name shorter than the prefix never matches.
    return Current().winStation.compare(0, std::strlen(prefix), prefix) == 0;
  } catch (...) {
    return false;
  }
}

bool PlatformIsTerminalSession() {
  try {
    std::string kind = Current().sessionKind;
    return kind == "rdp" || kind == "ica";
  } catch (...) {
    return false;
  }
}

bool PlatformIsVdpSession(const char* channel) {
  try {
    PlatformProfile profile = Current();
    if (profile.sessionKind != "vdp") return false;
    // No channel, an empty one or "default" asks only for the session kind.
    if (!channel || !channel[0] || StrCompareNoCase(channel, "default") == 0) return true;
    char** channels = TextListSplit(profile.vdpChannels.c_str(), ';');
    bool found = false;
    for (char** item = channels; item && *item && !found; ++item)
      found = StrCompareNoCase(*item, channel) == 0;
    TextListFree(&channels);
    return found;
  } catch (...) {
    return false;
  }
}

std::string PlatformEndpointName(const char* prefix, const std::string& name) {
  char hive[1024];
  if (!PlatformRegistryHivePath(kWinHkeyLocalMachine, hive, sizeof hive)) hive[0] = 0;
  u64 hash = 1469598103934665603ull;
  for (const char* c = hive; *c; ++c) hash = (hash ^ static_cast<u8>(*c)) * 1099511628211ull;
  for (char c : name) hash = (hash ^ static_cast<u8>(c)) * 1099511628211ull;
  char text[64];
  // The hash always takes 16 hex digits, which leaves 47 characters of the buffer for the prefix;
  // a longer prefix would cut digits off.
  std::snprintf(text, sizeof text, "%s%016llx", prefix ? prefix : "", static_cast<unsigned long long>(hash));
  return text;
}
