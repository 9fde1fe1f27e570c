// Small functions the credential provider, its tiles and its filter share:
// texts for the tiles (translated, in COM task memory, wiped before they
// are freed), PINs protected for the user, the GUID helpers and the
// registry name of a credential provider. Libraries that are not imported
// are loaded by name for the call.
#pragma once

#include <atomic>

#include "core/Guid.h"
#include "core/Types.h"

// HRESULTs the logon code answers with.
constexpr i32 kCredentialOk = 0;
constexpr i32 kCredentialNoMemory = static_cast<i32>(0x8009000E);   // NTE_NO_MEMORY
constexpr i32 kCredentialOutOfMemory = static_cast<i32>(0x8007000E);  // E_OUTOFMEMORY
constexpr i32 kCredentialUnexpected = static_cast<i32>(0x8000FFFF);   // E_UNEXPECTED
constexpr i32 kCredentialNotSupported = static_cast<i32>(0x80090029);  // NTE_NOT_SUPPORTED

// Status icons of a tile.
constexpr u32 kStatusIconNone = 0;
constexpr u32 kStatusIconError = 1;
constexpr u32 kStatusIconSuccess = 3;

// ---- Texts ----

// The user-interface language's text of that number; true when not empty.
bool CredentialGetTranslatedText(u32 textNumber, char16_t* buffer, u32 size);
// The text of the number; a non-zero result code replaces a final
// parenthesised part (" (...)") by a blank and that code's own text. Without
// a number only the code's text (nothing for 0). True when not empty.
bool CredentialGetErrorText(u32 textNumber, u32 result, char16_t* buffer, u32 size);
// A status text in COM task memory and its icon: success 3, otherwise 1;
// both arguments 0 give no text, icon 0 and S_OK; no text E_UNEXPECTED.
i32 CredentialAllocStatusText(bool success, u32 textNumber, u32 result, char16_t** text, u32* icon);
// A COM-task-memory UTF-16 copy (null gives an empty text).
bool CredentialAllocWideFromUtf8(const char* text, char16_t** out);
// The UTF-8 form when it is shorter than the buffer; null or empty gives an
// empty buffer and true.
bool CredentialWideToUtf8Buffer(const char16_t* text, char* buffer, u32 size);
// A COM-task-memory copy with its terminator; NTE_NO_MEMORY when the
// allocation fails.
i32 CredentialAllocWideCopy(const char16_t* text, char16_t** out);
// Zero the characters, then free the COM task memory; null is allowed.
void CredentialFreeText(char* text);
void CredentialFreeWideText(char16_t* text);
// Upper-case hexadecimal with a blank after every second byte; the buffer
// holds 2.5 characters per byte and a terminator.
void CredentialHexText(const u8* bytes, u32 count, char* buffer);
// The module's tile icon (resource 170) at the size in pixels (0: the
// small-icon size) as a bitmap, or null.
void* CredentialLoadTileBitmap(i32 size);
// The system text of the code reduced by StripParenthesized and cut after
// its first ". "; with a second code, a blank and that code's reduced text.
bool CredentialGetSystemErrorText(u32 code, u32 second, char16_t* buffer, u32 size);
// A text holding " (" becomes what follows up to the first ")".
void StripParenthesized(char* text);

// ---- GUIDs and the registry ----

// The provider's CLSID when the first 32-bit fields are ignored.
bool IsCredentialProviderClsid(const GUID* clsid);
// A text in braces loses them; then UuidFromStringW of "rpcrt4" must
// accept it. False (and a zero GUID) otherwise.
bool ParseGuidText(const char* text, GUID* guid);
// The default value of the provider's key under "Credential Providers";
// empty when missing.
void CredentialProviderNameFromRegistry(const char* clsidText, char* buffer, u32 size);

// ---- PINs ----

// The text protected (or unprotected) for the current user, as a new
// UTF-16 text (std::free, wiped by the caller); false on failure.
bool ProtectPin(bool protect, const char16_t* text, char16_t** out);

// ---- The module's references ----

// Every provider, credential and filter object holds one while it lives (it
// keeps the library loaded); the name is only logged.
void CredentialProviderGlobalAddRef(const char* objectName);
void CredentialProviderGlobalRelease(const char* objectName);
u32 CredentialProviderGlobalCount();
// [General] "ReferenceCountMode" bit 0: reference counts are logged.
bool CredentialTraceReferences();
// One interlocked reference less, never below 0: false (and nothing
// changed) when none was left, else *left gets the new count.
bool CredentialDropReference(std::atomic<u32>* count, u32* left);
