// NetControl: ends the web sessions that a token opened when the token is
// removed. Programs that sign with a token record themselves under the
// token's slot ("NetControl Store" of the user's configuration, one key
// "Slot<id>" with a ";" list of process ids); the component of the user
// agent stops the recorded programs of every slot whose token went away,
// by closing their main window or terminating them, after a question when
// one is configured.
//
// The store is writable by every program of the user and a process id may
// have been reused, so only processes of this program's own user are ever
// stopped.
//
// Configuration read here:
//   [Service NetControl] (else [Service])
//     LogonApplications  ";" program file names (default none)
//     TabNames           ";" main-window classes
//     CloseWindow        0/1 (default 0)
//     AskStringId        text id of the question (default 0)
//   [NetControl Store]   Slot<id>=<pid>;<pid>...
#pragma once

#include <string>

#include "core/Types.h"

class CConfig;
class CServiceHost;
class CSession;

// Records the process (0: this one) under the slot; false when refused.
bool NetControlRegister(u32 slot, u32 processId);
// After a CryptoAPI or key storage signature.
void NetControlOnSignature(u32 slot, const u8* certificate, u32 certificateLength, const u8* data, u32 dataLength,
                           u32 signatureLength);
// After a signature of the built-in PKCS#11 provider.
void NetControlOnSessionSignature(CSession* session, const u8* data, u32 dataLength, u32 signatureLength);
// The signed data has the shape of a TLS 1.0/1.1 client authentication: an
// MD5 and SHA-1 digest pair, bare or in a PKCS#1 type 1 block.
bool NetControlIsClientAuthentication(const u8* data, u32 dataLength, u32 signatureLength);
// A window title as the question shows it.
std::string NetControlShortTitle(const char* title);

void* NetControlStart(CServiceHost* host, CConfig* config);
void NetControlRound(void* component, bool complete);
void NetControlFree(void* component);
// "remove <slot>", "stop <pid>;<pid>", "find <pid>": the tool command
// "-netcontrol".
u32 NetControlCommand(const char* text);
