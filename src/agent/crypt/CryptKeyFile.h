// Volume key files: a container's password kept beside it (extension
// ".p7m") as an enveloped message for a key on the user's token. All the
// cryptography is the plug-in object's, reached through the embedding
// functions; this module names the files, moves the bytes as Base64 text
// and keeps the one plug-in handle of the process.
//
// The embedding functions live in the browser floor above, which registers
// them here. The caller serialises the use of the handle.
#pragma once

#include "core/Trace.h"
#include "core/Types.h"

struct CryptPluginCalls {
  void* (*initialize)(const char* deviceId, const char* globalPath, const char* localPath,
                      TraceOutputCallback trace);
  void (*finalize)(void* handle);
  void (*setProperty)(void* handle, const char* name, const char* value);
  // "" when the property has no value, null when refused.
  const char* (*getProperty)(void* handle, const char* name);
  u32 (*invoke)(void* handle, const char* method);
};
// Null withdraws; the table must stay valid while registered.
void CryptRegisterPluginCalls(const CryptPluginCalls* calls);

// The content cipher of key files: DES-EDE3-CBC.
constexpr char kCryptKeyFileAlgorithm[] = "1.2.840.113549.3.7";

// The volume path with everything from the first "." of its last component
// replaced by ".p7m". False for a path without a folder, a last component
// without ".", or a result that does not fit (path length + 4 must stay
// below the size).
bool CryptKeyFilePath(const char* volumePath, char* buffer, u32 size);

// The handle, made on first use; null when the plug-in cannot be had.
void* CryptGetPlugin();
void CryptReleasePlugin();
// Every exchange also asks for the external certificate source (set while
// section "MiniDriver" is enabled).
void CryptSetForceExternalCert(bool on);

// The key file of the volume names a certificate of a present token.
bool CryptKeyAvailable(const char* volumePath);
// Refused when the capacity (in *outLength) is below the input length.
bool CryptDecrypt(const u8* data, u32 length, u8* output, u32* outLength);
// A new buffer (std::free) with the enveloped message for the key id.
bool CryptEncrypt(const char* algorithm, const char* keyId, const u8* data, u32 length, u8** out,
                  u32* outLength);
// The password as a new terminated text; the caller wipes and frees it.
bool CryptReadKeyFile(const char* keyFilePath, char** password);
bool CryptWriteKeyFile(const char* keyFilePath, const char* password, const char* keyId);
