/*
 * Turns the component words "csp", "ksp" and "md", in any letter case, into provider names, and
 * registers that lookup with the expansion services during static initialization, so no explicit
 * setup call is needed.
 */
#include "winprov/ComponentNames.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Expand.h"
#include "core/StringUtil.h"
#include "platform/PlatformText.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr const char* kMinidriverProvider = "Microsoft Base Smart Card Crypto Provider";

// Copies all or nothing: a 9-character name needs size 10 or more for its terminator. On false,
// which an empty name also gives, the buffer is left untouched.
bool Put(const std::string& name, char* buffer, u32 size) {
  if (!buffer || name.empty() || name.size() >= size) return false;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return true;
}

[[maybe_unused]] const bool g_registered = [] {
  ExpandServices services{};
  services.componentProviderName = ComponentProviderName;
  ExpandRegisterServices(services);
  return true;
}();

}  // namespace

bool ComponentProviderName(const char* component, char* buffer, u32 size) {
  if (!component) return false;
  if (StrCompareNoCase(component, "csp") == 0) {
    // The provider's name also while its section is missing or off.
    const CspSettings* settings = CspGetSettings();
    return Put(settings ? settings->providerName : CspDefaultProviderName(), buffer, size);
  }
  if (StrCompareNoCase(component, "ksp") == 0) {
    // The returned UTF-16 text is owned here, so it is freed once converted, before Put can fail.
    char16_t* name = KspGetProviderName();
    if (!name) return false;
    const std::string text = PlatformToUtf8(name);
    std::free(name);
    return Put(text, buffer, size);
  }
  if (StrCompareNoCase(component, "md") == 0) return Put(kMinidriverProvider, buffer, size);
  return false;
}
