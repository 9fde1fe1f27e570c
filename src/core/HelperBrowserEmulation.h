// The Internet Explorer emulation entry that the setup writes for the
// dialog host, so that its embedded browser renders as the installed
// version does:
//   <root>\SOFTWARE\Microsoft\Internet Explorer\MAIN\FeatureControl
//     \FEATURE_BROWSER_EMULATION, value <program file name>, REG_DWORD
// with HKLM for the machine and HKCU per user; the installed version is
// "Version" of HKLM\SOFTWARE\Microsoft\Internet Explorer.
#pragma once

#include "core/Types.h"

// The installed major version times 1000; 0 when unknown.
u32 HelperGetIEVersion();
// Set: a value of 0 is the installed version, a value below 100 a major
// version (times 1000); values below 7000 are not written, and per user
// nothing is written when the machine entry holds the same value. Remove:
// a non-zero entry is deleted. True when the entry is as asked.
bool HelperSetBrowserEmulation(bool set, bool perUser, const char* programPath, u32 value);
