// The window-station registration of the CryptoAPI provider: when a
// certificate logon is prepared in a remote-desktop session, the
// certificate's identifier is stored in the cache service with that
// session's window station, so that the logon process's contexts for its
// container are sent to the session's agent, the one process that reaches
// the card. Fills the window-station lookup of the provider.
//
// Settings of section "CSP": "RemoteCheck" (default "lsass.exe"), the
// process names (";") whose acquisitions look a registration up;
// "RemoteRegister" (true, auto, false; default auto): which window station
// a registration stores.
//
// Log tag "CSP".
#pragma once

#include <string>

#include "core/Types.h"

// Registers the certificate of the container when the provider name
// contains the product name.
void CspRegisterCertificate(const char* providerName, const char* containerName);
void CspRegisterCertificateW(const char16_t* providerName, const char16_t* containerName);
// The window station registered for the container's certificate (at most
// 255 characters), for a process that "RemoteCheck" names; false for none.
bool CspLookupWinStation(const char* containerName, std::string* windowStation);
// The container part of the name ("\\.\<reader>\" dropped) up to its first
// blank: for the provider's generated names the certificate's thumbprint.
std::string CspGetCertificateId(const char* containerName);
