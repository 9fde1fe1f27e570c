// The adapter loader ("iphlpapi"): the machine's network adapters. On Linux
// the stand-in lists the interfaces with a hardware address (getifaddrs).
#pragma once

#include "core/Types.h"
#include "platform/Gdi32.h"
#include "system/Load.h"

class CLoadIpHelpAPI : public CLoad {
 public:
  CLoadIpHelpAPI();
  ~CLoadIpHelpAPI() override;

  // The one entry is mandatory.
  bool Resolve() override;
  void Unload() override;

  // Failure value NTE_FAIL (0x80090020).
  u32 GetAdaptersInfo(WinAdapterInfo* adapters, u32* length);

 private:
  struct Table {
    u32 (*GetAdaptersInfo)(WinAdapterInfo*, u32*);
  };
  Table table_{};
};

CLoadIpHelpAPI& LoadIpHelpAPI();
