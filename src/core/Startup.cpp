// What the library constructs when it is loaded, in one place, because C++
// orders static objects only within one translation unit. Objects are
// constructed top to bottom and destroyed bottom to top at unload.

#include <dlfcn.h>

#include "agent/CertificateComponent.h"
#include "agent/TsRegisterComponent.h"
#include "browser/Plugin.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "pki/CapiStores.h"
#include "system/Loaders.h"
#include "system/OsModule.h"
#include "winprov/certs/CertListSources.h"
#include "winprov/ksp/KspRegistration.h"

namespace {

// One loader object per system library, before everything that may use them.
struct LoaderObjects {
  LoaderObjects() { LoadCreateLoaders(); }
};

LoaderObjects g_loaders;
CContext g_contextOwner;

// The certificate module looks up the token lists and the Windows stores
// through calls the providers' floor registers; so do the token lists for
// the provider of a token certificate and their sources, the command words
// of the providers and the service's certificate propagation; the message
// host and the embedding wrapper reach the plug-in object.
struct CertificateCalls {
  CertificateCalls() {
    CapiRegisterCertificateCalls();
    CertListSourcesRegister();
    KspRegisterCommand();
    CertificateComponentRegister();
    TsRegisterComponentRegister();
    PluginObjectRegister();
  }
};

CertificateCalls g_certificateCalls;

// Stands in for the loader notification of process attach and detach. It is
// the last object built, so everything above exists when attach runs and
// still exists when detach runs.
struct LoadNotification {
  LoadNotification() { DllMain(OsGetOwnModule(), kDllProcessAttach, nullptr); }
  ~LoadNotification() { DllMain(OsGetOwnModule(), kDllProcessDetach, nullptr); }
};

LoadNotification g_loadNotification;

}  // namespace
