// Logins for the faces, dialogs and tools, PIN changes and unlocks, and the
// token changes (initialise, reset, create, delete) bracketed by token
// management: a marker that tells other programs to hold back while a token
// is changed and that refreshes the token list afterwards.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// What a login is for: the PIN dialog gets the slot (and the certificate the
// login is for) and fills the rest.
struct Pkcs11LoginRecord {
  CK_SLOT_ID slot;
  const u8* certificate;  // optional
  u32 certificateLength;
  u32 dialogAnswer;  // the dialog's last answer
};

// Dialog answers: 1 done, 2 login failed; anything else is the dialog's own.
constexpr u32 kPinDialogDone = 1;
constexpr u32 kPinDialogLoginFailed = 2;
constexpr u32 kPinDialogCancelled = 3;

class CSession;

// The desktop side of logins: the PIN dialog, the notification-area icon,
// the login reports and process control after a signature. The agent
// registers it; without one the dialog answers cancelled, the icon is not a
// client here and no report is written.
struct Pkcs11LoginAgent {
  u32 (*enterPinLogin)(void* parent, Pkcs11LoginRecord* record);
  bool (*isIconClient)();
  void (*iconRefresh)();
  bool (*iconInProgress)();
  u32 (*iconProgressWait)();  // seconds; 0: never wait
  void (*reportLoginFailed)(CK_SLOT_ID slot, CK_RV result);
  void (*reportLoginSuccess)(CK_SLOT_ID slot, const u8* certificate, u32 length);
  // After a signature of the built-in provider; the session gives the slot
  // and the signing key's certificate usage.
  void (*netControlOnSessionSignature)(CSession* session, const u8* data, u32 dataLength, u32 signatureLength);
};
// Null withdraws; the table must stay valid while registered.
void HelperPkcs11RegisterLoginAgent(const Pkcs11LoginAgent* agent);

// The agent's process control after a successful signature of the session.
void HelperPkcs11SessionSigned(CSession* session, const u8* data, u32 dataLength, u32 signatureLength);

// Sets the marker to this program's name. With the built-in requirement, a
// wrapper that is not loaded or runs an external library gives 0x54 and
// nothing is set.
CK_RV HelperPkcs11BeginTokenManagement(bool requireBuiltIn);
// Clears the marker and refreshes the token list (and the icon when asked).
void HelperPkcs11EndTokenManagement(bool refreshIcon);
// True (and logged) while some program manages a token.
bool HelperPkcs11IsTokenManagementBlocked();
// The marker's value with its terminator; 0 bytes when none is set.
u32 HelperPkcs11GetTokenManagementMarker(char* buffer, u32 size);
// Waits while the icon shows progress: 99 ms, then 99 ms steps, at most the
// icon's progress wait.
void HelperPkcs11WaitTaskbarProgress();

// C_Login with the PIN text (none: length 0); stores the PIN flags in the
// token list and writes the login report.
CK_RV HelperPkcs11LoginWithReport(CK_SLOT_ID slot, const u8* certificate, u32 certificateLength,
                                  CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
                                  CK_FLAGS* pinFlags);
// With force or a PIN text the direct login; else the PIN dialog for a
// public session. 0x100 counts as success; a dialog that does not end done
// gives 1.
CK_RV HelperPkcs11LoginSession(void* parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
                               Pkcs11LoginRecord* record, bool force);
// Without a PIN text a reader's secondary slot logs its first slot in first.
CK_RV HelperPkcs11LoginForWrite(void* parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                                const char* pin, Pkcs11LoginRecord* record);
// A session of its own, closed again; a null PIN gives 6, 0x100 gives 0.
CK_RV HelperPkcs11LoginSlot(CK_SLOT_ID slot, CK_USER_TYPE userType, const char* pin, CK_FLAGS* pinFlags);
CK_RV HelperPkcs11LogoutSlot(CK_SLOT_ID slot);
// Logs out the token that holds the certificate and its key.
void HelperPkcs11LogoutForCertificate(const u8* certificate, u32 length);
// A new session on the slot is read/write user or security officer.
bool HelperPkcs11IsSlotLoggedIn(CK_SLOT_ID slot);
bool HelperPkcs11IsLoginNeeded(CK_SLOT_ID slot, const char* pin);

CK_RV HelperPkcs11SetPin(CK_SESSION_HANDLE session, const char* oldPin, const char* newPin, CK_FLAGS* pinFlags);
CK_RV HelperPkcs11UnlockPin(CK_SESSION_HANDLE session, const char* puk, const char* newPin, CK_FLAGS* pinFlags);
// The flags stored for the slot (0: the session's) after a login result: 0
// after success, else the token's flags.
CK_FLAGS HelperPkcs11UpdatePinState(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_RV result,
                                    CK_FLAGS* pinFlags);

CK_RV HelperPkcs11InitToken(CK_SLOT_ID slot, const char* label, const char* soKey, const char* puk,
                            const char* profileData, const char* pinPolicy, const char* number);
// Writes the number into the "TokenSerialNumber" object as the security
// officer.
bool HelperPkcs11SetSerialNumberObject(CK_SLOT_ID slot, const char* soKey, const char* number);
CK_RV HelperPkcs11ResetToken(CK_SLOT_ID slot, const char* pin, const char* profileData);
// The new token's slot is looked up by label whether or not a token was
// asked for; 6 when none carries it.
CK_RV HelperPkcs11CreateToken(const char* kind, u32 renewMode, const char* label, u32 pinMin, u32 pinMax,
                              u32 pinType, const char* pinPolicy, const char* puk, const char* tokenData,
                              CK_SLOT_ID* slot);
CK_RV HelperPkcs11DeleteToken(CK_SLOT_ID slot);
