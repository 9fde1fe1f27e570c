// The console token administration tool of "-command": a main menu (or one
// option run once), token selection, system and token information and the
// token's objects; the PIN, token and utility actions are CommandToolActions.
// Every token call goes through the process's PKCS#11 wrapper.
//
// Configuration read here:
//   [CommandUtility]  NameAllow, NameDeny (';' lists of main-option names,
//                     wildcards either way; absent both: NameDeny "-")
#pragma once

#include <string>

#include "pkcs11/Pkcs11Definitions.h"

// Main options.
constexpr u32 kOptionQuit = 0;
constexpr u32 kOptionSystem = 1;
constexpr u32 kOptionView = 2;
constexpr u32 kOptionList = 3;
constexpr u32 kOptionPin = 4;
constexpr u32 kOptionToken = 5;
constexpr u32 kOptionUtility = 6;

// Action codes.
enum CommandToolAction : u32 {
  kActionNone = 0,
  kActionSystem = 1,
  kActionView = 2,
  kActionListCertificates = 7,
  kActionListKeys = 8,
  kActionListData = 9,
  kActionListAll = 10,
  kActionLoginUser = 11,
  kActionLoginSo = 12,
  kActionLogout = 13,
  kActionChangePin = 14,
  kActionChangePuk = 15,
  kActionChangeSoKey = 16,
  kActionUnlock = 17,
  kActionUnlockPuk = 18,
  kActionUnlockChallenge = 19,
  kActionInitialize = 20,
  kActionReset = 21,
  kActionCreate = 22,
  kActionDelete = 23,
  kActionCounter = 24,
  kActionMechanisms = 25,
  kActionListCapi = 26,
  kActionRegister = 27,
  kActionRegisterDefault = 28,
  kActionRegisterCsp = 29,
  kActionRegisterKsp = 30,
  kActionRemoteState = 31,
  kActionScsSite = 32,
  kActionScsRootCa = 33,
  kActionScsCertificate = 34,
  kActionPingCache = 35,
  kActionPingPkcs11 = 36,
};

// One run of the main loop.
struct CommandToolRun {
  const char* text = "";  // the whole command text
  bool oneShot = false;
  u32 action = kActionNone;
  CK_SLOT_ID slot = 0;
  char model[256] = {};
  char label[256] = {};
  std::string filter;  // the session token's hidden objects
};

// A sub-menu line ("%u" takes its number), the word of "-option" that
// selects it without the menu (none: only by number) and its action.
struct CommandToolMenuEntry {
  const char* line;
  const char* word;
  u32 action;
};
// "-option" compared whole, case ignored, skips the menu; else the separator,
// the heading, the lines and the Abort entry. kActionNone for an abort.
u32 CommandToolSelectFromMenu(const char* text, const char* heading, const CommandToolMenuEntry* entries,
                              u32 count);

// The CK_RV of the last action (0 when none ran, 1 when View or List found
// no token).
u32 CommandTool(const char* text);

// The menu policy of the main options.
bool CommandToolIsAllowed(const char* name);
// The option's name when allowed, else null.
const char* CommandToolMainOptionName(u32 code);
// For tests: the policy is read again at its next use.
void CommandToolResetPolicy();

// The option's value of at most capacity - 1 characters; a value beginning
// with '-' counts as empty. False when absent.
bool CommandToolGetOption(const char* text, const char* name, char* buffer, u32 capacity);
// "-slotid" as given, else the token chosen for the action (0 when none).
CK_SLOT_ID CommandToolSelectToken(const char* text, u32 action);

// Read-write, or read-only first and read-write when that fails.
CK_RV CommandToolOpenSession(CK_SLOT_ID slot, bool readWrite, CK_SESSION_HANDLE* session);
// 0 when a user is logged in or logs in now; 6 for an abort; 0xA4 locked.
CK_RV CommandToolEnsureLogin(CK_SLOT_ID slot, CK_SESSION_HANDLE session, bool showLabel);
// 0, or the code of the slot or token information that failed.
CK_RV CommandToolPrintTokenInfo(CK_SLOT_ID slot, bool detailed, bool rawLabel);
CK_RV CommandToolViewToken(CK_SLOT_ID slot);
// A certificate's lines; with a number and label, numbered and labelled.
bool CommandToolPrintCertificate(const u8* der, u32 length, i32 number, const char* label);
