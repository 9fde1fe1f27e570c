// The serving process of the CryptoAPI and key storage serializer tests:
// its input is a pipe (closing it ends the server), its output says
// "ready" once it listens.
#pragma once

#include <string>

#include "common/ServingProcess.h"

class CCryptoServerProcess : public CServingProcess {
 public:
  CCryptoServerProcess() : CServingProcess(VEMOX_CRYPTO_SERVER, false) {}
  bool Start(const std::string& connections, const std::string& prefix, const std::string& kspConnections) {
    return CServingProcess::Start({connections, prefix, kspConnections});
  }
};
