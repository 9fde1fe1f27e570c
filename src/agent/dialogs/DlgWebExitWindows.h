// The session-end prompt's dialog: the allowed actions as buttons, the
// default and its countdown. The prompt fills in what it shows.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebExitWindows : public CDlgWeb {
 public:
  // The mode word holds the session-end settings.
  explicit CDlgWebExitWindows(u32 settings);
  ~CDlgWebExitWindows() override;

  // Plain texts, URL-encoded here; a null one is left out. The countdown
  // also sets the wait: it plus 2 seconds.
  void SetPrompt(const char* subtitle, const char* info, const char* defaultAction, u32 countdown,
                 const char* buttons);
  // Shows with a 16-byte answer: the pressed action's name, empty unless OK.
  u32 ShowAction(void* owner, char* action, u32 size);

 protected:
  bool BuildArguments(char** arguments) override;

 private:
  char* subtitle_ = nullptr;
  char* info_ = nullptr;
  char* default_ = nullptr;
  char* buttons_ = nullptr;
  u32 countdown_ = 0;
};
