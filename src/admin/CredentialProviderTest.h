// The "-cp test " command: tests of the credential provider's parts. Its
// words (case-sensitive): "decode FILE" decodes a logon serialization
// buffer kept as hexadecimal text, whose fields the trace shows; "pin" with
// a certificate thumbprint (or "CSP,container") shows the PIN prompt;
// "credui" shows the credential dialog; "crt" traces the user certificate
// store of the provider of "-csp" (else the configured one).
#pragma once

#include "core/Types.h"

// 0, or 1 when the word is unknown or the test failed.
u32 CredentialProviderTest(const char* text);
// The file's hexadecimal digits as a logon buffer ("storage:" names are
// read from the data store); false when it does not read or parse.
bool TestDecodeLogonBuffer(const char* file);
