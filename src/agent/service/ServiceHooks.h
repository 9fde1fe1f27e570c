// Fills the hooks through which the token event actions reach the windows
// and the session, and the session-change notifications reach the
// remote-session library.
#pragma once

void ServiceRegisterHooks();
