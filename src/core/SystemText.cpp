#include "core/SystemText.h"

#include <cstring>

#include "core/Context.h"
#include "core/NumberText.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsTime.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

bool NewGuidText(char* buffer, u32 size) {
  GUID guid;
  RandomBytes(&guid, sizeof guid);
  return GuidToText(guid, buffer, size, false);
}

bool TimeTextToDate(const char* text, char* buffer, u32 size, bool dateOnly) {
  if (!buffer || size == 0) return false;
  i64 value = 0;
  char formatted[256];
  const bool ok = text && OsParseTime(text, &value) &&
                  (dateOnly ? OsFormatDate(value, false, formatted, sizeof formatted)
                            : OsFormatDateTime(value, false, formatted, sizeof formatted)) &&
                  std::strlen(formatted) < size;
  if (ok) {
    std::memcpy(buffer, formatted, std::strlen(formatted) + 1);
  } else if (buffer != text) {
    buffer[0] = 0;
  }
  return ok;
}

bool ConnectionIdentityText(char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  char path[kMaxPath];
  if (!OsGetProgramPath(path, sizeof path)) return false;

  Sha1State sha;
  Sha1Init(&sha);
  const u8 version[4] = {static_cast<u8>(ctx->version), static_cast<u8>(ctx->version >> 8),
                         static_cast<u8>(ctx->version >> 16), static_cast<u8>(ctx->version >> 24)};
  Sha1Update(&sha, version, sizeof version);
  auto absorb = [&sha](const char* text) { Sha1Update(&sha, text, static_cast<u32>(std::strlen(text))); };
  absorb(ctx->installSpecial);
  absorb(ctx->installPackage);
  absorb(path);
  char text[kMaxPath];
  if (OsGetMacAddress(text, sizeof text)) absorb(text);
  if (OsGetUserName(text, sizeof text)) absorb(text);
  u8 digest[20];
  Sha1Final(&sha, digest);

  // Pairs and the terminator must fit the size.
  const u32 pairs = (size - 1) / 2;
  for (u32 i = 0; i < pairs; ++i) {
    u8 byte = i < sizeof digest ? digest[i] : 0;
    buffer[2 * i] = kHexDigits[byte >> 4];
    buffer[2 * i + 1] = kHexDigits[byte & 0xF];
  }
  buffer[2 * pairs] = 0;
  return true;
}
