// The service component "TS-Register": while it runs in a user's agent the
// Remote Desktop client loads this library as its channel add-in; the
// registration goes when the component stops. A process running as SYSTEM
// has no user whose client to register for.
#pragma once

// Fills component 13 of the service host.
void TsRegisterComponentRegister();
