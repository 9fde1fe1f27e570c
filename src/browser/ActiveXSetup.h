// The scriptable control's registration: the class with its ProgIDs, the
// library as its in-process server and its type library, Internet
// Explorer's pre-approval, and the safe-for-scripting and
// safe-for-initializing component categories. Removal takes back the class
// and the pre-approval; the categories, which other controls share, stay.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"

class CConfig;

constexpr char kPluginCtlProgId[] = "Vemox.Plugin.1";
constexpr char kPluginCtlIndependentProgId[] = "Vemox.Plugin";
constexpr char kPluginCtlDescription[] = "Vemox Plugin Class";
constexpr GUID kCatidSafeForScripting = {0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
constexpr GUID kCatidSafeForInitializing = {
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

// The configuration is the setup's; the registration reads nothing of it.
i32 RegisterActiveX(CConfig* config);
i32 UnregisterActiveX();

// A category with its description (cut to 127 characters), in locale 1033.
i32 CreateComponentCategory(const GUID& category, const char* description);
i32 RegisterClassInCategory(const GUID& clsid, const GUID& category);

// "CLSID\{class id}" and a suffix, false when it does not fit.
bool ControlClsidKeyPath(const char* suffix, char* buffer, u32 size);
bool PreApprovedKeyPath(char* buffer, u32 size);
// The braced upper-case text of a class id or library id.
bool GetGuidText(const GUID& guid, char* buffer, u32 size);
