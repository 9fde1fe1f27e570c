/*
 * Loads a dialog whose name is chosen at run time. SetType tries type and mode joined as the name,
 * then the type alone, and keeps the encoded mode and parameter for BuildArguments. SaveTemp uses
 * whichever name SetType left behind as its key.
 */
#include "agent/dialogs/DlgWebCustom.h"

#include <cstdlib>
#include <cstring>

#include "core/Config.h"

CDlgWebCustom::CDlgWebCustom() : CDlgWeb("Custom") {}

CDlgWebCustom::~CDlgWebCustom() {
  std::free(kind_);
  std::free(parameter_);
}

bool CDlgWebCustom::SetType(const char* type, const char* mode, const char* parameter) {
  if (!type || !type[0] || std::strlen(type) > 31) return false;
  std::strcpy(name_, type);
  std::free(kind_);
  std::free(parameter_);
  kind_ = nullptr;
  parameter_ = nullptr;
  bool appended = false;
  if (mode && mode[0]) {
    kind_ = Encode(mode);
    // Strictly less, so that the terminator still fits; a mode too long to join is still sent as
    // "kind".
    if (std::strlen(type) + std::strlen(mode) < sizeof name_) {
      std::strcat(name_, mode);
      appended = true;
    }
  }
  if (parameter && parameter[0]) parameter_ = Encode(parameter);
  if (LoadDialog(0, nullptr, 0)) return true;
  if (!appended) return false;
  // No line for the type with its mode: the type's own.
  std::strcpy(name_, type);
  // Only the name falls back: kind_ keeps the mode, so the page still receives it.
  return LoadDialog(0, nullptr, 0);
}

bool CDlgWebCustom::SaveTemp(const char* value) {
  return config_ && config_->SetString("Temp", name_, value);
}

bool CDlgWebCustom::BuildArguments(char** arguments) {
  char buffer[8192] = "";
  AppendArgument("kind", kind_, buffer, sizeof buffer);
  AppendArgument("param", parameter_, buffer, sizeof buffer);
  AppendCommonArguments(buffer, sizeof buffer);
  return TakeArguments(buffer, arguments);
}
