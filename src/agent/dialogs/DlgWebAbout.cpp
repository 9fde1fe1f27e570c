/*
 * Builds the argument text for the about page: the system information first when there is any,
 * then the common arguments. FormatVersion stands apart as a static conversion that touches no
 * dialog state.
 */
#include "agent/dialogs/DlgWebAbout.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CDlgWebAbout::CDlgWebAbout() : CDlgWeb("About") { SetTitleIds(1003, 0); }

bool CDlgWebAbout::FormatVersion(const char* version, char* buffer, u32 size) {
  if (!version || !buffer || size < 20 || std::strlen(version) != 8) return false;
  u32 parts[4];
  for (u32 i = 0; i < 4; ++i) {
    const char high = version[2 * i];
    const char low = version[2 * i + 1];
    if (!std::isdigit(static_cast<unsigned char>(high)) || !std::isdigit(static_cast<unsigned char>(low)))
      return false;
    // The leading zero drops out here: "04" gives 0 * 10 + 4 = 4.
    parts[i] = static_cast<u32>((high - '0') * 10 + (low - '0'));
  }
  std::snprintf(buffer, size, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
  return true;
}

bool CDlgWebAbout::BuildArguments(char** arguments) {
  char buffer[8192] = "";
  if (char* product = GetSystemInfo()) {
    AppendArgument("product", product, buffer, sizeof buffer);
    std::free(product);
  }
  AppendCommonArguments(buffer, sizeof buffer);
  return TakeArguments(buffer, arguments);
}
