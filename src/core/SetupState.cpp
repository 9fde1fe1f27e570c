#include "core/SetupState.h"

#include <cstring>
#include <string>

#include "core/Context.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsPrivateFile.h"
#include "system/OsProcess.h"
#include "system/Registry.h"

namespace {

constexpr i32 kMoreData = 234;  // ERROR_MORE_DATA

}  // namespace

std::string SetupClientKeyPath(const ProcessContext* ctx) {
  std::string maker = ctx->companyName;
  maker = maker.substr(0, maker.find(' '));
  std::string product;
  for (const char* c = ctx->productName; *c; ++c) {
    if (*c != ' ') product += *c;
  }
  return "SOFTWARE\\" + maker + "\\" + product;
}

namespace {

// The process the marker names while it runs, else 0.
u32 MarkerProcess(const std::string& path) {
  if (path.empty()) return 0;
  // One byte more than a marker holds tells a longer file apart.
  u8 bytes[5] = {};
  u32 length = 0;
  if (!OsReadPrivateFile(path.c_str(), bytes, sizeof bytes, &length) || length != 4) return 0;
  const u32 id = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<u32>(bytes[3]) << 24;
  return id != 0 && OsIsProcessRunning(id) ? id : 0;
}

void WriteMarker(const std::string& path, u32 id) {
  if (path.empty()) return;
  // A link in its place is removed, never written through.
  OsDeleteFile(path.c_str());
  const u8 bytes[4] = {static_cast<u8>(id), static_cast<u8>(id >> 8), static_cast<u8>(id >> 16),
                       static_cast<u8>(id >> 24)};
  OsWritePrivateFile(path.c_str(), bytes, sizeof bytes);
}

}  // namespace

std::string SetupMarkerPath() {
  ProcessContext* ctx = ContextGet();
  char folder[kMaxPath] = {};
  if (!ctx || !ctx->key[0] || !OsGetUserDataDirectory(false, folder, sizeof folder, true)) return std::string();
  return std::string(folder) + "~" + ctx->key + "_setup.bin";
}

bool SetupIsRunning(bool checkMarker) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  if (ctx->setupRunCounter > 0) return true;
  if (!checkMarker) return false;
  try {
    return MarkerProcess(SetupMarkerPath()) != 0;
  } catch (...) {
    return false;
  }
}

bool SetupIsSilent() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->setupRunCounter > 0 && ctx->setupSilent;
}

void SetupMarkRunning(bool begin, bool silent) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  try {
    const std::string path = SetupMarkerPath();
    const u32 self = OsGetCurrentProcessId();
    const u32 owner = MarkerProcess(path);
    if (owner == 0) {
      if (begin) {
        WriteMarker(path, self);
        ctx->setupRunCounter = 1;
      } else if (ctx->setupRunCounter > 0) {
        // The marker went missing meanwhile: this run still ends.
        --ctx->setupRunCounter;
      }
    } else if (begin) {
      ++ctx->setupRunCounter;
    } else if (ctx->setupRunCounter > 0 && --ctx->setupRunCounter == 0 && owner == self) {
      OsDeleteFile(path.c_str());
    }
  } catch (...) {
  }
  if (silent) ctx->setupSilent = true;
}

bool SetupIsClientRegistered() {
  const ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->companyName[0] || !ctx->productName[0]) return false;
  // Only whether the text is empty matters: a longer one than the probe
  // counts as well.
  char probe[8] = {};
  u32 length = sizeof probe;
  const i32 rv = RegistryGetString(RegistryParseRoot("HKLM"), SetupClientKeyPath(ctx).c_str(), kSetupClientValue, probe,
                                   &length);
  return (rv == 0 && probe[0] != '\0') || rv == kMoreData;
}

bool SetupDeleteFile(const char* path) {
  if (!path || !OsFileExists(path)) return true;
  const bool deleted = OsDeleteFile(path);
  TraceMessage("Setup - Delete '%s' %s", path, deleted ? "OK" : "FAILED");
  return deleted;
}
