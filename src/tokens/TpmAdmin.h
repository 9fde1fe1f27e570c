// The administration of TPM virtual smart cards (log tag "TPM"): creating
// and destroying instances through the system's TPM virtual smart card
// manager, in this process or through the service, and finding the reader
// of a card by its label with the card's registered name and minidriver.
#pragma once

#include <string>

#include "core/Types.h"
#include "system/PcscTypes.h"

class CConfig;

// A byte string handed to the manager (none: data null).
struct TpmBytes {
  const u8* data = nullptr;
  u32 length = 0;
};

// Deletes the instance and/or creates a card of that friendly name; 0 on
// success (*instanceId the new instance, std::free), 6 otherwise.
u32 TpmInitialize(const char* deleteId, const char* createName, TpmBytes adminKey, TpmBytes puk, TpmBytes pin,
                  TpmBytes policy, char** instanceId);
// The handler of "-tpm" and of the service's "tpm" request: options
// "-delete", "-name", "-sokey", "-puk", "-pin", "-policy" (the last four
// Base64). An empty text gives 6.
u32 TpmCommand(const char* text, char** instanceId);
// Builds the command text and runs it here (service not allowed, or an
// administrator) or in the service. A name that is not a valid label and
// an instance id with a quote are refused (6) before any text is built.
u32 TpmRequest(bool serviceAllowed, const char* deleteId, const char* createName, TpmBytes adminKey, TpmBytes puk,
               TpmBytes pin, TpmBytes policy, char** instanceId);

// The card labels the installation knows, ';'-separated (new text or null):
// numbered values of [TokenTPM], then, with "LoadFromPCSC" (default true),
// the readers whose device friendly name is a label allowed by "NameAllow"
// and "NameDeny".
char* TpmListReaderLabels(CConfig* config);

struct TpmReaderInfo {
  std::string reader;
  std::string deviceId;
  std::string atr;  // raw bytes
  std::string cardName;
  std::string module;
};
// The first reader whose device friendly name is the label and whose card
// can be read.
bool TpmFindReader(const char* label, TpmReaderInfo* info);
// Connects shared, reads the ATR, the card name registered for it and the
// card's minidriver library.
bool TpmReadCard(PcscContext context, const char* reader, TpmReaderInfo* info);
// The reader's device instance and its friendly name when that is a valid
// token label.
bool TpmReaderFriendlyName(PcscContext context, const char* reader, std::string* deviceId, std::string* name);
