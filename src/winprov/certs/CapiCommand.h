// The "-capi" command: the certificates of a store with their key provider
// data, the check that their keys give them back, one propagation pass or
// its undoing, files signed, encrypted and decrypted with certificates of
// the user's "MY" through the system's message functions, and the text of
// an error code.
//
// Log tags "CAPI" and "Helper"; all output goes to the trace.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

struct WinCertContext;

// The text after "-capi "; 0, or 6 for a file operation that failed.
u32 CapiCommand(const char* argumentText);

// The number of certificates listed from the user's and the machine's store.
u32 CapiDump(const char* storeName, bool validate);
bool CapiDumpCertificate(const WinCertContext* context, bool isUser);
// The key of the certificate gives back the same certificate.
bool CapiValidateKey(const WinCertContext* context);

struct CapiFileOptions {
  std::vector<std::string> thumbprints;
  std::string path;
  std::vector<u8> data;
  bool connect = false;
};
bool CapiParseFileOptions(const char* options, bool wantThumbprints, CapiFileOptions* out);
// The name a signature or an envelope of the input gets: the extension
// kept behind the index (only with more than one thumbprint) and the
// suffix after it ("a.txt" -> "a0.txt.p7s").
std::string CapiOutputName(const std::string& path, bool indexed, u32 index, const char* suffix);

u32 CapiSignFiles(const char* options);
u32 CapiEncryptFiles(const char* options);
u32 CapiDecryptFile(const char* options);
