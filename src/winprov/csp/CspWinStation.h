// Which session owns a container: the window station that registered the
// container's certificate, so that the logon process's calls for it go to
// that session's provider. The window-station registration fills the hook;
// until it does, no container has one.
#pragma once

#include <string>

// True with the window station registered for the container's certificate.
using CspWinStationFinder = bool (*)(const char* container, std::string* windowStation);
// Null withdraws.
void CspRegisterWinStationFinder(CspWinStationFinder finder);
bool CspFindWinStation(const char* container, std::string* windowStation);
