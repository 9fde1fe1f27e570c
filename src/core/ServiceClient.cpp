#include "core/ServiceClient.h"

#include <atomic>
#include <cstring>
#include <string>

#include "core/Expand.h"
#include "core/Trace.h"

namespace {

std::atomic<ServiceRequestSender> gSender{nullptr};

// Room for what the placeholders may add.
constexpr size_t kExpandRoom = 1024;

}  // namespace

void ServiceClientRegister(const ServiceClientFunctions* functions) {
  gSender.store(functions ? functions->sendRequest : nullptr);
}

bool ServiceClientAvailable() { return gSender.load() != nullptr; }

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
