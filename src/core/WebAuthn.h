// Credential creation for the WebAuthn command and the plug-in method: a
// relying party's creation request (JSON) becomes the platform call, whose
// attestation comes back as the JSON a web page expects.
#pragma once

#include "core/Types.h"

// The value of the first member of that name anywhere in the text, as a new
// text (std::malloc): a quoted value without its quotes (no escapes), an
// object or array whole with its brackets, any other value up to the next
// ',', ']' or '}'. Null when absent, empty, unterminated or unbalanced.
char* JsonGetValue(const char* text, const char* name);
// The same for the occurrence after the first n ones.
char* JsonGetNthValue(const char* text, const char* name, u32 n);

// The built-in templates; a custom one in section "Custom" must hold both
// of its marker placeholders.
extern const char* const kWebAuthnClientDataTemplate;
extern const char* const kWebAuthnCreateResultTemplate;
// The template in use (a new text).
char* WebAuthnClientDataTemplate();
char* WebAuthnCreateResultTemplate();

// A text holding '{' is a JSON request answered by the result JSON; any
// other is the base64url form of one, answered in standard Base64. A new
// text, or null when no credential was made.
char* WebAuthnProcessRequest(const char* text);
// For a page: the relying party must be the site's host or a registrable
// suffix of it, and the origin is the site itself (null: as above).
char* WebAuthnProcessRequestForSite(const char* text, const char* site);
