// The whole installation into an install folder and its removal, reached
// through "-setup all", the silent setup and the COM server's registration
// exports: the configured actions before and after, the program files, the
// uninstall entry, the global configuration (a copy of the static one with
// the installation's version, folder and language), every registration
// step in its order, the service, the client registration value, and on
// removal the hand-over to an installation of the other bitness.
//
// Both sequences read the static configuration: [Install] Directory,
// ConfigurationGlobal, PreActionInstall, PostActionInstall,
// PreActionUninstall, PostActionUninstall; [Service] ActiveSystem,
// ActiveUser. Inside the registration exports no configured action runs.
//
// Log tag "Setup".
#pragma once

#include <string>

#include "core/Types.h"

class CConfig;

// A null or empty folder or language is not given; a removal ignores both.
bool SetupAll(bool install, const char* folder, const char* language);
// The options "-path" and "-language" of "-setup all".
bool SetupAllCommand(bool install, const char* options);
// True when the folder, the program files, the uninstall entry and the
// global configuration were written; the registrations do not change it.
bool SetupInstall(const char* folder, const char* language);
// The result of the file removal; true without static configuration or
// install folder.
bool SetupUninstall();
// One of the four action lists of [Install].
void SetupRunAction(CConfig* config, bool install, bool post);
bool SetupService(bool install, CConfig* config);
// With the shared configuration.
bool SetupServiceCommand(bool install);
// False (logged) for a 32-bit host program on a 64-bit system.
bool SetupServiceFitsSystem();
// Writes or deletes the client registration value.
bool SetupRegisterClient(bool install);
// [Install] Directory, else the program files folder and the product name.
bool SetupGetInstallFolder(CConfig* config, char* buffer, u32 size);
// Copies the static configuration into [Install] ConfigurationGlobal.
bool SetupCopyStaticConfig(CConfig* config, std::string* path);
bool SetupWriteInstallInfo(const char* language, const char* folder, CConfig* config);
bool SetupDeleteConfig(CConfig* config);
// The host program of the folder in the other bitness's program files
// folder, when that differs and exists.
bool SetupOtherBitnessPath(const char* folder, char* buffer, u32 size);
// The version's binary-coded parts as two digits each, trailing "00"
// pairs dropped (1.4.0.35 gives 01040035).
std::string SetupPackedVersion(u32 version);
