// The desktop side as the Windows providers reach it: the PIN and
// insert-token dialogs, process control after a signature and the
// notification-area icon after the card's files changed. The agent floor
// registers its calls at load; a member it leaves null answers as
// cancelled or does nothing.
#pragma once

#include "core/Types.h"

// What a PIN dialog asks for; the caller zeroes it and fills the request.
struct WinprovPinRequest {
  const char* windowStation;  // the session of the dialog; null: the caller's own
  u32 slotId;                 // 0: found from the certificate
  u32 pinKind;                // 0 the user PIN; 1 and 2 other titles
  const u8* certificate;      // DER that names the token and key, may be null
  u32 certificateLength;
  char pin[64];  // the PIN entered, NUL-terminated
};

// Dialog answers.
constexpr u32 kWinprovDialogOk = 1;
constexpr u32 kWinprovDialogCancel = 2;
// The PIN dialog's own answers: the token was logged in, or its login failed.
constexpr u32 kWinprovPinLoggedIn = 1;
constexpr u32 kWinprovPinLoginFailed = 2;
constexpr u32 kWinprovPinCancelled = 3;

struct WinprovAgentCalls {
  // Shows the PIN dialog (unless forced, not for a slot logged in already)
  // and logs the token in.
  u32 (*enterPin)(void* window, bool force, WinprovPinRequest* request);
  // Asks for the token of the certificate (or of *slotId); OK with the slot
  // of the present token.
  u32 (*insertToken)(void* window, const u8* certificate, u32 length, u32* slotId);
  // After a CryptoAPI or key storage signature with a token key.
  void (*netControlOnSignature)(u32 slotId, const u8* certificate, u32 certificateLength, const u8* data,
                                u32 dataLength, u32 signatureLength);
  // After the minidriver wrote to a card.
  void (*taskbarRefresh)();
};

// Null withdraws; the table must stay valid while registered.
void WinprovRegisterAgent(const WinprovAgentCalls* calls);

// The registered calls, or their answers without an agent: the PIN dialog
// is cancelled, the insert dialog cancelled, the others do nothing.
u32 WinprovEnterPin(void* window, bool force, WinprovPinRequest* request);
u32 WinprovInsertToken(void* window, const u8* certificate, u32 length, u32* slotId);
void WinprovNetControlOnSignature(u32 slotId, const u8* certificate, u32 certificateLength, const u8* data,
                                  u32 dataLength, u32 signatureLength);
void WinprovTaskbarRefresh();
