// The virtual-channel transport over the Horizon channel bridge: the
// session host's channel functions of the bridge library, otherwise as
// the remote-desktop channel.
#pragma once

#include "rpc/CommunicationWTS.h"

class CCommunicationVVC : public CCommunicationWTS {
 public:
  CCommunicationVVC(const char* name, const char* arguments, bool trace);
  // Closes here, while the channel functions are still the bridge's.
  ~CCommunicationVVC() override;

 protected:
  CLoadWTS& ChannelLoader() override;
};

// Whether the current session is a Horizon session, as the bridge says.
bool IsViewSession();
