#include "rpc/SerializeCaller.h"

#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "system/OsIdentity.h"
#include "system/OsPeer.h"

bool SerializeCallerIdentity(OsPeerIdentity* peer) {
  if (!peer) return false;
  const CommunicationCaller* caller = CSerialize::GetCaller();
  if (!caller) return OsGetSelfIdentity(peer);
  if (!caller->known) {
    *peer = OsPeerIdentity{};
    return false;
  }
  return OsGetIdentityOf(caller->processId, caller->userId, peer);
}

bool SerializeCallerIsTrusted(const OsPeerIdentity& peer) {
  return peer.administrator || peer.userId == OsGetUserId();
}
