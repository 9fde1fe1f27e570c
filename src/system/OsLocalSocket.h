// Operating-system facade: local stream sockets in the abstract namespace
// (no file, no file rights), for set-up exchanges whose peer the kernel
// names (OsGetPeerIdentity). Descriptors are plain ints, -1 for none.
#pragma once

#include "core/Types.h"

// Listens on the name; -1 when it is taken or cannot be bound.
int OsLocalListen(const char* name);
// The next connection within the time (ms); -1 on time-out or failure.
int OsLocalAccept(int listener, u32 timeout);
// Connects to the name; -1 when nobody listens there.
int OsLocalConnect(const char* name);
// Sends all bytes; false on failure.
bool OsLocalSend(int socket, const void* bytes, u32 length);
// Receives up to size bytes within the time (ms): the count, 0 at the
// end of the stream, -1 on time-out or failure.
i32 OsLocalReceive(int socket, void* buffer, u32 size, u32 timeout);
// The index of the first socket that has data or has reached its end
// within the time (ms); -1 on time-out or failure.
i32 OsLocalWaitAny(const int* sockets, u32 count, u32 timeout);
void OsLocalClose(int socket);
