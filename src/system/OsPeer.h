// Operating-system facade: who is at the other end of a local connection.
//
// The identity comes from the kernel (SO_PEERCRED of a local socket: the
// process, user and group the peer had when it connected), never from what
// the peer writes. The session is the one of the session stand-in whose
// interactive user is the peer's account; the system account (uid 0) that
// is not that user sits in the "Services" session, as a service does.
#pragma once

#include "core/Types.h"

constexpr u32 kOsPeerNameSize = 256;
// The session id of a peer that has no session of the stand-in.
constexpr u32 kOsPeerNoSession = 0xFFFFFFFFu;

struct OsPeerIdentity {
  u32 processId = 0;
  u32 userId = 0;
  u32 groupId = 0;
  u32 sessionId = kOsPeerNoSession;
  char winStation[kOsPeerNameSize] = {};  // empty: no session
  char account[kOsPeerNameSize] = {};     // account name of the user id, empty when unknown
  bool administrator = false;             // the system account (uid 0)
};

// The identity of the peer of a connected local (AF_UNIX) socket; false,
// with the record cleared, for another kind of descriptor, a failed query
// or without a process context.
bool OsGetPeerIdentity(int socket, OsPeerIdentity* peer);
// The identity of the peer of a connected TCP socket whose peer is on the
// loopback network: its user from the kernel's socket table (the row of
// the peer's end of this connection); the process id stays 0. False, with
// the record cleared, for any other peer or when the row is not found.
bool OsGetLoopbackPeerIdentity(int socket, OsPeerIdentity* peer);
// Only the user of that peer, which is all a transport needs: one exact
// query of the kernel's socket table, no account or session look-ups.
bool OsGetLoopbackPeerUser(int socket, u32* userId);
// The same record for this process (requests that come from inside it).
bool OsGetSelfIdentity(OsPeerIdentity* peer);
// The record of a user (and process, 0 when unknown) that a transport
// learnt from the kernel by other means than a socket.
bool OsGetIdentityOf(u32 processId, u32 userId, OsPeerIdentity* peer);
// The user id of an account name; false when there is no such account.
bool OsGetAccountUserId(const char* account, u32* userId);
// The user id of a session's interactive user (null: the first active
// session); false when the session, its user or the account is not found.
bool OsGetSessionUserId(const char* winStation, u32* userId);
// True when the peer may act in the named session: its own session, or any
// session for the system account.
bool OsPeerOwnsSession(const OsPeerIdentity* peer, const char* winStation);
