#include "rpc/CacheServiceSender.h"

#include "core/Config.h"
#include "core/ServiceClient.h"
#include "rpc/SerializeCache.h"

u32 CacheSendServiceRequest(const char* verb, const char* text, char** reply) {
  if (reply) *reply = nullptr;
  CConfig* config = GetConfig();
  CSerializeCache client;
  const bool open = client.Initialize(config, false, false);
  const u32 result = open ? client.Action(verb, text, reply) : kServiceNotAvailable;
  client.Unload();
  if (config) ReleaseConfig(config);
  return result;
}

void CacheRegisterServiceSender() {
  static const ServiceClientFunctions functions = {&CacheSendServiceRequest};
  ServiceClientRegister(&functions);
}

namespace {

// Linked whole into the library, so loading it registers the sender; test
// programs that do not use this file keep the "not available" answer.
[[maybe_unused]] const bool g_registered = (CacheRegisterServiceSender(), true);

}  // namespace
