// The token-event keyword "event" asks the service's event component to
// run an action: each request goes as an "Action" call over the Event
// component's connection. The library registers it when it is loaded.
#pragma once

#include "core/Types.h"

struct CertListEntry;
struct TokenListEntry;

// True when the service ran the action (or took it for the background).
bool EventSendAction(const char* action, TokenListEntry* entry, const CertListEntry* certificate,
                     const char* extra, const char* uniqueId, bool wait, u32 timeout);
void EventRegisterActionSender();
