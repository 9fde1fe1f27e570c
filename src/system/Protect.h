// The library's own protection of stored and in-memory secrets, and the DES,
// 3DES and AES mode routines that many modules use.
//
// Protected text: the Base64 text of 3DES-CBC ciphertext of the text's bytes
// and 1 to 8 padding bytes (each the pad count). Key and IV are derived at
// each call from the caller's name, a label and the device part; nothing but
// the ciphertext is stored.
//
// The fixed inputs of the derivation are settings of section "Protection"
// whose defaults are the values every installation has used:
//   Label        mixed into every derivation        default "vPkLb"
//   IvLabel      source of the protected-text IV     default "iV"
//   MemoryInput  source of the process memory key    default "vMem"
// Every process that writes and reads the same data must agree on them, so
// change them only for a whole installation at once. The device placeholder
// (used without device binding) is fixed.
#pragma once

#include "core/Types.h"

// A host program's protector: (input, input length, output buffer, in: its
// size, out: the produced length). 0 on success; kProtectMoreData with the
// needed size in *outputLength; anything else fails.
using ProtectorCallback = u32 (*)(const u8* input, u32 inputLength, u8* output, u32* outputLength);

constexpr u32 kProtectMoreData = 336;
// The result of DesCrypt and AesCrypt for a bad length or key size.
constexpr u32 kProtectBadLength = 6;

constexpr const char* kProtectSection = "Protection";
constexpr const char* kProtectDefaultLabel = "vPkLb";
constexpr const char* kProtectDefaultIvLabel = "iV";
constexpr const char* kProtectDefaultMemoryInput = "vMem";
constexpr char kProtectDevicePlaceholder = '*';

// H1 = SHA-256(data | label | device), H2 = SHA-256(device | label | data),
// output = HMAC-SHA-256 chain under H2 starting from H1, cut to the length.
// Absent or empty parts add nothing. Always true.
bool DeriveKeyMaterial(const u8* data, u32 length, const char* label, const char* device, u8* output,
                       u32 outputLength);
// DeriveKeyMaterial with the configured label and the device part (the
// device identifier with binding, when it exists and is longer than one
// character; else the placeholder).
bool DeriveProtectKey(const u8* name, u32 nameLength, u8* output, u32 outputLength, bool deviceBinding);

// 3DES-CBC of the buffer in place under the name's key. A length of 0 is
// true and changes nothing; a length below 8 or not a multiple of 8 fails.
// False without a process context.
bool ProtectBuffer(bool encipher, const u8* name, u32 nameLength, u8* buffer, u32 length, bool deviceBinding);
// Protects the text (of *length bytes) into its protected text, or back, in
// place; *length becomes the new length. Restoring needs one byte beyond the
// data for the terminator. A capacity too small for the padded result sets
// *length to 0 and fails; the encoded text must be shorter than the capacity.
bool ProtectTextBuffer(bool protect, const char* name, char* buffer, u32* length, u32 capacity,
                       bool deviceBinding);
// ProtectTextBuffer of a terminated text.
bool ProtectText(bool protect, const char* name, char* text, u32 capacity, bool deviceBinding);
// The protected text's bytes before their Base64 (the text and its padding
// enciphered), or back from them to the text, into a new buffer
// (std::free) with a zero byte behind its *outLength bytes. False on any
// failure.
bool ProtectTextBytes(bool protect, const char* name, const u8* data, u32 length, u8** out, u32* outLength,
                      bool deviceBinding);
// Protects (pads to a multiple of 8 and enciphers) or restores (deciphers,
// checks and cuts the padding, terminates) a buffer under the process's
// memory key, which is derived once at first use.
bool ProtectMemory(bool protect, u8* buffer, u32* length, u32 capacity);

// Forgets the memory key (the release step of the process context); the
// next use derives it again.
void ProtectResetMemoryKey();

// Registers the host program's protector; replaces both callbacks. Null
// pointers clear them.
void ProtectSetExternalProtector(ProtectorCallback protect, ProtectorCallback unprotect);
// Both callbacks are registered.
bool ProtectHasExternalProtector();
// Through the host program's protector: protecting gives the Base64 text of
// the protect callback's output, restoring the unprotect callback's output
// (of the Base64-decoded text) as text. A new text (std::free); null on any
// failure or when no protector is registered.
char* ProtectExternal(bool protect, const char* text);

// DES (8-byte key), two-key (16) or three-key (24) 3DES, ECB or CBC, in
// place. With chaining the IV (8 zero bytes when null) is updated to the
// last ciphertext block, so a following call continues the chain. 0, or
// kProtectBadLength for a length that is not a multiple of 8 or another key
// size.
u32 DesCrypt(u8* buffer, u32 length, const u8* key, u32 keyLength, bool encipher, bool chaining, u8* iv);
// AES-128/192/256 in the same way, with 16-byte blocks and IV.
u32 AesCrypt(u8* buffer, u32 length, const u8* key, u32 keyLength, bool encipher, bool chaining, u8* iv);
// CBC with a zero IV.
u32 DesEncryptCbc(u8* buffer, u32 length, const u8* key, u32 keyLength);
u32 DesDecryptCbc(u8* buffer, u32 length, const u8* key, u32 keyLength);
u32 AesEncryptCbc(u8* buffer, u32 length, const u8* key, u32 keyLength);
