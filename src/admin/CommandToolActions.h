// The PIN, Token and Utility options of the console token administration
// tool: their sub-menus and the actions behind them (logins, PIN changes
// and unlocks, token initialisation, reset, creation and deletion, update
// counters, mechanisms, the CryptoAPI certificates, the remote state and
// the ping pong test).
//
// Configuration read here:
//   [SmartCardProfile InitToken], [SmartCardProfile ResetToken]  numbered
//            lines "profile|second|third" matched by label, model or ATR
//   [CommandUtility] DefaultSoKey (the SO key of tokens without a profile
//            line), DefaultPins (the two ';'-separated user PIN candidates
//            tried after initialisation)
//   [Service] PingPong (0 hides the ping pong entry)
#pragma once

#include "admin/CommandTool.h"

// The sub-menus set the run's action (kActionNone after an abort) and its
// token, model and label, unlock mode or register target.
void CommandToolSelectCredentialAction(CommandToolRun* run);
void CommandToolSelectTokenAction(CommandToolRun* run);
void CommandToolSelectUtilityAction(CommandToolRun* run);
// Whether the Utility menu would show an entry.
bool CommandToolUtilityAvailable();
// The actions from 11 on; the action's CK_RV.
CK_RV CommandToolRunAction(CommandToolRun* run);
