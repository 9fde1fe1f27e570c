#include "core/ErrorText.h"

#include <cstdio>

#include "system/OsError.h"

namespace {

thread_local char t_codeText[256];

}  // namespace

const char* ErrorCodeText(u32 code) {
  if (code != 0) OsSetLastError(code);
  const char* text = OsGetErrorText(code);
  std::snprintf(t_codeText, sizeof t_codeText, "0x%08X, %s", code, text ? text : "");
  return t_codeText;
}
