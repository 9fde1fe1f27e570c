#include "winprov/csp/CspWinStation.h"

#include <atomic>

namespace {

std::atomic<CspWinStationFinder> g_finder{nullptr};

}  // namespace

void CspRegisterWinStationFinder(CspWinStationFinder finder) { g_finder.store(finder); }

bool CspFindWinStation(const char* container, std::string* windowStation) {
  const CspWinStationFinder finder = g_finder.load();
  if (windowStation) windowStation->clear();
  return finder && container && windowStation && finder(container, windowStation) && !windowStation->empty();
}
