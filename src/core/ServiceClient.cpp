#include "core/ServiceClient.h"

#include <atomic>
#include <cstring>
#include <string>

#include "core/Expand.h"
#include "core/Trace.h"

namespace {

std::atomic<ServiceRequestSender> gSender{nullptr};
std::atomic<ServiceValueSetter> gSetter{nullptr};
std::atomic<ServiceValueGetter> gGetter{nullptr};
std::atomic<bool (*)()> gReachable{nullptr};

// Room for what the placeholders may add.
constexpr size_t kExpandRoom = 1024;

}  // namespace

void ServiceClientRegister(const ServiceClientFunctions* functions) {
  gSender.store(functions ? functions->sendRequest : nullptr);
  gSetter.store(functions ? functions->setValue : nullptr);
  gGetter.store(functions ? functions->getValue : nullptr);
  gReachable.store(functions ? functions->isReachable : nullptr);
}

bool ServiceClientAvailable() {
  if (gSender.load() == nullptr) return false;
  bool (*reachable)() = gReachable.load();
  return !reachable || reachable();
}

bool ServiceClientHasValues() { return gSetter.load() != nullptr && gGetter.load() != nullptr; }

u32 ServiceClientSetValue(const char* name, const u8* value, u32 length) {
  const ServiceValueSetter setter = gSetter.load();
  if (!setter || !name || !name[0]) return kServiceNotAvailable;
  return setter(name, value, length);
}

u32 ServiceClientGetValue(const char* name, u8** value, u32* length) {
  if (value) *value = nullptr;
  if (length) *length = 0;
  const ServiceValueGetter getter = gGetter.load();
  if (!getter || !name || !name[0] || !value || !length) return kServiceNotAvailable;
  return getter(name, value, length);
}

u32 SendServiceRequest(const char* verb, const char* text, char** reply) {
  if (reply) *reply = nullptr;
  if (!verb || !verb[0]) return kServiceNotAvailable;
  const ServiceRequestSender sender = gSender.load();
  if (!sender) {
    TraceMessage("Service - Request '%s' not available", verb);
    return kServiceNotAvailable;
  }
  std::string expanded(text ? text : "");
  expanded.resize(expanded.size() + kExpandRoom, '\0');
  if (!ExpandVariables(expanded.data(), static_cast<u32>(expanded.size()))) {
    expanded.assign(text ? text : "");
  } else {
    expanded.resize(std::strlen(expanded.c_str()));
  }
  try {
    return sender(verb, expanded.c_str(), reply);
  } catch (...) {
    TraceMessage("Service - Request '%s' failed", verb);
    return kServiceNotAvailable;
  }
}
