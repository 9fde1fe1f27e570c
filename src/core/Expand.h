// The placeholder engine: replaces every "{name}" of a template in place by
// its current value (token, certificate, session, process, user, time,
// version, configuration and registry values), then tidies the text.
//
// Templates are NUL-terminated narrow texts edited in a caller's buffer of
// the given capacity (bytes including the terminator). Values are inserted
// as they are: a value that came from a card, a certificate, the user, the
// environment, the registry or a file is never searched for placeholders
// again. Only the product's own translated texts may hold placeholders that
// are filled in turn, down to a fixed depth.
//
// The token, certificate, translation, remote-session and provider values
// belong to later subsystems. They reach the engine through the services
// table below; a placeholder whose service is not registered is unknown.
#pragma once

#include "core/Types.h"

struct TokenListEntry;  // token context: one slot and its token
struct CertListEntry;   // certificate list node
class CDerCertificate;  // decoded certificate

// ---- the engine and its entries ----

// The engine. With removeUnknown an unknown placeholder is removed, else it
// makes the result false and stays; without repeat only the first block is
// handled. True when every placeholder was replaced or removed.
bool ExpandVariablesEx(char* text, u32 capacity, TokenListEntry* token, const CDerCertificate* certificate,
                       const char* session, bool removeUnknown, bool repeat);
// Without context; an unknown placeholder makes the result false.
bool ExpandVariables(char* text, u32 capacity);
// Finds the token context for the node (or keeps the given one); unknown
// placeholders are removed.
bool ExpandVariablesFor(char* text, u32 capacity, TokenListEntry* token, const CertListEntry* node,
                        const char* session);
// Token context from the node's slot or label, unknown placeholders
// removed; ExpandVariables without a node.
bool ExpandVariablesForToken(char* text, u32 capacity, const CertListEntry* node);
bool ExpandVariablesForCertificate(char* text, u32 capacity, const CDerCertificate* certificate,
                                   bool removeUnknown);
// A fresh token context for the node's slot, or for the given context's
// slot when its token is present; then the engine.
bool ExpandVariablesWithToken(char* text, u32 capacity, TokenListEntry* token, const CertListEntry* node,
                              const char* session, bool removeUnknown, bool repeat);
// UTF-16 text, capacity in characters; written back only when the result
// is shorter than the capacity. An empty text is true at once.
bool ExpandVariablesWide(char16_t* text, u32 capacity);
// Takes over an owned text (std::malloc). A text holding '{' and shorter
// than 256 bytes is expanded in a new 256-byte copy; on success the old
// text is freed and the copy returned, otherwise the text comes back as it
// was.
char* ExpandVariablesDup(char* text);

// A command-line template: each value goes in as exactly one argument by
// the Windows command-line rules (quoted when it holds blanks, tabs or
// quotes or is empty, inner quotes and the backslashes before them
// escaped; inside a quoted part of the template only escaped), so that
// splitting the line gives the value back unchanged. Token context as in
// ExpandVariablesFor.
bool ExpandCommandLine(char* text, u32 capacity, TokenListEntry* token, const CertListEntry* node,
                       const char* session, bool removeUnknown);

// ---- services of later subsystems ----

// What a value service sees of the call.
struct ExpandScope {
  TokenListEntry* token;               // null without a token context
  const CDerCertificate* certificate;  // null without a certificate
  const char* session;                 // null without a session text
};

// The fields of a token context that the token placeholders read.
struct ExpandTokenFields {
  u32 slotId;
  bool present;
  const char* slotDescription;
  const char* serialNumber;
  const char* manufacturer;
  const char* label;
  const char* model;
  u32 flags;  // CK_TOKEN_INFO flags
};

// A value service: true with the value copied into the buffer (cut to
// nothing when it does not fit: answer false then), false when the name has
// no value.
using ExpandValueService = bool (*)(const ExpandScope& scope, const char* name, char* value, u32 size);

// Every member may be null. Registration merges the non-null members into
// the process-wide table.
struct ExpandServices {
  // Token list (subsystem of tokens).
  bool (*tokenListActive)();
  // A new token context for the slot id (0: none) or the label (null:
  // none), null when no such token is listed.
  TokenListEntry* (*tokenContextFind)(u32 slotId, const char* label);
  // The given context when it already holds serial number, label and model,
  // else a new one for the slot; null on failure.
  TokenListEntry* (*tokenContextCreate)(TokenListEntry* given, u32 slotId);
  void (*tokenContextFree)(TokenListEntry* context);
  bool (*tokenFields)(const TokenListEntry* context, ExpandTokenFields* fields);
  // The token placeholders that need more than the fields: "token-empty",
  // "token-temporary", "token-expire", "token-expire:days", "token-open",
  // "token-atr", "token-single-pin", "token-pin-attempts".
  ExpandValueService tokenValue;
  // Certificate list nodes.
  u32 (*nodeSlotId)(const CertListEntry* node);
  const char* (*nodeLabel)(const CertListEntry* node);
  const CDerCertificate* (*nodeCertificate)(const CertListEntry* node);
  // The certificate placeholders ("certificate-...", "issuer:", "subject:",
  // "upn", "expire", "expire:days", "valid-...", "keyusage", "keytype");
  // "upn:user", "upn:domain" and "expire-status" are made from "upn",
  // "expire" and "expire:days".
  ExpandValueService certificateValue;
  // Translated text n; false when there is none.
  bool (*translatedText)(u32 id, char* buffer, u32 size);
  // The current language code.
  bool (*currentLanguage)(char* buffer, u32 size);
  // Remote-desktop session texts by the part after "wts:" ("win-station-name",
  // "user-name", "domain-name").
  bool (*sessionText)(const char* item, char* buffer, u32 size);
  // The configured provider name of "csp", "ksp" or "md".
  bool (*componentProviderName)(const char* component, char* buffer, u32 size);
  // The "data:" URL of a data-store file (false when the file is missing).
  bool (*dataUrlOfStoreFile)(const char* name, char* buffer, u32 size);
};

void ExpandRegisterServices(const ExpandServices& services);
// Empties the table; for tests.
void ExpandClearServices();
