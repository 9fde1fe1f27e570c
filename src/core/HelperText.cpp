// Result, time, version, system information and device-identifier texts.
#include "core/HelperText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "crypto/Random.h"
#include "system/OsConsole.h"
#include "system/OsEnvironment.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kDayMilliseconds = 86400000;
constexpr u32 kSystemInfoSize = 8192;
constexpr u32 kFieldSize = 128;
constexpr u32 kFieldCount = 6;
constexpr u32 kDeviceIdLength = 32;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool CopyShorter(const std::string& text, char* buffer, u32 size) {
  if (!buffer || text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

void Empty(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
}

// The platform name and the machine's unique id. The product name of the
// platform record is not known to this build, which names it "Unknown" as
// the platform query does without one; the id is the adapter address.
bool GetPlatformName(std::string* name, std::string* uniqueId) {
  char address[64] = {};
  *name = "Unknown";
  *uniqueId = OsGetMacAddress(address, sizeof address) ? address : "";
  return true;
}

// The engine text names the cryptographic back end of the token layer,
// which this build does not have: the field stays empty.
std::string GetEngineText() { return std::string(); }

bool EncodeField(const std::string& text, std::string* out) {
  char* encoded = nullptr;
  int length = UrlEncode(&encoded, text.data(), static_cast<u32>(text.size()));
  bool ok = length >= 0 && static_cast<u32>(length) < kFieldSize;
  if (ok) out->assign(encoded ? encoded : "", static_cast<size_t>(length));
  std::free(encoded);
  return ok;
}

std::mutex gDeviceIdLock;

}  // namespace

const char* HelperResultText(bool success) {
  if (success) return "OK";
  return OsGetErrorText(OsGetLastError());
}

u32 MillisecondsBetween(u32 from, u32 to) { return to >= from ? to - from : to + kDayMilliseconds - from; }

u32 MillisecondsSince(u32 stamp) {
  OsTimeRecord now{};
  if (!OsGetTimeFields(0, &now)) return 0;
  i64 seconds = now.seconds % 86400;
  if (seconds < 0) seconds += 86400;
  u32 current = static_cast<u32>(seconds) * 1000 + now.milliseconds;
  if (stamp == 0) return current;
  return MillisecondsBetween(stamp, current);
}

bool HelperFormatGeneralizedTime(i64 offset, char* buffer, u32 size) {
  Empty(buffer, size);
  if (!buffer || size <= 15) return false;
  return OsFormatGeneralizedTime(0, offset, buffer, size) && StrLength(buffer) == 15;
}

bool HelperFormatHttpDate(char* buffer, u32 size) {
  Empty(buffer, size);
  if (!buffer || size < 30) return false;
  OsTimeRecord t{};
  if (!OsGetTimeFields(0, &t) || t.weekday > 6 || t.month > 11) return false;
  int n = std::snprintf(buffer, size, "%s, %02u %s %04d %02u:%02u:%02u GMT", kWeekdays[t.weekday], t.day,
                        kMonths[t.month], t.year + 1900, t.hour, t.minute, t.second);
  if (n != 29) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

i64 HelperGetTime(i64* out) { return OsGetTime(out); }

i64 HelperParseTimeN(const char* text, u32 length) {
  if (!text || length == 0) return 0;
  try {
    std::string copy(text, length);
    i64 value = 0;
    return OsParseTime(copy.c_str(), &value) ? value : 0;
  } catch (...) {
    return 0;
  }
}

bool HelperFormatVersion(u32 parts, bool dotted, char* buffer, u32 size) {
  if (parts < 1 || parts > 4) return false;
  std::string text;
  for (u32 i = 0; i < parts; ++i) {
    u32 byte = (kContextVersion >> (24 - 8 * i)) & 0xFF;
    char high = static_cast<char>('0' + (byte >> 4));
    char low = static_cast<char>('0' + (byte & 0xF));
    if (dotted) {
      if (i) text += '.';
      if (high != '0') text += high;
      text += low;
    } else {
      text += high;
      text += low;
    }
  }
  const char* tail = dotted ? ".0" : "00";
  size_t keep = dotted ? 3 : 4;
  while (text.size() > keep && text.compare(text.size() - 2, 2, tail) == 0) text.resize(text.size() - 2);
  return CopyShorter(text, buffer, size);
}

bool HelperBuildSystemInfo(char* buffer, u32 size) {
  Empty(buffer, size);
  try {
    std::string fields[kFieldCount];
    char version[16];
    if (!GetPlatformName(&fields[0], &fields[1]) || !HelperFormatVersion(4, true, version, sizeof version)) {
      return false;
    }
    char computer[kMaxPath] = {};
    char user[kMaxPath] = {};
    if (OsGetComputerName(computer, sizeof computer)) fields[2] = computer;
    if (OsGetUserName(user, sizeof user)) fields[3] = user;
    fields[4] = version;
    fields[5] = GetEngineText();
    std::string record;
    for (u32 i = 0; i < kFieldCount; ++i) {
      std::string encoded;
      if (!EncodeField(fields[i], &encoded)) return false;
      if (i) record += ';';
      record += encoded;
    }
    return CopyShorter(record, buffer, size);
  } catch (...) {
    Empty(buffer, size);
    return false;
  }
}

char* HelperGetSystemInfo() {
  // The token layer's own record (in send mode the serving process's) is
  // asked first where that layer exists; this build has none, so the
  // record is built here.
  char* text = static_cast<char*>(std::malloc(kSystemInfoSize));
  if (text && !HelperBuildSystemInfo(text, kSystemInfoSize)) {
    std::free(text);
    text = nullptr;
  }
  return text;
}

bool HelperParseSystemInfo(char* record, char** platform, char** uniqueId, char** computer, char** user,
                           char** version, char** engine) {
  char** outs[kFieldCount] = {platform, uniqueId, computer, user, version, engine};
  for (char** out : outs) {
    if (out) *out = nullptr;
  }
  if (!record || StrCountChar(record, ';') != kFieldCount - 1) return false;
  char* fields[kFieldCount];
  char* cursor = record;
  for (u32 i = 0; i < kFieldCount; ++i) {
    fields[i] = cursor;
    char* end = StrFindChar(cursor, ';');
    if (end) {
      *end = 0;
      cursor = end + 1;
    }
  }
  for (u32 i = 0; i < kFieldCount; ++i) {
    if (fields[i][0]) UrlDecodeInPlace(fields[i], StrLength(fields[i]) + 1);
    if (outs[i]) *outs[i] = (i == kFieldCount - 1 && !fields[i][0]) ? nullptr : fields[i];
  }
  return true;
}

char* HelperGetDeviceId(bool create) {
  std::lock_guard<std::mutex> guard(gDeviceIdLock);
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  if (!ctx->deviceId) {
    // The token layer's "device-id" variable comes first where that layer
    // exists; without it the configuration decides.
    char id[kDeviceIdLength + 1] = {};
    if (create) {
      const char* application = "Default";
      if (!GetConfigString("DeviceID", application, id, sizeof id, false) || !id[0]) {
        RandomAlphanumeric(id, kDeviceIdLength);
        id[kDeviceIdLength] = 0;
        if (!SetConfigValue("DeviceID", application, id, false)) id[0] = 0;
      }
    }
    ctx->deviceId = StrDuplicate(id[0] ? id : "-");
    if (!ctx->deviceId) return nullptr;
  }
  return StrLength(ctx->deviceId) > 1 ? StrDuplicate(ctx->deviceId) : nullptr;
}

bool HelperSetDeviceId(const char* text) {
  // The identifier is replaced only once the token layer has taken it as
  // its "device-id" variable; this build has no token layer to take it.
  (void)text;
  return false;
}

bool HelperGetSecretOption(const char* text, const char* option, char* buffer, u32 size) {
  // The option reader takes a lone "-" for the next option and gives an
  // empty value: ask for that first.
  if (HelperIsDashOptionValue(text, option)) return OsReadSecretLine(nullptr, buffer, size);
  return HelperGetOption(text, option, buffer, size);
}
