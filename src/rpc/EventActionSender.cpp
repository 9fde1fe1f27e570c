#include "rpc/EventActionSender.h"

#include "core/Config.h"
#include "pki/CertListEntry.h"
#include "rpc/SerializeEvent.h"
#include "tokens/TokenEvent.h"

bool EventSendAction(const char* action, TokenListEntry* entry, const CertListEntry* certificate,
                     const char* extra, const char* /*uniqueId*/, bool wait, u32 timeout) {
  CConfig* config = GetConfig();
  CSerializeEvent client;
  bool ran = false;
  if (client.InitializeEvent(config, false, false, nullptr, nullptr)) {
    u32 result = 0;
    const u32 rv = client.Action(action, entry, certificate ? certificate->certificate : nullptr, extra,
                                 &result, wait, nullptr, timeout);
    ran = rv == 0 && result == 0;
    client.Unload();
  }
  if (config) ReleaseConfig(config);
  return ran;
}

void EventRegisterActionSender() {
  TokenEventCalls calls{};
  calls.requestEventAction = &EventSendAction;
  TokenEventRegisterCalls(calls);
}

namespace {

// Linked whole into the library, so loading it registers the sender.
[[maybe_unused]] const bool g_registered = (EventRegisterActionSender(), true);

}  // namespace
