// The certificate values of the placeholder engine: serial number,
// thumbprint, encodings, extensions, key identifiers, names, the user
// principal name, validity and key facts of the certificate a template is
// expanded with. The engine makes "upn:user", "upn:domain" and
// "expire-status" itself from "upn", "expire" and "expire:days".
#pragma once

#include "core/Expand.h"
#include "core/Types.h"

// The value of a certificate placeholder name (ASCII case ignored) into the
// buffer of size bytes. False, with the buffer emptied, when the name is not
// a certificate placeholder, there is no certificate, the certificate has no
// such value or the value does not fit.
bool CertificateExpandValue(const ExpandScope& scope, const char* name, char* value, u32 size);

// Makes CertificateExpandValue the engine's certificate service; the other
// registered services stay.
void CertificateRegisterServices();
