// How a dialog reaches the user: the host process started here (on a
// private desktop, or as the interactive user from a system process), the
// answer the host leaves in the response file, and closing every dialog of
// the process.
#pragma once

#include <atomic>

#include "core/Types.h"

struct CertificateRecord;

// Show-mode bits.
constexpr u32 kDlgModeHost = 0x01;
constexpr u32 kDlgModeRedirectAll = 0x02;  // without a host: the system PIN prompt
constexpr u32 kDlgModeRedirectSystem = 0x04;  // without a host: the dialog library
constexpr u32 kDlgModeRedirectNoSecure = 0x08;
constexpr u32 kDlgModePreloadPlugin = 0x10;
constexpr u32 kDlgModeNoUserInterface = 0x80;
constexpr u32 kDlgModeNative = kDlgModeRedirectAll;
constexpr u32 kDlgModeLibrary = kDlgModeRedirectSystem;

// The longest response a host may leave.
constexpr u32 kDlgMaxResponse = 4096;

// Starts the host with the command line and " -timeout" and the wait, and
// waits for it at most the wait seconds; a set closed flag or the end of
// the wait ends the host. The window station (null: this session) is where
// a system process starts it as the interactive user.
bool DlgStartHost(u32 secureMode, const char* host, const char* commandLine, u32 waitSeconds,
                  const char* windowStation, const std::atomic<bool>* closed);

// The answer of a response file's bytes: CANCEL for none, an empty one,
// "CANCEL" or "CKR_CANCEL" in any case, one with a zero byte, one that does
// not fit the answer, or a protected one that does not unprotect under the
// context; else OK with the answer (line ends at the end dropped).
u32 DlgAnswerFromResponse(const char* response, u32 length, bool protectedAnswer, const char* context,
                          char* answer, u32 size);

// A dialog sent through the service to the Event component of the session
// of the window station (null: this session's), which shows it there as a
// tool command: true when the request was answered, with the command's
// result (0: the host ran) and the response its host left. The Event
// component runs it only for a caller of its own user or the system
// account. The default is ServiceSendEventEx.
using DlgRedirectHandler = bool (*)(const char* windowStation, const char* commandLine, u32 waitMs, u32* result,
                                    char* response, u32 size);
void DlgSetRedirectHandler(DlgRedirectHandler handler);
DlgRedirectHandler DlgGetRedirectHandler();

// The system's PIN prompt for the dialog of the prompt, again and again:
// CANCEL when the user cancels, OK once the dialog accepts the PIN (the
// prompt's PIN buffer holds it), or the result with which the dialog ends
// it; every refusal is the error the next prompt shows.
struct DlgNativePrompt;
u32 DlgShowNativePin(void* owner, const char* name, DlgNativePrompt* prompt);
// The system's PIN prompt itself, which the logon layer registers (the
// credential dialog): caption, message, certificate, provider and
// container, the PKCS#11 result of the last try (0: none), the PIN buffer.
// Without one the dialog shows no system prompt.
using DlgNativePinPrompt = bool (*)(void* owner, const char* caption, const char* message,
                                    CertificateRecord* certificate, const char* provider,
                                    const char* container, u32 lastResult, char* pin, u32 size);
void DlgRegisterNativePinPrompt(DlgNativePinPrompt prompt);

// Takes every dialog out of the dialog list and deletes its response file;
// a dialog waiting for its host then ends it and answers CANCEL.
void DlgCloseAll();
