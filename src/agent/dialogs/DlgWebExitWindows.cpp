/*
 * Shows the session-end prompt and returns the action picked on the page. SetPrompt stores encoded
 * copies of the texts, BuildArguments turns them and the countdown into page arguments, and
 * ShowAction runs the dialog and copies the answer out. SetPrompt has to come before showing,
 * since the fields start out empty.
 */
#include "agent/dialogs/DlgWebExitWindows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Language.h"

CDlgWebExitWindows::CDlgWebExitWindows(u32 settings) : CDlgWeb("ExitWindows") { SetMode(settings); }

CDlgWebExitWindows::~CDlgWebExitWindows() {
  std::free(subtitle_);
  std::free(info_);
  std::free(default_);
  std::free(buttons_);
}

void CDlgWebExitWindows::SetPrompt(const char* subtitle, const char* info, const char* defaultAction,
                                   u32 countdown, const char* buttons) {
  // Frees the old text before storing the new one, so the prompt can be set repeatedly; a null
  // text clears its field.
  auto take = [](char** field, const char* text) {
    std::free(*field);
    *field = text ? Encode(text) : nullptr;
  };
  take(&subtitle_, subtitle);
  take(&info_, info);
  take(&default_, defaultAction);
  take(&buttons_, buttons);
  countdown_ = countdown;
}

bool CDlgWebExitWindows::BuildArguments(char** arguments) {
  char buffer[8192] = "";
  char* title = GetText(titleId_, true, false);
  AppendArgument("title", title, buffer, sizeof buffer);
  std::free(title);
  AppendArgument("subtitle", subtitle_, buffer, sizeof buffer);
  // The info text goes out only together with a countdown; with 0 both it and "timeout" are left
  // out.
  if (countdown_) AppendArgument("info", info_, buffer, sizeof buffer);
  AppendArgument("default", default_, buffer, sizeof buffer);
  if (countdown_) {
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%u", countdown_);
    AppendArgument("timeout", seconds, buffer, sizeof buffer);
    // The dialog waits longer than the page counts: a countdown of 30 sends timeout 30 and sets
    // the wait to 32. Without a countdown the wait keeps its former value.
    waitTime_ = countdown_ + 2;
  }
  AppendArgument("buttons", buttons_, buffer, sizeof buffer);
  char language[8] = "";
  LanguageObject().GetCurrent(language, sizeof language);
  AppendArgument("language", language, buffer, sizeof buffer);
  return TakeArguments(buffer, arguments);
}

u32 CDlgWebExitWindows::ShowAction(void* owner, char* action, u32 size) {
  char answer[16] = "";
  const u32 result = Show(owner, answer, sizeof answer);
  if (action && size) {
    action[0] = 0;
    // An answer that does not fit with its terminator is dropped, not cut: action stays empty
    // while the result is still kDlgOk.
    if (result == kDlgOk && std::strlen(answer) < size) std::strcpy(action, answer);
  }
  return result;
}
