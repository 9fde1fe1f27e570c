#include "winprov/CspProviderSettings.h"

#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/StringUtil.h"

namespace {

constexpr char kSection[] = "CSP";
constexpr char kDefaultAlgorithmInfo[] = "DES,off;MD5,off;ECDH,off;ECDSA,off";

void SetDefaults(CspProviderSettings* settings) {
  const char* product = ContextText(&ProcessContext::productName);
  if (!*product) product = "Vemox";
  StrCopyN(settings->providerName, product, sizeof settings->providerName - 5);
  StrCat(settings->providerName, " CSP");
  StrCopyN(settings->algorithmInfo, kDefaultAlgorithmInfo, sizeof settings->algorithmInfo - 1);
}

}  // namespace

bool CspGetProviderSettings(CspProviderSettings* settings) {
  if (!settings) return false;
  std::memset(settings, 0, sizeof *settings);
  SetDefaults(settings);
  CConfig* config = GetConfig();
  const bool enabled = ConfigIsSectionEnabled(config, kSection);
  if (config) ReleaseConfig(config);
  if (!enabled) return false;
  char text[256];
  if (GetConfigString(kSection, "ProviderName", text, sizeof text, false) && text[0])
    StrCopyN(settings->providerName, text, sizeof settings->providerName - 1);
  // An empty text is an override too: it switches every row on.
  if (char* overrides = GetConfigStringDup(kSection, "AlgorithmInfo", false)) {
    StrCopyN(settings->algorithmInfo, overrides, sizeof settings->algorithmInfo - 1);
    std::free(overrides);
  }
  return true;
}
