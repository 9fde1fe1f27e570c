// The process-wide loader objects in their start-up order.
#include "system/Loaders.h"

#include "system/LoadAdvapi32.h"
#include "system/LoadCrypt32.h"
#include "system/LoadEventLog.h"
#include "system/LoadInternet.h"
#include "system/LoadKernel32.h"
#include "system/LoadNetwork.h"
#include "system/LoadOpenSSL.h"
#include "system/LoadPCSC.h"
#include "system/LoadPsAPI.h"
#include "system/LoadRegistry.h"
#include "system/LoadUserEnv.h"
#include "system/LoadVersion.h"
#include "system/LoadWebAuthn.h"
#include "system/LoadZlib.h"

void LoadCreateLoaders() {
  LoadAdvapi32();
  LoadCrypt32();
  LoadEventLog();
  LoadEventViewer();
  LoadKernel32();
  LoadPsAPI();
  LoadUserEnv();
  LoadNetwork();
  LoadOpenSSL();
  LoadPcsc();
  LoadRegistry();
  LoadVersion();
  LoadWebAuthN();
  LoadWinInet();
  LoadZlib();
}
