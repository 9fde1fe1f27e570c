// Registers the shell extension as Explorer finds it (the handler of every
// file type, the class and its library, the approved list) or removes it.
#pragma once

// True when every step needed succeeded.
bool ShellExtensionSetup(bool install);
