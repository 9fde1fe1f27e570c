// A FINEID version 3 card as its issuer leaves it, on the MyEID simulator
// in its FINEID mode: the PKCS#15 files given in the application DF 5015,
// user PIN 1, a P-256 key at 4B02 (key reference 2, PIN 1) with its public
// key in 5502.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/MyEidSim.h"

// `file` gives the content of each PKCS#15 file by name (dir, odf,
// tokeninfo, aodf, prkdf, pukdf, cdf); false when one is missing or the
// card refuses it.
bool MyEidSimIssueFineid(MyEidSim* card, const std::function<std::vector<u8>(const std::string& name)>& file,
                         const std::string& pin, const std::string& puk);
