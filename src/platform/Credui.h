// The credential dialog's stand-in ("credui"): CredUIPromptForWindowsCredentialsW
// as a smart-card logon dialog answers it. The PIN comes from the answer a
// test has set, else from the system's PIN prompt that the layer above
// registers (pinentry); no window is shown. The answer is the pre-filled
// certificate logon (type 13 or 15, the 64-bit layout with offsets from
// the buffer start) with the entered PIN, protected for the current user,
// in its Pin field; without a certificate logon to fill, a type-13 logon
// that carries only the PIN. The buffer comes from the COM task allocator.
//
// Results: 0 (ERROR_SUCCESS), ERROR_CANCELLED (1223) when the user or the
// prompt gave up, ERROR_INVALID_PARAMETER (87) for a missing output or a
// CREDUI_INFOW whose cbSize is not 40, ERROR_INVALID_FLAGS (1004) for
// CREDUIWIN_GENERIC with a package, ERROR_NOT_ENOUGH_MEMORY (8).
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kCredUiWinGeneric = 0x1;
constexpr u32 kCredUiWinCheckbox = 0x2;
constexpr u32 kCredUiWinAuthPackageOnly = 0x10;
constexpr u32 kCredUiWinInCredOnly = 0x20;
constexpr u32 kCredUiErrorCancelled = 1223;
constexpr u32 kCredUiErrorInvalidParameter = 87;
constexpr u32 kCredUiErrorInvalidFlags = 1004;
constexpr u32 kCredUiErrorNoMemory = 8;

// CREDUI_INFOW of the 64-bit system: 40 bytes.
struct WinCredUiInfo {
  u32 size;
  void* parent;
  const char16_t* message;
  const char16_t* caption;
  void* banner;
};

// What one prompt was asked, for tests.
struct PlatformCredUiPrompt {
  void* parent;
  std::u16string caption;
  std::u16string message;
  u32 authError;
  u32 flags;
  std::vector<u8> input;  // the pre-filled buffer
};
std::vector<PlatformCredUiPrompt> PlatformCredUiPrompts();

// The answers of the next prompts, one each in turn: a PIN entered, a
// cancel, or a buffer returned exactly as given (for answers no dialog
// would give). Without an answer the registered PIN prompt asks.
void PlatformCredUiAnswerPin(const std::string& pin);
void PlatformCredUiAnswerCancel();
void PlatformCredUiAnswerBuffer(const std::vector<u8>& buffer);
// Prompts and answers back to the start state.
void PlatformCredUiClear();

// The system's PIN prompt: title, description, error text of the last
// try, time limit in seconds (0: its default), the PIN buffer.
using PlatformPinPrompt = bool (*)(const char* title, const char* description, const char* error,
                                   u32 timeoutSeconds, char* pin, u32 size);
void PlatformCredUiSetPinPrompt(PlatformPinPrompt prompt);
// The time limit of this thread's prompts (0: the prompt's default); the
// limit it replaces is returned. The dialog has no such parameter: a
// caller with a deadline of its own sets it around the call.
u32 PlatformCredUiSetTimeLimit(u32 seconds);

const PlatformFunction* PlatformCreduiFunctions(u32* count);
