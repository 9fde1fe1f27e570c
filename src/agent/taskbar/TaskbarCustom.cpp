/*
 * Runs one icon with the menu given on the command line, on the calling thread and without a
 * service host. The options are read into buffers, the menu text becomes the taskbar's customMenu,
 * and messages are pumped until the window closes. The taskbar is a local object, so it is
 * withdrawn from publication before the function returns.
 */
#include "agent/taskbar/TaskbarCustom.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/taskbar/Taskbar.h"
#include "core/Command.h"
#include "core/Expand.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/OsWindow.h"

namespace {

constexpr u32 kMenuMax = 255;

u32 RunCommand(void* window, const char* line, const char* rest) {
  (void)window;
  (void)line;
  return TaskbarCustomCommand(rest);
}

}  // namespace

u32 TaskbarCustomCommand(const char* options) {
  if (!options) options = "";
  // No option is longer than the whole line; the extra 512 bytes leave room for the tip's
  // variables to expand.
  const u32 size = static_cast<u32>(std::strlen(options)) + 512;
  std::vector<char> menu(size, 0);
  std::vector<char> name(size, 0);
  std::vector<char> tip(size, 0);
  u32 iconId = 0;
  const bool hasIcon = HelperGetOptionNumber(options, "-icon", &iconId) && iconId != 0xFFFFFFFFu;
  HelperGetOption(options, "-name", name.data(), size);
  if (HelperGetOption(options, "-tip", tip.data(), size)) ExpandVariablesFor(tip.data(), size, nullptr, nullptr, nullptr);
  if (!HelperGetOption(options, "-menu", menu.data(), size) || !menu[0]) {
    TraceMessage("Taskbar - Menu argument is missing");
    return 1;
  }
  // Cuts the menu text to 255 characters; the buffer has at least 512 bytes, so the index exists.
  menu[kMenuMax] = 0;
  CTaskbar taskbar;
  // Skips the wait for the notification area.
  taskbar.waitTrayWindowExist = 0;
  taskbar.customMenu = StrDuplicate(menu.data());
  void* icon = hasIcon ? OsLoadIcon("taskbar", iconId, true) : nullptr;
  const char* windowName = name[0] ? name.data() : "Taskbar";
  u32 result = 1;
  if (!TaskbarCreateWindow(&taskbar, windowName, tip[0] ? tip.data() : nullptr, icon)) {
    TraceMessage("Taskbar - Failed to create window");
    // Without a window the taskbar has not taken over the icon, so it is freed here.
    if (icon) WinUser::DestroyIcon(icon);
  } else {
    taskbar.running = true;
    TaskbarPublish(&taskbar, true);
    TraceMessage("Taskbar - Started '%s'", windowName);
    OsRunMessageLoop(taskbar.window);
    TraceMessage("Taskbar - Stopping '%s'", windowName);
    TaskbarDestroyWindow(&taskbar);
    TraceMessage("Taskbar - Stopped '%s'", windowName);
    TaskbarPublish(&taskbar, false);
    taskbar.running = false;
    result = 0;
  }
  std::free(taskbar.customMenu);
  taskbar.customMenu = nullptr;
  return result;
}

void TaskbarRegisterCommand() { CommandRegister("-taskbar ", RunCommand); }
