#include "core/SetupState.h"

#include <string>

#include "core/Context.h"
#include "core/Trace.h"
#include "system/OsFile.h"
#include "system/Registry.h"

namespace {

constexpr char kClientValue[] = "Client";
constexpr i32 kMoreData = 234;  // ERROR_MORE_DATA

// The maker's name up to its legal form, the product's without blanks.
std::string ClientKeyPath(const ProcessContext* ctx) {
  std::string maker = ctx->companyName;
  maker = maker.substr(0, maker.find(' '));
  std::string product;
  for (const char* c = ctx->productName; *c; ++c) {
    if (*c != ' ') product += *c;
  }
  return "SOFTWARE\\" + maker + "\\" + product;
}

}  // namespace

bool SetupIsRunning(bool checkMarker) {
  (void)checkMarker;
  return false;
}

bool SetupIsClientInstall() {
  const ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->companyName[0] || !ctx->productName[0]) return false;
  // Only whether the text is empty matters: a longer one than the probe
  // counts as well.
  char probe[8] = {};
  u32 length = sizeof probe;
  const i32 rv = RegistryGetString(RegistryParseRoot("HKLM"), ClientKeyPath(ctx).c_str(), kClientValue, probe,
                                   &length);
  return (rv == 0 && probe[0] != '\0') || rv == kMoreData;
}

bool SetupDeleteFile(const char* path) {
  if (!path || !OsFileExists(path)) return true;
  const bool deleted = OsDeleteFile(path);
  TraceMessage("Setup - Delete '%s' %s", path, deleted ? "OK" : "FAILED");
  return deleted;
}
