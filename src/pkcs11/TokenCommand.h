// The command-line face of token administration: "-token" with "init",
// "reset", "import", "create" and "delete", "-login" and "-logout". Each
// gets the text behind its command word and runs on the process's
// initialised PKCS#11 wrapper.
//
// Secret options ("-pin", "-sokey", "-puk", "-password") given as "-" are
// read from standard input (prompted for without echo on a terminal), so
// that they need not stand on a command line. Every secret is read into a
// buffer of this module, wiped after use; the command text is worked on as
// a private copy whose secret values are overwritten as soon as read.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// The token selection of the dialogs ("-logon", "-thumbprint",
// "-certificate", "-slotid", "-slot", "-number", "-token", "-index"): true
// with the slot and, when the selection named one, a new copy of the
// certificate (std::free) and its length.
using TokenSelectionParser = bool (*)(const char* text, CK_SLOT_ID* slot, u8** certificate, u32* length);
// The agent registers the parser; without one no slot is selected that way.
void TokenCommandRegisterSelection(TokenSelectionParser parser);

// The slot of the subcommands "init", "reset", "import" and "delete": "-slotid"
// as a number, the dialogs' selection, "-name" as a token label, else 0.
CK_SLOT_ID HelperPkcs11GetCommandSlot(const char* text);

// The subcommand's result: 6 for an unknown subcommand, a missing slot or
// option, else the result of the operation.
u32 TokenCommand(void* window, const char* text);
// 0 when nothing was to be done (no token selected, no -pin or -pinpad) or
// the login succeeded; else the login's result, which it also reports.
u32 LoginCommand(void* window, const char* text);
u32 LogoutCommand(void* window, const char* text);
