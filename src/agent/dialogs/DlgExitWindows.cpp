/*
 * Turns options into one session action and carries it out. The options are packed into a settings
 * word, the prompt makes an action of it, asking the user only when there is a countdown and the
 * workstation is not locked, and the last step runs either a configured redirect or the system
 * action. The tool command goes straight to that last step.
 */
#include "agent/dialogs/DlgExitWindows.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/dialogs/DlgFrontEnd.h"
#include "agent/dialogs/DlgWebExitWindows.h"
#include "core/Command.h"
#include "core/Language.h"
#include "core/LogonRecord.h"
#include "core/Option.h"
#include "core/Trace.h"
#include "system/OsSession.h"
#include "tokens/TokenEvent.h"

namespace {

constexpr u32 kTitleText = 1012;
constexpr u32 kSubtitleText = 1216;
constexpr u32 kInfoText = 1231;
constexpr u32 kCancelText = 1101;
constexpr u32 kActionWordMax = 15;
constexpr u32 kButtonListSize = 2048;
// Room kept free for the next entry: the list stops growing once it holds more than 2048 - 256 =
// 1792 characters.
constexpr u32 kButtonListSpare = 256;
constexpr const char* kRedirectPrefix = "ExitWindowsRedirect";

struct ButtonTexts {
  u32 action;
  u32 label;
  u32 description;
};
// In the order the buttons appear.
constexpr ButtonTexts kButtons[] = {
    {kSessionActionLock, 1217, 1218},     {kSessionActionLogout, 1219, 1220},
    {kSessionActionSleep, 1225, 1226},    {kSessionActionHibernate, 1227, 1228},
    {kSessionActionDisconnect, 1229, 1230}, {kSessionActionRestart, 1221, 1222},
    {kSessionActionShutdown, 1223, 1224},
};

// The default word 0x1E010F splits into the allowed actions 0x0F, the default action 0x01 and a
// countdown of 0x1E = 30 seconds.
u32 Allowed(u32 settings) { return settings & 0xFF; }
u32 DefaultOf(u32 settings) { return (settings >> 8) & 0xFF; }
u32 Countdown(u32 settings) { return (settings >> 16) & 0xFF; }

const char* NameOf(u32 action) {
  const char* name = OsSessionActionName(action);
  return name ? name : "None";
}

// The translated text with the separators of the button list blanked.
std::string CleanedText(u32 id) {
  char text[512] = "";
  LanguageObject().GetText(id, text, sizeof text);
  CDlgWeb::CleanText(text);
  return text;
}

std::string Label(u32 action) {
  for (const ButtonTexts& button : kButtons) {
    if (button.action == action) return CleanedText(button.label);
  }
  return NameOf(action);
}

// Writes a button as "name,label:description;". The answer is parsed as an action name, so the
// name stays untranslated; the texts are cleaned because a separator inside them would split the
// entry.
std::string ButtonList(u32 settings) {
  std::string list;
  for (const ButtonTexts& button : kButtons) {
    if (!(Allowed(settings) & button.action)) continue;
    if (list.size() + kButtonListSpare > kButtonListSize) break;
    list += std::string(NameOf(button.action)) + "," + CleanedText(button.label) + ":" +
            CleanedText(button.description) + ";";
  }
  if (!(settings & kExitWindowsNoCancel) && list.size() + kButtonListSpare <= kButtonListSize) {
    list += "None," + CleanedText(kCancelText) + ";";
  }
  return list;
}

std::string InfoText(u32 defaultAction) {
  char text[1024] = "";
  LanguageObject().GetText(kInfoText, text, sizeof text);
  std::string info = text;
  const std::string label = Label(defaultAction);
  // The search goes on behind the inserted label, so a label that contains the placeholder itself
  // is not expanded again; 8 is the length of "{action}".
  for (size_t at = info.find("{action}"); at != std::string::npos; at = info.find("{action}", at + label.size()))
    info.replace(at, 8, label);
  return info;
}

// The settings word of the options.
u32 ReadSettings(const char* options) {
  u32 settings = kExitWindowsDefaultSettings;
  // A readable "-settings" number is the whole word, and the other options are then ignored.
  if (HelperGetOptionNumber(options, "-settings", &settings)) return settings;
  settings = kExitWindowsDefaultSettings;
  const u32 size = static_cast<u32>(std::strlen(options)) + 1;
  std::string value(size, '\0');
  if (HelperGetOption(options, "-actions", value.data(), size)) {
    u32 mask = 0;
    std::string list = value.c_str();
    size_t start = 0;
    while (start <= list.size()) {
      const size_t comma = list.find(',', start);
      const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (word.size() <= kActionWordMax) mask |= OsParseSessionAction(word.c_str());
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A list that names no action keeps the default set. A mask of 0x30 turns 0x1E010F into
    // 0x1E0130: only the lowest byte changes.
    if (mask) settings = (settings & ~0xFFu) | (mask & 0xFF);
  }
  if (HelperGetOption(options, "-default", value.data(), size)) {
    settings = (settings & ~0xFF00u) | ((OsParseSessionAction(value.c_str()) & 0xFF) << 8);
  }
  u32 timeout = 0;
  // "-timeout 10" turns 0x1E010F into 0x0A010F; with 0 the prompt is left out.
  if (HelperGetOptionNumber(options, "-timeout", &timeout)) settings = (settings & ~0xFF0000u) | ((timeout & 0xFF) << 16);
  if (HelperHasOption(options, "-nocancel")) settings |= kExitWindowsNoCancel;
  if (HelperHasOption(options, "-force")) settings |= kExitWindowsForce;
  return settings;
}

u32 RunCommand(void* window, const char* line, const char* rest) {
  (void)window;
  (void)line;
  DlgExitWindowsCommand(rest);
  return 0;
}

}  // namespace

// Without a countdown, or on a locked workstation, the default is the result and no dialog is
// made. Otherwise the dialog's answer counts, and 0 means that the user cancelled or that the
// dialog could not be loaded.
u32 DlgExitWindowsPrompt(u32 settings) {
  TraceMessage("Dlg - Exit windows ...");
  const u32 defaultAction = DefaultOf(settings);
  u32 result = defaultAction;
  if (!Countdown(settings)) {
    // Nothing to ask: the default at once.
  } else if (OsIsWorkstationLocked(true)) {
    TraceMessage("DlgExitWindows - Workstation locked (unable to show user interface)");
  } else {
    result = 0;
    CDlgWebExitWindows dialog(settings);
    dialog.SetTitleIds(kTitleText, kSubtitleText);
    dialog.SetNoClose((settings & kExitWindowsNoCancel) != 0);
    char subtitle[512] = "";
    LanguageObject().GetText(kSubtitleText, subtitle, sizeof subtitle);
    dialog.SetPrompt(subtitle, InfoText(defaultAction).c_str(), NameOf(defaultAction), Countdown(settings),
                     ButtonList(settings).c_str());
    char answer[16] = "";
    if (dialog.LoadDialog(0, nullptr, 0) && dialog.ShowAction(nullptr, answer, sizeof answer) == kDlgOk)
      result = OsParseSessionAction(answer);
    // Two answers fall back to the default: none although cancelling is not allowed, and an action
    // outside the allowed byte. With 0x0F allowed, 0x10 & 0x0F is 0, so 0x10 is replaced.
    if ((!result && (settings & kExitWindowsNoCancel)) || (result && !(result & Allowed(settings)))) {
      TraceMessage("DlgExitWindows - Action '%s' not allowed (will use default instead)", NameOf(result));
      result = defaultAction;
    }
  }
  TraceMessage("Dlg - Exit windows ... %s", NameOf(result));
  return result;
}

void DlgExitWindowsAction(u32 action, bool force) {
  const char* name = OsSessionActionName(action);
  if (!name || action == kSessionActionNone) return;
  TraceMessage("DlgExitWindows - Action %s %s", name, force ? "(force)" : "");
  const std::string redirect = std::string(kRedirectPrefix) + name;
  // A configured redirect takes the place of the system action, and force is not passed on to it.
  if (TokenEventGetAction(redirect.c_str(), nullptr, 0)) {
    RunTokenAction(nullptr, redirect.c_str(), 0, nullptr, nullptr, nullptr);
    return;
  }
  OsSessionAction(action, force);
}

u32 DlgShowExitWindows(const char* options) {
  if (!options) options = "";
  const u32 settings = ReadSettings(options);
  // Checked before the prompt, so that a user who did not log on with our credentials sees no
  // dialog.
  if (HelperHasOption(options, "-active") && HelperNoLogonCredential()) {
    TraceMessage("DlgExitWindows - Not logged on using our credentials");
    return 0;
  }
  const u32 action = DlgExitWindowsPrompt(settings);
  if (!action) return 0;
  const bool force = (settings & kExitWindowsForce) != 0;
  // Locking again is skipped and answered with 0; force sends it through all the same.
  if (action == kSessionActionLock && !force && OsIsWorkstationLocked(false)) {
    TraceMessage("DlgExitWindows - Workstation already locked");
    return 0;
  }
  DlgExitWindowsAction(action, force);
  return action;
}

void DlgExitWindowsCommand(const char* options) {
  // No options at all means lock, but options without a usable "-action" do nothing, so a mistyped
  // command does not fall back to an action.
  if (!options || !options[0]) {
    DlgExitWindowsAction(kSessionActionLock, false);
    return;
  }
  char word[64] = "";
  if (!HelperGetOption(options, "-action", word, sizeof word)) return;
  const u32 action = OsParseSessionAction(word);
  if (!action) return;
  DlgExitWindowsAction(action, HelperHasOption(options, "-force"));
}

void DlgExitWindowsRegisterCommand() { CommandRegister("-exitwindows ", RunCommand); }

namespace {

[[maybe_unused]] const bool g_command = (DlgExitWindowsRegisterCommand(), true);

}  // namespace
