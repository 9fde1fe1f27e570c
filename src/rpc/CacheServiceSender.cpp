/*
 * Carries requests and named values to the cache service, opening a new client connection for each
 * call. Every function takes the configuration, initialises a client, makes its one call, unloads
 * the client and only then releases the configuration. The functions are registered as a table
 * while the library loads, so other code reaches them through the service client.
 */
#include "rpc/CacheServiceSender.h"

#include <cstdlib>

#include "core/Config.h"
#include "core/ServiceClient.h"
#include "rpc/SerializeCache.h"

u32 CacheSendServiceRequest(const char* verb, const char* text, char** reply) {
  if (reply) *reply = nullptr;
  CConfig* config = GetConfig();
  CSerializeCache client;
  const bool open = client.Initialize(config, false, false);
  const u32 result = open ? client.Action(verb, text, reply) : kServiceNotAvailable;
  // Unload also runs when Initialize failed.
  client.Unload();
  if (config) ReleaseConfig(config);
  return result;
}

u32 CacheSendSetValue(const char* name, const u8* value, u32 length) {
  CConfig* config = GetConfig();
  CSerializeCache client;
  const bool open = client.Initialize(config, false, false);
  const u32 result = open ? client.SetValue(name, value, length, nullptr) : kServiceNotAvailable;
  client.Unload();
  if (config) ReleaseConfig(config);
  return result;
}

u32 CacheSendGetValue(const char* name, u8** value, u32* length) {
  *value = nullptr;
  *length = 0;
  CConfig* config = GetConfig();
  CSerializeCache client;
  const bool open = client.Initialize(config, false, false);
  const u32 result = open ? client.GetValue(name, value, length) : kServiceNotAvailable;
  client.Unload();
  if (config) ReleaseConfig(config);
  // A failure and an empty value look alike to the caller, null with length 0; only the result
  // tells them apart.
  if (result != 0 || *length == 0) {
    std::free(*value);
    *value = nullptr;
    *length = 0;
  }
  return result;
}

bool CacheServiceReachable() {
  CConfig* config = GetConfig();
  CSerializeCache client;
  // Opening the connection is the whole test; no request is sent.
  const bool open = client.Initialize(config, false, false);
  client.Unload();
  if (config) ReleaseConfig(config);
  return open;
}

void CacheRegisterServiceSender() {
  // Static, because the registration is given the table's address.
  static const ServiceClientFunctions functions = {&CacheSendServiceRequest, &CacheSendSetValue,
                                                   &CacheSendGetValue, &CacheServiceReachable};
  ServiceClientRegister(&functions);
}

namespace {

// Linked whole into the library, so loading it registers the sender; test
// programs that do not use this file keep the "not available" answer.
[[maybe_unused]] const bool g_registered = (CacheRegisterServiceSender(), true);

}  // namespace
